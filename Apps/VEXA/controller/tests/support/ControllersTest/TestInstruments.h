#pragma once
// DSP types for controller tests, from a creator linked into the test
// program as a Qt static plug-in (the factory registers it when it is
// built; a test program names it once with Q_IMPORT_PLUGIN(TestInstruments)):
//
// - "TestSynth": logs every content location and patch it is handed, in
//   order, into dspCalls().
// - "TestEffect" and "TestReverb": effects with two listed states, "Level"
//   (a double) and "Mode" (a text), that an effect's file carries.
// - "TestTone" (TestTone below): a sine to measure levels by.
// - "TestNotes": a sine per held note (the last note wins) with a release of
//   30 ms, 0.25 at full velocity; silent once the release died away.
// - "TestGain": an insert effect that scales by 0.95.
// - "Limiter": the output limiter's stand-in, passing its input through.
// - "Plexa": the preview synth's stand-in, silent.
//
// GUI thread, like the DSP objects' control side; their process runs on the
// thread that renders.

#include "vexaDSPAPI/vexaDSP.h"

#include "qelBase/PausePoint.h"

#include <QString>
#include <QStringList>

#include <atomic>

namespace controllerstest {

/// "content <location>" and "patch <name>", per call, for every TestSynth.
QStringList& dspCalls();

/// Where a TestTone can hold the thread that renders it.
enum class TestTonePoint {
    /// The tone has rendered its block into the channel's buffer.
    Rendered,
};
/// One hook for every TestTone (qelBase/PausePoint.h); the object passed is
/// the tone.
using TestTonePause = qel::PauseHook<TestTonePoint>;

/// "TestTone": amplitude x cos(2 pi f t) on every output, from a rotating
/// phasor; 0.5 at 1 kHz until set otherwise, and at frequency 0 a constant
/// level. It reports sound or silence in the process flags.
class TestTone : public vexaDSP
{
public:
    TestTone(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info);

    /// Any thread; the next block renders with it.
    void setAmplitude(float amplitude) { m_amplitude.store(amplitude, std::memory_order_relaxed); }
    void setFrequency(float frequency) { m_frequency.store(frequency, std::memory_order_relaxed); }

    bool prepare(qvStreamInfo* info) override;
    void streamInfoChanged(int, double) override {}
    void process(int nIn, float** in, int nOut, float** out, int frames, unsigned* flags, int offset) override;
    bool midi(const unsigned char*) override { return true; }

private:
    std::atomic<float> m_amplitude{0.5f};
    std::atomic<float> m_frequency{1000.0f};
    float m_sampleRate = 48000.0f;
    float m_re = 1.0f;
    float m_im = 0.0f;
};

} // namespace controllerstest

QEL_PAUSE_HOOK_DECLARE(controllerstest::TestTonePoint);
