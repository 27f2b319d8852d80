#pragma once
// How the phrase sequencer shapes what a pattern holds into what it plays:
// key-and-scale correction, the velocity of a note, and the tables its
// parameters choose from (the groove curves, speeds and sync modes are every
// sequencer's: MidiTiming.h). Pure functions of their arguments, used by the
// audio thread (playing) and the control thread (fixing a transposition
// into the pattern).

#include "K7Midi/MidiTiming.h"

#include <cstdint>

namespace phrase {

/// The key whose octave triggers the patterns (key BaseKey + p starts
/// pattern p); keys from BaseKey + 12 up are the upper range.
constexpr int BaseKey = 36;
constexpr int UpperRange = BaseKey + 12;
/// Pattern pitches are keys minus this.
constexpr int PitchToKey = 48;

/// Edit grid list steps, in beats.
constexpr float EditGrids[13] = {0.015625f, 1.0f / 48, 0.03125f, 1.0f / 24, 0.0625f, 1.0f / 12, 0.125f,
                                 1.0f / 6, 0.25f, 1.0f / 3, 0.5f, 2.0f / 3, 1.0f};

/// Scale correction modes.
enum class ScaleMode { Off = 0, Major = 1, Minor = 2 };

/// The scale parameter's step as mode and root: 0 off; odd steps major,
/// even ones minor, root (step - 1) / 2 (0 = C .. 11 = B).
struct ScaleChoice
{
    ScaleMode mode = ScaleMode::Off;
    int root = 0;
};
ScaleChoice scaleOfStep(int step);
/// The step of a scale given as {minor 0/1, root}.
int stepOfScale(bool minor, int root);

/// The key a pattern key (pitch + 48) sounds as under transposition t and
/// the scale: keys off the scale move to a neighbour on it.
int scaleKey(int key, int transposition, ScaleChoice scale);

/// Groove curves by the groove mode parameter's step (grooveOffset).
using GrooveMode = SequencerGroove;

/// The velocity (1..127) of a note stored with velocity byte `stored`
/// (1..127), given the trigger key's velocity when the response is on
/// (0: off) and the intensity (-1..1).
int noteVelocity(int stored, int triggerVelocity, float intensity);

/// The name of the transposition's key: "C" .. "B".
const char* keyName(int transposition);

} // namespace phrase
