#pragma once
// Two timing helpers the sequencer modules share, on beats as floats.

/// A triangle of period 2b over a: rising from 0 at a = 0 to b / 3 at
/// a = b, falling back to 0 at a = 2b (a taken modulo 2b). What it gives
/// for a < 0 or b <= 0 is 0 where the slope formulas do not reach.
float triangleOfPhase(float a, float b);

/// The distance from a to the nearest line of a grid of spacing b: the way
/// up to the next line (positive) when it is shorter, else minus the way
/// down to the line before (a tie goes to the earlier line). A spacing
/// below 0.1 has no grid: 0. The answer is also written to `result` when
/// given.
float offsetToGrid(float a, float b, float* result = nullptr);

/// A bar's length in beats as the sequencers count it: halved while above
/// 7, doubled while below 2. A length that is not a positive number reads
/// as 4.
double foldBarBeats(double beats);
