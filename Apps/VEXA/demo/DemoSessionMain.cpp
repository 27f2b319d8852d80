// Writes the demo sessions into a content folder:
//   VarnelDemoSession <content folder>
// gives "<content folder>/DemoSongs/<name>/<name>.vns" for each demo. Each is
// built by a client of its own, made as the program makes it, from the
// plug-ins and the packed content beside this program, without a host or
// sound card.

#include "DemoSession.h"

#include "VEXAClient.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"
#include "qelVfs/qelVfs.h"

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
        qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
        qel::refptr<StateMap> map(new StateMap(factory.get()));
        qel::refptr<qelVfs> vfs(new qelVfs);
        UndoManager undo;
        std::unique_ptr<VEXAClient> client =
            demosession::startClient(nullptr, vfs.get(), map.get(), &undo, nullptr, nullptr);
        const bool written = demosession::write(*client, song, file);
        client.reset();
        if (!written) {
            err << "The demo session " << song.name << " was not written\n";
            return 1;
        }
        QTextStream(stdout) << "Wrote " << file << "\n";
    }
    return 0;
}
