#pragma once
// The song-arranger node as the client builds it, on a state map of its
// own: the Instruments node (InstrumentsRig), the engine mixer with the
// fixed channels (MixerRig), the render-side song arranger, the states of
// the mixer's metronome channel that the arranger writes, and the node
// "Arranger" with its preview clip. Tests add clips of their own:
// TestClip, whose engine clip (ProbeEngineClip) shows whatever play state
// and playhead a test gives it, and TestGroup, a group clip that keeps its
// members in a list. block() runs one audio block the way the client does.
//
// Threads: everything on the test's thread unless a test starts an audio
// thread of its own for the passes.

#include "InstrumentsRig.h"

#include "Arranger/SongArrangerController.h"
#include "SessionFileManager/SessionFileManager.h"
#include "Clips/ClipFactory.h"
#include "Clips/CompoundClipController.h"
#include "Clips/DSPClipController.h"
#include "Support/PropertyValues.h"

#include "VEXAPlaybackTest/FixedRateDevice.h"
#include "VEXAPlaybackTest/MixerRig.h"
#include "dsp/ClipList.h"
#include "dsp/SongArranger.h"
#include "dsp/VEXAClip.h"
#include "dsp/VEXAConductor.h"

#include "K7Engine/qvStreamInfo.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace arrangertest {

/// An engine clip that counts the arranger's audio-thread calls and shows
/// a playhead on request.
class ProbeEngineClip : public VEXAClip
{
public:
    explicit ProbeEngineClip(VEXAConductor* conductor) : VEXAClip(conductor) {}
    void addMidiMessages(int, int, const qelMidiMessage*) override {}
    void stopSounding() override {}
    bool prepare(qvStreamInfo*) override
    {
        prepares.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    void transportChanged(int, double) override { transports.fetch_add(1, std::memory_order_relaxed); }
    /// The playhead at `beat` (a clip with a length).
    void showPlayhead(double beat)
    {
        setLength(4.0);
        renderRange(beat, beat, 0.0);
    }

    std::atomic<int> prepares{0};
    std::atomic<int> transports{0};
};

/// A clip node over a ProbeEngineClip; "DSPClip" unless given otherwise.
class TestClip : public ClipController
{
public:
    TestClip(SongArrangerController* arranger, UndoManager* undo, const QString& id,
             const QString& type = QStringLiteral("DSPClip"))
        : ClipController(arranger->clipsNode(), id, arranger->stateMap(), QStringLiteral("Clip"), type, arranger,
                         undo),
          m_type(type), m_engine(new ProbeEngineClip(arranger->conductor()))
    {
        m_engine->setController(this);
    }
    VEXAClip* engineClip() override { return m_engine.get(); }
    void setPlaying(bool playing) override { storePlaying(playing); }
    QString typeName() const override { return m_type; }
    ProbeEngineClip& engine() { return *m_engine; }

private:
    QString m_type;
    qel::refptr<ProbeEngineClip> m_engine;
};

/// A group clip that keeps its members and logs the offsets it is handed.
class TestGroup : public CompoundClipController
{
public:
    TestGroup(SongArrangerController* arranger, UndoManager* undo, const QString& id)
        : CompoundClipController(arranger->clipsNode(), id, arranger->stateMap(), nullptr,
                                 QStringLiteral("Multi Clip"), QStringLiteral("MultiClip"), arranger, undo),
          m_engine(new ProbeEngineClip(arranger->conductor()))
    {
        m_engine->setController(this);
    }
    VEXAClip* engineClip() override { return m_engine.get(); }
    void setPlaying(bool playing) override { storePlaying(playing); }
    QString typeName() const override { return QStringLiteral("MultiClip"); }
    ProbeEngineClip& engine() { return *m_engine; }
    void setPlayPositionOffsetAt(ClipController* from, double beats, int depth) override
    {
        offsets.emplace_back(from, beats);
        ClipController::setPlayPositionOffsetAt(from, beats, depth);
    }
    void addChildClip(ClipController* child) override
    {
        if (!containsChild(child))
            m_members.emplace_back(child);
    }
    void removeChildClip(ClipController* child) override
    {
        m_members.erase(std::remove_if(m_members.begin(), m_members.end(),
                                       [child](const qel::refptr<ClipController>& m) { return m.get() == child; }),
                        m_members.end());
    }
    bool containsChild(const ClipController* child) const override
    {
        return std::any_of(m_members.begin(), m_members.end(),
                           [child](const qel::refptr<ClipController>& m) { return m.get() == child; });
    }
    std::vector<qel::refptr<ClipController>> childClips() const override { return m_members; }

    std::vector<std::pair<ClipController*, double>> offsets;

private:
    qel::refptr<ProbeEngineClip> m_engine;
    std::vector<qel::refptr<ClipController>> m_members;
};

class ArrangerRig
{
public:
    /// Without `withNode` the test builds the node itself (build()).
    explicit ArrangerRig(bool withNode = true)
        : instruments(true), map(instruments.map.get()), conductor(instruments.conductor.get()),
          mixerRig(conductor, 0), engine(new SongArranger(conductor, mixerRig.mixer.get()))
    {
        instrument1 = map->createProperty("/Client/Mixer/Metronome/Instrument1",
                                          StringTranslator::createInitialState("", false), true);
        muteSoloSafe = map->createProperty("/Client/Mixer/Metronome/MuteSoloSafe",
                                           TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
        // The user interface's switch, read by the arranger after a deletion.
        gapsClosing = map->createProperty("/Client/GUI/AutomaticGapsClosing",
                                          TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
        // The instruments node's request and the preview's description,
        // which the arranger writes and reads.
        createInstrumentWithPath = map->createProperty("/Client/Instruments/CreateInstrumentWithPath",
                                                       StringTranslator::createInitialState("", false), true);
        previewInstrumentXml = map->createProperty("/Client/Instruments/Preview/InstrumentXml",
                                                   StringTranslator::createInitialState("", false), true);
        if (withNode)
            build();
    }
    ~ArrangerRig()
    {
        arranger = nullptr;
        conductor->clearQueues();
    }

    void build()
    {
        arranger = nullptr;
        arranger = new SongArrangerController(engine.get(), &instruments.undo, instruments.instruments.get(),
                                              &instruments.client, "Arranger", map, sessionFiles.get());
    }

    /// A registered TestClip (its creation completed).
    TestClip& addClip(const QString& id, const QString& type = QStringLiteral("DSPClip"))
    {
        qel::refptr<TestClip> clip(new TestClip(arranger.get(), &instruments.undo, id, type));
        arranger->addClipController(clip.get());
        return *clip;
    }
    TestGroup& addGroup(const QString& id)
    {
        qel::refptr<TestGroup> group(new TestGroup(arranger.get(), &instruments.undo, id));
        arranger->addClipController(group.get());
        return *group;
    }
    /// A DSP clip made by the clip factory under a new id.
    ClipController& addDSPClip()
    {
        ClipController* clip = arranger->clipFactory()->createClip(QStringLiteral("DSPClip"));
        EXPECT_NE(clip, nullptr);
        return *clip;
    }

    /// One audio block as the client runs it, on the calling thread.
    void block(int frames = 512)
    {
        conductor->runAudioQueue();
        conductor->beginBlock(device.get(), 0, 2, unsigned(frames));
        if (conductor->hasFormatChanged())
            arranger->processEngineClips(conductor->getStreamInfo());
        if (conductor->hasTransportChanged())
            arranger->transportChanged(int(conductor->getTransportFlags()), conductor->getRelocationDelta());
        if (conductor->hasFormatChanged())
            mixerRig.mixer->prepare(conductor->getStreamInfo());
        float* outputs[2] = {mixerRig.deviceOut[0].data(), mixerRig.deviceOut[1].data()};
        for (auto& channel : mixerRig.deviceOut)
            std::fill(channel.begin(), channel.begin() + frames, 0.0f);
        engine->process(device.get(), 0, nullptr, 2, outputs, frames);
        conductor->endBlock(frames);
    }

    /// A state by path.
    Property* state(const std::string& path) { return map->property(path).get(); }
    Property* clipState(const ClipController& clip, const std::string& name)
    {
        return state(clip.path() + "/" + name);
    }
    bool on(const std::string& path) { return controllers::isOn(state(path)); }
    /// A double state of a clip.
    double numberOf(const ClipController& clip, const char* name)
    {
        return controllers::number(clipState(clip, name));
    }
    void setNumberOf(const ClipController& clip, const char* name, double value)
    {
        controllers::setNumber(clipState(clip, name), value);
    }
    /// Writes the clip's "ParentID", as the arranger scene does.
    void setParent(const ClipController& clip, const QString& parentId)
    {
        controllers::setText(clipState(clip, "ParentID"), parentId);
    }
    void setSignature(const char* text)
    {
        auto* list = qobject_cast<StringListTranslator*>(state("/Client/Conductor/Signature")->translator());
        list->setCurrentIdx(list->indexOf(text));
    }
    /// The clip names listed under "Clips" (its entries with a type).
    QStringList clipNames()
    {
        std::vector<ChildListTranslator::Entry> entries;
        ChildListTranslator::parseEntries(state("/Client/Arranger/Clips/children")->state(), entries);
        QStringList names;
        for (const auto& entry : entries)
            if (entry.typeLength > 0)
                names << QString::fromUtf8(entry.name);
        return names;
    }
    UndoManager& undo() { return instruments.undo; }

    controllerstest::InstrumentsRig instruments;
    StateMap* map;
    VEXAConductor* conductor;
    qel::refptr<mixertest::FixedRateDevice> device{new mixertest::FixedRateDevice("Audio::Test", 48000, 512)};
    mixertest::MixerRig mixerRig;
    qel::refptr<SongArranger> engine;
    qel::refptr<Property> instrument1;
    qel::refptr<Property> muteSoloSafe;
    qel::refptr<Property> gapsClosing;
    qel::refptr<Property> createInstrumentWithPath;
    qel::refptr<Property> previewInstrumentXml;
    /// Handed to the arranger by build(): the audio clips' sources.
    qel::refptr<SessionFileManager> sessionFiles;
    qel::refptr<SongArrangerController> arranger;
};

} // namespace arrangertest
