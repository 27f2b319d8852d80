// The phrase sequencer played through a patch into a capture at 120 BPM and
// 44.1 kHz (22050 frames a beat): starting and stopping, its timing to the
// frame (the loop-end cut, glide overlaps, early ends), transposition,
// velocities, scale correction, fills, the retrigger guard, trigger-key
// releases, controller events, its answers and its messages to the host.
#include "PhraseTestSupport.h"

#include "K7Base/k7Debug.h"
#include "K7Engine/K7ModuleRegistry.h"
#include "K7Instance/K7Instance.h"
#include "K7Instance/K7VexaInstance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace polyphraseseqtest {

using namespace phrasetest;
using miditest::MidiRig;
using S = PolyPhraseSeq;

constexpr int kBlock = 256;

// Records the "strt" a part of its patch receives (any part may take it).
class StartProbe : public qvDSP
{
public:
    StartProbe(qel::INode* parent, qvStreamInfo* info) : qvDSP(parent, info) {}
    bool setData(int id, const void* data, int length) override
    {
        if (uint32_t(id) == qvFourCC("strt") && data && length == 4) {
            float x = 0.0f;
            std::memcpy(&x, data, 4);
            starts.push_back(x);
        }
        return uint32_t(id) == qvFourCC("K7pc");
    }
    std::vector<float> starts;
};

StartProbe& addStartProbe(MidiRig& rig)
{
    static const bool registered =
        registerModule("PhraseStartProbe", &k7CreateModule<StartProbe>, K7ModuleCategory::Instrument);
    (void)registered;
    const std::string doc = miditest::partDocument("PhraseStartProbe");
    rig.patch().insertPart(rig.patch().partCount(), doc.c_str(), int(doc.size()), K7PartAssignments::Keep);
    rig.process(0 + 1);
    rig.capture().clear();
    return *dynamic_cast<StartProbe*>(rig.patch().partModule(rig.patch().partCount() - 1));
}

TEST(PolyPhraseSeq, AKeyFromStopStartsTheHostAndPlaysOnItsFrame)
{
    // At the bar line: the first event plays at once.
    {
        MidiRig rig("PolyPhraseSeq");
        StartProbe& probe = addStartProbe(rig);
        const int64_t at = rig.now();
        rig.noteOn(36, 100);
        const auto plays = instanceMessages(rig, "play");
        ASSERT_EQ(plays.size(), 1u);
        EXPECT_EQ(plays[0].length, 1);
        EXPECT_EQ(plays[0].data[0], 1);
        ASSERT_EQ(probe.starts.size(), 1u);
        rig.run(2 * kBeat, kBlock);
        const auto starts = noteStarts(rig);
        ASSERT_GE(starts.size(), 2u);
        // Within the bar's first 0.02 beat the phrase starts at its first
        // event: the key's own frame.
        EXPECT_NEAR(probe.starts[0], float(double(at) / kBeat), 1e-6);
        EXPECT_EQ(starts[0], std::make_pair(at, 48));
        EXPECT_EQ(starts[1], std::make_pair(int64_t(kBeat), 51));
    }
    // Later in the bar: the phrase follows the song position, and its next
    // event plays on its beat.
    {
        MidiRig rig("PolyPhraseSeq");
        StartProbe& probe = addStartProbe(rig);
        rig.run(40 * kBlock - rig.now(), kBlock);
        const int64_t at = rig.now();
        rig.noteOn(36, 100);
        ASSERT_EQ(probe.starts.size(), 1u);
        EXPECT_NEAR(probe.starts[0], float(double(at) / kBeat), 1e-5);
        rig.run(kBeat, kBlock);
        const auto starts = noteStarts(rig);
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ(starts[0], std::make_pair(int64_t(kBeat), 51));
    }
}

TEST(PolyPhraseSeq, ReleasingTheLastKeyStopsAtTheNextBlockAndLatchKeepsItRunning)
{
    MidiRig rig("PolyPhraseSeq");
    rig.noteOn(36);
    rig.run(kBeat, kBlock);
    rig.noteOff(36);
    EXPECT_TRUE(sequencer(rig).running()) << "stopped at once";
    EXPECT_TRUE(std::none_of(rig.capture().events().begin(), rig.capture().events().end(),
                             [](const miditest::Captured& c) { return c.isAllNotesOff(); }));
    const int64_t released = rig.now();
    rig.process(kBlock);
    EXPECT_FALSE(sequencer(rig).running());
    const auto after = timeline(rig, released);
    EXPECT_NE(std::find(after.begin(), after.end(), std::to_string(released) + " all off"), after.end());
    const auto plays = instanceMessages(rig, "play");
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[1].data[0], 0);

    // Latched, the phrase plays on after the key is up.
    rig.module().setParameter(S::Latch, 1.0f);
    rig.noteOn(36);
    rig.process(kBlock);
    rig.noteOff(36);
    const int64_t up = rig.now();
    rig.run(2 * kBeat, kBlock);
    EXPECT_TRUE(sequencer(rig).running());
    EXPECT_GE(noteStarts(rig, up).size(), 2u);
    EXPECT_EQ(answer<S::TransportBlock>(rig.module(), S::TransportData).state, int(S::TransportState::Latched));
}

TEST(PolyPhraseSeq, TheLoopEndCutsTheGlideOverlapsAndNotesEndEarlyToTheFrame)
{
    // A 4-beat loop: key 60 at 0 for a beat; key 62 gliding from it at 1
    // for a beat; key 64 at 3.5 for two beats, into the next round.
    const std::vector<Event> events = {
        {0.0f, 1.0f, 12}, {1.0f, 1.0f, 14, 0.8f, PhraseGlide}, {3.5f, 2.0f, 16}};
    const std::vector<std::string> expected = {
        "0 off 60",     "0 on 60",                   // every note first ends its key
        "22050 glide",  "22050 off 62", "22050 on 62",
        "22060 off 60",                              // 10 frames into the glide
        "44095 off 62",                              // 5 frames before its end
        "77175 off 64", "77175 on 64",
        "88195 off 64",                              // cut at the loop end
        "88200 off 60", "88200 on 60",
    };
    for (int block : {64, 256, 1000, 1024}) {
        MidiRig rig("PolyPhraseSeq");
        ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, events));
        rig.noteOn(36);
        rig.run(4 * kBeat + 100, block);
        std::vector<std::string> got = timeline(rig);
        got.erase(std::remove_if(got.begin(), got.end(),
                                 [](const std::string& s) { return std::stoll(s) > 88200; }),
                  got.end());
        EXPECT_EQ(got, expected) << "blocks of " << block;
    }
}

TEST(PolyPhraseSeq, TheUpperRangeTransposesAndALongNoteBendsInsteadOfSoundingAgain)
{
    MidiRig rig("PolyPhraseSeq");
    // Set as a patch file sets it, before the stream is prepared.
    setStep(rig, S::NoteRange, 1, 2);
    rig.patch().prepare(&rig.info());
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 2.0f, {{0.0f, 0.5f, 12}, {1.0f, 0.5f, 12}}));
    // Key 60 plays the phrase as written, 62 two semitones up.
    rig.noteOn(60);
    rig.run(kBeat / 2, kBlock);
    rig.noteOn(62);
    rig.run(kBeat, kBlock);
    const auto starts = noteStarts(rig);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].second, 60);
    EXPECT_EQ(starts[1].second, 62);
    EXPECT_EQ(sequencer(rig).transpositionNow(), 2);
    int length = 0;
    EXPECT_STREQ(static_cast<const char*>(rig.module().getData(S::KeyNameText, length)), "D");
    EXPECT_EQ(length, 16);

    // One long note: a change of key bends it, once, and nothing restarts.
    MidiRig held("PolyPhraseSeq");
    setStep(held, S::NoteRange, 1, 2);
    ASSERT_TRUE(setPattern(held, 0, 0.0f, 8.0f, {{0.0f, 6.0f, 12}}));
    held.noteOn(60);
    held.run(kBeat, kBlock);
    const int64_t moved = held.now();
    held.noteOn(65);
    held.run(2 * kBeat, kBlock);
    EXPECT_EQ(timeline(held, moved), (std::vector<std::string>{std::to_string(moved) + " bend 5"}));
    EXPECT_EQ(noteStarts(held).size(), 1u);
}

TEST(PolyPhraseSeq, TheSyncModePlacesTheStartInTheSong)
{
    struct Case
    {
        const char* what;
        int mode;
        float loopStart;
        float loopEnd;
        double x;
    };
    // The key comes at song beat 5.3; the start the patch is told ("strt").
    const Case cases[] = {
        {"bar, over the two-bar loop", 0, 0.0f, 8.0f, 5.3},
        {"bar of four over a one-bar loop from beat 2", 0, 2.0f, 6.0f, 3.3},
        {"beat", 1, 0.0f, 8.0f, 1.3},
        {"sixteenth", 2, 0.0f, 8.0f, 0.3},
        {"sixteenth, past the loop start", 2, 2.0f, 6.0f, 1.3},
        {"off: the loop start", 3, 2.0f, 6.0f, 2.0},
    };
    for (const Case& c : cases) {
        MidiRig rig("PolyPhraseSeq");
        StartProbe& probe = addStartProbe(rig);
        setStep(rig, S::Sync, c.mode, 3);
        ASSERT_TRUE(setPattern(rig, 0, c.loopStart, c.loopEnd, {{c.loopStart, 0.5f, 12}}));
        rig.process(kBlock);
        rig.info().setPosition(5.3);
        rig.noteOn(36);
        ASSERT_EQ(probe.starts.size(), 1u) << c.what;
        EXPECT_NEAR(probe.starts[0], c.x, 1e-6) << c.what;
    }
    // Switching pattern with a key on the second channel (a part above
    // passes the channel; the patch's own input does not) keeps the
    // position; on the first, the phrase is placed anew.
    for (const uint8_t status : {uint8_t(0x91), uint8_t(0x90)}) {
        MidiRig rig("PolyPhraseSeq");
        ASSERT_TRUE(setPattern(rig, 2, 0.0f, 8.0f, {{0.0f, 0.5f, 12}, {6.0f, 0.5f, 12}}));
        rig.noteOn(36);
        rig.run(kBeat, kBlock);
        const double before = sequencer(rig).phrasePosition();
        rig.info().setPosition(5.3);
        const K7EngineEvent key(status, 38, 100);
        ASSERT_TRUE(rig.module().receiveMidi(key.bytes));
        EXPECT_NEAR(sequencer(rig).phrasePosition(), status == 0x91 ? before : 5.3, 1e-9) << int(status);
    }
}

TEST(PolyPhraseSeq, TheGrooveShiftsNotesAndItsTableReadsBack)
{
    MidiRig rig("PolyPhraseSeq");
    setStep(rig, S::GrooveMode, 2, 7);  // 1/16 swing
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, {{0.0f, 0.1f, 12}, {0.25f, 0.1f, 14}}));
    rig.noteOn(36);
    rig.run(kBeat / 2, kBlock);
    const auto starts = noteStarts(rig);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].first, 0);
    // A third of a sixteenth late.
    EXPECT_EQ(starts[1].first, int64_t((0.25 + 0.25 * 0.333333) * kBeat));
    float table[16] = {};
    int length = 0;
    std::memcpy(table, rig.module().getData(code("grve"), length), sizeof table);
    ASSERT_EQ(length, 64);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(table[i], i % 2 ? 0.25f / 3 : 0.0f, 1e-5) << i;
    // Half the depth, half the offset.
    rig.module().setParameter(S::GrooveDepth, 0.5f);
    rig.process(kBlock);
    std::memcpy(table, rig.module().getData(code("grve"), length), sizeof table);
    EXPECT_NEAR(table[1], 0.125f / 3, 1e-5);
}

TEST(PolyPhraseSeq, VelocitiesFollowTheTriggerKeyAndTheIntensity)
{
    struct Case
    {
        const char* what;
        float stored;
        int key;
        bool response;
        float intensity;
        int velocity;
    };
    const Case cases[] = {
        {"full velocity at trigger velocity 90", 1.0f, 90, true, 0.5f, 127},
        {"half the trigger velocity halves it", 1.0f, 45, true, 0.5f, 63},
        {"without response the pattern's own", 0.5f, 45, false, 0.5f, 63},
        {"intensity -100 %", 0.9f, 100, true, 0.0f, 1},
        {"intensity +100 %", 0.1f, 20, true, 1.0f, 127},
    };
    for (const Case& c : cases) {
        MidiRig rig("PolyPhraseSeq");
        rig.module().setParameter(S::VeloResponse, c.response ? 1.0f : 0.0f);
        rig.module().setParameter(S::Intensity, c.intensity);
        ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, {{0.0f, 1.0f, 12, c.stored}}));
        rig.noteOn(36, c.key);
        rig.run(kBlock, kBlock);
        const auto t = timeline(rig, 0, true);
        ASSERT_EQ(t.size(), 2u) << c.what;
        EXPECT_EQ(t[1], "0 on 60 " + std::to_string(c.velocity)) << c.what;
    }
}

TEST(PolyPhraseSeq, ScaleCorrectionFollowsTheTransposedKey)
{
    struct Case
    {
        int scaleStep;
        int transposeKey;
        int pitch;
        int sounds;
    };
    // Step 1 is C major, 2 C minor; key 61 transposes by +1.
    const Case cases[] = {
        {1, 61, 0, 48}, {1, 61, 1, 50}, {0, 61, 0, 49}, {2, 60, 4, 51}, {1, 60, 6, 55},
    };
    for (const Case& c : cases) {
        MidiRig rig("PolyPhraseSeq");
        setStep(rig, S::NoteRange, 1, 2);
        setStep(rig, S::Scale, c.scaleStep, 24);
        ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, {{0.0f, 1.0f, c.pitch}}));
        rig.noteOn(c.transposeKey);
        rig.run(kBlock, kBlock);
        const auto starts = noteStarts(rig);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].second, c.sounds) << "scale " << c.scaleStep << " pitch " << c.pitch;
    }
}

TEST(PolyPhraseSeq, AnAutoFillTakesOverAtItsFirstEventPlaysOnceAndHandsBack)
{
    MidiRig rig("PolyPhraseSeq");
    // Pattern 1 is a fill: one bar with its first note on beat 2.
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, {{0.0f, 0.5f, 12}, {2.0f, 0.5f, 14}}));
    ASSERT_TRUE(setPattern(rig, 1, 0.0f, 4.0f, {{2.0f, 0.5f, 24}, {3.0f, 0.5f, 26}}));
    rig.module().setParameter(S::Latch, 1.0f);
    rig.noteOn(36);
    rig.process(kBlock);
    rig.noteOff(36);
    rig.run(kBeat / 2, kBlock);
    rig.noteOn(37);
    rig.noteOff(37);
    EXPECT_EQ(sequencer(rig).fillState(), 1);

    // "patt" block by block: the fill from its first event (beat 2) to its
    // loop end, then the main pattern again.
    std::vector<std::pair<int64_t, int32_t>> changes;
    int32_t last = answer<int32_t>(rig.module(), code("patt"));
    for (int b = 0; b < 2 * 4 * kBeat / kBlock; ++b) {
        rig.process(kBlock);
        const int32_t now = answer<int32_t>(rig.module(), code("patt"));
        if (now != last)
            changes.push_back({rig.now(), now});
        last = now;
    }
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].second, 1);
    EXPECT_EQ(changes[1].second, 0);
    // The switch falls in the block holding beat 2 (less a thousandth), the
    // return in the one holding the fill's loop end, two beats later.
    const int64_t in = 2 * kBeat - kBeat / 1000;
    EXPECT_GE(in, changes[0].first - kBlock);
    EXPECT_LT(in, changes[0].first);
    EXPECT_GE(in + 2 * kBeat, changes[1].first - kBlock);
    EXPECT_LT(in + 2 * kBeat, changes[1].first);
    const auto starts = noteStarts(rig);
    // The fill's notes sounded between the two switches.
    const auto isFillNote = [](const std::pair<int64_t, int>& s) { return s.second == 72 || s.second == 74; };
    EXPECT_EQ(std::count_if(starts.begin(), starts.end(), isFillNote), 2);
    EXPECT_EQ(sequencer(rig).fillState(), 0);
}

std::mutex g_linesMutex;
std::vector<std::string> g_lines;
void captureLine(const char* line)
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.emplace_back(line);
}

TEST(PolyPhraseSeq, ADoubleTriggerIsDroppedAndLoggedAndAnotherKeyRetriggers)
{
    g_lines.clear();
    k7SetDebugSink(&captureLine);
    const int level = k7DebugLevel();
    k7SetDebugLevel(128);
    {
        // The running pattern's key again: the phrase relocates, and its
        // first event (played 100 frames ago) comes up again.
        MidiRig rig("PolyPhraseSeq");
        ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, {{0.0f, 1.0f, 12}}));
        rig.noteOn(36);
        rig.process(100);
        rig.noteOn(36);
        rig.run(kBlock, kBlock);
        EXPECT_EQ(noteStarts(rig).size(), 1u);
        k7DebugFlush();
        std::lock_guard<std::mutex> lock(g_linesMutex);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0], "[K7] PhraseSeq: double trigger detected and blocked [ patt 0, eve 0 ]\n");
    }
    {
        // Within the window with another key: the old key is marked off as
        // a retrigger, then the new one sounds.
        MidiRig rig("PolyPhraseSeq");
        setStep(rig, S::NoteRange, 1, 2);
        ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, {{0.0f, 1.0f, 12}}));
        rig.noteOn(60);
        rig.process(100);
        rig.noteOn(63);
        rig.process(kBlock);
        EXPECT_EQ(timeline(rig), (std::vector<std::string>{"0 off 60", "0 on 60", "100 retrig 63", "100 on 63"}));
    }
    k7SetDebugLevel(level);
    k7SetDebugSink(nullptr);
}

TEST(PolyPhraseSeq, ReleasingOneOfTwoTriggerKeysEndsTheNotesItStarted)
{
    // Two-beat notes every beat: at any time two sound.
    MidiRig rig("PolyPhraseSeq");
    rig.noteOn(36);
    rig.run(kBeat + kBlock, kBlock);
    // A second key of the upper range takes over the phrase's notes.
    rig.noteOn(48);
    rig.run(2 * kBeat, kBlock);
    const int64_t released = rig.now();
    ASSERT_EQ(sequencer(rig).soundingCount(), 2);
    rig.noteOff(48);
    // The two notes started since key 48 went down end now; the phrase
    // goes on for key 36.
    EXPECT_EQ(timeline(rig, released), (std::vector<std::string>{std::to_string(released) + " off 57",
                                                                 std::to_string(released) + " off 54"}));
    EXPECT_EQ(sequencer(rig).soundingCount(), 0);
    rig.run(kBeat, kBlock);
    EXPECT_TRUE(sequencer(rig).running());
    const auto later = timeline(rig, released + 1);
    // Their queued note-offs were taken back; the next note sounds.
    EXPECT_EQ(later, (std::vector<std::string>{std::to_string(4 * kBeat) + " off 60",
                                               std::to_string(4 * kBeat) + " on 60"}));
}

TEST(PolyPhraseSeq, ControllerEventsPlayAndAreChasedOnRelocation)
{
    MidiRig rig("PolyPhraseSeq");
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f,
                           {{0.0f, 0.0f, PhraseModulation, 90.0f},
                            {0.5f, 0.0f, PhrasePitchBend, 12.0f, 0, 70.0f},
                            {1.0f, 0.5f, 12},
                            {2.0f, 0.0f, PhraseSustain, 127.0f}}));
    rig.noteOn(36);
    rig.run(3 * kBeat, kBlock);
    std::vector<std::string> got;
    for (const miditest::Captured& c : rig.capture().events()) {
        if (c.call >= 0 && ((c.bytes[0] == 0xB0 && c.bytes[1] != 123) || c.bytes[0] == 0xE0))
            got.push_back(std::to_string(c.frame) + " " + std::to_string(c.bytes[0]) + " "
                          + std::to_string(c.bytes[1]) + " " + std::to_string(c.bytes[2]));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"0 176 1 90", "11025 224 12 70", "44100 176 64 127"}));

    // Relocating to beat 1.5 sends what the events before it set.
    rig.capture().clear();
    rig.info().setPosition(1.5);
    rig.patch().streamInfoChanged(8, -1.5);
    std::vector<std::string> chase;
    for (const miditest::Captured& c : rig.capture().events()) {
        if (c.bytes[0] == 0xB0 || c.bytes[0] == 0xE0)
            chase.push_back(std::to_string(c.bytes[0]) + " " + std::to_string(c.bytes[1]) + " "
                            + std::to_string(c.bytes[2]));
    }
    EXPECT_EQ(chase, (std::vector<std::string>{"176 1 90", "224 12 70", "176 64 0"}));
}

TEST(PolyPhraseSeq, AnswersWhilePlayingAndStopped)
{
    MidiRig rig("PolyPhraseSeq");
    qvDSP& m = rig.module();
    int length = -1;
    EXPECT_EQ(answer<float>(m, S::PositionData), -1.0f);
    EXPECT_EQ(answer<float>(m, S::LoopFractionData), -1.0f);
    EXPECT_EQ(m.getData(code("curp"), length), nullptr);
    EXPECT_EQ(m.getData(code("lpfr"), length), nullptr);
    EXPECT_EQ(answer<int64_t>(m, S::EmittedData), int64_t(-1));

    // A 125-character name is kept whole and shown cut to 15.
    const std::string name(125, 'n');
    ASSERT_TRUE(m.setData(S::FirstNameRow, name.c_str(), int(name.size()) + 1));
    const char* shown = static_cast<const char*>(m.getData(S::PatternNameText, length));
    ASSERT_EQ(length, 16);
    EXPECT_EQ(std::string(shown), std::string(15, 'n'));
    EXPECT_EQ(std::string(static_cast<const char*>(m.getData(S::FirstNameRow, length))), name);

    rig.noteOn(36);
    rig.run(kBeat + kBeat / 2, kBlock);
    const float x = answer<float>(m, S::PositionData);
    EXPECT_NEAR(x, double(rig.now()) / kBeat, 1e-4);
    EXPECT_NEAR(answer<float>(m, S::LoopFractionData), x / 8.0f, 1e-5);
    EXPECT_NEAR(answer<float>(m, code("curp")), x, 1e-5);
    EXPECT_EQ(answer<int32_t>(m, code("lpfr")), int32_t((8.0 - x) * kBeat));
    EXPECT_NEAR(answer<float>(m, code("beat")), x, 1e-4);
    const S::TransportBlock t = answer<S::TransportBlock>(m, S::TransportData);
    EXPECT_EQ(t.running, 1);
    EXPECT_EQ(t.state, 0);
    // Keys 48 and 51 sound (events 0 and 1), the last one emitted is 1.
    int32_t emitted[2] = {};
    std::memcpy(emitted, m.getData(S::EmittedData, length), 8);
    EXPECT_EQ(emitted[0], 1);
    EXPECT_EQ(emitted[1], 48);
    int32_t cells[52] = {};
    std::memcpy(cells, m.getData(code("CADs"), length), sizeof cells);
    EXPECT_EQ(length, 208);
    for (int i = 0; i < 52; ++i)
        EXPECT_EQ(cells[i], (i <= 3 || (i >= 13 && i <= 14)) ? 1 : 0) << i;
    const int32_t layout[5] = {4, 0, 1, 52, 5};
    EXPECT_EQ(std::memcmp(m.getData(code("CADi"), length), layout, sizeof layout), 0);

    // Stopped, "beat" keeps its last value.
    m.setData(code("stop"), nullptr, 0);
    rig.process(kBlock);
    const float lastBeat = answer<float>(m, code("beat"));
    rig.process(kBlock);
    EXPECT_EQ(answer<float>(m, code("beat")), lastBeat);
    EXPECT_EQ(answer<float>(m, S::PositionData), -1.0f);
    EXPECT_EQ(answer<S::TransportBlock>(m, S::TransportData).running, 0);
    EXPECT_NE(m.getData(S::PatternModelData, length), nullptr);
}

TEST(PolyPhraseSeq, BadMessagesAndRowsChangeNothing)
{
    MidiRig rig("PolyPhraseSeq");
    qvDSP& m = rig.module();
    const int32_t pattern = 3;
    const uint8_t shortMessage[3] = {};
    EXPECT_TRUE(m.setData(code("patt"), shortMessage, 3));
    EXPECT_TRUE(m.setData(code("prer"), &pattern, 4));
    EXPECT_TRUE(m.setData(code("scal"), &pattern, 4));
    const int32_t outOfRange = 12;
    EXPECT_TRUE(m.setData(code("patt"), &outOfRange, 4));
    rig.run(4 * kBlock, kBlock);
    EXPECT_FALSE(sequencer(rig).running());
    EXPECT_EQ(m.getParameter(S::Scale), 0.0f);
    EXPECT_TRUE(rig.capture().events().empty());

    // A pattern row counting more events than it holds is refused, and the
    // pattern is kept.
    const std::vector<uint8_t> before = [&] {
        int n = 0;
        const auto* d = static_cast<const uint8_t*>(m.getData(S::FirstPatternRow, n));
        return std::vector<uint8_t>(d, d + n);
    }();
    std::vector<uint8_t> row = patternRow(0.0f, 4.0f, {{0.0f, 1.0f, 1}, {1.0f, 1.0f, 2}});
    const int32_t three = 3;
    std::memcpy(row.data(), &three, 4);
    EXPECT_FALSE(m.setData(S::FirstPatternRow, row.data(), int(row.size())));
    int n = 0;
    const auto* after = static_cast<const uint8_t*>(m.getData(S::FirstPatternRow, n));
    EXPECT_EQ(std::vector<uint8_t>(after, after + n), before);
    // An empty pattern keeps its loop through its row.
    ASSERT_TRUE(setPattern(rig, 5, 2.0f, 6.0f, {}));
    EXPECT_EQ(sequencer(rig).bank().pattern(5).loopEnd, 6.0f);
    EXPECT_EQ(sequencer(rig).bank().pattern(5).loopStart, 2.0f);

    // Names: measured within their data; 126 characters or more refused.
    ASSERT_TRUE(m.setData(S::FirstNameRow + 2, "ChorusXYZ", 6));
    EXPECT_STREQ(static_cast<const char*>(m.getData(S::FirstNameRow + 2, n)), "Chorus");
    const std::string tooLong(126, 'x');
    EXPECT_FALSE(m.setData(S::FirstNameRow + 2, tooLong.c_str(), int(tooLong.size()) + 1));
    EXPECT_FALSE(m.setData(S::FirstNameRow + 2, tooLong.data(), int(tooLong.size())));
    EXPECT_FALSE(m.setData(S::FirstNameRow + 2, nullptr, 0));
    EXPECT_STREQ(static_cast<const char*>(m.getData(S::FirstNameRow + 2, n)), "Chorus");
}

TEST(PolyPhraseSeq, RowsWithTimesBeyondAPatternAreRefused)
{
    // A patch file's row may hold any float: an event or a loop far beyond
    // the longest pattern would be timed by a frame count no int holds.
    MidiRig rig("PolyPhraseSeq");
    qvDSP& m = rig.module();
    const std::vector<uint8_t> before = [&] {
        int n = 0;
        const auto* d = static_cast<const uint8_t*>(m.getData(S::FirstPatternRow, n));
        return std::vector<uint8_t>(d, d + n);
    }();
    const std::vector<std::vector<uint8_t>> rows = {
        patternRow(0.0f, 4.0f, {{0.0f, 1.0f, 1}, {1e36f, 1.0f, 2}}),
        patternRow(0.0f, 4.0f, {{0.0f, 1e36f, 1}}),
        patternRow(0.0f, 4.0f, {{-2.0f, 1.0f, 1}}),
        patternRow(0.0f, 1e36f, {{0.0f, 1.0f, 1}}),
    };
    for (const auto& row : rows) {
        EXPECT_FALSE(m.setData(S::FirstPatternRow, row.data(), int(row.size())));
        int n = 0;
        const auto* after = static_cast<const uint8_t*>(m.getData(S::FirstPatternRow, n));
        EXPECT_EQ(std::vector<uint8_t>(after, after + n), before);
    }
    const auto good = patternRow(0.0f, 16.0f, {{0.0f, 1.0f, 1}, {15.0f, 1.0f, 2}});
    EXPECT_TRUE(m.setData(S::FirstPatternRow, good.data(), int(good.size())));
}

TEST(PolyPhraseSeq, ScaleMessagesGoBothWaysWithoutEchoes)
{
    MidiRig rig("PolyPhraseSeq");
    // The host's scale (D minor) sets the parameter, and nothing goes back.
    const int32_t dMinor[2] = {1, 2};
    EXPECT_TRUE(rig.module().setData(code("scal"), dMinor, 8));
    rig.process(kBlock);
    EXPECT_EQ(PolyPhraseSeq::Scale, 10);
    EXPECT_NEAR(rig.module().getParameter(S::Scale), 6.0f / 24.0f, 1e-6);
    EXPECT_TRUE(instanceMessages(rig, "scal").empty());

    // A change of the parameter tells the host: E major is {0, 4}.
    setStep(rig, S::Scale, 9, 24);
    rig.process(kBlock);
    const auto sent = instanceMessages(rig, "scal");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].length, 8);
    int32_t scale[2] = {};
    std::memcpy(scale, sent[0].data, 8);
    EXPECT_EQ(scale[0], 0);
    EXPECT_EQ(scale[1], 4);
}

// An instance that hands "play" on to its patches, as an instrument's does.
struct InstanceRig
{
    explicit InstanceRig(const char* patchText)
    {
        miditest::registerTestModules();
        info.setBlockSize(kBlock);
        instance = std::make_unique<K7Instance>(nullptr, &info);
        instance->prepare(&info);
        patch = instance->createPatch(patchText, int(std::strlen(patchText)));
        instance->setPatchAt(0, patch, K7SlotMixer::Fresh, K7Removal::Now);
        for (int c = 0; c < 2; ++c) {
            device[c].assign(kBlock, 0.0f);
            pointers[c] = device[c].data();
        }
        process();
    }
    void process()
    {
        unsigned flags = 0;
        instance->process(pointers, pointers, kBlock, &flags, 0);
        info.advance(kBlock);
    }
    bool midi(uint8_t status, uint8_t d1, uint8_t d2)
    {
        const uint8_t event[3] = {status, d1, d2};
        return instance->receiveMidi(event);
    }
    PolyPhraseSeq& sequencer() const { return *dynamic_cast<PolyPhraseSeq*>(patch->partModule(0)); }

    qvStreamInfo info;
    std::unique_ptr<K7Instance> instance;
    K7Patch* patch = nullptr;
    std::vector<float> device[2];
    float* pointers[2] = {};
};

TEST(PolyPhraseSeq, ItsOwnPlayAnnouncementComingBackStartsNothing)
{
    const std::string text = "<K7Patch Version=\"1.0\">" + miditest::partDocument("PolyPhraseSeq") + "</K7Patch>";
    InstanceRig rig(text.c_str());
    rig.midi(0x90, 36, 100);
    rig.process();
    ASSERT_TRUE(rig.sequencer().running());
    rig.midi(0x80, 36, 0);
    for (int b = 0; b < 8; ++b)
        rig.process();
    // "play" 0 went round the instance back to the sequencer: it stays
    // stopped.
    EXPECT_FALSE(rig.sequencer().running());
    // The host's own "play" still starts it.
    const uint8_t play = 1;
    rig.instance->setData(int(qvFourCC("play")), &play, 1);
    rig.process();
    EXPECT_TRUE(rig.sequencer().running());
}

TEST(PolyPhraseSeq, ANoteShorterThanItsEarlyEndStillEndsAfterItStarts)
{
    MidiRig rig("PolyPhraseSeq");
    // Quantised to nothing: a note of no length.
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, {{1.0f, 0.0f, 12}, {2.0f, 0.0001f, 14}}));
    rig.noteOn(36);
    rig.run(3 * kBeat, kBlock);
    EXPECT_EQ(timeline(rig), (std::vector<std::string>{"22050 off 60", "22050 on 60", "22050 off 60",
                                                       "44100 off 62", "44100 on 62", "44100 off 62"}));
}

TEST(PolyPhraseSeq, TheSpeedSetWhileStoppedTimesTheNextStart)
{
    MidiRig rig("PolyPhraseSeq");
    // "1/8 Note": the phrase moves at half the host's pace.
    setStep(rig, S::Speed, 3, 4);
    rig.process(kBlock);
    rig.noteOn(36);
    rig.run(5 * kBeat, kBlock);
    const auto starts = noteStarts(rig);
    ASSERT_GE(starts.size(), 3u);
    EXPECT_EQ(starts[1].first, 2 * kBeat);
    EXPECT_EQ(starts[2].first, 4 * kBeat);
}

TEST(PolyPhraseSeq, HostStartStopResetAndPatternMessages)
{
    MidiRig rig("PolyPhraseSeq");
    ASSERT_TRUE(setPattern(rig, 2, 0.0f, 4.0f, {{0.0f, 1.0f, 20}}));
    // "patt" starts pattern 2 at the next block, as its key would.
    const int32_t two = 2;
    ASSERT_TRUE(rig.module().setData(code("patt"), &two, 4));
    EXPECT_FALSE(sequencer(rig).running());
    rig.process(kBlock);
    EXPECT_TRUE(sequencer(rig).running());
    EXPECT_EQ(answer<int32_t>(rig.module(), code("patt")), 2);
    EXPECT_EQ(noteStarts(rig).at(0).second, 68);
    rig.noteOff(38);
    rig.process(kBlock);
    EXPECT_FALSE(sequencer(rig).running());

    // The host's start keeps the phrase running without keys until its stop.
    ASSERT_TRUE(rig.module().setData(S::HostPlayData, nullptr, 0));
    rig.process(kBlock);
    EXPECT_TRUE(sequencer(rig).running());
    EXPECT_EQ(answer<S::TransportBlock>(rig.module(), code("tran")).state, int(S::TransportState::StartedFromHost));
    rig.noteOn(50);
    rig.noteOff(50);
    rig.run(4 * kBlock, kBlock);
    EXPECT_TRUE(sequencer(rig).running());
    ASSERT_TRUE(rig.module().setData(code("stop"), nullptr, 0));
    EXPECT_TRUE(sequencer(rig).running()) << "stopped on the control thread";
    rig.process(kBlock);
    EXPECT_FALSE(sequencer(rig).running());

    // A reset while a key is held stops, and the key's release does not
    // restart anything.
    rig.noteOn(36);
    rig.process(kBlock);
    ASSERT_TRUE(rig.module().setData(code("K7zz"), nullptr, 0));
    rig.process(kBlock);
    EXPECT_FALSE(sequencer(rig).running());
    rig.noteOff(36);
    rig.process(kBlock);
    EXPECT_FALSE(sequencer(rig).running());
}

// The owner of a MIDI processor's instance, as the conductor behaves: a
// start lands the song position the wished beats on.
class FakeConductor : public K7VexaInstance::Owner
{
public:
    explicit FakeConductor(qvStreamInfo& info) : m_info(info) {}
    void setTransport(bool play, float wish) override
    {
        calls.push_back({play, wish});
        if (play) {
            m_info.setPosition(m_info.getPosition() + wish);
            m_info.setPlaying(true);
        }
    }
    std::vector<std::pair<bool, float>> calls;

private:
    qvStreamInfo& m_info;
};

TEST(PolyPhraseSeq, AFillFromStopWishesTheHostTwoBeatsOnAndLandsOnItsFrame)
{
    // The phrase player's patch: the sequencer with a capture nested under
    // it, in a MIDI processor's instance whose owner is a stand-in for the
    // conductor (the program's own processor drives the real one).
    miditest::registerTestModules();
    qvStreamInfo info;
    info.setBlockSize(kBlock);
    K7VexaInstance instance(&info);
    FakeConductor conductor(info);
    instance.setOwner(&conductor);
    instance.prepare(&info);
    const std::string text = "<K7Patch Version=\"1.0\">" + miditest::partDocument("PolyPhraseSeq")
                             + miditest::partDocument("MidiCapture") + "</K7Patch>";
    K7Patch* patch = instance.createPatch(text.c_str(), int(text.size()));
    ASSERT_NE(patch, nullptr);
    instance.setPatchAt(0, patch, K7SlotMixer::Fresh, K7Removal::Now);
    auto& sequencer = *dynamic_cast<PolyPhraseSeq*>(patch->partModule(0));
    auto& capture = *dynamic_cast<miditest::MidiCapture*>(patch->partModule(1));
    // Pattern 1 (a fill) starts on beat 2 of its bar.
    const std::vector<uint8_t> fill = patternRow(0.0f, 4.0f, {{2.0f, 0.5f, 24}, {3.0f, 0.5f, 26}});
    ASSERT_TRUE(sequencer.setData(S::FirstPatternRow + 1, fill.data(), int(fill.size())));
    std::vector<float> device[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
    float* pointers[2] = {device[0].data(), device[1].data()};
    int64_t frame = 0;
    int calls = 0;
    const auto process = [&] {
        capture.beginCall(calls++, frame);
        unsigned flags = 0;
        instance.process(pointers, pointers, kBlock, &flags, 0);
        capture.endCall();
        frame += kBlock;
        info.advance(kBlock);
    };
    process();
    capture.clear();
    // The conductor stands at the song's start.
    info.setPosition(0.0);

    const uint8_t key[3] = {0x90, 37, 100};
    capture.beginCall(-1, frame);
    instance.receiveMidi(key);
    capture.endCall();
    ASSERT_EQ(conductor.calls.size(), 1u);
    EXPECT_TRUE(conductor.calls[0].first);
    EXPECT_EQ(conductor.calls[0].second, 2.0f);
    EXPECT_TRUE(sequencer.running());
    EXPECT_NEAR(sequencer.phrasePosition(), 2.0, 1e-9);
    const int64_t startFrame = frame;
    for (int b = 0; b < 4 * kBeat / kBlock; ++b)
        process();
    std::vector<std::pair<int64_t, int>> starts;
    for (const miditest::Captured& c : capture.events()) {
        if (c.bytes[0] == 0x60)
            starts.push_back({c.frame, c.key()});
    }
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[0], std::make_pair(startFrame, 72));
    EXPECT_EQ(starts[1], std::make_pair(startFrame + kBeat, 74));
    // Played once from beat 2 of its bar, it hands back two beats later (to
    // pattern 0, the main pattern of a fresh sequencer).
    EXPECT_EQ(sequencer.fillState(), 0);
    EXPECT_EQ(sequencer.playingPattern(), 0);
    instance.setOwner(nullptr);
}

} // namespace polyphraseseqtest
