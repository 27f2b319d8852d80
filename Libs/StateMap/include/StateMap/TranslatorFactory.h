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
    /// When a property of a type gets its translator.
    enum class Making {
        Never,        ///< the type has no translator
        OnFirstAsk,   ///< when someone first asks the property for it
        AtTypeChange, ///< as soon as the property takes the type
    };

    /// A new translator (count 0) for the type of the property's current
    /// State, or null when the type has none (-1, 16 to 18, above 23).
    virtual Translator* createTranslator(Property* property);
    /// When properties of `type` get their translator: never for the types
    /// createTranslator gives none; at once for child lists (their
    /// translator keeps a cache of the names), pings (theirs rewrites a
    /// relative time on every change) and assignments; on first ask for the
    /// rest. Any thread. A factory that overrides createTranslator
    /// overrides this to agree with it.
    virtual Making making(int type) const;
    /// Whether the translator of `type` does anything in
    /// resetNonValueRelated (switches, actions, deltas, normalised floats
    /// submit a reset there); for the others that call may be skipped.
    virtual bool translatorResets(int type) const;
    /// Whether this factory's translator of `type` has a controller face
    /// (Translator::controllerFace): switches, actions, deltas, meters,
    /// normalised floats and string lists.
    static bool hasControllerFace(int type);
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
