/*
 * Assembles the program's long-lived objects while a splash shows progress, drives their idle work
 * from a timer, and takes them apart again. initialize fills the member pointers one by one, each
 * step using what earlier steps made, while the timer is already ticking; that is why audioIdle
 * and the session calls test the pointers and m_initialised first. Session paths from both slots
 * meet in openOrKeep, which opens them at once or leaves the latest for the end of initialize.
 * Once stopOpening has set m_quitting, neither route opens a session.
 */
#include "VEXA.h"

#include "K7Base/k7Debug.h"
#include "StateMap/IdleStateMap.h"
#include "Undo/UndoManager.h"
#include "qelDeviceManager/qelDeviceManager.h"
#include "qelHost/qelHost.h"
#include "qelUtils/path.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFile.h"
#include "VEXAClient.h"
#include "gui/DeclarativeSplashScreen.h"
#include "gui/QelMediaPlayer.h"
#include "gui/QmlTypes.h"
#include "gui/VEXAGUI.h"
#include "startup/SessionWidgets.h"
#include "Session/SessionController.h"
#include "Support/PropertyValues.h"

#include <QCoreApplication>
#include <QSettings>
#include <QtDebug>

namespace {

// Together with the organisation name this selects the per-user folder in buildSettings, so
// changing either one moves where state, plug-ins and content are looked for.
const char* const kApplicationName = "Varnel";
const char* const kOrganisationName = "Qel Sound Labs";
const char* const kWindowTitle = "Qel Sound Labs Varnel";
/// The most the start waits for the splash's first frame.
constexpr int kSplashFirstFrameWaitMs = 250;

} // namespace

VEXA::VEXA(QObject* parent) : QObject(parent)
{
    m_idleTimer.setInterval(kIdleIntervalMs);
    connect(&m_idleTimer, &QTimer::timeout, this, &VEXA::audioIdle);
    m_idleTimer.start();
}

VEXA::~VEXA()
{
    m_idleTimer.stop();
    // The devices still call in here. The client aborts a running bounce, hides the controller
    // from new blocks, and waits up to 2 s for a block already inside.
    if (m_client)
        m_client->releaseBounceController();
    // Points into the host's state map without owning it, so it is cleared before the host goes.
    m_idleMap = nullptr;
    // The devices stop with the host: no MIDI or audio thread calls in
    // after this.
    delete m_host;
    m_host = nullptr;
    // The window was handed raw pointers to the client's controllers and the undo manager, so it
    // goes while they still exist.
    delete m_gui;
    m_gui = nullptr;
    m_vfs.reset();
    // The client and its controllers use the undo manager to the last (a
    // knob turned just before quitting still has its undo step open, and
    // the controller ends it as it goes): the manager goes after them.
    delete m_client;
    m_client = nullptr;
    delete m_undoManager;
    m_undoManager = nullptr;
    m_sessionWidgets.reset();
    m_bounceWidgets.reset();
}

std::map<std::string, std::string> VEXA::buildSettings(const char* personalityFolder)
{
    const QString user = qelUtils::path::userAppFolder(kApplicationName, kOrganisationName);
    std::map<std::string, std::string> settings;
    // VEXAClient asks the host for several of these by the same literal key (UserDataDir,
    // VexaPlugins, VexaContent, KeyboardPersonalitiesPath); a key renamed here must be renamed
    // there too.
    settings["UserDataDir"] = user.toStdString();
    settings["StateDirectory"] = qelUtils::path::cdAndCreate(user, "State").toStdString();
    settings["VexaPlugins"] = qelUtils::path::cdAndCreate(user, "Plugins").toStdString();
    settings["VexaContent"] = qelUtils::path::cdAndCreate(user, "Content").toStdString();
    settings["KnownDeviceList"] = "vfs:/Devices/KnownDevices.xml";
    settings["KeyboardPersonalitiesPath"] = personalityFolder ? personalityFolder : "vfs:/Devices/Personalities";
    return settings;
}

void VEXA::setDeviceBackends(const qelDeviceBackends& backends)
{
    // Keeps a copy, so the caller's object may go after the call; initialize reads it once, when
    // it starts the devices.
    m_deviceBackends = std::make_unique<qelDeviceBackends>(backends);
}

void VEXA::splashProgress(float progress, const char* text)
{
    // The context must equal the "VEXA" that callers give QT_TRANSLATE_NOOP: the macro only marks
    // the text for extraction, and the lookup happens here.
    const QString message = QCoreApplication::translate("VEXA", text, "Splash screen progress message");
    if (m_splash)
        m_splash->setProgress(progress, message);
}

void VEXA::initialize(const char* personalityFolder)
{
    // Before anything that may load QML.
    registerQmlTypes();
    // Web pages embed the media player by its class id.
    registerMediaPlayerPlugin();
    k7SetDebugLevel(0);

    m_splash = new DeclarativeSplashScreen(QUrl(QString::fromLatin1(DeclarativeSplashScreen::kSceneUrl)), nullptr);
    // Idle ticks can also be delivered here, while host and client are still null.
    QCoreApplication::processEvents();
    // The scene is drawn before the long steps begin.
    m_splash->waitForFirstFrame(kSplashFirstFrameWaitMs);

    if (personalityFolder)
        qDebug().noquote() << "Setting personality folder to " + QString::fromUtf8(personalityFolder);
    const std::map<std::string, std::string> settings = buildSettings(personalityFolder);

    m_undoManager = new UndoManager(this);

    splashProgress(0.1f, QT_TRANSLATE_NOOP("VEXA", "Creating Host"));
    m_host = new qelHost(settings);
    m_idleMap = dynamic_cast<IdleStateMap*>(m_host->stateMap().get());

    splashProgress(0.2f, QT_TRANSLATE_NOOP("VEXA", "Initializing the File System"));
    // The key of scrambled content is a setting; it must be in place before
    // the first container is mounted.
    qelVfsFile::loadContentKey(QSettings());
    m_vfs = new qelVfs;

    splashProgress(0.3f, QT_TRANSLATE_NOOP("VEXA", "Initializing Client"));
    m_client = new VEXAClient(m_host, m_vfs.get(), m_host->stateMap().get(), m_undoManager);
    // Both sets of dialogs must reach the client before initControlLayer, which passes the
    // pointers on as it constructs the session, arranger and bounce controllers.
    m_sessionWidgets = std::make_unique<SessionWidgets>();
    m_client->setSessionDialogs(m_sessionWidgets.get());
    m_bounceWidgets = std::make_unique<BounceWidgets>();
    m_client->setBouncePresenter(m_bounceWidgets.get());

    splashProgress(0.4f, QT_TRANSLATE_NOOP("VEXA", "Initializing Plugins"));
    m_client->initPlugins();

    splashProgress(0.5f, QT_TRANSLATE_NOOP("VEXA", "Initializing Content"));
    // Must precede initControlLayer, which lists the reverb presets in the mounted content and
    // makes one auxiliary channel for each: 8 presets give AUX1 to AUX8.
    m_client->initContent();

    splashProgress(0.6f, QT_TRANSLATE_NOOP("VEXA", "Initializing Control Layer"));
    m_client->initControlLayer();

    splashProgress(0.7f, QT_TRANSLATE_NOOP("VEXA", "Initializing Host"));
    // Devices start after the control layer because their threads enter VEXAClient::process and
    // midiReceived, which work through the arranger and the roles set up there.
    if (m_deviceBackends)
        m_host->initDevices(*m_deviceBackends);
    else
        m_host->initDevices();

    splashProgress(0.9f, QT_TRANSLATE_NOOP("VEXA", "Initializing GUI"));
    // Filled only now because the client's controllers come into being in initControlLayer; before
    // it, those getters return null.
    MainWindowServices services;
    services.host = m_host;
    services.vfs = m_vfs.get();
    services.undoManager = m_undoManager;
    services.arrangerController = m_client->arrangerController();
    services.keyboardControllers = &m_client->keyboardControllers();
    services.sessionController = m_client->sessionController();
    services.instrumentManager = m_client->instrumentManager();
    services.effectsController = m_client->effectsController();
    services.sessionFileManager = m_client->sessionFileManager();
    services.dialogs = m_sessionWidgets.get();
    services.writableLocations = m_client->writableLocations();
    m_gui = new VEXAGUI(m_client, m_host->stateMap().get(), services);
    m_gui->setWindowTitle(QString::fromLatin1(kWindowTitle));
    m_sessionWidgets->setMainWindow(m_gui);
    m_bounceWidgets->setMainWindow(m_gui);

    splashProgress(0.95f, QT_TRANSLATE_NOOP("VEXA", "Updating Observers"));
    m_host->stateMap()->refreshAll();
    // Taken before createDefaultInstrument, so that instrument is not part of the captured state.
    m_client->captureInitialState();
    m_gui->show();
    m_gui->raise();
    if (m_splash)
        m_splash->raise();
    m_client->createDefaultInstrument();
    QCoreApplication::processEvents();

    splashProgress(1.0f, QT_TRANSLATE_NOOP("VEXA", "Complete"));
    if (m_splash)
        m_splash->close();
    m_splash = nullptr;
    m_gui->raise();
    // Building the default instrument is no step the user can undo.
    m_undoManager->clear();
    m_gui->checkForUpdates(true);
    controllers::setText(m_host->stateMap()->getProperty("/Client/GUI/CurrentFocusArea").get(),
                         QStringLiteral("Tabs"));
    m_gui->openHomeDialogOnStartUp();

    // Set before the kept session opens: a path arriving during that open goes straight to the
    // client and leaves m_pendingSession alone.
    m_initialised = true;
    if (!m_pendingSession.isEmpty() && !m_quitting) {
        m_client->openSession(m_pendingSession, m_pendingSource);
        m_pendingSession.clear();
    }
}

void VEXA::loadSession(QString fileName)
{
    openOrKeep(fileName, SessionSource::CommandLine);
}

void VEXA::takeSessionFromAnotherInstance(QString fileName)
{
    openOrKeep(fileName, SessionSource::AnotherInstance);
}

void VEXA::openOrKeep(const QString& fileName, SessionSource source)
{
    if (m_quitting) {
        qInfo().noquote() << "Session not opened, as the program quits:" << fileName;
        return;
    }
    if (m_initialised && m_client) {
        m_client->openSession(fileName, source);
    } else {
        // Path and source are replaced together: if the command line names A and another instance
        // then hands over B during start-up, only B opens, as AnotherInstance.
        m_pendingSession = fileName;
        m_pendingSource = source;
    }
}

QString VEXA::sessionHandOverRefusal(const QString& path) const
{
    if (m_initialised && m_client)
        return m_client->sessionHandOverRefusal(path);
    // Before start-up ends only the path itself can be judged; the client falls back to the same
    // check while it has no session controller.
    return unopenableSessionPath(path);
}

void VEXA::endExport()
{
    if (m_initialised && m_client)
        if (SessionController* session = m_client->sessionController())
            session->endExport();
}

void VEXA::stopOpening()
{
    // Set even when there is no client yet, so that the end of initialize skips a kept session.
    // Unlike endExport, this does not wait for m_initialised, as the session controller exists
    // earlier.
    m_quitting = true;
    if (m_client)
        if (SessionController* session = m_client->sessionController())
            session->stopOpening();
}

void VEXA::audioIdle()
{
    if (m_idleMap)
        m_idleMap->processIdle();
    // Ticks 1 to 41 raise the count to 41; tick 42 finds it above 40, polls and resets it to 0.
    // Without a host the count rests at 41, so a host made after that is polled on its first tick.
    // A true result implies a host, hence no further null test.
    if (m_idleTicks.tick(m_host != nullptr))
        m_host->pollDeviceChanges();
    if (m_client)
        m_client->idle();
    if (m_initialised && !m_idleReported) {
        m_idleReported = true;
        qInfo("Idle loop running");
    }
}
