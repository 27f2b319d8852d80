// The audio clip and the session's audio sources it plays (the session
// file manager with its source nodes, the fake stretch engine): binding and
// giving back sources, growing with a recording, the threshold beat, and
// rescaling by the stretch as one undo step. Every test ends with no undo
// macro open.

#include "ArrangerRig.h"
#include "MediaRig.h"

#include "AudioRecorder/VEXAAudioRecorderDelegate.h"
#include "AudioSources/AudioSourceController.h"
#include "Clips/AudioClipController.h"
#include "Undo/UndoManager.h"

#include "dsp/VEXAAudioClip.h"

#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QUndoCommand>

#include <algorithm>
#include <vector>

namespace {

using arrangertest::ArrangerRig;
using namespace controllers;

class AudioClip : public ::testing::Test
{
protected:
    AudioClip() : cache(dir.filePath("cache")), rig(false)
    {
        sessionFolder = rig.map->createProperty(
            "/Client/Session/CurrentSessionFolder",
            StringTranslator::createInitialState(dir.filePath("Sessions/A").toStdString(), false), true);
        taskManager = new TaskManagerController(&rig.instruments.client, "TaskManager", rig.map);
        manager = new SessionFileManager(formats.get(), &rig.instruments.client, "SessionFileManager", rig.map,
                                         taskManager.get(), &rig.undo());
        rig.sessionFiles = manager;
        rig.build();
        setSongTempo(100.0);
    }
    ~AudioClip() override
    {
        rig.arranger = nullptr;
        rig.sessionFiles = nullptr;
        manager = nullptr;
        taskManager = nullptr;
    }
    void TearDown() override
    {
        runTasks();
        EXPECT_EQ(rig.undo().macroDepth(), 0);
    }

    AudioClipController& newClip()
    {
        auto* clip = dynamic_cast<AudioClipController*>(rig.arranger->clipFactory()->createClip("AudioClip"));
        EXPECT_NE(clip, nullptr);
        return *clip;
    }
    void play(const ClipController& clip, const QString& id) { setText(rig.clipState(clip, "SourceID"), id); }
    QString idOf(const AudioSourceController& source) { return QString::fromStdString(source.name()); }
    Property* sourceState(const AudioSourceController& source, const char* name)
    {
        return rig.map->property(source.path() + "/" + name).get();
    }
    /// A source node playing a new file `name` of the session.
    AudioSourceController& addSource(const QString& name)
    {
        const QString folder = text(rig.state("/Client/SessionFileManager/AudioFileFolderPath"));
        EXPECT_TRUE(mediatest::writeWav(QDir(folder).filePath(name), 1000));
        AudioSourceController* source = manager->createNamedAudioSource(name);
        setText(sourceState(*source, "FileName"), name);
        return *source;
    }
    /// A source node recording a take, which has found its start (or not).
    AudioSourceController& recording(bool started)
    {
        AudioSourceController* source = manager->createAudioSource();
        source->prepareRecording(1);
        source->startRecording(true);
        VEXAAudioRecorderDelegate* take = source->recorderDelegate();
        EXPECT_NE(take, nullptr);
        // A block as the audio thread hands it: loud from frame 10 on when
        // the take is to find its start.
        std::vector<float> input(64, 0.0f);
        if (started)
            std::fill(input.begin() + 10, input.end(), 0.9f);
        float* inputs[] = {input.data()};
        take->process(nullptr, 1, inputs, 0, nullptr, 64);
        EXPECT_EQ(take->isRecordThresholdHit(), started);
        return *source;
    }
    bool exists(const QString& id) { return manager->audioNode()->child(id.toStdString()) != nullptr; }
    void setSongTempo(double bpm)
    {
        qobject_cast<NormalizedFloatTranslator*>(rig.state("/Client/Conductor/Tempo")->translator())
            ->setUnnormalized(float(bpm));
    }
    /// Fits the source to the song as if its own tempo were `bpm`.
    void fit(AudioSourceController& source, double bpm)
    {
        setOn(sourceState(source, "FitTempo"), true);
        qobject_cast<NormalizedFloatTranslator*>(sourceState(source, "OriginalTempo")->translator())
            ->setUnnormalized(float(bpm));
    }
    void runTasks()
    {
        for (int tick = 0; tick < 100000 && taskManager && taskManager->startedCount() > 0; ++tick) {
            taskManager->idle();
            QCoreApplication::processEvents();
        }
    }

    varnel::test::TempDir dir;
    mediatest::CacheFolderScope cache;
    mediatest::FakeStretchScope fakeStretch;
    ArrangerRig rig;
    qel::refptr<Property> sessionFolder;
    qel::refptr<TaskManagerController> taskManager;
    qel::refptr<qelFileFormats> formats{new qelFileFormats};
    qel::refptr<SessionFileManager> manager;
};

TEST_F(AudioClip, ASourceIsCountedWhileTheClipPlaysItAndGivenBackAfter)
{
    AudioSourceController& a = addSource("a.wav");
    AudioSourceController& b = addSource("b.wav");
    const QString idA = idOf(a);
    const QString idB = idOf(b);
    AudioClipController& first = newClip();
    AudioClipController& second = newClip();
    play(first, idA);
    play(second, idB);
    EXPECT_EQ(a.users(), 1);
    EXPECT_EQ(first.audioSource(), a.audioSource());

    // Another source: the first one's use goes back, and a source no clip
    // plays leaves the session with its file.
    play(first, idB);
    EXPECT_FALSE(exists(idA));
    EXPECT_FALSE(entries(rig.state("/Client/SessionFileManager/RegisteredFiles")).contains("Audio Files/a.wav"));
    EXPECT_EQ(b.users(), 2);
    // An id without a source counts nothing, and gives nothing back later.
    AudioClipController& third = newClip();
    play(third, "Missing");
    rig.arranger->deleteClip(&third, true);
    EXPECT_EQ(b.users(), 2);

    rig.arranger->deleteClip(&first, true);
    EXPECT_EQ(b.users(), 1) << "a clip that goes gives its source back";
    rig.arranger->deleteClip(&second, true);
    EXPECT_FALSE(exists(idB));
}

TEST_F(AudioClip, AFreshRecordingStartsTheClipAtItsThresholdBeat)
{
    AudioSourceController& take = addSource("take.wav");
    setOn(rig.state("/Client/Arranger/Record"), true);
    AudioClipController& fresh = newClip();
    rig.setNumberOf(fresh, "EndBeat", -1.0);
    ASSERT_EQ(rig.numberOf(fresh, "EndBeat"), -1.0);
    play(fresh, idOf(take));
    setOn(rig.state("/Client/Arranger/Record"), false);
    setNumber(sourceState(take, "RecordThresholdHitBeat"), 12.0);
    for (const char* name : {"StartBeat", "EndBeat", "PlayStartBeat", "PlayEndBeat"})
        EXPECT_EQ(rig.numberOf(fresh, name), 12.0) << name;

    // A clip that has a length stays where it is.
    AudioSourceController& other = addSource("other.wav");
    AudioClipController& placed = newClip();
    rig.setNumberOf(placed, "EndBeat", 8.0);
    play(placed, idOf(other));
    setNumber(sourceState(other, "RecordThresholdHitBeat"), 12.0);
    EXPECT_EQ(rig.numberOf(placed, "StartBeat"), 0.0);
    EXPECT_EQ(rig.numberOf(placed, "EndBeat"), 8.0);
}

TEST_F(AudioClip, TheClipGrowsInWholeBarsWithItsRecording)
{
    const struct
    {
        const char* what;
        bool recorded;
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
        AudioSourceController& source = row.recorded ? recording(row.started)
                                                     : addSource(QString("file%1.wav").arg(++n));
        AudioClipController& clip = newClip();
        rig.setNumberOf(clip, "EndBeat", row.end);
        rig.setNumberOf(clip, "PlayEndBeat", row.end);
        play(clip, idOf(source));
        setNumber(sourceState(source, "LengthInBeats"), row.length);
        EXPECT_EQ(rig.numberOf(clip, "EndBeat"), row.grown) << row.what;
        EXPECT_EQ(rig.numberOf(clip, "PlayEndBeat"), row.grown) << row.what;
        if (VEXAAudioRecorderDelegate* take = source.recorderDelegate())
            take->stop();
        rig.arranger->deleteClip(&clip, true);
    }
}

/// Whether `command` or one of the steps inside it has the text `title`.
bool holds(const QUndoCommand* command, const QString& title)
{
    if (!command)
        return false;
    if (command->text() == title)
        return true;
    for (int i = 0; i < command->childCount(); ++i)
        if (holds(command->child(i), title))
            return true;
    return false;
}

TEST_F(AudioClip, AStretchRescalesTheFourBeatsAsOneUndoStep)
{
    AudioSourceController& loop = addSource("loop.wav");
    fit(loop, 100.0);
    AudioClipController& clip = newClip();
    play(clip, idOf(loop));
    rig.setNumberOf(clip, "StartBeat", 1.0);
    rig.setNumberOf(clip, "EndBeat", 5.0);
    rig.setNumberOf(clip, "PlayStartBeat", 1.0);
    rig.setNumberOf(clip, "PlayEndBeat", 3.0);
    const int steps = rig.undo().count();

    // The file's own tempo is twice the song's: it plays twice as long.
    fit(loop, 200.0);
    EXPECT_EQ(rig.numberOf(clip, "StartBeat"), 2.0);
    EXPECT_EQ(rig.numberOf(clip, "EndBeat"), 10.0);
    EXPECT_EQ(rig.numberOf(clip, "PlayStartBeat"), 2.0);
    EXPECT_EQ(rig.numberOf(clip, "PlayEndBeat"), 6.0);
    ASSERT_EQ(rig.undo().count(), steps + 1) << "the fit and the clips' rescale are one step";
    EXPECT_TRUE(holds(rig.undo().command(steps), "Changing Stretch factor"));
    auto* engine = static_cast<VEXAAudioClip*>(clip.engineClip());
    EXPECT_EQ(engine->playStartBeat(), 2.0);
    EXPECT_EQ(engine->playEndBeat(), 6.0);
    runTasks();

    rig.undo().undo();
    EXPECT_EQ(rig.numberOf(clip, "StartBeat"), 1.0);
    EXPECT_EQ(rig.numberOf(clip, "PlayEndBeat"), 3.0);
}

TEST_F(AudioClip, RepeatedRelativeStretchesEndAtTheStretchOfTheFile)
{
    // The file's own tempo 200, then 100, then 50 at a song tempo of 200:
    // twice the same relative ratio, a quarter in the end.
    setSongTempo(200.0);
    AudioSourceController& loop = addSource("loop.wav");
    fit(loop, 200.0);
    AudioClipController& clip = newClip();
    play(clip, idOf(loop));
    rig.setNumberOf(clip, "EndBeat", 16.0);
    rig.setNumberOf(clip, "PlayEndBeat", 16.0);
    fit(loop, 100.0);
    runTasks();
    fit(loop, 50.0);
    runTasks();
    EXPECT_DOUBLE_EQ(loop.ratio(), 0.25);
    EXPECT_EQ(rig.numberOf(clip, "PlayEndBeat"), 4.0);
    // A change announced once more scales nothing again.
    sourceState(loop, "StretchRatio")->notifyObservers();
    EXPECT_EQ(rig.numberOf(clip, "PlayEndBeat"), 4.0);
    EXPECT_EQ(rig.numberOf(clip, "EndBeat"), 4.0);
}

} // namespace
