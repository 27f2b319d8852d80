#pragma once
// The engine's buses and their way onto the device channels.
//
// Buses, all holding the maximum block size:
// - output bus 0, the main bus: eight channel pointers in engine order that
//   point at the device's main channels where the layout has them, and at
//   buffers of its own elsewhere;
// - output buses 1..31: a bus that was given device channels of its own
//   ('auxo', setBusOwnBuffers) writes its first two channels straight into
//   them; any other bus shares the main bus's pointers for the block;
// - four send buses of eight buffers, which the aux-effect patches consume;
// - the master bus, which replaces output 0 for everything but the "Master"
//   aux-effect patch while such a patch renders it;
// - two scratch groups of eight buffers and a spare buffer.
//
// Per block: beginBlock maps the buses onto the device buffers and clears
// them; patches mix into the buses (every request records how many channels
// are used); endBlock folds the channels the device lacks into left and
// right.
//
// Threads: prepare, beginBlock, the bus accessors and endBlock run on the
// audio thread (prepare also while no stream runs). setBusOwnBuffers and
// setMasterRendered may come from any thread. Only prepare allocates.

#include "K7Engine/K7Surround.h"

#include <atomic>
#include <vector>

class K7StreamManager : public K7Surround
{
public:
    static constexpr int SendBuses = 4;
    static constexpr int OutputBuses = 32;
    static constexpr int ScratchGroups = 2;

    K7StreamManager();
    ~K7StreamManager() override;

    /// Sizes every buffer to maxBlock and takes the device's channel counts.
    /// The main layout takes the first min(8, mainChannels) device outputs
    /// (all outputs when mainChannels is negative), at least 2; device
    /// outputs after the main ones can be given to output buses.
    void prepare(int maxBlock, int outputChannels, int inputChannels, int mainChannels = -1);

    /// Starts a block of `frames` frames from `offset` on the device's
    /// output buffers (outputChannels of them) and, when given, its input
    /// buffers (what channelPointers then answers). False, with nothing
    /// mapped, before prepare or when offset + frames exceeds the prepared
    /// block size.
    bool beginBlock(float** deviceOutputs, int frames, int offset, float** deviceInputs = nullptr);
    /// Folds what the device cannot play into left and right (C at 0.7071,
    /// LFE at 0.1) and clears the folded buffers.
    void endBlock(int frames, int offset);

    /// The main bus (output bus 0) in engine order.
    float** mainBus() { return m_outputs[0].pointers; }
    int mainBusChannels() const { return m_outputs[0].requested; }
    /// Group 0 or 1 (group 1 is the patch's dry copy); null otherwise.
    float** scratch(int group);
    float* spare() { return m_spare; }

    /// Send bus 0..3: raises its channel request to `channels` and answers
    /// its buffers; null for another index.
    float** bus(int index, int channels);
    int busChannels(int index) const;
    /// Output buffers for `channels` channels. Index 0 while an aux-effect
    /// patch renders the master bus: the master bus. Any other index below 1:
    /// the main bus. 1..31: that output bus; one without device channels of
    /// its own shares the main bus for the block (and raises the main bus's
    /// request). Indexes beyond 31 answer the main bus.
    float** outputBuffers(int index, int channels);
    int outputChannels(int index) const;

    /// Channels requested from the master bus in this block.
    int masterChannels() const { return m_masterRequested; }
    void setMasterRendered(bool rendered) { m_masterRendered.store(rendered, std::memory_order_relaxed); }
    bool masterRendered() const { return m_masterRendered.load(std::memory_order_relaxed); }

    /// The 'auxo' request: device output `channel`, at or after the main
    /// channels, becomes (flag true) or stops being (false) the first channel
    /// of the output bus whose pair holds it: bus (channel - main) / 2 + 1,
    /// with channels main + 2 (bus - 1) and the one after. False, with
    /// nothing changed, for a channel before the main ones or beyond the
    /// device, or a bus beyond 31.
    bool setBusOwnBuffers(int channel, bool flag);
    /// Whether output bus `index` has device channels of its own (bus 0
    /// always).
    bool busHasOwnBuffers(int index) const;

    int deviceOutputChannels() const { return m_deviceOutputs; }
    int deviceInputChannels() const { return m_deviceInputs; }
    /// The main layout's channel count, 2..8.
    int mainChannels() const { return layoutChannels(); }
    bool isSurround() const { return m_surround; }
    int maxBlock() const { return m_maxBlock; }

private:
    struct OutputBus
    {
        float* own[MaxChannels] = {};
        float* pointers[MaxChannels] = {};
        int requested = 0;
        bool usesDevice = false;
    };
    struct SendBus
    {
        float* buffers[MaxChannels] = {};
        int requested = 0;
    };

    float* device(int channel) const;
    void mapMainBus();
    void clear(float* buffer) const;
    void fold(float* from, float* left, float* right, float gain) const;

    std::vector<float> m_memory;
    OutputBus m_outputs[OutputBuses];
    SendBus m_sends[SendBuses];
    float* m_scratch[ScratchGroups][MaxChannels] = {};
    float* m_master[MaxChannels] = {};
    float* m_spare = nullptr;
    int m_masterRequested = 0;
    std::atomic<bool> m_masterRendered{false};
    std::atomic<bool> m_ownBuffers[OutputBuses];

    int m_maxBlock = 0;
    int m_deviceOutputs = 0;
    int m_deviceInputs = 0;
    bool m_surround = false;
    bool m_prepared = false;

    // Copies of the main count and the device outputs for setBusOwnBuffers,
    // which other threads call.
    std::atomic<int> m_auxoMain{2};
    std::atomic<int> m_auxoDeviceOutputs{0};

    float** m_device = nullptr;
    int m_frames = 0;
    int m_offset = 0;
};
