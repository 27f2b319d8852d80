#pragma once
// The output meters of a patch: the peaks of its output in three groups
// (left, right, centre), gathered on the audio thread and read and reset by
// the control thread (getData 131 and 132).
//
// Threads: update runs on the audio thread, the readers on the control
// thread. The peaks are relaxed atomics that a reader takes and resets in
// one step (an exchange), so no peak is reset unseen; a peak the audio
// thread raises while a read runs may show in that read and in the next.

#include "K7Engine/K7Relaxed.h"

class K7PatchMeters
{
public:
    /// Audio thread: raises the peaks from `channels` channels (engine
    /// order; left 0, 2, 6, right 1, 3, 7, centre 4, 5) of one block.
    /// Samples 2, 4, 8, ... of the block are read: a meter needs no more.
    void update(float** buffers, int frames, int offset, int channels);
    /// Control thread: the meter of the loudest group; resets the peaks.
    float takeOutput();
    /// Control thread: left and right meters with the pan applied to the
    /// sides (centre undivided); resets the peaks.
    void takeStereo(float pan, float& left, float& right);
    void reset();

    /// A 62 dB scale, linear in decibels: 1 + 0.14 ln p equals
    /// 1 + dB / 62.04 (0.14 = 20 / (62.04 ln 10)), so full scale reads 1 and
    /// -62 dB reads 0 (lower peaks read below 0; the display clips). Peaks
    /// below 1e-6 (-120 dB) read 0 outright.
    static float meterValue(float peak);

private:
    enum Group { Left = 0, Right = 1, Centre = 2, Groups = 3 };
    /// The group's peak, reset.
    float take(Group group);

    K7Relaxed<float> m_peaks[Groups];
};
