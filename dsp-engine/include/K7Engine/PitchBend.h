#pragma once
// A pitch-bend message's value as the engine bends by it.

/// Pitch bend of a 14-bit value (data byte 1 the low seven bits, data byte 2
/// the high): +1 from 0x7F00 up (so 0x7F7F is exactly +1), 0 at 0x2000, -1
/// at 0. 8064 = 0x7F00 - 0x2000: the top is reached with data byte 2 at 127
/// whatever data byte 1 says; below the centre the full 8192 steps count.
inline float pitchBendOf(int lsb, int msb)
{
    const int v = (msb - 64) * 128 + lsb;
    if (v > 8064)
        return 1.0f;
    if (v > 0)
        return float(v) / 8064.0f;
    return float(v) / 8192.0f;
}
