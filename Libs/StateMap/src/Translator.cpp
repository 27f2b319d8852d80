/*
 * Base behaviour shared by the translators, which give typed access to the state of one property.
 * Reads go straight to the property's current state; writes pass through submitState or
 * submitModification to the property's map, and are dropped once the property or the map is gone.
 * Unfit data is met in two ways: readable and canApply warn and return false, while checkState and
 * propertyState end the program.
 */
#include "StateMap/Translator.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/StateValidation.h"

#include <QCoreApplication>
#include <algorithm>

// Made by the thousand and weakly referenced only by assignment helpers on
// the owner thread: the weak block waits for the first weak reference.
Translator::Translator(Property* property)
    : QObject(nullptr), qel::refcounted(WeakBlockOnDemand{}), m_property(property)
{
}

Translator::Translator() : QObject(nullptr), qel::refcounted(WeakBlockOnDemand{}) {}

Translator::~Translator() = default;

// The base knows no modifications: the second argument is ignored and the current state comes
// back.
State Translator::modifyState(State current, const State&)
{
    return current;
}

void Translator::submitState(State newState)
{
    // Translators are written from other threads too: take the property safely.
    qel::refptr<Property> property = m_property.lock();
    if (!property)
        return;
    // Counted too: on another thread the map may be going away meanwhile.
    if (qel::refptr<StateMap> map = property->lockMap())
        map->setPropertyState(property.get(), std::move(newState));
}

void Translator::submitModification(State modification)
{
    qel::refptr<Property> property = m_property.lock();
    if (!property)
        return;
    if (qel::refptr<StateMap> map = property->lockMap())
        map->modifyPropertyState(property.get(), std::move(modification));
}

void Translator::submitByteModification(int32_t code, uint8_t byte)
{
    // The payload is this one byte under the given code: byte 200 is stored as 0xC8, since the
    // cast changes the signedness and not the bits.
    State m(code, 1);
    m.mutableData()[0] = static_cast<char>(byte);
    submitModification(m);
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

// There is no false result to handle: on a mismatch qFatal ends the program.
bool Translator::checkState(const State& state, int expectedType) const
{
    if (state._type != expectedType)
        qFatal("Translator::checkState(): Wrong type");
    return true;
}

const State& Translator::propertyState() const
{
    // Without a property there is no state to refer to, which is why toString tests property()
    // before it calls this.
    Property* property = m_property.get();
    if (!property)
        qFatal("%s", QCoreApplication::translate("FatalWarning",
                                                 "Translator::propertyState() TRANSLATOR WITHOUT PROPERTY!!!")
                         .toUtf8()
                         .constData());
    return property->state();
}

bool Translator::readable(const State& state, std::initializer_list<int32_t> types) const
{
    return readableBy(*metaObject(), m_property.get(), state, types);
}

bool Translator::readableBy(const QMetaObject& reader, const Property* property, const State& state,
                            std::initializer_list<int32_t> types)
{
    // Both checks leave their text in reason, so one warning serves them. validateState is asked
    // only about a type in the list, and property may be null since it only supplies the path.
    QString reason;
    if (std::find(types.begin(), types.end(), state._type) == types.end())
        reason = QStringLiteral("type %1 is not read by this translator").arg(state._type);
    else if (validateState(state, &reason))
        return true;
    qWarning("%s: state %s refused: %s", reader.className(), property ? property->path().c_str() : "(no property)",
             qUtf8Printable(reason));
    return false;
}

bool Translator::canApply(const State& current, std::initializer_list<int32_t> types,
                          const State& modification) const
{
    // readable has already warned when it fails, so nothing is added here.
    if (!readable(current, types))
        return false;
    QString reason;
    if (validateModification(modification, &reason))
        return true;
    Property* p = m_property.get();
    qWarning("%s: modification of %s refused: %s", metaObject()->className(),
             p ? p->path().c_str() : "(no property)", qUtf8Printable(reason));
    return false;
}

QString Translator::toString()
{
    if (!property())
        return QString();
    const State& s = propertyState();
    return QString("State:\n\tType: %1\n\tSize: %2").arg(s._type).arg(s._size);
}

QString Translator::valueOf()
{
    return toString();
}
