#pragma once
// The correlation sum shared by the pitch tracker and the direct pitch search.

/// The sum of a[k] b[k] for k < n, in double precision; four partial sums
/// keep the additions from waiting on each other.
inline double pitchDot(const float* a, const float* b, int n)
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        s0 += double(a[k]) * b[k];
        s1 += double(a[k + 1]) * b[k + 1];
        s2 += double(a[k + 2]) * b[k + 2];
        s3 += double(a[k + 3]) * b[k + 3];
    }
    for (; k < n; ++k)
        s0 += double(a[k]) * b[k];
    return (s0 + s1) + (s2 + s3);
}

