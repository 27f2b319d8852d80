// Writes the factory content below the folder given (the repository's
// "content" folder): PlexaFactoryContent <folder>.
#include "PlexaFactoryContent.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

// Makes each file's parent folders before opening it, as QFile does not create them, and replaces
// what the file held. Returns 2 for a wrong argument count and 1 at the first failed write,
// leaving the files already written in place.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <content folder>\n", argv[0]);
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    for (const auto& [path, bytes] : plexa::factoryContent()) {
        const QString file = root.filePath(path);
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
