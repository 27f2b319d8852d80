#pragma once
// The application object: builds every long-lived object of the program in a
// fixed order behind the splash, runs the idle tick that drives all work off
// the audio thread, and tears the objects down in a fixed order.
//
// Idle tick (every 40 ms, GUI thread, from construction on): the state map's
// queued calls from other threads run, the host re-reads the current
// device's sizes and rates on every 42nd tick, and the client does its idle
// work. Steps whose object does not exist yet are skipped; the tick count
// still advances, so ticks before the host count towards its first poll.
//
// Shut-down (destructor): timer, the client's bounce controller, host (it
// saves the device configuration and stops the devices), main window,
// content file system, client, undo manager: nothing goes before what it
// uses, and the client's controllers end their open undo steps on a
// manager that is still there. The state map outlives the host through the
// references the client and the undo manager's properties hold.
//
// GUI thread only.

#include "qelBase/Refcounted.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class IdleStateMap;
class BounceWidgets;
class SessionWidgets;
enum class SessionSource;
class VEXAClient;
class DeclarativeSplashScreen;
class UndoManager;
class VEXAGUI;
class qelHost;
class qelVfs;

/// Decides on which idle ticks the host polls the device format.
class DevicePollCounter
{
public:
    /// Ticks without a poll after which the next tick polls: the poll comes
    /// on every 42nd tick, about every 1.68 s.
    static constexpr int32_t kTicksBetweenPolls = 40;

    /// One tick; true when this tick polls (only with a host).
    bool tick(bool hostExists)
    {
        if (m_ticks > kTicksBetweenPolls && hostExists) {
            m_ticks = 0;
            return true;
        }
        if (m_ticks <= kTicksBetweenPolls)
            ++m_ticks;
        return false;
    }
    int32_t ticks() const { return m_ticks; }

private:
    int32_t m_ticks = 0;
};

struct qelDeviceBackends;

class VEXA : public QObject
{
    Q_OBJECT
public:
    static constexpr int kIdleIntervalMs = 40;

    explicit VEXA(QObject* parent = nullptr);
    ~VEXA() override;

    /// Builds the system; `personalityFolder` (UTF-8) may be null.
    void initialize(const char* personalityFolder);
    /// The device backends initialize starts (tests: in-process ports);
    /// before initialize. Without it, the program's own.
    void setDeviceBackends(const qelDeviceBackends& backends);

    /// The settings the host reads. Creates the per-user folders; a folder
    /// that cannot be created ends the program (fatal log).
    static std::map<std::string, std::string> buildSettings(const char* personalityFolder);

    VEXAGUI* mainWindow() const { return m_gui; }

    /// Why a session path another start hands over is not taken; empty
    /// when it is (then takeSessionFromAnotherInstance follows).
    QString sessionHandOverRefusal(const QString& path) const;

    /// A quit that asks nothing (a quit signal): a bounce or an export that
    /// runs ends first (SessionController::endExport).
    void endExport();
    /// A quit signal: an open under way stops at its next step
    /// (SessionController::stopOpening), and no session opens from now on.
    void stopOpening();

public slots:
    void audioIdle();
    /// The session named on the command line. Opens now once initialised;
    /// before, keeps only the latest path (of either slot).
    void loadSession(QString fileName);
    /// A session path another start handed over; as loadSession.
    void takeSessionFromAnotherInstance(QString fileName);

private:
    void splashProgress(float progress, const char* text);
    void openOrKeep(const QString& fileName, SessionSource source);

    qelHost* m_host = nullptr;
    VEXAGUI* m_gui = nullptr;
    UndoManager* m_undoManager = nullptr;
    VEXAClient* m_client = nullptr;
    /// The session controller's questions; outlive the client.
    std::unique_ptr<SessionWidgets> m_sessionWidgets;
    std::unique_ptr<qelDeviceBackends> m_deviceBackends;
    /// The bounce controller's questions; outlive the client.
    std::unique_ptr<BounceWidgets> m_bounceWidgets;
    /// Until "Complete"; it deletes itself when closed.
    QPointer<DeclarativeSplashScreen> m_splash;
    qel::refptr<qelVfs> m_vfs;
    DevicePollCounter m_idleTicks;
    QTimer m_idleTimer;
    bool m_initialised = false;
    /// stopOpening was called: the program is quitting.
    bool m_quitting = false;
    QString m_pendingSession;
    SessionSource m_pendingSource{};
    /// The host's map, seen as the idle map it always is.
    IdleStateMap* m_idleMap = nullptr;
    /// The first tick after start-up is logged (start-up timing).
    bool m_idleReported = false;
};
