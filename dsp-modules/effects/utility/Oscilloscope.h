#pragma once
// "Oscilloscope": captures its input (the sum of left and right) for a
// waveform display that stands still: each display request ends at the last
// rising zero crossing. The capture ring holds 0.25 s. A request for n points
// covers 20 ms (or n samples when that is shorter), as (minimum, maximum)
// pairs scaled to 16 bits. Outputs and flags are left as they are.
//
// Threads: process writes the ring on the audio thread; the display request
// (setData) reads it from the control thread. Ring samples and the trigger
// position are relaxed atomics, so the display sees each sample whole, old
// or new; a request during capture may show a ring that moves on under it,
// which a scope display tolerates.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include <cstdint>
#include <vector>

class Oscilloscope : public K7Effect
{
public:
    /// The display request: fills 2 x count int16 (minimum, maximum per point).
    struct Request
    {
        int32_t count;
        int16_t* output;
    };
    /// The most points one request may ask for.
    static constexpr int MaxPoints = 999;
    enum DataCode { Display = 0 };

    Oscilloscope(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Oscilloscope() override;

    bool prepare(qvStreamInfo* info) override;
    /// Display (0) with a Request of sizeof(Request) bytes and a count of
    /// 1..999 points: fills the output and answers true. Anything else is
    /// refused.
    bool setData(int id, const void* data, int length) override;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    std::vector<K7Relaxed<float>> m_ring;
    int m_write = 0;
    float m_previous = 0.0f;
    K7Relaxed<double> m_trigger{0.0};
    float m_points[MaxPoints][2] = {};
};
