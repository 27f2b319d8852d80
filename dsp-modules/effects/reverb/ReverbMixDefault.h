#pragma once
// The Mix default of a reverb that answers 'TRCC' (switch to fully wet).
// The override is kept per instance and only resetToDefaults reads it: the
// type's descriptor table never changes, so every other instance keeps its
// defaults and a patch file (which leaves out values equal to the table's
// default) always stores a Mix that differs from the built-in one.

#include "K7Engine/K7Relaxed.h"

class ReverbMixDefault
{
public:
    explicit ReverbMixDefault(float builtIn) : m_value(builtIn) {}
    /// 'TRCC': from now on this instance resets to fully wet.
    void makeWet() { m_value = 1.0f; }
    float value() const { return m_value; }

private:
    K7Relaxed<float> m_value;
};
