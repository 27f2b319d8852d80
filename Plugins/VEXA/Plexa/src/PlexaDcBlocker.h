#pragma once
// Takes the DC offset out of the engine's stereo output: per channel a
// one-pole high-pass, d = x - s, s += d × c, with c = 100 / rate, so a step
// falls to 1/e in rate / 100 frames (10 ms). A state below 1e-8 after a
// block is flushed to 0 to keep denormal numbers out.
//
// Audio thread; works in place.

class PlexaDcBlocker
{
public:
    /// Clears both states and sets the coefficient for `rate`.
    void prepare(float rate);
    /// Filters `frames` frames of each channel from index 0; a null channel
    /// is passed over.
    void process(float* left, float* right, int frames);

    float coefficient() const { return m_coefficient; }
    /// Both states at 0: silence in is silence out, so a silent block needs
    /// no filtering.
    bool settled() const { return m_state[0] == 0.0f && m_state[1] == 0.0f; }

private:
    float m_state[2] = {0.0f, 0.0f};
    float m_coefficient = 100.0f / 44100.0f;
};
