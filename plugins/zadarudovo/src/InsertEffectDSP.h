#pragma once
// An insert effect of the plug-in: an effect module of the engine that is
// at once a DSP of the program. The module is the first base, so a host that
// knows modules finds it; the DSP node is the second. Each module parameter
// the effect lists becomes a state of the node (kept in sessions), and a
// K7ParamWrapper keeps both sides in step: a state change sets the module's
// parameter, and what the module reports of a parameter (a new value, or a
// new presentation such as Delay's time switching to note values with Sync)
// rewrites the state with the module's own text. Reports the module makes
// on the audio thread wait in its observer chain for idle, which the program
// runs on the GUI thread.
//
// The module is built stand-alone with the stream information; prepare and
// process are the module's (process from index 0 of the pointers it is
// given, which already stand at the segment's first frame). Parameter values
// cross to the audio thread inside the module's own parameter store.
//
// The module code is the plug-in's own copy (linked from the effect module
// archive and kept inside the plug-in), never the program's.

#include "ZadarudovoDSP.h"

#include "K7Engine/K7ParamWrapper.h"

#include <cstddef>

/// One published parameter: the module's parameter index, the state's name
/// and its kind (K7ParamWrapper::Continuous lets the parameter type decide).
struct EffectState
{
    int parameter;
    const char* name;
    K7ParamWrapper::Kind kind;
};

template <class Module>
class InsertEffectDSP : public Module, public ZadarudovoDSP
{
public:
    /// The module with `info`, the node, then one state per row, in order.
    template <std::size_t N>
    InsertEffectDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                    qvStreamInfo* info, const EffectState (&states)[N])
        : Module(nullptr, info), ZadarudovoDSP(parent, name, map, typeName, info, Input::Read), m_parameters(this)
    {
        m_parameters.setDSP(this);
        for (const EffectState& s : states)
            m_parameters.addParameter(s.parameter, s.name, K7ParamWrapper::StateOption::FollowModule, s.kind);
        // Each state shows the module's text for its value from the start.
        for (const EffectState& s : states)
            Module::notify(qvObserver::ParameterChanged, s.parameter, Module::getParameter(s.parameter));
    }

    /// GUI thread: the module's idle work, which delivers what the module
    /// reported on the audio thread.
    void idle() override { Module::idle(); }
    void stateChanged(Property* property) override { m_parameters.stateChanged(property); }

protected:
    bool prepareStream(qvStreamInfo* info) override { return Module::prepare(info); }
    void render(float** in, float** out, int frames, unsigned& flags, int) override
    {
        Module::process(in, out, frames, &flags, 0);
    }

    K7ParamWrapper m_parameters;
};
