#pragma once
// The five insert effects of the plug-in ("Compressor", "Delay",
// "Distortion", "Equalizer", "Reverb"), each an engine effect module with
// its parameters as states (InsertEffectDSP). The states and their order are
// in InsertEffects.cpp.
//
// Delay follows tempo changes: with Sync on, a stream change recomputes its
// time for the new tempo, and the "Delay" state is rewritten at the next idle
// pass. The equalizer holds back a "FreqOffset" that a state file restores
// until "LowFreq" has reached the module, and applies it at the latest once
// the restore is over.

#include "InsertEffectDSP.h"
#include "PropertyLoadDelay.h"

// The module headers know nothing of Qt, whose keyword macros would turn
// a parameter named "slots" into nothing.
#pragma push_macro("slots")
#undef slots
#include "colour/Distortion.h"
#include "delay/Delay.h"
#include "dynamics/Compressor.h"
#include "eq/KillEQ.h"
#include "reverb/StereoReverb.h"
#pragma pop_macro("slots")

class CompressorDSP : public InsertEffectDSP<Compressor>
{
public:
    CompressorDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info);
    ~CompressorDSP() override;
};

class DelayDSP : public InsertEffectDSP<Delay>
{
public:
    DelayDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info);
    ~DelayDSP() override;

    /// Audio thread: the module re-derives a synced time from the tempo, and
    /// the time's state is told at the next idle pass.
    void streamInfoChanged(int flags, double value) override;
};

class DistortionDSP : public InsertEffectDSP<Distortion>
{
public:
    DistortionDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info);
    ~DistortionDSP() override;
};

class KillEQDSP : public InsertEffectDSP<KillEQ>
{
public:
    KillEQDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info);
    /// Removes the filter from "FreqOffset" first.
    ~KillEQDSP() override;

    /// GUI thread: the module's idle work; a held "FreqOffset" is applied
    /// once no restore runs.
    void idle() override;
    /// "FreqOffset" changes wait while one is held and a restore runs;
    /// "LowFreq" reaching the module applies a held one.
    void stateChanged(Property* property) override;

private:
    bool restoring() const;
    /// Hands "LowFreq" to the module, then sets the held state on
    /// "FreqOffset" (a restore still running holds it again).
    void applyHeldOffset();

    qel::refptr<PropertyLoadDelay> m_loadDelay;
    qel::refptr<Property> m_freqOffset;
    qel::refptr<Property> m_lowFreq;
};

class StereoReverbDSP : public InsertEffectDSP<StereoReverb>
{
public:
    StereoReverbDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                    qvStreamInfo* info);
    ~StereoReverbDSP() override;
};
