#pragma once
// The patterns a new scratcher starts with.

/// One point of a scratch curve: x the time in beats, y the value, c the
/// bend of the segment that ends at the point.
struct ScratchPoint
{
    float x;
    float y;
    float c;
};

struct ScratchPreset
{
    struct Curve
    {
        const ScratchPoint* points;
        int count;
    };
    int slot;
    const char* name;
    Curve position;
    Curve fade;
};

constexpr int ScratchPresetCount = 3;
extern const ScratchPreset kScratchPresets[ScratchPresetCount];
