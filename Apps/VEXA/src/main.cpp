// The program's entry: one running instance per user, the names that select
// the settings store, the UDP debug log, then the application object.

#include "CommandLine.h"
#include "SingleInstance.h"
#include "VEXA.h"
#include "gui/VEXAGUI.h"
#include "startup/QuitOnSignal.h"
#include "startup/StandInWindows.h"

#include "DebugSocketClient/DebugSocketClient.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QLibraryInfo>
#include <QtDebug>

#include <clocale>
#include <memory>

namespace {

/// Exit code of a second start that could not hand its session over.
constexpr int kHandOverFailed = 3;
/// How long a second start waits for the running one to take its path.
constexpr int kHandOverTimeoutMs = 5000;

/// Plug-ins and libraries are looked up beside the program first. Qt's own
/// plug-in folder (and QT_PLUGIN_PATH) stay on the list, since without them
/// the application cannot load its platform plug-in.
void setLibraryPaths(const char* argv0)
{
    const QString above = QDir::cleanPath(QFileInfo(QString::fromUtf8(argv0) + QStringLiteral("/../")).absoluteFilePath());
    QStringList paths{above};
    for (const QString& path : QCoreApplication::libraryPaths() + QStringList{QLibraryInfo::location(QLibraryInfo::PluginsPath)}) {
        if (!paths.contains(path))
            paths.append(path);
    }
    QCoreApplication::setLibraryPaths(paths);
}

/// A second start: hands the session path over, or says the program runs.
int handOver(SingleInstance& instance, const QString& sessionFile)
{
    const QString name = QApplication::translate("main", "Qel Sound Labs Varnel");
    if (sessionFile.isEmpty()) {
        StartupDialogs::critical(name, QApplication::translate("main", "%1 is already running.").arg(name));
        return 0;
    }
    if (instance.sendMessage(sessionFile, kHandOverTimeoutMs)) {
        qInfo().noquote() << "Passed" << sessionFile << "to the running instance";
        return 0;
    }
    StartupDialogs::critical(name, QApplication::translate("main", "Could not pass %1 to the running instance").arg(sessionFile));
    return kHandOverFailed;
}

} // namespace

int main(int argc, char* argv[])
{
    setLibraryPaths(argv[0]);
    QApplication application(argc, argv);
    // Numbers in files and formatted texts never follow the user's locale;
    // QApplication has just set every category from the environment.
    std::setlocale(LC_NUMERIC, "C");
    const QStringList arguments = QApplication::arguments();
    QApplication::setOrganizationName(QStringLiteral("Qel Sound Labs"));
    QApplication::setApplicationName(QStringLiteral("Varnel"));

    auto debugClient = std::make_unique<DebugSocketClient>(QHostAddress(QHostAddress::LocalHost), DebugSocketClient::DefaultPort);
    debugClient->configure(arguments);
    qDebug("Starting Application");

    const CommandLine line = CommandLine::parse(arguments);
    SingleInstance instance;
    if (instance.isRunning()) {
        const int code = handOver(instance, line.sessionFile(arguments));
        debugClient.reset();
        return code;
    }

    QuitOnSignal quitOnSignal;
    int exitCode = 0;
    {
        VEXA vexa;
        // Reaches the session controller through the client once start-up is
        // complete.
        QObject::connect(&instance, &SingleInstance::messageReceived, &vexa, &VEXA::loadSession);
        const QByteArray personalityFolder = line.personalityFolder.toUtf8();
        vexa.initialize(line.personalityFolder.isNull() ? nullptr : personalityFolder.constData());
        instance.setActivationWindow(vexa.mainWindow());
        QObject::connect(&instance, &SingleInstance::messageReceived, &instance, &SingleInstance::activateWindow);
        if (line.sessionIndex >= 0)
            vexa.loadSession(line.sessionFile(arguments));
        exitCode = QApplication::exec();
    }
    qDebug("Application quit properly");
    debugClient.reset();
    return exitCode;
}
