/*
 * Hands out the sample buffers that sources render into and joins their output to the device's
 * channels. prepare cuts one memory block into buffers for every bus; beginBlock then clears the
 * current range and points each output bus at device channels, at its own buffers or, on first
 * request, at the main bus's pointers. During the block outputBuffers and bus record the widest
 * channel count asked for. endBlock reads those counts to fold centre and LFE into the sides, so
 * it has to run after all rendering.
 */
#include "K7Engine/K7StreamManager.h"

#include "K7Base/k7Mix.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kOwn = -1;
constexpr float kCentreFold = 0.7071f; // -3 dB into each side
constexpr float kLfeFold = 0.1f;

// Device channel of each main-bus slot (L, R, Ls, Rs, C, LFE, extra 1,
// extra 2) per main layout; kOwn keeps the bus's own buffer, which endBlock
// folds (C, LFE) or drops.
constexpr int kMainMap[K7Surround::MaxChannels + 1][K7Surround::MaxChannels] = {
    {kOwn, kOwn, kOwn, kOwn, kOwn, kOwn, kOwn, kOwn},
    {kOwn, kOwn, kOwn, kOwn, kOwn, kOwn, kOwn, kOwn},
    {0, 1, 0, 1, kOwn, kOwn, 0, 1},
    {0, 2, 0, 2, 1, kOwn, 0, 2},
    {0, 1, 2, 3, kOwn, kOwn, 0, 1},
    {0, 2, 3, 4, 1, kOwn, 0, 2},
    {0, 2, 3, 4, 1, 5, 0, 2},
    {0, 4, 5, 6, 2, kOwn, 1, 3},
    {0, 4, 5, 6, 2, 7, 1, 3},
};

// Must equal the number of take() calls in prepare, since take() has no bounds check: a new buffer
// there without a matching term here would run past m_memory.
constexpr int kBuffersPerPrepare = K7StreamManager::OutputBuses * K7Surround::MaxChannels
                                   + K7StreamManager::SendBuses * K7Surround::MaxChannels
                                   + K7StreamManager::ScratchGroups * K7Surround::MaxChannels
                                   + K7Surround::MaxChannels // master bus
                                   + 1;                      // spare

} // namespace

K7StreamManager::K7StreamManager()
{
    for (auto& flag : m_ownBuffers)
        flag.store(false, std::memory_order_relaxed);
    // Bus 0 keeps this flag for good, because setBusOwnBuffers only reaches indices from 1 up.
    m_ownBuffers[0].store(true, std::memory_order_relaxed);
}

K7StreamManager::~K7StreamManager() = default;

void K7StreamManager::prepare(int maxBlock, int outputChannels, int inputChannels, int mainChannels)
{
    m_maxBlock = std::max(0, maxBlock);
    m_deviceOutputs = std::max(0, outputChannels);
    m_deviceInputs = std::max(0, inputChannels);
    // A negative mainChannels gives the main bus all device outputs. With 2 of 6 outputs, channels
    // 2 to 5 are left for output buses 1 and 2.
    int main = mainChannels < 0 ? m_deviceOutputs : std::min(mainChannels, m_deviceOutputs);
    // The main bus has at least two channels even on a mono device; mapMainBus then backs the
    // missing right side with an own buffer.
    main = std::clamp(main, 2, int(MaxChannels));
    setLayout(main);
    m_surround = main > 2;
    // setBusOwnBuffers checks its channel against these two atomics instead of the plain members.
    m_auxoMain.store(main, std::memory_order_relaxed);
    m_auxoDeviceOutputs.store(m_deviceOutputs, std::memory_order_relaxed);

    // One buffer is m_maxBlock samples, zeroed here. With m_maxBlock 0 nothing is allocated and
    // m_prepared stays false, so beginBlock refuses to run.
    m_memory.assign(std::size_t(kBuffersPerPrepare) * std::size_t(m_maxBlock), 0.0f);
    float* next = m_memory.data();
    auto take = [&]() {
        float* buffer = next;
        next += m_maxBlock;
        return buffer;
    };
    for (OutputBus& bus : m_outputs) {
        for (int c = 0; c < MaxChannels; ++c)
            bus.pointers[c] = bus.own[c] = take();
        bus.requested = 0;
        bus.usesDevice = false;
    }
    m_outputs[0].usesDevice = true;
    for (SendBus& bus : m_sends) {
        for (float*& buffer : bus.buffers)
            buffer = take();
        bus.requested = 0;
    }
    for (auto& group : m_scratch)
        for (float*& buffer : group)
            buffer = take();
    for (float*& buffer : m_master)
        buffer = take();
    m_spare = take();
    m_masterRequested = 0;
    m_device = nullptr;
    m_prepared = m_maxBlock > 0;
    // Until the first beginBlock, every input slot reads the zeroed spare buffer.
    setChannelBuffers(nullptr, 0, m_spare);
}

float* K7StreamManager::device(int channel) const
{
    // Null means "no such channel", and callers replace it with an own buffer. The entry returned
    // below can also be null.
    if (!m_device || channel < 0 || channel >= m_deviceOutputs)
        return nullptr;
    return m_device[channel];
}

void K7StreamManager::clear(float* buffer) const
{
    // Touches only m_frames samples from m_offset, so parts of the buffer rendered earlier at
    // other offsets survive. Both members must be set before this is called.
    if (buffer && m_frames > 0)
        std::memset(buffer + m_offset, 0, sizeof(float) * std::size_t(m_frames));
}

void K7StreamManager::mapMainBus()
{
    OutputBus& main = m_outputs[0];
    const int* row = kMainMap[layoutChannels()];
    for (int slot = 0; slot < MaxChannels; ++slot) {
        float* d = row[slot] == kOwn ? nullptr : device(row[slot]);
        if (!d && row[slot] != kOwn) {
            // A device channel the device does not have (a mono device's
            // right side): every slot meant for it shares one own buffer.
            int first = 0;
            // Stops at slot itself at the latest. On a mono device, slots 1, 3 and 7 all want
            // channel 1, so first becomes 1 and all three write to own[1], which endBlock mixes
            // into the left.
            while (row[first] != row[slot])
                ++first;
            d = main.own[first];
        }
        main.pointers[slot] = d ? d : main.own[slot];
    }
}

bool K7StreamManager::beginBlock(float** deviceOutputs, int frames, int offset, float** deviceInputs)
{
    // Subtracting instead of adding offset and frames avoids integer overflow. With m_maxBlock
    // 512, offset 256 and 256 frames pass, while 257 frames fail.
    if (!m_prepared || frames < 0 || offset < 0 || offset > m_maxBlock - frames) {
        m_frames = 0;
        return false;
    }
    m_device = deviceOutputs;
    m_frames = frames;
    m_offset = offset;

    for (int c = 0; c < m_deviceOutputs; ++c)
        clear(device(c));
    // Inputs the device lacks read the spare, so it has to be silent in this range before it is
    // passed on.
    clear(m_spare);
    setChannelBuffers(deviceInputs, m_deviceInputs, m_spare);

    // Only the counts are reset: send, master and scratch buffers keep their old samples, as
    // nothing in this method clears them.
    for (SendBus& bus : m_sends)
        bus.requested = 0;
    m_masterRequested = 0;

    OutputBus& main = m_outputs[0];
    main.requested = 0;
    for (float* buffer : main.own)
        clear(buffer);
    // Needs this block's m_device, since the device may pass other pointers each time.
    mapMainBus();

    const int mainCount = layoutChannels();
    for (int b = 1; b < OutputBuses; ++b) {
        OutputBus& bus = m_outputs[b];
        bus.requested = 0;
        bus.usesDevice = false;
        if (!m_ownBuffers[b].load(std::memory_order_relaxed))
            continue;
        // Own buses follow the main channels in pairs: with a main bus of 2, bus 1 starts at
        // channel 2 and bus 2 at channel 4. setBusOwnBuffers does the reverse sum.
        const int first = mainCount + 2 * (b - 1);
        float* left = device(first);
        if (!left)
            continue; // the device lost these channels: the bus feeds the main bus
        float* right = device(first + 1);
        bus.usesDevice = true;
        bus.pointers[0] = left;
        bus.pointers[1] = right ? right : bus.own[1];
        // Starts at 1 because slot 0 is the device's left channel. Slot 1 was set above and must
        // not be overwritten, but its own buffer still needs clearing.
        for (int c = 1; c < MaxChannels; ++c) {
            if (c > 1)
                bus.pointers[c] = bus.own[c];
            clear(bus.own[c]);
        }
    }
    return true;
}

void K7StreamManager::fold(float* from, float* left, float* right, float gain) const
{
    // If the source were also a target, it would be added to itself and then wiped by the clear
    // below.
    if (!from || from == left || from == right || m_frames <= 0)
        return;
    if (left)
        mixAdd(left + m_offset, from + m_offset, m_frames, gain);
    // When both sides share one buffer, the second add would double the level.
    if (right && right != left)
        mixAdd(right + m_offset, from + m_offset, m_frames, gain);
    // Emptying the source turns the fold into a move, so folding the same range again adds only
    // silence.
    clear(from);
}

void K7StreamManager::endBlock(int frames, int offset)
{
    if (!m_prepared || frames < 0 || offset < 0 || offset > m_maxBlock - frames)
        return;
    m_frames = frames;
    m_offset = offset;

    OutputBus& main = m_outputs[0];
    float** p = main.pointers;
    if (!m_surround) {
        // The stereo layout has no device channel for centre or LFE, so both sit in own buffers.
        // The count skips the work when nobody asked for that many channels.
        if (main.requested > 3)
            fold(p[C], p[L], p[R], kCentreFold);
        if (main.requested > 5)
            fold(p[LFE], p[L], p[R], kLfeFold);
        // Comes after the folds so that their share is averaged too: a centre sample of 1.0 puts
        // 0.7071 in each side, and the mean is again 0.7071.
        if (m_deviceOutputs == 1 && p[R] != p[L] && frames > 0) {
            // One device channel: the mean of both sides, so a centred
            // source keeps its level.
            float* left = p[L] + offset;
            for (int i = 0; i < frames; ++i)
                left[i] *= 0.5f;
            mixAdd(left, p[R] + offset, frames, 0.5f);
            clear(p[R]);
        }
    } else {
        const int layout = layoutChannels();
        // Only layouts 6 and 8 map LFE to a device channel, and of the surround layouts only 4
        // lacks a centre. No count is checked, as an unused own buffer was cleared and adds
        // silence.
        if (layout != 6 && layout != 8)
            fold(p[LFE], p[L], p[R], kLfeFold);
        if (layout == 4)
            fold(p[C], p[L], p[R], kCentreFold);
    }

    for (int b = 1; b < OutputBuses; ++b) {
        OutputBus& bus = m_outputs[b];
        // A bus without device channels wrote through the main bus's pointers, so the main folds
        // above have already covered it.
        if (!bus.usesDevice || bus.requested <= 3)
            continue;
        fold(bus.pointers[C], bus.pointers[L], bus.pointers[R], kCentreFold);
        if (bus.requested >= MaxChannels)
            fold(bus.pointers[LFE], bus.pointers[L], bus.pointers[R], kLfeFold);
    }
}

float** K7StreamManager::scratch(int group)
{
    return group >= 0 && group < ScratchGroups ? m_scratch[group] : nullptr;
}

float** K7StreamManager::bus(int index, int channels)
{
    if (index < 0 || index >= SendBuses)
        return nullptr;
    SendBus& bus = m_sends[index];
    // The count only grows within a block: requests for 2, 6 and then 4 channels leave 6.
    bus.requested = std::max(bus.requested, std::clamp(channels, 0, int(MaxChannels)));
    return bus.buffers;
}

int K7StreamManager::busChannels(int index) const
{
    return index >= 0 && index < SendBuses ? m_sends[index].requested : 0;
}

float** K7StreamManager::outputBuffers(int index, int channels)
{
    channels = std::clamp(channels, 0, int(MaxChannels));
    // The request is counted for the master alone, so main.requested, and with it the stereo folds
    // in endBlock, is unaffected.
    if (index == 0 && masterRendered()) {
        m_masterRequested = std::max(m_masterRequested, channels);
        return m_master;
    }
    if (index < 1 || index >= OutputBuses)
        index = 0;
    OutputBus& bus = m_outputs[index];
    if (index > 0 && !bus.usesDevice) {
        OutputBus& main = m_outputs[0];
        // A count of 0 marks the first request since beginBlock, when the pointers may still be
        // those of an earlier block.
        if (bus.requested == 0)
            std::copy(main.pointers, main.pointers + MaxChannels, bus.pointers);
        // The main bus folds what this bus adds to it.
        main.requested = std::max(main.requested, channels);
    }
    bus.requested = std::max(bus.requested, channels);
    return bus.pointers;
}

int K7StreamManager::outputChannels(int index) const
{
    return index >= 0 && index < OutputBuses ? m_outputs[index].requested : 0;
}

bool K7StreamManager::setBusOwnBuffers(int channel, bool flag)
{
    const int main = m_auxoMain.load(std::memory_order_relaxed);
    if (channel < main || channel >= m_auxoDeviceOutputs.load(std::memory_order_relaxed))
        return false;
    // With a main bus of 2, channels 2 and 3 give index 1, and 4 and 5 give index 2. The new flag
    // takes effect at the next beginBlock.
    const int index = (channel - main) / 2 + 1;
    if (index >= OutputBuses)
        return false;
    m_ownBuffers[index].store(flag, std::memory_order_relaxed);
    return true;
}

bool K7StreamManager::busHasOwnBuffers(int index) const
{
    if (index < 0 || index >= OutputBuses)
        return false;
    // Tells what was asked for, not whether the device has the channels; usesDevice holds that for
    // the current block.
    return m_ownBuffers[index].load(std::memory_order_relaxed);
}
