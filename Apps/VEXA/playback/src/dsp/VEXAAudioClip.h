#pragma once
// A music clip whose content is an audio file streamed by a
// StretchableAudioSource. For each rendered range it reads the frames of
// the audible part of the file that fall into it, resamples them linearly
// when the file's rate differs from the engine's, fades the edges over 5
// frames, and hands the span to the instrument's DSP (addAudio), which
// plays it.
//
// The clip is constructed muted and stays silent until its controller posts
// mute false. It renders nothing before its first prepare (no engine rate
// yet), and a span that does not fit its buffers is silent.
//
// Buffers: the output buffers are sized by prepare (audio thread, at a
// format change). The source and the resampling buffers it needs travel
// together: setAudioSource sizes the buffers on the control thread and
// publishes the pair (PublishedCopy.h); the audio thread adopts it at its
// next render, and the previous pair is freed on the control thread. So
// rendering never allocates and a switch never frees what a render reads.
//
// Threads: setAudioSource, setPlayStartBeat, setPlayEndBeat on the GUI
// thread; rendering and prepare on the audio thread.

#include "handover/PublishedCopy.h"
#include "dsp/VEXAMusicClip.h"

#include <atomic>
#include <vector>

class AudioSource;
class StretchableAudioSource;

class VEXAAudioClip : public VEXAMusicClip
{
public:
    /// Spans shorter than this many frames are silent; fades last as long.
    static constexpr int FadeFrames = 5;

    explicit VEXAAudioClip(VEXAConductor* conductor);
    ~VEXAAudioClip() override;

    void addMidiMessages(int ignored, int count, const qelMidiMessage* messages) override;
    void silence(int frame) override;
    void stopSounding() override;
    /// Audio thread: sizes the output and resampling buffers for the stream.
    bool prepare(qvStreamInfo* info) override;

    /// GUI thread: a StretchableAudioSource becomes the clip's source; any
    /// other source, or null, changes nothing.
    void setAudioSource(AudioSource* source);
    /// GUI thread: the audible part of the file, content beats.
    void setPlayStartBeat(double beats) { m_playStartBeat.store(beats, std::memory_order_relaxed); }
    void setPlayEndBeat(double beats) { m_playEndBeat.store(beats, std::memory_order_relaxed); }
    double playStartBeat() const { return m_playStartBeat.load(std::memory_order_relaxed); }
    double playEndBeat() const { return m_playEndBeat.load(std::memory_order_relaxed); }

    /// Audio thread: the rendered audio of the current block.
    const float* output(int channel) const { return m_output[channel].data(); }
    int capacity() const { return m_capacity.load(std::memory_order_relaxed); }

protected:
    void renderContent(double from, double to, double blockOffset) override;
    bool acceptsProcessor(AudioEventProcessor* processor) const override;

private:
    struct Resources
    {
        qel::refptr<StretchableAudioSource> source;
        /// Scratch of the audio thread once adopted.
        mutable std::vector<float> resample[2];
    };

    const Resources* adoptResources();
    /// Frames the resampling buffers need for `blockSize` frames of `source`
    /// at `engineRate`.
    static int resampleNeed(StretchableAudioSource* source, int blockSize, float engineRate);
    /// Reads `count` frames at the engine's rate; false when they could not
    /// be rendered.
    bool readSpan(const Resources& resources, int srcPos, int n, int outOffset, int* rendered);
    void fade(int outOffset, int rendered, bool fadeIn, bool fadeOut);

    std::vector<float> m_output[2];
    std::atomic<int> m_capacity{0};
    std::atomic<float> m_engineRate{0.0f};
    std::atomic<double> m_playStartBeat{0.0};
    std::atomic<double> m_playEndBeat{0.0};
    PublishedCopy<Resources> m_resources;
};
