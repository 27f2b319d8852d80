// The phrase player and the drum phrase player through a patch, and what
// all three phrase players share: timing to the frame at both rates and any
// block size, whole-bar loops, phrases whose events share one time, every
// slot row saved and loaded back through a patch document.
#include "PlayerTestSupport.h"

#include "players/ChordDetection.h"
#include "players/DrumPlayer.h"
#include "players/PhrasePlayer.h"

#include "K7Midi/K7MidiEvents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace phraseplayerstest {

using miditest::MidiRig;
using miditest::messageFile;
using miditest::phraseFile;
using miditest::PhraseNote;
using miditest::TimedMessage;
using playertest::Hit;
using playertest::setRow;
using playertest::setStep;
using playertest::starts;

/// Each player's first file row and first name row.
struct PlayerRows
{
    const char* type;
    int firstFile;
    int firstName;
};
const PlayerRows kPlayers[] = {
    {"ChordDetection", ChordDetection::FirstFileRow, ChordDetection::FirstNameRow},
    {"PhrasePlayer", PhrasePlayer::FirstFileRow, PhrasePlayer::FirstNameRow},
    {"DrumPlayer", DrumPlayer::FirstFileRow, DrumPlayer::FirstNameRow},
};

// Four eighth notes of key 60 on beats 0..3: a 4-beat phrase.
std::vector<uint8_t> fourEighths(int key = 60)
{
    return phraseFile({{0.0, key, 0.5}, {1.0, key, 0.5}, {2.0, key, 0.5}, {3.0, key, 0.5}});
}

// ---------------------------------------------------------------------------
// Shared by the three

TEST(PhrasePlayers, FramesAreTheSameAtAnyBlockSizeAtBothRates)
{
    // Swung sixteenths and a triplet feel, a key at frame 0 and another
    // later (the drum player's second slot, the phrase player's second
    // transposition, chord detection's second chord).
    std::vector<PhraseNote> notes;
    for (int i = 0; i < 10; ++i)
        notes.push_back({0.25 * i + (i % 3 == 2 ? 1.0 / 3.0 : 0.0), 60 + (i * 5) % 12, 0.2, 80 + i});
    const std::vector<uint8_t> file = phraseFile(notes);
    for (const PlayerRows& player : kPlayers) {
        for (float rate : {44100.0f, 48000.0f}) {
            std::vector<std::vector<Hit>> timelines;
            for (int block : {64, 1024}) {
                MidiRig rig(player.type, 1024, rate);
                setRow(rig, player.firstFile, file);
                setRow(rig, player.firstFile + 1, fourEighths(62));
                // Swing 70 % on "1/16/".
                const int swingDepth = player.firstFile - 2;
                rig.module().setParameter(swingDepth, 0.7f);
                setStep(rig, swingDepth + 1, 1, 3);
                const bool drums = std::string(player.type) == "DrumPlayer";
                const bool detection = std::string(player.type) == "ChordDetection";
                const std::vector<int> first = detection ? std::vector<int>{57, 60, 64} : std::vector<int>{36};
                for (int key : first)
                    rig.noteOn(key);
                rig.run(16384, block);
                rig.noteOn(drums ? 37 : detection ? 59 : 43);
                rig.run(int64_t(3 * rate) - 16384, block);
                timelines.push_back(rig.notes());
                ASSERT_GT(timelines.back().size(), 20u) << player.type;
            }
            EXPECT_EQ(timelines[0], timelines[1]) << player.type << " at " << rate << " Hz";
        }
    }
}

TEST(PhrasePlayers, ALoneNoteOnWithoutItsNoteOffSoundsOncePerPass)
{
    // Every event of the phrase at one time: each pass goes out once, a
    // bar later, in every player; at a tempo where a bar is a fraction of
    // a block, at most one pass and an event more go out each block (and
    // the event the key queued before the first).
    const std::vector<uint8_t> lone = messageFile(std::vector<TimedMessage>{{0.0, 0x90, 60, 100}});
    for (const PlayerRows& player : kPlayers) {
        for (double tempo : {120.0, 60000.0}) {
            MidiRig rig(player.type);
            rig.info().setTempo(tempo);
            rig.patch().streamInfoChanged(0x20, 0.0);
            setRow(rig, player.firstFile, lone);
            const bool detection = std::string(player.type) == "ChordDetection";
            rig.noteOn(detection ? 60 : 36);
            const int blocks = 10;
            rig.run(int64_t(blocks) * 1024, 1024);
            const std::size_t notes = rig.notes().size();
            if (tempo == 120.0)
                EXPECT_EQ(notes, 1u) << player.type;
            else
                EXPECT_LE(notes, std::size_t(2 * blocks + 1)) << player.type;
            EXPECT_GE(notes, 1u) << player.type;
        }
    }
}

TEST(PhrasePlayers, EverySlotRowIsSavedAndLoadedBackByteForByteThroughAPatch)
{
    for (const PlayerRows& player : kPlayers) {
        MidiRig source(player.type);
        std::vector<std::vector<uint8_t>> files;
        for (int s = 0; s < 12; ++s) {
            // Each slot its own file; slot 5 a file the reader cannot
            // parse, kept as it came.
            files.push_back(s == 5 ? std::vector<uint8_t>{'M', 'T', 'h', 'd', 1, 2, 3}
                                   : phraseFile({{0.25 * s, 40 + s, 0.5}, {1.0 + s, 50 + s, 0.25}}));
            setRow(source, player.firstFile + s, files.back());
            const std::string name = "Loop " + std::to_string(s + 1) + std::string(size_t(s) * 10, '.');
            ASSERT_TRUE(source.module().setData(player.firstName + s, name.c_str(), int(name.size()) + 1));
        }
        K7StreamManager streams;
        const std::unique_ptr<K7Patch> loaded = source.reloadedPatch(streams);
        ASSERT_NE(loaded, nullptr);
        for (int s = 0; s < 12; ++s) {
            EXPECT_EQ(miditest::dataOf(*loaded->partModule(0), player.firstFile + s), files[std::size_t(s)])
                << player.type << " slot " << s;
            const std::vector<uint8_t> name = miditest::dataOf(source.module(), player.firstName + s);
            ASSERT_EQ(name.size(), 128u);
            EXPECT_EQ(miditest::dataOf(*loaded->partModule(0), player.firstName + s), name)
                << player.type << " name " << s;
        }
    }
}

TEST(PhrasePlayers, NameFieldsAnswer128BytesAndRefuse126Characters)
{
    for (const PlayerRows& player : kPlayers) {
        MidiRig rig(player.type);
        EXPECT_EQ(miditest::dataOf(rig.module(), player.firstName + 11), std::vector<uint8_t>(128, 0));
        EXPECT_TRUE(miditest::dataOf(rig.module(), player.firstFile).empty()) << "no file, no data";
        const std::string ok(125, 'a');
        const std::string tooLong(126, 'b');
        EXPECT_TRUE(rig.module().setData(player.firstName, ok.c_str(), int(ok.size()) + 1));
        EXPECT_FALSE(rig.module().setData(player.firstName, tooLong.c_str(), int(tooLong.size()) + 1));
        int length = 0;
        EXPECT_EQ(std::string(static_cast<const char*>(rig.module().getData(player.firstName, length))), ok);
        EXPECT_EQ(length, 128);
    }
}

// ---------------------------------------------------------------------------
// Drum phrase player

class DrumRig : public MidiRig
{
public:
    DrumRig() : MidiRig("DrumPlayer") {}
    DrumPlayer& drums() { return *as<DrumPlayer>(); }
    void setSlot(int slot, const std::vector<uint8_t>& file) { setRow(*this, DrumPlayer::FirstFileRow + slot, file); }
};

TEST(DrumPlayer, KeysOfTheTriggerOctaveStartTheirSlotsAndOthersPass)
{
    DrumRig rig;
    for (int s = 0; s < 12; ++s)
        rig.setSlot(s, phraseFile({{0.0, 70 + s, 0.25}}));
    rig.noteOn(38);
    rig.noteOn(35);
    rig.noteOn(48);
    rig.noteOff(35);
    rig.noteOff(48);
    rig.process(256);
    const std::vector<Hit> h = rig.notes();
    // 35 and 48 passed (note and note-off) at once, before the block;
    // key 38 played slot 2 as stored.
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[0].key, 35);
    EXPECT_EQ(h[1].key, 48);
    EXPECT_EQ(h[2], (Hit{false, 35, 0, 0}));
    EXPECT_EQ(h[3], (Hit{false, 48, 0, 0}));
    EXPECT_EQ(h[4], (Hit{true, 72, 0, 100}));
    EXPECT_TRUE(rig.drums().slotPlaying(2));
    // The trigger octave moves the slots' keys: C2 is keys 48..59.
    setStep(rig, DrumPlayer::TriggerOctave, 4, 9);
    rig.capture().clear();
    rig.noteOn(49);
    rig.process(256);
    EXPECT_EQ(starts(rig, 71), (std::vector<int64_t>{rig.now() - 256}));
}

TEST(DrumPlayer, ThePhraseStartsOnItsOwnBeatAndLoopsOverWholeBars)
{
    // At 120 BPM and 44.1 kHz a beat is 22050 frames: a first note at beat
    // 0.5 is queued 11025 frames into the block the key came before.
    DrumRig rig;
    rig.process(1000);
    rig.setSlot(0, phraseFile({{0.5, 60, 0.25}, {3.0, 62, 0.5}}));
    rig.setSlot(1, phraseFile({{0.5, 64, 0.25}, {3.5, 65, 0.5}}));
    const int64_t at = rig.now();
    rig.noteOn(36);
    rig.noteOn(37);
    rig.run(9 * 22050, 512);
    EXPECT_EQ(starts(rig, 60), (std::vector<int64_t>{at + 11025, at + 11025 + 4 * 22050, at + 11025 + 8 * 22050}));
    // Slot 1's last note-off lies on beat 4: its phrase is 8 beats long.
    EXPECT_EQ(starts(rig, 64), (std::vector<int64_t>{at + 11025, at + 11025 + 8 * 22050}));
}

TEST(DrumPlayer, SlotsKeepTheirOwnTimingAndLatchDecidesWhenTheyStop)
{
    DrumRig rig;
    rig.module().setParameter(DrumPlayer::Latch, 0.0f);
    rig.setSlot(0, phraseFile({{0.0, 60, 0.75}, {1.0, 61, 0.75}}));
    rig.setSlot(2, phraseFile({{0.0, 70, 0.75}, {1.0, 71, 0.75}}));
    rig.noteOn(36);
    rig.run(5000, 500);
    const int64_t second = rig.now();
    rig.noteOn(38);
    rig.run(30000, 500);
    // Slot 2 counts from its own key.
    EXPECT_EQ(starts(rig, 61), (std::vector<int64_t>{22050}));
    EXPECT_EQ(starts(rig, 71), (std::vector<int64_t>{second + 22050}));
    // Letting key 36 go (Latch off) ends slot 0's note at once and drops
    // its queued event; slot 2 plays on.
    const int64_t released = rig.now();
    rig.noteOff(36);
    rig.run(3 * 22050, 500);
    const std::vector<Hit> after = rig.notes(released);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], (Hit{false, 61, released, 0}));
    for (const Hit& h : after)
        EXPECT_TRUE(h.key == 61 || h.key >= 70) << h;
    EXPECT_TRUE(rig.drums().slotPlaying(2));
    // A note-on of velocity 0 is the release.
    rig.noteOn(38, 0);
    EXPECT_FALSE(rig.drums().slotPlaying(2));

    // Latch on: letting go keeps the loop; a second press does not
    // restart it; Latch off with no key held stops all.
    rig.module().setParameter(DrumPlayer::Latch, 1.0f);
    rig.noteOn(36);
    rig.run(10000, 500);
    rig.noteOff(36);
    rig.run(20000, 500);
    rig.noteOn(36);
    rig.noteOff(36);
    const int64_t pressedAgain = rig.now();
    rig.run(20000, 500);
    EXPECT_TRUE(rig.drums().slotPlaying(0));
    EXPECT_TRUE(starts(rig, 60).back() < pressedAgain) << "not restarted";
    rig.module().setParameter(DrumPlayer::Latch, 0.0f);
    rig.process(500);
    EXPECT_FALSE(rig.drums().slotPlaying(0));
    EXPECT_EQ(rig.allNotesOff().back(), rig.now() - 500);
    const std::size_t count = rig.notes().size();
    rig.run(3 * 22050, 500);
    EXPECT_EQ(rig.notes().size(), count);
}

TEST(DrumPlayer, AFileItCannotReadPlaysNothing)
{
    DrumRig rig;
    const std::vector<uint8_t> broken = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    rig.setSlot(0, broken);
    EXPECT_EQ(miditest::dataOf(rig.module(), DrumPlayer::FirstFileRow), broken);
    EXPECT_DOUBLE_EQ(rig.drums().phraseBeats(0), 4.0);
    rig.noteOn(36);
    rig.run(3 * 22050, 1024);
    EXPECT_TRUE(rig.notes().empty());
}

// ---------------------------------------------------------------------------
// Phrase player

class PhraseRig : public MidiRig
{
public:
    PhraseRig() : MidiRig("PhrasePlayer") {}
    PhrasePlayer& player() { return *as<PhrasePlayer>(); }
    void setSlot(int slot, const std::vector<uint8_t>& file)
    {
        setRow(*this, PhrasePlayer::FirstFileRow + slot, file);
    }
};

TEST(PhrasePlayer, KeysTransposeThePhraseOncePerHeldKey)
{
    PhraseRig rig;
    rig.setSlot(0, fourEighths());
    rig.noteOn(36);
    rig.run(9 * 22050, 1024);
    EXPECT_EQ(starts(rig, 60), (std::vector<int64_t>{0, 22050, 44100, 66150, 88200, 110250, 132300, 154350,
                                                      176400}));
    // A second key joins, without restarting the phrase: every note from
    // the next one on sounds twice, 7 semitones apart.
    rig.run(11025, 1024);
    rig.noteOn(43);
    rig.run(2 * 22050, 1024);
    EXPECT_EQ(starts(rig, 67), (std::vector<int64_t>{220500, 242550}));
    EXPECT_EQ(starts(rig, 60).back(), 242550);
    // Polyphonic off: only the latest key counts (the others' notes end).
    rig.module().setParameter(PhrasePlayer::Polyphonic, 0.0f);
    rig.noteOn(41);
    const int64_t pressed = rig.now();
    rig.run(22050, 1024);
    EXPECT_EQ(starts(rig, 65), (std::vector<int64_t>{264600}));
    EXPECT_EQ(starts(rig, 60).back(), 242550);
    EXPECT_EQ(starts(rig, 67).back(), 242550);
    const std::vector<Hit> atPress = rig.notes(pressed);
    ASSERT_GE(atPress.size(), 2u);
    EXPECT_EQ(atPress[0], (Hit{false, 60, pressed, 0}));
    EXPECT_EQ(atPress[1], (Hit{false, 67, pressed, 0}));
}

TEST(PhrasePlayer, LettingAKeyGoSilencesOnlyTheNotesItStarted)
{
    PhraseRig rig;
    rig.setSlot(0, phraseFile({{0.0, 60, 1.5}, {2.0, 62, 1.5}}));
    rig.noteOn(36);
    rig.noteOn(43);
    rig.run(11025, 1024);
    const int64_t released = rig.now();
    rig.noteOff(43);
    rig.run(4 * 22050, 1024);
    const std::vector<Hit> after = rig.notes(released);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], (Hit{false, 67, released, 0})) << "43's note ends at once";
    for (std::size_t i = 1; i < after.size(); ++i)
        EXPECT_TRUE(after[i].key == 60 || after[i].key == 62) << after[i];
    EXPECT_EQ(starts(rig, 62), (std::vector<int64_t>{44100}));
    EXPECT_EQ(starts(rig, 69), (std::vector<int64_t>{})) << "43's queued copies dropped";
    EXPECT_TRUE(rig.player().playing());
    // The last key up (Latch off) stops the player.
    rig.noteOff(36);
    EXPECT_FALSE(rig.player().playing());
    EXPECT_EQ(rig.allNotesOff().back(), rig.now());
}

TEST(PhrasePlayer, LatchKeepsThePhraseUntilItIsSwitchedOffWithNoKeyHeld)
{
    PhraseRig rig;
    rig.setSlot(0, fourEighths());
    rig.module().setParameter(PhrasePlayer::Latch, 1.0f);
    rig.noteOn(36);
    rig.run(10000, 1000);
    rig.noteOff(36);
    rig.run(3 * 22050, 1000);
    EXPECT_TRUE(rig.player().playing());
    EXPECT_EQ(starts(rig, 60).size(), 4u);
    rig.module().setParameter(PhrasePlayer::Latch, 0.0f);
    rig.process(1000);
    EXPECT_FALSE(rig.player().playing());
    EXPECT_EQ(rig.allNotesOff().back(), rig.now() - 1000);
    rig.run(3 * 22050, 1000);
    EXPECT_EQ(starts(rig, 60).size(), 4u);
}

TEST(PhrasePlayer, LatchOffWhileAKeyIsHeldEndsOnlyTheLatchedKeys)
{
    PhraseRig rig;
    rig.setSlot(0, phraseFile({{0.0, 60, 3.0}, {1.0, 62, 0.5}}));
    rig.module().setParameter(PhrasePlayer::Latch, 1.0f);
    rig.noteOn(36);
    rig.noteOn(43);
    rig.noteOff(43);
    rig.run(11025, 1024);
    rig.module().setParameter(PhrasePlayer::Latch, 0.0f);
    rig.process(1024);
    rig.run(2 * 22050, 1024);
    // 43's note ends when Latch goes off; 36, still down, plays on alone.
    const std::vector<Hit> h = rig.notes(11025);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h[0], (Hit{false, 67, 11025, 0}));
    EXPECT_EQ(starts(rig, 62), (std::vector<int64_t>{22050}));
    EXPECT_TRUE(starts(rig, 69).empty());
    EXPECT_TRUE(rig.player().playing());
}

TEST(PhrasePlayer, ASecondKeyRestartsThePhraseOnlyWithinItsFirstTwentiethOfABeat)
{
    PhraseRig rig;
    rig.setSlot(0, phraseFile({{0.0, 60, 0.5}, {1.25, 62, 0.25}, {2.0, 64, 0.5}}));
    rig.noteOn(36);
    rig.process(512);
    // 512 frames in: still within 0.05 beat, the phrase restarts for both.
    rig.noteOn(43);
    rig.run(22050, 512);
    // A beat in: the key joins from the next event not queued yet (beat
    // 2), and the phrase goes on.
    rig.noteOn(40);
    rig.run(4 * 22050, 512);
    EXPECT_EQ(starts(rig, 60), (std::vector<int64_t>{0, 512, 512 + 88200}));
    EXPECT_EQ(starts(rig, 67), (std::vector<int64_t>{512, 512 + 88200}));
    EXPECT_TRUE(starts(rig, 66).empty());
    EXPECT_EQ(starts(rig, 68), (std::vector<int64_t>{512 + 44100}));
}

TEST(PhrasePlayer, FileBendsGoOnTopOfTheBendHeldAtTheInput)
{
    struct Row
    {
        int lsb;
        int msb;
        double inputBend;
        float sent;
    };
    // +8191 is a full bend; 0.75 over an input bend of 0.5 is a full bend
    // too; -0.5 over 0.25 is -0.25.
    const Row rows[] = {{0x7F, 0x7F, 0.0, 1.0f}, {32, 111, 0.5, 1.0f}, {0, 32, 0.25, -0.25f}};
    for (const Row& row : rows) {
        PhraseRig rig;
        rig.setSlot(0, phraseFile({{0.0, 60, 0.5}}, {{0.25, 0xE0, uint8_t(row.lsb), uint8_t(row.msb)}}));
        if (row.inputBend != 0.0) {
            const int v = 8192 + int(row.inputBend * 8064.0);
            rig.midi(0xE0, uint8_t(v & 0x7F), uint8_t(v >> 7));
        }
        rig.noteOn(36);
        rig.run(22050, 1024);
        int bends = 0;
        for (const miditest::Captured& c : rig.capture().events()) {
            if (c.kind() != 0x30 || c.frame != 5512)
                continue;
            float bend = 0.0f;
            std::memcpy(&bend, c.bytes + 4, 4);
            EXPECT_NEAR(bend, row.sent, 1e-3) << row.lsb << "/" << row.msb;
            ++bends;
        }
        EXPECT_EQ(bends, 1);
    }
}

TEST(PhrasePlayer, ASlotSwitchGoesOnAtTheSamePositionAndSlot12IsSilent)
{
    PhraseRig rig;
    rig.setSlot(0, fourEighths(60));
    rig.setSlot(1, fourEighths(64));
    rig.noteOn(36);
    rig.run(30000, 1000);
    rig.module().setParameter(PhrasePlayer::CurPhrase, 1.0f / 12.0f);
    rig.run(60000, 1000);
    // The note of slot 0 still sounding ends at the switch; slot 1 goes on
    // from beat 2, and loops on the same bar lines.
    EXPECT_EQ(starts(rig, 60), (std::vector<int64_t>{0, 22050}));
    EXPECT_EQ(starts(rig, 64), (std::vector<int64_t>{44100, 66150, 88200}));
    const std::vector<Hit> switched = rig.notes(30000);
    ASSERT_FALSE(switched.empty());
    EXPECT_EQ(switched[0], (Hit{false, 60, 30000, 0}));
    // Slot 12 does not exist: the player stops, safely, and stays quiet.
    rig.module().setParameter(PhrasePlayer::CurPhrase, 1.0f);
    rig.process(1000);
    EXPECT_FALSE(rig.player().playing());
    EXPECT_EQ(rig.player().currentSlot(), 12);
    const std::size_t count = rig.notes().size();
    rig.noteOn(37);
    rig.run(3 * 22050, 1000);
    EXPECT_FALSE(rig.player().playing());
    EXPECT_EQ(rig.notes().size(), count);
}

TEST(PhrasePlayer, AnEmptySlotStopsThePlayerAndVelocityZeroIsARelease)
{
    PhraseRig rig;
    rig.setSlot(0, messageFile(std::vector<TimedMessage>{{0.0, 0xC0, 5}}));
    rig.noteOn(36);
    EXPECT_FALSE(rig.player().playing());
    rig.setSlot(0, fourEighths());
    rig.noteOn(36);
    rig.process(512);
    EXPECT_TRUE(rig.player().playing());
    rig.noteOn(36, 0);
    EXPECT_FALSE(rig.player().playing());
}

} // namespace phraseplayerstest
