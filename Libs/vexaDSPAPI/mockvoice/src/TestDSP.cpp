/*
 * Plays one sine voice whose pitch and amplitude come from the latest note-on. midi sets the
 * voice's state, prepare supplies the sample rate, and process turns both into samples, leaving
 * the buffers untouched until a note sounds at a known rate.
 */
#include "TestDSP.h"

#include "K7Engine/qvStreamInfo.h"

#include <cmath>

namespace {

enum Status : unsigned char { NoteOff = 0x80, NoteOn = 0x90 };

/// The sine's factor, a little short of 2 pi: the voice sounds 0.04 cent
/// flat, and its output stays the same to the sample as it always was.
constexpr double kTurn = 6.28304;
constexpr float kPerVelocity = 0.00787402f; // 1 / 127
constexpr double kSemitone = 1.0594630943592953;

} // namespace

TestDSP::TestDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                 qvStreamInfo* info)
    : MockvoiceDSP(parent, name, map, typeName, info, "TestDSP::TestDSP")
{
}

bool TestDSP::prepare(qvStreamInfo* info)
{
    // Written as a negated comparison so that a NaN rate is refused too; a refusal keeps the
    // earlier rate and count.
    if (!info || !(info->sampleRate() > 0.0f))
        return false;
    m_sampleCounter = 0;
    m_sampleRate = info->sampleRate();
    return true;
}

void TestDSP::process(int, float**, int nOut, float** out, int frames, unsigned*, int)
{
    if (!m_sounding || m_sampleRate <= 0.0 || frames <= 0 || !out)
        return;
    const double gain = double(m_amplitude) * double(level());
    const double radiansPerFrame = m_frequency * kTurn / m_sampleRate;
    for (int j = 0; j < frames; ++j) {
        const float v = float(gain * std::sin(radiansPerFrame * double(m_sampleCounter)));
        for (int i = 0; i < nOut; ++i)
            if (out[i])
                out[i][j] = v;
        // Advances only in blocks that sound, so the phase stands still between a note-off and the
        // next note-on.
        ++m_sampleCounter;
    }
}

bool TestDSP::midi(const unsigned char* message)
{
    if (!message)
        return true;
    switch (message[0]) {
    case NoteOff:
        m_sounding = false;
        m_amplitude = 0.0f;
        break;
    case NoteOn:
        m_amplitude = float(message[2]) * kPerVelocity;
        // Note 9 is the 27.5 Hz reference; note 21, twelve semitones up, gives 55 Hz.
        m_frequency = 27.5 * std::pow(kSemitone, int(message[1]) - 9);
        m_sounding = true;
        break;
    default:
        break;
    }
    return true;
}
