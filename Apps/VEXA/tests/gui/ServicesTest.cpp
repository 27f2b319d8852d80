// The service object's desktop services on the real main window (offscreen):
// cursors by name, file dialogs whose answer lands in a state (and only a
// dialog's answer may be written by the controllers), files and folders,
// export names that stay in their folder and keep the markers of the names
// they are made of, which links open, which settings panels start, and mail
// through the recording xdg-email stand-in.

#include "GuiRig.h"
#include "LinkRecorder.h"

#include "AudioSources/AudioSourceController.h"
#include "Session/SessionController.h"
#include "SessionFileManager/SessionFileManager.h"
#include "gui/QmlTypes.h"
#include "gui/ScriptRoot.h"
#include "gui/VEXADeclarativeView.h"

#include "Support/PropertyValues.h"

#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTypes.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/LinkTraps.h"
#include "TestSupport/MessageCapture.h"
#include "platform/applets/FakeAppletLauncher.h"
#include "platform/mail/XdgEmailLauncher.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>

namespace {

using guitest::GuiRig;

class Services : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerQmlTypes(); }
};

QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST_F(Services, CursorsByStandardAndCustomNames)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();

    // Override cursors: standard names only, and every set undone by "".
    ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
    vexa->overrideCursor("WaitCursor");
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    vexa->overrideCursor("");
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    for (const char* ignored : {"PencilActiveTool", "waitcursor", "NoSuchCursor"}) {
        vexa->overrideCursor(ignored);
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << ignored;
    }

    struct Case
    {
        const char* name;
        Qt::CursorShape shape;
        QPoint hotSpot; ///< for picture cursors
    };
    const Case cases[] = {
        {"", Qt::ArrowCursor, {}},
        {"CrossCursor", Qt::CrossCursor, {}},
        {"PencilActiveTool", Qt::BitmapCursor, {0, 0}},
        {"ArrowActiveTool", Qt::BitmapCursor, {0, 0}},
        {"VelocityActiveTool", Qt::BitmapCursor, {12, 12}}, // the picture's centre
        {"QelForbiddenCursor", Qt::BitmapCursor, {12, 12}},
        {"crosscursor", Qt::ArrowCursor, {}}, // names are case-sensitive
        {"NoSuchCursor", Qt::ArrowCursor, {}},
        {"BitmapCursor", Qt::ArrowCursor, {}}, // a key, but no shape
    };
    QQuickItem item;
    for (const Case& c : cases) {
        vexa->setItemCursor(&item, c.name);
        EXPECT_EQ(item.cursor().shape(), c.shape) << c.name;
        if (c.shape == Qt::BitmapCursor) {
            EXPECT_EQ(item.cursor().hotSpot(), c.hotSpot) << c.name;
            EXPECT_EQ(item.cursor().pixmap().size(), QSize(24, 24)) << c.name << ": picture not loaded";
        }
    }
    // Every named cursor of the table has its picture in the skin.
    for (int i = 0; i < ScriptRoot::kCustomCursorCount; ++i)
        EXPECT_FALSE(vexa->customCursor(ScriptRoot::kCustomCursors[i].name).pixmap().isNull())
            << ScriptRoot::kCustomCursors[i].name;

    varnel::test::MessageCapture messages;
    vexa->setItemCursor(nullptr, "CrossCursor");
    EXPECT_EQ(messages.matching({"setItemCursor", "no item"}).size(), 1);
}

TEST_F(Services, OnlyADialogsAnswerMayBeWrittenByTheControllers)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    // The session controller saves to the name written into "Save".
    const QString target = "/Client/Session/Save";
    Property* write = rig.property(target.toUtf8().constData());
    ASSERT_EQ(write->state().type(), StateType::String);

    // A name typed into the state (no dialog): the controller refuses it.
    const QString typed = rig.dir.filePath("Typed.vns");
    {
        varnel::test::MessageCapture messages;
        controllers::setText(write, typed);
        EXPECT_FALSE(QFile::exists(typed));
        vexa->setFileName(typed); // no dialog asked: nothing pending
        EXPECT_FALSE(QFile::exists(typed));
        EXPECT_EQ(messages.matching({"Session not saved", typed}).size(), 1);
    }

    // The user's answer of a save dialog: approved and written.
    const QString chosen = rig.dir.filePath("Chosen.vns");
    rig.dialogs.saveAnswer = chosen;
    vexa->openSaveFileDialog(target, "Sessions (*.vns)", "");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return QFileInfo::exists(chosen); }, 10000))
        << "the session was not saved where the user chose";
    ASSERT_EQ(rig.dialogs.fileDialogFolders.size(), 1u);
    EXPECT_EQ(rig.dialogs.fileDialogFolders[0], QDir::homePath()) << "an empty folder starts at home";
    EXPECT_EQ(vexa->pendingFileProperty(), "");

    // The content calling setFileName itself after a cancelled dialog: the
    // state gets the text but the controller still refuses it.
    rig.dialogs.saveAnswer.clear();
    vexa->openSaveFileDialog(target, "", rig.dir.path());
    EXPECT_EQ(vexa->pendingFileProperty(), target) << "a cancelled dialog keeps the path";
    EXPECT_EQ(rig.dialogs.fileDialogFolders.back(), rig.dir.path());
    vexa->setFileName(typed);
    EXPECT_FALSE(QFile::exists(typed));
    EXPECT_EQ(vexa->pendingFileProperty(), "");
}

TEST_F(Services, FileNamesLandInStringStatesOnly)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();

    // A path with no state yet (the content holds its handle) becomes a
    // string state.
    Property* picked = rig.property("/Client/GUI/Scripted/Picked");
    ASSERT_EQ(picked->state().type(), StateType::Empty);
    rig.dialogs.openAnswer = "/tmp/a b.wav";
    vexa->setOpenFileName("/Client/GUI/Scripted/Picked", "*.wav", "");
    EXPECT_EQ(picked->state().type(), StateType::String);
    EXPECT_EQ(controllers::text(picked), "/tmp/a b.wav");
    // A string state takes the new answer.
    rig.dialogs.openAnswer = "/tmp/c.wav";
    vexa->setOpenFileName("/Client/GUI/Scripted/Picked", "*.wav", "");
    EXPECT_EQ(controllers::text(picked), "/tmp/c.wav");

    // An integer state is left as it is, and the path is forgotten.
    Property* viewSpace = rig.property("/Client/GUI/ViewSpace");
    const State before = viewSpace->state();
    ASSERT_NE(before.type(), StateType::String);
    varnel::test::MessageCapture messages;
    vexa->setOpenFileName("/Client/GUI/ViewSpace", "", "");
    EXPECT_EQ(messages.matching({"error: string type expected"}).size(), 1);
    EXPECT_TRUE(viewSpace->state() == before);
    EXPECT_EQ(vexa->pendingFileProperty(), "");
}

TEST_F(Services, FilesAndFoldersLocalAndOfTheContent)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    rig.dir.writeFile("a.txt", "Grüße\n");
    rig.dir.writeFile("b.wav", "x");
    rig.dir.writeFile(".hidden", "x");
    QDir(rig.dir.path()).mkdir("Sub");
    QStringList local = vexa->getQStringListFromFolder(QUrl::fromLocalFile(rig.dir.path()));
    local.sort();
    // (The rig's own files are there too.)
    EXPECT_TRUE(local.contains("a.txt") && local.contains("b.wav"));
    EXPECT_FALSE(local.contains("Sub") || local.contains(".hidden"));

    QStringList content = vexa->getQStringListFromFolder(QUrl("vfs:/UI/AppSkin/Scheme/Images/SongArranger"));
    content.sort();
    EXPECT_EQ(content, (QStringList{"LoopActiveTool.png", "QelDragCopyCursor.png", "QelForbiddenCursor.png"}));
    EXPECT_EQ(vexa->getQStringListFromFolder(QUrl()), QStringList());
    EXPECT_EQ(vexa->getQStringListFromFolder(QUrl::fromLocalFile(rig.dir.filePath("missing"))), QStringList());

    EXPECT_EQ(vexa->getTextFromFile(QUrl::fromLocalFile(rig.dir.filePath("a.txt"))), QString::fromUtf8("Grüße\n"));
    EXPECT_EQ(vexa->getTextFromFile(QUrl::fromLocalFile(rig.dir.filePath("missing.txt"))), "");

    // The session's audio sources, by id.
    EXPECT_EQ(vexa->getAudioSource("NoSuchSource"), nullptr);
    AudioSourceController* source = rig.client->sessionFileManager()->createNamedAudioSource("Take1");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(vexa->getAudioSource("Take1"), static_cast<void*>(static_cast<qel::INode*>(source)));
}

TEST_F(Services, ExportNamesCountUpAndStayInTheExportFolder)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    const QString folder = controllers::text(rig.property("/Client/SessionFileManager/BounceFileFolderPath"));
    ASSERT_FALSE(folder.isEmpty());
    QDir().mkpath(folder);
    const QString first = vexa->generateExportedClipName("Bass", "wav");
    EXPECT_EQ(first, folder + "/Bass_0.wav");
    QFile(first).open(QIODevice::WriteOnly);
    EXPECT_EQ(vexa->generateExportedClipName("Bass", "wav"), folder + "/Bass_1.wav");
    // Links under the next names, as a package from someone else may hold
    // them (one that leads nowhere too), are taken: the export would write
    // through them.
    varnel::test::LinkTraps traps(folder, "Bass_1.wav", "Bass_2.wav");
    ASSERT_TRUE(traps.laid());
    EXPECT_EQ(vexa->generateExportedClipName("Bass", "wav").toStdString(), (folder + "/Bass_3.wav").toStdString());

    struct Case
    {
        const char* clip;
        const char* extension;
        const char* fileName;
    };
    const Case cases[] = {
        {"../x", "wav", ".._x_0.wav"},
        {"/etc/passwd", "wav", "_etc_passwd_0.wav"},
        {"a\\b", "wav", "a_b_0.wav"},
        {"..", "wav", ".._0.wav"},
        {"Lead", "/../../wav", "Lead_0._.._.._wav"},
    };
    for (const Case& c : cases) {
        const QString name = vexa->generateExportedClipName(c.clip, c.extension);
        const QFileInfo info(name);
        EXPECT_EQ(info.absolutePath(), QFileInfo(folder).absoluteFilePath()) << c.clip;
        EXPECT_EQ(info.fileName(), c.fileName) << c.clip;
    }
}

// A package named "%1" beside one named "0", as one archive may bring both:
// the offer stays in the song's own package, and a clip or an ending with
// markers of its own keeps them as they are.
TEST_F(Services, ExportNamesKeepTheMarkersOfTheNamesTheyAreMadeOf)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    SessionController* session = rig.client->sessionController();
    ASSERT_TRUE(QDir().mkpath(rig.dir.filePath("Songs/0.vnsp/Exported Clips")));
    rig.dialogs.saveAnswer = rig.dir.filePath("Songs/%1.vns");
    ASSERT_TRUE(session->onSaveSessionAs());
    const QString folder = controllers::text(rig.property("/Client/SessionFileManager/BounceFileFolderPath"));
    ASSERT_EQ(folder.toStdString(), rig.dir.filePath("Songs/%1.vnsp/Exported Clips").toStdString());
    ASSERT_TRUE(QDir().mkpath(folder));

    struct Case
    {
        const char* clip;
        const char* extension;
        const char* fileName;
    };
    const Case cases[] = {
        {"Bass", "wav", "Bass_0.wav"},
        {"%1", "wav", "%1_0.wav"},
        {"%2 Lead %1", "%3", "%2 Lead %1_0.%3"},
        {"Pad %L1", "wav", "Pad %L1_0.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        const QString offered = vexa->generateExportedClipName(c.clip, c.extension);
        EXPECT_EQ(offered.toStdString(), (folder + '/' + c.fileName).toStdString());
    }
}

TEST_F(Services, ADemosClipExportsGoWhereTheyOutliveTheDemo)
{
    // A demo opens as a copy that goes at the end of the run; its exports
    // go into the user's songs folder instead, and stay.
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    SessionController* session = rig.client->sessionController();
    rig.dialogs.saveAnswer = rig.dir.filePath("Songs/Demo.vns");
    QDir().mkpath(rig.dir.filePath("Songs"));
    ASSERT_TRUE(session->onSaveSessionAs());
    const QString demos = rig.dir.filePath("Demos");
    QDir().mkpath(demos + "/Demo");
    ASSERT_TRUE(QFile::copy(session->sessionFileName(), demos + "/Demo/Demo.vns"));
    session->setDemoFolder(demos);
    controllers::setText(rig.property("/Client/Session/LoadDemoSession"), demos + "/Demo/Demo.vns");
    ASSERT_TRUE(session->isDemoCopy());

    const QString offered = vexa->generateExportedClipName("Bass", "wav");
    EXPECT_EQ(offered.toStdString(),
              (SessionController::userSessionsFolder() + "/Exported Clips/Bass_0.wav").toStdString());
    EXPECT_TRUE(QFileInfo(QFileInfo(offered).absolutePath()).isDir());
}

TEST_F(Services, OnlyWebAndMailLinksOpen)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    guitest::LinkRecorder recorder;
    const QStringList schemes{"http", "https", "mailto", "file", "ftp", "smb", "javascript", "vexa-test"};
    for (const QString& scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");
    struct Case
    {
        const char* link;
        bool opens;
    };
    const Case cases[] = {
        {"http://example.org/help", true},
        {"https://example.org/a?b=c", true},
        {"HTTPS://example.org/", true},
        {"mailto:someone@example.org", true},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"ftp://example.org/x", false},
        {"smb://server/share", false},
        {"javascript:alert(1)", false},
        {"vexa-test:run", false},
        {"", false},
    };
    for (const Case& c : cases) {
        recorder.opened.clear();
        vexa->openURL(c.link);
        vexa->openUrlInDefaultBrowser(QUrl(c.link));
        EXPECT_EQ(recorder.opened.size(), c.opens ? 2 : 0) << c.link;
    }
    for (const QString& scheme : schemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

TEST_F(Services, SettingsPanelsOnlyFromTheList)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    platform::ScopedFakeAppletLauncher launcher;
    launcher.fake.installed << "gnome-control-center";
    vexa->launchSystemApplet("");
    vexa->launchSystemApplet("Control Panel");
    vexa->launchSystemApplet("Sound");
    vexa->launchSystemApplet("Sound & rm -rf ~");
    vexa->launchSystemApplet("Microsoft.Sound");
    ASSERT_EQ(launcher.fake.started.size(), 3u);
    EXPECT_EQ(launcher.fake.started[0].arguments, QStringList());
    EXPECT_EQ(launcher.fake.started[1].arguments, QStringList());
    EXPECT_EQ(launcher.fake.started[2].arguments, QStringList{"sound"});
}

TEST_F(Services, MailAttachesOnlyTheSessionsFiles)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    // The recording stand-in for xdg-email: one argument per line.
    const QString script = rig.dir.writeFile("fake-xdg-email",
                                             "#!/bin/sh\n"
                                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    platform::XdgEmailLauncher stand(script);
    platform::setMailLauncher(&stand);

    const QString exports = controllers::text(rig.property("/Client/SessionFileManager/BounceFileFolderPath"));
    ASSERT_FALSE(exports.isEmpty());
    QDir().mkpath(exports);
    const QString take = exports + "/Take_0.wav";
    QFile(take).open(QIODevice::WriteOnly);
    const QString outside = rig.dir.writeFile("Private.txt", "secret");

    EXPECT_TRUE(vexa->sendEmail("mailto:friend@example.org&subject=My take&attachment=" + take));
    EXPECT_EQ(readAll(script + ".args"), "--utf8\n--subject\nMy take\n--attach\n" + take + "\n");
    QFile::remove(script + ".args");

    EXPECT_FALSE(vexa->sendEmail("mailto:friend@example.org&subject=x&attachment=" + outside));
    EXPECT_FALSE(vexa->sendEmail("mailto:friend@example.org&subject=x&attachment=" + exports + "/../../Private.txt"));
    EXPECT_FALSE(QFile::exists(script + ".args")) << "a refused request started the mail program";
    platform::setMailLauncher(nullptr);
}

TEST_F(Services, RemovedItemsLeaveTheSceneAndAreDeleted)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    QQuickItem* root = rig.gui->view()->rootObject();
    ASSERT_NE(root, nullptr);
    QPointer<QQuickItem> item = new QQuickItem(root);
    vexa->removeItem(item);
    ASSERT_FALSE(item.isNull());
    EXPECT_EQ(item->parentItem(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(item.isNull());

    varnel::test::MessageCapture messages;
    vexa->removeItem(nullptr);
    vexa->startDrag(nullptr, "x");
    EXPECT_EQ(messages.matching({"no item"}).size(), 2);
}

} // namespace
