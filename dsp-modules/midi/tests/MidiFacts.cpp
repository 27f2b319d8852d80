#include "MidiFacts.h"

#include <gtest/gtest.h>

#include "PhraseFiles.h"

#include "automation/AutomationPattern.h"
#include "pianoroll/PianoRollPhrase.h"
#include "chord/ChordPattern.h"
#include "slice/RexLoop.h"
#include "slice/SlicePattern.h"
#include "step/DrumPattern.h"
#include "step/MonoStepPattern.h"
#include "step/StepPattern.h"

#include <cstring>
#include <map>

namespace miditest {

namespace {

// A chord pattern over two beats: a strum, the bass, an arpeggio step, a
// ping-pong pointer step played, each with its end.
std::vector<uint8_t> chordPatternRow()
{
    chord::ChordPattern p;
    p.loopStart = 0.0f;
    p.loopEnd = 2.0f;
    const chord::ChordStep steps[] = {
        {0x90, 14, 100, 1, 0.0f, 0}, {0x80, 14, 0, 0, 0.4f, 0},  {0x90, 8, 90, 0, 0.5f, 0},
        {0x80, 8, 0, 0, 0.9f, 0},    {0x90, 10, 110, 0, 1.0f, 0}, {0x80, 10, 0, 0, 1.2f, 0},
        {0x90, 58, 100, 0, 1.25f, 0}, {0x90, 60, 80, 0, 1.5f, 0}, {0x80, 60, 0, 0, 1.75f, 0},
    };
    p.count = int(sizeof steps / sizeof steps[0]);
    std::copy(std::begin(steps), std::end(steps), p.steps);
    std::vector<uint8_t> image(std::size_t(p.imageBytes()));
    std::memcpy(image.data(), &p, image.size());
    return image;
}

// A phrase player's file row (an arpeggio of C major over two beats, in a
// one-bar phrase) and name row.
std::vector<DataRowFacts> phrasePlayerRows(int fileRow, int nameRow)
{
    DataRowFacts file{fileRow, phraseFile({{0.0, 60, 0.25}, {0.5, 64, 0.25}, {1.0, 67, 0.25}, {1.5, 72, 0.25}})};
    file.storedAsGiven = true;
    const char name[] = "Arpeggio";
    return {file, {nameRow, std::vector<uint8_t>(name, name + sizeof name)}};
}

// A step pattern row: a kick on every beat and a closed hi-hat on every
// eighth but the first, in the default loop of 8 beats.
// Sixteen sixteenths, slice n on step n, over one bar.
std::vector<uint8_t> slicePatternRow()
{
    slice::SliceSeqPattern p;
    p.count = 16;
    for (int i = 0; i < 16; ++i) {
        p.steps[i].start = 0.25f * float(i);
        p.steps[i].slice = i;
    }
    std::vector<uint8_t> bytes(std::size_t(slice::packedSize(p)));
    slice::packPattern(p, bytes.data());
    return bytes;
}

std::vector<uint8_t> monoPatternRow()
{
    const step::MonoStepPattern p = step::initialMonoPattern();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
    return std::vector<uint8_t>(bytes, bytes + sizeof p);
}

std::vector<uint8_t> rexBlockRow()
{
    const slice::RexVariationBlock b = slice::sixteenthGrid();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&b);
    return std::vector<uint8_t>(bytes, bytes + slice::packedRexSize(b));
}

std::vector<DataRowFacts> stepRows()
{
    step::StepSeqPattern p;
    for (int s = 0; s < 64; s += 4) {
        step::StepRecord& hat = p.lanes[2].steps[s];
        hat.flags = step::StepRecord::On;
        hat.velocity = 70 + s / 2;
        hat.pan = 0.25f;
    }
    p.lanes[2].steps[0] = step::StepRecord();
    for (int s = 0; s < 64; s += 8) {
        p.lanes[0].steps[s].flags = step::StepRecord::On;
        p.lanes[0].steps[s].velocity = 110;
    }
    p.refresh();
    const char name[] = "Bass Drum";
    return {{83, step::encodeBlob(p)}, {95, std::vector<uint8_t>(name, name + sizeof name)}};
}

// A phrase pattern row (two notes over a one-bar loop, the second sounding
// from beat 2 to 3.5) and a name row.
std::vector<DataRowFacts> phraseRows()
{
    const float header[3] = {0.0f, 4.0f, 0.0f};
    const float events[2][8] = {{0.0f, 1.0f, 0.0f, 0.8f, 0.5f, 1.0f, 1.0f, 0.0f},
                                {2.0f, 1.5f, 0.0f, 0.6f, 0.3f, 0.7f, 0.9f, 0.0f}};
    std::vector<uint8_t> pattern(sizeof header + sizeof events);
    std::memcpy(pattern.data(), header, sizeof header);
    std::memcpy(pattern.data() + sizeof header, events, sizeof events);
    const int32_t count = 2;
    const int32_t pitches[2] = {12, 19};
    std::memcpy(pattern.data(), &count, 4);
    for (int i = 0; i < 2; ++i)
        std::memcpy(pattern.data() + sizeof header + 32 * i + 8, &pitches[i], 4);
    const char name[] = "Verse";
    return {{21, pattern, 0, 1024}, {33, std::vector<uint8_t>(name, name + sizeof name), -1, 0}};
}

// A scale block of twelve degrees in just intonation (deviations from
// equal temperament in semitones), header 1.0 first.
std::vector<uint8_t> scaleRow(float shift)
{
    const float block[] = {1.0f,   0.0f,   0.117f, 0.039f, 0.156f, -0.137f, -0.020f,
                           -0.098f, 0.020f, 0.137f, -0.156f, 0.176f, -0.117f};
    std::vector<uint8_t> image(sizeof block);
    std::memcpy(image.data(), block, sizeof block);
    const float first = block[1] + shift;
    std::memcpy(image.data() + 4, &first, sizeof first);
    return image;
}

// Two lanes: a ramp over a bar and a back-and-forth one, both playing.
MidiFacts automatorFacts()
{
    automation::AutomationPattern p;
    p.lanes[0].interpolate = 1;
    p.lanes[0].points[0] = {1, -80.0f};
    p.lanes[0].points[8] = {1, 60.0f};
    p.lanes[1].flags = automation::AutomationLane::BackAndForth;
    p.lanes[1].stepLength = 0;
    p.lanes[1].loopEnd = 4;
    p.lanes[1].points[1] = {1, 25.0f};
    for (automation::AutomationLane& lane : p.lanes)
        lane.countPoints();
    std::vector<uint8_t> row(sizeof p);
    std::memcpy(row.data(), &p, sizeof p);
    const char name[] = "Cutoff";
    MidiFacts facts;
    facts.keys = {60, 64};
    facts.playFrames = 22050;
    facts.stops = {Stop::KeysUp, Stop::AllNotesOff};
    facts.rows = {{40, row}, {41, std::vector<uint8_t>(name, name + sizeof name)}};
    return facts;
}

// A phrase of two beats: three notes, the last gliding from the second.
MidiFacts pianoRollFacts()
{
    pianoroll::PianoRollPhrase p;
    p.start = 0.0f;
    p.end = 2.0f;
    p.count = 3;
    p.notes[0] = {0.0f, 0.5f, 0, 0.8f, 0, 0.0f, 1.0f, 1.0f, 0};
    p.notes[1] = {0.5f, 0.5f, 7, 1.0f, 0, -0.5f, 0.6f, 0.9f, 0};
    p.notes[2] = {1.0f, 0.75f, 12, 0.6f, 0, 0.5f, 0.3f, 0.5f, pianoroll::PianoRollNote::Glide};
    std::vector<uint8_t> row(std::size_t(p.usedBytes()));
    std::memcpy(row.data(), &p, row.size());
    std::vector<uint8_t> name(128, 0);
    std::memcpy(name.data(), "Bass line", 9);
    MidiFacts facts;
    facts.keys = {36};
    facts.playFrames = 3 * 22050;
    facts.stops = {Stop::StopMessage, Stop::Reset, Stop::TransportStop, Stop::AllNotesOff, Stop::KeysUp};
    facts.rows = {{27, row, 0, 64}, {39, name}};
    return facts;
}

MidiFacts grooveFacts()
{
    MidiFacts facts;
    facts.takesMidi = false;
    facts.keys = {60};
    facts.playFrames = 4096;
    std::vector<uint8_t> steps(64);
    const float swing[16] = {0, 0.1f, 0, 0.2f, 0, 0.1f, 0, 0.3f, 0, 0.1f, 0, 0.2f, 0, 0.1f, -0.05f, 0.25f};
    std::memcpy(steps.data(), swing, sizeof swing);
    const char name[] = "My groove*";
    facts.rows = {{5, steps}, {7, std::vector<uint8_t>(name, name + sizeof name)}};
    return facts;
}

} // namespace

const char* stopName(Stop stop)
{
    switch (stop) {
    case Stop::StopMessage: return "stop message";
    case Stop::Reset: return "reset";
    case Stop::TransportStop: return "transport stop";
    case Stop::AllNotesOff: return "all notes off";
    case Stop::KeysUp: return "keys up";
    }
    return "?";
}

const MidiFacts& midiFacts(const std::string& type)
{
    static const std::map<std::string, MidiFacts> facts = {
        // A 1/16 step at 120 BPM is 11025 frames: a second plays four
        // steps of C-E-G, and the note sounding at a stop ends within the
        // next step.
        {"Arpeggiator",
         {{60, 64, 67}, 44100, 2 * 11025, {Stop::StopMessage, Stop::AllNotesOff, Stop::KeysUp}, {}}},
        // Pattern 1 (key 36) with C-E-G: its steps play until a stop, which
        // ends every note at once (after the 100-frame grace for keys up).
        {"ChordProcessor",
         {{36, 48, 52, 55},
          44100,
          2048,
          {Stop::StopMessage, Stop::Reset, Stop::TransportStop, Stop::AllNotesOff, Stop::KeysUp},
          {{22, chordPatternRow(), 0, chord::ChordPattern::MaxSteps},
           {33, chordPatternRow(), 0, chord::ChordPattern::MaxSteps}}}},
        // E-G-C held: the first slot's arpeggio bent into C major, until a
        // stop ends it (All Notes Off at once).
        {"ChordDetection",
         {{52, 55, 60},
          44100,
          2048,
          {Stop::StopMessage, Stop::Reset, Stop::TransportStop, Stop::AllNotesOff, Stop::KeysUp},
          phrasePlayerRows(7, 19)}},
        // Key 36 plays the first slot's phrase untransposed.
        {"PhrasePlayer",
         {{36},
          44100,
          2048,
          {Stop::StopMessage, Stop::Reset, Stop::TransportStop, Stop::AllNotesOff, Stop::KeysUp},
          phrasePlayerRows(5, 17)}},
        // Key 36 starts the first slot's loop, which Latch (on) keeps going
        // after the key is let go.
        {"DrumPlayer",
         {{36},
          44100,
          2048,
          {Stop::StopMessage, Stop::Reset, Stop::TransportStop, Stop::AllNotesOff},
          phrasePlayerRows(4, 16)}},
        // The MIDI processors pass the held keys on, changed: each note
        // ends with its key's note-off or all notes off.
        {"FilterGroup", {{60, 64, 67}, 44100, 2048, {Stop::KeysUp, Stop::AllNotesOff}, {}}},
        {"AlternationControl", {{60, 64, 67}, 44100, 2048, {Stop::KeysUp, Stop::AllNotesOff}, {}}},
        // One nested part does not match the interval layout: every note
        // plays on it, the one before ending at the next block.
        {"LegatoIntervalControl", {{60, 64, 67}, 44100, 2048, {Stop::KeysUp, Stop::AllNotesOff}, {}}},
        {"MidiChord", {{60, 64}, 44100, 2048, {Stop::KeysUp, Stop::AllNotesOff}, {}}},
        {"MidiTransformer", {{60, 64, 67}, 44100, 2048, {Stop::KeysUp, Stop::AllNotesOff}, {}}},
        {"ControllerToNote", {{60, 64, 67}, 44100, 2048, {Stop::KeysUp, Stop::AllNotesOff}, {}}},
        // The layer sounds while the pedal is down; the key releases stay
        // in it until the pedal lifts or all notes end.
        {"SustainResonance", {{60, 64, 67}, 44100, 2048, {Stop::AllNotesOff}, {}, {{{0xB0, 64, 127}}}}},
        // C4 held: C5 rings its octave, G4 its twelfth; G4 rings on C5.
        {"SympatheticResonance", {{60, 72, 67}, 44100, 2048, {Stop::KeysUp, Stop::AllNotesOff}, {}}},
        {"TestArp", {{60, 64, 67}, 44100, 2048, {Stop::KeysUp, Stop::AllNotesOff}, {}}},
        {"Thru", {{60, 64, 67}, 44100, 2048, {Stop::KeysUp, Stop::AllNotesOff}, {}}},
        // Serves the patch's sequencers; its rows are the template and
        // the two names.
        {"KillerMasterGroove", grooveFacts()},
        // Passes the keys through while its lanes drive the patch.
        {"LoopAutomator", automatorFacts()},
        // Key 36 starts the first phrase (its row above).
        {"MonoPianoRoll", pianoRollFacts()},
        {"TuningScales",
         {{60, 61, 64, 67}, 44100, 2048, {Stop::KeysUp, Stop::AllNotesOff}, {{5, scaleRow(0.0f)}, {6, scaleRow(0.5f)}}}},
        // Key 36 starts the first pattern (its row above): three beats
        // in, its second note sounds; every stop ends it at once or at the
        // next block.
        {"PolyPhraseSeq",
         {{36},
          3 * 22050,
          2048,
          {Stop::StopMessage, Stop::Reset, Stop::TransportStop, Stop::AllNotesOff, Stop::KeysUp},
          phraseRows()}},
        // Key 36 starts the first pattern (its row above); the lanes play
        // their steps at once.
        {"PolyStepSequencer",
         {{36},
          22050,
          2048,
          {Stop::StopMessage, Stop::Reset, Stop::TransportStop, Stop::AllNotesOff, Stop::KeysUp},
          stepRows()}},
        // Key 60 starts the first pattern (a kick, snare and hi-hat beat).
        {"SimpleDrumSequencer",
         {{60},
          22050,
          2048,
          {Stop::StopMessage, Stop::Reset, Stop::TransportStop, Stop::AllNotesOff, Stop::KeysUp},
          {{33, step::packPattern(step::initialDrumPattern(0))}}}},
        // Key 36 starts the first variation (its row below).
        {"SliceSequencer",
         {{36},
          22050,
          2048,
          {Stop::StopMessage, Stop::Reset, Stop::TransportStop, Stop::AllNotesOff, Stop::KeysUp},
          {{29, slicePatternRow(), 0, 208}}}},
        // Key 36 starts pattern 1, eighth notes on lane 0. Latch is on by
        // default, so the keys' release is no stop here, and a reset with
        // the key held only arms the stop for its release.
        {"MonoStepSequencer",
         {{36},
          22050,
          22050,
          {Stop::TransportStop},
          {{26, monoPatternRow()}}}},
        // Key 36 (the split note) starts the loop of variation 1 (its row
        // below: sixteen sixteenths). A reset with the key held only arms
        // the stop for its release.
        {"RexPlayer",
         {{36},
          22050,
          2048,
          {Stop::TransportStop, Stop::KeysUp},
          {{12, rexBlockRow(), 0, 92}}}},
    };
    static const MidiFacts none;
    const auto it = facts.find(type);
    if (it == facts.end()) {
        ADD_FAILURE() << "no facts for " << type;
        return none;
    }
    return it->second;
}

} // namespace miditest
