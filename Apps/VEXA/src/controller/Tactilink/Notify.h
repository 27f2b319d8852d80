#pragma once
// The setters of the personality types store the value and then emit the
// property's notify signal on every write, also when nothing changed: a
// personality may rely on hearing its own writes.

#include <QObject>

namespace qel::Tactilink::Scripted {

template <class Owner, class Field, class Value>
void storeAndNotify(Owner* owner, Field& field, const Value& value, void (Owner::*notify)())
{
    field = value;
    emit(owner->*notify)();
}

} // namespace qel::Tactilink::Scripted

#include <functional>

namespace qel::Tactilink::Scripted {

/// Told when something the controller's MIDI dispatch reads of an object
/// changes where the object has no signal for it (a group's cc list, the
/// transport numbers, the note-map rules). The controller installs it to
/// rebuild its dispatch table; GUI thread.
class DispatchWatch
{
public:
    std::function<void()> changed;
    void notify() const
    {
        if (changed)
            changed();
    }
};

} // namespace qel::Tactilink::Scripted
