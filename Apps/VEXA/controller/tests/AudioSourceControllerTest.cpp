// The audio-source node: fitting its file to the song tempo (ratios, the
// relative "StretchRatio" the clips apply, the stretch task and its end,
// one undo step), names taken from sessions, the recording callbacks and
// the threshold beat.

#include "MediaRig.h"

#include "AudioRecorder/ReadWriteWavSource.h"

#include "K7Engine/qvStreamInfo.h"
#include "qelBase/ByteOrder.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/MessageCapture.h"
#include "VEXAPlaybackTest/FixedRateDevice.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <chrono>
#include <functional>
#include <thread>

using mediatest::MediaRig;

namespace {

double number(MediaRig& rig, AudioSourceController& source, const char* name)
{
    return controllers::number(rig.sourceState(source, name));
}

QString text(MediaRig& rig, AudioSourceController& source, const char* name)
{
    return controllers::text(rig.sourceState(source, name));
}

void setFitTempo(MediaRig& rig, AudioSourceController& source, bool on)
{
    controllers::setOn(rig.sourceState(source, "FitTempo"), on);
}

// Compares pointers, so it tells which object feeds playback, not whether two files sound alike. A
// source without audio gives false, so a true result also proves that an audio source exists.
bool playsItsOwnFile(AudioSourceController& source)
{
    StretchableAudioSource* audio = source.audioSource();
    return audio && audio->streamedSource() == audio->fileSource();
}

/// Counts the notifications of one property.
struct Counter : Property::Observer
{
    // Counts every call, even when the value is the same as before; that is what lets a test see a
    // relative ratio announced twice.
    void stateChanged(Property*) override { ++count; }
    int count = 0;
};

} // namespace

// Each case gets a rig of its own, so the StretchRatio it starts from is not left over from the
// case before. The act runs first, then the state with a stretch still queued is checked, then the
// state after the tasks ran.
TEST(AudioSourceController, FitsItsFileToTheSongTempo)
{
    mediatest::FakeStretchScope fake;
    struct Case
    {
        const char* name;
        std::function<void(MediaRig&, AudioSourceController&)> act;
        bool stretching;    // a task is queued right after the act
        double ratio;       // after the tasks ran
        double stretchRatio;
        QString stretchedFile;
    };
    // Both tempos are in place before the switch goes on, so the switch alone asks for the
    // stretch. The inner function copies the two numbers because it runs long after this call has
    // returned.
    const auto fitAt = [](double song, double original) {
        return [song, original](MediaRig& rig, AudioSourceController& source) {
            rig.setSongTempo(song);
            rig.setOriginalTempo(source, original);
            setFitTempo(rig, source, true);
        };
    };
    // The ratio is the file's tempo over the song's: 100 / 120 = 0.833333. StretchRatio is the new
    // ratio over the one before, so switching off after 0.8 gives 1 / 0.8 = 1.25. A move of the
    // song tempo alone changes the ratio but leaves StretchRatio at the value of the last fit, 100
    // / 120 in the last two rows.
    const Case cases[] = {
        {"on, song 120 against 100", fitAt(120, 100), true, 100.0 / 120.0, 100.0 / 120.0, "0.833333_loop.wav"},
        {"on at the file's own tempo", fitAt(100, 100), false, 1.0, 1.0, ""},
        {"off after a fit at 0.8",
         [&](MediaRig& rig, AudioSourceController& source) {
             fitAt(125, 100)(rig, source);
             // Finishes the first stretch, so that the switch off meets a file already playing
             // stretched and not a task still waiting.
             rig.runTasks();
             setFitTempo(rig, source, false);
         },
         false, 1.0, 1.25, ""},
        {"song tempo back to the original",
         [&](MediaRig& rig, AudioSourceController& source) {
             fitAt(120, 100)(rig, source);
             rig.runTasks();
             rig.setSongTempo(100);
         },
         false, 1.0, 100.0 / 120.0, ""},
        {"song tempo moves while fitted",
         [&](MediaRig& rig, AudioSourceController& source) {
             fitAt(120, 100)(rig, source);
             rig.runTasks();
             rig.setSongTempo(125);
         },
         true, 0.8, 100.0 / 120.0, "0.8_loop.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaRig rig;
        AudioSourceController& source = rig.addSource("loop.wav", 1000);
        c.act(rig, source);
        // Has to be looked at before the tasks run, because a finished stretch is no longer
        // pending.
        EXPECT_EQ(source.pendingStretch() != nullptr, c.stretching);
        EXPECT_FALSE(rig.undo.isInMacro());
        // While the task waits, the frame count is a forecast: 1000 frames at 0.833333 give 833
        // after truncation, plus one is 834. The real length replaces it once the copy exists.
        if (c.stretching)
            EXPECT_EQ(controllers::integer(rig.sourceState(source, "StretchedNumFrames")),
                      int(std::trunc(1000 * source.ratio())) + 1);
        rig.runTasks();
        EXPECT_DOUBLE_EQ(source.ratio(), c.ratio);
        EXPECT_DOUBLE_EQ(number(rig, source, "StretchRatio"), c.stretchRatio);
        EXPECT_EQ(text(rig, source, "StretchedFileName"), c.stretchedFile);
        // An empty stretched name and playing the own file go together; one without the other
        // would mean the name and the sound disagree.
        EXPECT_EQ(playsItsOwnFile(source), c.stretchedFile.isEmpty());
        const QStringList registered = controllers::entries(rig.state("RegisteredFiles"));
        EXPECT_TRUE(registered.contains("Audio Files/loop.wav"));
        if (!c.stretchedFile.isEmpty()) {
            EXPECT_TRUE(registered.contains("Audio Files/" + c.stretchedFile)) << registered.join(", ").toStdString();
            EXPECT_EQ(controllers::normalized(rig.sourceState(source, "Processing")), 1.0f);
            // The file's own length, once it is there.
            EXPECT_EQ(controllers::integer(rig.sourceState(source, "StretchedNumFrames")),
                      source.audioSource()->length());
            EXPECT_NEAR(source.audioSource()->length(), 1000 * c.ratio, 1.0);
        }
    }
}

TEST(AudioSourceController, TempoValuesOfASessionFileGiveAFiniteRatio)
{
    // A session file's tempo states are bytes like any other: NaN keeps the
    // tempo the node had, an infinity or a huge value is the range's end,
    // as the conductor plays it.
    mediatest::FakeStretchScope fake;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* name;
        bool song; // else the file's own tempo
        float value; // the normalised value field as the file has it
        double ratio;
    };
    // The tempo range ends at 30 and 350, and the setup has song 120 and original 100. An infinite
    // song tempo therefore gives 100 / 350 and an infinite original 350 / 120, while the NaN rows
    // stay at 100 / 120.
    const Case cases[] = {
        {"song NaN", true, nan, 100.0 / 120.0},
        {"song infinite", true, inf, 100.0 / 350.0},
        {"song -infinite", true, -inf, 100.0 / 30.0},
        {"song 1e30", true, 1e30f, 100.0 / 350.0},
        {"original NaN", false, nan, 100.0 / 120.0},
        {"original infinite", false, inf, 350.0 / 120.0},
        {"original -1e30", false, -1e30f, 30.0 / 120.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaRig rig;
        AudioSourceController& source = rig.addSource("loop.wav", 1000);
        rig.setSongTempo(120);
        rig.setOriginalTempo(source, 100);
        setFitTempo(rig, source, true);
        rig.runTasks();
        Property* property = c.song ? rig.map->property("/Client/Conductor/Tempo").get()
                                    : rig.sourceState(source, "OriginalTempo");
        // The bytes are changed in a deep copy, so the property meets the new value only through
        // setState and not through memory it already holds.
        State state = property->copyState().deepCopy();
        // As saved: no change kind left in the header.
        NormalizedFloatTranslator::resetNonValueRelated(state);
        // Writes the raw little-endian float straight into the value field. Going through
        // setUnnormalized would not put these exact bytes into the state.
        qel::le::store<float>(state.mutableData() + NormalizedFloatTranslator::Value, c.value);
        property->setState(state, true);
        rig.runTasks();
        EXPECT_DOUBLE_EQ(source.ratio(), c.ratio);
        // Clips multiply their beats by this relative ratio, so one value that is not finite would
        // spoil their positions for good.
        EXPECT_TRUE(std::isfinite(number(rig, source, "StretchRatio")));
        EXPECT_TRUE(std::isfinite(source.tempo()));
    }
}

TEST(AudioSourceController, ASwitchOfFitTempoIsOneUndoStep)
{
    mediatest::FakeStretchScope fake;
    MediaRig rig;
    AudioSourceController& source = rig.addSource("loop.wav");
    rig.setSongTempo(120);
    rig.setOriginalTempo(source, 100);
    // Counted after the tempos are set, so steps they may have added do not blur the count for the
    // switch.
    const int steps = rig.undo.count();
    setFitTempo(rig, source, true);
    ASSERT_EQ(rig.undo.count(), steps + 1);
    EXPECT_EQ(rig.undo.text(steps), "Fit Tempo");
    EXPECT_FALSE(rig.undo.isInMacro());
    rig.runTasks();
    EXPECT_EQ(rig.undo.count(), steps + 1); // the stretch's end is no step
    // One undo has to take back the switch, the relative ratio and the stretched sound together.
    // StretchRatio returns to its old 1.0, not to the inverse 1.2 that a new relative step back
    // from 0.833333 would give.
    rig.undo.undo();

    EXPECT_FALSE(controllers::isOn(rig.sourceState(source, "FitTempo")));
    EXPECT_DOUBLE_EQ(number(rig, source, "StretchRatio"), 1.0);
    EXPECT_DOUBLE_EQ(source.ratio(), 1.0);
    EXPECT_TRUE(playsItsOwnFile(source));
}

// The relative ratio can come out equal twice running, and clips must still hear of both changes
// or they would scale once too few. No task runs in between, so the second ratio builds on the one
// last asked for, not on a finished stretch: 50 / 200 over 100 / 200 is 0.5, and 0.25 in all.
TEST(AudioSourceController, ARepeatedRelativeRatioStillReachesTheClips)
{
    mediatest::FakeStretchScope fake;
    MediaRig rig;
    rig.setSongTempo(200);
    AudioSourceController& source = rig.addSource("loop.wav");
    setFitTempo(rig, source, true);
    Counter clips;
    // Added after the switch went on, so that only the two tempo changes below are counted.
    rig.sourceState(source, "StretchRatio")->addObserver(&clips, false);

    rig.setOriginalTempo(source, 100);
    rig.setOriginalTempo(source, 50);
    EXPECT_EQ(clips.count, 2);
    EXPECT_DOUBLE_EQ(number(rig, source, "StretchRatio"), 0.5);
    EXPECT_DOUBLE_EQ(source.ratio(), 0.25);
    EXPECT_FALSE(rig.undo.isInMacro());
    // The counter is declared after the rig and so is destroyed first; it must be off the property
    // by then.
    rig.sourceState(source, "StretchRatio")->removeObserver(&clips);
}

TEST(AudioSourceController, AFailedStretchFreesTheControlsAndKeepsPlayingTheFile)
{
    mediatest::FakeStretchScope fake({1, 0, -1});
    MediaRig rig;
    AudioSourceController& source = rig.addSource("loop.wav");
    rig.setSongTempo(120);
    rig.setOriginalTempo(source, 100);
    setFitTempo(rig, source, true);
    ASSERT_NE(source.pendingStretch(), nullptr);
    // One idle is enough to report the start but not the end, which leaves a moment to see the
    // controls locked. These are the three values the ratio depends on.
    rig.taskManager->idle(); // the start is reported
    Property* tempoControls[] = {rig.map->property("/Client/Conductor/Tempo").get(),
                                 rig.sourceState(source, "OriginalTempo"), rig.sourceState(source, "FitTempo")};
    for (Property* control : tempoControls)
        EXPECT_FALSE(controllers::isEditable(control));

    // Must exist before the tasks run, since the failure is reported during that run.
    varnel::test::MessageCapture messages;
    rig.runTasks();
    for (Property* control : tempoControls)
        EXPECT_TRUE(controllers::isEditable(control));
    // Processing ends at 1 after a failure just as after a success, so it does not tell the two
    // apart; the empty stretched name does.
    EXPECT_EQ(controllers::normalized(rig.sourceState(source, "Processing")), 1.0f);
    EXPECT_EQ(text(rig, source, "StretchedFileName"), "");
    EXPECT_TRUE(playsItsOwnFile(source));
    EXPECT_EQ(source.pendingStretch(), nullptr);
    EXPECT_FALSE(rig.undo.isInMacro());
    EXPECT_FALSE(messages.matching({"Could not fit", "loop.wav"}).isEmpty());
}

TEST(AudioSourceController, AStretchedCopyAlreadyThereIsUsedInsteadOfANewStretch)
{
    mediatest::FakeStretchScope fake;
    MediaRig rig;
    AudioSourceController& source = rig.addSource("loop.wav", 1000);
    // The copy is found by name alone: the ratio with six digits, an underscore and the file name.
    // 834 is the length a stretch of 1000 frames would be given, 833 plus one.
    ASSERT_TRUE(mediatest::writeWav(rig.audioFile("0.833333_loop.wav"), 834));
    rig.setSongTempo(120);
    rig.setOriginalTempo(source, 100);
    setFitTempo(rig, source, true);
    // No tasks are run in this test: the copy has to be taken over during the switch itself.
    EXPECT_EQ(source.pendingStretch(), nullptr);
    EXPECT_EQ(text(rig, source, "StretchedFileName"), "0.833333_loop.wav");
    EXPECT_EQ(source.audioSource()->length(), 834);
}

TEST(AudioSourceController, NamesFromASessionFileStayInsideTheAudioFolder)
{
    struct Case
    {
        QString stored;
        bool plays; // the file "x.wav" of the session's audio folder
    };
    // Only the last part of a stored name counts, with either kind of slash as separator. When
    // that part is "..", no file name is left and the source gets no audio.
    for (const Case& c : {Case{"x.wav", true}, Case{"../../x.wav", true}, Case{"sub/x.wav", true},
                          Case{"C:\\Music\\x.wav", true}, Case{"..", false}, Case{"Audio Files/..", false}}) {
        SCOPED_TRACE(c.stored.toStdString());
        MediaRig rig;
        // The two files share a name but differ in length, so 500 or 700 frames tells which of
        // them was opened.
        ASSERT_TRUE(mediatest::writeWav(rig.audioFile("x.wav"), 500));
        ASSERT_TRUE(mediatest::writeWav(rig.dir.filePath("x.wav"), 700)); // outside the session
        AudioSourceController* source = rig.manager->createNamedAudioSource("id");
        controllers::setText(rig.sourceState(*source, "FileName"), c.stored);
        ASSERT_EQ(source->audioSource() != nullptr, c.plays);
        if (c.plays)
            EXPECT_EQ(source->audioSource()->length(), 500);
    }
    // The stretched file's name is cut down the same way.
    MediaRig rig;
    AudioSourceController& source = rig.addSource("y.wav", 500);
    ASSERT_TRUE(mediatest::writeWav(rig.audioFile("0.5_y.wav"), 251));
    // Setting the name alone is enough to play that file, with no fit and no task: the length
    // becomes the 251 frames of the copy.
    controllers::setText(rig.sourceState(source, "StretchedFileName"), "../../0.5_y.wav");
    EXPECT_EQ(source.audioSource()->length(), 251);
    EXPECT_TRUE(controllers::entries(rig.state("RegisteredFiles")).contains("Audio Files/0.5_y.wav"));
}

TEST(AudioSourceController, AMissingFileMakesADummy)
{
    MediaRig rig;
    AudioSourceController* source = rig.manager->createNamedAudioSource("gone");
    controllers::setText(rig.sourceState(*source, "FileName"), "gone.wav");
    EXPECT_TRUE(controllers::isOn(rig.sourceState(*source, "Dummy")));
    EXPECT_EQ(controllers::integer(rig.sourceState(*source, "NumFrames")), 0);
    // A missing file has length 0, unlike the -1 of a take whose length is not known yet.
    EXPECT_EQ(controllers::number(rig.sourceState(*source, "LengthInBeats")), 0.0);
    EXPECT_TRUE(rig.manager->hasMissingAudioFiles());
}

TEST(AudioSourceController, TheThresholdBeatIsTheStartOfItsBar)
{
    struct Case
    {
        double began;   // song beat at the take's first block
        double hitBeat; // beats into the file where the input crossed
        double expected; // beats into the file; before it when the bar began earlier
    };
    // The hit is placed in the song, taken down to its bar of 4 beats, and turned back into beats
    // of the file. Began 6 and hit 3 is song beat 9, bar start 8, so 2. Began 2 and hit 1 is beat
    // 3, bar start 0, so -2.
    for (const Case& c : {Case{6, 3, 2}, Case{0, 3, 0}, Case{0, 5, 4}, Case{2, 1, -2}}) {
        SCOPED_TRACE(c.began);
        MediaRig rig;
        qvStreamInfo* info = rig.conductor->getStreamInfo();
        // A thousand samples make one beat, so the hit at beat 3 is reported below as frame 3000.
        info->setBeatsPerSample(1.0 / 1000.0);
        info->setBarLength(4.0);
        info->setPosition(c.began);
        // As the audio thread does at its block boundaries.
        rig.conductor->publishStream();
        AudioSourceController* source = rig.manager->createAudioSource();
        source->prepareRecording(1);
        EXPECT_EQ(text(rig, *source, "FileName"), QString::fromStdString(source->name()) + ".wav");
        EXPECT_TRUE(controllers::isOn(rig.sourceState(*source, "FitTempo")));
        // Preparing a take turns the fit on, but there is no recorded file to stretch yet, so
        // nothing may be queued.
        EXPECT_EQ(source->pendingStretch(), nullptr);
        auto* recorder = dynamic_cast<ReadWriteWavSource*>(source->audioSource());
        ASSERT_NE(recorder, nullptr);
        source->startRecording(false);
        std::vector<float> input(64, 0.0f);
        float* inputs[] = {input.data()};
        // One silent block makes the take begin, which fixes the song beat it counts from; the
        // threshold hit is then reported by hand.
        recorder->process(nullptr, 1, inputs, 0, nullptr, 64);

        source->onRecordedFrames(2000);
        EXPECT_DOUBLE_EQ(number(rig, *source, "LengthInBeats"), -1.0); // no start yet
        source->onRecordThresholdHit(int(c.hitBeat * 1000));
        EXPECT_DOUBLE_EQ(number(rig, *source, "RecordThresholdHitBeat"), c.expected);
        // The length covers the whole file, including frames before the hit. At a rate of 44100
        // this is one second, so tempo / 60 beats.
        source->onRecordedFrames(44100);
        EXPECT_EQ(controllers::integer(rig.sourceState(*source, "NumFrames")), 44100);
        EXPECT_NEAR(number(rig, *source, "LengthInBeats"), 44100.0 / recorder->sampleRate() * source->tempo() / 60.0,
                    1e-4);
        source->stopRecording();
    }
}

TEST(AudioSourceController, ATakePreparedWhileABlockBeginsTakesTheLastPublishedRate)
{
    // The audio thread is held in a block whose new rate it has written but
    // not yet published: a take prepared meanwhile on the GUI thread gets
    // the rate of the last whole block, never one half begun.
    MediaRig rig;
    const qel::refptr<mixertest::FixedRateDevice> device(new mixertest::FixedRateDevice("Audio::Test", 48000, 256));
    std::atomic<bool> reached{false};
    std::atomic<bool> released{false};
    // Waits with a limit, so a thread that never gets there fails the test and does not hang it.
    const auto within5s = [](const std::atomic<bool>& flag) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!flag.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return flag.load();
    };
    // Runs on the audio thread. The exchange lets only the first arrival at this point stop; later
    // ones find the flag set and pass.
    rig.conductor->pausePoints().set([&](VEXAConductor::PausePoint point) {
        if (point != VEXAConductor::PausePoint::StreamWritten || reached.exchange(true))
            return;
        within5s(released);
    });
    // The first function raises the release flag, so that leaving early at the assertion below
    // need not keep the held thread waiting. The flags and the device are declared earlier and
    // outlive the thread.
    varnel::test::JoinedThread audio([&] { released = true; }, [&] {
        rig.conductor->beginBlock(device.get(), 2, 2, 256);
        rig.conductor->endBlock(256);
    });
    ASSERT_TRUE(within5s(reached));
    AudioSourceController* during = rig.manager->createAudioSource();
    during->prepareRecording(1);
    released = true;
    // The block has to be over before the callback is cleared and before the second take is
    // prepared, which expects the new rate to be published.
    audio.join();
    rig.conductor->pausePoints().set({});
    // Gives 0 when there is no recorder, so the comparison fails without a null pointer being
    // followed.
    const auto rateOf = [](AudioSourceController* source) {
        auto* recorder = dynamic_cast<ReadWriteWavSource*>(source->audioSource());
        return recorder ? recorder->sampleRate() : 0;
    };
    EXPECT_EQ(rateOf(during), 44100);

    AudioSourceController* after = rig.manager->createAudioSource();
    after->prepareRecording(1);
    EXPECT_EQ(rateOf(after), 48000);
}

TEST(AudioSourceController, ATakeRegistersItsFileAndADiscardedTakeLeaves)
{
    MediaRig rig;
    AudioSourceController* kept = rig.manager->createAudioSource();
    kept->prepareRecording(2);
    kept->onRecordingFileCreated(rig.audioFile(QString::fromStdString(kept->name()) + ".wav"));
    EXPECT_TRUE(controllers::entries(rig.state("RegisteredFiles"))
                    .contains("Audio Files/" + QString::fromStdString(kept->name()) + ".wav"));

    AudioSourceController* discarded = rig.manager->createAudioSource();
    // The name is copied first, because the node leaves the session with the discard and is not
    // touched again afterwards.
    const std::string id = discarded->name();
    discarded->prepareRecording(2);
    discarded->discardFromSessionFileManager();
    EXPECT_FALSE(rig.manager->audioNode()->hasChild(id));
    EXPECT_EQ(rig.manager->audioSources().size(), 1u);
}

// No fake engine is set up here, so the real stretch runs. 125 over 100 makes the file 1.25 times
// as long; mere resampling would do that too but drop 440 Hz to 352, far outside the one percent
// allowed.
TEST(AudioSourceController, RubberBandFitsASineToTheTempoAndKeepsItsPitch)
{
    MediaRig rig;
    const int frames = 22050;
    ASSERT_TRUE(mediatest::writeWav(rig.audioFile("sine.wav"), frames, 2, 44100, 440.0));
    AudioSourceController* source = rig.manager->createNamedAudioSource("sine.wav");
    controllers::setText(rig.sourceState(*source, "FileName"), "sine.wav");
    rig.setSongTempo(100);
    rig.setOriginalTempo(*source, 125);
    setFitTempo(rig, *source, true);
    rig.runTasks();
    ASSERT_EQ(text(rig, *source, "StretchedFileName"), "1.25_sine.wav");

    qel::refptr<wavFileReader> reader(
        new wavFileReader(std::filesystem::u8path(rig.audioFile("1.25_sine.wav").toStdString())));
    const int stretched = reader->lengthInFrames();
    EXPECT_NEAR(stretched, frames * 1.25, 1.0);
    // Two channels are interleaved, so frame f has its left sample at 2 * f and the next left
    // sample at 2 * f + 2.
    std::vector<float> samples(size_t(stretched) * 2);
    reader->read(samples.data(), 0, int(samples.size()));
    // Rising zero crossings of the left channel over the steady middle.
    const int from = stretched / 4;
    const int to = 3 * stretched / 4;
    int first = -1;
    int last = -1;
    int crossings = 0;
    for (int f = from; f < to; ++f) {
        if (samples[size_t(2 * f)] <= 0.0f && samples[size_t(2 * f + 2)] > 0.0f) {
            if (first < 0)
                first = f;
            last = f;
            ++crossings;
        }
    }
    // Also guards the division below, where first and last must differ.
    ASSERT_GT(crossings, 10);
    // The crossings enclose one period fewer than their count, hence the minus one.
    const double frequency = (crossings - 1) * 44100.0 / (last - first);
    EXPECT_NEAR(frequency, 440.0, 440.0 * 0.01);
}
