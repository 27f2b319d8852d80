#pragma once
// The setter of a QML-facing property: store a differing value, then emit
// its change signal; an equal value does nothing. Equality is the type's
// own (doubles exactly, QRectF fuzzily).

namespace scenes {

template <class Object, class T>
void setAndSignal(Object* object, T& field, const T& value, void (Object::*changed)())
{
    if (field == value)
        return;
    field = value;
    (object->*changed)();
}

} // namespace scenes
