/*
 * Produces display strings from bindings and states. The binding and instrument lookups choose a
 * state, read it through propertyText and pass the result to shortened, so a missing link becomes
 * an empty string and the byte limit is applied in one place.
 */
#include "controller/Tactilink/BindingTexts.h"

#include "controller/Tactilink/AbbreviateText.h"
#include "controller/Tactilink/ParameterBinding.h"

#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/Translator.h"

namespace qel::Tactilink {

QString propertyText(const Property* property)
{
    Translator* translator = property ? property->translator() : nullptr;
    return translator ? translator->string() : QString();
}

QString shortened(const QString& text, int desiredLength)
{
    // Zero has to be caught here: abbreviateText would take it as a real limit and cut "Cutoff"
    // down to its last character, "f".
    if (text.isEmpty() || desiredLength == 0)
        return text;
    return QString::fromUtf8(abbreviateText(text.toUtf8(), desiredLength));
}

QString bindingName(const ParameterBinding* binding, int desiredLength)
{
    return binding ? shortened(propertyText(binding->name.get()), desiredLength) : QString();
}

QString bindingText(const ParameterBinding* binding, int desiredLength)
{
    if (!binding)
        return QString();
    // A text state without a translator does not count, so the value state is used instead.
    const Property* source = binding->text && binding->text->translator() ? binding->text.get() : binding->value.get();
    return shortened(propertyText(source), desiredLength);
}

QString currentInstrumentName(StateMap* map, const Property* currentInstrument, int desiredLength)
{
    if (!map || !currentInstrument || !currentInstrument->translator())
        return QString();
    const QString id = currentInstrument->translator()->string();
    const qel::refptr<Property> name =
        map->property("/Client/Instruments/" + id.toStdString() + "/DisplayName");
    return shortened(propertyText(name.get()), desiredLength);
}

} // namespace qel::Tactilink
