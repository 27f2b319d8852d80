// Phrases on the engine: what a select takes from a block (by its flags and
// its event count), the main thread reading it at once and the audio thread
// deriving all of it in one block, blocks too short for their parts, the
// phrase a patch brings, releasing slots, and selects racing the render
// loop (one interleaving forced at a pause point, and a free run for the
// sanitizers).
#include "PlexaPhraseBlock.h"
#include "PlexaPausePoints.h"
#include "PlexaTestRig.h"

#include "PlexaPatch.h"
#include "QVPlexa.h"
#include "QVPlexaArpeggiator.h"

#include "TestSupport/MessageCapture.h"
#include "TestSupport/PointHold.h"
#include "TestSupport/WorkerFailures.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace plexaphrasetest {

using plexatest::EngineRig;
using plexatest::PhraseBlock;
using PointHold = varnel::test::PointHold<PlexaPausePoint>;

// Drives phrase selects through a real engine and compares two views of the result: the globals,
// which the main thread sees at once, and the arpeggiator, which changes only when the audio side
// runs a block or a drain. A PhraseBlock is turned into bytes, stored in a slot and then selected;
// the number of events tells which phrase the arpeggiator holds. SelectRig gives most tests a
// known start, so that a part left out by a select can be seen as unchanged. The last three tests
// run the audio side on its own thread, and two of them hold it at a pause point to force the
// order.
constexpr int kKnobGlobals[6] = {14, 15, 103, 105, 107, 109};
constexpr int kSetGlobals[] = {19, 20, 21, 22, 24, 25, 28, 29, 30, 31, 32, 33};
// Together with kSetGlobals these make up 17 to 33. A block has a float for these five as well,
// but a select must not apply it.
constexpr int kKeptGlobals[] = {17, 18, 23, 26, 27};
// Lower than each value distinctPhrase writes (its smallest is 0.1), so a global that was left
// alone cannot be taken for one that was set.
constexpr float kBefore = 0.05f;

/// A phrase whose every value tells it apart, with one event.
PhraseBlock distinctPhrase(uint8_t flags)
{
    // Knobs run from 0.25 up to 0.5, settings from 0.9 down to 0.26 and step values from 0.1 up to
    // 0.89. The single event differs from the two that SelectRig starts with.
    PhraseBlock p;
    p.flags = flags;
    for (int k = 0; k < 6; ++k)
        p.knobs[k] = 0.25f + 0.05f * float(k);
    for (int i = 0; i < 17; ++i)
        p.settings[i] = 0.9f - 0.04f * float(i);
    for (int i = 0; i < 80; ++i)
        p.steps[i] = 0.1f + 0.01f * float(i);
    p.events = {{0.0f, 0.25f, 0x90, 61, 100}};
    return p;
}

/// A phrase of `count` notes and nothing else.
PhraseBlock notesPhrase(int count)
{
    // Starts are 0.25 apart, which is one step, and a length of 0.2 ends each note before the next
    // one. Flags stay 0, so selecting such a phrase changes the events and no globals.
    PhraseBlock p;
    for (int i = 0; i < count; ++i)
        p.events.push_back({0.25f * float(i), 0.2f, 0x90, uint8_t(60 + i), 100});
    return p;
}

/// An engine whose knob, arpeggiator and step globals all stand at
/// kBefore (knob 1 read through: offset 0, scale 1), whose arpeggiator
/// plays the two events of phrase 5.
struct SelectRig : EngineRig
{
    SelectRig()
    {
        auto set = [&](int global, float value) { engine->setParameter(0, global, value); };
        for (int g : kKnobGlobals)
            set(g, kBefore);
        for (int g = PlexaGlobal::ArpFirst; g <= PlexaGlobal::ArpLast; ++g)
            set(g, kBefore);
        for (int g = PlexaGlobal::FirstStep; g <= PlexaGlobal::LastStep; ++g)
            set(g, kBefore);
        set(113, 0.0f);
        set(114, 1.0f);
        // Selected after the globals are set and then drained, so each test starts with phrase 5
        // current and its two events already with the arpeggiator.
        engine->storePhrase(5, notesPhrase(2).bytes());
        engine->selectPhrase(5);
        drain();
    }
    // The main thread's value of a global, which may be ahead of what arp() shows until the next
    // block or drain.
    float raw(int global) const { return engine->getParameter(0, global); }
    QVPlexaArpeggiator& arp() { return engine->arpeggiator(); }
};

/// The engine's diagnostic lines, collected.
struct EngineLog
{
    EngineLog() { QLoggingCategory::setFilterRules("varnel.plexa.debug=true"); }
    ~EngineLog() { QLoggingCategory::setFilterRules(QString()); }
    int warnings() const { return log.matching({"Warning - phrase"}).size(); }
    varnel::test::MessageCapture log;
};

TEST(PlexaPhraseTest, ASelectTakesKnobsBySetFlagSettingsAndStepsByTheOtherAndEventsByTheirCount)
{
    struct Case
    {
        uint8_t flags;
        bool events;
    };
    const Case cases[] = {{0, false}, {0, true}, {1, false}, {1, true}, {2, false}, {3, false}, {3, true}};
    for (const Case c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags " << int(c.flags) << (c.events ? ", events" : ""));
        SelectRig rig;
        PhraseBlock p = distinctPhrase(c.flags);
        // Only the count at 500 becomes 0; the event itself stays in the block, so the count has
        // to decide and not the block's length.
        p.carriesEvents = c.events;
        rig.engine->storePhrase(3, p.bytes());
        EngineLog log;
        rig.engine->selectPhrase(3);
        EXPECT_EQ(log.warnings(), 0);
        EXPECT_EQ(rig.engine->currentPhrase(), 3);

        // The main thread reads what the phrase set at once ...
        const bool knobs = c.flags & 1;
        // Bit 1 covers the arpeggiator settings and the step values together, bit 0 the knobs
        // alone.
        const bool settings = c.flags & 2;
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(rig.raw(kKnobGlobals[k]), knobs ? p.knobs[k] : kBefore) << "knob " << k;
        // The block's settings start at global 17, so global 19 is settings[2].
        for (int g : kSetGlobals)
            EXPECT_EQ(rig.raw(g), settings ? p.settings[g - 17] : kBefore) << "global " << g;
        for (int g : kKeptGlobals)
            EXPECT_EQ(rig.raw(g), kBefore) << "global " << g << " is never a phrase's";
        for (int i = 0; i < 80; ++i)
            EXPECT_EQ(rig.raw(PlexaGlobal::FirstStep + i), settings ? p.steps[i] : kBefore) << "step value " << i;
        // ... while the audio thread has taken none of it ...
        EXPECT_EQ(rig.arp().parameter(QVPlexaArpeggiator::ModeSetting), kBefore);
        EXPECT_EQ(rig.arp().step(0, 0), kBefore);
        EXPECT_EQ(rig.arp().phraseEventCount(), 2);

        // ... and at its next block it has taken all of it.
        rig.drain();
        for (int g = PlexaGlobal::ArpFirst; g <= PlexaGlobal::ArpLast; ++g)
            EXPECT_EQ(rig.arp().parameter(g - PlexaGlobal::ArpFirst), rig.raw(g)) << "global " << g;
        // Each step takes five globals, and the arpeggiator holds the second one doubled. With
        // flags 3, step 1 reads step values 5 and 6, so 0.15 stays 0.15 and 0.16 becomes 0.32.
        for (int s = 0; s < QVPlexaArpeggiator::StepCount; ++s) {
            EXPECT_EQ(rig.arp().step(s, 0), rig.raw(PlexaGlobal::FirstStep + 5 * s)) << "step " << s;
            EXPECT_EQ(rig.arp().step(s, 1), 2.0f * rig.raw(PlexaGlobal::FirstStep + 5 * s + 1)) << "step " << s;
        }
        // Equal only because the rig gave knob 1 offset 0 and scale 1.
        EXPECT_FLOAT_EQ(rig.engine->globals().knobResult[0], rig.raw(14));
        // With a count of 0 the arpeggiator keeps the two events of phrase 5 instead of falling
        // silent.
        EXPECT_EQ(rig.arp().phraseEventCount(), c.events ? 1 : 2);
    }
}

TEST(PlexaPhraseTest, ABlockTooShortForAPartLeavesThatPartOutWithOneWarning)
{
    struct Case
    {
        const char* what;
        int size;
        /// Event count written at 500 (a list of one event follows 504).
        int count;
        bool knobs, settings, steps, events;
        const char* named;
    };
    // Each size stops short of one part: the flags byte is at 40, the knobs end at 68, the
    // settings at 160, the step values at 492 and the count at 504. In the fifth row a count of 2
    // would need 504 + 24 = 528 bytes where there are 516. The later parts are missing too in the
    // short rows, yet only the first missing one is named.
    const Case cases[] = {
        {"no flags byte", 40, 1, false, false, false, false, "flags"},
        {"the knobs, no settings", 100, 1, true, false, false, false, "arpeggiator settings"},
        {"knobs and settings, no steps", 300, 1, true, true, false, false, "step values"},
        {"everything but the count", 500, 1, true, true, true, false, "event count"},
        {"a count past the list", 516, 2, true, true, true, false, "event list"},
        {"whole", 516, 1, true, true, true, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SelectRig rig;
        PhraseBlock p = distinctPhrase(3);
        QByteArray block = p.bytes();
        // The count goes in before the cut, as the shorter blocks no longer have a byte 500. The
        // size field still says 516, so the engine has to go by the array's real length.
        qel::le::store<int32_t>(reinterpret_cast<uint8_t*>(block.data()) + 500, c.count);
        block.truncate(c.size);
        rig.engine->storePhrase(1, block);
        EngineLog log;
        rig.engine->selectPhrase(1);
        rig.drain();
        EXPECT_EQ(rig.engine->currentPhrase(), 1);
        EXPECT_EQ(rig.raw(14), c.knobs ? p.knobs[0] : kBefore);
        EXPECT_EQ(rig.raw(PlexaGlobal::ArpMode), c.settings ? p.settings[2] : kBefore);
        EXPECT_EQ(rig.raw(PlexaGlobal::LastStep), c.steps ? p.steps[79] : kBefore);
        EXPECT_EQ(rig.arp().phraseEventCount(), c.events ? 1 : 2);
        if (c.named) {
            EXPECT_EQ(log.warnings(), 1);
            EXPECT_EQ(log.log.matching({"Warning - phrase 1", c.named}).size(), 1) << log.log.messages().join("\n").toStdString();
        } else {
            EXPECT_EQ(log.warnings(), 0);
        }
    }
}

TEST(PlexaPhraseTest, AnIndexOutsideTheSlotsOrAnEmptySlotSelectsNothing)
{
    SelectRig rig;
    rig.engine->storePhrase(64, distinctPhrase(3).bytes());
    // Read after the store, so that only a swap caused by one of the refused selects could change
    // it.
    const int swaps = rig.engine->handover().swapsOut();
    // One index on each side of the slots 0 to 64, and 7, a slot that was never filled.
    for (int index : {-1, 65, 7}) {
        rig.engine->selectPhrase(index);
        EXPECT_EQ(rig.engine->currentPhrase(), 5) << index;
    }
    EXPECT_EQ(rig.engine->handover().swapsOut(), swaps);
    rig.engine->selectPhrase(64);
    EXPECT_EQ(rig.engine->currentPhrase(), 64) << "the last slot may be selected";
    EXPECT_EQ(rig.raw(14), 0.25f);
}

TEST(PlexaPhraseTest, AReleaseLowersTheHighestIndexPastEmptySlotsButNotBelowOne)
{
    EngineRig rig;
    QVPlexa& engine = *rig.engine;
    for (int i = 0; i <= 5; ++i)
        engine.storePhrase(i, notesPhrase(1).bytes());
    ASSERT_EQ(engine.highestPhrase(), 5);
    engine.releasePhrase(4);
    engine.releasePhrase(3);
    EXPECT_EQ(engine.highestPhrase(), 5) << "slot 5 still holds its phrase";
    // Slots 4 and 3 are already empty, so the highest index falls from 5 straight to 2.
    engine.releasePhrase(5);
    EXPECT_EQ(engine.phrase(5), nullptr);
    EXPECT_EQ(engine.highestPhrase(), 2);
    engine.releasePhrase(2);
    engine.releasePhrase(1);
    EXPECT_EQ(engine.highestPhrase(), 1);
    engine.releasePhrase(0);
    EXPECT_EQ(engine.highestPhrase(), 1) << "never below 1";
    EXPECT_EQ(engine.phrase(0), nullptr);

    // Slot 64 is no one's to release.
    engine.storePhrase(64, notesPhrase(1).bytes());
    engine.releasePhrase(64);
    EXPECT_NE(engine.phrase(64), nullptr);
}

TEST(PlexaPhraseTest, TheArpeggiatorLetsGoOfEventsWhoseSlotIsReleasedOrRefilled)
{
    for (bool refill : {false, true}) {
        SCOPED_TRACE(refill ? "refilled" : "released");
        SelectRig rig;
        ASSERT_EQ(rig.arp().phraseEventCount(), 2);
        // Storing into the slot in use also takes its events away. The new phrase's three notes do
        // not start by themselves; they need another select.
        if (refill)
            rig.engine->storePhrase(5, notesPhrase(3).bytes());
        else
            rig.engine->releasePhrase(5);
        rig.drain();
        EXPECT_EQ(rig.arp().phraseEventCount(), 0);
        // Another slot's events are not dropped with it.
        rig.engine->selectPhrase(5);
        rig.drain();
        rig.engine->releasePhrase(1);
        rig.drain();
        // The select took the three new notes after a refill, but found an empty slot after a
        // release and so changed nothing.
        EXPECT_EQ(rig.arp().phraseEventCount(), refill ? 3 : 0);
    }
}

TEST(PlexaPhraseTest, APatchSelectsItsCurrentPhraseWhoseKnobsOutlastThePatchsOwn)
{
    // A plain rig, because SelectRig would leave phrase 5 current and the patch brings only
    // phrases 0 and 1.
    EngineRig rig;
    PlexaPatch patch;
    patch.version = 200100000;
    for (int i = 0; i < 256; ++i)
        patch.globals[i] = 0.5f;
    patch.elements.resize(1);
    patch.endMark = PlexaPatch::WithMap;
    PhraseBlock first = distinctPhrase(1);
    PhraseBlock second = distinctPhrase(1);
    // Sets the two phrases apart: knob 1 reads 0.25 from phrase 0, 0.75 from phrase 1 and 0.5 if
    // the patch's own global came last.
    second.knobs[0] = 0.75f;
    patch.phrases = {first.bytes(), second.bytes()};
    ASSERT_TRUE(rig.engine->loadPatch(plexa::writePatch(patch)));
    for (int i = 0; i < 60; ++i) {
        rig.engine->idle();
        rig.drain();
    }
    EXPECT_EQ(rig.engine->currentPhrase(), 0);
    EXPECT_EQ(rig.engine->highestPhrase(), 1);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(rig.engine->getParameter(0, kKnobGlobals[k]), first.knobs[k]) << k;
    EXPECT_EQ(rig.engine->getParameter(0, PlexaGlobal::ArpMode), 0.5f) << "flag bit 1 not set";
    EXPECT_EQ(rig.engine->arpeggiator().phraseEventCount(), 1);
}

// -- Threads --------------------------------------------------------------------------------------

TEST(PlexaPhraseTest, ASelectDuringABlockReachesTheNextBlockWhole)
{
    SelectRig rig;
    // A voice, so that the block mixes.
    plexatest::ConstantSource source;
    rig.startSource(source);
    PhraseBlock p = distinctPhrase(3);
    rig.engine->storePhrase(2, p.bytes());
    // Set up before the thread starts, or the block could run past the point without stopping.
    PointHold hold(PlexaPausePoint::RenderMixing);
    std::thread audio([&] { rig.render(256); });
    // EXPECT and not ASSERT, because an early return would destroy a thread that is not joined and
    // end the whole program.
    EXPECT_TRUE(hold.waitHeld());
    rig.engine->selectPhrase(2);
    EXPECT_EQ(rig.raw(14), p.knobs[0]);
    hold.release();
    // The arpeggiator belongs to the audio thread while a block runs, so it is read only after the
    // join.
    audio.join();
    // The block that ran took none of it.
    EXPECT_EQ(rig.arp().parameter(QVPlexaArpeggiator::ModeSetting), kBefore);
    EXPECT_EQ(rig.arp().phraseEventCount(), 2);
    rig.render(256);
    EXPECT_EQ(rig.arp().parameter(QVPlexaArpeggiator::ModeSetting), p.settings[2]);
    EXPECT_EQ(rig.arp().step(15, 0), p.steps[75]);
    EXPECT_EQ(rig.arp().phraseEventCount(), 1);
}

TEST(PlexaPhraseTest, APhraseReleasedBeforeTheAudioThreadTookItsEventsIsReadWhole)
{
    struct Probe : PlexaHandover::Swap
    {
        std::atomic<int>* seen;
        explicit Probe(std::atomic<int>* s) : seen(s) {}
        // Runs on the audio side in its place among the swaps, so it sees what the arpeggiator
        // holds at just that moment.
        void apply(QVPlexa& engine) override { seen->store(engine.arpeggiator().phraseEventCount()); }
    };
    SelectRig rig;
    // A result of -1 would mean that the probe never ran.
    std::atomic<int> first{-1};
    std::atomic<int> taken{-1};
    // The audio thread is held inside its block's hand-over, after a first
    // swap and before the select's.
    rig.engine->publish(std::make_unique<Probe>(&first));
    rig.engine->storePhrase(2, notesPhrase(3).bytes());
    rig.engine->selectPhrase(2);
    // Published right after the select, so it counts the events before the swaps of the later
    // release and refill can take them away.
    rig.engine->publish(std::make_unique<Probe>(&taken));
    PointHold hold(PlexaPausePoint::SwapApplied);
    std::thread audio([&] { rig.render(64); });
    EXPECT_TRUE(hold.waitHeld());
    // Meanwhile the main thread empties the slot and fills it again.
    rig.engine->releasePhrase(2);
    rig.engine->storePhrase(2, notesPhrase(1).bytes());
    // Gives the main thread the chance to free returned blocks while the select's swap is still
    // waiting; the block it refers to must not be among them.
    rig.engine->idle();
    hold.release();
    audio.join();
    EXPECT_EQ(first.load(), 2);
    EXPECT_EQ(taken.load(), 3) << "the events of the block that was selected";
    rig.drain();
    EXPECT_EQ(rig.arp().phraseEventCount(), 0) << "then let go, as its slot was emptied";
    rig.engine->idle();
}

TEST(PlexaPhraseTest, SelectsRaceTheRenderLoop)
{
    SelectRig rig;
    QVPlexa& engine = *rig.engine;
    PhraseBlock a = distinctPhrase(3);
    // Four events here and two in the other phrase, so a count read during the race says which one
    // was taken.
    a.settings[2] = (9.5f / 15.9f); // "Phrase"
    a.events = notesPhrase(4).events;
    PhraseBlock b = distinctPhrase(1);
    b.events = notesPhrase(2).events;
    engine.storePhrase(0, a.bytes());
    engine.storePhrase(1, b.bytes());
    engine.setParameter(0, PlexaGlobal::ArpFirst, 1.0f);
    engine.selectPhrase(0);
    rig.drain();

    varnel::test::WorkerFailures failures;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        const uint8_t on[3] = {0x90, 60, 100};
        engine.midi(on, false);
        for (int block = 0; block < 2000; ++block) {
            rig.render(64);
            // Workers only collect failures; the main thread reports them after the join.
            VARNEL_WORKER_CHECK(failures, std::isfinite(rig.left[63]));
            const int events = engine.arpeggiator().phraseEventCount();
            // 0 is allowed because a store into the current slot makes the arpeggiator let go of
            // its events. Any other count would mean a mixture of two phrases.
            VARNEL_WORKER_CHECK(failures, events == 0 || events == 2 || events == 4);
        }
        done.store(true);
    });
    for (int i = 0; !done.load(); ++i) {
        // Selects alternate between slots 0 and 1, and each seventh round refills the slot just
        // selected with the same phrase, so a slot's contents stay the same while its block is
        // replaced.
        engine.selectPhrase(i % 2);
        if (i % 7 == 0)
            engine.storePhrase(i % 2, (i % 2 ? b : a).bytes());
        if (i % 5 == 0)
            engine.idle();
        // Waits a little when many swaps are out, so the main thread does not run far ahead of the
        // render loop.
        if (engine.handover().swapsOut() > 256)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    audio.join();
    failures.report();
    // The first idle moves on what still waits, the drain has the audio side take it, and the
    // second idle frees what came back. Only then can the number of swaps out be 0.
    engine.idle();
    rig.drain();
    engine.idle();
    EXPECT_EQ(engine.handover().swapsOut(), 0);
}

} // namespace plexaphrasetest
