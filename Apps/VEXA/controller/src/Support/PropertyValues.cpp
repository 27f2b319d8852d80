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

} // namespace

QString text(const Property* property)
{
    auto* translator = translatorOf<StringTranslator>(property);
    return translator ? translator->string() : QString();
}

void setText(Property* property, const QString& text)
{
    if (auto* translator = translatorOf<StringTranslator>(property))
        translator->setString(text);
}

double number(const Property* property)
{
    auto* translator = translatorOf<DoubleTranslator>(property);
    return translator ? translator->value() : 0.0;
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
    auto* translator = translatorOf<TwoStateTranslator>(property);
    return translator && translator->state();
}

void setOn(Property* property, bool on)
{
    if (auto* translator = translatorOf<TwoStateTranslator>(property))
        translator->setState(on);
}

} // namespace controllers
