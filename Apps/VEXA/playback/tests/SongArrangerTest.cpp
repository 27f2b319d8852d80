// The song arranger and its clip lists, and an end-to-end render: a song of
// a DSP clip and an audio clip through the arranger, the mixer and the
// device outputs, block by block.

#include "ClipTestRig.h"
#include "VEXAPlaybackTest/MixerRig.h"

#include "AudioPlayback/StretchableAudioSource.h"
#include "AudioPlayback/SessionAudioFiles.h"
#include "dsp/ClipList.h"
#include "dsp/DSPAudioEventProcessor.h"
#include "dsp/Mixer.h"
#include "dsp/SongArranger.h"
#include "dsp/VEXAAudioClip.h"
#include "dsp/VEXADSPClip.h"

#include "TestSupport/Gate.h"
#include "TestSupport/AllocationCounter.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WorkerFailures.h"
#include "qelFileFormats/wavFileReader.h"
#include "qelUtils/qelMidiMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace songarrangertest {

using cliptest::ClipRig;
using cliptest::kBlock;
using cliptest::LoggingController;
using cliptest::ProbeClip;
using mixertest::MixerRig;

/// The client's block: format and transport changes to the mixer, then the
/// arranger into cleared device outputs.
struct ArrangerRig : ClipRig
{
    // The arranger is made in the body because it needs both the conductor of the base rig and the
    // mixer, which the member initialisers have built by then.
    ArrangerRig() { arranger = new SongArranger(conductor.get(), mixerRig.mixer.get()); }
    // This body runs before the members go, so whatever is still queued in the conductor is
    // dropped while the arranger and the mixer exist.
    ~ArrangerRig() { conductor->clearQueues(); }

    // Opens one conductor block through the base rig and renders inside it. Returns what the
    // arranger reported: true when the block was silent.
    bool renderBlock(int frames = kBlock)
    {
        bool silent = false;
        block(unsigned(frames), [&](int f) { silent = renderInBlock(f); });
        return silent;
    }
    // The part of a block that runs once the conductor's block is open. It is separate from
    // renderBlock so that a test can open the block itself and wrap just the rendering, as the
    // end-to-end test does with its allocation counter.
    bool renderInBlock(int frames)
    {
        // A new format reaches the clips first and then the mixer, and both before the transport
        // change, so nothing below works with an old stream format. The clips in `prepared` are
        // raw pointers that the test must keep alive; clips not listed there are not prepared
        // here.
        if (conductor->hasFormatChanged()) {
            for (VEXAClip* clip : prepared)
                clip->prepare(conductor->getStreamInfo());
            mixerRig.mixer->prepare(conductor->getStreamInfo());
        }
        if (conductor->hasTransportChanged())
            mixerRig.mixer->transportChanged(int(conductor->getTransportFlags()), conductor->getRelocationDelta());
        // Only the first `frames` samples are cleared. After a short block the rest of the device
        // buffers still holds older output, so a reader must stay within the frames it asked for.
        for (auto& channel : mixerRig.deviceOut)
            std::fill(channel.begin(), channel.begin() + frames, 0.0f);
        float* outputs[2] = {mixerRig.deviceOut[0].data(), mixerRig.deviceOut[1].data()};
        return arranger->process(nullptr, 0, nullptr, 2, outputs, frames);
    }
    // Makes a clip whose length and looped length are equal, four beats unless the test asks
    // otherwise. The caller owns the first reference; the clip belongs to no list yet.
    qel::refptr<ProbeClip> probe(double loopedLength = 4.0)
    {
        qel::refptr<ProbeClip> clip(new ProbeClip(conductor.get()));
        clip->setLength(loopedLength);
        clip->setLoopedLength(loopedLength);
        return clip;
    }

    // Declared ahead of the arranger: members are built in this order and destroyed in reverse, so
    // the mixer rig is there for the constructor body and outlives this rig's reference to the
    // arranger.
    MixerRig mixerRig{conductor.get(), 0};
    qel::refptr<SongArranger> arranger;
    /// Clips the arranger controller prepares on a format change.
    std::vector<VEXAClip*> prepared;
};

// Adds the same clip again through both entrances, the arrangement and the song list, while it
// plays. A second cue would put the state back to PlayCued, and a second start would raise the
// play count to 2.
TEST(SongArranger, AddingAClipTwiceChangesNothing)
{
    ArrangerRig rig;
    auto clip = rig.probe();
    rig.arranger->addClip(clip.get(), true);
    EXPECT_EQ(clip->getPlayState(), ClipPlayState::PlayCued) << "cued before the audio thread saw it";
    rig.renderBlock();
    ASSERT_EQ(clip->getPlayState(), ClipPlayState::Play);
    rig.arranger->addClip(clip.get(), true);
    rig.arranger->addToSongList(clip.get());
    EXPECT_EQ(clip->getPlayState(), ClipPlayState::Play) << "adding again leaves the play state";
    EXPECT_EQ(rig.arranger->getClipCount(), 1);
    EXPECT_EQ(rig.arranger->songList().clips().size(), 1u);
    EXPECT_EQ(rig.conductor->playCount(), 1);
}

// How far the clip has got when the stop arrives. Cued means added with no block rendered since,
// Pending means one block rendered with the transport already running, and Playing means rendered
// until the state reads Play.
enum class Before { Cued, Pending, Playing };

// One row of the stop table: the state to reach first, the flag for the first stop, and the play
// state expected straight after it. The second stop uses the opposite flag.
struct StopCase
{
    const char* name;
    Before before;
    bool immediately;
    ClipPlayState after;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StopCase. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name;
}

class ClipListStop : public ::testing::TestWithParam<StopCase>
{
};

// The flag matters only for a clip that plays. The two rows that have not started use false and
// true in turn and both end in Stop directly, with no pending state between.
const StopCase kStopCases[] = {
    {"a playing clip stops at the next bar line", Before::Playing, false, ClipPlayState::StopPending},
    {"a playing clip stops at once", Before::Playing, true, ClipPlayState::StopImmediately},
    {"a cued clip ends without playing", Before::Cued, false, ClipPlayState::Stop},
    {"a clip waiting for its start point ends without playing", Before::Pending, true, ClipPlayState::Stop},
};

TEST_P(ClipListStop, StopsAsThePlayStateAllows)
{
    const StopCase& c = GetParam();
    ArrangerRig rig;
    // The recorder starts the transport and holds one play count of its own. With the transport
    // running before the clip is added, the clip has to wait for its start point, which is what
    // makes PlayPending reachable.
    rig.conductor->startRecordPlayback();
    rig.renderBlock();
    auto clip = rig.probe();
    rig.arranger->addClip(clip.get(), true);
    if (c.before == Before::Pending) {
        rig.renderBlock();
        ASSERT_EQ(clip->getPlayState(), ClipPlayState::PlayPending);
    }
    // Bounded so that a clip that never starts fails the test instead of hanging it. At 2048
    // frames a block and 16384 a beat, 100 blocks are twelve and a half beats.
    for (int i = 0; c.before == Before::Playing && i < 100 && clip->getPlayState() != ClipPlayState::Play; ++i)
        rig.renderBlock();
    // Empties the probe's log, so that the later look at it sees only what came after the stop.
    clip->take();
    // The stop is called inside a block, on the list itself, so the state can be read before any
    // clip renders again.
    rig.block(kBlock, [&](int) { rig.arranger->songList().stopClip(clip, c.immediately); });
    EXPECT_EQ(clip->getPlayState(), c.after);
    // Stopping again changes nothing.
    rig.block(kBlock, [&](int) { rig.arranger->songList().stopClip(clip, !c.immediately); });
    // The repeated stop carried the other flag: a stop waiting for the bar line is not hurried,
    // and an immediate one is not put back to waiting.
    EXPECT_EQ(clip->getPlayState(), c.after);
    if (c.before != Before::Playing) {
        EXPECT_EQ(clip->take(), "") << "a clip that never started plays nothing";
    }
    // Lets a playing clip finish its stop. The other cases are in Stop already and render nothing
    // here.
    for (int i = 0; i < 100 && clip->getPlayState() != ClipPlayState::Stop; ++i)
        rig.renderBlock();
    // The clip may give back only a start it took itself. A count of 0 here would mean that
    // stopping it had also released the recorder's start.
    EXPECT_EQ(rig.conductor->playCount(), 1) << "the recorder's start survives";
    EXPECT_TRUE(rig.arranger->hasClips()) << "the list keeps a stopped clip until its idle pass";
    rig.arranger->idle();
    EXPECT_FALSE(rig.arranger->hasClips());
}

// The rows run as separate tests numbered in table order,
// Table/ClipListStop.StopsAsThePlayStateAllows/0 to /3, so reordering the table renumbers them.
INSTANTIATE_TEST_SUITE_P(Table, ClipListStop, ::testing::ValuesIn(kStopCases));

// Covers two kinds of membership: a and b are in the arrangement and the song list, while the
// outsider is in the song list alone. Removal has to stop all three, yet removeAllClips leaves the
// arrangement's count at 2.
TEST(SongArranger, RemovingClipsPostsTheirStopsAndKeepsTheArrangement)
{
    ArrangerRig rig;
    auto a = rig.probe();
    auto b = rig.probe();
    auto outsider = rig.probe();
    qel::refptr<LoggingController> controller(new LoggingController(a.get()));
    a->setController(controller.get());
    rig.arranger->addClip(a.get(), true);
    rig.arranger->addClip(b.get(), true);
    rig.arranger->addToSongList(outsider.get());
    rig.renderBlock();

    rig.arranger->removeAllClips();
    EXPECT_EQ(rig.arranger->getClipCount(), 2);
    EXPECT_EQ(controller->cuedOff.load(), 1);
    rig.arranger->removeClip(outsider.get()); // in the song list only
    // The stops were only posted, so a block must run before the play states show them.
    rig.renderBlock();
    for (auto* clip : {a.get(), b.get(), outsider.get()})
        EXPECT_EQ(clip->getPlayState(), ClipPlayState::StopPending);
    // Rendering brings the clips to their stop, and the idle pass then takes them out of the song
    // list, so both are needed in each turn. Forty blocks are five beats, which bounds the wait.
    for (int i = 0; i < 40 && rig.arranger->songList().clips().size() > 0; ++i) {
        rig.renderBlock();
        rig.arranger->idle();
    }
    EXPECT_TRUE(rig.arranger->songList().clips().empty());
    EXPECT_EQ(rig.arranger->getClipCount(), 2);
    EXPECT_EQ(rig.conductor->playCount(), 0);
}

// A song of many clips, all cued, loses them the last first (a session
// closing): each removal finds its clip in the arrangement and in the song
// list without a walk of the clips left, and the arrangement keeps the
// others in their order. (Each removal searched and closed up the
// arrangement's list and searched the song list: n squared steps.)
TEST(SongArranger, ClipsLeaveWithoutAWalkOfTheClipsLeft)
{
    constexpr int kClips = 4000;
    ArrangerRig rig;
    std::vector<qel::refptr<ProbeClip>> clips;
    for (int i = 0; i < kClips; ++i) {
        clips.push_back(rig.probe());
        rig.arranger->addClip(clips.back().get(), true);
    }
    ASSERT_EQ(rig.arranger->songList().clips().size(), size_t(kClips));
    // Read after the clips are added, so that the cost of adding them is left out of the
    // measurement.
    const uint64_t before = rig.arranger->clipEntriesVisited();
    // Removes indices 3999 down to 2, which is 3998 removals. The limit of 8000 visited entries
    // allows about two for each, one per list; a search from the front would step over about 8
    // million.
    for (int i = kClips - 1; i >= 2; --i)
        rig.arranger->removeClip(clips[size_t(i)].get());
    EXPECT_EQ(rig.arranger->getClipCount(), 2);
    EXPECT_LE(rig.arranger->clipEntriesVisited() - before, uint64_t(2 * kClips))
        << "entries stepped over by " << kClips << " removals";
    // The two left are still there, once each, and a removed one comes back.
    rig.arranger->addClip(clips[1].get(), true);
    // Clip 1 never left, so adding it changed nothing, while clip 3 was removed and returns: 2 + 1
    // makes the 3 expected below.
    rig.arranger->addClip(clips[3].get(), false);
    EXPECT_EQ(rig.arranger->getClipCount(), 3);
    rig.arranger->removeClip(clips[0].get());
    rig.arranger->removeClip(clips[1].get());
    rig.arranger->removeClip(clips[3].get());
    EXPECT_EQ(rig.arranger->getClipCount(), 0);
    // The vector of clips is destroyed before the rig, whose destructor would clear the queues
    // only afterwards. Clearing here drops the queued entries while the vector still holds the
    // clips.
    rig.conductor->clearQueues();
}

// Follows a preview through its whole life. The stop passes through three steps that the test runs
// apart: the audio block stops the clip, the conductor's idle queue tells the controller, and the
// arranger's idle pass moves the arrangement into the song list.
TEST(SongArranger, PreviewsOnlyWhileTheSongListIsEmptyAndResetMovesThemToTheSong)
{
    ArrangerRig rig;
    auto a = rig.probe();
    auto b = rig.probe();
    qel::refptr<LoggingController> controllerA(new LoggingController(a.get()));
    a->setController(controllerA.get());
    // With false the clip joins the arrangement without being cued, which keeps the song list
    // empty and so allows previews.
    rig.arranger->addClip(a.get(), false);
    rig.arranger->addClip(b.get(), false);
    EXPECT_TRUE(rig.arranger->songList().clips().empty());

    rig.arranger->setClipPreview(a.get(), true);
    EXPECT_EQ(rig.arranger->getPreviewClipCount(), 1);
    rig.renderBlock();
    ASSERT_EQ(a->getPlayState(), ClipPlayState::Play);
    a->take();

    rig.arranger->resetPreview();
    // An idle pass before any block must not drop the preview, because the audio side has not yet
    // carried out the stop.
    rig.arranger->idle();
    EXPECT_EQ(rig.arranger->getPreviewClipCount(), 1) << "the preview stops on the audio thread first";
    rig.renderBlock();
    EXPECT_EQ(a->getPlayState(), ClipPlayState::Stop);
    EXPECT_EQ(a->take(), "S0");
    EXPECT_EQ(controllerA->previewOff.load(), 0) << "the controller hears of it in the idle pass";
    rig.conductor->runIdleQueue();
    EXPECT_EQ(controllerA->previewOff.load(), 1);
    EXPECT_EQ(rig.conductor->playCount(), 0);
    // Only now is the preview list empty, and every arrangement clip is cued, including b, which
    // was never previewed.
    rig.arranger->idle();
    EXPECT_EQ(rig.arranger->getPreviewClipCount(), 0);
    EXPECT_EQ(rig.arranger->songList().clips().size(), 2u);
    EXPECT_EQ(a->getPlayState(), ClipPlayState::PlayCued);
    EXPECT_EQ(b->getPlayState(), ClipPlayState::PlayCued);

    // The song list holds clips now: no preview, and the controller hears it.
    rig.arranger->setClipPreview(a.get(), true);
    EXPECT_EQ(rig.arranger->getPreviewClipCount(), 0);
    // The refusal reaches the controller at once, with no block or idle queue in between: one
    // switch-off from the earlier stop and one from this request.
    EXPECT_EQ(controllerA->previewOff.load(), 2);
}

/// A controller that notes where it was switched and destroyed. A switch
/// off the thread that made it waits until `gate` opens, long enough for
/// that thread to drop its own reference meanwhile.
class ThreadNotingController : public LoggingController
{
public:
    // The pointer is written in the destructor, so the variable behind it must outlive the last
    // reference to the controller.
    ThreadNotingController(VEXAClip* clip, std::thread::id* destroyedOn)
        : LoggingController(clip), m_destroyedOn(destroyedOn)
    {
    }
    ~ThreadNotingController() override { *m_destroyedOn = std::this_thread::get_id(); }
    void setPreview(bool on) override
    {
        if (std::this_thread::get_id() != m_madeOn) {
            // Announced before the wait, so that the making thread can see a switch in progress
            // and stop waiting for the block to end.
            switchedElsewhere.store(true);
            EXPECT_TRUE(varnel::test::spinUntil([this] { return gate.load(); })) << "the audio thread was never let go";
        }
        LoggingController::setPreview(on);
    }
    std::atomic<bool> switchedElsewhere{false};
    std::atomic<bool> gate{false};

private:
    // Set while the object is constructed, so the thread that makes the controller counts as its
    // home thread.
    const std::thread::id m_madeOn = std::this_thread::get_id();
    std::thread::id* m_destroyedOn;
};

// The preview stop runs on the audio thread; the clip's controller belongs
// to the GUI thread, which may drop it at any moment. The stop never takes
// a reference to it there (its last one could go on the audio thread), it
// allocates nothing, and the controller hears of the stop in the idle pass.
TEST(SongArranger, APreviewStopNeverHoldsTheControllerOnTheAudioThread)
{
    ArrangerRig rig;
    auto clip = rig.probe();
    // A default-made id stands for no thread, so it doubles as the sign that the controller has
    // not been destroyed yet.
    std::thread::id destroyedOn;
    qel::refptr<ThreadNotingController> controller(new ThreadNotingController(clip.get(), &destroyedOn));
    clip->setController(controller.get());
    rig.arranger->addClip(clip.get(), false);
    rig.arranger->setClipPreview(clip.get(), true);
    rig.renderBlock();
    ASSERT_EQ(clip->getPlayState(), ClipPlayState::Play);

    rig.arranger->setClipPreview(clip.get(), false);
    std::atomic<bool> blockDone{false};
    // Starts at -1 so that the check for 0 passes only if the count was really taken.
    long allocations = -1;
    std::thread audio([&] {
        {
            // Counts only the posted stop; the inner braces end the counter before the block is
            // rendered. Frees are added to allocations because releasing memory is as unwelcome on
            // the audio thread as taking it.
            varnel::test::CountAllocations counted;
            rig.conductor->runAudioQueue(); // the posted stop
            allocations = counted.count() + counted.frees();
        }
        rig.renderBlock();
        blockDone.store(true);
    });
    // Either outcome ends the wait. Waiting for the block alone would hold up a controller that is
    // itself waiting for its gate, which opens further down.
    EXPECT_TRUE(
        varnel::test::spinUntil([&] { return blockDone.load() || controller->switchedElsewhere.load(); }))
        << "the block neither ended nor switched";
    // Kept because the reference is dropped on the next line. It may be used only while
    // destroyedOn is still empty, that is, while something else keeps the controller alive.
    ThreadNotingController* raw = controller.get();
    controller = nullptr; // the GUI thread lets go while the block may hold it
    if (destroyedOn == std::thread::id())
        raw->gate.store(true);
    audio.join();
    EXPECT_EQ(destroyedOn, std::this_thread::get_id()) << "the controller died on the audio thread";
    EXPECT_EQ(allocations, 0) << "the preview stop allocated or freed on the audio thread";
    EXPECT_EQ(clip->getPlayState(), ClipPlayState::StopPending);
    rig.conductor->runIdleQueue(); // the controller is gone: nothing to switch
}

// The recorder holds the only play count. The clip is put into Stop directly and then stopped as a
// preview; giving back a start for it would take the count from 1 to 0.
TEST(SongArranger, AnImmediatePreviewStopOfAStoppedClipTakesNoOtherStartersCount)
{
    ArrangerRig rig;
    rig.conductor->startRecordPlayback();
    auto clip = rig.probe();
    rig.arranger->setClipPreview(clip.get(), true);
    rig.block(kBlock, [&](int) {
        clip->setPlayState(ClipPlayState::Stop, PlayStateChange::Direct);
        rig.arranger->previewList().stopClip(clip, true);
    });
    EXPECT_EQ(rig.conductor->playCount(), 1);
    EXPECT_EQ(clip->take(), "S0");
}

TEST(SongArranger, TransportChangesReachPreviewsFirstAndEveryClipBeforeAnyRenders)
{
    ArrangerRig rig;
    // Both probes write into this one vector, so it shows the order across clips. It is declared
    // before them and outlives them.
    std::vector<std::string> order;
    auto song = rig.probe();
    song->name = "song";
    song->order = &order;
    rig.arranger->addToSongList(song.get());
    auto preview = rig.probe();
    preview->name = "preview";
    preview->order = &order;
    // The song clip was added first, so finding the preview ahead of it in the result cannot come
    // from the order of adding.
    rig.arranger->previewList().add(preview.get());
    rig.conductor->startPlayback(0.0f);
    rig.renderBlock();
    EXPECT_EQ(order, (std::vector<std::string>{"Tpreview", "Tsong", "Ppreview", "Psong"}));
}

TEST(SongArranger, ReportsSilenceFromTheMixerWhateverTheClipsWrite)
{
    ArrangerRig rig;
    auto clip = rig.probe();
    rig.arranger->addToSongList(clip.get());
    EXPECT_TRUE(rig.renderBlock()) << "no channel makes a sound";
    EXPECT_TRUE(rig.arranger->isSilent());
    // The clip stays in the song list throughout; only this tone on a mixer channel turns the
    // reported silence to false.
    qel::refptr<mixertest::ToneDSP> tone(new mixertest::ToneDSP(0.5f));
    rig.mixerRig.putDSP("Preview", tone.get(), 0);
    rig.renderBlock();
    EXPECT_FALSE(rig.renderBlock());
    EXPECT_FALSE(rig.arranger->isSilent());
}

// Three identical messages are sent: before there is a listener, while there is one, and after it
// is taken away. Just the middle one may arrive, hence one batch of one message.
TEST(SongArranger, LiveMidiGoesToTheListenerOnly)
{
    ArrangerRig rig;
    const qelMidiMessage message = qelMidiMessage::noteOn(0, 60, 100);
    rig.arranger->notifyListener(nullptr, 1, &message);
    auto clip = rig.probe();
    rig.arranger->setListener(clip.get());
    EXPECT_EQ(clip->take(), "X") << "the new listener stops sounding first";
    EXPECT_EQ(rig.arranger->getListener(), clip.get());
    rig.arranger->notifyListener(nullptr, 1, &message);
    rig.arranger->setListener(nullptr);
    rig.arranger->notifyListener(nullptr, 1, &message);
    EXPECT_EQ(clip->midiBatches, std::vector<int>{1});
}

/// Holds the MIDI thread inside the listener's addMidiMessages.
class PausingClip : public ProbeClip
{
public:
    using ProbeClip::ProbeClip;
    // Writes through `destroyed`, which starts as null, so each test must set it before the clip
    // can go.
    ~PausingClip() override { destroyed->store(true); }
    void addMidiMessages(int, int, const qelMidiMessage*) override
    {
        // The exchange takes the request as it reads it, so one call pauses and later calls pass
        // straight through.
        if (pauseNext.exchange(false)) {
            paused.store(true);
            EXPECT_TRUE(varnel::test::spinUntil([this] { return resume.load(); })) << "the MIDI thread was never let go";
        }
        calls.fetch_add(1);
    }
    std::atomic<bool> pauseNext{false}, paused{false}, resume{false};
    std::atomic<int> calls{0};
    std::atomic<bool>* destroyed = nullptr;
};

TEST(SongArranger, AListenerReplacedWhileTheMidiThreadUsesItLivesUntilTheCallEnds)
{
    ArrangerRig rig;
    std::atomic<bool> destroyed{false};
    {
        qel::refptr<PausingClip> clip(new PausingClip(rig.conductor.get()));
        clip->destroyed = &destroyed;
        clip->pauseNext.store(true);
        // The local reference ends with this scope, which leaves the arranger as the owner that
        // keeps the listener alive.
        rig.arranger->setListener(clip.get());
    }
    PausingClip* listener = static_cast<PausingClip*>(rig.arranger->getListener());
    std::thread midi([&] {
        const qelMidiMessage message = qelMidiMessage::noteOn(0, 60, 100);
        rig.arranger->notifyListener(nullptr, 1, &message);
    });
    EXPECT_TRUE(varnel::test::spinUntil([&] { return listener->paused.load(); })) << "the MIDI thread never came";
    rig.arranger->setListener(nullptr); // drops the arranger's reference
    EXPECT_FALSE(destroyed.load()) << "the MIDI thread still holds its own";
    // The last use of the raw pointer. Once resumed, the MIDI thread may finish its call and
    // destroy the clip at any moment, so from here only the separate flag is read.
    listener->resume.store(true);
    midi.join();
    EXPECT_TRUE(destroyed.load());
}

TEST(SongArranger, ListenerChangesRaceMidiInputSafely)
{
    ArrangerRig rig;
    constexpr int kClips = 2000;
    // Atomics can be neither copied nor moved, so the vector gets its full size at once and never
    // grows.
    std::vector<std::atomic<bool>> destroyed(kClips);
    std::atomic<bool> done{false};
    std::thread midi([&] {
        const qelMidiMessage message = qelMidiMessage::noteOn(0, 60, 100);
        while (!done.load())
            rig.arranger->notifyListener(nullptr, 1, &message);
    });
    for (int i = 0; i < kClips; ++i) {
        qel::refptr<PausingClip> clip(new PausingClip(rig.conductor.get()));
        clip->destroyed = &destroyed[size_t(i)];
        // For every third clip null is set instead, so it dies without having been the listener.
        // The others are set and taken away at once, while the MIDI thread may be inside them.
        rig.arranger->setListener(i % 3 == 0 ? nullptr : clip.get());
        clip = nullptr;
        rig.arranger->setListener(nullptr);
    }
    done.store(true);
    // The MIDI thread may hold the last reference to a clip until its call returns, so the flags
    // are checked only after it has ended.
    midi.join();
    for (int i = 0; i < kClips; ++i)
        ASSERT_TRUE(destroyed[size_t(i)].load()) << i;
}

TEST(SongArranger, PreviewEditsWhileTheAudioThreadRenders)
{
    ArrangerRig rig;
    auto a = rig.probe();
    auto b = rig.probe();
    rig.arranger->addClip(a.get(), false);
    rig.arranger->addClip(b.get(), false);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        // Runs short blocks without a pause, so that the edits below land at many different points
        // of the rendering.
        while (!done.load(std::memory_order_acquire))
            rig.renderBlock(256);
    });
    // The GUI thread's idle passes until `done` holds (at most five seconds).
    auto idleUntil = [&](auto&& done) {
        for (int i = 0; i < 50000 && !done(); ++i) {
            rig.arranger->idle();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // Asks the condition once more, so running out of passes comes back as false. The
        // parameter hides the outer atomic of the same name.
        return done();
    };
    bool ok = true;
    for (int round = 0; round < 50 && ok; ++round) {
        // The four edits follow one another without waiting, so the audio thread may meet them in
        // one block or spread over several. Whatever the split, both clips must end up in the song
        // list.
        rig.arranger->setClipPreview(a.get(), true);
        rig.arranger->setClipPreview(b.get(), true);
        rig.arranger->setClipPreview(b.get(), false);
        rig.arranger->resetPreview();
        ok = idleUntil([&] { return rig.arranger->songList().clips().size() == 2; });
        EXPECT_TRUE(ok) << "round " << round << ": the arrangement is cued";
        rig.arranger->postStopAll(true);
        // Previews need an empty song list, so each round must get back to no clips before the
        // next one can start.
        ok = ok && idleUntil([&] { return !rig.arranger->hasClips(); });
        EXPECT_TRUE(ok) << "round " << round << ": every clip stopped and dropped";
    }
    done.store(true, std::memory_order_release);
    audio.join();
    EXPECT_EQ(rig.conductor->playCount(), 0);
}

// -- End to end ------------------------------------------------------------------

ClipEvent noteRecord(double start, double end, uint8_t number)
{
    // The braces zero the fields that are not set below. Start and end are in beats.
    ClipEvent r{};
    r.kind = ClipEvent::Note;
    r.time = start;
    r.endTime = end;
    r.note = number;
    r.velocity = 100;
    return r;
}

TEST(SongRender, ADSPClipAndAnAudioClipPlayThroughTheMixerAtTheirFrames)
{
    ArrangerRig rig;
    varnel::test::TempDir dir;
    qel::refptr<SessionAudioFiles> manager(new SessionAudioFiles);

    // The instrument of the DSP clip logs its MIDI; it is not routed to the
    // outputs, so that they carry the audio clip alone.
    qel::refptr<playbacktest::RecordingDSP> synth(new playbacktest::RecordingDSP(rig.conductor.get()));
    auto& synthStrip = rig.mixerRig.add("Synth", MixerChannelType::Instrument, 1);
    rig.mixerRig.mixer->removeInput(synthStrip.main.get());
    qel::refptr<DSPAudioEventProcessor> synthProcessor(new DSPAudioEventProcessor(synth.get(), rig.conductor.get()));
    synthStrip.channel->setSlotProcessor(synthProcessor.get(), 0);

    qel::refptr<cliptest::AudioSinkDSP> player(new cliptest::AudioSinkDSP);
    auto& playerStrip = rig.mixerRig.add("Audio", MixerChannelType::Instrument, 1);
    qel::refptr<DSPAudioEventProcessor> playerProcessor(new DSPAudioEventProcessor(player.get(), rig.conductor.get()));
    playerStrip.channel->setSlotProcessor(playerProcessor.get(), 0);
    // Unity gains (the pan law's centre is a hair below 1), so that the
    // outputs hold the file's samples exactly.
    for (const char* name : {"Audio", "Master"})
        for (int side = 0; side < 2; ++side)
            rig.mixerRig.strip(name).main->setGain(side, 1.0f);

    qel::refptr<VEXADSPClip> dspClip(new VEXADSPClip(rig.conductor.get()));
    dspClip->postSetLength(4.0);
    dspClip->postSetLoopedLength(4.0);
    dspClip->setProcessor(synthProcessor.get());
    {
        // The guard ends with these braces, before the clip is handed to the arranger, so no block
        // is rendered while the events are being written.
        DoubleBuffer<ClipEvent>::WriteGuard write(*dspClip->getEventBuffer());
        write.half() = {noteRecord(0.5, 1.0, 60), noteRecord(2.25, 3.0, 64)};
    }

    // One beat of a ramp, then silence until the loop comes round.
    const int fileFrames = 20000;
    // The file is longer than the one beat that plays (20000 frames against 16384), so the sound
    // ends at the play end beat and not because the file runs out.
    const QString path = cliptest::writeFloatWav(dir, "take.wav", 2, cliptest::kRate, fileFrames, cliptest::rampSample);
    qel::refptr<StretchableAudioSource> source(new StretchableAudioSource(
        qel::refptr<qelAudioFormatReader>(new wavFileReader(std::filesystem::path(path.toStdString()))).get(),
        manager.get()));
    // Rendering here does not keep to real time, so the audio has to be loaded before the first
    // block asks for it.
    ASSERT_TRUE(cliptest::waitUntilStreamed(*source));
    qel::refptr<VEXAAudioClip> audioClip(new VEXAAudioClip(rig.conductor.get()));
    // Eight beats are longer than the five rendered, so the audio clip does not come round again
    // within the test, while the four-beat DSP clip does.
    audioClip->postSetLength(8.0);
    audioClip->postSetLoopedLength(8.0);
    audioClip->postSetMute(false);
    audioClip->setPlayEndBeat(1.0);
    audioClip->setAudioSource(source.get());
    audioClip->setProcessor(playerProcessor.get());
    rig.prepared = {dspClip.get(), audioClip.get()};
    // Makes the next block see a format change, which is when the rig prepares the two clips and
    // the mixer.
    rig.conductor->requestPrepare();

    rig.arranger->addClip(dspClip.get(), true);
    rig.arranger->addClip(audioClip.get(), true);

    // Five beats, block by block; the clips start the transport at beat 0.
    const int blocks = 40;
    std::vector<float> left, right;
    long allocations = 0;
    for (int b = 0; b < blocks; ++b) {
        rig.block(kBlock, [&](int frames) {
            // The first two blocks are left out of the count, since the first one prepares the
            // clips and the mixer for the format.
            if (b < 2) {
                rig.renderInBlock(frames);
            } else {
                varnel::test::CountAllocations count;
                rig.renderInBlock(frames);
                allocations += count.count();
            }
        });
        // Copied outside the counted section, as the growing vectors allocate themselves.
        left.insert(left.end(), rig.mixerRig.deviceOut[0].begin(), rig.mixerRig.deviceOut[0].begin() + kBlock);
        right.insert(right.end(), rig.mixerRig.deviceOut[1].begin(), rig.mixerRig.deviceOut[1].begin() + kBlock);
        rig.arranger->idle();
    }
    EXPECT_EQ(allocations, 0) << "the arranger's block allocates nothing";

    // Notes at their exact frames, 16384 frames per beat; the loop comes
    // back at beat 4.
    std::vector<std::string> notes;
    for (const auto& e : synth->midiEntries())
        if (e.status == 0x90 || e.status == 0x80)
            notes.push_back(std::to_string(e.status) + ":" + std::to_string(e.data1) + "@" + std::to_string(e.atFrame));
    // Status 144 is note on and 128 note off. A start falls on its beat, 2.25 * 16384 = 36864, and
    // an end one frame before its beat, 3 * 16384 - 1 = 49151. The repeat begins at 4.5 * 16384 =
    // 73728 and ends at 81919, the last frame of the 40 blocks.
    EXPECT_EQ(notes, (std::vector<std::string>{"144:60@8192", "128:60@16383", "144:64@36864", "128:64@49151",
                                               "144:60@73728", "128:60@81919"}));

    // The file's first beat in place, faded in and out over 5 frames, then
    // silence.
    const int audible = 16384;
    // The two fades are not mirror images. Fading in, the gains are 0, 0.2, 0.4, 0.6 and 0.8, with
    // full level from frame 5; fading out over frames 16379 to 16383 they are 1, 0.75, 0.5, 0.25
    // and 0.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(left[size_t(i)], cliptest::rampSample(i, 0) * float(i) / 5.0f) << i;
        EXPECT_FLOAT_EQ(left[size_t(audible - 5 + i)],
                        cliptest::rampSample(audible - 5 + i, 0) * (1.0f - float(i) / 4.0f))
            << i;
    }
    // Compared exactly, with no tolerance, which works only because the gains on the way were set
    // to 1 above.
    for (int i = 5; i < audible - 5; ++i) {
        ASSERT_EQ(left[size_t(i)], cliptest::rampSample(i, 0)) << i;
        ASSERT_EQ(right[size_t(i)], cliptest::rampSample(i, 1)) << i;
    }
    for (size_t i = audible; i < left.size(); ++i)
        ASSERT_EQ(left[i], 0.0f) << i;
    EXPECT_EQ(dspClip->getPlayState(), ClipPlayState::Play);
    // One start for each clip: the audio clip still counts as playing although its sound ended
    // after the first beat.
    EXPECT_EQ(rig.conductor->playCount(), 2);

    // The stop is posted, so blocks must run to carry it out before the idle pass can drop the
    // clips and leave the play count at 0.
    rig.arranger->postStopAll(true);
    rig.renderBlock();
    rig.renderBlock();
    rig.arranger->idle();
    EXPECT_FALSE(rig.arranger->hasClips());
    EXPECT_EQ(rig.conductor->playCount(), 0);
}

} // namespace songarrangertest
