#pragma once
// The host's end of its socket to the program (descriptor 3): the frames
// (controller/Tactilink/LinkFrames.h), the sequence of the calls handled,
// and the one wait the host knows: for the program's answer to a getter
// the personality called.
//
// Calls are handled in the order they came; after each, what the
// personality wrote meanwhile goes out (flush), then Done with its
// sequence. Frames that come while the host waits for an answer wait their
// turn until the call in hand is over.
//
// When the program goes (the socket closes) the host ends at once.
//
// GUI thread of the host.

#include "controller/Tactilink/LinkFrames.h"
#include "controller/Tactilink/LinkParts.h"

#include <QLocalSocket>
#include <QObject>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace qel::PersonalityHost {

namespace Link = qel::Tactilink::Link;

class HostChannel : public QObject
{
public:
    static constexpr int kDescriptor = 3;

    HostChannel();
    /// False when there is no socket on the descriptor.
    bool open();

    /// Blocks until the program sends the document.
    bool waitForLoad(QString* path, QByteArray* source);
    /// From here on calls are handled as they come: each one by `call`,
    /// after a batch `flush`; Quit by `quit` (then the host answers and
    /// ends).
    void serve(std::function<void(Link::FrameType, Link::FrameReader&)> call, std::function<void()> flush,
               std::function<void()> quit);

    void send(const QByteArray& frame);
    /// The program's answer to `query`; blocks until it comes.
    Link::Value request(Link::Query query, const std::vector<int32_t>& numbers);
    /// A message, as a Log frame (before the socket is open: standard
    /// error).
    void log(QtMsgType type, const QString& text);

private:
    using Frame = std::pair<Link::FrameType, QByteArray>;
    /// The next frame: one that waited first, then the socket's; false
    /// when none is whole (and `block` is false).
    bool next(Frame* frame, bool block);
    void takeFrames();
    void sendNow(const QByteArray& frame);
    [[noreturn]] void gone();

    QLocalSocket m_socket;
    std::deque<Frame> m_waiting;
    std::function<void(Link::FrameType, Link::FrameReader&)> m_call;
    std::function<void()> m_flush;
    std::function<void()> m_quit;
    uint32_t m_requests = 0;
    bool m_taking = false;
    bool m_requesting = false;
    bool m_logging = false;
};

} // namespace qel::PersonalityHost
