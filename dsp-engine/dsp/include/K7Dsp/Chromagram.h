#pragma once
// A pitch-class profile of a magnitude spectrum and the triad it fits best.
//
// accumulate folds every bin into the pitch class of its frequency (equal
// temperament at A = 440 Hz, class 0 = C), weighting it by the product of its
// own magnitude and those of its first two sub-octaves, so that a partial
// counts only where its fundamental region is strong too: overtones of other
// notes weigh little. detectChord compares the profile, seen from its
// strongest class, with six triad templates (that class as root, third or
// fifth of a major or a minor chord).
//
// Owned by one module; nothing allocates after construction.

#include <vector>

class Chromagram
{
public:
    /// classes pitch classes (12 for a chord display), all 0.
    explicit Chromagram(int classes);

    /// Zeroes the profile, then adds bins firstBin..lastBin of magnitudes
    /// (bin k at k x hzPerBin Hz). Bins at or below 0 Hz have no pitch and
    /// are skipped; the caller keeps lastBin below the magnitude count.
    void accumulate(const float* magnitudes, int firstBin, int lastBin, float hzPerBin);
    /// The root (0 = C) of the best-fitting triad; *minor tells whether it
    /// is minor. Without a flag to fill it answers (root + 3) mod 12.
    int detectChord(bool* minor) const;
    /// The largest class value; when above 0 the profile is scaled to a
    /// maximum of 1.
    float peak();
    /// One class value; 0 outside the classes.
    float value(int index) const;
    int classes() const { return int(m_profile.size()); }

private:
    std::vector<float> m_profile;
};

