#pragma once
// Shared by the clip, source and arranger tests: a clip that logs what the
// play-state machine asks of it, a clip controller that logs its switches,
// a DSP that plays the audio clips hand it, and WAV files written by the
// test. Tempo and rate are chosen so that beats and frames are exact in
// binary: 120 BPM at 32768 Hz is 16384 frames per beat.

#include "PlaybackTestRig.h"

#include "AudioPlayback/AudioStreamingBuffer.h"
#include "AudioPlayback/SessionAudioFiles.h"
#include "AudioPlayback/StretchableAudioSource.h"
#include "dsp/VEXAConductor.h"
#include "dsp/ClipControllerFace.h"
#include "dsp/VEXAClip.h"

#include "TestSupport/TempDir.h"
#include "vexaDSPAPI/vexaDSP.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace cliptest {

constexpr int kRate = 32768;
constexpr double kFramesPerBeat = 16384.0;
/// 2048 frames: one eighth of a beat.
constexpr int kBlock = 2048;

/// A conductor at kRate whose first block has run (tempo and signature set).
struct ClipRig : playbacktest::ConductorRig
{
    ClipRig() : ConductorRig(kRate) { block(kBlock); }
    /// One block at `position` (beats): `during` runs after the position is
    /// set, as the arranger's pass would.
    template <class During>
    void blockAt(double position, During&& during, int frames = kBlock)
    {
        block(unsigned(frames), [&](int f) {
            stream().setPosition(position);
            during(f);
        });
    }
};

/// Logs renderRange and silence: "R<from>,<to>@<offset> S<frame>".
class ProbeClip : public VEXAClip
{
public:
    explicit ProbeClip(VEXAConductor* conductor) : VEXAClip(conductor) {}

    void addMidiMessages(int, int count, const qelMidiMessage*) override { midiBatches.push_back(count); }
    void renderRange(double from, double to, double offset) override
    {
        VEXAClip::renderRange(from, to, offset);
        std::ostringstream out;
        out << "R" << from << "," << to << "@" << offset;
        add(out.str());
    }
    void silence(int frame) override { add("S" + std::to_string(frame)); }
    void transportChanged(int, double) override
    {
        if (order)
            order->push_back("T" + name);
    }
    void process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames, unsigned* flags,
                 int offset) override
    {
        if (order)
            order->push_back("P" + name);
        // What a clip writes to the flags must not reach the arranger.
        *flags = 0;
        VEXAClip::process(numInputs, inputs, numOutputs, outputs, frames, flags, offset);
    }
    void stopSounding() override { add("X"); }
    bool prepare(qvStreamInfo* info) override
    {
        ++prepares;
        return VEXAClip::prepare(info);
    }
    void parentOffsetChanged() override { ++offsetChanges; }

    /// The log since the last call, and cleared.
    std::string take()
    {
        std::string out;
        out.swap(log);
        return out;
    }

    std::string log;
    /// When set, transportChanged and process append "T"/"P" and the name.
    std::vector<std::string>* order = nullptr;
    std::string name;
    std::vector<int> midiBatches;
    int prepares = 0;
    /// The parent's play offset changed (parentOffsetChanged).
    int offsetChanges = 0;

private:
    void add(const std::string& entry)
    {
        if (!log.empty())
            log += ' ';
        log += entry;
    }
};

/// Runs the clip's process for one block.
inline void processClip(VEXAClip& clip, int frames)
{
    unsigned flags = 0;
    clip.process(0, nullptr, 0, nullptr, frames, &flags, 0);
}

/// Records the switches the render side makes.
class LoggingController : public ClipControllerFace
{
public:
    explicit LoggingController(VEXAClip* clip) : m_clip(clip) {}
    void setPreview(bool on) override { (on ? previewOn : previewOff).fetch_add(1); }
    void setPlayCued(bool on) override { (on ? cuedOn : cuedOff).fetch_add(1); }
    VEXAClip* engineClip() override { return m_clip; }

    std::atomic<int> previewOn{0}, previewOff{0}, cuedOn{0}, cuedOff{0};

private:
    VEXAClip* m_clip;
};

/// Plays what audio clips hand it: addAudio lands in a pending block that
/// process writes to its outputs; everything heard is also kept by frame
/// since the first block.
class AudioSinkDSP : public vexaDSP
{
public:
    AudioSinkDSP() : vexaDSP(nullptr, "DSP", nullptr, "AudioSink", nullptr)
    {
        for (auto& channel : m_pending)
            channel.assign(1 << 14, 0.0f);
        for (auto& channel : heard)
            channel.reserve(1 << 20);
    }
    bool prepare(qvStreamInfo*) override { return true; }
    void streamInfoChanged(int, double) override {}
    bool midi(const unsigned char*) override { return true; }
    void addAudio(int channels, float** buffers, int frames, int*, int offset) override
    {
        ++addAudioCalls;
        lastOffset = offset;
        lastFrames = frames;
        for (int c = 0; c < std::min(channels, 2); ++c)
            for (int i = 0; i < frames; ++i)
                m_pending[c][size_t(offset + i)] += buffers[c][i];
    }
    void process(int, float**, int numOutputs, float** outputs, int frames, unsigned* flags, int offset) override
    {
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < frames; ++i) {
                const float value = m_pending[c][size_t(offset + i)];
                if (c < numOutputs)
                    outputs[c][i] = value;
                heard[c].push_back(value);
                m_pending[c][size_t(offset + i)] = 0.0f;
            }
        }
        *flags &= ~1u;
    }

    std::vector<float> heard[2];
    int addAudioCalls = 0;
    int lastOffset = -1;
    int lastFrames = -1;

private:
    std::vector<float> m_pending[2];
};

/// A RIFF/WAVE file of 32-bit float samples: sample(frame, channel).
inline QString writeFloatWav(const varnel::test::TempDir& dir, const QString& name, int channels, int rate,
                             int frames, const std::function<float(int, int)>& sample)
{
    QByteArray bytes;
    auto u32 = [&bytes](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&bytes](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t dataBytes = uint32_t(frames) * uint32_t(channels) * 4u;
    bytes.append("RIFF");
    u32(36 + dataBytes);
    bytes.append("WAVEfmt ");
    u32(16);
    u16(3);
    u16(uint16_t(channels));
    u32(uint32_t(rate));
    u32(uint32_t(rate * channels * 4));
    u16(uint16_t(channels * 4));
    u16(32);
    bytes.append("data");
    u32(dataBytes);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            const float v = sample(f, c);
            bytes.append(reinterpret_cast<const char*>(&v), 4);
        }
    return dir.writeFile(name, bytes);
}

/// The stereo ramp the source tests read: left = (frame + 1) / 65536 (never
/// 0, so a zero is never file data), right its negative; exact in float.
inline float rampSample(int frame, int channel)
{
    const float v = float(frame + 1) / 65536.0f;
    return channel == 0 ? v : -v;
}

/// Waits (up to five seconds) until the source's first two segments, which
/// it asks for when it is built, are loaded: what a session has before it
/// plays.
inline bool waitUntilStreamed(StretchableAudioSource& source)
{
    AudioStreamingBuffer* buffer = source.buffer();
    if (!buffer)
        return false;
    const int wanted = std::min(2, buffer->mapSize());
    for (int tries = 0; tries < 5000; ++tries) {
        int loaded = 0;
        for (int i = 0; i < AudioStreamingBuffer::PoolSize; ++i) {
            const auto& chunk = buffer->chunk(i);
            const int start = chunk.start.load();
            if (start >= 0 && start < 2 * AudioStreamingBuffer::ChunkFrames && chunk.loaded.load())
                ++loaded;
        }
        if (loaded >= wanted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

/// Waits until the source's streaming has nothing left to do: no chunk
/// asked for or loading and no wake unanswered. A read that missed its
/// chunks (it reads silence and asks for them) finds them after this.
inline bool waitUntilStreamingIdle(StretchableAudioSource& source, SessionAudioFiles& manager)
{
    AudioStreamingBuffer* buffer = source.buffer();
    if (!buffer)
        return false;
    for (int tries = 0; tries < 5000; ++tries) {
        bool busy = manager.streamingThread()->pendingWakes() != 0;
        for (int i = 0; i < AudioStreamingBuffer::PoolSize && !busy; ++i) {
            const int state = buffer->chunk(i).state.load();
            busy = state == AudioStreamingBuffer::Requested || state == AudioStreamingBuffer::Loading;
        }
        if (!busy)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace cliptest
