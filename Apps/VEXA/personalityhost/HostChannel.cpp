/*
 * Speaks a framed protocol over an inherited socket. The calls build on each other: open adopts
 * the descriptor, waitForLoad takes the document, and serve installs the callbacks and starts
 * takeFrames. That loop drains whole frames through next, passes them to the callback and answers
 * the sequenced ones with Done. A callback may itself call request, which reads the socket
 * directly and parks unrelated frames in m_waiting, where next looks first. m_taking and
 * m_requesting keep the two readers from overlapping.
 */
#include "HostChannel.h"

#include <QTimer>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace qel::PersonalityHost {

using namespace qel::Tactilink::Link;

namespace {

/// The program's frames: a document and a little more at most.
constexpr uint32_t kMaxIncoming = kMaxDocumentBytes + (64u << 10);

// The types whose payload starts with a u32 sequence, which takeFrames must read before the
// callback sees the rest. Other types keep sequence 0 and get no Done.
bool isSequenced(FrameType type)
{
    switch (type) {
    case FrameType::Wire:
    case FrameType::Emit:
    case FrameType::Set:
    case FrameType::Ping:
    case FrameType::Quit:
        return true;
    default:
        return false;
    }
}

} // namespace

HostChannel::HostChannel() = default;

bool HostChannel::open()
{
    struct stat status;
    if (::fstat(kDescriptor, &status) != 0 || !S_ISSOCK(status.st_mode))
        return false;
    if (!m_socket.setSocketDescriptor(kDescriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite))
        return false;
    connect(&m_socket, &QLocalSocket::disconnected, this, [this] { gone(); });
    return true;
}

// Ends without destructors or exit handlers, so anything still in the socket's write buffer is
// lost; sendNow must come first where a last frame matters.
void HostChannel::gone()
{
    ::_exit(0);
}

bool HostChannel::next(Frame* frame, bool block)
{
    if (!m_waiting.empty()) {
        *frame = std::move(m_waiting.front());
        m_waiting.pop_front();
        return true;
    }
    for (;;) {
        switch (readFrame(m_socket, kMaxIncoming, &frame->first, &frame->second)) {
        case ReadResult::Frame:
            return true;
        case ReadResult::Malformed:
            gone();
        case ReadResult::Incomplete:
            break;
        }
        if (!block)
            return false;
        // A failed wait alone is not the end: while the socket is still connected the loop tries
        // again.
        if (!m_socket.waitForReadyRead(-1) && m_socket.state() != QLocalSocket::ConnectedState)
            gone();
    }
}

bool HostChannel::waitForLoad(QString* path, QByteArray* source)
{
    send(FrameWriter(FrameType::Ready).frame());
    Frame frame;
    if (!next(&frame, true) || frame.first != FrameType::Load)
        return false;
    FrameReader reader(frame.second);
    return reader.text(path) && reader.bytes(source);
}

void HostChannel::serve(std::function<void(FrameType, FrameReader&)> call, std::function<void()> flush,
                        std::function<void()> quit)
{
    m_call = std::move(call);
    m_flush = std::move(flush);
    m_quit = std::move(quit);
    connect(&m_socket, &QLocalSocket::readyRead, this, &HostChannel::takeFrames);
    // Frames that arrived before the connection above may raise no further readyRead, so they are
    // taken now; the callbacks must already be set.
    takeFrames();
}

void HostChannel::takeFrames()
{
    // Not inside a wait for an answer either: the socket's readyRead comes
    // from within that wait, and the answer is the wait's.
    if (m_taking || m_requesting)
        return;
    // If a callback lets readyRead fire again, the inner takeFrames returns at once and this loop
    // picks up the new frame, so calls never nest.
    m_taking = true;
    Frame frame;
    while (next(&frame, false)) {
        FrameReader reader(frame.second);
        uint32_t sequence = 0;
        if (isSequenced(frame.first) && !reader.u32(&sequence))
            gone();
        if (frame.first == FrameType::Quit) {
            if (m_quit)
                m_quit();
            if (m_flush)
                m_flush();
            // Must be written out before gone, which would drop a merely buffered frame.
            sendNow(FrameWriter(FrameType::Done).u32(sequence).frame());
            gone();
        }
        // Ping skips the callback but still gets its Done, in turn behind the calls before it.
        if (frame.first != FrameType::Ping && m_call)
            m_call(frame.first, reader);
        // Each call answered as soon as it is over (with what the script
        // wrote first): the program counts the next one's time from here.
        if (sequence != 0) {
            if (m_flush)
                m_flush();
            send(FrameWriter(FrameType::Done).u32(sequence).frame());
        }
    }
    if (m_flush)
        m_flush();
    m_taking = false;
}

void HostChannel::send(const QByteArray& frame)
{
    m_socket.write(frame);
    m_socket.flush();
}

void HostChannel::sendNow(const QByteArray& frame)
{
    m_socket.write(frame);
    // Gives up once a second passes without progress, so a program that stopped reading cannot
    // hold up the exit.
    while (m_socket.bytesToWrite() > 0)
        if (!m_socket.waitForBytesWritten(1000))
            break;
}

Value HostChannel::request(Query query, const std::vector<int32_t>& numbers)
{
    // What the personality wrote before it asked reaches the program first.
    if (m_flush)
        m_flush();
    const uint32_t number = ++m_requests;
    send(FrameWriter(FrameType::Request).u32(number).u8(uint8_t(query)).ints(numbers).frame());
    m_requesting = true;
    std::deque<Frame> came;
    Value answer;
    for (;;) {
        // Straight from the socket: what waited already keeps its place.
        Frame incoming;
        for (;;) {
            const ReadResult result = readFrame(m_socket, kMaxIncoming, &incoming.first, &incoming.second);
            if (result == ReadResult::Frame)
                break;
            if (result == ReadResult::Malformed)
                gone();
            if (!m_socket.waitForReadyRead(-1) && m_socket.state() != QLocalSocket::ConnectedState)
                gone();
        }
        // Even a Quit is set aside here, so it is handled only after the reply has come and the
        // asking script is over.
        if (incoming.first != FrameType::Reply) {
            came.push_back(std::move(incoming));
            continue;
        }
        FrameReader reader(incoming.second);
        uint32_t answered = 0;
        // A reply to another number is dropped: while request 5 is pending, a reply numbered 4
        // leaves the loop waiting.
        if (reader.u32(&answered) && answered == number && readValue(reader, &answer))
            break;
    }
    // Parked frames go behind those already waiting: with A in m_waiting and B, C read here, next
    // gives A, B, C. Under a running takeFrames its own loop takes them, so no timer is needed.
    m_requesting = false;
    for (Frame& waiting : came)
        m_waiting.push_back(std::move(waiting));
    // Asked outside a call (a timer of the personality's): what came
    // meanwhile is handled once the asking script is over.
    if (!m_taking && (!m_waiting.empty() || m_socket.bytesAvailable() > 0))
        QTimer::singleShot(0, this, &HostChannel::takeFrames);
    return answer;
}

void HostChannel::log(QtMsgType type, const QString& text)
{
    // Drops a message raised while another is being sent, so that log cannot recurse through send.
    if (m_logging)
        return;
    m_logging = true;
    if (m_socket.state() == QLocalSocket::ConnectedState) {
        send(FrameWriter(FrameType::Log).u8(uint8_t(type)).text(text).frame());
    } else {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
    m_logging = false;
}

} // namespace qel::PersonalityHost
