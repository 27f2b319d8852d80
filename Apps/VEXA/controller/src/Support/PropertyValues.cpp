#include "Support/PropertyValues.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

namespace controllers {

namespace {

template <class T>
T* translatorOf(const Property* property)
{
    return property ? qobject_cast<T*>(property->translator()) : nullptr;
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
