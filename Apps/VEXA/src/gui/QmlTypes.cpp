#include "gui/QmlTypes.h"

#include "controller/ShortcutController.h"
#include "gui/QelDeclarativeFileConverter.h"
#include "gui/ScriptRoot.h"
#include "gui/scenes/AbstractSceneModel.h"
#include "gui/scenes/DeclarativeSceneView.h"

#include "StateMap/StateMapQml.h"

#include <QtQml>

namespace qmltypes {
namespace {

// Row kinds. Every registration is at version 1.0.

template <class T>
void creatable(const char* uri, const char* name)
{
    qmlRegisterType<T>(uri, 1, 0, name);
}

template <class T>
void uncreatable(const char* uri, const char* name)
{
    qmlRegisterUncreatableType<T>(uri, 1, 0, name, QString::fromLatin1(kUncreatableReason));
}

/// A class whose enumerations QML reads under `name` (no instances).
template <class T>
void enumerations(const char* uri, const char* name)
{
    qmlRegisterUncreatableMetaObject(T::staticMetaObject, uri, 1, 0, name, QString::fromLatin1(kUncreatableReason));
}

/// The state tree's own types (their library registers them as a group).
void stateTreeTypes(const char*, const char*)
{
    registerStateMapQmlTypes();
}

// The order is the content contract's; a row joins at its place when its
// class exists.
const Row kRows[] = {
    {"VEXA", "ShortcutGroup", &enumerations<ShortcutController>},
    {"VEXA", "ScriptRoot", &uncreatable<ScriptRoot>},
    {"VEXA", "StringListTranslatorPropertyModel, QObjProperty, Translator", &stateTreeTypes},
    {"VEXA", "DeclarativeSceneView", &creatable<DeclarativeSceneView>},
    {"VEXA", "AbstractSceneModel", &creatable<AbstractSceneModel>},
    {"VEXA", "QelFileConverter", &creatable<QelDeclarativeFileConverter>},
};

} // namespace

const Row* rows(int* count)
{
    *count = int(sizeof(kRows) / sizeof(kRows[0]));
    return kRows;
}

} // namespace qmltypes

void registerQmlTypes()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    int count = 0;
    const qmltypes::Row* table = qmltypes::rows(&count);
    for (int i = 0; i < count; ++i)
        table[i].registerRow(table[i].uri, table[i].name);
}
