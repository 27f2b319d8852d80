// The conductor: per-block transport flags over a scripted run, the play and
// record counts, start positions, the largest block size, its properties,
// and the two queues, with the audio thread running where the hand-over
// between threads matters.
#include "PlaybackTestRig.h"

#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "TestSupport/Gate.h"
#include "TestSupport/AllocationCounter.h"
#include "TestSupport/WorkerFailures.h"
#include "qelBase/Refusals.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace conductortest {

using playbacktest::ConductorRig;
using playbacktest::MessageCapture;

constexpr uint32_t kStopped = qelPlugin::TransportStopped;
constexpr uint32_t kStarted = qelPlugin::TransportStarted;
constexpr uint32_t kRelocated = qelPlugin::PositionJumped;
constexpr uint32_t kTempo = qelPlugin::TempoChanged;
constexpr uint32_t kSignature = qelPlugin::SignatureChanged;

double beatsOf(double frames, double rate, double bpm)
{
    return frames * bpm / (rate * 60.0);
}

// One row per block of a scripted run: what the user or the program does
// before the block, the block, and what the block reports.
struct BlockStep
{
    const char* what;
    std::function<void(ConductorRig&)> before;
    unsigned frames;
    uint32_t flags;
    bool formatChanged;
    double barLength;
    bool playing;
};

TEST(VEXAConductor, TransportFlagsFollowAScriptedRun)
{
    ConductorRig rig(44100);
    const auto nothing = [](ConductorRig&) {};
    const std::vector<BlockStep> steps = {
        {"first block: the device's rate and the posted signature", nothing, 512, kSignature, true, 4.0, false},
        {"nothing happens", nothing, 512, 0, false, 4.0, false},
        {"start: from the bar origin, 1024 frames back",
         [](ConductorRig& r) { EXPECT_TRUE(r.conductor->startPlayback(0.0f)); }, 512, kStarted | kRelocated, false,
         4.0, true},
        {"a second start only counts", [](ConductorRig& r) { EXPECT_FALSE(r.conductor->startPlayback(0.0f)); },
         512, 0, false, 4.0, true},
        {"one stop of two starts", [](ConductorRig& r) { r.conductor->stopPlayback(); }, 512, 0, false, 4.0, true},
        {"the second stop", [](ConductorRig& r) { r.conductor->stopPlayback(); }, 512, kStopped, false, 4.0, false},
        {"a stop without a start", [](ConductorRig& r) { r.conductor->stopPlayback(); }, 512, 0, false, 4.0, false},
        {"tempo 120 -> 90", [](ConductorRig& r) { r.setTempo(90.0f); }, 512, kTempo, false, 4.0, false},
        {"tempo 90 again", [](ConductorRig& r) { r.setTempo(90.0f); }, 512, 0, false, 4.0, false},
        {"4/4 -> 6/8", [](ConductorRig& r) { r.setSignature("6/8"); }, 512, kSignature, false, 3.0, false},
        {"a longer block", nothing, 2048, 0, true, 3.0, false},
        {"a shorter block again", nothing, 512, 0, false, 3.0, false},
        {"a prepare request", [](ConductorRig& r) { r.conductor->requestPrepare(); }, 512, 0, true, 3.0, false},
        {"the device changes its rate", [](ConductorRig& r) { r.device->setSampleRate(48000); }, 512, 0, true, 3.0,
         false},
        {"a new rate with a new tempo: only the format change shows",
         [](ConductorRig& r) {
             r.device->setSampleRate(44100);
             r.setTempo(100.0f);
         },
         512, 0, true, 3.0, false},
    };

    for (const BlockStep& step : steps) {
        SCOPED_TRACE(step.what);
        step.before(rig);
        bool formatChanged = false;
        const uint32_t flags = rig.block(step.frames, [&](int) {
            formatChanged = rig.conductor->hasFormatChanged();
            EXPECT_EQ(rig.conductor->hasTransportChanged(), rig.conductor->getTransportFlags() != 0);
            EXPECT_EQ(rig.conductor->playsInBlock(), step.playing);
        });
        EXPECT_EQ(flags, step.flags);
        EXPECT_EQ(formatChanged, step.formatChanged);
        EXPECT_DOUBLE_EQ(rig.stream().barLength(), step.barLength);
        EXPECT_EQ(rig.stream().isPlaying(), step.playing);
    }
    EXPECT_EQ(rig.stream().blockSize(), 2048) << "the block size never shrinks";
    EXPECT_EQ(rig.stream().tempo(), 100.0);
    EXPECT_FLOAT_EQ(float(rig.stream().sampleRate()), 44100.0f);
}

TEST(VEXAConductor, ARelocationReportsHowFarThePositionJumped)
{
    ConductorRig rig(44100);
    rig.block(512);
    rig.block(512);
    rig.stream().setBeatOrigin(8.0);
    ASSERT_TRUE(rig.conductor->startPlayback(0.0f));
    rig.block(256, [&](int) {
        EXPECT_DOUBLE_EQ(rig.conductor->getRelocationDelta(), beatsOf(1024, 44100, 120) - 8.0);
        EXPECT_DOUBLE_EQ(rig.stream().position(), 8.0);
    });
    rig.block(256, [&](int) { EXPECT_EQ(rig.conductor->getRelocationDelta(), 0.0); });
}

TEST(VEXAConductor, AJumpIsARelocationOnlyBeyondFiveThousandthsOfABeat)
{
    struct Row
    {
        double jump;
        uint32_t flags;
    };
    for (const Row row : {Row{0.005, 0u}, Row{-0.005, 0u}, Row{0.0051, kRelocated}, Row{-0.0051, kRelocated}}) {
        SCOPED_TRACE(row.jump);
        ConductorRig rig;
        rig.stream().setPosition(row.jump); // the last block ended at 0
        EXPECT_EQ(rig.block(256) & kRelocated, row.flags);
    }
}

TEST(VEXAConductor, PlayAndRecordCountsNeverGoNegative)
{
    ConductorRig rig;
    VEXAConductor& c = *rig.conductor;
    c.stopPlayback();
    c.stopRecordPlayback();
    EXPECT_EQ(c.playCount(), 0);
    EXPECT_EQ(c.recordCount(), 0);
    EXPECT_EQ(rig.block(256) & (kStopped | kStarted), 0u) << "a stop without a start changes nothing";

    EXPECT_TRUE(c.startRecordPlayback());
    EXPECT_FALSE(c.startPlayback(0.0f));
    EXPECT_EQ(c.playCount(), 2);
    EXPECT_EQ(c.recordCount(), 1);
    c.stopRecordPlayback();
    c.stopRecordPlayback();
    EXPECT_EQ(c.recordCount(), 0);
    EXPECT_EQ(c.playCount(), 0);
    EXPECT_FALSE(c.isPlaying());
    EXPECT_TRUE(c.startPlayback(0.0f)) << "counting starts again from 0";
}

TEST(VEXAConductor, AStartPositionCountsFromTheBarOrigin)
{
    struct Row
    {
        float offset;
        double position;
    };
    for (const Row row : {Row{0.0f, 8.0}, Row{2.0f, 10.0}, Row{-0.5f, 7.5}, Row{-1.0f, 8.0}, Row{-5.0f, 8.0}}) {
        SCOPED_TRACE(row.offset);
        ConductorRig rig;
        rig.block(256); // applies the first signature, which resets the origin
        rig.stream().setBeatOrigin(8.0);
        ASSERT_TRUE(rig.conductor->startPlayback(row.offset));
        rig.block(256, [&](int) { EXPECT_DOUBLE_EQ(rig.stream().position(), row.position); });
    }
}

// A MIDI processor starts playback on the audio thread, inside the block:
// the position moves at once, and the client's second beginBlock reports it.
TEST(VEXAConductor, AStartOnTheAudioThreadTakesEffectInTheSameBlock)
{
    ConductorRig rig;
    rig.block(256);
    rig.stream().setBeatOrigin(4.0);
    rig.block(256, [&](int) {
        ASSERT_FALSE(rig.conductor->hasTransportChanged());
        EXPECT_TRUE(rig.conductor->startPlayback(1.0f));
        EXPECT_TRUE(rig.conductor->hasTransportChanged());
        EXPECT_DOUBLE_EQ(rig.stream().position(), 5.0);
        EXPECT_TRUE(rig.conductor->beginBlock(rig.device.get(), 2, 2, 256));
        EXPECT_EQ(rig.conductor->getTransportFlags(), kStarted | kRelocated);
        EXPECT_TRUE(rig.stream().isPlaying());
    });
}

/// Holds the thread that logs a play count inside the log line until the
/// test lets it go: the moment between raising the count and returning.
struct PlayCountLogHold
{
    PlayCountLogHold() { s_previous = qInstallMessageHandler(&PlayCountLogHold::handle); }
    ~PlayCountLogHold() { qInstallMessageHandler(s_previous); }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (!message.contains("PlayCount is"))
            return;
        s_inside.store(true);
        EXPECT_TRUE(varnel::test::spinUntil([] { return s_release.load(); })) << "the start was never let go";
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline std::atomic<bool> s_inside{false};
    static inline std::atomic<bool> s_release{false};
};

// The GUI thread starts the transport while the audio thread runs a block
// right after the count went up (the GUI thread still inside the start):
// that block already plays from the start position, and the next one does
// not jump there again.
TEST(VEXAConductor, ABlockRunningDuringAStartFromAnotherThreadPlaysFromTheStartPosition)
{
    ConductorRig rig;
    rig.block(256);
    rig.block(256);
    rig.stream().setBeatOrigin(8.0);
    PlayCountLogHold hold;
    std::thread gui([&] { rig.conductor->startPlayback(1.0f); });
    EXPECT_TRUE(varnel::test::spinUntil([] { return PlayCountLogHold::s_inside.load(); }))
        << "the start never raised the count";

    double startedAt = -1.0;
    const uint32_t first = rig.block(256, [&](int) { startedAt = rig.stream().position(); });
    PlayCountLogHold::s_release.store(true);
    gui.join();
    EXPECT_EQ(first & kStarted, kStarted);
    EXPECT_DOUBLE_EQ(startedAt, 9.0) << "the first playing block began where the transport was";
    EXPECT_EQ(rig.block(256) & kRelocated, 0u) << "the transport jumped after it had started";
}

// Other threads read the figures the audio thread published. The audio
// thread is held half-way through publishing a new device rate (the
// samples-per-beat words written, the rate not yet): a reader meanwhile
// gets the new figures whole once the publish ends, never a mix.
TEST(VEXAConductor, AReaderMeetingAHalfDonePublishGetsTheFiguresWhole)
{
    ConductorRig rig(44100);
    rig.block(256);
    const VEXAConductor::StreamFigures before = rig.conductor->publishedStream();
    EXPECT_EQ(before.sampleRate, 44100.0f);
    EXPECT_DOUBLE_EQ(before.position, rig.stream().position());

    rig.device->setSampleRate(48000);
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    rig.conductor->pausePoints().set([&](VEXAConductor::PausePoint point) {
        if (point != VEXAConductor::PausePoint::HalfPublished || held.exchange(true))
            return;
        EXPECT_TRUE(varnel::test::spinUntil([&] { return released.load(); })) << "the audio thread was never let go";
    });
    std::thread audio([&] { rig.block(256); });
    EXPECT_TRUE(varnel::test::spinUntil([&] { return held.load(); })) << "the audio thread never published";
    VEXAConductor::StreamFigures seen;
    std::atomic<bool> read{false};
    std::thread gui([&] {
        seen = rig.conductor->publishedStream();
        read.store(true);
    });
    // Time for the reader to meet the half-done publish.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(read.load()) << "read while a publish was half done";
    released.store(true);
    gui.join();
    audio.join();
    rig.conductor->pausePoints().set({});
    EXPECT_EQ(seen.sampleRate, 48000.0f);
    EXPECT_DOUBLE_EQ(seen.samplesPerBeat, 24000.0);
    EXPECT_DOUBLE_EQ(seen.beatsPerSample * seen.sampleRate * 60.0, 120.0);
    // The block's end published its position.
    EXPECT_DOUBLE_EQ(rig.conductor->publishedStream().position, rig.stream().position());
}

TEST(VEXAConductor, TheLargestBlockIsPublishedOncePerWindowOf101Blocks)
{
    ConductorRig rig;
    for (int i = 0; i < 100; ++i)
        rig.block(256);
    EXPECT_EQ(rig.conductor->getMaxBlockSize(), 0);
    rig.block(256);
    EXPECT_EQ(rig.conductor->getMaxBlockSize(), 256);

    rig.block(1024);
    for (int i = 0; i < 99; ++i)
        rig.block(128);
    EXPECT_EQ(rig.conductor->getMaxBlockSize(), 256) << "the window is not complete";
    rig.block(128);
    EXPECT_EQ(rig.conductor->getMaxBlockSize(), 1024);
}

TEST(VEXAConductor, PropertiesStartAtTheirDefaultsAndAreSaved)
{
    ConductorRig rig;
    const auto stringOf = [&](const char* name) { return rig.property(name)->translator()->string(); };
    EXPECT_EQ(rig.conductor->path(), "/Client/Conductor");
    EXPECT_EQ(stringOf("Signature"), "4/4");
    EXPECT_EQ(stringOf("ScaleType"), "Maj.");
    EXPECT_EQ(stringOf("ScaleRoot"), "C");
    EXPECT_EQ(stringOf("Tempo"), "120");
    EXPECT_EQ(stringOf("Swing"), "0%");
    EXPECT_TRUE(qobject_cast<TwoStateTranslator*>(rig.property("SnapGridMode")->translator())->state());
    EXPECT_EQ(qobject_cast<StringListTranslator*>(rig.property("ScaleRoot")->translator())->numStrings(), 12);
    EXPECT_EQ(qobject_cast<StringListTranslator*>(rig.property("Signature")->translator())->numStrings(), 11);

    const QStringList listed = ChildListTranslator::namesOf(rig.conductor->childrenProperty()->state());
    for (const char* name : {"Signature", "SnapGridMode", "Swing", "ScaleType", "ScaleRoot", "Tempo"})
        EXPECT_TRUE(listed.contains(name)) << name << " is saved with the session";
    EXPECT_TRUE(ChildListTranslator::namesOf(rig.client.childrenProperty()->state()).contains("Conductor"));

    rig.setSwingPercent(50.0f);
    EXPECT_FLOAT_EQ(rig.conductor->getSwing(), 0.5f) << "swing needs no block";
}

// A session restores the properties before the conductor exists: its values
// win over the defaults and reach the stream with the first block.
TEST(VEXAConductor, ARestoredTempoAndSignatureReachTheFirstBlock)
{
    ConductorRig first;
    first.setTempo(90.0f);
    first.setSignature("7/8");
    qel::refptr<Property> tempo(first.property("Tempo"));
    qel::refptr<Property> signature(first.property("Signature"));
    first.conductor->clearQueues();
    first.conductor = nullptr;

    qel::refptr<VEXAConductor> second(new VEXAConductor(&first.client, "Conductor", first.map.get(), true));
    second->beginBlock(first.device.get(), 2, 2, 256);
    EXPECT_EQ(second->getTransportFlags(), kSignature);
    EXPECT_EQ(second->getStreamInfo()->tempo(), 90.0);
    EXPECT_DOUBLE_EQ(second->getStreamInfo()->barLength(), 3.5);
    second->endBlock(256);
    second->clearQueues();
}

TEST(VEXAConductor, ASignatureThatIsNoSignatureIsRefused)
{
    ConductorRig rig;
    rig.block(256);
    MessageCapture log;
    // Past 32 the arranger's grid cannot draw a bar's beats.
    for (const char* text : {"6-8", "6/8/1", "x/8", "4/0", "/4", "", "2147483647/1", "33/4", "4/64"})
        rig.conductor->setSignatureByString(text, false);
    EXPECT_EQ(log.warnings().size(), 9);
    EXPECT_TRUE(log.warnings().value(0).contains("The Signature 6-8 is malformed"));
    EXPECT_EQ(rig.block(256), 0u) << "nothing was posted";
    EXPECT_DOUBLE_EQ(rig.stream().barLength(), 4.0);

    rig.conductor->setSignatureByString("6/8", true);
    EXPECT_DOUBLE_EQ(rig.stream().barLength(), 3.0) << "immediate: at once, for session loading";
}

TEST(VEXAConductor, AListOfSignaturesNamingNoSignatureGivesWayToTheProgramsOwnAtCommonTime)
{
    ConductorRig rig;
    rig.setSignature("7/8");
    rig.block(256);
    for (const char* text : {"2147483647/1", "33/4", "1/0"}) {
        SCOPED_TRACE(text);
        MessageCapture log;
        rig.property("Signature")->setState(StringListTranslator::createInitialState(0, 0, QStringList{QString::fromLatin1(text)}), true);
        EXPECT_EQ(log.matching({QStringLiteral("The Signature %1 is no signature").arg(text), "the song is in 4/4"})
                      .size(),
                  1)
            << log.messages().join('\n').toStdString();
        EXPECT_EQ(log.warnings().size(), 1) << log.messages().join('\n').toStdString();
        auto* list = qobject_cast<StringListTranslator*>(rig.property("Signature")->translator());
        EXPECT_EQ(list->string(), "4/4");
        EXPECT_EQ(list->numStrings(), 11);
        rig.block(256);
        EXPECT_DOUBLE_EQ(rig.stream().barLength(), 4.0);
        rig.setSignature("7/8");
        rig.block(256);
    }
}

TEST(VEXAConductor, ASongsOwnTempoRangeGivesWayToTheProgramsAtTheTempoPlayed)
{
    ConductorRig rig;
    rig.setTempo(90.0f);
    rig.block(256);
    const struct
    {
        const char* what;
        float value;
        float minimum;
        float maximum;
        const char* warned;
        float played;
    } rows[] = {
        {"a range to 1e30, at its top", 1.0f, 30.0f, 1e30f,
         "The Tempo's range of 30 to 1e+30 is not the program's 30 to 350: the song is at 350", 350.0f},
        {"a range from 0 to 1000, at 100", 0.1f, 0.0f, 1000.0f,
         "The Tempo's range of 0 to 1000 is not the program's 30 to 350: the song is at 100", 100.0f},
        {"a range from 0 to 1000, at no number", std::nanf(""), 0.0f, 1000.0f, "the song is at 120", 120.0f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MessageCapture log;
        rig.property("Tempo")->setState(NormalizedFloatTranslator::createInitialState(row.value, 0.0f, row.minimum,
                                                                                      row.maximum, 1.0f, "%.0f",
                                                                                      NormalizedCurve::Linear),
                                        true);
        EXPECT_EQ(log.matching({row.warned}).size(), 1) << log.messages().join('\n').toStdString();
        EXPECT_EQ(log.warnings().size(), 1) << log.messages().join('\n').toStdString();
        auto* tempo = qobject_cast<NormalizedFloatTranslator*>(rig.property("Tempo")->translator());
        EXPECT_NEAR(tempo->unnormalized(), row.played, 0.001);
        EXPECT_EQ(tempo->minimum(), 30.0f);
        EXPECT_EQ(tempo->maximum(), 350.0f);
        rig.block(256);
        EXPECT_NEAR(rig.stream().tempo(), row.played, 0.001);
        rig.setTempo(90.0f);
        rig.block(256);
    }
}

// A song's Swing or Tempo that is no number in its range is refused where
// the conductor reads it, once, for the song's open to tell: the swing
// goes back to none, the tempo to the one played (120 for no number, the
// end it passes otherwise), and the state holds what plays, so the MIDI
// file and the audio read one value.
TEST(VEXAConductor, ASwingOrTempoOutsideItsRangeIsRefusedOnceAndTheStateHoldsWhatPlays)
{
    const float nan = std::nanf("");
    const float inf = INFINITY;
    const struct
    {
        const char* what;
        const char* name;
        float value; // normalised
        const char* refused; // empty: taken
        float shown; // normalised afterwards
    } rows[] = {
        {"a swing of no number", "Swing", nan, "The Swing of nan is not from 0 to 1: the song has none", 0.0f},
        {"an infinite swing", "Swing", inf, "The Swing of inf is not from 0 to 1: the song has none", 0.0f},
        {"a swing below none", "Swing", -inf, "The Swing of -inf is not from 0 to 1: the song has none", 0.0f},
        {"a swing past full", "Swing", 1.5f, "The Swing of 1.5 is not from 0 to 1: the song has none", 0.0f},
        {"a full swing", "Swing", 1.0f, "", 1.0f},
        {"a tempo of no number", "Tempo", nan, "The Tempo of nan is not from 30 to 350: the song is at 120", 0.28125f},
        {"an infinite tempo", "Tempo", inf, "The Tempo of inf is not from 30 to 350: the song is at 350", 1.0f},
        {"a tempo past the slowest", "Tempo", -0.5f, "The Tempo of -130 is not from 30 to 350: the song is at 30",
         0.0f},
        {"the fastest tempo", "Tempo", 1.0f, "", 1.0f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ConductorRig rig;
        rig.setSwingPercent(50.0f);
        rig.setTempo(90.0f);
        rig.block(256);
        const qel::refptr<Property> property = rig.property(row.name);
        const bool swing = std::strcmp(row.name, "Swing") == 0;
        State song = NormalizedFloatTranslator::createInitialState(0.0f, 0.0f, swing ? 0.0f : 30.0f,
                                                                   swing ? 100.0f : 350.0f, 1.0f, "%.0f",
                                                                   NormalizedCurve::Linear);
        std::memcpy(song.mutableData() + NormalizedFloatTranslator::Value, &row.value, sizeof row.value);
        MessageCapture log;
        QStringList told;
        {
            qel::RefusalGathering refusals;
            property->setState(song, true);
            told = refusals.refusals();
        }
        const std::string expected = row.refused;
        EXPECT_EQ(told.join('\n').toStdString(), expected);
        EXPECT_EQ(log.warnings().join('\n').toStdString(), expected) << "warned once";
        auto* translator = qobject_cast<NormalizedFloatTranslator*>(property->translator());
        EXPECT_EQ(translator->value(), row.shown);
        rig.block(256);
        if (swing)
            EXPECT_EQ(rig.conductor->getSwing(), row.shown);
        else
            EXPECT_FLOAT_EQ(float(rig.stream().tempo()), translator->unnormalized());
    }
}

TEST(VEXAConductor, ClosuresRunInPostingOrderAndClearingDropsThem)
{
    ConductorRig rig;
    std::vector<int> ran;
    rig.conductor->postToAudioThread([&] {
        ran.push_back(1);
        rig.conductor->postToAudioThread([&] { ran.push_back(3); });
    });
    std::thread([&] { rig.conductor->postToAudioThread([&] { ran.push_back(2); }); }).join();
    rig.conductor->runAudioQueue();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3})) << "a post made during the drain runs in it";

    MessageCapture log;
    EXPECT_FALSE(rig.conductor->postToAudioThread(VEXAConductor::Closure()));
    EXPECT_EQ(log.warnings().size(), 1);

    rig.conductor->postToAudioThread([&] { ran.push_back(4); });
    rig.conductor->postToIdle([&] { ran.push_back(5); });
    rig.conductor->clearQueues();
    rig.conductor->runAudioQueue();
    rig.conductor->runIdleQueue();
    EXPECT_EQ(ran.size(), 3u) << "cleared work never runs";

    rig.conductor->postToIdle([&] { ran.push_back(6); });
    rig.conductor->runIdleQueue();
    EXPECT_EQ(ran.back(), 6) << "the queues work after clearing";
}

// The pause point: the audio thread is held inside a closure of its drain
// while another thread posts; the drain goes on with the new closure.
TEST(VEXAConductor, AClosurePostedWhileTheAudioThreadDrainsRunsInThatDrain)
{
    ConductorRig rig;
    std::atomic<bool> inside{false};
    std::atomic<bool> posted{false};
    std::atomic<int> order{0};
    int second = 0;
    rig.conductor->postToAudioThread([&] {
        inside.store(true);
        EXPECT_TRUE(varnel::test::spinUntil([&] { return posted.load(); })) << "nothing was posted";
        order.fetch_add(1);
    });
    std::thread audio([&] { rig.conductor->runAudioQueue(); });
    EXPECT_TRUE(varnel::test::spinUntil([&] { return inside.load(); })) << "the audio thread never drained";
    rig.conductor->postToAudioThread([&] { second = order.fetch_add(1) + 1; });
    posted.store(true);
    audio.join();
    EXPECT_EQ(second, 2);
}

// The audio thread runs blocks while the GUI thread starts and stops the
// transport and changes the tempo: counts stay exact and the audio thread
// alone writes the stream (a plain write from the GUI thread would show
// under the thread sanitizer).
TEST(VEXAConductor, TransportRequestsFromAnotherThreadWhileBlocksRun)
{
#if defined(__SANITIZE_THREAD__)
    constexpr int kRounds = 300;
#else
    constexpr int kRounds = 3000;
#endif
    ConductorRig rig;
    MessageCapture quiet; // thousands of play count lines
    std::atomic<bool> stop{false};
    varnel::test::WorkerFailures failures;
    std::thread audio([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            rig.block(64, [&](int) {
                const uint32_t f = rig.conductor->getTransportFlags();
                VARNEL_WORKER_CHECK(failures, (f & (kStarted | kStopped)) != (kStarted | kStopped));
                VARNEL_WORKER_CHECK(failures, rig.stream().position() >= 0.0);
            });
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        rig.conductor->startPlayback(0.0f);
        rig.conductor->startRecordPlayback();
        rig.setTempo(i % 2 ? 100.0f : 140.0f);
        rig.conductor->stopRecordPlayback();
        rig.conductor->stopPlayback();
        rig.conductor->stopPlayback();
    }
    stop.store(true);
    audio.join();
    failures.report();
    EXPECT_EQ(rig.conductor->playCount(), 0);
    EXPECT_EQ(rig.conductor->recordCount(), 0);
    rig.block(64);
    EXPECT_FALSE(rig.stream().isPlaying());
    EXPECT_EQ(rig.stream().tempo(), 100.0);
}

// A stop without a start (a clip giving back a count it never took) must
// never borrow from a start made at the same moment on another thread: the
// audio thread here gives back counts it never took, as fast as it can,
// while the test thread starts and stops. Only the test thread ever starts,
// and it stops after each start, so every one of its starts finds the
// transport stopped: a count that dipped below 0 even for an instant would
// make a start find it "already playing" and do nothing.
TEST(VEXAConductor, StrayStopsNeverTakeAStartMadeMeanwhile)
{
#if defined(__SANITIZE_THREAD__)
    constexpr int kRounds = 2000;
#else
    constexpr int kRounds = 20000;
#endif
    ConductorRig rig;
    MessageCapture quiet; // a play count line per start and stop
    std::atomic<bool> done{false};
    std::thread audio([&] {
        while (!done.load(std::memory_order_relaxed)) {
            // Inside a block: the audio thread's stops write no log line,
            // so they follow each other as closely as they can.
            rig.block(64, [&](int) {
                for (int i = 0; i < 1000; ++i)
                    rig.conductor->stopPlayback();
            });
        }
    });
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (!rig.conductor->startPlayback(0.0f))
            ++refused;
        rig.conductor->stopPlayback();
    }
    done.store(true, std::memory_order_relaxed);
    audio.join();
    EXPECT_EQ(refused, 0) << "starts that found the transport playing although it was stopped";
    EXPECT_EQ(rig.conductor->playCount(), 0);
}

// Applying a posted tempo and signature and running the block allocate
// nothing on the audio thread.
TEST(VEXAConductor, TheBlockPathAllocatesNothing)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    ConductorRig rig;
    rig.block(256);
    rig.setTempo(100.0f);
    rig.setSignature("3/4");
    rig.conductor->startPlayback(0.0f);
    long allocations = 0;
    uint32_t flags = 0;
    {
        varnel::test::CountAllocations counted;
        flags = rig.block(256);
        allocations = counted.count();
    }
    EXPECT_EQ(flags, kStarted | kTempo | kSignature | kRelocated);
    EXPECT_EQ(allocations, 0);
}

} // namespace conductortest
