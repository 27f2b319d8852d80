/*
 * Registers the QML types of this library under VEXA 1.0, which has to happen before QML that
 * imports them is loaded. QML can create the list model itself, but only name the other two.
 */
#include "StateMap/StateMapQml.h"

#include "StateMap/QObjProperty.h"
#include "StateMap/StringListTranslatorPropertyModel.h"
#include "StateMap/Translator.h"

#include <QtQml>

void registerStateMapQmlTypes()
{
    qmlRegisterUncreatableType<Translator>("VEXA", 1, 0, "Translator",
                                           QStringLiteral("Translators come from a QObjProperty's translator"));
    qmlRegisterUncreatableType<QObjProperty>("VEXA", 1, 0, "QObjProperty",
                                             QStringLiteral("QObjProperty handles are made by the application"));
    qmlRegisterType<StringListTranslatorPropertyModel>("VEXA", 1, 0, "StringListTranslatorPropertyModel");
}
