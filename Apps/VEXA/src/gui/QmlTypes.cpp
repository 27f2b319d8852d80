#include "gui/QmlTypes.h"

#include "controller/ShortcutController.h"
#include "controller/Tactilink/PersonalityTypes.h"
#include "gui/BrowserListModel.h"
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

#include "QelDeclarativeSoundCloud.h"
#include "SharingSignInView.h"

#include "StateMap/QObjProperty.h"
#include "StateMap/StringListTranslatorPropertyModel.h"
#include "StateMap/Translator.h"

#include <QtQml/qqml.h>

// The resources live in a static library, whose resource object is
// dropped unless something calls it (outside any namespace: the macro
// declares the function it calls).
static void initialiseQmlItemResources()
{
    Q_INIT_RESOURCE(QmlItems);
}

namespace qmltypes {
namespace {

using namespace qel::Tactilink::Scripted;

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

constexpr Kind kMade = Kind::Creatable;
constexpr Kind kNotMade = Kind::Uncreatable;

// The order is the content contract's.
const Row kRows[] = {
    {"VEXA", "ShortcutGroup", kNotMade, &uncreatable<ShortcutController>},
    {"VEXA", "ScriptRoot", kNotMade, &uncreatable<ScriptRoot>},
    {"VEXA", "QelDeclarativeMouseEvent", Kind::Anonymous, &anonymous<QelDeclarativeMouseEvent>},
    {"VEXA", "QelFont", kMade, &creatable<QelDeclarativeFont>},
    {"VEXA", "QelRectangle", kMade, &creatable<QelDeclarativeRectangle>},
    {"VEXA", "QelMouseArea", kMade, &qmlFile},
    {"VEXA", "QelPathView", kMade, &qmlFile},
    {"VEXA", "StringListTranslatorPropertyModel", kMade, &creatable<StringListTranslatorPropertyModel>},
    {"VEXA", "QObjProperty", kMade, &creatable<QObjProperty>},
    {"VEXA", "Translator", kMade, &creatable<Translator>},
    {"VEXA", "SongArrangerSceneModel", kMade, &creatable<SongArrangerSceneModel>},
    {"VEXA", "DeclarativeSceneView", kMade, &creatable<DeclarativeSceneView>},
    {"VEXA", "FastRepeater", kMade, &creatable<QelDeclarativeFastRepeater>},
    {"VEXA", "FastGrid", kMade, &creatable<QelDeclarativeFastGrid>},
    {"VEXA", "Line", kMade, &creatable<QelDeclarativeLine>},
    {"VEXA", "CopyItem", kMade, &creatable<QelDeclarativeCopyItem>},
    {"VEXA", "DropZone", kMade, &creatable<QmlDropZone>},
    {"VEXA", "AbstractSceneModel", kMade, &creatable<AbstractSceneModel>},
    {"VEXA", "PianoRollSceneModel", kMade, &creatable<PianoRollSceneModel>},
    // Layer effects over the graphical effects of Qt Quick.
    {"Effects", "Blur", kMade, &qmlFile},
    {"Effects", "Colorize", kMade, &qmlFile},
    {"Effects", "DropShadow", kMade, &qmlFile},
    {"Effects", "Opacity", kMade, &qmlFile},
    {"QelEffects", "QelOpacityEffect", kMade, &qmlFile},
    {"VEXA", "QelFileConverter", kMade, &creatable<QelDeclarativeFileConverter>},
    {"VEXA", "QelSoundCloud", kMade, &creatable<QelDeclarativeSoundCloud>},
    {"VEXA", "QelSoundCloudProfile", kMade, &creatable<QelDeclarativeSoundCloudProfile>},
    {"VEXA", "QelSoundCloudUploadState", kMade, &creatable<QelDeclarativeSoundCloudUploadState>},
    {"VEXA", "QelSoundCloudMetadata", kMade, &creatable<QelDeclarativeSoundCloudMetadata>},
    {"VEXA", "QelSoundCloudConnection", kMade, &creatable<QelDeclarativeSoundCloudConnection>},
    {"VEXA", "WaveFormBuilder", kMade, &creatable<WaveFormBuilder>},
    {"VEXA", "WaveFormView", kMade, &creatable<WaveFormView>},
    {"VEXA", "WaveFormBackground", kMade, &creatable<WaveFormBackground>},
    // The controller personalities' module.
    {"VarnelControl", "MIDISender", kMade, &creatable<MIDISender>},
    {"VarnelControl", "Control", kMade, &creatable<Control>},
    {"VarnelControl", "ControlGroup", kMade, &creatable<ControlGroup>},
    {"VarnelControl", "Navigation", kMade, &creatable<Navigation>},
    {"VarnelControl", "Transport", kMade, &creatable<Transport>},
    {"VarnelControl", "NoteSubstitution", kMade, &creatable<NoteSubstitution>},
    {"VarnelControl", "NoteMap", kMade, &creatable<NoteMap>},
    {"VarnelControl", "Display", kMade, &creatable<Display>},
    {"VarnelControl", "Keyboard", kMade, &creatable<Keyboard>},
    {"VarnelControl", "TempoSync", kMade, &creatable<TempoSync>},
};

/// What the program's own QML uses besides the table: the helpers of the
/// mouse area's and path view's QML files (a module of their own, which the
/// content does not import) and the sharing page's sign-in view, a web view
/// that lets the page vet every address before it loads. The rectangle's
/// border is known by its meta-object only, so that "border.color: ..."
/// reaches it (an unknown object type is no group to QML). The screens
/// list the patch browsers' levels through BrowserListModel.
void registerProgramOwnTypes()
{
    qmlRegisterAnonymousType<QelRectangleBorder>("VEXA.Internal", 1);
    qmlRegisterType<QelRelativeDrag>("VEXA.Internal", 1, 0, "QelRelativeDrag");
    qmlRegisterType<QelStepClock>("VEXA.Internal", 1, 0, "QelStepClock");
    qmlRegisterType<SharingSignInView>("VEXA", 1, 0, "SignInView");
    qmlRegisterType<BrowserListModel>("VEXA", 1, 0, "BrowserListModel");
}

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
    // Travel in queued signals and calls under their bare names.
    qel::Tactilink::Scripted::registerEnumMetaTypes();
    qmltypes::registerProgramOwnTypes();
}
