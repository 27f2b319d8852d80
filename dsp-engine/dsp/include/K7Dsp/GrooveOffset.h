#pragma once
// A groove: 16 timing offsets, one per sixteenth note of a bar, read at a
// beat position with linear interpolation between neighbouring steps. The
// offsets are in the caller's units (a fraction of a step, a level...).
//
// Owned by one module: setLength follows the time signature on the audio
// thread, setPattern comes with a module's data, offsetAt runs per block.

class GrooveOffset
{
public:
    static constexpr int Steps = 16;

    /// 16 steps, every offset 0.
    GrooveOffset();
    virtual ~GrooveOffset();

    /// Steps of a sixteenth note in `beats` (a bar's length): int(4 beats +
    /// 0.1), and at least 1, so that a bar shorter than a sixteenth (or a
    /// length that is not a number) cannot leave an empty groove.
    void setLength(double beats);
    /// Copies 16 offsets (the 17th repeats the first, so that a full groove
    /// wraps smoothly); null leaves the table as it is.
    void setPattern(const float* offsets);
    /// The offset at a beat position: step i = (int(4 position) mod length)
    /// & 15, interpolated towards step i + 1. A groove shorter than 16 steps
    /// interpolates its last step towards the step after it, not back to
    /// the first.
    float offsetAt(double position) const;

    int length() const { return m_length; }
    const float* offsets() const { return m_offsets; }

private:
    int m_length = Steps;
    float m_offsets[Steps + 1] = {};
};
