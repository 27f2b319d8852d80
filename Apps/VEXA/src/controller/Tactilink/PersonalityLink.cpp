/*
 * Runs one personality in a host process and speaks with it in frames over a local socket, without
 * blocking except in the wait functions. A link is attached to a started process, sends the
 * document, and is usable once the host's answer to that was taken, by waitCreated() or by
 * awaitCreated() and then takeCreated(). From then on numbered calls go out and wait in m_pending
 * until a Done covers them, while takeFrames() checks what comes in and passes it to the receiver.
 * A watchdog measures the oldest waiting call against the bound. Failures and orderly ends alike
 * go through end(), which acts once.
 */
#include "controller/Tactilink/PersonalityLink.h"

#include "qelBase/BoundedFile.h"
#include "controller/Tactilink/PersonalityFolder.h"
#include "controller/Tactilink/PersonalityLauncher.h"
#include "controller/Tactilink/PersonalityProcess.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <array>

namespace qel::Tactilink {

using namespace Link;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

/// Frames handled in one pass before the window gets its turn.
constexpr int kFramesPerPass = 256;
/// What the socket holds for the program at most: one whole frame and more.
constexpr qint64 kReadBuffer = 2 * qint64(kMaxFrameBytes);
// Counted before shown() turns control characters into escapes, so the line written can be longer.
// A text of 5000 is cut to 4000 and three dots, then escaped.
constexpr int kMaxLogText = 4000;
/// How the host's report of its walls begins.
constexpr char kConfinementReport[] = "confined by ";

/// The numbers each Operation and Query carries.
constexpr std::array<size_t, kOperations> kOperationNumbers = {3, 2, 1, 1, 1, 1, 0, 0, 1, 1};
// Indexed by the Query's value, so the order here must follow the enumeration. When kQueries grows
// and no number is added, the new entry is silently 0 and a request that carries numbers ends the
// link.
constexpr std::array<size_t, kQueries> kQueryNumbers = {1, 2, 2, 3, 3, 1, 2, 0, 0};

/// Kinds a personality holds once at most.
bool isSingle(PartKind kind)
{
    // handleCreated() refuses a second part of such a kind.
    return kind != PartKind::Control && kind != PartKind::ControlGroup;
}

// Whole milliseconds left, cut downwards and never negative. With 0.6 ms left this gives 0, which
// is why the waits take at least 1: they would otherwise spin until the deadline, and a negative
// time makes Qt wait without limit.
int toMs(PersonalityLink::Clock::duration duration)
{
    return int(std::max<int64_t>(0, duration_cast<milliseconds>(duration).count()));
}

} // namespace

PersonalityLink::Receiver::~Receiver() = default;

// Only stores what it is given; attach() makes the socket and the timers, so end() has to allow
// for their being null.
PersonalityLink::PersonalityLink(const QString& path, milliseconds bound, std::unique_ptr<PersonalityProcess> process)
    : m_document(path), m_bound(bound), m_process(std::move(process))
{
}

// Starts the host on the calling thread. The size is checked first so that no process is started
// for a document that would be refused. The link returned has only sent its document: whether the
// personality was made is still to be waited for.
std::unique_ptr<PersonalityLink> PersonalityLink::start(const QString& path, const QByteArray& source,
                                                        milliseconds bound, QString* error, const QString& program)
{
    if (uint32_t(source.size()) > kMaxDocumentBytes) {
        *error = largerThan(kMaxDocumentBytes);
        return nullptr;
    }
    auto process = std::make_unique<PersonalityProcess>();
    if (!process->start(program.isEmpty() ? PersonalityProcess::hostProgram() : program, error))
        return nullptr;
    return attach(path, source, bound, std::move(process), error);
}

// Like start(), but the launcher thread reads the document and starts the process. The program's
// path is settled here, at the time of asking. `started` gets either a link or null with the
// reason, and letting go of the returned hold cancels it.
std::shared_ptr<void> PersonalityLink::startLater(const QString& path, milliseconds bound, const QString& program,
                                                  Started started)
{
    return PersonalityLauncher::start(
        program.isEmpty() ? PersonalityProcess::hostProgram() : program, path,
        [path, bound, started = std::move(started)](std::unique_ptr<PersonalityProcess> process,
                                                    const QByteArray& source, const QString& failure) {
            QString error = failure;
            std::unique_ptr<PersonalityLink> link;
            // The launcher read the document within its bound.
            if (process)
                link = attach(path, source, bound, std::move(process), &error);
            started(std::move(link), error);
        });
}

// Takes over a process that runs already. When the socket cannot be used, the link made so far is
// destroyed on return, and its destructor kills the host, so a failure leaves no process behind.
std::unique_ptr<PersonalityLink> PersonalityLink::attach(const QString& path, const QByteArray& source,
                                                         milliseconds bound,
                                                         std::unique_ptr<PersonalityProcess> process, QString* error)
{
    std::unique_ptr<PersonalityLink> link(new PersonalityLink(path, bound, std::move(process)));
    link->m_socket = new QLocalSocket(link.get());
    if (!link->m_socket->setSocketDescriptor(link->m_process->takeSocket(), QLocalSocket::ConnectedState,
                                             QIODevice::ReadWrite)) {
        *error = QStringLiteral("no socket to its host");
        return nullptr;
    }
    // Past this Qt stops reading from the socket, so a host that floods the program is held up by
    // the kernel's buffer and does not fill the program's memory.
    link->m_socket->setReadBufferSize(kReadBuffer);
    // The lambdas outlive this function's unique_ptr, so they hold the plain pointer. The link is
    // also the context of each connection, which therefore ends with it.
    PersonalityLink* self = link.get();
    connect(link->m_socket, &QLocalSocket::readyRead, self, [self] { self->takeFrames(kFramesPerPass); });
    connect(link->m_socket, &QLocalSocket::disconnected, self, &PersonalityLink::onDisconnected);
    link->m_more = new QTimer(self);
    link->m_more->setSingleShot(true);
    // Fires once the event loop comes round again. It is needed because readyRead is not emitted
    // again for bytes that are already in the socket's buffer: frames left by a full pass would
    // lie there until the host sent more.
    link->m_more->setInterval(0);
    connect(link->m_more, &QTimer::timeout, self, [self] { self->takeFrames(kFramesPerPass); });
    link->m_watchdog = new QTimer(self);
    // A tenth of the bound, kept within 10 to 250 ms: a bound of 1000 ms is looked at every 100
    // ms, one of 50 ms every 10, one of 5000 ms every 250. The timer is not started before
    // takeCreated(), as the making has deadlines of its own.
    link->m_watchdog->setInterval(std::clamp<int>(int(bound.count() / 10), 10, 250));
    connect(link->m_watchdog, &QTimer::timeout, self, &PersonalityLink::watch);
    link->m_startedAt = link->m_lastWatch = link->m_lastSent = link->m_lastDone = link->m_lastReply = Clock::now();
    // Not a numbered call: Created or Failed answers it, never a Done, so it does not go into
    // m_pending.
    link->send(FrameWriter(FrameType::Load).text(path).bytes(source).frame());
    return link;
}

qint64 PersonalityLink::processId() const
{
    return m_process->pid();
}

// Unlike end(), this tells nobody: neither dropped() nor ended() comes from a link that its owner
// destroys.
PersonalityLink::~PersonalityLink()
{
    m_receiver = nullptr;
    if (!m_ended) {
        m_ended = true;
        // Not waited for: on a loaded machine a killed host takes tens of
        // milliseconds to go, and the GUI thread ends many (each
        // personality tried at start). Reaped on the launcher thread.
        m_process->kill();
    }
}

// Blocks the caller and needs no event loop, as it reads the socket itself. Two deadlines follow
// each other: kStartupLimit from the start until the host says Ready, then the bound from Ready.
// With a bound of 500 ms and Ready after 300 ms, the personality must be made by 800 ms.
bool PersonalityLink::waitCreated(QString* error)
{
    while (!m_answeredCreation && !m_ended) {
        if (!takeFrames(kFramesPerPass) || m_answeredCreation)
            break;
        const Clock::time_point now = Clock::now();
        const Clock::time_point deadline = m_ready ? m_readyAt + m_bound : m_startedAt + kStartupLimit;
        if (now >= deadline) {
            end(m_ready ? QStringLiteral("it was not made within %1 ms").arg(m_bound.count())
                        : QStringLiteral("its host did not start within %1 ms").arg(kStartupLimit.count()),
                false);
            break;
        }
        m_socket->waitForReadyRead(std::max(1, toMs(deadline - now)));
    }
    return takeCreated(error);
}

// The last step of both ways of waiting; it starts the watchdog or ends the link. Clearing
// m_creation also opens takeFrames() again, which holds back everything after the answer while
// that timer exists.
bool PersonalityLink::takeCreated(QString* error)
{
    const bool awaited = m_creation != nullptr;
    if (awaited) {
        m_creation->stop();
        m_creation->deleteLater();
        m_creation = nullptr;
    }
    // A host that answered Failed is still running here, so the end() below is what kills it. For
    // a link that has ended already, that call does nothing.
    if (m_ended || !m_failure.isEmpty() || !m_answeredCreation) {
        *error = m_failure.isEmpty() ? QStringLiteral("it was not made") : m_failure;
        end(*error, false);
        return false;
    }
    // The time between the answer and this call may be long. Without the reset, the first tick
    // would take it for a standstill of the program and a ping would go out at once.
    m_lastWatch = m_lastSent = Clock::now();
    m_watchdog->start();
    // What came after the answer was held for whoever takes it.
    if (awaited && m_socket->bytesAvailable() > 0)
        m_more->start();
    return true;
}

// The way without blocking: creationSettled() is emitted later and the owner then calls
// takeCreated(). The first check is made at once because the answer, or the end, may have come
// before anyone asked.
void PersonalityLink::awaitCreated()
{
    if (m_creation)
        return;
    m_creation = new QTimer(this);
    m_creation->setSingleShot(true);
    connect(m_creation, &QTimer::timeout, this, &PersonalityLink::checkCreation);
    checkCreation();
}

// Called when the timer runs out, on Ready, on the answer and from end(). It either sets the timer
// to the deadline that holds now or settles the matter.
void PersonalityLink::checkCreation()
{
    if (!m_creation || m_creationSettled)
        return;
    if (!m_answeredCreation && !m_ended) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point deadline = m_ready ? m_readyAt + m_bound : m_startedAt + kStartupLimit;
        if (now < deadline) {
            m_creation->start(std::max(1, toMs(deadline - now)));
            return;
        }
        // Settles it (end looks here again).
        end(m_ready ? QStringLiteral("it was not made within %1 ms").arg(m_bound.count())
                    : QStringLiteral("its host did not start within %1 ms").arg(kStartupLimit.count()),
            false);
        return;
    }
    // Set before the signal is queued, so that a later call, such as one from end(), cannot
    // announce the same making twice.
    m_creationSettled = true;
    m_creation->stop();
    // From the event loop, never inside the call that settled it.
    QMetaObject::invokeMethod(this, &PersonalityLink::creationSettled, Qt::QueuedConnection);
}

// -- What goes out --------------------------------------------------------------------------

void PersonalityLink::send(const QByteArray& frame)
{
    if (m_ended)
        return;
    m_socket->write(frame);
    m_socket->flush();
    m_lastSent = Clock::now();
    // What is still unsent after the flush is what the host has not made room for. Ending here
    // keeps the program's memory bounded, and it means that any send can end the link.
    if (m_socket->bytesToWrite() > kMaxUnsentBytes)
        end(QStringLiteral("its host takes in nothing of what the program sends"), true);
}

// Begins a frame with the next sequence number. Finish it with sendCall() before another is begun:
// sendCall() records the latest number, not the one in the writer.
FrameWriter PersonalityLink::call(FrameType type, uint32_t* sequence)
{
    *sequence = ++m_sequence;
    FrameWriter writer(type);
    writer.u32(*sequence);
    return writer;
}

uint32_t PersonalityLink::sendCall(FrameWriter& writer, const char* what, CallKind kind)
{
    if (m_ended)
        return m_sequence;
    // Recorded before it is sent, because send() may end the link, and end() empties this list and
    // the counts. Recorded afterwards, a call would stay waiting on a dead link.
    m_pending.push_back({m_sequence, Clock::now(), what, kind});
    ++m_pendingOf[size_t(kind)];
    send(writer.frame());
    return m_sequence;
}

// Each list is preceded by its length, so the host can tell where the inputs stop and the outputs
// begin.
void PersonalityLink::wire(const QString& device, const QStringList& inputs, const QStringList& outputs)
{
    uint32_t sequence = 0;
    FrameWriter writer = call(FrameType::Wire, &sequence);
    writer.text(device).u32(uint32_t(inputs.size()));
    for (const QString& name : inputs)
        writer.text(name);
    writer.u32(uint32_t(outputs.size()));
    for (const QString& name : outputs)
        writer.text(name);
    ++m_framesSent;
    sendCall(writer, "its start", CallKind::Other);
}

void PersonalityLink::emitSignal(int part, Signal signal, const std::vector<int32_t>& numbers, const QString& text,
                                 const char* what, CallKind kind)
{
    uint32_t sequence = 0;
    FrameWriter writer = call(FrameType::Emit, &sequence);
    writer.i32(part).u8(uint8_t(signal)).ints(numbers).text(text);
    ++m_framesSent;
    sendCall(writer, what, kind);
}

void PersonalityLink::set(int part, Field field, const Value& value, const char* what)
{
    uint32_t sequence = 0;
    FrameWriter writer = call(FrameType::Set, &sequence);
    writer.i32(part).u8(uint8_t(field));
    writeValue(writer, value);
    ++m_framesSent;
    sendCall(writer, what, CallKind::Other);
}

// Gives an idle host something to answer. A host stuck in code of its own has no call waiting that
// could run late; the ping becomes that call, and its description names what may be holding the
// host up.
uint32_t PersonalityLink::ping()
{
    uint32_t sequence = 0;
    FrameWriter writer = call(FrameType::Ping, &sequence);
    return sendCall(writer, "its own timers or deferred calls", CallKind::Other);
}

// m_quitting is set before the frame goes out: from here on watch() no longer judges the host, and
// onDisconnected() can take its going for an orderly end.
void PersonalityLink::quit()
{
    uint32_t sequence = 0;
    FrameWriter writer = call(FrameType::Quit, &sequence);
    m_quitting = true;
    sendCall(writer, "its end", CallKind::Other);
}

// -- What comes in ------------------------------------------------------------------------

bool PersonalityLink::takeFrames(int limit)
{
    // False says that the link has ended, or was destroyed by a callback while a frame was
    // handled. True says that it goes on, even when nothing was read.
    if (m_ended)
        return false;
    // Made while awaited: what follows waits until the making is taken.
    if (m_creation && m_answeredCreation)
        return true;
    // The receiver and the slots of answered() run inside handleFrame() and may destroy this link,
    // so this is looked at before any member is touched again.
    const QPointer<PersonalityLink> alive(this);
    for (int handled = 0; handled < limit; ++handled) {
        FrameType type;
        QByteArray payload;
        switch (readFrame(*m_socket, kMaxFrameBytes, &type, &payload)) {
        case ReadResult::Incomplete:
            return true;
        case ReadResult::Malformed:
            end(QStringLiteral("its host sent a frame the program does not take"), true);
            return false;
        case ReadResult::Frame:
            break;
        }
        FrameReader reader(std::move(payload));
        const bool creating = !m_answeredCreation;
        const bool taken = handleFrame(type, reader);
        if (!alive)
            return false;
        if (m_ended)
            return false;
        // A frame with bytes left over is refused like one that cannot be read.
        if (!taken || !reader.finished()) {
            end(QStringLiteral("its host sent a frame the program does not take (type %1)").arg(int(type)), true);
            return false;
        }
        // What follows the answer waits for whoever takes the personality.
        if (creating && m_answeredCreation) {
            checkCreation();
            if (m_creation)
                return true;
            // Nobody awaits by timer, so waitCreated() is looking: it sees the answer first, and
            // the rest is left to m_more.
            break;
        }
    }
    // More waits: the window gets its turn first.
    if (m_socket->bytesAvailable() > 0)
        m_more->start();
    return true;
}

// Decides what is allowed when: Log at any time, Ready once, before the answer only Created or
// Failed, and after it Done and the traffic of a running personality. False makes takeFrames() end
// the link.
bool PersonalityLink::handleFrame(FrameType type, FrameReader& reader)
{
    if (type == FrameType::Log)
        return handleLog(reader);
    if (type == FrameType::Ready) {
        // A second Ready would move the deadline of the making further out, so it is refused.
        if (std::exchange(m_ready, true))
            return false;
        m_readyAt = Clock::now();
        // The making's deadline counts from here now.
        checkCreation();
        return true;
    }
    if (!m_answeredCreation) {
        if (type == FrameType::Created)
            return handleCreated(reader);
        if (type == FrameType::Failed) {
            m_answeredCreation = true;
            // An empty reason is replaced, because takeCreated() recognises a failure by m_failure
            // not being empty.
            return reader.text(&m_failure) && (!m_failure.isEmpty() || (m_failure = QStringLiteral("it failed"), true));
        }
        return false;
    }
    if (type == FrameType::Done)
        return handleDone(reader);
    ++m_framesReceived;
    switch (type) {
    case FrameType::Changed: {
        int32_t part = 0;
        uint8_t field = 0;
        Value value;
        if (!reader.i32(&part) || !reader.u8(&field) || field >= kFields || !readValue(reader, &value) ||
            !partField(part, Field(field)))
            return false;
        // With bytes left over the receiver is not called, although true is returned: takeFrames()
        // refuses the frame just after, and nothing of it has taken effect.
        if (m_receiver && reader.finished())
            m_receiver->changed(part, Field(field), value);
        return true;
    }
    case FrameType::RootProperty: {
        QString name;
        QString text;
        if (!reader.text(&name) || !reader.text(&text))
            return false;
        const auto it = m_rootProperties.find(name);
        // Only properties named at the making can change, so a host cannot make the map grow.
        if (it == m_rootProperties.end())
            return false;
        it->second = text;
        return true;
    }
    case FrameType::Operation: {
        uint8_t operation = 0;
        std::vector<int32_t> numbers;
        // The range is checked before the table is indexed, so this order must stay. Operation 0,
        // for one, carries three numbers; with two the frame is refused.
        if (!reader.u8(&operation) || operation >= kOperations || !reader.ints(&numbers) ||
            numbers.size() != kOperationNumbers[operation])
            return false;
        if (m_receiver && reader.finished())
            m_receiver->operation(Operation(operation), numbers);
        return true;
    }
    case FrameType::Request: {
        uint32_t number = 0;
        uint8_t query = 0;
        std::vector<int32_t> numbers;
        if (!reader.u32(&number) || !reader.u8(&query) || query >= kQueries || !reader.ints(&numbers) ||
            numbers.size() != kQueryNumbers[query] || !reader.finished())
            return false;
        // Without a receiver an empty value is sent, since the host waits for a reply either way.
        const Value answer = m_receiver ? m_receiver->query(Query(query), numbers) : Value();
        FrameWriter writer(FrameType::Reply);
        writer.u32(number);
        writeValue(writer, answer);
        send(writer.frame());
        m_lastReply = Clock::now();
        return true;
    }
    case FrameType::MidiOut: {
        int32_t port = 0;
        QByteArray bytes;
        if (!reader.i32(&port) || !reader.bytes(&bytes))
            return false;
        if (m_receiver && reader.finished())
            m_receiver->midiOut(port, bytes);
        return true;
    }
    // Created and Failed also land here when they come a second time.
    default:
        return false;
    }
}

// Reads the parts and then the root's properties. m_answeredCreation is set only when all of it
// was read, so a list that breaks off never counts as a personality.
bool PersonalityLink::handleCreated(FrameReader& reader)
{
    uint32_t count = 0;
    if (!reader.u32(&count) || count == 0 || count > kMaxParts)
        return false;
    std::array<bool, kPartKinds> seen{};
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t kind = 0;
        // The first part is the root and no other is: a Control at index 0 is refused, and so is a
        // Root at index 3.
        if (!reader.u8(&kind) || kind >= kPartKinds || (i == 0) != (PartKind(kind) == PartKind::Root))
            return false;
        if (isSingle(PartKind(kind)) && std::exchange(seen[kind], true))
            return false;
        Part part;
        part.kind = PartKind(kind);
        // The values come without names, in the order of personalityFields() for the kind. Both
        // sides must agree on that order.
        for (size_t f = 0; f < personalityFields(part.kind).size(); ++f) {
            Value value;
            if (!readValue(reader, &value))
                return false;
            part.fields.push_back(std::move(value));
        }
        // The position in this list is the number by which later frames name the part.
        m_parts.push_back(std::move(part));
    }
    uint32_t properties = 0;
    if (!reader.u32(&properties) || properties > kMaxRootProperties)
        return false;
    for (uint32_t i = 0; i < properties; ++i) {
        QString name;
        QString text;
        if (!reader.text(&name) || !reader.text(&text))
            return false;
        m_rootProperties[name] = text;
    }
    m_answeredCreation = true;
    return true;
}

bool PersonalityLink::handleDone(FrameReader& reader)
{
    uint32_t sequence = 0;
    // A number never given out, or one below the last acknowledged, is refused. The same number
    // again is allowed and takes nothing off the list.
    if (!reader.u32(&sequence) || sequence > m_sequence || sequence < m_acknowledged)
        return false;
    m_acknowledged = sequence;
    m_lastDone = Clock::now();
    bool any = false;
    // One Done answers every call up to its number: with 5, 6 and 7 waiting, Done 6 removes 5 and
    // 6, and answered() is emitted once.
    while (!m_pending.empty() && m_pending.front().sequence <= sequence) {
        --m_pendingOf[size_t(m_pending.front().kind)];
        m_pending.pop_front();
        any = true;
    }
    if (any)
        emit answered();
    return true;
}

bool PersonalityLink::handleLog(FrameReader& reader)
{
    uint8_t level = 0;
    QString text;
    if (!reader.u8(&level) || !reader.text(&text))
        return false;
    const Clock::time_point now = Clock::now();
    startLogSecond(now);
    // Messages over the limit are dropped but counted. The frame itself was in order, so the link
    // goes on.
    if (++m_logsThisSecond > kLogsPerSecond) {
        ++m_logsLeftOut;
        return true;
    }
    if (text.size() > kMaxLogText)
        text = text.left(kMaxLogText) + QStringLiteral("...");
    // One line that says only what it holds: a newline of the
    // personality's own would write log lines that seem the program's.
    text = PersonalityFolder::shown(text);
    // Every host says how it is confined: told once, and again only when
    // that changes.
    if (QtMsgType(level) == QtInfoMsg && text.startsWith(QLatin1String(kConfinementReport))) {
        static QString told;
        if (text == told)
            return true;
        told = text;
        qInfo().noquote() << "Personalities run in hosts" << text;
        return true;
    }
    // Named by its file: the messages that are the program's own (a
    // personality refused, failed or dropped) name its whole path once.
    const QString line = QStringLiteral("Personality %1: %2").arg(QFileInfo(m_document).fileName(), text);
    switch (QtMsgType(level)) {
    case QtDebugMsg:
        qDebug().noquote() << line;
        break;
    case QtInfoMsg:
        qInfo().noquote() << line;
        break;
    // Critical, fatal and unknown levels become warnings. A fatal message passed on as such would
    // abort the program at a host's word.
    default:
        qWarning().noquote() << line;
        break;
    }
    return true;
}

// Opens a new second and reports what the old one left out. watch() calls it too, so the count is
// told even when the host falls silent after a flood.
void PersonalityLink::startLogSecond(Clock::time_point now)
{
    if (now - m_logSecond < std::chrono::seconds(1))
        return;
    if (m_logsLeftOut > 0)
        qWarning().noquote() << QStringLiteral("Personality %1: %2 more messages of it were left out")
                                    .arg(m_document, QString::number(m_logsLeftOut));
    m_logSecond = now;
    m_logsThisSecond = 0;
    m_logsLeftOut = 0;
}

bool PersonalityLink::partField(int part, Field field) const
{
    // The sign is checked before the cast, as -1 would become a huge index.
    return part >= 0 && size_t(part) < m_parts.size() && fromPersonality(m_parts[size_t(part)].kind, field);
}

// -- Watchdog and the end -----------------------------------------------------------------

void PersonalityLink::watch()
{
    if (m_ended)
        return;
    const Clock::time_point now = Clock::now();
    const Clock::duration since = now - m_lastWatch;
    const Clock::duration tick = milliseconds(m_watchdog->interval());
    m_lastWatch = now;
    // With a tick of 100 ms, a gap of 450 ms moves the times 350 ms later; a gap of 300 ms is
    // still taken for ordinary lateness.
    if (since > 3 * tick) {
        // The program itself stood still: the host gets that time again.
        const Clock::duration held = since - tick;
        for (Pending& pending : m_pending)
            pending.sentAt += held;
        m_lastSent += held;
        m_lastDone += held;
        m_lastReply += held;
    }
    // What came meanwhile first: an answer may be waiting unread.
    if (!takeFrames(kFramesPerPass))
        return;
    startLogSecond(now);
    // Told to end, the host has the reaper's deadline (the bound from its
    // device's going) and no other: two clocks would make which warning
    // the user reads a matter of which timer the busy program ran first.
    if (!m_pending.empty() && !m_quitting) {
        // The host could start on the oldest call once it was sent and the
        // one before it was answered; it waited for the program while a
        // getter of its went unanswered.
        const Clock::time_point startable = std::max(m_pending.front().sentAt, m_lastDone);
        const Clock::time_point counted = std::max(startable, m_lastReply);
        // The first limit starts anew with each reply the program gives, so a host that keeps
        // asking would never reach it. The second ignores replies and caps the call at kMaxSpans
        // bounds. With a bound of 1000 ms and replies at 900 and 1800 ms, the first limit passes
        // only after 2800 ms.
        if (now - counted > m_bound || now - startable > kMaxSpans * m_bound) {
            end(QStringLiteral("it did not answer within %1 ms (%2 was waiting)")
                    .arg(m_bound.count())
                    .arg(QString::fromLatin1(m_pending.front().what)),
                true);
            return;
        }
    }
    // With a bound of 1000 ms, a ping goes out after 250 ms without sending. It then waits in
    // m_pending itself, so no second one follows before it is answered.
    if (m_pending.empty() && !m_quitting && now - m_lastSent >= m_bound / 4)
        ping();
}

void PersonalityLink::onDisconnected()
{
    if (m_ended)
        return;
    // What it sent before it went is still handled.
    takeFrames(std::numeric_limits<int>::max());
    if (m_ended)
        return;
    QString ending;
    m_process->reap(50, &ending);
    // Told to end, it ended: its last answers may not have been read.
    if (m_quitting && (m_pending.empty() || ending == QLatin1String("exited with 0"))) {
        // An orderly end: the receiver is not told of a drop, but ended() is still emitted. A host
        // that was told to quit and crashed with calls waiting does not come here and is reported
        // below.
        end(QString(), false);
        return;
    }
    end(ending.isEmpty() ? QStringLiteral("its host ended") : QStringLiteral("its host ended (%1)").arg(ending),
        true);
}

// `tell` decides whether the receiver hears of it as a drop; ended() is emitted in both cases.
void PersonalityLink::end(const QString& reason, bool tell)
{
    if (m_ended)
        return;
    // Set before anything else, because the steps below come back into this class: abort() can
    // emit disconnected, and checkCreation() would otherwise go on waiting.
    m_ended = true;
    m_dropped = tell;
    // Kept for takeCreated(), which may be called only later and reports this reason.
    if (!m_answeredCreation && m_failure.isEmpty())
        m_failure = reason;
    m_process->kill();
    if (m_watchdog)
        m_watchdog->stop();
    if (m_more)
        m_more->stop();
    if (m_socket)
        m_socket->abort();
    m_pending.clear();
    std::fill(std::begin(m_pendingOf), std::end(m_pendingOf), 0);
    checkCreation();
    const QPointer<PersonalityLink> alive(this);
    if (tell && m_receiver)
        m_receiver->dropped(reason);
    if (alive)
        emit ended();
}

void PersonalityLink::drop(const QString& reason)
{
    end(reason, true);
}

bool PersonalityLink::pollEnded()
{
    // Works without an event loop: a wait of 0 only lets the socket notice what has arrived or
    // that the other end has gone. If onDisconnected() has already run through the signal, m_ended
    // makes this second call harmless.
    if (!m_ended && !m_socket->waitForReadyRead(0) && m_socket->state() != QLocalSocket::ConnectedState)
        onDisconnected();
    if (!m_ended)
        takeFrames(kFramesPerPass);
    return m_ended;
}

// Blocks until the host has gone or the deadline has passed. False means that it was still there
// and was killed; true means that the link ended in time, in whatever way.
bool PersonalityLink::waitEnded(Clock::time_point deadline)
{
    while (!m_ended) {
        // What it said and whether it went, before the time is judged: the
        // program may not have looked for a while.
        if (pollEnded())
            break;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            setReceiver(nullptr);
            end(QString(), false);
            return false;
        }
        // Waits at most for the time left, and is woken early by data or by the host's going.
        if (!m_socket->waitForReadyRead(std::max(1, toMs(deadline - now))) &&
            m_socket->state() != QLocalSocket::ConnectedState)
            onDisconnected();
    }
    return true;
}

} // namespace qel::Tactilink
