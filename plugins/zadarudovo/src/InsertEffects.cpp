#include "InsertEffects.h"

#include "StateMap/StateMap.h"

namespace {

// The parameter type decides between a continuous, an on/off and a list
// state; or the state is continuous whatever the type.
constexpr K7ParamWrapper::Kind ByType = K7ParamWrapper::Continuous;
constexpr K7ParamWrapper::Kind AlwaysContinuous = K7ParamWrapper::ForceContinuous;

const EffectState kCompressorStates[] = {
    {Compressor::Mode, "Mode", ByType},
    {Compressor::Knee, "Knee", ByType},
    {Compressor::Threshold, "Threshold", ByType},
    {Compressor::Ratio, "Ratio", ByType},
    {Compressor::Attack, "Attack", ByType},
    {Compressor::Release, "Release", ByType},
    {Compressor::LowSens, "LowSens", ByType},
    {Compressor::HighSens, "HighSens", ByType},
    {Compressor::Output, "Output", ByType},
    {Compressor::Punch, "Punch", ByType},
    {Compressor::Adapt, "Adapt", ByType},
    {Compressor::AdaptRate, "AdaptRate", ByType},
};

// "Sync" and the time stay continuous states whatever type the module
// shows for them (the time's type changes with Sync). "Ratio" comes before
// "Feedback".
const EffectState kDelayStates[] = {
    {Delay::Mode, "Mode", ByType},
    {Delay::Sync, "Sync", AlwaysContinuous},
    {Delay::Time, "Delay", AlwaysContinuous},
    {Delay::Ratio, "Ratio", ByType},
    {Delay::Feedback, "Feedback", ByType},
    {Delay::Width, "Width", ByType},
    {Delay::LowCut, "LowCut", ByType},
    {Delay::HighCut, "HighCut", ByType},
    {Delay::Mix, "Mix", ByType},
};

const EffectState kDistortionStates[] = {
    {Distortion::Mode, "Mode", ByType},
    {Distortion::PreShape, "PreShape", ByType},
    {Distortion::Drive, "Drive", ByType},
    {Distortion::Headroom, "Headroom", ByType},
    {Distortion::Bias, "Bias", ByType},
    {Distortion::HighCut, "HighCut", ByType},
    {Distortion::Output, "Output", ByType},
    {Distortion::Stereo, "Stereo", ByType},
    {Distortion::Mix, "Mix", ByType},
};

// "Output" before "FreqOffset".
const EffectState kKillEQStates[] = {
    {KillEQ::Low, "Low", ByType},
    {KillEQ::Mid, "Mid", ByType},
    {KillEQ::High, "High", ByType},
    {KillEQ::LowGain, "LowGain", ByType},
    {KillEQ::LowFreq, "LowFreq", ByType},
    {KillEQ::MidGain, "MidGain", ByType},
    {KillEQ::HighFreq, "HighFreq", ByType},
    {KillEQ::HighGain, "HighGain", ByType},
    {KillEQ::Output, "Output", ByType},
    {KillEQ::FreqOffset, "FreqOffset", ByType},
};

// StereoReverb's parameters by index: the module names no enumeration.
const EffectState kStereoReverbStates[] = {
    {0, "PreDelay", ByType},     {1, "ERGain", ByType},      {2, "RoomSize", ByType},
    {3, "RTimeMain", ByType},    {4, "RTimeHigh", ByType},   {5, "RTFreqHigh", ByType},
    {6, "HighCut", ByType},      {7, "Mix", ByType},         {8, "InWidth", ByType},
    {9, "ERType", ByType},       {10, "ERSpread", ByType},   {11, "ReverbDelay", ByType},
    {12, "Density", ByType},     {13, "Ambience", ByType},   {14, "RTimeLow", ByType},
    {15, "RTFreqLow", ByType},   {16, "OutWidth", ByType},
};

} // namespace

CompressorDSP::CompressorDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                             qvStreamInfo* info)
    : InsertEffectDSP(parent, name, map, typeName, info, kCompressorStates)
{
}

CompressorDSP::~CompressorDSP() = default;

DelayDSP::DelayDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                   qvStreamInfo* info)
    : InsertEffectDSP(parent, name, map, typeName, info, kDelayStates)
{
}

DelayDSP::~DelayDSP() = default;

void DelayDSP::streamInfoChanged(int flags, double value)
{
    Delay::streamInfoChanged(flags, value);
    // The stored value stays, its meaning moved with the tempo: a notice
    // of a changed parameter, which the observer chain holds for idle.
    if (Delay::getParameter(Delay::Sync) >= 0.5f)
        Delay::notify(qvObserver::ParameterChanged, Delay::Time, Delay::getParameter(Delay::Time));
}

DistortionDSP::DistortionDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                             qvStreamInfo* info)
    : InsertEffectDSP(parent, name, map, typeName, info, kDistortionStates)
{
}

DistortionDSP::~DistortionDSP() = default;

KillEQDSP::KillEQDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                     qvStreamInfo* info)
    : InsertEffectDSP(parent, name, map, typeName, info, kKillEQStates), m_loadDelay(new PropertyLoadDelay),
      m_freqOffset(m_parameters.stateOf(KillEQ::FreqOffset)), m_lowFreq(m_parameters.stateOf(KillEQ::LowFreq))
{
    if (m_freqOffset)
        m_freqOffset->addFilter(m_loadDelay.get());
}

KillEQDSP::~KillEQDSP()
{
    m_loadDelay->detach();
}

bool KillEQDSP::restoring() const
{
    StateMap* map = stateMap();
    return map && map->hasDeserializer();
}

void KillEQDSP::idle()
{
    InsertEffectDSP::idle();
    if (m_loadDelay->pending() && !restoring())
        applyHeldOffset();
}

void KillEQDSP::stateChanged(Property* property)
{
    if (!property)
        return;
    if (property == m_freqOffset.get() && m_loadDelay->pending()) {
        // The held value is newer than what the state shows; once the
        // restore is over (the map tells every observer then, in path
        // order: "FreqOffset" before "LowFreq") it goes in at once.
        if (!restoring())
            applyHeldOffset();
        return;
    }
    InsertEffectDSP::stateChanged(property);
    if (property == m_lowFreq.get() && m_loadDelay->pending())
        applyHeldOffset();
}

void KillEQDSP::applyHeldOffset()
{
    // Taken first: handing "LowFreq" over rewrites its state, and so comes
    // back here.
    const State held = m_loadDelay->take();
    // The offset goes in after the low frequency, whatever order the
    // notifications come in.
    InsertEffectDSP::stateChanged(m_lowFreq.get());
    if (m_freqOffset && !held.isEmpty())
        m_freqOffset->setState(held, true);
}

StereoReverbDSP::StereoReverbDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                                 qvStreamInfo* info)
    : InsertEffectDSP(parent, name, map, typeName, info, kStereoReverbStates)
{
}

StereoReverbDSP::~StereoReverbDSP() = default;
