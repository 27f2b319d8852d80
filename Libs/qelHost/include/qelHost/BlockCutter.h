#pragma once
// Cuts a device buffer into blocks the client can take: a buffer no longer
// than the maximum block size passes as it is; a longer one is handed over
// in pieces of the maximum size and then the rest, with every channel
// pointer advanced by the frames already delivered. No sample is copied.
//
// The pointer arrays of the pieces live in the cutter, fixed in size, so the
// device thread that owns it never allocates. Routing hands the client at
// most two channels each way; only a buffer that arrives before the first
// channel lists exist passes unrouted, and of it the first ScratchChannels
// channels each way reach the client.
//
// Device thread only.

#include "qelHost/HostPausePoint.h"

#include <cstdint>

class qelAudioDevice;
class qelClient;

class BlockCutter
{
public:
    static constexpr int ScratchChannels = 64;

    /// Calls `client` once per piece of `frames` (at least one call);
    /// passes PieceDelivered of `pause` after each piece that more follow.
    void deliver(qelClient* client, qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                 float** outputs, int32_t frames, int32_t maxBlock, const HostPauseSlot& pause);

private:
    float* m_inputs[ScratchChannels] = {};
    float* m_outputs[ScratchChannels] = {};
};
