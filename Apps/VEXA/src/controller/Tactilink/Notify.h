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
