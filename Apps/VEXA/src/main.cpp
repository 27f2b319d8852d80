// The program's entry: one running instance per user, the names that select
// the settings store, the UDP debug log, then the application object.

#include "CommandLine.h"
#include "SingleInstance.h"
#include "VEXA.h"
#include "gui/VEXAGUI.h"
#include "startup/LogLines.h"
#include "startup/QuitOnSignal.h"
#include "startup/StartupDialogs.h"

#include "DebugSocketClient/DebugSocketClient.h"
#include "platform/heaptuning/HeapTuning.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QLibraryInfo>
#include <QtDebug>

#include <clocale>
#include <memory>
#include <optional>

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

QString programName()
{
    return QApplication::translate("main", "Qel Sound Labs Varnel");
}

/// A second start: hands the session path (absolute: the running instance
/// works in another folder) over, or says the program runs. The running
/// instance takes the path only when it can open it. A name that cannot be
/// taken (`untakable` says why) is said here, not handed over. The start's
/// exit code; none once the running instance has ended meanwhile and this
/// start runs in its place, to open the session itself.
std::optional<int> handOver(SingleInstance& instance, const QString& sessionFile, const QString& untakable)
{
    const QString name = programName();
    if (!untakable.isEmpty()) {
        StartupDialogs::critical(name, untakable);
        return kHandOverFailed;
    }
    if (sessionFile.isEmpty()) {
        // One that is ending is waited for as a hand-over waits: a start
        // right after a quit starts the program.
        switch (instance.sendMessage(QString(), kHandOverTimeoutMs)) {
        case SingleInstance::HandOver::TakenOver:
            qInfo("The running instance has ended; this start runs in its place");
            return std::nullopt;
        case SingleInstance::HandOver::Quit:
            return 0;
        case SingleInstance::HandOver::StillEnding:
            StartupDialogs::critical(name, instance.notHandedOver(SingleInstance::HandOver::StillEnding, QString(),
                                                                  QString()));
            return kHandOverFailed;
        default:
            StartupDialogs::critical(name, QApplication::translate("main", "%1 is already running.").arg(name));
            return 0;
        }
    }
    QString refusal;
    const SingleInstance::HandOver how = instance.sendMessage(sessionFile, kHandOverTimeoutMs, &refusal);
    switch (how) {
    case SingleInstance::HandOver::Taken:
        qInfo().noquote() << "Passed" << sessionFile << "to the running instance";
        return 0;
    case SingleInstance::HandOver::TakenOver:
        qInfo().noquote() << "The running instance has ended; this start opens" << sessionFile;
        return std::nullopt;
    case SingleInstance::HandOver::Quit:
        qInfo().noquote() << "Session not opened, as the program quits:" << sessionFile;
        return 0;
    case SingleInstance::HandOver::Refused:
    case SingleInstance::HandOver::Unanswered:
    case SingleInstance::HandOver::StillEnding:
        break;
    }
    StartupDialogs::critical(name, instance.notHandedOver(how, sessionFile, refusal));
    return kHandOverFailed;
}

} // namespace

int main(int argc, char* argv[])
{
    // A quit signal waits from here on, across the restart below.
    QuitOnSignal::holdSignals();
    // Before anything is built: it may start the program again, with a heap
    // on huge pages.
    platform::restartWithHugePageHeap(argv);
    QuitOnSignal::catchSignals();
    setLibraryPaths(argv[0]);
    QApplication application(argc, argv);
    // Reads the signals that came or come; made before anything that waits
    // (a second start's message box, the start-up of the first).
    QuitOnSignal quitOnSignal;
    // Numbers in files and formatted texts never follow the user's locale;
    // QApplication has just set every category from the environment.
    std::setlocale(LC_NUMERIC, "C");
    const QStringList arguments = QApplication::arguments();
    QApplication::setOrganizationName(QStringLiteral("Qel Sound Labs"));
    QApplication::setApplicationName(QStringLiteral("Varnel"));

    auto debugClient = std::make_unique<DebugSocketClient>(QHostAddress(QHostAddress::LocalHost), DebugSocketClient::DefaultPort);
    debugClient->configure(arguments);
    // After the debug log's own handler, which the messages go on to.
    logLines::install(QGuiApplication::platformName() == QLatin1String("offscreen"));
    qDebug("Starting Application");

    const CommandLine line = CommandLine::parse(arguments);
    // The session's name as the system passed it (argv is what arguments()
    // reads, QApplication's own arguments taken out of both): its text may
    // name another file, and is then neither looked for nor handed over.
    const QString untakable = line.sessionIndex >= 0 && argc == arguments.size()
                                  ? CommandLine::untakableName(QByteArray(argv[line.sessionIndex]))
                                  : QString();
    // Named relative to the folder the program started in, which the
    // session controller and a running instance know nothing of.
    const QString sessionFile = line.sessionIndex >= 0 && untakable.isEmpty()
                                    ? QFileInfo(line.sessionFile(arguments)).absoluteFilePath()
                                    : QString();
    SingleInstance instance;
    if (instance.isRunning()) {
        if (const std::optional<int> code = handOver(instance, sessionFile, untakable)) {
            debugClient.reset();
            return *code;
        }
    }
    // From the moment the program is sure to end (its last window closed, a
    // quit signal) other starts wait for its end rather than hand it what
    // it would no longer open.
    QObject::connect(&application, &QGuiApplication::lastWindowClosed, &instance, &SingleInstance::beginEnding);
    QObject::connect(&quitOnSignal, &QuitOnSignal::quitting, &instance, &SingleInstance::beginEnding);
    // The program starts without it.
    if (!untakable.isEmpty())
        StartupDialogs::critical(programName(), untakable);

    int exitCode = 0;
    {
        VEXA vexa;
        // Reaches the session controller through the client once start-up is
        // complete.
        instance.setMessageCheck([&vexa](const QString& path) { return vexa.sessionHandOverRefusal(path); });
        QObject::connect(&instance, &SingleInstance::messageReceived, &vexa, &VEXA::takeSessionFromAnotherInstance);
        // A quit signal stops an open at its next step, whenever it comes
        // (the one start-up runs too), until the program's objects begin to
        // go.
        const QMetaObject::Connection stopOpening =
            QObject::connect(&quitOnSignal, &QuitOnSignal::quitting, &vexa, &VEXA::stopOpening);
        const QByteArray personalityFolder = line.personalityFolder.toUtf8();
        vexa.initialize(line.personalityFolder.isNull() ? nullptr : personalityFolder.constData());
        instance.setActivationWindow(vexa.mainWindow());
        QObject::connect(&instance, &SingleInstance::messageReceived, &instance, &SingleInstance::activateWindow);
        if (!sessionFile.isEmpty())
            vexa.loadSession(sessionFile);
        // The window closed while a song opened during start-up (Ctrl+Q or
        // its close stop the open): Qt quits on the last window's close only
        // from inside the application's loop, which has not run yet.
        const VEXAGUI* window = vexa.mainWindow();
        const bool closed = window && !window->isVisible();
        // A quit signal ends an export first (its file cut short is deleted
        // and told); until the program's objects begin to go.
        const QMetaObject::Connection endExport =
            QObject::connect(&quitOnSignal, &QuitOnSignal::quitting, &vexa, &VEXA::endExport);
        // Ends at once when a signal came during start-up.
        exitCode = closed ? 0 : quitOnSignal.exec();
        QObject::disconnect(endExport);
        QObject::disconnect(stopOpening);
        // Also when the window closed during start-up. The application
        // object goes now; the lock only once it is gone, as main returns.
        instance.beginEnding();
        // What goes now frees millions of small blocks with a large song:
        // the heap merges each as it comes (HeapTuning.h).
        platform::heapForTheEnd();
    }
    qDebug("Application quit properly");
    debugClient.reset();
    return exitCode;
}
