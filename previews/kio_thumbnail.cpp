// Previews of ArtPaint 2.0 projects in Dolphin and the other KDE programs: a
// thumbnail plugin that KIO's thumbnail worker loads. A project is accepted
// by the converter's rules and scaled by the thumbnailer's own scaler, so
// both previews are the same; a refused project gets no preview.
#include "artpaint/project.h"
#include "previews/preview_scaler.h"

#include <KIO/ThumbnailCreator>
#include <KPluginFactory>
#include <QFile>
#include <QImage>

#include <algorithm>
#include <cstring>

// The scaled canvas of an open, accepted project; a null image when the
// memory cannot be had or the pixels cannot be read.
static QImage scale_project(FILE* input, const artpaint_project& project, uint32_t size)
{
    const preview_size preview = fit_preview(project.width, project.height, size);
    preview_scaler scaler;
    QImage image;
    if (start_preview_scaler(&scaler, project.width, project.height, preview) == 0 &&
        read_artpaint_pixels(input, &project, add_canvas_pixels, &scaler) == 0) {
        finish_preview(&scaler);
        image = QImage((int)preview.width, (int)preview.height, QImage::Format_RGBA8888);
        const size_t row_bytes = (size_t)preview.width * 4;
        for (uint32_t y = 0; !image.isNull() && y < preview.height; y++)
            memcpy(image.scanLine((int)y), scaler.rgba + y * row_bytes, row_bytes);
    }
    release_preview_scaler(&scaler);
    return image;
}

// The preview of the project at path, fitting size x size; null when the
// file cannot be opened or is refused.
static QImage project_preview(const QString& path, uint32_t size)
{
    FILE* input = open_artpaint_file(QFile::encodeName(path).constData());
    if (!input)
        return QImage();
    artpaint_project project;
    QImage image;
    if (check_artpaint_project(input, &project) == artpaint_accepted && project.width > 0 &&
        project.height > 0)
        image = scale_project(input, project, size);
    fclose(input);
    return image;
}

class ArtPaintThumbnail : public KIO::ThumbnailCreator {
    Q_OBJECT
public:
    ArtPaintThumbnail(QObject* parent, const QVariantList& args)
        : KIO::ThumbnailCreator(parent, args)
    {
    }

    KIO::ThumbnailResult create(const KIO::ThumbnailRequest& request) override
    {
        const QSize target = request.targetSize();
        const int size = std::min(target.width(), target.height());
        if (size < 1 || !request.url().isLocalFile())
            return KIO::ThumbnailResult::fail();
        const QImage image = project_preview(request.url().toLocalFile(), (uint32_t)size);
        return image.isNull() ? KIO::ThumbnailResult::fail() : KIO::ThumbnailResult::pass(image);
    }
};

K_PLUGIN_CLASS_WITH_JSON(ArtPaintThumbnail, "kio_thumbnail.json")

#include "kio_thumbnail.moc"
