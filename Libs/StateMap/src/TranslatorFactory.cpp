#include "StateMap/TranslatorFactory.h"

#include "StateMap/Property.h"
#include "StateMap/Translator.h"

Translator* TranslatorFactory::createTranslator(Property* property)
{
    switch (property->state()._type) {
    default:
        return nullptr; // types without a translator class
    }
}

State TranslatorFactory::initialState(int) const
{
    return State();
}

void TranslatorFactory::resetNonValueRelated(State&) const {}
