// Packs a folder into one plain container: qelVfsPack <folder> <container>.
// Every file below the folder keeps its path relative to it, so
// "<folder>/Instrument/Patches/x.xml" opens as "vfs:/Instrument/Patches/x.xml"
// once the container is mounted. Files are added in name order, so the same
// folder always gives the same bytes.
#include "ContainerBuilder.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <folder> <container file>\n", argv[0]);
        return 2;
    }
    // Absolute, so that the paths the listing yields and the paths made
    // relative to the folder agree however the folder was named.
    const QFileInfo folder(QString::fromLocal8Bit(argv[1]));
    const QDir root(folder.absoluteFilePath());
    const QString target = QString::fromLocal8Bit(argv[2]);
    if (!folder.isDir()) {
        std::fprintf(stderr, "no folder %s\n", argv[1]);
        return 1;
    }
    if (!folder.isReadable() || !folder.isExecutable()) {
        std::fprintf(stderr, "cannot read folder %s\n", argv[1]);
        return 1;
    }
    QStringList paths;
    for (QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        paths << root.relativeFilePath(it.next());
    std::sort(paths.begin(), paths.end());
    // The container's top level lists folders only: a file there would be
    // left out without a word.
    for (const QString& path : paths) {
        if (!path.contains(QLatin1Char('/'))) {
            std::fprintf(stderr, "cannot pack %s: a container holds files only inside folders\n",
                         qPrintable(root.filePath(path)));
            return 1;
        }
    }

    vfstest::ContainerBuilder builder;
    for (const QString& path : paths) {
        QFile file(root.filePath(path));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
            return 1;
        }
        builder.add(path, file.readAll());
    }
    // Written whole or not at all: the program's file system watcher may
    // see the folder while the build runs.
    QDir().mkpath(QFileInfo(target).absolutePath());
    QSaveFile out(target);
    const QByteArray bytes = builder.build();
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
