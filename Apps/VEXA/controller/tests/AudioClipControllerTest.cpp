// The audio clip and the audio sources it plays, through a stand-in for the
// session's source nodes (FakeSources: counted users, a stretch in force,
// and the states a source node publishes): binding and giving back sources,
// growing with a recording, the threshold beat, and rescaling by the
// stretch as one undo step. Every test ends with no undo macro open.

#include "ArrangerRig.h"

#include "AudioPlayback/AudioSource.h"
#include "AudioPlayback/AudioSourceProvider.h"
#include "AudioRecorder/ReadWriteWavSource.h"
#include "Clips/AudioClipController.h"
#include "Undo/UndoManager.h"

#include "dsp/VEXAAudioClip.h"

#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace {

using arrangertest::ArrangerRig;
using namespace controllers;

/// A source that plays nothing.
class SilentSource : public AudioSource
{
public:
    int read(int, int, float*, float*) override { return 0; }
    int length() override { return 0; }
};

/// The session's audio-source nodes as far as a clip sees them: each id
/// has a source, a user count and a stretch in force, and publishes
/// "LengthInBeats", "RecordThresholdHitBeat" and "StretchRatio".
class FakeSources : public SessionFileManager, public AudioSourceProvider
{
public:
    struct Node
    {
        qel::refptr<AudioSource> source;
        int users = 0;
        double stretch = 1.0;
        /// The node's states live as long as the node.
        std::vector<qel::refptr<Property>> states;
    };

    explicit FakeSources(StateMap* map) : m_map(map) {}

    void add(const QString& id, AudioSource* source)
    {
        Node& node = nodes[id];
        node.source = source;
        for (const char* name : {"LengthInBeats", "RecordThresholdHitBeat", "StretchRatio"})
            node.states.push_back(
                m_map->createProperty(statePath(id, name), DoubleTranslator::createInitialState(0.0), true));
    }
    /// A fit-to-tempo change: the stretch in force becomes `stretch`, and
    /// "StretchRatio" announces the relative change, also when it repeats.
    void stretch(const QString& id, double stretch)
    {
        Node& node = nodes[id];
        const double relative = stretch / node.stretch;
        node.stretch = stretch;
        Property* ratio = state(id, "StretchRatio");
        if (number(ratio) == relative)
            ratio->notifyObservers();
        else
            setNumber(ratio, relative);
    }
    Property* state(const QString& id, const char* name) { return m_map->property(statePath(id, name)).get(); }

    qel::refptr<AudioSource> audioSource(const QString& id) override
    {
        const auto it = nodes.find(id);
        if (it == nodes.end())
            return nullptr;
        ++it->second.users;
        return it->second.source;
    }
    void releaseAudioSource(const QString& id) override
    {
        const auto it = nodes.find(id);
        if (it != nodes.end() && it->second.users > 0)
            --it->second.users;
    }
    double stretchRatioInForce(const QString& id) const override
    {
        const auto it = nodes.find(id);
        return it == nodes.end() ? 1.0 : it->second.stretch;
    }

    std::map<QString, Node> nodes;

private:
    static std::string statePath(const QString& id, const char* name)
    {
        return "/Client/SessionFileManager/Audio/" + id.toStdString() + "/" + name;
    }
    StateMap* m_map;
};

class AudioClip : public ::testing::Test
{
protected:
    AudioClip() : rig(false)
    {
        sources = new FakeSources(rig.map);
        rig.sessionFiles = sources;
        rig.build();
    }
    void TearDown() override { EXPECT_EQ(rig.undo().macroDepth(), 0); }

    AudioClipController& newClip()
    {
        auto* clip = dynamic_cast<AudioClipController*>(rig.arranger->clipFactory()->createClip("AudioClip"));
        EXPECT_NE(clip, nullptr);
        return *clip;
    }
    double numberOf(const ClipController& clip, const char* name) { return number(rig.clipState(clip, name)); }
    void setNumberOf(const ClipController& clip, const char* name, double value)
    {
        setNumber(rig.clipState(clip, name), value);
    }
    void play(const ClipController& clip, const QString& id) { setText(rig.clipState(clip, "SourceID"), id); }
    /// A recording's source whose take has found its start (or not).
    qel::refptr<ReadWriteWavSource> recording(bool started)
    {
        qel::refptr<ReadWriteWavSource> take(
            new ReadWriteWavSource(nullptr, sources.get(), dir.filePath("take.wav"), 48000, 1));
        take->start(VEXAAudioRecorderDelegate::StartMode::Threshold);
        // A block as the audio thread hands it: loud from frame 10 on when
        // the take is to find its start.
        std::vector<float> input(64, 0.0f);
        if (started)
            std::fill(input.begin() + 10, input.end(), 0.9f);
        float* inputs[] = {input.data()};
        take->process(nullptr, 1, inputs, 0, nullptr, 64);
        EXPECT_EQ(take->isRecordThresholdHit(), started);
        return take;
    }

    varnel::test::TempDir dir;
    ArrangerRig rig;
    qel::refptr<FakeSources> sources;
};

TEST_F(AudioClip, ASourceIsCountedWhileTheClipPlaysItAndGivenBackAfter)
{
    sources->add("A", new SilentSource);
    sources->add("B", new SilentSource);
    AudioClipController& clip = newClip();
    play(clip, "A");
    EXPECT_EQ(sources->nodes["A"].users, 1);
    EXPECT_EQ(clip.audioSource(), sources->nodes["A"].source.get());

    // Another source: the first one's use goes back.
    play(clip, "B");
    EXPECT_EQ(sources->nodes["A"].users, 0);
    EXPECT_EQ(sources->nodes["B"].users, 1);
    // An id without a source counts nothing and gives nothing back twice.
    play(clip, "Missing");
    EXPECT_EQ(sources->nodes["B"].users, 0);
    play(clip, "B");
    EXPECT_EQ(sources->nodes["B"].users, 1);

    rig.arranger->deleteClip(&clip, true);
    EXPECT_EQ(sources->nodes["B"].users, 0) << "a clip that goes gives its source back";
}

TEST_F(AudioClip, AFreshRecordingStartsTheClipAtItsThresholdBeat)
{
    sources->add("Take", new SilentSource);
    setOn(rig.state("/Client/Arranger/Record"), true);
    AudioClipController& fresh = newClip();
    setNumberOf(fresh, "EndBeat", -1.0);
    ASSERT_EQ(numberOf(fresh, "EndBeat"), -1.0);
    play(fresh, "Take");
    setOn(rig.state("/Client/Arranger/Record"), false);
    setNumber(sources->state("Take", "RecordThresholdHitBeat"), 12.0);
    for (const char* name : {"StartBeat", "EndBeat", "PlayStartBeat", "PlayEndBeat"})
        EXPECT_EQ(numberOf(fresh, name), 12.0) << name;

    // A clip that has a length stays where it is.
    sources->add("Other", new SilentSource);
    AudioClipController& placed = newClip();
    setNumberOf(placed, "EndBeat", 8.0);
    play(placed, "Other");
    setNumber(sources->state("Other", "RecordThresholdHitBeat"), 12.0);
    EXPECT_EQ(numberOf(placed, "StartBeat"), 0.0);
    EXPECT_EQ(numberOf(placed, "EndBeat"), 8.0);
}

TEST_F(AudioClip, TheClipGrowsInWholeBarsWithItsRecording)
{
    const struct
    {
        const char* what;
        bool recordable;
        bool started;
        double end;    // EndBeat and PlayEndBeat before
        double length; // the source's new LengthInBeats
        double grown;  // EndBeat and PlayEndBeat after
    } rows[] = {
        {"started: up to the next bar", true, true, 4.0, 5.0, 8.0},
        {"started: past one bar too", true, true, 8.0, 9.0, 12.0},
        {"not started, within a bar", true, false, 4.0, 5.0, 8.0},
        {"not started, longer than a bar", true, false, 8.0, 9.0, 8.0},
        {"started, less than a bar", true, true, 4.0, 3.0, 4.0},
        {"a length not known yet", true, true, 4.0, -1.0, 4.0},
        {"a file that is not recorded", false, false, 4.0, 5.0, 4.0},
    };
    int n = 0;
    for (const auto& row : rows) {
        const QString id = QString("Source%1").arg(++n);
        qel::refptr<AudioSource> source =
            row.recordable ? qel::refptr<AudioSource>(recording(row.started).get()) : new SilentSource;
        sources->add(id, source.get());
        AudioClipController& clip = newClip();
        setNumberOf(clip, "EndBeat", row.end);
        setNumberOf(clip, "PlayEndBeat", row.end);
        play(clip, id);
        setNumber(sources->state(id, "LengthInBeats"), row.length);
        EXPECT_EQ(numberOf(clip, "EndBeat"), row.grown) << row.what;
        EXPECT_EQ(numberOf(clip, "PlayEndBeat"), row.grown) << row.what;
        rig.arranger->deleteClip(&clip, true);
    }
}

TEST_F(AudioClip, AStretchRescalesTheFourBeatsAsOneUndoStep)
{
    sources->add("Loop", new SilentSource);
    AudioClipController& clip = newClip();
    play(clip, "Loop");
    setNumberOf(clip, "StartBeat", 1.0);
    setNumberOf(clip, "EndBeat", 5.0);
    setNumberOf(clip, "PlayStartBeat", 1.0);
    setNumberOf(clip, "PlayEndBeat", 3.0);
    const int steps = rig.undo().count();

    sources->stretch("Loop", 2.0);
    EXPECT_EQ(numberOf(clip, "StartBeat"), 2.0);
    EXPECT_EQ(numberOf(clip, "EndBeat"), 10.0);
    EXPECT_EQ(numberOf(clip, "PlayStartBeat"), 2.0);
    EXPECT_EQ(numberOf(clip, "PlayEndBeat"), 6.0);
    ASSERT_EQ(rig.undo().count(), steps + 1);
    EXPECT_EQ(rig.undo().text(steps), "Changing Stretch factor");
    auto* engine = static_cast<VEXAAudioClip*>(clip.engineClip());
    EXPECT_EQ(engine->playStartBeat(), 2.0);
    EXPECT_EQ(engine->playEndBeat(), 6.0);

    // The same stretch again changes nothing.
    sources->stretch("Loop", 2.0);
    EXPECT_EQ(numberOf(clip, "EndBeat"), 10.0);
    EXPECT_EQ(rig.undo().count(), steps + 1);

    rig.undo().undo();
    EXPECT_EQ(numberOf(clip, "StartBeat"), 1.0);
    EXPECT_EQ(numberOf(clip, "PlayEndBeat"), 3.0);
}

TEST_F(AudioClip, RepeatedRelativeStretchesEndAtTheStretchOfTheFile)
{
    // Original tempo 100, then 50, then 25 at a song tempo of 100: the file
    // ends at a quarter of its length, twice by the same relative ratio.
    sources->add("Loop", new SilentSource);
    AudioClipController& clip = newClip();
    play(clip, "Loop");
    setNumberOf(clip, "EndBeat", 16.0);
    setNumberOf(clip, "PlayEndBeat", 16.0);
    sources->stretch("Loop", 0.5);
    sources->stretch("Loop", 0.25);
    EXPECT_EQ(numberOf(clip, "PlayEndBeat"), 4.0);
    // A change announced once more scales nothing again.
    sources->state("Loop", "StretchRatio")->notifyObservers();
    EXPECT_EQ(numberOf(clip, "PlayEndBeat"), 4.0);
    EXPECT_EQ(numberOf(clip, "EndBeat"), 4.0);
}

} // namespace
