#pragma once
// Holds a two-state value for the length of a scope: switches it to the
// requested value when it differs, and puts back the value it found when the
// scope ends (if the value then differs). Owner thread only.

#include "qelBase/Refcounted.h"

class TwoStateTranslator;

class ScopedTwoState
{
public:
    /// A null translator makes the scope do nothing.
    ScopedTwoState(TwoStateTranslator* translator, bool value);
    ~ScopedTwoState();
    ScopedTwoState(const ScopedTwoState&) = delete;
    ScopedTwoState& operator=(const ScopedTwoState&) = delete;

    /// The value found when the scope began.
    bool previous() const { return m_previous; }

private:
    qel::refptr<TwoStateTranslator> m_translator;
    bool m_previous = false;
};
