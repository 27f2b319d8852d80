#include "StateMap/Translator.h"

#include "StateMap/StateMap.h"

#include <QCoreApplication>

Translator::Translator(Property* property) : QObject(nullptr), m_property(property) {}

Translator::~Translator() = default;

State Translator::modifyState(State current, const State&)
{
    return current;
}

void Translator::submitState(State newState)
{
    qel::refptr<Property> property(m_property.get());
    if (!property)
        return;
    if (StateMap* map = property->map())
        map->setPropertyState(property.get(), std::move(newState));
}

void Translator::submitModification(State modification)
{
    qel::refptr<Property> property(m_property.get());
    if (!property)
        return;
    if (StateMap* map = property->map())
        map->modifyPropertyState(property.get(), std::move(modification));
}

bool Translator::canMerge(const State&, const State&)
{
    return false;
}

QString Translator::string()
{
    return QString();
}

void Translator::resetNonValueRelated() {}

void Translator::onStateChanged()
{
    emit stateChanged();
}

bool Translator::checkState(const State& state, int expectedType) const
{
    if (state._type != expectedType)
        qFatal("Translator::checkState(): Wrong type");
    return true;
}

const State& Translator::propertyState() const
{
    Property* property = m_property.get();
    if (!property)
        qFatal("%s", qPrintable(QCoreApplication::translate(
                         "FatalWarning", "Translator::propertyState() TRANSLATOR WITHOUT PROPERTY!!!")));
    return property->state();
}

QString Translator::toString()
{
    const State& s = propertyState();
    return QString("State:\n\tType: %1\n\tSize: %2").arg(s._type).arg(s._size);
}

QString Translator::valueOf()
{
    return toString();
}
