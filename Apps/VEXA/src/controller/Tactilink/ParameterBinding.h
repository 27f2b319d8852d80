#pragma once
// What one control, or one member of a control group, is bound to: the
// value it drives, the state whose text names it, and the state whose text
// shows its value (optional: the value's own text is shown without one).
// Each reference may be empty; a binding is assigned when its value is
// present and holds a value.
//
// GUI thread (the scripted controller's bindings).

#include "StateMap/Property.h"

struct ParameterBinding
{
    qel::refptr<Property> value;
    qel::refptr<Property> name;
    qel::refptr<Property> text;

    bool isAssigned() const { return value && value->translator(); }
};
