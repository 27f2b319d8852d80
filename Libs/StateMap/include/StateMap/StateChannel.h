#pragma once
// The message side of the state map: sets, modifications, reports and
// requests for a path, sent to an optional peer map. Without a peer (the case
// in this program) a set is applied locally through channelSetState and every
// other message is dropped.

#include "StateMap/Refcounted.h"
#include "StateMap/State.h"

class StateChannelPeer;

class StateChannel : public qel::refcounted
{
public:
    enum MessageType { Set = 1, Modify = 2, Request = 3, Report = 4 };

    explicit StateChannel(StateChannelPeer* peer = nullptr);
    ~StateChannel() override;

    // Applied for messages received from the peer (and, without a peer, for
    // local sets).
    virtual bool channelSetState(const char* path, const State& state) = 0;
    virtual void channelModifyState(const char* path, const State& delta) = 0;
    virtual void channelReadState(const char* path, State& out) = 0;
    virtual void channelAssignState(const char* path, const State& state) = 0;

    int sendSet(const char* path, const State& state) { return sendMessage(Set, path, state); }
    int sendModify(const char* path, const State& delta) { return sendMessage(Modify, path, delta); }
    int sendReport(const char* path, const State& state) { return sendMessage(Report, path, state); }
    int sendRequest(const char* path) { return sendMessage(Request, path, State()); }

    StateChannelPeer* peer() const { return m_peer; }

protected:
    /// Without a peer: a set returns channelSetState's result, anything else 0.
    int sendMessage(int type, const char* path, const State& state);

private:
    StateChannelPeer* m_peer;
};
