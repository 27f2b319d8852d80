#pragma once
// The bounce tests' instrument: a note synth with a release, so that a song
// has a real decay after its loop ends. Shared by the bounce rig and the
// test DSP creator of the controller tests.

#include "VEXAPlaybackTest/MixerRig.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvStreamInfo.h"
#include "vexaDSPAPI/vexaDSP.h"

#include <cmath>

namespace bouncetest {

/// A sine per held note (one voice: the last note wins, from phase 0) with
/// an exponential release; reports silence once the release has died away.
class NoteSynthDSP : public vexaDSP
{
public:
    explicit NoteSynthDSP(float amplitude = 0.25f, float releaseSeconds = 0.03f)
        : vexaDSP(nullptr, "DSP", nullptr, "NoteSynth", nullptr), m_amplitude(amplitude),
          m_releaseSeconds(releaseSeconds)
    {
    }
    /// As a DSP creator makes it (tests that build instruments by type):
    /// 0.25 with a release of 30 ms.
    NoteSynthDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info)
        : vexaDSP(parent, name, map, typeName, info), m_amplitude(0.25f), m_releaseSeconds(0.03f)
    {
    }

    bool prepare(qvStreamInfo* info) override
    {
        m_rate = info->sampleRate();
        m_release = float(std::exp(-1.0 / (m_releaseSeconds * m_rate)));
        return true;
    }
    void streamInfoChanged(int, double) override {}
    bool midi(const unsigned char* m) override
    {
        const int kind = m[0] & 0xF0;
        if (kind == 0x90 && m[2] > 0) {
            // Every note starts at phase 0, so a render does not depend on
            // what the synth played before.
            m_held = true;
            m_re = 1.0f;
            m_im = 0.0f;
            const double step = 2.0 * mixertest::kPi * 440.0 * std::pow(2.0, (m[1] - 69) / 12.0) / m_rate;
            m_stepRe = float(std::cos(step));
            m_stepIm = float(std::sin(step));
        } else if (kind == 0x80 || kind == 0x90) {
            m_held = false;
        } else if (kind == 0xB0 && m[1] == 120) {
            m_held = false;
            m_level = 0.0f;
        }
        return true;
    }
    void process(int, float**, int numOutputs, float** outputs, int frames, unsigned* flags, int) override
    {
        // A rotating phasor: the benchmark's eight synths would spend most
        // of the bounce in sin() otherwise.
        float re = m_re, im = m_im;
        for (int i = 0; i < frames; ++i) {
            m_level = m_held ? 1.0f : (m_level * m_release < 1e-7f ? 0.0f : m_level * m_release);
            const float value = m_amplitude * m_level * im;
            const float nextRe = re * m_stepRe - im * m_stepIm;
            im = re * m_stepIm + im * m_stepRe;
            re = nextRe;
            for (int c = 0; c < numOutputs; ++c)
                outputs[c][i] = value;
        }
        // Back onto the unit circle once per block.
        const float norm = std::sqrt(re * re + im * im);
        m_re = norm > 0.0f ? re / norm : 1.0f;
        m_im = norm > 0.0f ? im / norm : 0.0f;
        if (m_held || m_level > 0.0f)
            *flags &= ~unsigned(qelPlugin::OutputSilent);
        else
            *flags |= qelPlugin::OutputSilent;
    }

private:
    const float m_amplitude;
    const float m_releaseSeconds;
    float m_rate = 44100.0f;
    float m_release = 0.999f;
    bool m_held = false;
    float m_level = 0.0f;
    float m_re = 1.0f;
    float m_im = 0.0f;
    float m_stepRe = 1.0f;
    float m_stepIm = 0.0f;
};

} // namespace bouncetest
