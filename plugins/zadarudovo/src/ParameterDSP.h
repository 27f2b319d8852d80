#pragma once
// A plug-in DSP whose parameters are states of its node, handed to the
// audio thread through a ParameterInbox: stateChanged (GUI thread) posts a
// parameter state's value, the audio thread applies what was posted at its
// next block start (applyPosted) and everything again after a prepare
// (applyAll), so it never reads a state itself.
//
// The DSP creates its parameter states into m_states in parameter order and
// implements apply, which hands the values to its algorithm (audio thread).

#include "ParameterInbox.h"
#include "ZadarudovoDSP.h"

template <int Count>
class ParameterDSP : public ZadarudovoDSP
{
protected:
    /// `initial`: each parameter's value before any state is known, also
    /// the value of a state whose controller value cannot be read.
    ParameterDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                 qvStreamInfo* info, Input input, const float (&initial)[Count])
        : ZadarudovoDSP(parent, name, map, typeName, info, input), m_inbox(initial), m_initial(initial)
    {
    }

    /// GUI thread: posts the value of `property` when it is a parameter
    /// state; answers its parameter index (and its value through `value`),
    /// or -1.
    int post(Property* property, float* value = nullptr)
    {
        for (int i = 0; property && i < Count; ++i) {
            if (property != m_states[i].get())
                continue;
            const float v = controllerValue(property, m_initial[i]);
            m_inbox.post(i, v);
            if (value)
                *value = v;
            return i;
        }
        return -1;
    }

    /// Audio thread: what was posted since the last block, into apply.
    void applyPosted()
    {
        float values[Count];
        if (m_inbox.take(values))
            apply(values);
    }
    /// Audio thread: every value into apply.
    void applyAll()
    {
        float values[Count];
        m_inbox.takeAll(values);
        apply(values);
    }
    /// Audio thread: the values into the DSP's algorithm.
    virtual void apply(const float (&values)[Count]) = 0;

    /// The parameter states, in parameter order.
    qel::refptr<Property> m_states[Count];

private:
    ParameterInbox<Count> m_inbox;
    const float (&m_initial)[Count];
};
