#pragma once
// Creates the translator for a property from the type of its State, and gives
// the initial State of a type. One factory per run, handed to the StateMap.

#include "StateMap/Refcounted.h"
#include "StateMap/State.h"

class Property;
class Translator;

class TranslatorFactory : public qel::refcounted
{
public:
    /// A new translator (count 0) for the type of the property's current
    /// State, or null when the type has none.
    virtual Translator* createTranslator(Property* property);
    /// The initial State StateMap::defaultState gives a new property of `type`.
    State initialState(int type) const;
    /// Clears the transient controller fields of a stored State in place,
    /// before a saved State is put back into a property.
    void resetNonValueRelated(State& state) const;
};
