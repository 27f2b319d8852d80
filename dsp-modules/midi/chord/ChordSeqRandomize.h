#pragma once
// The chord processor's pattern randomiser: its settings (depth and three
// switches) and one randomisation of a chord pattern in place.
//
// A randomisation generates seven rhythmic layers of steps (one per step
// class, some twice), lets pairs of them borrow from each other, and mixes
// them into the pattern's own steps class by class: the deeper the setting,
// the more of the pattern is replaced. A level pass then varies velocities
// and strum types. The result never holds more than the pattern's 512
// events, nor a group more than 150 steps.
//
// Every random draw comes from the calling thread's engine generator
// (k7Random), so seeding it repeats a randomisation exactly. Control
// thread; the object keeps nothing between calls but its settings.

#include "chord/ChordPatternEdits.h"

#include "K7Midi/PatternModels.h"

#include <array>
#include <cstdint>
#include <vector>

namespace chord {

class ChordSeqRandomize : public SequencerRandomizeSettings<3>
{
public:
    /// The switches, in the order of the module's parameters.
    enum Option { Arpeggio = 0, Velocity = 1, StrumType = 2, OptionCount = 3 };
    /// Steps a working group holds at most.
    static constexpr int GroupCapacity = 150;

    ChordSeqRandomize() { m_options[Arpeggio] = true; }

    /// Where the last generation stopped writing, in beats.
    float windowEnd() const { return m_windowEnd; }

    /// The starts of a generated layer: every `spacing`-th position of a
    /// grid of `stepLength` beats counted from `phase`, while a whole step
    /// still fits in 16 beats (the first always). Answers how many, at most
    /// `capacity`.
    static int layerStarts(float stepLength, int spacing, int phase, float* starts, int capacity);

    /// Randomises the pattern in place: the generation when Arpeggio is on,
    /// then the level pass when Velocity or StrumType is on.
    void randomizePattern(ChordPattern& pattern);

private:
    using Group = std::vector<ChordRecord>;
    struct Candidate
    {
        float stepLength = 0.25f;
        int spacing = 1;
        int phase = 0;
        float noteLength = 0.25f;
    };

    void generate(ChordPattern& p);
    void levelPass(ChordPattern& p) const;
    Candidate drawCandidate(int index, bool triplets) const;
    void exchange(Group& a, const Group& b) const;

    float m_windowEnd = 4.0f;
    /// The pattern's steps by class.
    std::array<Group, 5> m_sources;
    /// The generated layers.
    std::array<Group, 7> m_layers;
};

} // namespace chord
