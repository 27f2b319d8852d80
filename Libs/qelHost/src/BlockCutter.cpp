/*
 * Passes a device buffer to the client whole when it fits maxBlock, otherwise as consecutive
 * pieces of at most maxBlock frames.
 */
#include "qelHost/BlockCutter.h"

#include "qelHost/qelClient.h"

#include <algorithm>

void BlockCutter::deliver(qelClient* client, qelAudioDevice* device, int32_t numInputs, float** inputs,
                          int32_t numOutputs, float** outputs, int32_t frames, int32_t maxBlock,
                          const HostPauseSlot& pause)
{
    if (frames <= maxBlock) {
        client->process(device, numInputs, inputs, numOutputs, outputs, frames);
        return;
    }
    const int32_t ins = std::min<int32_t>(numInputs, ScratchChannels);
    const int32_t outs = std::min<int32_t>(numOutputs, ScratchChannels);
    // The loop advances these copies, so the caller's pointer arrays stay unchanged.
    std::copy(inputs, inputs + ins, m_inputs);
    std::copy(outputs, outputs + outs, m_outputs);
    // 1000 frames with maxBlock 400 give 400, 400 and, after the loop, 200. maxBlock must be at
    // least 1 or this never ends.
    while (frames > maxBlock) {
        client->process(device, ins, m_inputs, outs, m_outputs, maxBlock);
        for (int32_t c = 0; c < ins; ++c)
            m_inputs[c] += maxBlock;
        for (int32_t c = 0; c < outs; ++c)
            m_outputs[c] += maxBlock;
        frames -= maxBlock;
        pause.pass(HostPausePoint::PieceDelivered);
    }
    client->process(device, ins, m_inputs, outs, m_outputs, frames);
}
