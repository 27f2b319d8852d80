#include "gui/QmlTypes.h"

#include "controller/ShortcutController.h"
#include "controller/Tactilink/PersonalityTypes.h"
#include "gui/QelDeclarativeFileConverter.h"
#include "gui/ScriptRoot.h"
#include "gui/scenes/AbstractSceneModel.h"
#include "gui/scenes/DeclarativeSceneView.h"
#include "gui/scenes/SongArrangerSceneModel.h"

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

/// The controller personalities' enumerations, for queued signals.
void personalityEnumerations(const char*, const char*)
{
    qel::Tactilink::Scripted::registerEnumMetaTypes();
}

// The order is the content contract's; a row joins at its place when its
// class exists.
const Row kRows[] = {
    {"VEXA", "ShortcutGroup", &enumerations<ShortcutController>},
    {"VEXA", "ScriptRoot", &uncreatable<ScriptRoot>},
    {"VEXA", "StringListTranslatorPropertyModel, QObjProperty, Translator", &stateTreeTypes},
    {"VEXA", "DeclarativeSceneView", &creatable<DeclarativeSceneView>},
    {"VEXA", "AbstractSceneModel", &creatable<AbstractSceneModel>},
    {"VEXA", "SongArrangerSceneModel", &creatable<SongArrangerSceneModel>},
    {"VEXA", "QelFileConverter", &creatable<QelDeclarativeFileConverter>},
    // The controller personalities' module, then its enumerations: last.
    {"VarnelControl", "MIDISender", &creatable<qel::Tactilink::Scripted::MIDISender>},
    {"VarnelControl", "Control", &creatable<qel::Tactilink::Scripted::Control>},
    {"VarnelControl", "ControlGroup", &creatable<qel::Tactilink::Scripted::ControlGroup>},
    {"VarnelControl", "Navigation", &creatable<qel::Tactilink::Scripted::Navigation>},
    {"VarnelControl", "Transport", &creatable<qel::Tactilink::Scripted::Transport>},
    {"VarnelControl", "NoteSubstitution", &creatable<qel::Tactilink::Scripted::NoteSubstitution>},
    {"VarnelControl", "NoteMap", &creatable<qel::Tactilink::Scripted::NoteMap>},
    {"VarnelControl", "Display", &creatable<qel::Tactilink::Scripted::Display>},
    {"VarnelControl", "Keyboard", &creatable<qel::Tactilink::Scripted::Keyboard>},
    {"VarnelControl", "TempoSync", &creatable<qel::Tactilink::Scripted::TempoSync>},
    {nullptr, "NavigationButton, TransportButton, ViewArea, ControlButtonAction, GroupButtonAction",
     &personalityEnumerations},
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
