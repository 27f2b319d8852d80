#pragma once
// The pitch period of a sample along its length: one entry every 256 frames,
// attached to the sample as metadata 'PitA' so that a player can follow the
// sample's pitch.
//
// This form holds a table read back from a file (the "PitA" record of a
// "Qvoo" chunk), whose layout is also what serialize answers: per entry a
// 32-bit little-endian float period (frames) and confidence. A negative
// confidence marks an entry after which the period jumps; its magnitude is
// the confidence. The extra last entry repeats the one before it.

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

    int entryCount = 0;
    /// entryCount + 1 entries (new[]), or null.
    Entry* table = nullptr;
};
