#pragma once
// Reads and writes of other nodes' states by path, for the session
// controller's two source files. A path nothing has made reads as off (or 0)
// and ignores writes: reading must not create it.

#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"

namespace sessionstates {

inline qel::refptr<Property> existing(StateMap* map, const char* path)
{
    return map->hasProperty(path) ? map->getProperty(path) : qel::refptr<Property>();
}

inline bool isOn(StateMap* map, const char* path)
{
    return controllers::isOn(existing(map, path).get());
}

inline void setOn(StateMap* map, const char* path, bool on)
{
    controllers::setOn(existing(map, path).get(), on);
}

inline IntegerTranslator* integerOf(const Property* property)
{
    return property ? qobject_cast<IntegerTranslator*>(property->translator()) : nullptr;
}

/// Only where the property holds an integer.
inline void setInteger(StateMap* map, const char* path, int value)
{
    qel::refptr<Property> property = existing(map, path);
    if (IntegerTranslator* integer = integerOf(property.get()))
        integer->setValue(value);
}

} // namespace sessionstates
