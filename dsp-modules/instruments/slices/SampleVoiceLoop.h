#pragma once
// How a sample player (the slice player, the stretcher) renders a voice: at
// each control tick the voice computes its rate, filter and gains; between
// ticks its loop reader fills the player's scratch with a run of frames,
// and each frame's channels go through the voice's filter and after-filter,
// a mono frame feeding both sides, into the block at the voice's moving
// gains. What the two players mean differently (their tick, how the reader
// moves on, the after-filter, the gain law) comes in as templates that
// inline; the order of the work per frame is this header's.
//
// Threads: the audio thread.

#include "common/VoiceControlLoop.h"
#include "slices/SampleVoiceShaping.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace sampleplayer {

/// Frames per control tick of a voice.
constexpr int TickFrames = 32;

/// Whether the player's values changed since the voice last looked (the
/// count is raised, with release, after the values are written): the voice
/// takes the count and its two envelopes take their settings again.
inline bool takeChanges(SampleVoice& v, const std::atomic<uint32_t>& changes)
{
    const uint32_t now = changes.load(std::memory_order_acquire);
    if (now == v.changesSeen)
        return false;
    v.changesSeen = now;
    v.filterEnvelope.update();
    v.ampEnvelope.update();
    return true;
}

/// Renders frames `at` ... `frames - 1` of voice `v`: tick() at each control
/// tick; read(first, second, n) fills the scratch with n frames from the
/// voice's reader (second null for a mono sample); each frame's channels
/// then go through shape(channel, x), a mono frame is doubled, and
/// mix(frame, out) adds out[0] and out[1] into the block.
template <class Tick, class Read, class Shape, class Mix>
void renderVoiceFrames(SampleVoice& v, std::vector<float> (&scratch)[2], int at, int frames, Tick&& tick, Read&& read,
                       Shape&& shape, Mix&& mix)
{
    const bool stereo = v.reader.channels == 2;
    const int channels = stereo ? 2 : 1;
    float* in[2] = {scratch[0].data(), scratch[1].data()};
    k7voice::renderControlPeriods(v.controlCountdown, TickFrames, at, frames, int(scratch[0].size()), tick,
                                  [&](int from, int n) {
                                      read(in[0], stereo ? in[1] : nullptr, n);
                                      for (int i = 0; i < n; ++i) {
                                          float out[2];
                                          for (int c = 0; c < channels; ++c)
                                              out[c] = shape(c, in[c][i]);
                                          if (!stereo)
                                              out[1] = out[0];
                                          mix(from + i, out);
                                      }
                                      return true;
                                  });
}

} // namespace sampleplayer
