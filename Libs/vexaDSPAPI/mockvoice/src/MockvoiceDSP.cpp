/*
 * Creates the level state the instruments share and brings its value to the audio thread. The
 * constructor adds the state and then has states reported, stateChanged copies the value into an
 * atomic, and a subclass's process reads it through level().
 */
#include "MockvoiceDSP.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"

#include <QDebug>

MockvoiceDSP::MockvoiceDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                           qvStreamInfo* info, const char* constructorName)
    : vexaDSP(parent, name, map, typeName, info)
{
    qDebug() << constructorName;
    m_levelState = addState(this->name() + "/Level",
                            NormalizedFloatTranslator::createInitialState(1.0f, 1.0f, 0.0f, 1.0f, 0.0f, "%.2f",
                                                                          NormalizedCurve::Linear),
                            Observe | Listed);
    // A restored session may have set the level already.
    notifyStates(false);
}

void MockvoiceDSP::streamInfoChanged(int, double) {}

bool MockvoiceDSP::midi(const unsigned char*)
{
    return true;
}

void MockvoiceDSP::setPatch(const QString&) {}

void MockvoiceDSP::stateChanged(Property* property)
{
    // Compared by identity, so a change to another property leaves the gain as it was.
    if (!property || property != m_levelState.get())
        return;
    if (auto* level = qobject_cast<NormalizedFloatTranslator*>(property->translator()))
        m_level.store(level->value(), std::memory_order_relaxed);
}
