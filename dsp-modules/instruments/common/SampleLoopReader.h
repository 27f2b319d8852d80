#pragma once
// The playback head of the sample players that slice and stretch: reads
// interleaved 32-bit float or 16-bit sample data at a fractional rate,
// forwards or backwards, optionally looping the tail, and cross-fades from
// one pair of read heads to another.
//
// Four heads in two pairs: A and B are heard, C and D are what a fade moves
// to. Within a pair the two heads mix with their own gains, so one pair can
// sound two places at once (two grains of a stretch). When a fade completes
// the next pair becomes the current one and read stops early, so that the
// owner can place a new next pair before reading on.
//
// Each output frame reads every head it uses twice, half a rate apart, with
// linear interpolation, and adds the two takes: a two-tap average that is
// the reader's only anti-aliasing. The fade weights are
//   current = even(p) - odd(p),  next = even(p) + odd(p),
//   even(p) = c2 p^2 + c0,  odd(p) = c3 p^3 + c1 p,   p = -0.5 ... 0.5,
// with the data's scale (1/2 for floats, 1/65536 for 16 bits: the two takes'
// sum brought to the +-1 range) folded into the coefficients.
//
// Plain data owned by one voice and used on the audio thread only: it holds
// no allocation and never owns the data it points at. The owner reads and
// sets the fields between reads (the next pair's heads, gains and stride,
// the loop, the frame count, finished).

#include <cstdint>

struct SampleLoopReader
{
    enum Head { A = 0, B = 1, C = 2, D = 3 };
    /// The odd part of the fade curve: a straight line, or a cubic whose
    /// slope is zero at both ends of the fade (for shape 0).
    enum class FadeEdges { Straight, Smooth };

    /// data already points at the first frame to play (index 0). Both
    /// strides forwards, no loop.
    void attachFloat(const float* data, int channelCount, int frames);
    void attachInt16(const int16_t* data, int channelCount, int frames);
    /// After attaching (the scale follows the data type): shape 0 fades
    /// straight, shape 1 keeps near constant power (both weights 0.7071 at
    /// mid-fade).
    void setFadeShape(float shape, FadeEdges edges);
    /// Positions in frames. Heads A and C at posCurrent, B and D at
    /// posOther; A and C weigh 1 - mix, B and D mix. The fade starts at its
    /// beginning; the next read checks that every head lies in the data.
    void start(double posCurrent, double posOther, float mix, float speed);
    /// Writes up to count frames (channel 0 to outFirst, channel 1 of
    /// stereo data to outSecond; other layouts read channel 0 into outFirst
    /// only), rate source frames per output frame, overwriting. Answers the
    /// frames written: fewer when a head met the end without a loop
    /// (finished is set) or a fade completed.
    int read(float* outFirst, float* outSecond, int count, float rate);
    /// The next pair becomes the current one; the fade phase drops by
    /// increment + 1.
    void completeFade(float increment);

    int32_t channels = 1;
    int32_t frameCount = 0;
    /// Frames to jump back when a head meets the end; 0 = no loop. Keep it
    /// below frameCount.
    int32_t loopLength = 0;
    /// Sample indexes (frame x channels) of heads A, B, C, D.
    int32_t head[4] = {};
    float frac[4] = {};
    /// +channels forwards, -channels backwards: heads A and B, then C and D.
    int32_t stepCurrent = 1;
    int32_t stepNext = 1;
    float headGain[4] = {};
    float fadePhase = -0.5f;
    /// Fade progress per source frame; 0 = no fade.
    float fadeSpeed = 0.0f;
    bool finished = false;
    bool checkHeads = false;
    const float* floatData = nullptr;
    const int16_t* int16Data = nullptr;
    float c0 = 0.0f;
    float c1 = 0.0f;
    float c2 = 0.0f;
    float c3 = 0.0f;
    float scale = 0.5f;
};
