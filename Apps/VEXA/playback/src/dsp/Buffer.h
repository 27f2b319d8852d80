#pragma once
// The audio buffer of one mixer channel: a set of float channels of equal
// length, shared by counted reference between the channel that writes it and
// the routes (ChannelDelegate) that read it downstream in the same block.
//
// Threads: construction on the GUI thread; everything else on the audio
// thread. setSize runs only in a channel's prepare (a format change, where
// the audio thread may size buffers); process only clears and writes.

#include "qelBase/Refcounted.h"

#include <memory>

class Buffer : public virtual qel::refcounted
{
public:
    /// Every buffer the mixer makes is stereo.
    static constexpr int MixerChannels = 2;
    /// Frames a new buffer holds before its first prepare: the host's
    /// largest block by default.
    static constexpr int InitialFrames = 1024;

    /// Zero-filled, `numChannels` (at least 1) channels of `frames` frames.
    explicit Buffer(int numChannels = MixerChannels, int frames = InitialFrames);
    ~Buffer() override;

    int numChannels() const { return m_numChannels; }
    int capacityFrames() const { return m_capacityFrames; }
    /// One pointer per channel, each to capacityFrames() floats. Valid until
    /// the next setSize that grows the buffer.
    float** channels() const { return m_channels.get(); }
    float* channel(int index) const { return m_channels[index]; }

    /// Grows every channel to `frames` when it holds fewer (reallocating),
    /// then zero-fills the whole capacity.
    void setSize(int frames);
    /// Zero-fills every channel over the whole capacity.
    void clear();
    /// Zero-fills the first `frames` frames of every channel (at most the
    /// capacity): a block's clear, which leaves the frames the block does
    /// not reach (and the cache lines they sit in) alone.
    void clear(int frames);

private:
    void allocate(int frames);

    int m_numChannels;
    int m_capacityFrames = 0;
    // One block for all channels, channel after channel.
    std::unique_ptr<float[]> m_storage;
    std::unique_ptr<float*[]> m_channels;
};
