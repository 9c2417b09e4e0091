// kio-preview SIZE FILE OUTPUT: asks KIO for the preview of FILE as Dolphin
// does, through a PreviewJob with the default list of plugins, for a
// SIZE x SIZE preview. Prints the type KIO gives the file and what the job
// answered, and writes the preview to OUTPUT as a PNG.
// Exits 0 with a preview, 1 when the job says there is none, 2 otherwise.
#include <KFileItem>
#include <KIO/PreviewJob>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    if (argc != 4) {
        fprintf(stderr, "usage: kio-preview SIZE FILE OUTPUT\n");
        return 2;
    }
    const int size = atoi(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[3]);
    KFileItem item(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[2])));
    item.determineMimeType();
    printf("content type %s\n", qPrintable(item.mimetype()));

    const QStringList plugins = KIO::PreviewJob::defaultPlugins();
    KIO::PreviewJob* job = new KIO::PreviewJob(KFileItemList{item}, QSize(size, size), &plugins);
    int status = 2;
    QObject::connect(job, &KIO::PreviewJob::gotPreview,
                     [&](const KFileItem&, const QPixmap& preview) {
                         printf("preview %d x %d\n", preview.width(), preview.height());
                         if (preview.toImage().save(output, "PNG"))
                             status = 0;
                     });
    QObject::connect(job, &KIO::PreviewJob::failed, [&](const KFileItem&) {
        printf("no preview\n");
        status = 1;
    });
    QObject::connect(job, &KJob::result, [&](KJob* finished) {
        if (finished->error())
            printf("job error: %s\n", qPrintable(finished->errorString()));
        application.quit();
    });
    application.exec();
    fflush(stdout);
    return status;
}
