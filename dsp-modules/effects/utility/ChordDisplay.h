#pragma once
// "ChordDisplay": listens to its input, recognises the chord being played
// and prints it, with a 12-step pitch-class profile, on the engine's debug
// output. The input is low-passed and decimated to about 8 kHz; two
// half-overlapping Hann-windowed frames of 2048 samples (about 0.25 s) are
// analysed in turn, one every 1024 decimated samples. A frame whose peak
// stays under 0.001 prints nothing. The input passes unchanged.
//
// The analysis runs on the audio thread inside process; the debug output
// only queues the line (it never blocks), and nothing allocates after
// prepare.

#include "K7Engine/K7Effect.h"

#include "K7Dsp/AllpassCrossover.h"
#include "K7Dsp/Chromagram.h"

#include <vector>

class ChordDisplay : public K7Effect
{
public:
    static constexpr int FramePoints = 2048;
    /// Bins analysed: up to 0.4 of the decimated rate.
    static constexpr int AnalysedBins = 820;

    ChordDisplay(qel::INode* parent, qvStreamInfo* streamInfo);
    ~ChordDisplay() override;

    bool prepare(qvStreamInfo* info) override;

    /// The decimation factor (tests).
    int decimation() const { return m_decimation; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    struct Frame
    {
        std::vector<float> bins; // FramePoints interleaved (re, im)
        int position = 0;
        float peak = 0.0f;
    };

    void take(float y);
    void analyse(Frame& frame);

    int m_decimation = 1;
    int m_countdown = 1;
    float m_decimatedRate = 0.0f;
    AllpassCrossover m_antiAlias;
    std::vector<float> m_window;
    Frame m_frames[2];
    float m_magnitudes[AnalysedBins] = {};
    Chromagram m_chroma{12};
};
