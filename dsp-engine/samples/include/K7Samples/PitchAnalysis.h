#pragma once
// The pitch period of a sample along its length: one entry every 256 frames,
// attached to the sample as metadata 'PitA' so that a player can follow the
// sample's pitch.
//
// The table is measured from the audio (the analysing constructor) or read
// back from a file (the "PitA" record of a "Qvoo" chunk), whose layout is
// also what serialize answers: per entry a 32-bit little-endian float period
// (frames) and confidence. A negative confidence marks an entry after which
// the period jumps; its magnitude is the confidence. The extra last entry
// repeats the one before it.
//
// Measuring: above 15 kHz the audio is low-passed and decimated to about
// 7.2 kHz (the voice and instrument range lies far below it, and the
// correlation then costs a fraction), and two K7PitchTracker search it: a
// short one (periods up to about 10 ms) for most entries, a long one (up to
// about 33 ms) on every eighth entry, which decides whether the entries up
// to the next eighth need the long range. Low-rate audio (telephone and old
// sampler rates) is searched directly, 512 frames around every entry. Both
// take the previous period where the audio has no pitch (confidence 0), and
// replace a single entry that leaps an octave away from both neighbours.
// The analysis runs once per sample, off the audio thread; it allocates.

#include "K7Samples/Sample.h"

class PitchAnalysis : public Sample::Metadata
{
public:
    struct Entry
    {
        float period;
        float confidence;
    };
    static constexpr int kId = 0x50697441; // 'PitA'
    static constexpr int kFramesPerEntry = 256;

    /// Measures the pitch of frames mono samples at sampleRate (the caller
    /// keeps the samples). Always holds a table of frames / 256 + 2 entries.
    PitchAnalysis(const float* samples, int frames, float sampleRate, Sample::Metadata* next);
    /// A stored table of length bytes for a sample of frames frames (swap:
    /// the 32-bit words are not in host order). Valid only when the table
    /// has frames / 256 + 2 entries; otherwise the object holds no table and
    /// its caller discards it.
    PitchAnalysis(const void* record, int length, bool swap, Sample::Metadata* next, int frames);
    ~PitchAnalysis() override;

    bool isValid() const { return table != nullptr; }
    /// id 'PitA', the table's bytes (entryCount + 1 entries of 8 bytes).
    const void* serialize(int* id, int* length) const override;

    /// The period at frame: interpolated between the entries around it
    /// unless the first of them marks a jump; 0 outside the table.
    float pitchAt(double frame) const;
    /// The confidence of the entry that holds frame; 0 outside the table.
    float confidenceAt(double frame) const;

    /// Entries measured (the table holds one more).
    int entryCount = 0;
    /// entryCount + 1 entries (new[]), or null.
    Entry* table = nullptr;
};
