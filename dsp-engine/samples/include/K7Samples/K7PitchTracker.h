#pragma once
// The pitch period of a short stretch of audio, by normalised autocorrelation.
//
// The stretch is windowed (a Hann window over windowSize samples) and
// correlated with itself shifted by each lag of the search range; the result
// is divided by the windowed energy, so a periodic signal scores near 1 at its
// period whatever its level. Peaks are taken only after the correlation has
// once gone negative (which skips the broad peak around lag 0), each refined
// by a parabola through it and its two neighbours. Among the peaks, longer
// periods must score clearly better to win (a penalty of 0.15 per e-fold of
// lag), which keeps the tracker off the sub-octaves that every periodic signal
// also correlates with.
//
// Used by the sample pitch analysis (PitchAnalysis, which runs two trackers
// over decimated audio) and per block by effects that follow the pitch of
// their input. setSize allocates and runs on the owner's control thread;
// detect allocates nothing, takes no lock and may run on the audio thread.

#include <memory>

class K7PitchTracker
{
public:
    K7PitchTracker() = default;
    K7PitchTracker(const K7PitchTracker&) = delete;
    K7PitchTracker& operator=(const K7PitchTracker&) = delete;

    /// (Re)allocates for windows of windowSize samples and lags up to maxLag,
    /// and fills the window: 0.5 - 0.5 cos(2 pi (i + 1) / (windowSize + 1)).
    void setSize(int windowSize, int maxLag);

    /// The period in samples of x, searched over lags minLag .. maxLag - 1
    /// (maxLag at most the one given to setSize; minLag at least 1). x holds
    /// windowSize + maxLag samples. *confidence receives the peak's
    /// normalised correlation (0 .. 1); without a qualifying peak it is 0 and
    /// the answer is maxLag.
    float detect(const float* x, int minLag, int maxLag, float* confidence);

    int windowSize = 0;
    /// The lag range allocated by setSize.
    int maxLagAllocated = 0;
    /// x times the window, for the stretch being measured.
    std::unique_ptr<float[]> work;
    std::unique_ptr<float[]> window;
    /// The correlation at each lag (maxLag + 1 values); peaks hold their
    /// refined value.
    std::unique_ptr<float[]> result;
};
