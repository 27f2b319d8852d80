#include "utility/ChordDisplay.h"

#include "K7Dsp/FourierTransform.h"
#include "K7Base/k7Debug.h"
#include "common/EffectContract.h"

#include <algorithm>
#include <cmath>

namespace {

// Decimate to about 8 kHz: D = int(rate / 8000 + 0.5).
constexpr float kChordDecimationPerHz = 0.000125f;
// The anti-alias low band ends just under the decimated Nyquist frequency.
constexpr float kChordAntiAlias = 0.47f;
// Bins from 70 Hz: 143360 = 70 x 2048.
constexpr float kChordLowestBinHz = 143360.0f;
constexpr float kChordQuiet = 0.001f;
constexpr const char* kChordNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

} // namespace

ChordDisplay::ChordDisplay(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    ChordDisplay::prepare(streamInfo);
}

ChordDisplay::~ChordDisplay() = default;

bool ChordDisplay::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    m_decimation = std::max(1, int(sampleRate * kChordDecimationPerHz + 0.5f));
    m_countdown = m_decimation;
    m_decimatedRate = sampleRate / float(m_decimation);
    m_antiAlias.reset();
    m_antiAlias.setFrequency(kChordAntiAlias / float(m_decimation));
    m_window.resize(FramePoints);
    for (int i = 0; i < FramePoints; ++i)
        m_window[std::size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / FramePoints));
    for (Frame& frame : m_frames) {
        frame.bins.assign(2 * FramePoints, 0.0f);
        frame.peak = 0.0f;
    }
    m_frames[0].position = FramePoints / 2;
    m_frames[1].position = 0;
    return true;
}

void ChordDisplay::renderBlock(float** in, float** out, int frames, unsigned&, int offset)
{
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    // The filter and the countdown in locals, so that they stay in registers:
    // as members they went through memory every sample, and in the AVX2
    // build the filter's state went out in wide stores that the next
    // sample's narrow loads had to wait for.
    AllpassCrossover antiAlias = m_antiAlias;
    int countdown = m_countdown;
    for (int i = 0; i < frames; ++i) {
        const float m = (inL[i] + inR[i] + k7DenormalGuard) * 0.5f;
        const float y = float(antiAlias.step(m).low);
        if (--countdown == 0) {
            countdown = m_decimation;
            take(y);
        }
    }
    m_antiAlias = antiAlias;
    m_countdown = countdown;
    for (int c = 0; c < 2; ++c) {
        if (in[c] != out[c])
            std::copy(in[c] + offset, in[c] + offset + frames, out[c] + offset);
    }
}

void ChordDisplay::take(float y)
{
    for (Frame& frame : m_frames) {
        frame.peak = std::max(frame.peak, std::fabs(y));
        const std::size_t p = std::size_t(frame.position);
        frame.bins[2 * p] = y * m_window[p];
        frame.bins[2 * p + 1] = 0.0f;
        if (++frame.position == FramePoints) {
            if (frame.peak > kChordQuiet)
                analyse(frame);
            frame.peak = 0.0f;
            frame.position = 0;
        }
    }
}

void ChordDisplay::analyse(Frame& frame)
{
    float* bins = frame.bins.data();
    fourierTransform(bins, FramePoints, 0);
    for (int k = 0; k < AnalysedBins; ++k)
        m_magnitudes[k] = std::hypot(bins[2 * k], bins[2 * k + 1]);
    m_chroma.accumulate(m_magnitudes, int(kChordLowestBinHz / m_decimatedRate + 0.5f), AnalysedBins - 1,
                        m_decimatedRate / float(FramePoints));
    bool minor = false;
    const int root = m_chroma.detectChord(&minor);
    m_chroma.peak();
    // Twelve digits (9 x the square root of each class, rounded), a space,
    // the root's name and "m" for minor.
    char text[32];
    int n = 0;
    for (int c = 0; c < 12; ++c) {
        const long digit = std::lrint(9.0f * std::sqrt(m_chroma.value(c)));
        text[n++] = char('0' + std::max(0L, std::min(9L, digit)));
    }
    text[n++] = ' ';
    for (const char* name = kChordNames[root]; *name; ++name)
        text[n++] = *name;
    if (minor)
        text[n++] = 'm';
    text[n] = '\0';
    k7DebugPrint(K7DebugAlways, "%s", text);
}
