// Previews of ArtPaint 2.0 projects in Dolphin and the other KDE programs: a
// thumbnail plugin that KIO's thumbnail worker loads. A project is accepted
// by the converter's rules and scaled on the thumbnailer's own path, so both
// previews are the same; a refused project gets no preview.
#include "previews/project_preview.h"

#include <KIO/ThumbnailCreator>
#include <KPluginFactory>
#include <QFile>
#include <QImage>

#include <algorithm>
#include <cstring>

// The preview of the project at path, fitting size x size; null when the
// file cannot be opened or read, is refused, or the memory cannot be had.
static QImage project_image(const QString& path, uint32_t size)
{
    project_preview preview;
    QImage image;
    if (make_project_preview(QFile::encodeName(path).constData(), size, &preview) == 0) {
        image = QImage((int)preview.size.width, (int)preview.size.height, QImage::Format_RGBA8888);
        const size_t row_bytes = (size_t)preview.size.width * 4;
        for (uint32_t y = 0; !image.isNull() && y < preview.size.height; y++)
            memcpy(image.scanLine((int)y), preview.scaler.rgba + y * row_bytes, row_bytes);
    }
    release_project_preview(&preview);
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
        const QImage image = project_image(request.url().toLocalFile(), (uint32_t)size);
        return image.isNull() ? KIO::ThumbnailResult::fail() : KIO::ThumbnailResult::pass(image);
    }
};

K_PLUGIN_CLASS_WITH_JSON(ArtPaintThumbnail, "kio_thumbnail.json")

#include "kio_thumbnail.moc"
