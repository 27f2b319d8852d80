#pragma once
// The one-bar templates the phrase randomisations grow new phrases from:
// rhythms ({start, length} in beats) and pitch contours (semitone offsets,
// one per sixteenth), with the features that place each template near a
// phrase: a rhythm's density and mean length, a contour's range and
// movement. Read-only; shared by the phrase sequencer and the piano roll.

#include <cstdint>

namespace phrase {

constexpr int RhythmTemplates = 22;
constexpr int PitchTemplates = 32;
constexpr int TemplateSteps = 16;

struct RhythmEntry
{
    float start;
    float length;
};

/// A negative start ends a template of fewer than 16 entries.
extern const RhythmEntry rhythmTemplates[RhythmTemplates][TemplateSteps];
extern const int8_t pitchTemplates[PitchTemplates][TemplateSteps];

struct TemplateFeatures
{
    /// Rhythms (k < RhythmTemplates): entries / 16, mean length x 0.5.
    float density = 0.0f;
    float meanLength = 0.0f;
    /// Contours: the mean absolute step / 12, and (highest - lowest) / 15.
    float movement = 0.0f;
    float range = 0.0f;
};

/// Template k's features, computed once.
const TemplateFeatures& templateFeatures(int k);

} // namespace phrase
