#pragma once
// Shared by the mixer tests and the mixer benchmark: a tone instrument, an
// insert effect, and a mixer wired the way the mixer node wires it (the
// fixed channels "Out1", "Master", "AUX%1", "Metronome" and "Preview"; each
// standard channel's main route into every Master, two sends into each AUX
// channel, each AUX into every Master, each Master into the Out channel).
//
// Threads as in the application: the rig's edits are the GUI thread's,
// renderInBlock runs on the thread that drives the conductor's blocks.

#include "dsp/VEXAConductor.h"
#include "dsp/Buffer.h"
#include "dsp/ChannelDelegate.h"
#include "dsp/DSPAudioEventProcessor.h"
#include "dsp/Mixer.h"
#include "dsp/MixerChannel.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvStreamInfo.h"
#include "vexaDSPAPI/vexaDSP.h"

#include "TestSupport/Gate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <list>
#include <thread>
#include <vector>

namespace mixertest {

constexpr double kPi = 3.14159265358979323846;

/// Holds a DSP's process at a chosen call, so that a test can act while the
/// audio thread is inside a pass of the mixer.
class PausePoint
{
public:
    /// The next pass through check() stops there.
    void arm() { m_armed.store(true, std::memory_order_release); }
    /// Called by the DSP on the audio thread.
    void check()
    {
        if (!m_armed.exchange(false, std::memory_order_acq_rel))
            return;
        m_paused.store(true, std::memory_order_release);
        // Never resumed (the test failed meanwhile): on by itself.
        (void)varnel::test::spinUntil([this] { return m_resume.load(std::memory_order_acquire); });
        m_resume.store(false, std::memory_order_relaxed);
        m_paused.store(false, std::memory_order_release);
    }
    /// The test's thread: true once the audio thread stopped (within the
    /// hand-over deadline).
    [[nodiscard]] bool waitUntilPaused() const
    {
        return varnel::test::spinUntil([this] { return m_paused.load(std::memory_order_acquire); });
    }
    void resume() { m_resume.store(true, std::memory_order_release); }

private:
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_resume{false};
};

/// The tests' instrument: amplitude x cos(2 pi f t) on both outputs, from a
/// rotating phasor (cheap enough for the benchmark's 32 instances). At
/// frequency 0 it is a constant level, which shows gains, ramps and
/// crossfades sample by sample. It reports sound or silence in the process
/// flags, as a DSP should.
class ToneDSP : public vexaDSP
{
public:
    struct Counts
    {
        std::atomic<int> prepares{0};
        std::atomic<int> processes{0};
        std::atomic<int> idles{0};
        std::atomic<int> transportChanges{0};
        std::atomic<int> destroyed{0};
        /// The thread that destroyed the DSP.
        std::thread::id destroyedOn;
    };

    explicit ToneDSP(float amplitude = 0.5f, float frequency = 0.0f)
        : vexaDSP(nullptr, "DSP", nullptr, "Tone", nullptr), m_amplitude(amplitude), m_frequency(frequency)
    {
        messages.reserve(64);
    }
    /// As a DSP creator makes it (tests that build instruments by type): a
    /// level of 0.5 until set otherwise.
    ToneDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info)
        : vexaDSP(parent, name, map, typeName, info), m_amplitude(0.5f), m_frequency(0.0f)
    {
        messages.reserve(64);
    }
    ~ToneDSP() override
    {
        if (m_watch) {
            m_watch->destroyedOn = std::this_thread::get_id();
            m_watch->destroyed.fetch_add(1, std::memory_order_release);
        }
    }

    /// Counts go to `counts` as well (which outlives the DSP).
    void watch(Counts* counts) { m_watch = counts; }
    void setAmplitude(float amplitude) { m_amplitude.store(amplitude, std::memory_order_relaxed); }
    void setFrequency(float frequency) { m_frequency.store(frequency, std::memory_order_relaxed); }
    /// An optional log of the calls' order: `id` appended on prepare and on
    /// each transport change (audio thread; reserve it up front).
    void logTo(std::vector<int>* log, int id)
    {
        m_log = log;
        m_id = id;
    }

    void idle() override { count(&Counts::idles); }
    bool prepare(qvStreamInfo* info) override
    {
        m_sampleRate = info->sampleRate();
        count(&Counts::prepares);
        if (m_log)
            m_log->push_back(m_id);
        return true;
    }
    void streamInfoChanged(int, double) override
    {
        count(&Counts::transportChanges);
        if (m_log)
            m_log->push_back(m_id);
    }
    void process(int, float**, int numOutputs, float** outputs, int frames, unsigned* flags, int) override
    {
        pause.check();
        count(&Counts::processes);
        const float amplitude = m_amplitude.load(std::memory_order_relaxed);
        const double step = 2.0 * kPi * m_frequency.load(std::memory_order_relaxed) / m_sampleRate;
        const float stepRe = float(std::cos(step)), stepIm = float(std::sin(step));
        float re = m_re, im = m_im;
        for (int i = 0; i < frames; ++i) {
            const float value = amplitude * re;
            for (int c = 0; c < numOutputs; ++c)
                outputs[c][i] = value;
            const float nextRe = re * stepRe - im * stepIm;
            im = re * stepIm + im * stepRe;
            re = nextRe;
        }
        // Back onto the unit circle once per block.
        const float norm = std::sqrt(re * re + im * im);
        m_re = re / norm;
        m_im = im / norm;
        if (amplitude != 0.0f)
            *flags &= ~unsigned(qelPlugin::OutputSilent);
        else
            *flags |= qelPlugin::OutputSilent;
    }
    bool midi(const unsigned char* message) override
    {
        messages.push_back({message[0], message[1], message[2]});
        return true;
    }

    Counts counts;
    /// MIDI received, audio thread (reserved so that it does not allocate).
    struct Message
    {
        unsigned char status, data1, data2;
    };
    std::vector<Message> messages;
    PausePoint pause;

private:
    void count(std::atomic<int> Counts::*which)
    {
        (counts.*which).fetch_add(1, std::memory_order_relaxed);
        if (m_watch)
            (m_watch->*which).fetch_add(1, std::memory_order_relaxed);
    }

    std::atomic<float> m_amplitude;
    std::atomic<float> m_frequency;
    float m_sampleRate = 44100.0f;
    float m_re = 1.0f;
    float m_im = 0.0f;
    Counts* m_watch = nullptr;
    std::vector<int>* m_log = nullptr;
    int m_id = 0;
};

/// The tests' insert effect: output = input x gain + offset per sample, in
/// place or not. Gain and offset do not commute, so the order of two inserts
/// shows in the result. Leaves the process flags alone.
class InsertDSP : public vexaDSP
{
public:
    InsertDSP(float gain, float offset)
        : vexaDSP(nullptr, "DSP", nullptr, "Insert", nullptr), m_gain(gain), m_offset(offset)
    {
    }
    /// As a DSP creator makes it: a gentle gain stage of 0.95.
    InsertDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info)
        : vexaDSP(parent, name, map, typeName, info), m_gain(0.95f), m_offset(0.0f)
    {
    }

    bool prepare(qvStreamInfo*) override
    {
        prepares.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    void streamInfoChanged(int, double) override {}
    void process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames, unsigned*, int) override
    {
        processes.fetch_add(1, std::memory_order_relaxed);
        const int channels = std::min(numInputs, numOutputs);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                outputs[c][i] = inputs[c][i] * m_gain + m_offset;
    }
    bool midi(const unsigned char*) override { return true; }

    std::atomic<int> prepares{0};
    std::atomic<int> processes{0};

private:
    const float m_gain;
    const float m_offset;
};

/// A processor for `dsp` on `conductor`, as the instrument controllers make
/// them.
inline qel::refptr<AudioEventProcessor> processorFor(vexaDSP* dsp, VEXAConductor* conductor)
{
    return qel::refptr<AudioEventProcessor>(new DSPAudioEventProcessor(dsp, conductor));
}

/// A mixer with the fixed channels and the standard wiring, plus the device
/// buffers of a host. Gains follow the mixer-channel controller: the pan law
/// on volume and pan, 0 when muted, each send its level times the main
/// gains.
class MixerRig
{
public:
    /// Sample frames of the device buffers.
    static constexpr int MaxFrames = 4096;

    /// One channel strip: the engine channel, its main route and its sends.
    struct Strip
    {
        std::string name;
        qel::refptr<MixerChannel> channel;
        qel::refptr<ChannelDelegate> main;
        std::vector<qel::refptr<ChannelDelegate>> sends;
        float volume = 1.0f;
        float pan = 0.5f;
        bool muted = false;
        std::vector<float> sendLevels;
    };

    /// The standard slot count of the mixer node.
    static constexpr int StandardSlots = 7;

    /// Builds "Out1", "Master", "AUX<n>" for n from auxCount down to 1,
    /// "Metronome" and "Preview".
    /// Wires its own mixer, or `existing` (a client's) when given.
    MixerRig(VEXAConductor* conductor, int auxCount = 1, Mixer* existing = nullptr)
        : conductor(conductor), mixer(existing ? existing : new Mixer(conductor))
    {
        for (auto& channel : deviceOut)
            channel.assign(MaxFrames, 0.0f);
        for (auto& channel : deviceIn)
            channel.assign(MaxFrames, 0.0f);
        add("Out1", MixerChannelType::Out, 1);
        add("Master", MixerChannelType::Master, StandardSlots);
        for (int n = auxCount; n >= 1; --n)
            add("AUX" + std::to_string(n), MixerChannelType::Aux, StandardSlots);
        add("Metronome", MixerChannelType::Instrument, 1);
        add("Preview", MixerChannelType::Instrument, StandardSlots);
    }
    ~MixerRig()
    {
        // No audio runs any more: the channels go with the mixer.
        strips.clear();
        mixer = nullptr;
    }
    MixerRig(const MixerRig&) = delete;
    MixerRig& operator=(const MixerRig&) = delete;

    /// Adds a channel (or `channel`, made by the caller) and wires it by its
    /// type. Sends start at level 0.
    Strip& add(const std::string& name, MixerChannelType type, int slotCount, MixerChannel* channel = nullptr)
    {
        Strip strip;
        strip.name = name;
        strip.channel = channel ? channel : new MixerChannel(type, slotCount, conductor);
        strip.main = new ChannelDelegate(strip.channel->outputBuffer());
        strip.channel->setOutputDelegate(strip.main.get());
        mixer->addChannel(strip.channel.get());
        switch (type) {
        case MixerChannelType::Out:
            break;
        case MixerChannelType::Master:
            for (Strip* out : ofType(MixerChannelType::Out))
                out->channel->addInput(strip.main.get());
            break;
        case MixerChannelType::Aux:
            for (Strip* master : ofType(MixerChannelType::Master))
                master->channel->addInput(strip.main.get());
            break;
        case MixerChannelType::Instrument:
            for (Strip* master : ofType(MixerChannelType::Master))
                master->channel->addInput(strip.main.get());
            for (Strip* aux : ofType(MixerChannelType::Aux)) {
                for (int i = 0; i < 2; ++i) {
                    strip.sends.emplace_back(new ChannelDelegate(strip.channel->outputBuffer()));
                    strip.sendLevels.push_back(0.0f);
                    aux->channel->addInput(strip.sends.back().get());
                }
            }
            break;
        }
        strips.push_back(std::move(strip));
        updateGains(strips.back());
        return strips.back();
    }

    /// Removes a channel as the mixer node does: its routes leave every
    /// input list, then the channel leaves the mixer.
    void remove(const std::string& name)
    {
        const auto it = std::find_if(strips.begin(), strips.end(), [&](const Strip& s) { return s.name == name; });
        if (it == strips.end())
            return;
        mixer->removeInput(it->main.get());
        for (const auto& send : it->sends)
            mixer->removeInput(send.get());
        mixer->removeChannel(it->channel.get());
        strips.erase(it);
    }

    Strip& strip(const std::string& name)
    {
        return *std::find_if(strips.begin(), strips.end(), [&](const Strip& s) { return s.name == name; });
    }

    /// The mixer-channel controller's gains.
    static void updateGains(Strip& strip)
    {
        ChannelDelegate::StereoGains gains = ChannelDelegate::panLaw(strip.volume, strip.pan);
        if (strip.muted)
            gains = {0.0f, 0.0f};
        strip.main->setGain(0, gains.left);
        strip.main->setGain(1, gains.right);
        for (size_t i = 0; i < strip.sends.size(); ++i) {
            strip.sends[i]->setGain(0, gains.left * strip.sendLevels[i]);
            strip.sends[i]->setGain(1, gains.right * strip.sendLevels[i]);
        }
    }

    /// Puts a new processor for `dsp` into slot `index` of the channel.
    void putDSP(const std::string& name, vexaDSP* dsp, unsigned index)
    {
        strip(name).channel->setSlotProcessor(processorFor(dsp, conductor).get(), index);
    }

    /// The client's part of an audio block, between the conductor's
    /// beginBlock and endBlock: prepare on a format change, transport
    /// changes, then the mixer into device outputs the host has cleared.
    /// Answers the block's flag word.
    unsigned renderInBlock(int frames, int numInputs = 0)
    {
        if (conductor->hasFormatChanged())
            mixer->prepare(conductor->getStreamInfo());
        if (conductor->hasTransportChanged())
            mixer->transportChanged(int(conductor->getTransportFlags()), conductor->getRelocationDelta());
        for (auto& channel : deviceOut)
            std::fill(channel.begin(), channel.begin() + frames, 0.0f);
        float* outputs[2] = {deviceOut[0].data(), deviceOut[1].data()};
        float* inputs[2] = {deviceIn[0].data(), deviceIn[1].data()};
        unsigned flags = qelPlugin::InputSilent;
        mixer->process(numInputs, numInputs > 0 ? inputs : nullptr, 2, outputs, frames, &flags, 0);
        return flags;
    }

    std::vector<Strip*> ofType(MixerChannelType type)
    {
        std::vector<Strip*> out;
        for (Strip& s : strips)
            if (s.channel->getType() == type)
                out.push_back(&s);
        return out;
    }

    VEXAConductor* conductor;
    qel::refptr<Mixer> mixer;
    /// A list: a Strip& stays valid while other strips come and go.
    std::list<Strip> strips;
    std::vector<float> deviceOut[2];
    std::vector<float> deviceIn[2];
};

} // namespace mixertest
