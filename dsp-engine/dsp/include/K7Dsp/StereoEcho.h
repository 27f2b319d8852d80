#pragma once
// A stereo echo on an interleaved line: the two read heads, the crossfade
// that moves them to new offsets without a pitch glide or a click, the gains
// that follow within the same crossfade, the echo filters and the input
// fade. The stereo echo modules differ only in what they feed back into the
// line and how they mix the two echoes into the output: each hands run()
// that part as a function of one frame.
//
// The line is a ring of interleaved frames: slot 2k holds the left and slot
// 2k + 1 the right sample of frame k, and the write index is always even.
// Offsets count slots back from the write index: an even offset 2n reads the
// left sample n frames back, an odd offset 2n - 1 the right sample n frames
// back (the current frame's right sample is written at W + 1). Offsets run
// from -1 to the line length, so a read index is W - offset, wrapped once.
//
// A crossfade runs over blocks: beginCrossfade at the start of each of its
// blocks (it takes the new offsets when none is running), run<true>, then
// endCrossfade, which lands the offsets and gains once the position has
// reached 1. Between crossfades run<false> reads the current offsets and
// holds the gains.
//
// Owned by one module; everything runs on its processing thread. Nothing
// allocates.

#include "K7Dsp/EchoPath.h"

/// The gains of a stereo echo.
struct StereoEchoGains
{
    float wet = 0.0f;
    float dry = 1.0f;
    float feedbackLeft = 0.0f;
    float feedbackRight = 0.0f;
    float crossMix = 0.0f;
};

class StereoEcho
{
public:
    /// One frame as the module's frame function sees it.
    struct Frame
    {
        /// The frame's index in the block.
        int index;
        float inL, inR;
        /// The two echoes after their filters.
        float yL, yR;
        /// The longer of the two echoes (crossfaded while the offsets move).
        float longer;
        /// The input fade's gain at this frame.
        float inputGain;
        /// This frame's gains (moving while crossfading).
        const StereoEchoGains& gains;
        /// The line's two slots of this frame: [0] left, [1] right.
        float* write;
    };

    /// The per-block values of run().
    struct Block
    {
        /// The input fade's per-frame increment (InputFade::begin).
        float inputStep = 0.0f;
        /// The echo filters' coefficients (EchoFilter::step).
        float cH = 1.0f, cL = 0.0f;
        /// While crossfading: the position's and the gains' per-frame steps.
        float step = 0.0f;
        StereoEchoGains delta;
    };

    /// Both heads on these offsets and the gains on these values, with no
    /// crossfade running.
    void snapTo(int left, int right, const StereoEchoGains& gains)
    {
        m_left = m_newLeft = left;
        m_right = m_newRight = right;
        m_gains = gains;
        m_fade = 0.0f;
    }
    void clearFilters()
    {
        m_filters[0].clear();
        m_filters[1].clear();
    }
    /// The input fades in from 0 again (after a reset).
    void fadeInputIn() { m_inputFade.gain = 0.0f; }
    /// The input fade jumps to its end (nothing sounds that it would soften).
    void openInput() { m_inputFade.gain = 1.0f; }
    float inputStep(float smoothingStep) { return m_inputFade.begin(smoothingStep); }

    bool crossfading() const { return m_fade > 0.0f; }
    /// The current gains; a module may set one that it does not ramp.
    StereoEchoGains& gains() { return m_gains; }
    int leftOffset() const { return m_left; }
    int rightOffset() const { return m_right; }

    /// Start of a crossfade block of `frames`: a crossfade that is not
    /// running yet takes `left` and `right` as the new offsets. Fills the
    /// block's steps so that the position moves by `rate` per frame (less in
    /// its last block, to land on 1) and the gains reach `target` as it ends.
    void beginCrossfade(int frames, float rate, int left, int right, const StereoEchoGains& target, Block& b)
    {
        const float s = k7CrossfadeStep(m_fade, frames, rate);
        if (m_fade == 0.0f) {
            m_newLeft = left;
            m_newRight = right;
        }
        const float k = s / (1.0f - m_fade);
        b.step = s;
        b.delta.wet = k * (target.wet - m_gains.wet);
        b.delta.dry = k * (target.dry - m_gains.dry);
        b.delta.feedbackLeft = k * (target.feedbackLeft - m_gains.feedbackLeft);
        b.delta.feedbackRight = k * (target.feedbackRight - m_gains.feedbackRight);
        b.delta.crossMix = k * (target.crossMix - m_gains.crossMix);
    }
    /// End of a crossfade block: once the position is all but 1 the new
    /// offsets and `target` take over and the crossfade is over.
    void endCrossfade(const StereoEchoGains& target)
    {
        if (m_fade > 0.99f) {
            m_left = m_newLeft;
            m_right = m_newRight;
            m_gains = target;
            m_fade = 0.0f;
        }
    }

    /// Renders `frames` frames on `line` (`length` slots, write index
    /// `write`, moved on): reads both echoes, crossfades them (Fading),
    /// filters them and hands each frame to `frame`, which writes the line's
    /// slots and the outputs. The right head reads `rightShift` slots later
    /// than its offset names.
    template <bool Fading, class FrameFunction>
    void run(float* line, int length, int& write, int rightShift, const float* inL, const float* inR, int frames,
             const Block& b, FrameFunction&& frame)
    {
        int w = write;
        auto readIndex = [&](int offset) {
            const int r = w - offset;
            return r < 0 ? r + length : (r >= length ? r - length : r);
        };
        auto advance = [length](int i) {
            i += 2;
            return i >= length ? i - length : i;
        };
        int oldL = readIndex(m_left);
        int oldR = readIndex(m_right - rightShift);
        int newL = Fading ? readIndex(m_newLeft) : 0;
        int newR = Fading ? readIndex(m_newRight - rightShift) : 0;
        const bool oldRightShorter = m_right < m_left;
        const bool newRightShorter = m_newRight < m_newLeft;

        float g = m_inputFade.gain;
        float p = m_fade;
        StereoEchoGains gains = m_gains;
        EchoFilter fl = m_filters[0];
        EchoFilter fr = m_filters[1];

        for (int i = 0; i < frames; ++i) {
            const float xL = inL[i];
            const float xR = inR[i];
            g += b.inputStep;
            float aL = line[oldL];
            float aR = line[oldR];
            if (Fading) {
                p += b.step;
                aL += p * (line[newL] - aL);
                aR += p * (line[newR] - aR);
                gains.wet += b.delta.wet;
                gains.dry += b.delta.dry;
                gains.feedbackLeft += b.delta.feedbackLeft;
                gains.feedbackRight += b.delta.feedbackRight;
                gains.crossMix += b.delta.crossMix;
            }
            const float yL = fl.step(aL, b.cH, b.cL);
            const float yR = fr.step(aR, b.cH, b.cL);
            float longer = oldRightShorter ? yL : yR;
            if (Fading) {
                const float longerNew = newRightShorter ? yL : yR;
                longer += p * (longerNew - longer);
            }
            frame(Frame{i, xL, xR, yL, yR, longer, g, gains, line + w});

            w = advance(w);
            oldL = advance(oldL);
            oldR = advance(oldR);
            if (Fading) {
                newL = advance(newL);
                newR = advance(newR);
            }
        }

        write = w;
        m_inputFade.gain = g;
        m_filters[0] = fl;
        m_filters[1] = fr;
        if (Fading) {
            m_fade = p;
            m_gains = gains;
        }
    }

private:
    int m_left = 0;
    int m_right = -1;
    int m_newLeft = 0;
    int m_newRight = -1;
    StereoEchoGains m_gains;
    /// Crossfade position: 0 idle, rising to 1.
    float m_fade = 0.0f;
    InputFade m_inputFade;
    EchoFilter m_filters[2];
};
