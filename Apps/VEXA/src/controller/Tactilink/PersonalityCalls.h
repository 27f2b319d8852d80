#pragma once
// Every call the program makes into a personality's script, bounded: the
// call runs under the confined engine's script bound (ConfinedQmlEngine::
// Bound), and a personality whose script runs past it is stopped for good:
// the engine interrupts the script, the program gets its thread back, and
// from then on no call reaches the personality (its controls do nothing;
// the device's notes still play). A warning names the document and the
// call that overran; nothing of the session is touched.
//
// The calls: those the controller makes on the GUI thread (run), and the
// signals it emits on the MIDI input thread, whose QML handlers Qt runs
// later on the GUI thread, queued. For those the MIDI thread brackets its
// batch (openBracket before the first such signal, closeBracket after the
// last): two plain posted events that come before and after the handlers'
// queued calls, so those run under one bound too. The brackets carry no
// data, so the hand-over is only Qt's queue (see DeviceValueMailbox).
//
// What the personality's own objects do later (a Timer's ticks, a queued
// call into one of its objects) comes to them as events on the GUI thread;
// an application event filter runs those under the bound too, and runs
// them interrupted once the personality is stopped.
//
// An engine that does not confine (tests of the types alone) runs the
// calls unbounded.
//
// Threads: GUI thread, but for isStopped and the brackets (MIDI input
// thread, one at a time).

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class ConfinedQmlEngine;
class QQmlEngine;

namespace qel::Tactilink {

class PersonalityCalls
{
public:
    /// `root`: the personality's root object, named in the warning by its
    /// document.
    PersonalityCalls(QQmlEngine* engine, const QObject* root);
    ~PersonalityCalls();
    PersonalityCalls(const PersonalityCalls&) = delete;
    PersonalityCalls& operator=(const PersonalityCalls&) = delete;

    /// Runs `call` (`what`: the call, for the warning) under the bound;
    /// nothing once the personality is stopped.
    void run(const char* what, const std::function<void()>& call);
    /// Any thread.
    bool isStopped() const { return m_stopped.load(std::memory_order_acquire); }

    /// MIDI input thread: before the first signal of a batch whose QML
    /// handlers run queued, and after the last.
    void openBracket();
    void closeBracket();

private:
    class Bracket;
    class OwnEvents;
    void stop(const char* what);

    ConfinedQmlEngine* m_engine;
    QString m_document;
    std::atomic<bool> m_stopped{false};
    std::unique_ptr<Bracket> m_bracket;
    std::unique_ptr<OwnEvents> m_ownEvents;
};

} // namespace qel::Tactilink
