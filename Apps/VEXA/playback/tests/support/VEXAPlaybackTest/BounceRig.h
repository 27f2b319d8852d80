#pragma once
// Shared by the bounce tests and the bounce benchmark: a song engine that
// runs the way the application client runs it. A client node "/Client"
// renders each block through the engine gate (conductor, arranger, mixer);
// a stand-in of the song-arranger controller answers the arranger's
// properties (selected clip, StopAll, the clip's Preview and PlayStatus);
// a stand-in of the mixer controller publishes the channel list, the
// instruments' display names, applies Solo and lets a stem's channel sound
// alone (or, for the tests above the playback engine, the real mixer node
// works on the engine's mixer).
// Instruments are note synths with a release, so a song has a real decay
// after its loop ends.

#include "Bouncing/BounceArranger.h"
#include "Bouncing/BounceController.h"
#include "Bouncing/BounceDevice.h"
#include "Bouncing/BounceMixer.h"
#include "Bouncing/BouncePresenter.h"
#include "Bouncing/EngineGate.h"
#include "dsp/VEXAConductor.h"
#include "VEXAPlaybackTest/FixedRateDevice.h"
#include "VEXAPlaybackTest/MixerRig.h"
#include "VEXAPlaybackTest/NoteSynthDSP.h"
#include "dsp/DoubleBuffer.h"
#include "dsp/Mixer.h"
#include "dsp/SongArranger.h"
#include "dsp/VEXACompoundClip.h"
#include "dsp/VEXADSPClip.h"

#include "TestSupport/Gate.h"

#include "StateMap/IdleStateMap.h"
#include "StateMap/Property.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvStreamInfo.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelFileFormats/qelFileFormats.h"
#include "qelFileFormats/wavFileReader.h"
#include "qelHost/qelClient.h"
#include "vexaDSPAPI/vexaDSP.h"

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bouncetest {

constexpr int kRate = 44100;
constexpr int kBlock = 1024;
/// 4 beats at 120 BPM and 44100 Hz.
constexpr int kLoopFrames = 88200;

inline ClipEvent bounceNote(double start, double end, uint8_t number)
{
    ClipEvent r{};
    r.kind = ClipEvent::Note;
    r.time = start;
    r.endTime = end;
    r.note = number;
    r.velocity = 100;
    return r;
}

/// Holds the client on a chosen block of a chosen device.
class BlockPause
{
public:
    void armAt(qelAudioDevice* device, int block)
    {
        m_device.store(device);
        m_countdown.store(block);
    }
    void check(qelAudioDevice* device)
    {
        if (device != m_device.load() || m_countdown.fetch_sub(1) != 0)
            return;
        m_paused.store(true);
        // Never resumed (the test failed meanwhile): on by itself.
        (void)varnel::test::spinUntil([this] { return m_resume.load(); });
        m_resume.store(false);
        m_paused.store(false);
    }
    /// True once the client stopped (within the hand-over deadline).
    [[nodiscard]] bool waitUntilPaused() const
    {
        return varnel::test::spinUntil([this] { return m_paused.load(); });
    }
    bool paused() const { return m_paused.load(); }
    void resume() { m_resume.store(true); }

private:
    std::atomic<qelAudioDevice*> m_device{nullptr};
    std::atomic<int> m_countdown{-1};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_resume{false};
};

class SongEngine;

/// The application client: the root node "/Client" and the engine's block.
class SongClient : public StateNode, public qelClient
{
public:
    SongClient(StateMap* map, SongEngine* engine)
        : StateNode(nullptr, "Client", map, false), qelClient(nullptr), m_engine(engine)
    {
    }
    void process(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs, float** outputs,
                 int32_t frames) override;
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void createKeyboardController(std::vector<qel::refptr<qelIdentifiedDevice>>) override {}
    void removeKeyboardControllers() override {}
    std::string scriptedDeviceProperty(std::string, std::string) override { return {}; }

    /// Threads inside the engine now, and the most ever at once.
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    /// Blocks the engine ran, per device kind.
    std::atomic<long> bounceBlocks{0};
    std::atomic<long> otherBlocks{0};
    /// Blocks the gate turned away, and blocks admitted while another
    /// device held the engine (which must never happen).
    std::atomic<long> turnedAway{0};
    std::atomic<long> intruders{0};
    BlockPause pause;

private:
    SongEngine* m_engine;
};

/// The song-arranger controller's part: the arranger's properties, the
/// selected clip's preview, StopAll, and what the bounce thread asks.
class ArrangerStandIn : public BounceArranger, public Property::Observer
{
public:
    ArrangerStandIn(StateMap* map, SongArranger* arranger) : m_map(map), m_arranger(arranger)
    {
        selectedClip = make("/Client/Arranger/SelectedClip", StringTranslator::createInitialState("", false));
        stopAllTrigger = make("/Client/Arranger/StopAll",
                              ActionTriggerTranslator::createInitialState(false, false, "", "Stop All"));
        stopAllTrigger->addObserver(this, false);
    }
    ~ArrangerStandIn() override
    {
        stopAllTrigger->removeObserver(this);
        if (preview)
            preview->removeObserver(this);
    }

    /// The clip the song consists of, under `id`, selected.
    void setSong(VEXAClip* clip, const QString& id, double loopedLength)
    {
        m_clip = clip;
        const std::string base = "/Client/Arranger/Clips/" + id.toStdString();
        loopLength = make(base + "/LoopedLength", DoubleTranslator::createInitialState(loopedLength));
        playOffset = make(base + "/PlayPositionOffset", DoubleTranslator::createInitialState(0.0));
        preview = make(base + "/Preview", TwoStateTranslator::createInitialState(false, false, "Off", "On"));
        playStatus = make(base + "/PlayStatus", StringTranslator::createInitialState("Stopped", false));
        preview->addObserver(this, false);
        qobject_cast<StringTranslator*>(selectedClip->translator())->setString(id);
        songId = id;
    }

    void stopAll() override
    {
        stopAllCalls.fetch_add(1);
        m_arranger->postStopAll(true);
    }
    bool isSilent() const override { return m_arranger->isSilent(); }
    QString instrumentNotReady() const override { return notReady; }
    /// The song is its one clip.
    QStringList songClips() const override { return songId.isEmpty() ? QStringList() : QStringList{songId}; }
    bool clipsPlayInstrument(const QStringList&, const QString& instrument) const override
    {
        return !unplayed.contains(instrument);
    }

    void stateChanged(Property* property) override
    {
        if (property == stopAllTrigger.get() && on(stopAllTrigger)) {
            set(stopAllTrigger, false);
            m_arranger->postStopAll(true);
            if (preview)
                set(preview, false);
        } else if (property == preview.get()) {
            const bool previewOn = on(preview);
            m_arranger->setClipPreview(m_clip, previewOn);
            qobject_cast<StringTranslator*>(playStatus->translator())->setString(previewOn ? "Play cued" : "Stopped");
        }
    }

    qel::refptr<Property> selectedClip, stopAllTrigger, loopLength, playOffset, preview, playStatus;
    std::atomic<int> stopAllCalls{0};
    /// What instrumentNotReady answers.
    QString notReady;
    /// The instruments no clip plays (clipsPlayInstrument).
    QStringList unplayed;
    QString songId;

private:
    qel::refptr<Property> make(const std::string& path, const State& initial)
    {
        qel::refptr<Property> p = m_map->getProperty(path.c_str());
        p->setState(initial, true);
        return p;
    }
    static bool on(const qel::refptr<Property>& p)
    {
        return qobject_cast<TwoStateTranslator*>(p->translator())->state();
    }
    static void set(const qel::refptr<Property>& p, bool value)
    {
        qobject_cast<TwoStateTranslator*>(p->translator())->setState(value);
    }

    StateMap* m_map;
    SongArranger* m_arranger;
    VEXAClip* m_clip = nullptr;
};

/// A conductor, a mixer and an arranger under a client node, with the
/// stand-ins of the controllers around them. The test thread is the GUI
/// thread.
class SongEngine : public Property::Observer, public BounceMixer
{
public:
    struct Instrument
    {
        QString channel;
        qel::refptr<NoteSynthDSP> synth;
        /// The channel's instrument (the synth, or a DSP a test gave).
        qel::refptr<vexaDSP> dsp;
        std::vector<qel::refptr<mixertest::InsertDSP>> effects;
        qel::refptr<VEXADSPClip> clip;
        qel::refptr<Property> solo;
    };

    /// Who is the node "/Client/Mixer" and wires the engine's mixer.
    enum class MixerNode {
        /// The stand-in here: addInstrument.
        StandIn,
        /// A mixer node the test builds on `mixer`; channels play clips made
        /// by addClip.
        Outside,
    };

    explicit SongEngine(MixerNode node = MixerNode::StandIn)
    {
        conductor = new VEXAConductor(&client, "Conductor", map.get(), true);
        if (node == MixerNode::StandIn) {
            mixerRig.reset(new mixertest::MixerRig(conductor.get(), 0));
            mixer = mixerRig->mixer;
            mixerNode = std::make_unique<StateNode>(&client, "Mixer", map.get(), true);
            channels =
                mixerNode->addState("Channels", StringListTranslator::createInitialState(0, 0, QStringList()), 0);
        } else {
            mixer = new Mixer(conductor.get());
        }
        arranger = new SongArranger(conductor.get(), mixer.get());
        arrangerStandIn = new ArrangerStandIn(map.get(), arranger.get());
        blockMidi = map->getProperty("/Client/BlockMidiEvents");
        blockMidi->setState(TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
        song = new VEXACompoundClip(conductor.get());
        for (int c = 0; c < 2; ++c)
            cardOut[c].assign(kBlock, 0.0f);
    }
    ~SongEngine()
    {
        // The bounce thread reads `controller` every block until it is
        // joined, which the controller's own release would do only after the
        // pointer is already cleared.
        if (controller && controller->bounceDevice())
            controller->bounceDevice()->stop();
        controller = nullptr;
        for (Instrument& i : instruments)
            i.solo->removeObserver(this);
        conductor->clearQueues();
    }
    SongEngine(const SongEngine&) = delete;
    SongEngine& operator=(const SongEngine&) = delete;

    /// A mixer channel with a note synth, `effectCount` inserts and a clip
    /// of `notes` inside the song. An empty display name leaves the channel
    /// without an instrument.
    Instrument& addInstrument(const QString& channel, const QString& displayName,
                              const std::vector<ClipEvent>& notes, int effectCount = 0,
                              float releaseSeconds = 0.03f)
    {
        qel::refptr<NoteSynthDSP> synth(new NoteSynthDSP(0.25f, releaseSeconds));
        Instrument& inst = addInstrumentDSP(channel, displayName, notes, synth.get(), effectCount);
        inst.synth = synth;
        return inst;
    }

    /// The same with `dsp` as the channel's instrument.
    Instrument& addInstrumentDSP(const QString& channel, const QString& displayName,
                                 const std::vector<ClipEvent>& notes, vexaDSP* dsp, int effectCount = 0)
    {
        Instrument inst;
        inst.channel = channel;
        inst.dsp = dsp;
        auto& strip = mixerRig->add(channel.toStdString(), MixerChannelType::Instrument, 1 + effectCount);
        qel::refptr<AudioEventProcessor> processor = mixertest::processorFor(dsp, conductor.get());
        strip.channel->setSlotProcessor(processor.get(), 0);
        for (int e = 0; e < effectCount; ++e) {
            inst.effects.emplace_back(new mixertest::InsertDSP(0.9f, 0.0f));
            mixerRig->putDSP(channel.toStdString(), inst.effects.back().get(), unsigned(e + 1));
        }
        inst.clip = addClip(processor.get(), notes);

        const std::string base = "/Client/Mixer/" + channel.toStdString();
        const std::string instrumentId = "Instrument-" + channel.toStdString();
        const std::string instrumentValue = displayName.isEmpty() ? "" : instrumentId;
        set(base + "/Instrument1", StringTranslator::createInitialState(instrumentValue, false));
        if (!displayName.isEmpty())
            set("/Client/Instruments/" + instrumentId + "/DisplayName",
                StringTranslator::createInitialState(displayName.toStdString(), false));
        inst.solo = set(base + "/Solo", TwoStateTranslator::createInitialState(false, false, "Off", "On"));
        inst.solo->addObserver(this, false);
        auto* list = qobject_cast<StringListTranslator*>(channels->translator());
        list->setEntries(list->getQStringList() << channel);
        instruments.push_back(inst);
        return instruments.back();
    }

    /// A clip of `notes` inside the song that plays `processor`.
    qel::refptr<VEXADSPClip> addClip(AudioEventProcessor* processor, const std::vector<ClipEvent>& notes)
    {
        qel::refptr<VEXADSPClip> clip(new VEXADSPClip(conductor.get()));
        clip->setLength(songLength);
        clip->setLoopedLength(songLength);
        clip->setProcessorNow(processor);
        {
            DoubleBuffer<ClipEvent>::WriteGuard write(*clip->getEventBuffer());
            write.half() = notes;
        }
        song->postAddChild(clip.get());
        return clip;
    }

    /// Makes the song the selected clip, `length` beats long.
    void selectSong(double length = 4.0)
    {
        songLength = length;
        song->setLength(length);
        song->setLoopedLength(length);
        arrangerStandIn->setSong(song.get(), "Song", length);
    }

    /// The controller with its device, as the client makes it; `mixer`
    /// (the mixer node a test built) or the stand-in plays a stem's channel
    /// alone.
    void makeController(BouncePresenter* presenter, BounceMixer* mixer = nullptr)
    {
        controller = new BounceController(conductor.get(), arrangerStandIn.get(), registry.get(), &client,
                                          "BounceController", map.get(), presenter, mixer ? mixer : this);
        controller->notifyStates(false);
    }
    /// A device without a controller, for the device's own tests.
    qel::refptr<BounceDevice> makeDevice()
    {
        qel::refptr<BounceDevice> device(new BounceDevice(conductor.get(), arrangerStandIn.get(), registry.get(),
                                                          &client, "BounceDevice", map.get()));
        return device;
    }

    /// The client's idle work, every tick of the GUI thread; with
    /// cardInIdle a sound-card block first, as the running sound card
    /// renders between two ticks (the client turns it away while bouncing).
    void idle()
    {
        if (cardInIdle)
            cardBlock();
        map->processIdle();
        conductor->runIdleQueue();
        arranger->idle();
        if (controller)
            controller->idle();
    }

    /// One sound-card block on the calling thread, as a device thread runs it.
    void cardBlock()
    {
        float* outputs[2] = {cardOut[0].data(), cardOut[1].data()};
        for (auto& c : cardOut)
            std::fill(c.begin(), c.end(), 0.0f);
        client.process(card.get(), 0, nullptr, 2, outputs, kBlock);
    }

    /// Solo as the mixer controller applies it: with any channel soloed,
    /// only soloed channels reach the master.
    void stateChanged(Property*) override { applyMix(); }
    /// The export's stem: `channel` alone, or "" for the user's mix.
    void soundAlone(const QString& channel) override
    {
        aloneChannel = channel;
        applyMix();
    }
    /// The gains of Solo, or of the stem that sounds alone. Gains jump (no
    /// audio runs when the export changes them).
    void applyMix()
    {
        bool anySolo = false;
        for (Instrument& i : instruments)
            anySolo = anySolo || qobject_cast<TwoStateTranslator*>(i.solo->translator())->state();
        for (Instrument& i : instruments) {
            bool audible = !anySolo || qobject_cast<TwoStateTranslator*>(i.solo->translator())->state();
            if (!aloneChannel.isEmpty())
                audible = i.channel == aloneChannel;
            auto& strip = mixerRig->strip(i.channel.toStdString());
            strip.muted = !audible;
            mixertest::MixerRig::updateGains(strip);
            strip.main->snapGains();
        }
    }

    /// Renders the client's block: what the application client does.
    void renderBlock(qelAudioDevice* device, float** outputs, int frames)
    {
        conductor->runAudioQueue();
        conductor->beginBlock(device, 0, 2, unsigned(frames));
        if (conductor->hasFormatChanged()) {
            song->prepare(conductor->getStreamInfo());
            mixer->prepare(conductor->getStreamInfo());
        }
        if (conductor->hasTransportChanged())
            mixer->transportChanged(int(conductor->getTransportFlags()), conductor->getRelocationDelta());
        arranger->process(device, 0, nullptr, 2, outputs, frames);
        conductor->endBlock(frames);
    }

    double songLength = 4.0;
    bool cardInIdle = true;
    /// The channel the export plays alone; empty for the user's mix.
    QString aloneChannel;
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<IdleStateMap> map{new IdleStateMap(factory.get())};
    SongClient client{map.get(), this};
    std::unique_ptr<StateNode> mixerNode;
    qel::refptr<VEXAConductor> conductor;
    std::unique_ptr<mixertest::MixerRig> mixerRig;
    qel::refptr<Mixer> mixer;
    qel::refptr<SongArranger> arranger;
    qel::refptr<ArrangerStandIn> arrangerStandIn;
    qel::refptr<Property> channels;
    qel::refptr<Property> blockMidi;
    qel::refptr<VEXACompoundClip> song;
    std::vector<Instrument> instruments;
    qel::refptr<qelFileFormats> registry{new qelFileFormats};
    qel::refptr<mixertest::FixedRateDevice> card{new mixertest::FixedRateDevice("Audio::Test", kRate, kBlock)};
    std::vector<float> cardOut[2];
    qel::refptr<BounceController> controller;
    /// The gate blocks pass through when there is no controller.
    EngineGate* gate = nullptr;

private:
    qel::refptr<Property> set(const std::string& path, const State& initial)
    {
        qel::refptr<Property> p = map->getProperty(path.c_str());
        p->setState(initial, true);
        // A property nobody holds leaves the map.
        m_held.push_back(p);
        return p;
    }
    std::vector<qel::refptr<Property>> m_held;
};

inline void SongClient::process(qelAudioDevice* device, int32_t, float**, int32_t, float** outputs, int32_t frames)
{
    BounceController* controller = m_engine->controller.get();
    BounceDevice* bounce = controller ? controller->bounceDevice() : nullptr;
    if (controller && controller->isBouncing() && device != bounce)
        return;
    // Without a controller the device under test is the one bouncing.
    EngineGate* gate = bounce ? &bounce->engineGate() : m_engine->gate;
    EngineGate::Pass pass(gate, device);
    if (!pass.admitted()) {
        turnedAway.fetch_add(1);
        return;
    }
    if (gate && gate->owner() && gate->owner() != device)
        intruders.fetch_add(1);
    const int now = inside.fetch_add(1) + 1;
    int most = mostInside.load();
    while (now > most && !mostInside.compare_exchange_weak(most, now)) {
    }
    (device == m_engine->card.get() ? otherBlocks : bounceBlocks).fetch_add(1);
    pause.check(device);
    m_engine->renderBlock(device, outputs, frames);
    inside.fetch_sub(1);
}

/// A song (4 beats, 2 s, unless a test asks for another length) with the
/// bounce controller, its dialogs answered by `presenter`; the
/// controller's states as the window sets and reads them, and the client's
/// idle work run until one holds: for the tests that drive a bounce as a
/// user does. The test thread is the GUI thread.
template <class Presenter>
struct ControllerDriver
{
    explicit ControllerDriver(double songBeats = 4.0)
    {
        engine.selectSong(songBeats);
        engine.makeController(&presenter);
    }
    qel::refptr<Property> property(const char* name) const
    {
        return engine.map->getProperty((std::string("/Client/BounceController/") + name).c_str());
    }
    bool on(const char* name) const
    {
        return qobject_cast<TwoStateTranslator*>(property(name)->translator())->state();
    }
    void set(const char* name, bool value) const
    {
        qobject_cast<TwoStateTranslator*>(property(name)->translator())->setState(value);
    }
    /// The idle work until `done` holds (at most 20 s: the machine may be
    /// busy).
    bool idleUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            engine.idle();
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    BounceDevice& device() const { return *engine.controller->bounceDevice(); }

    /// First: the controller may tell it something until the engine goes.
    Presenter presenter;
    SongEngine engine;
};

/// Three channels: two pianos and one without an instrument; notes die
/// away before the loop ends.
inline void threeChannels(SongEngine& engine)
{
    engine.addInstrument("Ch1", "Piano", {bounceNote(0.25, 1.0, 60)});
    engine.addInstrument("Ch2", "Piano", {bounceNote(1.0, 2.0, 64)});
    engine.addInstrument("Ch3", "", {bounceNote(1.5, 2.5, 67)});
}

/// Left and right as read back from a WAV file.
struct Audio
{
    std::vector<float> left, right;
    int frames() const { return int(left.size()); }
};

inline Audio readWav(const QString& path)
{
    Audio audio;
    qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::path(path.toStdString())));
    const int frames = reader->lengthInFrames();
    std::vector<float> interleaved(size_t(2 * frames));
    reader->read(interleaved.data(), 0, 2 * frames);
    for (int f = 0; f < frames; ++f) {
        audio.left.push_back(interleaved[size_t(2 * f)]);
        audio.right.push_back(interleaved[size_t(2 * f + 1)]);
    }
    return audio;
}

/// The frames sox counts in the file; -1 when it cannot read it.
inline long soxFrames(const QString& path)
{
    QProcess soxi;
    soxi.start("soxi", {"-s", path});
    if (!soxi.waitForFinished(10000) || soxi.exitCode() != 0)
        return -1;
    return QString::fromUtf8(soxi.readAllStandardOutput()).trimmed().toLong();
}

} // namespace bouncetest
