#include "StateMap/ScopedTwoState.h"

#include "StateMap/StateTranslator/TwoStateTranslator.h"

ScopedTwoState::ScopedTwoState(TwoStateTranslator* translator, bool value) : m_translator(translator)
{
    if (!m_translator || !m_translator->property())
        return;
    m_previous = m_translator->state();
    if (m_previous != value)
        m_translator->setState(value);
}

ScopedTwoState::~ScopedTwoState()
{
    // The property may have died with the scope still open: nothing to restore.
    if (m_translator && m_translator->property() && m_translator->state() != m_previous)
        m_translator->setState(m_previous);
}
