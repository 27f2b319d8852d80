#pragma once
// The mixer node on the Instruments rig, as the client builds it: an engine
// mixer on the rig's conductor and "/Client/Mixer" with its fixed channels
// (the test creator's stand-ins fill the limiter and the preview slots), plus
// the blocks of a 48 kHz sound card of 512-frame buffers whose device
// outputs the tests measure.
//
// The thread that calls render() is the audio thread; everything else is
// the GUI thread's.

#include "InstrumentsRig.h"

#include "Mixer/MixerChannelController.h"
#include "Mixer/MixerController.h"

#include "VEXAPlaybackTest/FixedRateDevice.h"
#include "VEXAPlaybackTest/MixerRig.h"
#include "dsp/Mixer.h"
#include "dsp/MixerChannel.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"

#include <cmath>
#include <ostream>
#include <vector>

/// Texts in failure messages as text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace controllerstest {

class MixerNodeRig : public InstrumentsRig
{
public:
    static constexpr int kRate = 48000;
    static constexpr int kFrames = 512;
    /// Ten periods of the 1 kHz test tone.
    static constexpr int kTenPeriods = 480;
    /// Blocks after which a gain change has landed: the ramps approach their
    /// target with a time constant of 1/32 s, so 0.64 s leaves e^-20 of it.
    static constexpr int kSettle = 60;

    explicit MixerNodeRig(int auxCount = 1)
        : engine(new Mixer(conductor.get())),
          mixer(new MixerController(engine.get(), instruments.get(), &undo, conductor.get(), &client, "Mixer",
                                    map.get(), auxCount))
    {
        for (auto& side : out)
            side.assign(kFrames, 0.0f);
    }
    ~MixerNodeRig()
    {
        mixer = nullptr;
        conductor->clearQueues();
        engine = nullptr;
    }

    /// A new TestTone instrument playing 0.5 at 1 kHz; answers its id.
    QString addTone()
    {
        const QString id = instruments->createInstrumentOfType("TestTone");
        EXPECT_FALSE(id.isEmpty());
        tone(id).setFrequency(1000.0f);
        return id;
    }
    /// A channel holding a new TestTone instrument; answers the channel.
    QString addToneChannel(QString* instrumentId = nullptr)
    {
        const QString id = addTone();
        if (instrumentId)
            *instrumentId = id;
        return mixer->addChannelForInstrument(id);
    }
    mixertest::ToneDSP& tone(const QString& instrumentId)
    {
        return *static_cast<mixertest::ToneDSP*>(node(instrumentId).dspObject());
    }

    /// One sound-card block through the engine mixer, as the client runs it.
    void block()
    {
        conductor->runAudioQueue();
        conductor->beginBlock(device.get(), 0, 2, unsigned(kFrames));
        if (conductor->hasFormatChanged())
            engine->prepare(conductor->getStreamInfo());
        if (conductor->hasTransportChanged())
            engine->transportChanged(int(conductor->getTransportFlags()), conductor->getRelocationDelta());
        for (auto& side : out)
            std::fill(side.begin(), side.end(), 0.0f);
        float* outputs[2] = {out[0].data(), out[1].data()};
        unsigned flags = qelPlugin::InputSilent;
        engine->process(0, nullptr, 2, outputs, kFrames, &flags, 0);
        conductor->endBlock(kFrames);
    }
    void render(int blocks = kSettle)
    {
        for (int i = 0; i < blocks; ++i)
            block();
    }
    /// The amplitude of the 1 kHz tone on `side` in the last block, from its
    /// first ten periods.
    float amplitude(int side) const
    {
        double sum = 0.0;
        for (int i = 0; i < kTenPeriods; ++i)
            sum += double(out[side][size_t(i)]) * out[side][size_t(i)];
        return float(std::sqrt(2.0 * sum / kTenPeriods));
    }

    std::string channelPath(const QString& channel, const char* state) const
    {
        return "/Client/Mixer/" + channel.toStdString() + "/" + state;
    }
    MixerChannelController& channel(const QString& name)
    {
        MixerChannelController* found = mixer->channel(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return *found;
    }
    bool on(const std::string& path) { return controllers::isOn(map->property(path).get()); }
    void set(const std::string& path, bool value) { controllers::setOn(map->property(path).get(), value); }
    void setNormalized(const std::string& path, float value)
    {
        qobject_cast<NormalizedFloatTranslator*>(map->property(path)->translator())->setValue(value, 0, 0);
    }
    /// The channel nodes' names in child order.
    QStringList channelNames() const
    {
        QStringList names;
        for (qel::INode* child : mixer->children())
            names << QString::fromStdString(child->name());
        return names;
    }
    QStringList visible() { return controllers::entries(map->property("/Client/Mixer/Channels").get()); }

    qel::refptr<mixertest::FixedRateDevice> device{new mixertest::FixedRateDevice("Audio::Test", kRate, kFrames)};
    qel::refptr<Mixer> engine;
    qel::refptr<MixerController> mixer;
    std::vector<float> out[2];
};

} // namespace controllerstest
