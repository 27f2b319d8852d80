#include "gui/QmlTypes.h"

#include "controller/ShortcutController.h"
#include "controller/Tactilink/PersonalityTypes.h"
#include "gui/Components/CopyItem.h"
#include "gui/Components/DropZone.h"
#include "gui/Components/FastItems.h"
#include "gui/Components/WaveFormBackground.h"
#include "gui/Components/WaveFormBuilder.h"
#include "gui/Components/WaveFormView.h"
#include "gui/QelDeclarativeFileConverter.h"
#include "gui/QelMouseAreaSupport.h"
#include "gui/QelPaintedItems.h"
#include "gui/ScriptRoot.h"
#include "gui/scenes/AbstractSceneModel.h"
#include "gui/Components/PianoRoll/PianoRollSceneModel.h"
#include "gui/scenes/DeclarativeSceneView.h"
#include "gui/scenes/SongArrangerSceneModel.h"

#include "SharingQmlTypes.h"

#include "StateMap/StateMapQml.h"

#include <QtQml>

// The resources live in a static library, whose resource object is
// dropped unless something calls it (outside any namespace: the macro
// declares the function it calls).
static void initialiseQmlItemResources()
{
    Q_INIT_RESOURCE(QmlItems);
}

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

/// A type the engine knows without a name: QML receives such objects but
/// cannot make them.
template <class T>
void anonymous(const char* uri, const char*)
{
    qmlRegisterAnonymousType<T>(uri, 1);
}

/// A type written in QML, from the program's resources ("qrc:/VEXA/<name>.qml").
void qmlFile(const char* uri, const char* name)
{
    initialiseQmlItemResources();
    qmlRegisterType(QUrl(QStringLiteral("qrc:/VEXA/%1.qml").arg(QLatin1String(name))), uri, 1, 0, name);
}

/// The state tree's own types (their library registers them as a group).
void stateTreeTypes(const char*, const char*)
{
    registerStateMapQmlTypes();
}

/// The sharing service's objects and the sharing page's sign-in view.
void sharingTypes(const char*, const char*)
{
    registerSharingQmlTypes();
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
    {"VEXA", "PianoRollSceneModel", &creatable<PianoRollSceneModel>},
    {"VEXA", "SongArrangerSceneModel", &creatable<SongArrangerSceneModel>},
    {"VEXA", "QelFileConverter", &creatable<QelDeclarativeFileConverter>},
    {"VEXA", "FastGrid", &creatable<QelDeclarativeFastGrid>},
    {"VEXA", "FastRepeater", &creatable<QelDeclarativeFastRepeater>},
    {"VEXA", "DropZone", &creatable<QmlDropZone>},
    {"VEXA", "CopyItem", &creatable<QelDeclarativeCopyItem>},
    {"VEXA", "WaveFormBuilder", &creatable<WaveFormBuilder>},
    {"VEXA", "WaveFormView", &creatable<WaveFormView>},
    {"VEXA", "WaveFormBackground", &creatable<WaveFormBackground>},
    {"VEXA",
     "QelSoundCloud, QelSoundCloudProfile, QelSoundCloudUploadState, QelSoundCloudMetadata, "
     "QelSoundCloudConnection, SignInView",
     &sharingTypes},
    // Painted items, the mouse area and the path view (the last two QML
    // files over helpers of "VEXA.Internal", which the content does not use).
    {"VEXA", "QelDeclarativeMouseEvent", &anonymous<QelDeclarativeMouseEvent>},
    {"VEXA", "QelFont", &creatable<QelDeclarativeFont>},
    {"VEXA", "QelRectangle", &creatable<QelDeclarativeRectangle>},
    {"VEXA", "Line", &creatable<QelDeclarativeLine>},
    {"VEXA.Internal", "QelRelativeDrag", &creatable<QelRelativeDrag>},
    {"VEXA.Internal", "QelStepClock", &creatable<QelStepClock>},
    {"VEXA", "QelMouseArea", &qmlFile},
    {"VEXA", "QelPathView", &qmlFile},
    // Layer effects over the graphical effects of Qt Quick.
    {"Effects", "Blur", &qmlFile},
    {"Effects", "Colorize", &qmlFile},
    {"Effects", "DropShadow", &qmlFile},
    {"Effects", "Opacity", &qmlFile},
    {"QelEffects", "QelOpacityEffect", &qmlFile},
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
