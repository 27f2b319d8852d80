#pragma once
// What StereoReverb and SurroundReverb share: one parameter table layout,
// the reflections and tail of N channels, the high cut and the four gains;
// the settings that mean the same in both; 'K7zz'; and the silence rule
// that keeps a module running while a change is still on its way.
//
// The two differ in their channel handling (input spread, output width,
// the layouts they accept), which each keeps in its own apply and render.
//
// Threads: setParameter and setData on the control thread (or the audio
// thread, for assignments); prepare and process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"
#include "reverb/ReverbBlocks.h"
#include "reverb/ReverbParameterTypes.h"
#include "reverb/ReverbUnits.h"

/// The types whose values the two modules read differently.
struct AlgorithmicReverbTypes
{
    const qvParameterTypeExp& highBand;
    const qvParameterTypeExp& lowBand;
    const qvParameterTypeString& roomType;
};

template <int N, class Tail>
class AlgorithmicReverb : public K7Effect
{
public:
    enum Parameter {
        PreDelay = 0,
        ErTailMix,
        RoomSize,
        RevTime,
        RevTimeHigh,
        RevFreqHigh,
        HighCut,
        Mix,
        InputWidth,
        ErType,
        ErLength,
        ReverbDelay,
        Density,
        Ambience,
        RevTimeLow,
        RevFreqLow,
        OutputWidth,
        ParameterCount
    };

    void setParameter(int index, float value) override
    {
        qvDSP::setParameter(index, value);
        apply(index);
    }

    const ReverbReflections<N>& reflections() const { return m_reflections; }
    /// For tests that pause a setter halfway (ReverbReflections).
    ReverbReflections<N>& reflections() { return m_reflections; }
    const Tail& tail() const { return m_tail; }
    /// For tests that pause the tail at its fade midpoint.
    Tail& tail() { return m_tail; }
    int preparedBlock() const { return m_preparedBlock; }

protected:
    enum Gain { Dry = 0, Wet, Early, Late, GainCount };

    AlgorithmicReverb(qel::INode* parent, qvStreamInfo* streamInfo,
                      const typename ReverbReflections<N>::Room* rooms, const AlgorithmicReverbTypes& types)
        : K7Effect(parent, streamInfo, N == 2 ? K7EffectChannels::Stereo : K7EffectChannels::Layout),
          m_reflections(rooms), m_types(types)
    {
    }

    /// The module's own reading of a value (input and output width), the
    /// shared ones through applyShared.
    virtual void apply(int index) = 0;

    /// Every setting at once, without fades, for the rate just prepared.
    void prepareUnits()
    {
        const float rate = sampleRate;
        m_reflections.prepare(rate);
        m_tail.prepare(rate);
        m_highCut.clear();
        setPrepared(false);
        for (int i = 0; i < ParameterCount; ++i)
            apply(i);
        m_rampFlag.clear();
        snapGains();
        setPrepared(true);
    }

    /// The values both modules read alike; false for the others.
    bool applyShared(int index, float v)
    {
        // A filter frequency as a fraction of Nyquist.
        auto band = [&](const qvParameterTypeExp& type) { return 2.0f * type.toValue(v) / sampleRate; };
        switch (index) {
        case PreDelay: m_reflections.setPreDelay(v); return true;
        case ErTailMix: setBalance(Early, Late, v); return true;
        case RoomSize: m_tail.setRoomSize(v); return true;
        case RevTime: m_tail.setRevTime(v); return true;
        case RevTimeHigh: m_tail.setRevTimeHigh(v); return true;
        case RevFreqHigh: m_tail.setHighBand(band(m_types.highBand)); return true;
        case HighCut: {
            const ReverbOnePole p = ReverbOnePole::lowPass(band(reverbHighCutType));
            m_highCutA1 = p.a1;
            m_highCutB0 = p.b0;
            return true;
        }
        case Mix: setBalance(Dry, Wet, v); return true;
        case ErType: m_reflections.setType(m_types.roomType.toStep(v)); return true;
        case ErLength: m_reflections.setLength(v); return true;
        case ReverbDelay: m_reflections.setReverbDelay(v); return true;
        case Density: m_tail.setDensity(v); return true;
        case Ambience: m_tail.setAmbience(v); return true;
        case RevTimeLow: m_tail.setRevTimeLow(v); return true;
        case RevFreqLow: m_tail.setLowBand(band(m_types.lowBand)); return true;
        default: return false;
        }
    }

    /// 'K7zz': only the running decay is tamed; the stored values (and what
    /// the user sees) stay, and the next change or prepare restores them.
    void tameDecay()
    {
        if (getParameter(RevTime) > 0.7f)
            m_tail.setRevTime(0.7f);
        if (getParameter(RevTimeLow) > 0.5f)
            m_tail.setRevTimeLow(0.5f);
        if (getParameter(RevTimeHigh) > 0.5f)
            m_tail.setRevTimeHigh(0.5f);
    }

    /// The tail rule, except that a change still on its way keeps the
    /// module running until it has been switched in, so that it is in place
    /// when sound returns.
    K7EffectBlock beginBlock(unsigned& flags, int frames)
    {
        if ((flags & qelPlugin::InputSilent) && tailCountdown <= 0) {
            if (!m_reflections.busy() && !m_tail.busy()) {
                flags |= qelPlugin::OutputSilent;
                snapGains();
                return K7EffectBlock::Silent;
            }
        } else {
            k7BeginEffectBlock(*this, flags, frames);
        }
        flags &= ~unsigned(qelPlugin::OutputSilent);
        return K7EffectBlock::Render;
    }

    /// Block start: the gains' increments for this block.
    void beginRamps()
    {
        if (!m_rampFlag.take())
            return;
        bool moving = false;
        for (K7Ramp& g : m_gains)
            moving |= g.begin(smoothingStep);
        if (moving)
            m_rampFlag.raise();
    }

    int m_preparedBlock = 0;
    ReverbReflections<N> m_reflections;
    Tail m_tail;
    ReverbFilterBank<N> m_highCut;
    K7Relaxed<float> m_highCutA1{0.0f};
    K7Relaxed<float> m_highCutB0{0.0f};
    K7Ramp m_gains[GainCount];
    K7RampFlag m_rampFlag;
    K7Relaxed<float> m_outDirect{1.0f};
    K7Relaxed<float> m_outCross{0.0f};

private:
    void setBalance(Gain first, Gain second, float v)
    {
        m_gains[first].target = reverbMixCurve(v);
        m_gains[second].target = reverbMixCurve(1.0f - v);
        m_rampFlag.raise();
    }
    void setPrepared(bool prepared)
    {
        m_reflections.setPrepared(prepared);
        m_tail.setPrepared(prepared);
    }
    void snapGains()
    {
        for (K7Ramp& g : m_gains)
            g.snap();
    }

    AlgorithmicReverbTypes m_types;
};
