#include "panning/SurroundTester.h"

#include "panning/PanningCommon.h"

#include <algorithm>

namespace {

// Eight channel steps and a silent one.
constexpr int kTesterSteps = 9;
constexpr int kTesterSilentStep = 8;
// The phase runs -1..1, so (step + 1) x 500 / rate per sample is (step + 1)
// x 250 Hz.
constexpr float kTesterHalfHz = 500.0f;
// p - p^3 peaks at 2 / (3 sqrt 3): the tone's peak is 0.1255 (-18 dB).
constexpr float kTesterLevel = 0.326f;

} // namespace

SurroundTester::SurroundTester(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7Effect(parent, streamInfo, K7EffectChannels::Layout)
{
    SurroundTester::prepare(streamInfo);
}

SurroundTester::~SurroundTester() = default;

bool SurroundTester::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    m_counter = 0;
    m_step = 0;
    m_phase = 0.0f;
    m_second = int(sampleRate);
    return true;
}

void SurroundTester::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    f = (f & ~unsigned(qelPlugin::OutputSilent)) | panning::AllPresence;
    for (int c = 0; c < K7Surround::MaxChannels; ++c) {
        if (in[c] && out[c] && in[c] != out[c])
            std::copy(in[c] + offset, in[c] + offset + frames, out[c] + offset);
    }
    // At most one step per block.
    m_counter += frames;
    if (m_counter > m_second) {
        m_counter -= m_second;
        m_step = (m_step + 1) % kTesterSteps;
    }
    float increment = float(m_step + 1) * kTesterHalfHz * sampleRateReciprocal;
    if (m_step == kTesterSilentStep) {
        increment = 0.0f;
        m_phase = 0.0f;
    }
    float* y = out[m_step % K7Surround::MaxChannels];
    if (!y)
        return;
    y += offset;
    float p = m_phase;
    for (int i = 0; i < frames; ++i) {
        p += increment;
        if (p > 1.0f)
            p -= 2.0f;
        y[i] += (p - p * p * p) * kTesterLevel;
    }
    m_phase = p;
}
