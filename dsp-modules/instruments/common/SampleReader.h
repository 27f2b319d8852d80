#pragma once
// Plays a Sample at a fractional step with linear interpolation, looping
// over its loop when it has one and stopping at its end otherwise: the
// sound source of the Sampler's voices and the excitation of the physical
// model. 16-bit and float data, one or two channels (more are read as their
// first, mono); a mono sample gives the same value on both sides.
//
// The reader only ever reads inside the sample's data block: a header that
// claims more frames than the block holds, or a loop beyond the frames, is
// read as far as the data goes. Plain data, kept inside a voice record.
// Audio thread; nothing here allocates.

#include <cstdint>

class Sample;

struct SampleReader
{
    /// A step above this (five octaves over the sample's own rate) is
    /// limited: each output sample walks whole frames one by one.
    static constexpr float MaxStep = 32.0f;

    /// Starts at the first frame: the step is 2^(semitones / 12) times the
    /// sample's rate times `rateReciprocal` (1 / the output rate). A null
    /// sample or one without frames starts stopped.
    void start(const Sample* sample, float semitones, float rateReciprocal);
    /// The next output frame.
    void read(float& left, float& right);
    /// Changes the step (limited to 0 ... MaxStep).
    void setStep(float newStep);

    bool stopped() const { return data == nullptr; }

    const void* data = nullptr;
    bool isFloat = false;
    int32_t channels = 1;
    int32_t frame = -1;
    /// The loop end when the sample loops, else its frame count.
    int32_t end = 0;
    /// 0 = no loop.
    int32_t loopLength = 0;
    float fraction = 1.0f;
    float step = 0.0f;
    float previousLeft = 0.0f;
    float previousRight = 0.0f;
    float currentLeft = 0.0f;
    float currentRight = 0.0f;

private:
    void stop();
    void load(int32_t at);
};
