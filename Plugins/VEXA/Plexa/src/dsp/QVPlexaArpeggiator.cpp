#include "QVPlexaArpeggiator.h"

#include <cstring>

void QVPlexaArpeggiator::setParameter(int index, float value)
{
    if (index >= 0 && index < SettingCount)
        m_settings[index] = value;
}

float QVPlexaArpeggiator::parameter(int index) const
{
    return index >= 0 && index < SettingCount ? m_settings[index] : 0.0f;
}

void QVPlexaArpeggiator::setStep(int step, int field, float value)
{
    if (step >= 0 && step < StepCount && field >= 0 && field < StepFields)
        m_steps[step][field] = value;
}

float QVPlexaArpeggiator::step(int step, int field) const
{
    if (step >= 0 && step < StepCount && field >= 0 && field < StepFields)
        return m_steps[step][field];
    return 0.0f;
}

void QVPlexaArpeggiator::setSampleRate(float, int) {}

void QVPlexaArpeggiator::setTransport(uint32_t, double, double) {}

bool QVPlexaArpeggiator::queueEvent(const uint8_t message[3], int frames)
{
    if (m_count >= EventCapacity)
        return false;
    // Kept in frame order; equal frames in the order queued.
    int at = m_count;
    while (at > 0 && m_events[at - 1].frame > frames) {
        m_events[at] = m_events[at - 1];
        --at;
    }
    m_events[at].frame = frames < 0 ? 0 : frames;
    std::memcpy(m_events[at].message, message, 3);
    ++m_count;
    return true;
}

int QVPlexaArpeggiator::nextEvent(int frames, uint8_t message[3])
{
    int elapsed = frames;
    if (m_count > 0 && m_events[0].frame < frames) {
        elapsed = m_events[0].frame;
        std::memcpy(message, m_events[0].message, 3);
        for (int i = 1; i < m_count; ++i)
            m_events[i - 1] = m_events[i];
        --m_count;
    }
    for (int i = 0; i < m_count; ++i)
        m_events[i].frame = m_events[i].frame > elapsed ? m_events[i].frame - elapsed : 0;
    return elapsed;
}
