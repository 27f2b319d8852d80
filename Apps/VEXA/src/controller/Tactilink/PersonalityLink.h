#pragma once
// The program's end of a personality's host: the process the personality
// runs in (PersonalityProcess), the socket to it, and the watchdog that ends
// a host that does not answer.
//
// Why a process: a personality is code from outside the program (a device
// maker's, a download) and runs with the user's rights. Inside the program
// no confinement stops a crash in the script engine itself (a regular
// expression or a JSON text nested deep enough overflows its stack), a job
// the engine queues for later (a promise's reaction, Qt.callLater) that
// spins, or what the engine's own objects do for whoever asks (open an
// address on the desktop, move the program's settings). In a process of its
// own a personality can crash, spin or ask for anything, and the program
// still ends it and goes on.
//
// The conversation (frames: LinkFrames.h; parts, fields, signals and calls:
// LinkParts.h):
// - start: the host starts (it says Ready once it can take the document),
//   the program sends the document (Load); the host makes it and answers
//   Created with the personality's parts and their values, or Failed.
//   waitCreated blocks for that at most the bound counted from Ready (the
//   host's own start is the program's, given kStartupLimit); awaitCreated
//   waits for it in the event loop instead, and holds what the host sends
//   after its answer until the making is taken (takeCreated).
// - then every call into the personality (the device wired, a signal, a
//   value the controller keeps in the personality's objects, a ping) is a
//   sequenced frame; the host answers Done with its sequence as soon as it
//   has handled it. The host tells the
//   program what the personality writes (Changed, RootProperty), calls
//   (Operation; Request, answered here at once through the Receiver), sends
//   to the device (MidiOut) and logs (Log, logged here under the
//   document's name as one line, its control characters escaped as
//   PersonalityFolder::shown does, at most kLogsPerSecond a second).
// - the watchdog: a call not answered within the bound, a host that ends
//   (a crash included), or a frame the program does not take (too long,
//   unknown, malformed, naming a part or field that is not there) ends the
//   host (SIGKILL; reaped when it has gone, not waited for) and drops the
//   personality, once, with the reason.
//   A call's time counts from when the host could start on it (it was
//   sent, the call before it was answered) and starts again whenever the
//   program answers one of the host's getters (the host waited for the
//   program meanwhile), but one call may take kMaxSpans bounds at most
//   however often it asks. A host with nothing to answer is pinged every
//   quarter of the bound, so one spinning in its own timer or a deferred
//   job is ended too. A program that stood still itself (its thread held
//   longer than the watchdog's tick) gives the host the same time again:
//   only a host that had the time and did not answer is ended.
// - the end: quit; the host lets its objects go and ends. After that the
//   link keeps relaying MIDI until the host has ended or the bound passed
//   (PersonalityReaper); from quit on no call of the host's is judged by
//   the watchdog, the reaper's deadline alone ends a host that is late.
//
// Nothing the host sends makes the program wait: what comes in is handled
// in bounded passes on the GUI thread, what goes out is written without
// blocking (a host that takes in nothing while more than kMaxUnsentBytes
// wait for it is ended too).
//
// GUI thread.

#include "controller/Tactilink/LinkFrames.h"
#include "controller/Tactilink/LinkParts.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QLocalSocket;
class QTimer;

namespace qel::Tactilink {

class PersonalityProcess;

class PersonalityLink : public QObject
{
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDefaultBound{2000};
    static constexpr int kLogsPerSecond = 50;
    static constexpr qint64 kMaxUnsentBytes = 8 << 20;
    static constexpr int kMaxSpans = 10;
    /// How long the host program may take to start on a loaded machine.
    static constexpr std::chrono::milliseconds kStartupLimit{10000};

    /// What the program does with what the host sends once the document
    /// is made. GUI thread.
    class Receiver
    {
    public:
        virtual ~Receiver();
        virtual void changed(int part, Link::Field field, const Link::Value& value) = 0;
        virtual void operation(Link::Operation operation, const std::vector<int32_t>& numbers) = 0;
        virtual Link::Value query(Link::Query query, const std::vector<int32_t>& numbers) = 0;
        virtual void midiOut(int port, const QByteArray& bytes) = 0;
        /// The host was ended: `reason` says why, once.
        virtual void dropped(const QString& reason) = 0;
    };

    /// The kinds of calls the program paces.
    enum class CallKind : uint8_t { Other, Idle, DeviceValue };

    /// One part of the personality as Created listed it: its kind and its
    /// personality fields in personalityFields order.
    struct Part
    {
        Link::PartKind kind = Link::PartKind::Root;
        std::vector<Link::Value> fields;
    };

    /// A host started for the document at `path` (`source`: its bytes) and
    /// told to make it; null, with `error`, when none starts. `program`:
    /// the host program (empty: PersonalityProcess::hostProgram()).
    static std::unique_ptr<PersonalityLink> start(const QString& path, const QByteArray& source,
                                                  std::chrono::milliseconds bound, QString* error,
                                                  const QString& program = QString());
    /// The link, or null with why none started.
    using Started = std::function<void(std::unique_ptr<PersonalityLink> link, const QString& error)>;
    /// The same for the document at `path`, read and its host's process
    /// started on the launcher thread (PersonalityLauncher): `started` is
    /// called from the event loop, unless the hold returned is let go
    /// before.
    static std::shared_ptr<void> startLater(const QString& path, std::chrono::milliseconds bound,
                                            const QString& program, Started started);
    ~PersonalityLink() override;

    /// Blocks until the host made the document or failed: at most the
    /// bound after the host was ready (kStartupLimit after the start while
    /// it is not); false with `error` saying why (the host is ended then).
    bool waitCreated(QString* error);
    /// The same without blocking: creationSettled comes (from the event
    /// loop, never inside this call) once the host made the document,
    /// failed, or ran out of that time; takeCreated then answers as
    /// waitCreated would.
    void awaitCreated();
    bool takeCreated(QString* error);

    const QString& document() const { return m_document; }
    /// The host's process id (tests end it from outside).
    qint64 processId() const;
    std::chrono::milliseconds bound() const { return m_bound; }
    const std::vector<Part>& parts() const { return m_parts; }
    /// The root's properties as texts, as the host last told them.
    const std::map<QString, QString>& rootProperties() const { return m_rootProperties; }

    /// After creation; null: what comes in is taken and not acted on.
    void setReceiver(Receiver* receiver) { m_receiver = receiver; }

    // Calls; each is answered within the bound. `what` names it in the
    // warning of a host that does not answer.
    void wire(const QString& device, const QStringList& inputs, const QStringList& outputs);
    void emitSignal(int part, Link::Signal signal, const std::vector<int32_t>& numbers, const QString& text,
                    const char* what, CallKind kind = CallKind::Other);
    void set(int part, Link::Field field, const Link::Value& value, const char* what);
    /// Answered once everything sent before is handled; its sequence.
    uint32_t ping();
    /// The end (finalized was sent before): the host lets its objects go
    /// and ends.
    void quit();

    /// Calls of `kind` sent and not answered yet.
    int pending(CallKind kind) const { return m_pendingOf[size_t(kind)]; }
    /// The last sequence the host answered.
    uint32_t acknowledged() const { return m_acknowledged; }
    /// Frames taken from the host (answers not counted) and calls sent
    /// (pings not counted): a test waits until neither moves.
    uint64_t framesReceived() const { return m_framesReceived; }
    uint64_t framesSent() const { return m_framesSent; }

    /// Ends the host now; the Receiver hears `reason` once.
    void drop(const QString& reason);
    bool isDropped() const { return m_dropped; }
    /// Whether the host has ended (dropped, or gone after quit).
    bool hasEnded() const { return m_ended; }
    /// Takes what the host sent and sees whether it went, without waiting;
    /// whether it has ended.
    bool pollEnded();
    /// Blocks, relaying what comes in, until the host has ended or
    /// `deadline`; then ends it (the Receiver is not told). True when it
    /// ended by itself.
    bool waitEnded(Clock::time_point deadline);

signals:
    /// Some call was answered.
    void answered();
    /// The host has ended.
    void ended();
    /// After awaitCreated: the making is settled, one way or the other.
    void creationSettled();

private:
    struct Pending
    {
        uint32_t sequence;
        Clock::time_point sentAt;
        const char* what;
        CallKind kind;
    };

    PersonalityLink(const QString& path, std::chrono::milliseconds bound, std::unique_ptr<PersonalityProcess> process);
    /// The link over `process`, started, told to make the document.
    static std::unique_ptr<PersonalityLink> attach(const QString& path, const QByteArray& source,
                                                   std::chrono::milliseconds bound,
                                                   std::unique_ptr<PersonalityProcess> process, QString* error);
    void send(const QByteArray& frame);
    uint32_t sendCall(Link::FrameWriter& writer, const char* what, CallKind kind);
    Link::FrameWriter call(Link::FrameType type, uint32_t* sequence);
    /// Handles what the socket holds, at most `limit` frames; false when
    /// the host was ended meanwhile.
    bool takeFrames(int limit);
    bool handleFrame(Link::FrameType type, Link::FrameReader& reader);
    bool handleCreated(Link::FrameReader& reader);
    bool handleDone(Link::FrameReader& reader);
    bool handleLog(Link::FrameReader& reader);
    /// A new second of messages once the last is over; those left out in
    /// it are said.
    void startLogSecond(Clock::time_point now);
    bool partField(int part, Link::Field field) const;
    void watch();
    /// While awaited: tells creationSettled once the making is settled,
    /// else looks again at its deadline.
    void checkCreation();
    void onDisconnected();
    void end(const QString& reason, bool tell);

    QString m_document;
    std::chrono::milliseconds m_bound;
    std::unique_ptr<PersonalityProcess> m_process;
    QLocalSocket* m_socket = nullptr;
    QTimer* m_watchdog = nullptr;
    QTimer* m_more = nullptr;
    Receiver* m_receiver = nullptr;
    Clock::time_point m_startedAt;
    Clock::time_point m_lastWatch;
    Clock::time_point m_lastSent;
    /// When the host last answered a call, and when the program last
    /// answered the host.
    Clock::time_point m_lastDone;
    Clock::time_point m_lastReply;
    std::vector<Part> m_parts;
    std::map<QString, QString> m_rootProperties;
    /// Ready came, and when; Created or Failed came.
    bool m_ready = false;
    Clock::time_point m_readyAt;
    bool m_answeredCreation = false;
    /// awaitCreated's deadline; null while not awaited. Settled: told.
    QTimer* m_creation = nullptr;
    bool m_creationSettled = false;
    QString m_failure;
    std::deque<Pending> m_pending;
    int m_pendingOf[3] = {0, 0, 0};
    uint32_t m_sequence = 0;
    uint32_t m_acknowledged = 0;
    uint64_t m_framesReceived = 0;
    uint64_t m_framesSent = 0;
    bool m_quitting = false;
    bool m_dropped = false;
    bool m_ended = false;
    /// Log frames let through this second, and those left out.
    Clock::time_point m_logSecond;
    int m_logsThisSecond = 0;
    int m_logsLeftOut = 0;
};

} // namespace qel::Tactilink
