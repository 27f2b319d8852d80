#pragma once
// Turns SIGTERM, SIGINT and SIGHUP (logout, Ctrl+C, a test ending the
// program) into a normal end of the event loop, so the shut-down order runs
// and the device configuration is saved, at whatever moment of start-up the
// signal comes. The handler only writes one byte to a socket pair; the GUI
// thread reads it through a socket notifier and quits the application.
//
// Start-up in three steps, each earlier than the one after:
// - holdSignals(), first thing in main: the signals wait blocked (a block
//   outlives a restart of the program by exec, which resets handlers);
// - catchSignals(), before the application object: the handler is in place
//   and the signals are let through; one that came meanwhile is written to
//   the socket pair at once and waits there;
// - the object, made on the GUI thread once the application is, reads the
//   socket pair whenever events run.
// A quit asked for before the application's event loop runs is lost (Qt's
// quit ends the loops that run, and exec() starts afresh), and start-up runs
// events of its own: the object remembers the request, and exec() ends the
// loop as soon as it runs.
//
// Work that must not be cut off by the quit (an export writing a file) is
// ended by whoever listens to quitting(), emitted after the quit was asked
// and before the loops return: an export that runs its own loop of events
// goes on until it is ended there. A message box shown meanwhile closes at
// once (the quit ends every loop until the application's runs again), so
// nothing waits for a click nobody may give; its words stay in the log.
//
// The handler keeps errno as it found it. The socket pair is made once and
// stays open to the process's end: a handler may still run on another
// thread while the object goes.
//
// One object at a time. Static functions: main's thread, before any other
// thread exists; the object: GUI thread.

#include "qelBase/PausePoint.h"

#include <QObject>

class QSocketNotifier;

class QuitOnSignal : public QObject
{
    Q_OBJECT
public:
    /// Blocks the signals in the calling (the only) thread.
    static void holdSignals();
    /// Makes the socket pair (the first time), installs the handler, then
    /// unblocks the signals.
    static void catchSignals();

    /// Reads the socket pair from now on (catchSignals() must have run).
    explicit QuitOnSignal(QObject* parent = nullptr);
    /// Back to the default actions; what the socket pair holds is dropped.
    ~QuitOnSignal() override;

    /// Runs the application's event loop until it quits; a request that
    /// came before ends it as soon as it runs. Answers exec()'s code.
    int exec();

signals:
    /// A signal asked the program to quit: what runs ends now.
    void quitting();

private:
    void signalArrived();

    QSocketNotifier* m_notifier = nullptr;
    bool m_quitRequested = false;
};

/// Where a test can hold a running handler (see qelBase/PausePoint.h).
enum class QuitSignalPoint : int {
    /// The handler has read the descriptor and is about to write to it.
    /// Object: that descriptor (const int*).
    Writing,
};
QEL_PAUSE_HOOK_DECLARE(QuitSignalPoint);

using QuitSignalPause = qel::PauseHook<QuitSignalPoint>;
