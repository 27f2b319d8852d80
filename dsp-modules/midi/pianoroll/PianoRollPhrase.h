#pragma once
// The mono piano roll's phrases: up to 64 notes in ascending start order,
// looping between a start and an end in beats. The layouts are those of the
// module's data rows.

#include <cstdint>

namespace pianoroll {

constexpr int Phrases = 12;
constexpr int MaxNotes = 64;
/// Note pitches are output keys minus this (before scale and transposition).
constexpr int PitchToKey = 48;

struct PianoRollNote
{
    enum Flags : int32_t { Muted = 1, Glide = 2, Recorded = 4 };
    float start = 0.0f;
    float length = 0.25f;
    int32_t pitch = 0;
    float velocity = 1.0f;
    int32_t reserved = 0;
    /// -1..1.
    float pan = 0.0f;
    float filter = 1.0f;
    float decay = 1.0f;
    int32_t flags = 0;
};

struct PianoRollPhrase
{
    static constexpr int HeaderBytes = 12;
    int32_t count = 0;
    float end = 0.0f;
    float start = 0.0f;
    PianoRollNote notes[MaxNotes];

    int usedBytes() const { return HeaderBytes + count * int(sizeof(PianoRollNote)); }
    float length() const { return end - start; }
    /// The first note that starts at or after the phrase start, -1 when
    /// there is none or it starts within 0.05 beat of the end.
    int firstNoteIndex() const;
};

static_assert(sizeof(PianoRollNote) == 36, "note layout");
static_assert(sizeof(PianoRollPhrase) == 2316, "phrase layout");

/// Reads a phrase row: its header and its notes, the rest empty. False,
/// `phrase` unchanged, for a row shorter than its header or its notes,
/// longer than a phrase, with a count outside 0..64, or with a start, end,
/// note start or length that is not a number.
bool readPhraseRow(const void* data, int length, PianoRollPhrase& phrase);

} // namespace pianoroll
