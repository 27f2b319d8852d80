/*
 * Keeps one text property in step with another by observing the source for as long as the relay
 * lives.
 */
#include "Arranger/ArrangerRelays.h"

#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"

#include <QCoreApplication>

using namespace controllers;

TextRelay::TextRelay(Property* source, Property* target) : m_source(source), m_target(target)
{
    m_source->addObserver(this, false);
}

TextRelay::~TextRelay()
{
    m_source->removeObserver(this);
}

void TextRelay::stateChanged(Property* property)
{
    // A change of the proxy's presentation is no request.
    if (property != m_source.get() || isPresentationChange(property))
        return;
    const QString value = text(property);
    // A target that already holds the text is left alone, so it gets no redundant write.
    if (text(m_target.get()) != value)
        setText(m_target.get(), value);
}
