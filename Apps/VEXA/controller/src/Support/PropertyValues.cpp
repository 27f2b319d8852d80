#include "Support/PropertyValues.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"

#include <QLocale>

namespace controllers {

namespace {

template <class T>
T* translatorOf(const Property* property)
{
    return property ? qobject_cast<T*>(property->translator()) : nullptr;
}

/// The controller face of `property`'s translator, or null.
ExternalControllerTranslator* controllerFace(const Property* property)
{
    Translator* translator = property ? property->translator() : nullptr;
    return translator ? translator->controllerFace() : nullptr;
}

// The readers below answer from the State where its type's translator
// class reads it through a static reader, so that reading a value does not
// make a translator nobody else asked for (a session's clips hear every
// state while it opens). The answer is the translator's: a property without
// a translator (untyped, or its map gone before one was made) reads empty.

/// `property`'s State when it is typed and of `type`, else null. Owner thread.
const State* stateOf(const Property* property, int type)
{
    if (!property)
        return nullptr;
    const State& state = property->state();
    return state._type == type && property->isTyped() ? &state : nullptr;
}

/// `property`'s State when it is a typed switch or action, else null.
const State* switchStateOf(const Property* property)
{
    if (!property)
        return nullptr;
    const State& state = property->state();
    const bool family = state._type == StateType::TwoState || state._type == StateType::ActionHold
                        || state._type == StateType::ActionTrigger;
    return family && property->isTyped() ? &state : nullptr;
}

/// Whether `property`'s translator can have no controller face: read
/// without making it.
bool hasNoControllerFace(const Property* property)
{
    return !property || !TranslatorFactory::hasControllerFace(property->state()._type);
}

} // namespace

QString text(const Property* property)
{
    const State* state = stateOf(property, StateType::String);
    return state ? StringTranslator::textIn(*state) : QString();
}

void setText(Property* property, const QString& text)
{
    if (auto* translator = translatorOf<StringTranslator>(property))
        translator->setString(text);
}

QString numberText(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

double number(const Property* property)
{
    const State* state = stateOf(property, StateType::Double);
    return state ? DoubleTranslator::valueIn(*state, property) : 0.0;
}

void setNumber(Property* property, double value)
{
    if (auto* translator = translatorOf<DoubleTranslator>(property))
        translator->setValue(value);
}

int integer(const Property* property)
{
    auto* translator = translatorOf<IntegerTranslator>(property);
    return translator ? translator->value() : 0;
}

void setInteger(Property* property, int value)
{
    if (auto* translator = translatorOf<IntegerTranslator>(property))
        translator->setValue(value);
}

float normalized(const Property* property)
{
    auto* translator = translatorOf<NormalizedFloatTranslator>(property);
    return translator ? translator->value() : 0.0f;
}

void setNormalized(Property* property, float value)
{
    if (auto* translator = translatorOf<NormalizedFloatTranslator>(property))
        translator->setValue(value, 0, 0);
}

float unnormalized(const Property* property)
{
    auto* translator = translatorOf<NormalizedFloatTranslator>(property);
    return translator ? translator->unnormalized() : 0.0f;
}

int listIndex(const Property* property)
{
    auto* translator = translatorOf<StringListTranslator>(property);
    return translator ? translator->currentIdx() : -1;
}

void setListIndex(Property* property, int index)
{
    if (auto* translator = translatorOf<StringListTranslator>(property))
        translator->setCurrentIdx(index);
}

bool isFlashing(const Property* property)
{
    if (const State* state = switchStateOf(property))
        return TwoStateTranslator::isFlashing(*state, property);
    if (hasNoControllerFace(property))
        return false;
    auto* face = controllerFace(property);
    return face && face->flashing();
}

void setFlashing(Property* property, bool on)
{
    if (auto* face = controllerFace(property))
        face->setFlashing(on);
}

bool isEditable(const Property* property)
{
    if (const State* state = switchStateOf(property))
        return TwoStateTranslator::isEditable(*state, property);
    if (hasNoControllerFace(property))
        return false;
    auto* face = controllerFace(property);
    return face && face->editable();
}

void setEditable(Property* property, bool on)
{
    if (auto* face = controllerFace(property))
        face->setEditable(on);
}

bool isPresentationChange(const Property* property)
{
    // Kinds 5 and above record a change of editable, flashing or a learned
    // assignment; below 5 the value changed.
    constexpr int kFirstPresentationKind = 5;
    if (const State* state = switchStateOf(property))
        return TwoStateTranslator::lastChangeTypeIn(*state, property) >= kFirstPresentationKind;
    if (hasNoControllerFace(property))
        return false;
    auto* face = controllerFace(property);
    return face && face->lastChangeType() >= kFirstPresentationKind;
}

QStringList entries(const Property* property)
{
    auto* translator = translatorOf<StringListTranslator>(property);
    return translator ? translator->getQStringList() : QStringList();
}

void setEntries(Property* property, const QStringList& entries)
{
    if (auto* translator = translatorOf<StringListTranslator>(property))
        translator->setEntries(entries);
}

bool isOn(const Property* property)
{
    const State* state = switchStateOf(property);
    return state && TwoStateTranslator::isOn(*state, property);
}

void setOn(Property* property, bool on)
{
    if (auto* translator = translatorOf<TwoStateTranslator>(property))
        translator->setState(on);
}

} // namespace controllers
