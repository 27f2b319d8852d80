#pragma once
// Edits of one piano-roll phrase, as the editor asks for them: inserting
// with the overlap rules that keep a phrase monophonic, resizing, the
// values of the view page, the phrase operations and the length of a
// reset. Plain functions on a phrase the control thread owns; the module
// publishes the result.

#include "pianoroll/PianoRollPhrase.h"

namespace pianoroll {

/// The note value the editor's view page shows and draws.
enum class ViewPage { Velocity = 0, Filter = 1, Decay = 2, Pan = 3, Glide = 4 };

/// Resolves overlaps against note `j`: the notes starting inside it go,
/// the one reaching into it is cut at its start (or goes when less than
/// `grid` would remain). Answers j's index after the deletions.
int resolveOverlaps(PianoRollPhrase& p, int j, float grid);

/// Inserts `note` in start order and resolves overlaps against it. -1,
/// the phrase unchanged, when the phrase is full.
int insertNote(PianoRollPhrase& p, const PianoRollNote& note, float grid);

/// Moves note `j` to `start` and `pitch`, in start order, resolving
/// overlaps against it; its new index, or -1 for an index outside.
int moveNote(PianoRollPhrase& p, int j, float start, int pitch, float grid);

/// Deletes note `j`; false for an index outside the phrase.
bool deleteNote(PianoRollPhrase& p, int j);

/// Resizes note `j` to end at `end` beats, stopping at 16; a length under
/// one grid step is refused. False when nothing changed.
bool resizeNote(PianoRollPhrase& p, int j, float end, float grid);

/// Sets the view page's value of note `j` from a percentage, clamped to
/// 8..100. False for an index outside the phrase.
bool setPageValue(PianoRollPhrase& p, int j, ViewPage page, int percent);

/// Inverts the view page's value of every note.
void invertPage(PianoRollPhrase& p, ViewPage page);

/// Moves every pitch to the nearest note of the minor (third 3) or major
/// (third 4) triad over the phrase's lowest pitch; on equal distance the
/// root wins over the third, the third over the fifth.
void snapToTriad(PianoRollPhrase& p, int third);

/// Moves every pitch by `semitones`, clamped to 0..127.
void transpose(PianoRollPhrase& p, int semitones);

/// The notes of `p` that start in [offset, offset + 8), moved to start at 0
/// (the phrase's other fields kept).
PianoRollPhrase copyBars(const PianoRollPhrase& p, float offset);

/// Replaces the notes of `p` that start in [offset, offset + 8) by the
/// clipboard's, moved by `offset`; notes that do not fit are dropped.
void pasteBars(PianoRollPhrase& p, const PianoRollPhrase& clipboard, float offset, float grid);

/// Moves the view page's value of note `j` by `delta` (clamped to its
/// range); glide is set from `value` over 0.5. False for an index outside.
bool shiftPageValue(PianoRollPhrase& p, int j, ViewPage page, float delta, float value);

/// The view page's value of note `j` on 0..1 (glide 1 or 0).
float pageValue(const PianoRollNote& n, ViewPage page);

/// Resets the view page's value of note `j` to its default.
void resetPageValue(PianoRollNote& n, ViewPage page, float defaultVelocity);

/// Which note values a value randomisation moves.
struct RandomisedValues
{
    bool level = false;
    bool cutoff = false;
    bool decay = false;
    bool pan = false;
    bool glide = false;
};

/// Moves the chosen values of every note at random by up to `depth`
/// (0..1) of their distance to the end of their range.
void randomiseValues(PianoRollPhrase& p, RandomisedValues which, float depth);

/// The phrase length a reset of all phrases uses for `beats`: a multiple
/// of 4 (up when the remainder exceeds 0.5), 4..16.
float resetLength(float beats);

/// The phrase a reset leaves: one note at 0 on key 60, `length` long.
PianoRollPhrase resetPhrase(float length);

} // namespace pianoroll
