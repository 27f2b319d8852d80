#include "StateMap/StateMapQml.h"

#include "StateMap/Translator.h"

#include <QtQml>

void registerStateMapQmlTypes()
{
    qmlRegisterUncreatableType<Translator>("VEXA", 1, 0, "Translator",
                                           QStringLiteral("Translators come from a QObjProperty's translator"));
}
