#pragma once
// The message side of the state map: sets, modifications, reports and
// requests for a path, sent to an optional peer, and the messages received
// from that peer through message handlers, applied through the four channel
// operations that StateMap implements.
//
// Without a peer (the case in this program) a set is applied locally through
// channelSetState and every other message is dropped without being encoded.
//
// Message layout, all integers 32-bit little-endian:
//   bodyLength   bytes that follow this field
//   type         1 set, 2 modify, 3 request, 4 report
//   pathLength   at most MaxPathLength, then the path without a NUL
//   stateType, stateSize (at most MaxStateSize), then the state bytes
//                (all three left out of a request)
// A received body, as a handler delivers it, starts at `type`.

#include "StateMap/State.h"

#include "qelBase/Refcounted.h"

#include <QList>

class MessageHandler;

/// Receives one complete encoded message (length prefix included). Called on
/// whichever thread sends, so it must accept calls from several threads.
class StateChannelPeer
{
public:
    virtual ~StateChannelPeer();
    virtual int deliver(const char* data, int length) = 0;
};

class StateChannel : public qel::refcounted
{
public:
    enum MessageType { Set = 1, Modify = 2, Request = 3, Report = 4 };

    static constexpr quint32 MaxPathLength = 0xFFFF;
    /// 1 MiB: the largest State a message carries.
    static constexpr quint32 MaxStateSize = 1048576;

    explicit StateChannel(StateChannelPeer* peer = nullptr);
    ~StateChannel() override;

    // Applied for messages received from the peer (and, without a peer, for
    // local sets), on the thread that calls processMessages.
    virtual bool channelSetState(const char* path, const State& state) = 0;
    virtual void channelModifyState(const char* path, const State& delta) = 0;
    /// Fills `out` with the path's current State, or leaves it empty.
    virtual void channelReadState(const char* path, State& out) = 0;
    virtual void channelAssignState(const char* path, const State& state) = 0;

    int sendSet(const char* path, const State& state) { return sendMessage(Set, path, state); }
    int sendModify(const char* path, const State& delta) { return sendMessage(Modify, path, delta); }
    int sendReport(const char* path, const State& state) { return sendMessage(Report, path, state); }
    int sendRequest(const char* path) { return sendMessage(Request, path, State()); }

    /// Encodes one message for the peer and returns the peer's result.
    /// Without a peer: a set returns channelSetState's result, anything else
    /// 0. A path or State too large for the layout is refused with a warning
    /// (0). Any thread: each thread encodes into a scratch buffer of its own,
    /// which only grows.
    int sendMessage(int type, const char* path, const State& state);

    /// Parses every registered handler in order and applies its messages;
    /// returns the number of messages taken.
    int processMessages();
    /// Applies up to `max` (all for -1) parsed messages of `handler` in order;
    /// malformed ones are skipped with a warning. Returns how many were taken.
    int processMessageHandler(MessageHandler* handler, int max);

    /// Handlers are not owned; remove one before deleting it.
    void addMessageHandler(MessageHandler* handler);
    void removeMessageHandler(MessageHandler* handler);
    const QList<MessageHandler*>& messageHandlers() const { return m_handlers; }

    StateChannelPeer* peer() const { return m_peer; }

private:
    /// `where` names the operation in warnings.
    void applyMessage(const QByteArray& body, const char* where);

    StateChannelPeer* m_peer;
    QList<MessageHandler*> m_handlers;
};
