#pragma once
// The Mix default of a reverb that answers 'TRCC' (switch to fully wet).
// The override is kept per instance and only resetToDefaults reads it: the
// type's descriptor table never changes, so every other instance keeps its
// defaults and a patch file (which leaves out values equal to the table's
// default) always stores a Mix that differs from the built-in one.

#include "K7Engine/K7Relaxed.h"
#include "K7Engine/qvDSP.h"

class ReverbMixDefault
{
public:
    explicit ReverbMixDefault(float builtIn) : m_value(builtIn) {}
    /// 'TRCC': from now on this instance resets to fully wet.
    void makeWet() { m_value = 1.0f; }
    float value() const { return m_value; }
    /// Sets the module's Mix to 100 % as its host would: through the parent
    /// (a patch keeps the value it saves), or directly without one.
    static void setWet(qvDSP& module, int mixIndex)
    {
        if (qvDSP_Parent* parent = module.dspParent())
            parent->childParameterChanged(&module, mixIndex, 1.0f);
        else
            module.setParameter(mixIndex, 1.0f);
    }

private:
    K7Relaxed<float> m_value;
};
