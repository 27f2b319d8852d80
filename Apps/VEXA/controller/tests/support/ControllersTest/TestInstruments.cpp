#include "ControllersTest/TestInstruments.h"

#include "vexaDSPAPI/vexaDSPCreator.h"

#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvStreamInfo.h"

#include <QObject>
#include <QtPlugin>

#include <algorithm>
#include <cmath>

QEL_PAUSE_HOOK_DEFINE(controllerstest::TestTonePoint);

namespace controllerstest {

QStringList& dspCalls()
{
    static QStringList calls;
    return calls;
}

namespace {

/// Renders silence; only its control side matters here.
class QuietDSP : public vexaDSP
{
public:
    using vexaDSP::vexaDSP;
    bool prepare(qvStreamInfo*) override { return true; }
    void streamInfoChanged(int, double) override {}
    void process(int, float**, int nOut, float** out, int frames, unsigned*, int) override
    {
        for (int c = 0; c < nOut; ++c)
            for (int i = 0; i < frames; ++i)
                out[c][i] = 0.0f;
    }
    bool midi(const unsigned char*) override { return true; }
};

class LoggingSynth : public QuietDSP
{
public:
    using QuietDSP::QuietDSP;
    void setContent(const QString& location) override { dspCalls() << QStringLiteral("content ") + location; }
    void setPatch(const QString& patch) override
    {
        dspCalls() << QStringLiteral("patch ") + patch;
        vexaDSP::setPatch(patch);
    }
};

class StatefulEffect : public QuietDSP
{
public:
    StatefulEffect(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                   qvStreamInfo* info)
        : QuietDSP(parent, name, map, typeName, info)
    {
        m_level = addState("Level", DoubleTranslator::createInitialState(0.5), Listed);
        m_mode = addState("Mode", StringTranslator::createInitialState("Room", false), Listed);
    }

private:
    qel::refptr<Property> m_level;
    qel::refptr<Property> m_mode;
};

constexpr double kPi = 3.14159265358979323846;

/// Advances a unit phasor by one step per frame, renders `value(re, im)`,
/// and puts it back onto the circle once per block. Works on copies: the
/// stores into the outputs would otherwise make the compiler reload the
/// phasor from memory on every frame.
template <class Value>
void renderPhasor(float& phasorRe, float& phasorIm, float stepRe, float stepIm, int nOut, float** out, int frames,
                  Value value)
{
    float re = phasorRe;
    float im = phasorIm;
    for (int i = 0; i < frames; ++i) {
        const float sample = value(re, im);
        for (int c = 0; c < nOut; ++c)
            out[c][i] = sample;
        const float nextRe = re * stepRe - im * stepIm;
        im = re * stepIm + im * stepRe;
        re = nextRe;
    }
    const float norm = std::sqrt(re * re + im * im);
    phasorRe = norm > 0.0f ? re / norm : 1.0f;
    phasorIm = norm > 0.0f ? im / norm : 0.0f;
}

class NoteSynth : public QuietDSP
{
public:
    using QuietDSP::QuietDSP;
    bool prepare(qvStreamInfo* info) override
    {
        m_rate = info->sampleRate();
        m_release = float(std::exp(-1.0 / (0.03 * m_rate)));
        return true;
    }
    bool midi(const unsigned char* m) override
    {
        const int kind = m[0] & 0xF0;
        if (kind == 0x90 && m[2] > 0) {
            // Every note starts at phase 0, so a render does not depend on
            // what played before.
            m_held = true;
            m_re = 1.0f;
            m_im = 0.0f;
            const double step = 2.0 * kPi * 440.0 * std::pow(2.0, (m[1] - 69) / 12.0) / m_rate;
            m_stepRe = float(std::cos(step));
            m_stepIm = float(std::sin(step));
        } else if (kind == 0x80 || kind == 0x90) {
            m_held = false;
        } else if (kind == 0xB0 && (m[1] == 120 || m[1] == 123)) {
            m_held = false;
            m_level = 0.0f;
        }
        return true;
    }
    void process(int, float**, int nOut, float** out, int frames, unsigned* flags, int) override
    {
        renderPhasor(m_re, m_im, m_stepRe, m_stepIm, nOut, out, frames, [this](float, float im) {
            m_level = m_held ? 1.0f : (m_level * m_release < 1e-7f ? 0.0f : m_level * m_release);
            return 0.25f * m_level * im;
        });
        if (m_held || m_level > 0.0f)
            *flags &= ~unsigned(qelPlugin::OutputSilent);
        else
            *flags |= qelPlugin::OutputSilent;
    }

private:
    float m_rate = 44100.0f;
    float m_release = 0.999f;
    bool m_held = false;
    float m_level = 0.0f;
    float m_re = 1.0f;
    float m_im = 0.0f;
    float m_stepRe = 1.0f;
    float m_stepIm = 0.0f;
};

class PassThrough : public QuietDSP
{
public:
    using QuietDSP::QuietDSP;
    void process(int nIn, float** in, int nOut, float** out, int frames, unsigned*, int) override
    {
        for (int c = 0; c < nOut; ++c)
            if (c >= nIn)
                std::fill(out[c], out[c] + frames, 0.0f);
            else if (out[c] != in[c])
                std::copy(in[c], in[c] + frames, out[c]);
    }
};

/// A gentle gain stage, 0.95, in place or not.
class GainStage : public QuietDSP
{
public:
    using QuietDSP::QuietDSP;
    void process(int nIn, float** in, int nOut, float** out, int frames, unsigned*, int) override
    {
        for (int c = 0; c < nOut; ++c) {
            if (c >= nIn) {
                std::fill(out[c], out[c] + frames, 0.0f);
                continue;
            }
            const float* source = in[c];
            float* target = out[c];
            for (int i = 0; i < frames; ++i)
                target[i] = source[i] * 0.95f;
        }
    }
};

template <class T>
vexaDSPCreator::Factory make()
{
    return [](qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
              qvStreamInfo* info) -> vexaDSP* { return new T(parent, name, map, typeName, info); };
}

} // namespace

TestTone::TestTone(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                   qvStreamInfo* info)
    : vexaDSP(parent, name, map, typeName, info)
{
}

bool TestTone::prepare(qvStreamInfo* info)
{
    m_sampleRate = info->sampleRate();
    return true;
}

void TestTone::process(int, float**, int nOut, float** out, int frames, unsigned* flags, int)
{
    const float amplitude = m_amplitude.load(std::memory_order_relaxed);
    const double step = 2.0 * kPi * m_frequency.load(std::memory_order_relaxed) / m_sampleRate;
    renderPhasor(m_re, m_im, float(std::cos(step)), float(std::sin(step)), nOut, out, frames,
                 [amplitude](float re, float) { return amplitude * re; });
    if (amplitude != 0.0f)
        *flags &= ~unsigned(qelPlugin::OutputSilent);
    else
        *flags |= qelPlugin::OutputSilent;
    TestTonePause::pass(TestTonePoint::Rendered, this);
}

} // namespace controllerstest

class TestInstruments : public QObject, public vexaDSPCreator
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.qelsoundlabs.varnel.controllerstest")
    Q_INTERFACES(vexaDSPCreator)
public:
    TestInstruments()
    {
        registerDSP(QStringLiteral("TestSynth"), controllerstest::make<controllerstest::LoggingSynth>(), 1);
        registerDSP(QStringLiteral("TestEffect"), controllerstest::make<controllerstest::StatefulEffect>(), 2);
        registerDSP(QStringLiteral("TestReverb"), controllerstest::make<controllerstest::StatefulEffect>(), 2);
        registerDSP(QStringLiteral("TestTone"), controllerstest::make<controllerstest::TestTone>(), 1);
        registerDSP(QStringLiteral("TestNotes"), controllerstest::make<controllerstest::NoteSynth>(), 1);
        registerDSP(QStringLiteral("TestGain"), controllerstest::make<controllerstest::GainStage>(), 2);
        registerDSP(QStringLiteral("Limiter"), controllerstest::make<controllerstest::PassThrough>(), 2);
        registerDSP(QStringLiteral("Plexa"), controllerstest::make<controllerstest::QuietDSP>(), 1);
    }
};

#include "TestInstruments.moc"
