#pragma once
// The base of the instrument modules that keep their own voices in the
// engine's voice pool without the synth base: the instrument base with the
// voice user bound to the module's patch (whose list helpers render, walk
// and steal the voices), the voices handed back before the module goes, and
// the parameters applied as they are set.
//
// Threads: as K7Instrument and K7VoiceUser.

#include "K7Instrument.h"

#include "K7Engine/K7VoiceUser.h"
#include "K7Engine/K7VoiceManager.h"

class K7VoicedInstrument : public K7Instrument, public K7VoiceUser
{
public:
    /// Binds the voice user to the patch found through the parent (none:
    /// the module starts no voice).
    K7VoicedInstrument(qel::INode* parent, qvStreamInfo* streamInfo);
    /// Hands every voice back before the module's state goes.
    ~K7VoicedInstrument() override;

    /// Passes over an index out of range or a NaN; stores the value and
    /// hands it, as stored, to applyParameter, then tells parameterEdited.
    void setParameter(int index, float value) final;

protected:
    /// What the module derives from parameter `index`, now `x`; on the
    /// thread that sets it.
    virtual void applyParameter(int index, float x) = 0;
    /// Parameter `index` was set from outside (not re-applied, as at
    /// prepare); on the thread that set it. Nothing by default.
    virtual void parameterEdited(int) {}
    /// applyParameter for the first `count` parameters at their values.
    void applyParameters(int count);
};
