// Writes the demo sessions into a content folder:
//   VarnelDemoSession <content folder>
// gives "<content folder>/DemoSongs/<name>/<name>.vns" for each demo. Each is
// built by a client of its own, made as the program makes it, from the
// plug-ins and the packed content beside this program, without a host or
// sound card.

#include "DemoSession.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include <clocale>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    // Its own settings: the program's recent sessions stay untouched.
    QCoreApplication::setOrganizationName(QStringLiteral("Qel Sound Labs"));
    QCoreApplication::setApplicationName(QStringLiteral("VarnelDemoSession"));
    QTextStream err(stderr);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2) {
        err << "usage: VarnelDemoSession <content folder>\n";
        return 2;
    }
    for (const demosession::Song& song : demosession::songs()) {
        const QString file = QDir(arguments.at(1)).absoluteFilePath(demosession::relativePath(song));
        const bool written = demosession::writeWithNewClient(song, file);
        if (!written) {
            err << "The demo session " << song.name << " was not written\n";
            return 1;
        }
        QTextStream(stdout) << "Wrote " << file << "\n";
    }
    return 0;
}
