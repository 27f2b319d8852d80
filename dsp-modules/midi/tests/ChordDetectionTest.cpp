// Chord detection through a patch: what it recognises and how it names it,
// the phrase bent into the chord, the trigger notes and their window.
#include "PlayerTestSupport.h"

#include "players/ChordDetection.h"

#include "K7Midi/K7MidiEvents.h"

#include "K7Engine/K7StreamManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace chorddetectiontest {

using CD = ChordDetection;
using miditest::MidiRig;
using miditest::phraseFile;
using playertest::Hit;
using playertest::setRow;
using playertest::setStep;
using playertest::starts;

class DetectionRig : public MidiRig
{
public:
    explicit DetectionRig(float rate = 44100.0f) : MidiRig("ChordDetection", 1024, rate) {}
    ChordDetection& detection() { return *as<ChordDetection>(); }
    std::string name()
    {
        int length = 0;
        const auto* text = static_cast<const char*>(module().getData(CD::ChordNameData, length));
        EXPECT_EQ(length, CD::ChordNameBytes);
        return text ? std::string(text, strnlen(text, std::size_t(length))) : std::string();
    }
    void press(std::initializer_list<int> keys)
    {
        for (int key : keys)
            noteOn(key);
    }
    void sequencerOff() { module().setParameter(CD::SequencerOn, 0.0f); }
};

TEST(ChordDetection, RecognisesTheHeldChordAndNamesIt)
{
    struct Row
    {
        std::vector<int> keys;
        int type;
        int root;
        const char* name;
    };
    const Row rows[] = {
        {{52, 55, 60}, 0, 0, "C         "},
        {{60, 62}, 2, 2, "D7        "},        // a whole tone on a white key
        {{61, 63}, 1, 3, "D#min      "},       // on a black key
        {{60, 63}, 0, 0, "C         "},        // three semitones are no close pair here
        {{61, 64, 68, 71}, 3, 1, "C#min7     "},
        {{67, 71, 60, 63}, 7, 0, "Cmin(maj7)"},
        {{48, 52, 55, 57}, 4, 0, "C6        "}, // C6 or Am7: the lowest key's root
        {{36, 40, 43}, 0, 0, "C         "},    // keys below the chord processor's range count
    };
    for (const Row& row : rows) {
        DetectionRig rig;
        EXPECT_EQ(rig.name(), "Display 1");
        for (int key : row.keys)
            rig.noteOn(key);
        EXPECT_EQ(rig.detection().chord(), (chord::Chord{row.type, row.root})) << row.name;
        EXPECT_EQ(rig.name(), row.name);
    }
    // With presses and releases recognised, no key held names no chord.
    DetectionRig rig;
    setStep(rig, CD::TriggerMode, 1, 1);
    rig.press({60, 64});
    rig.noteOff(60);
    rig.noteOff(64);
    EXPECT_EQ(rig.detection().chord(), (chord::Chord{-1, -1}));
    EXPECT_EQ(rig.name(), "          ");
}

TEST(ChordDetection, PhraseKeysAreBentIntoTheChordWithinTheirOctave)
{
    struct Row
    {
        int key;
        chord::Chord chord;
        int mapped;
    };
    const Row rows[] = {
        {64, {1, 9}, 60},   {67, {1, 9}, 64},  {63, {0, 0}, 64}, {121, {1, 9}, 121},
        {121, {25, 11}, 121}, {71, {2, 0}, 70}, {59, {0, 5}, 52}, {60, {-1, -1}, 60},
    };
    for (const Row& row : rows)
        EXPECT_EQ(CD::mapKey(row.key, row.chord), row.mapped) << row.key << " " << row.chord.type << "/" << row.chord.root;

    // Played: A minor held, the phrase written in C.
    DetectionRig rig;
    setRow(rig, CD::FirstFileRow, phraseFile({{0.0, 64, 0.25}, {0.5, 67, 0.25}, {1.0, 121, 0.25}}));
    rig.press({57, 60, 64});
    rig.run(2 * 22050, 1024);
    const std::vector<Hit> h = rig.notes();
    ASSERT_EQ(h.size(), 6u);
    EXPECT_EQ(h[0], (Hit{true, 60, 0, 100}));
    EXPECT_EQ(h[2], (Hit{true, 64, 11025, 100}));
    EXPECT_EQ(h[4], (Hit{true, 121, 22050, 100}));
}

TEST(ChordDetection, AnotherChordReaimsTheNotesAheadWithoutRestarting)
{
    DetectionRig rig;
    setRow(rig, CD::FirstFileRow,
           phraseFile({{0.0, 60, 0.25}, {0.5, 71, 0.25}, {1.0, 60, 0.25}, {1.5, 71, 0.25}}));
    rig.press({60, 64, 67});
    rig.run(5120, 1024);
    rig.noteOn(70); // C7: B becomes B flat
    rig.run(2 * 22050 - 5120, 1024);
    EXPECT_EQ(starts(rig, 60), (std::vector<int64_t>{0, 22050}));
    EXPECT_EQ(starts(rig, 70), (std::vector<int64_t>{11025, 33075}));
    EXPECT_TRUE(starts(rig, 71).empty());
}

TEST(ChordDetection, AHeldKeyStruckAgainAndAgainNeitherStallsThePhraseNorFillsTheQueue)
{
    // A fast player repeats keys of the chord held, many times a block: the
    // phrase goes on in time, and the queue does not grow with the keys.
    DetectionRig rig;
    setRow(rig, CD::FirstFileRow, phraseFile({{0.0, 60, 0.25}, {0.5, 67, 0.01}}));
    rig.press({60, 64, 67});
    rig.run(2048, 1024);
    // Note 60's note-off is queued next.
    for (int i = 0; i < 50; ++i)
        rig.noteOn(64);
    EXPECT_LE(rig.as<K7MidiPartArp>()->queuedCount(), 3);
    rig.run(10240 - 2048, 1024);
    // Note 67 is queued next; it and its note-off fall in the coming block.
    for (int i = 0; i < 50; ++i)
        rig.noteOn(64);
    rig.run(22050 - 10240, 1024);
    const std::vector<Hit> h = rig.notes();
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0], (Hit{true, 60, 0, 100}));
    EXPECT_EQ(h[1], (Hit{false, 60, 5512, 0}));
    EXPECT_EQ(h[2], (Hit{true, 67, 11025, 100}));
    EXPECT_EQ(h[3], (Hit{false, 67, 11254, 0}));
}

TEST(ChordDetection, ANoteStartedUnderOneChordEndsUnderTheNext)
{
    // Key 64 of the phrase sounds as 64 under C major; its note-off comes
    // under A minor, which would bend 64 to 60: the note that sounds ends.
    DetectionRig rig;
    setRow(rig, CD::FirstFileRow, phraseFile({{0.0, 64, 1.5}, {0.5, 67, 0.25}}));
    rig.module().setParameter(CD::Latch, 1.0f);
    rig.press({60, 64, 67});
    rig.run(22050, 735);
    for (int key : {60, 64, 67})
        rig.noteOff(key);
    rig.press({57, 60, 64});
    rig.run(22050, 735);
    const std::vector<Hit> h = rig.notes();
    EXPECT_NE(std::find(h.begin(), h.end(), Hit{true, 64, 0, 100}), h.end());
    EXPECT_NE(std::find(h.begin(), h.end(), Hit{false, 64, 33075, 0}), h.end());
    EXPECT_TRUE(rig.detection().playing()) << "Latch keeps it going";
    // Latch off with no key held stops it.
    for (int key : {57, 60, 64})
        rig.noteOff(key);
    rig.module().setParameter(CD::Latch, 0.0f);
    rig.process(64);
    EXPECT_FALSE(rig.detection().playing());
    EXPECT_EQ(rig.allNotesOff().back(), rig.now() - 64);
}

TEST(ChordDetection, ASlotSwitchGoesOnAtThePositionWithTheQueueEmptied)
{
    DetectionRig rig;
    setRow(rig, CD::FirstFileRow, phraseFile({{0.0, 60, 0.5}, {1.0, 60, 0.5}, {2.0, 60, 0.5}}));
    setRow(rig, CD::FirstFileRow + 1, phraseFile({{0.0, 72, 0.5}, {1.0, 72, 0.5}, {2.0, 72, 0.5}}));
    rig.press({60, 64, 67});
    rig.run(30000, 1000);
    setStep(rig, CD::CurPhrase, 1, 12);
    rig.run(30000, 1000);
    EXPECT_EQ(starts(rig, 60), (std::vector<int64_t>{0, 22050}));
    EXPECT_EQ(starts(rig, 72), (std::vector<int64_t>{44100}));
    const std::vector<Hit> switched = rig.notes(30000);
    ASSERT_FALSE(switched.empty());
    EXPECT_EQ(switched[0], (Hit{false, 60, 30000, 0})) << "the dropped note-off's note ends at the switch";
    // No slot 12: the sequence stops, and keys start nothing.
    setStep(rig, CD::CurPhrase, 12, 12);
    rig.process(1000);
    EXPECT_FALSE(rig.detection().playing());
    const std::size_t count = rig.notes().size();
    rig.noteOn(62);
    rig.run(44100, 1000);
    EXPECT_EQ(rig.notes().size(), count);
}

TEST(ChordDetection, WithoutTheSequencerEachChordGivesATriggerNote)
{
    // E-G-C: C major in the octave of E (key 52): trigger key 48, at once
    // with no window, the type at byte 24.
    DetectionRig rig;
    rig.sequencerOff();
    rig.press({52, 55, 60});
    rig.process(256);
    std::vector<miditest::Captured> notes;
    for (const miditest::Captured& c : rig.capture().events()) {
        if (c.isNoteOn())
            notes.push_back(c);
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].key(), 48);
    EXPECT_EQ(notes[0].frame, 0);
    EXPECT_EQ(notes[0].bytes[2], 100);
    int32_t type = -1;
    std::memcpy(&type, notes[0].bytes + CD::TriggerTypeAt, 4);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(rig.name(), "C         ");
    // The last key up ends the trigger note.
    for (int key : {52, 55, 60})
        rig.noteOff(key);
    EXPECT_EQ(rig.notes().back(), (Hit{false, 48, rig.now(), 0}));
}

TEST(ChordDetection, ChordsWithinTheTriggerWindowGiveOneTriggerNoteAtItsEnd)
{
    // 100 ms at 48 kHz: 4800 frames. After a long pause a chord opens the
    // window; a second chord 1000 frames later replaces its trigger note,
    // due at the same frame, so the first never sounds. A chord after the
    // window has passed opens a new one.
    DetectionRig rig(48000.0f);
    rig.sequencerOff();
    setStep(rig, CD::Latency, 100, 200);
    rig.run(20000, 200);
    const int64_t first = rig.now();
    rig.press({60, 64, 67});
    rig.run(1000, 200);
    rig.noteOn(70);
    rig.run(9000, 200);
    const int64_t third = rig.now();
    rig.noteOn(62);
    rig.run(9000, 200);
    std::vector<miditest::Captured> notes;
    for (const miditest::Captured& c : rig.capture().events()) {
        if (c.isNoteOn())
            notes.push_back(c);
    }
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].frame, first + 4800);
    EXPECT_EQ(notes[0].key(), 60);
    int32_t type = -1;
    std::memcpy(&type, notes[0].bytes + CD::TriggerTypeAt, 4);
    EXPECT_EQ(type, chord::Seventh);
    EXPECT_EQ(notes[1].frame, third + 4800);
}

TEST(ChordDetection, EachTriggerNoteThatSoundedEndsOnceAndNoOtherGetsANoteOff)
{
    // Chords struck key by key, changed and let go, in both trigger modes,
    // with and without a window: a trigger note replaced before it sounded
    // gets no note-off, and one that sounded gets exactly one.
    for (const bool onAndOff : {false, true}) {
        for (const int windowMs : {0, 100}) {
            SCOPED_TRACE(std::string(onAndOff ? "NoteOn/NoteOff" : "NoteOn") + ", window "
                         + std::to_string(windowMs) + " ms");
            DetectionRig rig;
            rig.sequencerOff();
            rig.module().setParameter(CD::TriggerMode, onAndOff ? 1.0f : 0.0f);
            setStep(rig, CD::Latency, windowMs, 200);
            rig.run(20000, 256);
            rig.press({60, 64, 67});
            rig.run(8192, 256);
            for (int key : {67, 64, 60}) {
                rig.noteOff(key);
                rig.run(256, 256);
            }
            rig.run(8192, 256);
            rig.press({62, 65, 69});
            rig.run(256, 256);
            rig.noteOn(60);
            rig.run(8192, 256);
            for (int key : {62, 65, 69, 60})
                rig.noteOff(key);
            rig.run(8192, 256);

            bool sounding[128] = {};
            int ons = 0;
            for (const Hit& h : rig.notes()) {
                if (h.on) {
                    EXPECT_FALSE(sounding[h.key]) << "key " << h.key << " struck again at " << h.frame;
                    sounding[h.key] = true;
                    ++ons;
                } else {
                    EXPECT_TRUE(sounding[h.key]) << "a note-off for nothing sounding: key " << h.key << " at "
                                                 << h.frame;
                    sounding[h.key] = false;
                }
            }
            EXPECT_GE(ons, 2);
            EXPECT_EQ(std::count(std::begin(sounding), std::end(sounding), true), 0) << "a trigger note hangs";
        }
    }
}

TEST(ChordDetection, TheWindowCountNeverWrapsHoweverLongTheStream)
{
    // Twelve hours and more at 48 kHz pass 2^31 frames: the window must
    // still read as long past, and a chord open a new one.
    qvStreamInfo info;
    info.setSampleRate(48000.0f);
    info.setBlockSize(1024);
    K7StreamManager streams;
    streams.prepare(1024, 2, 0);
    K7Patch patch(nullptr, &info, nullptr, nullptr, &streams);
    miditest::registerTestModules();
    const std::string doc = miditest::partDocument("ChordDetection");
    patch.insertPart(0, doc.c_str(), int(doc.size()), K7PartAssignments::Keep);
    patch.prepare(&info);
    unsigned flags = 0;
    float* none[8] = {};
    patch.process(none, none, 0, &flags, 0);
    auto* detection = dynamic_cast<ChordDetection*>(patch.partModule(0));
    ASSERT_NE(detection, nullptr);
    detection->setParameter(CD::SequencerOn, 0.0f);
    detection->setParameter(CD::Latency, 0.5f);
    // Long blocks of nothing but time (the queue's "nothing due" mark lies
    // past 2^26 frames).
    for (int i = 0; i < 40; ++i)
        detection->process(nullptr, nullptr, 1 << 26, &flags, 0);
    const uint8_t key[32] = {0x90, 60, 100};
    detection->receiveMidi(key);
    ASSERT_EQ(detection->queuedCount(), 1);
    EXPECT_EQ(detection->nextEventTime(), 4800);
}

} // namespace chorddetectiontest
