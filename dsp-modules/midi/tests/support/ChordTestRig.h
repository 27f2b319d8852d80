#pragma once
// A chord processor in a patch with a capture nested under it (MidiRig), and
// the pieces its tests and the benchmark build patterns and read notes with.

#include "MidiTestRig.h"

#include "chord/ChordPattern.h"
#include "chord/ChordProcessor.h"

#include <ostream>
#include <vector>

namespace miditest {

/// One step of a pattern as tests write it: a start at `time` and, when
/// `length` > 0, its end `length` later.
struct TestStep
{
    float time;
    int key;
    int velocity = 100;
    float length = 0.2f;
    int strum = 0;
    bool muted = false;
};

/// The steps in time order (starts and ends), looping over 0..loopEnd.
chord::ChordPattern chordPattern(const std::vector<TestStep>& steps, float loopEnd);
/// The row image of a pattern.
std::vector<uint8_t> patternImage(const chord::ChordPattern& pattern);


class ChordRig : public MidiRig
{
public:
    explicit ChordRig(int maxBlock = 1024, RigVoices voices = RigVoices::None)
        : MidiRig("ChordProcessor", maxBlock, 44100.0f, voices)
    {
    }

    ChordProcessor& chord() const { return *as<ChordProcessor>(); }
    /// Sets a list parameter to entry `entry` of `entries`.
    void setEntry(int parameter, int entry, int entries);
    void setPattern(int index, const chord::ChordPattern& pattern);
};

} // namespace miditest
