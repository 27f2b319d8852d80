// The program a controller personality runs in (see
// controller/Tactilink/PersonalityLink.h for why, HostConfinement.h for its
// walls). The program starts it with its socket on descriptor 3; it takes
// the document, makes it, and then serves the program's calls until the
// program ends it or goes.
//
// No Qt GUI module is loaded here: no Qt Quick, no images, no desktop
// services, whatever a document asks for.
#include "HostChannel.h"
#include "HostConfinement.h"
#include "HostSession.h"

#include "controller/ConfinedQmlEngine.h"
#include "controller/Tactilink/PersonalityTypes.h"

#include <QCoreApplication>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <QtQml/qqml.h>

#include <private/qqmlglobal_p.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

namespace Scripted = qel::Tactilink::Scripted;
using qel::PersonalityHost::HostChannel;

HostChannel* g_channel = nullptr;
ConfinedQmlEngine* g_engine = nullptr;

/// Qt's message handler: every message goes to the program. Qt's own
/// threads (the network manager's) say theirs through the channel's thread.
void toProgram(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (!g_channel)
        return;
    if (QThread::currentThread() == g_channel->thread()) {
        g_channel->log(type, text);
        return;
    }
    QMetaObject::invokeMethod(
        g_channel, [type, text] { g_channel->log(type, text); }, Qt::QueuedConnection);
}

/// Qt.openUrlExternally and the rest of what the engine asks of a desktop:
/// refused, with a word.
class NoDesktop : public QQmlGuiProvider
{
public:
    bool openUrlExternally(QUrl& url) override
    {
        qWarning().noquote() << "Refused to open" << url.toString(QUrl::RemoveUserInfo) << "asked by"
                             << (g_engine ? g_engine->documentPath() : QString())
                             << "(a personality opens nothing on the desktop)";
        return false;
    }
};

/// "VarnelControl" 1.0, the personality types, and nothing else of the
/// program's.
void registerTypes()
{
    const char* uri = "VarnelControl";
    qmlRegisterType<Scripted::MIDISender>(uri, 1, 0, "MIDISender");
    qmlRegisterType<Scripted::Control>(uri, 1, 0, "Control");
    qmlRegisterType<Scripted::ControlGroup>(uri, 1, 0, "ControlGroup");
    qmlRegisterType<Scripted::Navigation>(uri, 1, 0, "Navigation");
    qmlRegisterType<Scripted::Transport>(uri, 1, 0, "Transport");
    qmlRegisterType<Scripted::NoteSubstitution>(uri, 1, 0, "NoteSubstitution");
    qmlRegisterType<Scripted::NoteMap>(uri, 1, 0, "NoteMap");
    qmlRegisterType<Scripted::Display>(uri, 1, 0, "Display");
    qmlRegisterType<Scripted::Keyboard>(uri, 1, 0, "Keyboard");
    qmlRegisterType<Scripted::TempoSync>(uri, 1, 0, "TempoSync");
    Scripted::registerEnumMetaTypes();
}

/// What the engine reads from files once, done before the files are closed
/// to it: the main thread's stack bounds, the time zone, the locale's
/// texts, the built-in module.
void warmUp(ConfinedQmlEngine& engine)
{
    QString error;
    const QByteArray document =
        "import QtQml 2.15\n"
        "QtObject { property string s: new Date().toString() + new Date(0).toLocaleString() +"
        " (1234.5).toLocaleString() + 'a'.localeCompare('b') + JSON.stringify({a: [1]}) + /a+/.test('aa') +"
        " Qt.formatDateTime(new Date(), 'yyyy') + Math.random() }\n";
    engine.make(QStringLiteral("/personality-host/warm-up.qml"), document, engine.rootContext(), &error);
    // The network manager every XMLHttpRequest is refused by, made now: it
    // starts a thread of Qt's own.
    engine.networkAccessManager();
}

pid_t parentOf(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--parent") == 0)
            return pid_t(std::atol(argv[i + 1]));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qel::PersonalityHost::ConfinementReport report;
    qel::PersonalityHost::confineProcess(parentOf(argc, argv), &report);
    qputenv("QML_DISABLE_DISK_CACHE", "1");

    QCoreApplication application(argc, argv);
    // No plug-in of any kind is looked for (network bearers, codecs).
    QCoreApplication::setLibraryPaths({});
    // Its own name, and settings nowhere: what a personality does to
    // Qt.application is this process's alone.
    QCoreApplication::setOrganizationName(QStringLiteral("Varnel Personality Host"));
    QCoreApplication::setApplicationName(QStringLiteral("Varnel Personality Host"));
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        for (QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope})
            QSettings::setPath(format, scope, QStringLiteral("/dev/null/personality-host"));

    HostChannel channel;
    if (!channel.open())
        return 2;
    g_channel = &channel;
    qInstallMessageHandler(toProgram);

    registerTypes();
    QQml_setGuiProvider(new NoDesktop);
    auto engine = std::make_unique<ConfinedQmlEngine>();
    g_engine = engine.get();
    warmUp(*engine);
    qel::PersonalityHost::confineCalls(&report);
    qInfo().noquote() << report.text();

    QString path;
    QByteArray source;
    if (!channel.waitForLoad(&path, &source))
        return 3;
    qel::PersonalityHost::HostSession session(channel, *engine);
    // A document that is not made: the program ends the host once it has
    // read why.
    if (!session.load(path, source))
        return application.exec();
    channel.serve([&session](auto type, auto& reader) { session.handle(type, reader); },
                  [&session] { session.flush(); }, [&session] { session.quit(); });
    return application.exec();
}
