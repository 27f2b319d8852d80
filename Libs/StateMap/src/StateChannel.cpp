#include "StateMap/StateChannel.h"

StateChannel::StateChannel(StateChannelPeer* peer) : m_peer(peer) {}

StateChannel::~StateChannel() = default;

int StateChannel::sendMessage(int type, const char* path, const State& state)
{
    if (!m_peer) {
        if (type == Set)
            return channelSetState(path, state) ? 1 : 0;
        return 0;
    }
    // Encoding for a peer map is not wired up; nothing leaves the process.
    return 0;
}
