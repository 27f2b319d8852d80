#pragma once
// Every call the program makes into a personality, and its end: the
// personality runs in a host of its own (PersonalityLink), so a call never
// holds the program; what the controller does to its copy of the
// personality (PersonalityMirror) goes to the host as calls named by the
// run they were made in (run's `what`, for the warning of a host that does
// not answer).
//
// A personality whose host is ended (it did not answer within the bound,
// crashed, or sent what the program does not take) is stopped for good:
// from then on no call reaches it (its controls do nothing; the device's
// notes still play). One warning names the document and the reason;
// nothing of the session is touched.
//
// Threads: GUI thread, but for isStopped (MIDI input thread too).

#include <QString>

#include <atomic>
#include <functional>

namespace qel::Tactilink {

/// How the calls the device's input and the program's state bring about
/// are named in a warning.
namespace CallName {
constexpr char kDeviceInput[] = "a handler of the device's notes, buttons or system-exclusive messages";
constexpr char kDeviceValues[] = "a handler of the device's knobs, faders or buttons";
constexpr char kProgramState[] = "a change of the program's state";
} // namespace CallName

class PersonalityCalls
{
public:
    /// `document`: the personality's file, named in the warning.
    explicit PersonalityCalls(QString document) : m_document(std::move(document)) {}
    PersonalityCalls(const PersonalityCalls&) = delete;
    PersonalityCalls& operator=(const PersonalityCalls&) = delete;

    /// Runs `call` (`what`: the call, named in the warning); nothing once
    /// the personality is stopped. Runs may nest: the outermost names the
    /// calls.
    void run(const char* what, const std::function<void()>& call);
    /// The outermost run's name; null outside any.
    const char* current() const { return m_current; }
    /// Any thread.
    bool isStopped() const { return m_stopped.load(std::memory_order_acquire); }
    /// Stops the personality, with one warning saying `reason`.
    void stop(const QString& reason);
    const QString& document() const { return m_document; }

private:
    QString m_document;
    std::atomic<bool> m_stopped{false};
    const char* m_current = nullptr;
};

} // namespace qel::Tactilink
