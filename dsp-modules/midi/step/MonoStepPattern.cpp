/*
 * Holds the timing, chord and scale tables of the step sequencer and creates, fills and checks its
 * patterns. Steps and lanes store indices into these tables, so unpacking refuses a pattern whose
 * indices or loop bounds are out of range before it reaches the caller.
 */
#include "step/MonoStepPattern.h"

#include <cstring>

namespace step {

const double kMonoRates[MonoRateCount] = {0.125, 1.0 / 6.0, 0.25, 1.0 / 3.0, 0.5, 2.0 / 3.0};

// The P lengths are 1.5 times the plain one and the T lengths 4/3 of it: 0.25, 0.375 and 1/3.
const double kMonoGates[MonoGateCount] = {0.0625, 0.09375, 1.0 / 12.0, 0.125, 0.1875, 1.0 / 6.0, 0.25,
                                          0.375,  1.0 / 3.0, 0.5,        0.75,  2.0 / 3.0, 1.0,    1.5,
                                          4.0 / 3.0, 2.0,  3.0,        8.0 / 3.0, 4.0, 5.0,   6.0,
                                          7.0,    8.0,     12.0,       16.0};

// Semitone offsets; all rows but the first rise from 0. The third sits an octave up, so Major has
// 12 + 4 = 16.
const int kMonoChords[MonoChordCount][MonoChordNotes] = {
    {0, 0, 0, 0, 0, 0},       {0, 7, 12, 16, 19, 24}, {0, 7, 12, 15, 19, 24}, {0, 7, 10, 16, 19, 24},
    {0, 7, 10, 15, 19, 24},   {0, 7, 9, 16, 19, 24},  {0, 7, 9, 15, 19, 24},  {0, 7, 11, 16, 19, 24},
    {0, 7, 11, 15, 19, 24},   {0, 8, 12, 16, 20, 24}, {0, 8, 10, 16, 20, 24}, {0, 6, 12, 16, 18, 24},
    {0, 6, 10, 15, 18, 24},   {0, 6, 11, 16, 18, 24}, {0, 6, 12, 15, 18, 24}, {0, 6, 9, 15, 18, 24},
    {0, 7, 12, 17, 19, 24},   {0, 7, 10, 17, 19, 24}, {0, 7, 12, 14, 19, 24}, {0, 7, 10, 16, 19, 26},
    {0, 7, 10, 15, 19, 26},   {0, 7, 12, 16, 19, 26}, {0, 7, 12, 15, 19, 26}, {0, 7, 9, 16, 19, 26},
    {0, 7, 9, 15, 19, 26},    {0, 7, 11, 16, 19, 26}, {0, 7, 10, 16, 19, 25},
};

// For each semitone above the root, the shift that brings it into the scale: in Major, 1 moves up
// to 2 and 4 stays.
const int kMonoScales[MonoScaleCount][12] = {
    // Chromatic
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    // Major
    {0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0},
    // Minor
    {0, 1, 0, 0, -1, 0, 1, 0, 0, -1, 0, -1},
    // Major b7
    {0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, -1},
    // Blues
    {0, 2, 1, 0, -1, 0, 0, 0, 2, 1, 0, -1},
};

MonoStepPattern::MonoStepPattern()
{
    for (int l = 1; l < Lanes; ++l)
        lanes[l].type = MonoStepLane::Automation;
}

MonoStepPattern initialMonoPattern()
{
    MonoStepPattern p;
    // Set along with the step flags, as an inactive lane is drawn empty.
    p.lanes[0].active = 1;
    for (int s = 0; s < 16; s += 2)
        p.lanes[0].steps[s].flags = MonoStep::On;
    return p;
}

bool unpackMonoPattern(const void* data, int length, MonoStepPattern& out)
{
    if (!data || length < int(sizeof(MonoStepPattern)))
        return false;
    // Checked in a local copy, so out keeps its content on failure. Extra bytes are ignored.
    MonoStepPattern p;
    std::memcpy(&p, data, sizeof p);
    for (const MonoStepLane& lane : p.lanes) {
        // The loop must hold at least one step; its end is exclusive and may equal Steps.
        if (lane.rate < 0 || lane.rate >= MonoRateCount || lane.loopStart < 0
            || lane.loopStart >= MonoStepLane::Steps || lane.loopEnd <= lane.loopStart
            || lane.loopEnd > MonoStepLane::Steps)
            return false;
        for (const MonoStep& s : lane.steps) {
            if (s.gate < 0 || s.gate >= MonoGateCount || s.chord < 0 || s.chord >= MonoChordCount)
                return false;
        }
    }
    out = p;
    return true;
}

} // namespace step
