// kio-launch ENTRY FILE...: runs the first action of the service menu ENTRY
// on the files as Dolphin's context menu does, through KIO's own launcher,
// which splits the entry's Exec line by KDE's rules. Exits 0 once the
// program has started, 1 when KIO refuses or fails to start it, 2 otherwise.
#include <KIO/ApplicationLauncherJob>
#include <KService>
#include <KServiceAction>
#include <QGuiApplication>
#include <QList>
#include <QUrl>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    if (argc < 3) {
        fprintf(stderr, "usage: kio-launch ENTRY FILE...\n");
        return 2;
    }
    const KService::Ptr menu(new KService(QString::fromLocal8Bit(argv[1])));
    const QList<KServiceAction> actions = menu->actions();
    if (!menu->isValid() || actions.isEmpty()) {
        fprintf(stderr, "kio-launch: %s has no action\n", argv[1]);
        return 2;
    }
    QList<QUrl> files;
    for (int i = 2; i < argc; i++)
        files.append(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i])));
    auto* job = new KIO::ApplicationLauncherJob(actions.first());
    job->setUrls(files);
    if (!job->exec()) {
        fprintf(stderr, "kio-launch: %s\n", job->errorString().toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
