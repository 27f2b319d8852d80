#pragma once
// The audio-thread mixer: owns every mixer channel of the run, in four lists
// by channel type, and pulls them once per block in type order (instrument,
// AUX, Master, Out), so that each channel reads the outputs of the channels
// upstream of it in the same block and the Out channel finally sums into the
// device outputs. Channels, routes and the block itself are MixerChannel's.
//
// One mixer per run: the application client creates it after the conductor
// and calls it per block, on the audio thread: prepare on a format change
// and transportChanged on a transport change, both right after the
// conductor's beginBlock, then process (through the song arranger). The
// mixer-channel controllers add and remove channels on the GUI thread; the
// lists reach the audio thread as published copies (PublishedCopy.h), and a
// removed channel is released on the GUI thread, in the idle pass after the
// audio thread has moved past it at the latest.
//
// A new channel is prepared with the conductor's stream information when
// the audio thread takes the first list that holds it, before its first
// block.

#include "qelBase/Refcounted.h"

#include <memory>
#include <vector>

class ChannelDelegate;
class ChannelList;
class MixerChannel;
class VEXAConductor;
class qvStreamInfo;

class Mixer : public virtual qel::refcounted
{
public:
    /// The number of channel types, and of channel lists.
    static constexpr int ChannelTypes = 4;

    /// GUI thread. Keeps a reference to the conductor.
    explicit Mixer(VEXAConductor* conductor);
    /// GUI thread, no audio running: releases the lists and the channels in
    /// them.
    ~Mixer() override;

    // -- GUI thread -------------------------------------------------------------

    /// Adds `channel` to the list of its type; it is prepared before its
    /// first block. A channel of an unknown type is refused with a warning.
    void addChannel(MixerChannel* channel);
    /// Removes `channel` from the list that holds it; the channel itself is
    /// not changed. From the next block on it is no longer processed.
    void removeChannel(MixerChannel* channel);
    /// addChannel for each, with one publish per list they join.
    void addChannels(const std::vector<MixerChannel*>& channels);
    /// removeChannel for each, with one publish per list they leave.
    void removeChannels(const std::vector<MixerChannel*>& channels);
    /// Removes `route` from the inputs of every channel that has it, so that
    /// no channel keeps summing a removed channel's output.
    void removeInput(ChannelDelegate* route);
    /// removeInput for each, with one publish per channel that had any.
    void removeInputs(const std::vector<ChannelDelegate*>& routes);
    /// The idle pass (every idle tick of the application): every channel's
    /// idle, by type, and the release of removed channels.
    void idle();
    /// While the GUI thread holds the engine gate (no block can run): takes
    /// the newest channel lists, and every channel its newest routes and
    /// slots, as the start of a block would; new channels are prepared. With
    /// no device running, nothing else would ever take them, and the idle
    /// pass could free nothing an edit removed.
    void adoptBetweenBlocks();
    /// Copies not freed yet of the channel lists and of every listed
    /// channel's routes and slots, the newest of each included.
    int listCopiesAlive() const;

    // -- Audio thread -----------------------------------------------------------

    /// Every channel's prepare, by type. Always true.
    bool prepare(qvStreamInfo* info);
    /// Every channel's transportChanged, by type.
    virtual void transportChanged(int flags, double delta);
    /// Every channel's process with these arguments, by type. The caller sets
    /// bit 0 of *silentFlags before the call; set afterwards, it means the
    /// whole block was silent.
    void process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames,
                 unsigned* silentFlags, int offset);

private:
    // Before the lists: their channels point at the conductor.
    qel::refptr<VEXAConductor> m_conductor;
    std::unique_ptr<ChannelList> m_lists[ChannelTypes];
};
