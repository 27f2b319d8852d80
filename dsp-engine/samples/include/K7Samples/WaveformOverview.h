#pragma once
// A sample's min/max envelope for drawing: one pair per 40 frames over all
// channels, stored as 16-bit values already multiplied by a display gain of
// 1 / sqrt(peak), so that quiet samples are drawn larger (a sample peaking
// at a quarter of full scale at twice its height) without hiding that they
// are quiet.
//
// Attached to its sample as metadata 'WfOv', made on first use (of), and
// immutable afterwards: the control thread that loads samples makes it, any
// thread may read it while the sample lives.

#include "K7Samples/Sample.h"

#include <cstdint>
#include <memory>

class WaveformOverview : public Sample::Metadata
{
public:
    static constexpr int kId = 0x57664F76; // 'WfOv'
    /// Frames per entry.
    static constexpr int kWindow = 40;

    struct Pair
    {
        int16_t minimum;
        int16_t maximum;
    };

    /// Computes the overview of sample at once; next is the chain it heads.
    WaveformOverview(const Sample& sample, Sample::Metadata* next);
    ~WaveformOverview() override;

    /// The sample's overview: the one attached, else a new one put at the
    /// head of its metadata. Control thread.
    static WaveformOverview* of(Sample& sample);

    /// points pairs for the part of the sample from start to start + length
    /// (fractions of its length), scaled to height x heightFactor / 65536 of
    /// full scale. Where the part holds at least points entries they are
    /// combined; otherwise the sample's frames are read (times the display
    /// gain), consecutive pairs sharing one frame. Control thread.
    void render(double start, double length, float height, int heightFactor, int points, Pair* out) const;

    const Sample& sample;
    std::unique_ptr<Pair[]> entries;
    int entryCount = 0;
    float gain = 1.0f;
};
