#pragma once
// The piano roll's phrase regeneration: a new phrase grown from the
// one-bar rhythm and melody templates of the phrase randomisations, picked
// near the phrase's
// own density and contour (further away the deeper the randomisation),
// mixed, fitted to the phrase's key, repeated out to 16 beats and mixed
// back into the phrase. Control thread; draws from the calling thread's
// generator (k7SeedRandom makes a run repeatable).

#include "pianoroll/PianoRollPhrase.h"

namespace pianoroll {

/// The phrase randomisations' shared templates (phrase/PhraseTemplates.h).
constexpr int RhythmTemplates = 22;
constexpr int MelodyTemplates = 32;

/// The rhythm template at `position` (0 the nearest) when the templates are
/// ordered by their distance to the phrase's density and mean length.
int rhythmAt(const PianoRollPhrase& p, int position);
/// The melody template at `position` when ordered by distance to the
/// phrase's pitch range and mean step.
int melodyAt(const PianoRollPhrase& p, int position);

/// The rhythm picked at a spread `x` (0..1): a Gaussian draw scaled by x
/// chooses how far down the ordering to go; at 0 the nearest.
int chooseRhythm(const PianoRollPhrase& p, float x);
/// The melody picked at a spread `x` (a uniform draw scaled by x).
int chooseMelody(const PianoRollPhrase& p, float x);

/// One bar (end 4) of rhythm template `rhythm` sung to melody `melody`,
/// each note a default note of `velocity`; with `triplets` the starts and
/// lengths move to the triplet grid.
PianoRollPhrase templatePhrase(int rhythm, int melody, bool triplets, float velocity, float grid);

/// Moves `generated` into the key of `source`: its most frequent pitch
/// class lands on the source's, the thirds and sixths follow the source's
/// major or minor colour, and it sits in the source's octave.
void fitKey(const PianoRollPhrase& source, PianoRollPhrase& generated);

/// Repeats [0, x) once: notes from x on go, a note crossing x is cut there,
/// and the rest is inserted again at +x; the end becomes 2x.
void repeatPhrase(PianoRollPhrase& p, float x, float grid);

/// Regenerates the notes of `p`: `depth` is the stepped depth (0.1, 0.5 or
/// 1.0) that sets how far from the phrase the templates and mixes go. The
/// phrase keeps its start and end. An empty phrase stays empty.
void regeneratePhrase(PianoRollPhrase& p, float depth, float velocity, float grid);

} // namespace pianoroll
