// The QML types as the content meets them: the table's rows in their order
// and kinds, a page of the skin per module making every type a page may
// make, each uncreatable name refusing with the one reason text, the
// personalities' enumerations as meta-types.

#include "gui/QmlTypes.h"

#include "controller/Tactilink/PersonalityTypes.h"

#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtQml/qqml.h>

#include <memory>

namespace {

using qmltypes::Kind;

// Every test that works from the rows gets them here, so registration has run before a row is
// looked up or a page imports a module, even when a test runs alone. The number of rows comes back
// through `count`; valid indices are 0 to count - 1.
const qmltypes::Row* tableRows(int* count)
{
    registerQmlTypes();
    return qmltypes::rows(count);
}

// Returns null when the document does not load or its root cannot be made. The component is gone
// on return while the object lives on, so the caller's engine has to outlive the object.
std::unique_ptr<QObject> make(QQmlEngine& engine, const QUrl& url, QString* errors)
{
    // A local file is loaded before the constructor returns, which is why create() can follow at
    // once. A URL fetched over the network would still be loading then, and create() would give
    // null.
    QQmlComponent component(&engine, url);
    // The error text is read only after create(), so it covers errors met while making the object
    // as well as those from loading the document.
    std::unique_ptr<QObject> object(component.create());
    *errors = component.errorString();
    return object;
}

TEST(QmlTypes, TheTableHoldsTheFortyThreeRowsInTheirOrderAndKinds)
{
    // Compared by index with the registered table, so a row added, removed or moved there needs
    // the same change at the same place here.
    const struct
    {
        const char* uri;
        const char* name;
        Kind kind;
    } expected[] = {
        {"VEXA", "ShortcutGroup", Kind::Uncreatable},
        {"VEXA", "ScriptRoot", Kind::Uncreatable},
        {"VEXA", "QelDeclarativeMouseEvent", Kind::Anonymous},
        {"VEXA", "QelFont", Kind::Creatable},
        {"VEXA", "QelRectangle", Kind::Creatable},
        {"VEXA", "QelMouseArea", Kind::Creatable},
        {"VEXA", "QelPathView", Kind::Creatable},
        {"VEXA", "StringListTranslatorPropertyModel", Kind::Creatable},
        {"VEXA", "QObjProperty", Kind::Creatable},
        {"VEXA", "Translator", Kind::Creatable},
        {"VEXA", "SongArrangerSceneModel", Kind::Creatable},
        {"VEXA", "DeclarativeSceneView", Kind::Creatable},
        {"VEXA", "FastRepeater", Kind::Creatable},
        {"VEXA", "FastGrid", Kind::Creatable},
        {"VEXA", "Line", Kind::Creatable},
        {"VEXA", "CopyItem", Kind::Creatable},
        {"VEXA", "DropZone", Kind::Creatable},
        {"VEXA", "AbstractSceneModel", Kind::Creatable},
        {"VEXA", "PianoRollSceneModel", Kind::Creatable},
        {"Effects", "Blur", Kind::Creatable},
        {"Effects", "Colorize", Kind::Creatable},
        {"Effects", "DropShadow", Kind::Creatable},
        {"Effects", "Opacity", Kind::Creatable},
        {"QelEffects", "QelOpacityEffect", Kind::Creatable},
        {"VEXA", "QelFileConverter", Kind::Creatable},
        {"VEXA", "QelSoundCloud", Kind::Creatable},
        {"VEXA", "QelSoundCloudProfile", Kind::Creatable},
        {"VEXA", "QelSoundCloudUploadState", Kind::Creatable},
        {"VEXA", "QelSoundCloudMetadata", Kind::Creatable},
        {"VEXA", "QelSoundCloudConnection", Kind::Creatable},
        {"VEXA", "WaveFormBuilder", Kind::Creatable},
        {"VEXA", "WaveFormView", Kind::Creatable},
        {"VEXA", "WaveFormBackground", Kind::Creatable},
        {"VarnelControl", "MIDISender", Kind::Creatable},
        {"VarnelControl", "Control", Kind::Creatable},
        {"VarnelControl", "ControlGroup", Kind::Creatable},
        {"VarnelControl", "Navigation", Kind::Creatable},
        {"VarnelControl", "Transport", Kind::Creatable},
        {"VarnelControl", "NoteSubstitution", Kind::Creatable},
        {"VarnelControl", "NoteMap", Kind::Creatable},
        {"VarnelControl", "Display", Kind::Creatable},
        {"VarnelControl", "Keyboard", Kind::Creatable},
        {"VarnelControl", "TempoSync", Kind::Creatable},
    };
    int count = 0;
    const qmltypes::Row* rows = tableRows(&count);
    // Has to stop the test rather than just report: the loop runs to `count` and indexes
    // `expected` with it, so a longer table would read past the end of the array.
    ASSERT_EQ(count, 43);
    for (int i = 0; i < count; ++i) {
        // Rows are reported counting from one: a failure in the ShortcutGroup row shows 1, not 0.
        SCOPED_TRACE(i + 1);
        EXPECT_STREQ(rows[i].uri, expected[i].uri);
        EXPECT_STREQ(rows[i].name, expected[i].name);
        EXPECT_EQ(rows[i].kind, expected[i].kind);
        // An anonymous type has no name that QML could look up, so only its table entry is
        // compared. For the others qmlTypeId gives -1 when the module, version and name are not
        // registered together.
        if (rows[i].kind != Kind::Anonymous) {
            EXPECT_GE(qmlTypeId(rows[i].uri, 1, 0, rows[i].name), 0) << "not known at 1.0";
        }
    }
}

TEST(QmlTypes, EveryUncreatableNameRefusesWithTheOneReasonAndStillGivesItsEnumerations)
{
    int count = 0;
    const qmltypes::Row* rows = tableRows(&count);
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        if (rows[i].kind != Kind::Uncreatable)
            continue;
        // Counted so that the loop cannot pass by finding no uncreatable row at all. The total of
        // 2 checked below stands for ShortcutGroup and ScriptRoot.
        ++refused;
        SCOPED_TRACE(rows[i].name);
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(QStringLiteral("import QtQml 2.15\nimport %1 1.0\n%2 {}\n")
                              .arg(QLatin1String(rows[i].uri), QLatin1String(rows[i].name))
                              .toUtf8(),
                          QUrl(QStringLiteral("file:///made.qml")));
        std::unique_ptr<QObject> object(component.create());
        EXPECT_EQ(object, nullptr);
        EXPECT_TRUE(component.errorString().contains(QLatin1String(qmltypes::kUncreatableReason)))
            << component.errorString().toStdString();
        EXPECT_TRUE(component.errorString().contains(QStringLiteral(":3 ")))
            << component.errorString().toStdString();
    }
    EXPECT_EQ(refused, 2);

    QQmlEngine engine;
    QQmlComponent component(&engine);
    // Refusing to make a ShortcutGroup must not hide its enumerators, which QML reads through the
    // type name. The spelling "SensetiveMouseOperation" has to match the enumerator as registered,
    // so it cannot be changed here alone.
    component.setData("import QtQml 2.15\nimport VEXA 1.0\n"
                      "QtObject { property int last: ShortcutGroup.Wildcard\n"
                      "  property int first: ShortcutGroup.DefaultGroup\n"
                      "  property int sensitive: ShortcutGroup.SensetiveMouseOperation }",
                      QUrl(QStringLiteral("file:///groups.qml")));
    std::unique_ptr<QObject> groups(component.create());
    ASSERT_TRUE(groups) << component.errorString().toStdString();
    EXPECT_EQ(groups->property("last").toInt(), 13);
    EXPECT_EQ(groups->property("first").toInt(), 0);
    EXPECT_EQ(groups->property("sensitive").toInt(), 12);
}

// One page per module under the skin's "Pages/": every creatable row of the
// module is made there once, named after its type.
TEST(QmlTypes, APagePerModuleMakesEveryTypeOfItsModule)
{
    int count = 0;
    const qmltypes::Row* rows = tableRows(&count);
    // Set up before the first page loads and kept across all four modules, so the single check
    // after the loop covers every page.
    varnel::test::MessageCapture log;
    // These are the four module names used in the table. Rows of a further module are checked here
    // only once its name is added to this list and it has a registration page of its own.
    for (const char* module : {"VEXA", "Effects", "QelEffects", "VarnelControl"}) {
        SCOPED_TRACE(module);
        const QString page = QStringLiteral(VARNEL_SOURCE_CONTENT "/UI/AppSkin/Pages/Registration_%1.qml")
                                 .arg(QLatin1String(module));
        // Declared before `root`, so that it is destroyed after it: the objects of the page go
        // while their engine still exists.
        QQmlEngine engine;
        QString errors;
        std::unique_ptr<QObject> root = make(engine, QUrl::fromLocalFile(page), &errors);
        ASSERT_TRUE(root) << errors.toStdString();
        int made = 0;
        for (int i = 0; i < count; ++i) {
            // The module names are compared as text, since equal strings from two places need not
            // share an address.
            if (rows[i].kind != Kind::Creatable || qstrcmp(rows[i].uri, module) != 0)
                continue;
            ++made;
            const QString name = QLatin1String(rows[i].name);
            // findChild searches the descendants but not the object it is called on, so a type
            // that serves as the page's root is matched by its own name first.
            QObject* object = root->objectName() == name ? root.get() : root->findChild<QObject*>(name);
            EXPECT_NE(object, nullptr) << rows[i].name << " is not made on the page";
        }
        // Catches a module name in the list above that matches no row, for which the inner loop
        // would check nothing.
        EXPECT_GT(made, 0);
    }
    EXPECT_TRUE(log.matching({"Registration_"}).isEmpty()) << "a page warned: " << log.messages().join('\n').toStdString();
}

TEST(QmlTypes, ThePersonalitiesFiveEnumerationsAreMetaTypesOfFourBytes)
{
    // This test does not go through tableRows(), so it registers the types itself before asking
    // for them by name.
    registerQmlTypes();
    const struct
    {
        const char* name;
        const QMetaObject* declaredBy;
        int values;
        const char* last;
    } expected[] = {
        {"NavigationButton", &qel::Tactilink::Scripted::Navigation::staticMetaObject, 8, "Unknown"},
        {"TransportButton", &qel::Tactilink::Scripted::Transport::staticMetaObject, 6, "Loop"},
        {"ViewArea", &qel::Tactilink::Scripted::Display::staticMetaObject, 6, "PhrasePlayerArea"},
        {"ControlButtonAction", &qel::Tactilink::Scripted::Control::staticMetaObject, 3, "OnPressAndOnRelease"},
        {"GroupButtonAction", &qel::Tactilink::Scripted::ControlGroup::staticMetaObject, 3, "OnPressAndOnRelease"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const int id = QMetaType::type(e.name);
        ASSERT_NE(id, QMetaType::UnknownType);
        EXPECT_EQ(QMetaType::sizeOf(id), 4);
        const QMetaType::TypeFlags flags = QMetaType::typeFlags(id);
        EXPECT_TRUE(flags & QMetaType::IsEnumeration);
        // indexOfEnumerator gives -1 for a name the class does not declare, and enumerator(-1)
        // gives an invalid QMetaEnum, which the next check turns into a failure.
        const QMetaEnum values = e.declaredBy->enumerator(e.declaredBy->indexOfEnumerator(e.name));
        ASSERT_TRUE(values.isValid());
        ASSERT_EQ(values.keyCount(), e.values);
        EXPECT_STREQ(values.key(e.values - 1), e.last);
        // The last key's value must equal its index: NavigationButton has 8 keys, so "Unknown" is
        // at index 7 and has to be worth 7.
        EXPECT_EQ(values.value(e.values - 1), e.values - 1);
    }
}

/// Every name the table registers is used by the repository's content
/// (outside the registration pages): made ("Name {"), read for its
/// enumerations ("Name.Value") or a property's type ("property Name x").
/// The names the skin does not use yet are listed; each must still be unused,
/// so the list only shrinks.
TEST(QmlTypes, TheContentUsesTheRegisteredNames)
{
    // The skin's library lists scroll rather than turn as a wheel or fade
    // their last row (a faded row cannot be read): the path view and the
    // opacity mask stay for content that wants them.
    const QStringList notYetInTheContent = {"AbstractSceneModel", "QelPathView", "QelOpacityEffect"};
    QString content;
    QDirIterator files(QStringLiteral(VARNEL_SOURCE_CONTENT), {QStringLiteral("*.qml")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        // The registration pages make every creatable type, so reading them would make each of
        // those names look used.
        if (QFileInfo(path).fileName().startsWith(QStringLiteral("Registration_")))
            continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        content += QString::fromUtf8(file.readAll());
    }
    int count = 0;
    const qmltypes::Row* rows = tableRows(&count);
    for (int i = 0; i < count; ++i) {
        if (rows[i].kind == Kind::Anonymous)
            continue;
        const QString name = QLatin1String(rows[i].name);
        // The word boundary and the required next character keep names apart that contain one
        // another: "ControlGroup {" does not count as a use of Control. "Line {",
        // "ShortcutGroup.Wildcard" and "property Translator t" each match one of the three forms.
        const QRegularExpression use(QStringLiteral("(\\b%1\\s*\\{|\\b%1\\.[A-Z]|property\\s+%1\\s)").arg(name));
        // Checks both directions at once: a name off the list must be found, and a name on it must
        // not be.
        EXPECT_EQ(content.contains(use), !notYetInTheContent.contains(name))
            << rows[i].name << (notYetInTheContent.contains(name) ? " is used now: take it off the list"
                                                                  : " is used nowhere in the content");
    }
}

/// The table is the one place that registers QML types: a second place
/// registering a row again would go unnoticed by the engine (the first
/// registration keeps answering), so the program's sources are searched.
/// The personalities' host is a program of its own, with a registry of its
/// own (the personality types only).
TEST(QmlTypes, NoOtherPlaceOfTheProgramRegistersATypeAgain)
{
    // The source tree is taken to be the parent of the content folder.
    const QDir root(QStringLiteral(VARNEL_SOURCE_CONTENT "/.."));
    QStringList registering;
    // A folder that does not exist yields no files and is passed over without a failure.
    for (const char* folder : {"Apps", "Libs", "Plugins", "dsp-modules", "dsp-engine", "plugins", "tools"}) {
        QDirIterator files(root.filePath(QLatin1String(folder)), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                           QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            // The tests are left out because this very file contains the searched words, and
            // QmlTypes because it is where registering belongs.
            if (path.contains(QStringLiteral("/tests/")) || path.contains(QStringLiteral("/gui/QmlTypes.")) ||
                path.contains(QStringLiteral("/personalityhost/")))
                continue;
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            const QByteArray source = file.readAll();
            // A plain search of the bytes, so a mention in a comment counts too. The shortened
            // names cover whole families: "qmlRegisterSingleton" finds both
            // qmlRegisterSingletonType and qmlRegisterSingletonInstance.
            if (source.contains("qmlRegisterType") || source.contains("qmlRegisterUncreatable") ||
                source.contains("qmlRegisterAnonymousType") || source.contains("qmlRegisterSingleton"))
                registering << root.relativeFilePath(path);
        }
    }
    EXPECT_TRUE(registering.isEmpty()) << registering.join(", ").toStdString();
}

} // namespace
