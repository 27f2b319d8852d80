// Writes the factory library below the folder given (the build's generated
// content folder, which the build packs beside the program):
// PlexaFactoryContent <folder>.
#include "FactoryContent.h"

#include <QCoreApplication>

#include <clocale>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <content folder>\n", argv[0]);
        return 2;
    }
    QString why;
    if (!plexafactory::writeFactoryContent(QString::fromLocal8Bit(argv[1]), why)) {
        std::fprintf(stderr, "PlexaFactoryContent: %s\n", qPrintable(why));
        return 1;
    }
    return 0;
}
