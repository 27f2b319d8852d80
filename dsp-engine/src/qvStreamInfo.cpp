#include "K7Engine/qvStreamInfo.h"

// Plug-in DSP objects read fields by their place: the relaxed words keep the
// plain types' size and alignment.
static_assert(sizeof(K7Relaxed<float>) == sizeof(float) && alignof(K7Relaxed<float>) == alignof(float), "layout");
static_assert(sizeof(K7Relaxed<int32_t>) == sizeof(int32_t) && alignof(K7Relaxed<int32_t>) == alignof(int32_t),
              "layout");
static_assert(sizeof(K7Relaxed<double>) == sizeof(double) && alignof(K7Relaxed<double>) == alignof(double),
              "layout");
static_assert(sizeof(K7Relaxed<bool>) == sizeof(bool), "layout");

namespace qel {

CInterfaceComponent::CInterfaceComponent(unsigned identifier) : m_identifier(identifier) {}

CInterfaceComponent::~CInterfaceComponent() = default;

CInterfaceComponent* CInterfaceComponent::queryInterface(const unsigned& id)
{
    return id == m_identifier ? this : nullptr;
}

int CInterfaceComponent::reservedQuery(int)
{
    return 0;
}

bool CInterfaceComponent::reservedTest1(int)
{
    return false;
}

bool CInterfaceComponent::reservedTest2(int)
{
    return false;
}

void CInterfaceComponent::setOuter(CInterfaceComponent* outer)
{
    m_outer = outer;
}

bool CInterfaceComponent::isOutermost() const
{
    return !m_outer || m_outer == this;
}

unsigned CInterfaceComponent::identifier() const
{
    return m_identifier;
}

void CInterfaceComponent::setIdentifier(int identifier)
{
    m_identifier = unsigned(identifier);
}

} // namespace qel

qelPlugin::IStreamInfoInterface::~IStreamInfoInterface() = default;

qvStreamInfo::qvStreamInfo() : qel::CInterfaceComponent(Identifier)
{
    // 120 / (44100 x 60) beats per sample, 22050 samples per beat.
    setTempo(m_tempo);
}

qvStreamInfo::~qvStreamInfo()
{
    delete[] m_auxiliaryBuffer1;
    delete[] m_auxiliaryBuffer2;
}

bool qvStreamInfo::setTempo(const double& bpm)
{
    const bool changed = bpm != m_tempo.get();
    m_tempo = bpm;
    // A rate or tempo of 0 (a device not yet open, a stopped clock) would
    // make samples per beat infinite; the derived values then keep the last
    // usable ones until both are positive again.
    const float rate = m_sampleRate;
    if (bpm > 0.0 && rate > 0.0f) {
        const long double beatsPerSample =
            static_cast<long double>(bpm) / (static_cast<long double>(rate) * 60.0L);
        m_beatsPerSample = static_cast<double>(beatsPerSample);
        m_samplesPerBeat = static_cast<double>(1.0L / beatsPerSample);
    }
    return changed;
}

void qvStreamInfo::advance(const int& frames)
{
    m_position = m_position + frames * m_beatsPerSample;
}

void qvStreamInfo::setSampleRate(const float& rate)
{
    m_sampleRate = rate;
    setTempo(m_tempo.get());
}
