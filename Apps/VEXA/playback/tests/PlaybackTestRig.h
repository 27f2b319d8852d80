#pragma once
// Shared by the playback tests: an audio device whose rate the test sets, a
// DSP that records what reaches it, and a conductor with its state map that
// runs blocks the way the application client does.

#include "dsp/VEXAConductor.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include "K7Engine/qvStreamInfo.h"
#include "qelDeviceManager/qelDevice.h"
#include "vexaDSPAPI/vexaDSP.h"

#include "TestSupport/Gate.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace playbacktest {

/// An audio device that only answers its sample rate.
class RateDevice : public qelAudioDevice
{
public:
    explicit RateDevice(int rate) : m_rate(rate) {}
    std::string name() const override { return "Audio::Test"; }
    int numInputChannels() const override { return 2; }
    int numOutputChannels() const override { return 2; }
    std::vector<int> sampleRates() const override { return {sampleRate()}; }
    std::vector<int> bufferSizes() const override { return {256}; }
    bool setSampleRate(int rate) override
    {
        m_rate.store(rate);
        return true;
    }
    bool setBufferSize(int) override { return false; }
    int sampleRate() const override { return m_rate.load(); }
    int bufferSize() const override { return 256; }
    bool start(qelDeviceCallback*) override { return true; }
    bool restart() override { return true; }
    void stop() override {}

private:
    std::atomic<int> m_rate;
};

/// Records every call that reaches it, in order, without allocating while
/// the capacity reserved up front lasts. Renders a staircase: output channel
/// 0 gets the number of the frame since the first block, so a segment
/// written to the wrong place shows as a wrong number.
class RecordingDSP : public vexaDSP
{
public:
    enum class Kind { Render, Midi };
    struct Entry
    {
        Kind kind;
        /// Render: segment length; Midi: 0.
        int frames;
        /// Render: the offset the DSP was given.
        int offset;
        uint8_t status, data1, data2;
        /// Frames rendered since the first block when the call came.
        int64_t atFrame;
        /// The stream position when the call came, beats.
        double position;
    };

    explicit RecordingDSP(VEXAConductor* conductor, size_t reserve = 1 << 16)
        : vexaDSP(nullptr, "DSP", nullptr, "Recording", nullptr), m_stream(conductor->getStreamInfo())
    {
        entries.reserve(reserve);
    }

    void idle() override { ++idles; }
    bool prepare(qvStreamInfo* info) override
    {
        prepared = info;
        return true;
    }
    void streamInfoChanged(int flags, double value) override
    {
        lastStreamFlags = flags;
        lastStreamValue = value;
    }
    void process(int, float**, int numOutputs, float** outputs, int frames, unsigned*, int offset) override
    {
        entries.push_back({Kind::Render, frames, offset, 0, 0, 0, rendered, m_stream->position()});
        if (numOutputs > 0 && outputs[0])
            for (int i = 0; i < frames; ++i)
                outputs[0][i] = float(rendered + i);
        rendered += frames;
    }
    bool midi(const unsigned char* m) override
    {
        if (m[1] == pauseAt.load(std::memory_order_acquire)) {
            pauseAt.store(-1, std::memory_order_relaxed);
            paused.store(true, std::memory_order_release);
            EXPECT_TRUE(varnel::test::spinUntil([this] { return resume.load(std::memory_order_acquire); }))
                << "the audio thread was never let go";
        }
        entries.push_back({Kind::Midi, 0, 0, m[0], m[1], m[2], rendered, m_stream->position()});
        ++midiCount;
        return true;
    }

    /// "R<frames>" per segment and "M<data1>" per message, space separated.
    std::string log() const;
    std::vector<Entry> midiEntries() const;

    std::vector<Entry> entries;
    int64_t rendered = 0;
    size_t midiCount = 0;
    int idles = 0;
    qvStreamInfo* prepared = nullptr;
    int lastStreamFlags = 0;
    double lastStreamValue = 0.0;

    // The pause point: once a message whose first data byte is pauseAt
    // arrives, midi() reports paused and holds the audio thread until
    // resume.
    std::atomic<int> pauseAt{-1};
    std::atomic<bool> paused{false};
    std::atomic<bool> resume{false};

private:
    const qvStreamInfo* m_stream;
};

inline std::string RecordingDSP::log() const
{
    std::string out;
    for (const Entry& e : entries) {
        if (!out.empty())
            out += ' ';
        out += e.kind == Kind::Render ? "R" + std::to_string(e.frames) : "M" + std::to_string(e.data1);
    }
    return out;
}

inline std::vector<RecordingDSP::Entry> RecordingDSP::midiEntries() const
{
    std::vector<Entry> out;
    for (const Entry& e : entries)
        if (e.kind == Kind::Midi)
            out.push_back(e);
    return out;
}

using varnel::test::MessageCapture;

/// A conductor under "/Client" with its own state map, driven block by block
/// as the application client drives it. The thread that calls block() is
/// the audio thread for the block.
struct ConductorRig
{
    explicit ConductorRig(int sampleRate = 44100) : device(new RateDevice(sampleRate))
    {
        conductor = new VEXAConductor(&client, "Conductor", map.get(), true);
    }
    ~ConductorRig()
    {
        if (conductor)
            conductor->clearQueues();
    }

    /// One block: the audio queue, beginBlock, `during` (the block's work,
    /// given the frames), endBlock. Answers the block's transport flags.
    template <class During>
    uint32_t block(unsigned frames, During&& during)
    {
        conductor->runAudioQueue();
        conductor->beginBlock(device.get(), 2, 2, frames);
        const uint32_t flags = conductor->getTransportFlags();
        during(int(frames));
        conductor->endBlock(int(frames));
        return flags;
    }
    uint32_t block(unsigned frames)
    {
        return block(frames, [](int) {});
    }

    qel::refptr<Property> property(const char* name) const
    {
        return map->getProperty(("/Client/Conductor/" + std::string(name)).c_str());
    }
    /// GUI thread, through the property as a user would.
    void setTempo(float bpm) const
    {
        qobject_cast<NormalizedFloatTranslator*>(property("Tempo")->translator())->setUnnormalized(bpm);
    }
    void setSwingPercent(float percent) const
    {
        qobject_cast<NormalizedFloatTranslator*>(property("Swing")->translator())->setUnnormalized(percent);
    }
    void setSignature(const char* text) const
    {
        auto* list = qobject_cast<StringListTranslator*>(property("Signature")->translator());
        list->setCurrentIdx(list->indexOf(text));
    }
    qvStreamInfo& stream() const { return *conductor->getStreamInfo(); }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    StateNode client{nullptr, "Client", map.get(), false};
    qel::refptr<RateDevice> device;
    qel::refptr<VEXAConductor> conductor;
};

} // namespace playbacktest
