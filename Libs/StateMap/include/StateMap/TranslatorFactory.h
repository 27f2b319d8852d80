#pragma once
// Creates the translator for a property from the type of its State, and gives
// the initial State of a type. One factory per run, handed to the StateMap.

#include "StateMap/State.h"

#include "qelBase/Refcounted.h"

class Property;
class Translator;

class TranslatorFactory : public qel::refcounted
{
public:
    /// A new translator (count 0) for the type of the property's current
    /// State, or null when the type has none (-1, 16 to 18, above 23).
    virtual Translator* createTranslator(Property* property);
    /// The initial State StateMap::defaultState gives a new property of
    /// `type`: an empty string list (4), the empty text (7), the integer 0 over
    /// the full int32 range (9); the empty State for every other type.
    State initialState(int type) const;
    /// Clears the transient controller fields of a stored State in place,
    /// before a saved State is put back into a property: lastChangeType 0,
    /// mode 0, caught 1, showSoft 0 for types 0, 1, 2, 3, 6 and 10;
    /// lastChangeType and mode for 4; nothing otherwise. The State must own
    /// its buffer (as a State just read from a file does).
    void resetNonValueRelated(State& state) const;
};
