// The session node: package folders, versions, a round trip through a file,
// failed saves and reads that cost nothing, the unsaved-changes prompt and
// the quit check with scripted answers, the guards while a session is
// written, the close of a song of many clips, the recent list and the demo
// sessions.
#include "SessionRig.h"
#include "SongSessionRig.h"

#include "Arranger/SongArrangerController.h"

#include "StateMap/StateSerializer.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"

#include "TestSupport/FifoRescue.h"
#include "TestSupport/Gate.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/OwnHomeFolder.h"
#include "TestSupport/SmallFileSystem.h"
#include "TestSupport/WorkFile.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"

#include "ContainerBuilder.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <optional>

#include <set>

#include <sys/stat.h>

using namespace sessiontest;
using Answer = SessionDialogs::Answer;
using varnel::test::FullDiskWay;

namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class SessionTest : public ::testing::Test
{
protected:
    void SetUp() override { rig.build(); }

    StringListTranslator* signature()
    {
        return qobject_cast<StringListTranslator*>(rig.map->property("/Client/Conductor/Signature")->translator());
    }

    /// The dialogs answer `path` for the next Save As.
    bool saveAs(const QString& path)
    {
        rig.dialogs.saveAnswers << path;
        return rig.session->onSaveSessionAs();
    }

    /// Opens `path` on a new session: the session `file` stands open, with
    /// the instrument `id` back and no question asked.
    void expectOpens(const QString& path, const QString& file, const QString& id)
    {
        SCOPED_TRACE(path.toStdString());
        rig.session->onNewSession();
        ASSERT_FALSE(rig.instruments->instrumentController(id));
        rig.dialogs.shown.clear();
        rig.session->openSession(path);
        EXPECT_TRUE(rig.session->loaded());
        EXPECT_EQ(rig.session->sessionFileName(), file);
        EXPECT_TRUE(rig.instruments->instrumentController(id));
        EXPECT_TRUE(rig.dialogs.shown.isEmpty()) << rig.dialogs.lastText().toStdString();
    }

    SessionRig rig;
};

} // namespace

TEST(SessionPaths, PackageFoldersTakeTheFirstFreeName)
{
    varnel::test::TempDir dir;
    const QString folder = dir.path();
    struct Case
    {
        QString fileName;
        QStringList existing;
        QString package;
    };
    const Case cases[] = {
        {"Song.vns", {}, "Song.vnsp"},
        {"Song.vns", {"Song.vnsp"}, "Song.vnsp_1"},
        {"Song.vns", {"Song.vnsp", "Song.vnsp_1"}, "Song.vnsp_2"},
        {"My.Song.vns", {}, "My.vnsp"},
        // A file of that name takes the name as well as a folder does.
        {"Take.vns", {"Take.vnsp:file"}, "Take.vnsp_1"},
        // A package being filled (or left by a killed save) under its work
        // name takes none.
        {"Song.vns", {".Song.vnsp.abcdefgh.part"}, "Song.vnsp"},
    };
    for (const Case& c : cases) {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        for (const QString& entry : c.existing) {
            if (entry.endsWith(":file"))
                dir.writeFile(entry.chopped(5), "x");
            else
                QDir(folder).mkdir(entry);
        }
        EXPECT_EQ(SessionController::packageFolderFor(folder, c.fileName), c.package) << c.fileName.toStdString();
    }
}

TEST(SessionPaths, OnlyAFolderEndingInVnspIsAPackage)
{
    EXPECT_TRUE(SessionController::isInsideSessionPackage("/m/Song.vnsp/Song.vns"));
    EXPECT_FALSE(SessionController::isInsideSessionPackage("/m/Song.vnsp_1/Song.vns"));
    EXPECT_FALSE(SessionController::isInsideSessionPackage("/m/Song.VNSP/Song.vns"));
    EXPECT_FALSE(SessionController::isInsideSessionPackage("/m/Song.vns"));
}

TEST_F(SessionTest, SaveAsMakesPackagesAndWritesAnExistingFileInPlace)
{
    const QString music = rig.dir.filePath("Music");
    QDir().mkpath(music);
    ASSERT_TRUE(saveAs(music + "/Song.vns"));
    EXPECT_TRUE(QFileInfo(music + "/Song.vnsp/Song.vns").isFile());
    EXPECT_EQ(rig.session->sessionFileName(), music + "/Song.vnsp/Song.vns");
    EXPECT_EQ(rig.text("/Client/Session/CurrentSessionFolder"), music + "/Song.vnsp");
    EXPECT_TRUE(rig.undo.isClean());

    // A second untitled session of the same name gets the next package.
    rig.session->onNewSession();
    ASSERT_TRUE(saveAs(music + "/Song.vns"));
    EXPECT_TRUE(QFileInfo(music + "/Song.vnsp_1/Song.vns").isFile());
    rig.session->onNewSession();
    ASSERT_TRUE(saveAs(music + "/Song.vns"));
    EXPECT_TRUE(QFileInfo(music + "/Song.vnsp_2/Song.vns").isFile());

    // Onto an existing file: written where it is, no package.
    const QString loose = rig.dir.writeFile("Music/Loose.vns", "old");
    rig.addEffect("changed");
    ASSERT_TRUE(saveAs(loose));
    EXPECT_TRUE(readFile(loose).contains("StateXML"));
    EXPECT_FALSE(QFileInfo::exists(music + "/Loose.vnsp"));

    // Save on a session inside a package writes in place; on a loose file
    // (or a numbered folder) it asks for a name.
    rig.dialogs.shown.clear();
    rig.addEffect("again");
    EXPECT_FALSE(rig.session->onSaveSession()) << "the dialog was cancelled";
    EXPECT_EQ(rig.dialogs.kinds(), QStringList{"save"});
    rig.session->openSession(music + "/Song.vnsp");
    EXPECT_EQ(rig.session->sessionFileName(), music + "/Song.vnsp/Song.vns");
    const QByteArray before = readFile(music + "/Song.vnsp/Song.vns");
    rig.addEffect("in place");
    rig.dialogs.shown.clear();
    EXPECT_TRUE(rig.session->onSaveSession());
    EXPECT_TRUE(rig.dialogs.shown.isEmpty());
    EXPECT_TRUE(rig.undo.isClean());
    EXPECT_NE(readFile(music + "/Song.vnsp/Song.vns"), before);
}

TEST_F(SessionTest, ARoundTripBringsTheSessionBackWithItsSignatureFirst)
{
    const int defaultsAtStart = rig.defaultInstruments;
    const QStringList startIds = rig.instrumentIds();
    const QString effect = rig.addEffect("Warm");
    signature()->setCurrentIdx(7); // "6/8"
    rig.conductor->setSignatureByString("6/8", true);
    const QString file = rig.dir.filePath("Music/Round.vns");
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(file));
    const QString saved = rig.session->sessionFileName();

    // New: the start-up state with a fresh default instrument.
    rig.session->onNewSession();
    EXPECT_TRUE(rig.session->sessionFileName().isEmpty());
    EXPECT_FALSE(rig.instruments->instrumentController(effect)) << "the effect is not part of the start-up state";
    EXPECT_EQ(signature()->string(), "4/4");
    EXPECT_EQ(rig.defaultInstruments, defaultsAtStart + 1);
    EXPECT_EQ(rig.instrumentIds().size(), startIds.size());
    EXPECT_EQ(rig.viewSpace->translator()->string(), "1");
    rig.conductor->setSignatureByString("4/4", true);

    // Open: everything back, and the signature in place before any other
    // node is restored.
    QSignalSpy loaded(rig.session.get(), &SessionController::loadedChanged);
    rig.session->openSession(saved);
    EXPECT_TRUE(rig.session->loaded());
    EXPECT_EQ(rig.session->sessionFileName(), saved);
    ASSERT_TRUE(rig.instruments->instrumentController(effect));
    EXPECT_EQ(controllers::text(rig.dspState(effect, "Mode").get()), "Warm");
    EXPECT_EQ(signature()->string(), "6/8");
    EXPECT_DOUBLE_EQ(rig.probe.barLengthWhenRestored, 3.0);
    EXPECT_TRUE(rig.undo.isClean());
    EXPECT_EQ(rig.undo.count(), 0);
    EXPECT_FALSE(rig.session->busy());
    EXPECT_FALSE(SessionRig::isOn(rig.map->property("/Client/Session/Busy").get()));
    EXPECT_TRUE(rig.dialogs.kinds().filter("warning").isEmpty());
}

TEST_F(SessionTest, FileVersionsAndUnreadableFiles)
{
    // The client's own subtree, as a file of this version writes it.
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Base.vns")));
    QByteArray body = readFile(rig.session->sessionFileName());
    body = body.mid(body.indexOf("<subset"));
    body = body.left(body.lastIndexOf("</StateXML>"));
    const QString newer = "newer version";
    const QString unreadable = "could not be read";
    // Nested far deeper than any session: refused before it is parsed,
    // with the reason (parsing it took the whole stack).
    QByteArray deep = "<subset name=\"Client\" type=\"\">";
    for (int level = 0; level < 30000; ++level)
        deep += "<node name=\"n\" type=\"Node\">";
    for (int level = 0; level < 30000; ++level)
        deep += "</node>";
    deep += "</subset>";
    struct Case
    {
        const char* rev;
        QByteArray text;
        bool loaded;
        QString message;
    };
    const Case cases[] = {
        {"1.4.1", SessionRig::stateXml("1.4.1", body), true, {}},
        {"1.4.0.9", SessionRig::stateXml("1.4.0.9", body), true, {}},
        {"none", SessionRig::stateXml(nullptr, body), true, {}},
        {"1.4.2", SessionRig::stateXml("1.4.2", body), false, newer},
        {"1.5", SessionRig::stateXml("1.5", body), false, newer},
        {"malformed", "<StateXML rev=\"1.4.1.0\"><subset", false, unreadable},
        {"empty", "", false, unreadable},
        {"deep", SessionRig::stateXml("1.4.1.0", deep), false, "nested deeper than 256 levels"},
        // Well-formed, but nothing of this client in it.
        {"other", SessionRig::stateXml("1.4.1.0", "<subset name=\"Host\" type=\"\"/>"), false, unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rev);
        const QString file = rig.dir.writeFile(QString("Versions/%1.vns").arg(c.rev), c.text);
        rig.dialogs.shown.clear();
        const int defaults = rig.defaultInstruments;
        rig.session->openSession(file);
        EXPECT_EQ(rig.session->loaded(), c.loaded);
        if (c.loaded) {
            EXPECT_EQ(rig.session->sessionFileName(), file);
            EXPECT_TRUE(rig.dialogs.shown.isEmpty());
        } else {
            EXPECT_TRUE(rig.session->sessionFileName().isEmpty());
            EXPECT_EQ(rig.defaultInstruments, defaults + 1);
            EXPECT_TRUE(rig.dialogs.lastText().contains(c.message)) << rig.dialogs.lastText().toStdString();
            // Save then asks for a name.
            rig.dialogs.shown.clear();
            EXPECT_FALSE(rig.session->onSaveSession());
            EXPECT_EQ(rig.dialogs.kinds(), QStringList{"save"});
        }
        EXPECT_FALSE(rig.session->busy());
    }
}

TEST_F(SessionTest, ASessionFileNeverWritesARequestState)
{
    // A session someone sent names request states: an instrument's
    // "WriteInstrumentXml" aimed at a file of the user's own content, and
    // "CreateInstrumentWithPath" aimed outside. Opening it writes no file
    // and makes no instrument; the rest of the session loads.
    const QString id = rig.addEffect("Warm");
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Sent.vns")));
    const QString file = rig.session->sessionFileName();
    const QStringList ids = rig.instrumentIds();
    const QString target = rig.dir.writeFile("User Content/Mine.vni", "the user's own");
    const auto stringState = [](const char* name, const QString& value) {
        const State s = StringTranslator::createInitialState(value.toStdString(), false);
        return "<state name=\"" + QByteArray(name) + "\" type=\"" + QByteArray::number(s._type) + "\" size=\"" +
               QByteArray::number(s._size) + "\"><![CDATA[" + QByteArray(s.data(), s._size).toBase64() +
               "]]></state>";
    };
    QByteArray text = readFile(file);
    const auto insertInto = [&text](const QByteArray& node, const QByteArray& state) {
        const int at = text.indexOf("<node name=\"" + node + "\"");
        ASSERT_GE(at, 0) << node.toStdString();
        text.insert(text.indexOf('>', at) + 1, state);
    };
    insertInto(id.toUtf8(), stringState("WriteInstrumentXml", target));
    insertInto("Instruments", stringState("CreateInstrumentWithPath", "/etc"));
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(text);
    }

    rig.session->openSession(file);
    EXPECT_TRUE(rig.session->loaded());
    EXPECT_EQ(controllers::text(rig.dspState(id, "Mode").get()), "Warm");
    EXPECT_EQ(readFile(target), "the user's own");
    EXPECT_EQ(rig.instrumentIds(), ids);
    EXPECT_EQ(rig.text("/Client/Instruments/" + id.toStdString() + "/WriteInstrumentXml"), "");
    EXPECT_EQ(rig.text("/Client/Instruments/CreateInstrumentWithPath"), "");
}

TEST_F(SessionTest, AFileWithoutTheSessionNodeKeepsTheSessionInTheClient)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Full.vns")));
    QString text = QString::fromUtf8(readFile(rig.session->sessionFileName()));
    const QRegularExpression sessionNode("<node name=\"Session\"[^>]*(/>|>.*?</node>)",
                                         QRegularExpression::DotMatchesEverythingOption);
    ASSERT_TRUE(text.contains(sessionNode));
    text.remove(sessionNode);
    const QString file = rig.dir.writeFile("Older.vns", text.toUtf8());
    rig.session->onNewSession();
    rig.session->openSession(file);
    EXPECT_TRUE(rig.session->loaded());
    EXPECT_EQ(rig.session->path(), "/Client/Session");
    EXPECT_TRUE(ChildListTranslator::namesOf(rig.map->property("/Client/children")->state()).contains("Session"));
    rig.addEffect("x");
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Again.vns")));
}

TEST_F(SessionTest, MissingPathsAndEmptyPackagesLeaveTheSessionAlone)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Kept.vns")));
    const QString kept = rig.session->sessionFileName();
    QDir().mkpath(rig.dir.filePath("Empty.vnsp"));
    rig.session->openSession(rig.dir.filePath("Missing.vns"));
    EXPECT_TRUE(rig.dialogs.lastText().startsWith("Couldn't find file: "));
    rig.session->openSession(rig.dir.filePath("Empty.vnsp"));
    EXPECT_TRUE(rig.dialogs.lastText().startsWith("Couldn't find session file in the session package: "));
    EXPECT_EQ(rig.session->sessionFileName(), kept);
}

/// Every entry below `folder`, with the bytes of each file: what a user
/// finds there.
QMap<QString, QByteArray> onDisk(const QString& folder)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries.insert(QDir(folder).relativeFilePath(path), it.fileInfo().isDir() ? "<folder>" : readFile(path));
    }
    return entries;
}

TEST(SessionPaths, ASessionFileNameEndsInVns)
{
    const struct
    {
        const char* typed;
        const char* named;
    } cases[] = {
        {"/m/Song", "/m/Song.vns"},
        {"/m/Song.vns", "/m/Song.vns"},
        {"/m/Song.VNS", "/m/Song.VNS"},
        {"/m/Song.vnsp", "/m/Song.vns"},
        {"/m/My.Song", "/m/My.Song.vns"},
        {"/m/Song.vns.bak", "/m/Song.vns.bak.vns"},
        {"/m.vnsp/Song", "/m.vnsp/Song.vns"},
        {"Song", "Song.vns"},
        {"/m/", "/m/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionController::withSessionEnding(c.typed), QString(c.named)) << c.typed;
}

TEST_F(SessionTest, ANameTypedWithoutItsEndingIsSavedWithItAndThePackageOpensByFolderOrFile)
{
    const QString music = rig.dir.filePath("Music");
    QDir().mkpath(music);
    const QString effect = rig.addEffect("Typed");
    ASSERT_TRUE(saveAs(music + "/Tune"));
    const QString file = music + "/Tune.vnsp/Tune.vns";
    EXPECT_EQ(rig.session->sessionFileName(), file);
    EXPECT_EQ(QDir(music + "/Tune.vnsp").entryList(QDir::Files), QStringList{"Tune.vns"});
    // A name written into Save by a dialog of the skin gets it too.
    rig.setText("/Client/Session/Save", music + "/Tune.vnsp/Copy");
    EXPECT_TRUE(QFileInfo(music + "/Tune.vnsp/Copy.vns").isFile());
    QFile::remove(music + "/Tune.vnsp/Copy.vns");

    for (const QString& path : {music + "/Tune.vnsp", music + "/Tune.vnsp/", file})
        expectOpens(path, file, effect);
    // A numbered package is a package too.
    rig.session->onNewSession();
    rig.addEffect("Typed again");
    ASSERT_TRUE(saveAs(music + "/Tune"));
    ASSERT_EQ(rig.session->sessionFileName(), music + "/Tune.vnsp_1/Tune.vns");
    expectOpens(music + "/Tune.vnsp_1", music + "/Tune.vnsp_1/Tune.vns", rig.instrumentIds().last());
}

TEST_F(SessionTest, APackageAnEarlierVersionSavedOpensAndIsSavedAgainWithTheEnding)
{
    // Earlier versions wrote the name as typed: "My.Song" in "My.vnsp".
    const QString music = rig.dir.filePath("Music");
    QDir().mkpath(music);
    const QString effect = rig.addEffect("Older");
    ASSERT_TRUE(saveAs(music + "/My.Song.vns"));
    const QString package = music + "/My.vnsp";
    const QString old = package + "/My.Song";
    ASSERT_TRUE(QFile::rename(package + "/My.Song.vns", old));
    const QByteArray oldBytes = readFile(old);

    for (const QString& path : {package, old})
        expectOpens(path, old, effect);
    // Saved, it is written in its package with the ending; the old file is
    // left as it was, and the package opens with the new one from now on.
    controllers::setText(rig.dspState(effect, "Mode").get(), "Newer");
    rig.dialogs.shown.clear();
    ASSERT_TRUE(rig.session->onSaveSession());
    EXPECT_TRUE(rig.dialogs.shown.isEmpty()) << "no question: it is the session's own file";
    EXPECT_EQ(rig.session->sessionFileName(), package + "/My.Song.vns");
    EXPECT_EQ(readFile(old), oldBytes);
    rig.session->onNewSession();
    rig.session->openSession(package);
    EXPECT_EQ(rig.session->sessionFileName(), package + "/My.Song.vns");
    EXPECT_EQ(controllers::text(rig.dspState(effect, "Mode").get()), "Newer");
}

TEST_F(SessionTest, APackageWithoutOneReadableSessionFileIsNamedAndNothingChanges)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Kept.vns")));
    const QString kept = rig.session->sessionFileName();
    const QByteArray session = readFile(kept);
    const QString songs = rig.dir.filePath("Songs");
    struct Case
    {
        const char* open;
        QMap<QString, QByteArray> files; // "" makes a folder
        QString message;                 // %1: the songs folder
        bool stays;                      // the current session stays open
    };
    const Case cases[] = {
        {"Empty.vnsp",
         {{"Empty.vnsp/Audio Files", ""}},
         "Couldn't find session file in the session package: %1/Empty.vnsp",
         true},
        {"Two.vnsp",
         {{"Two.vnsp/Two.vns", session}, {"Two.vnsp/Other.vns", session}},
         "The session package %1/Two.vnsp holds more than one session file (Other.vns, Two.vns).",
         true},
        {"Old.vnsp",
         {{"Old.vnsp/Old", session}, {"Old.vnsp/Old.txt", "notes"}},
         "The session package %1/Old.vnsp holds more than one session file (Old, Old.txt).",
         true},
        {"Plain", {{"Plain/Plain.vns", session}}, "The folder %1/Plain is no session package.", true},
        {"Bad.vnsp", {{"Bad.vnsp/Bad.vns", "<StateXML rev=\"1.4.1.0\"><subset"}},
         "The session file %1/Bad.vnsp/Bad.vns could not be read.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.open);
        rig.session->openSession(kept);
        ASSERT_EQ(rig.session->sessionFileName(), kept);
        for (auto it = c.files.cbegin(); it != c.files.cend(); ++it) {
            if (it.value().isEmpty())
                QDir().mkpath(songs + "/" + it.key());
            else
                rig.dir.writeFile("Songs/" + it.key(), it.value());
        }
        const QMap<QString, QByteArray> before = onDisk(songs);
        rig.dialogs.shown.clear();
        rig.session->openSession(songs + "/" + c.open);
        ASSERT_EQ(rig.dialogs.shown.size(), 1);
        EXPECT_TRUE(rig.dialogs.lastText().startsWith(c.message.arg(songs))) << rig.dialogs.lastText().toStdString();
        EXPECT_EQ(onDisk(songs), before);
        EXPECT_EQ(rig.session->sessionFileName(), c.stays ? kept : QString());
        EXPECT_EQ(readFile(kept), session);
    }
}

TEST(SessionSaveFolder, SaveAsProposesTheUsersFolderNeverTheContentOrADemosCopy)
{
    varnel::test::TempDir dir;
    const varnel::test::OwnHomeFolder home(dir.filePath("home"));
    const QString userFolder = dir.filePath("home/Music/Varnel");
    QByteArray demo;
    {
        SessionRig maker;
        maker.build();
        QDir().mkpath(maker.dir.filePath("Music"));
        maker.addEffect("From the content");
        maker.dialogs.saveAnswers << maker.dir.filePath("Music/Demo.vns");
        ASSERT_TRUE(maker.session->onSaveSessionAs());
        demo = readFile(maker.session->sessionFileName());
    }
    SessionRig rig;
    rig.build();
    qel::refptr<qelVfs> vfs(new qelVfs);
    qelVfsFileEngineHandler access(vfs.get());
    ASSERT_TRUE(vfstest::ContainerBuilder()
                    .add("DemoSongs/Jazz/Jazz.vns", demo)
                    .add("Other/Blues.vnsp/Blues.vns", demo)
                    .write(dir.filePath("Demos.vfsb")));
    ASSERT_TRUE(vfs->addContainer(dir.filePath("Demos.vfsb")));
    rig.session->setDemoFolder(SessionController::kDemoFolder);

    // The demo as the home page opens it, by its path written into Load: a
    // copy, unmodified, and Save asks where to, in the user's folder.
    rig.setText("/Client/Session/Load", "vfs:/DemoSongs/Jazz/Jazz.vns");
    ASSERT_TRUE(rig.session->loaded());
    EXPECT_TRUE(rig.session->isDemoCopy());
    EXPECT_FALSE(rig.session->isModified());
    EXPECT_TRUE(rig.dialogs.shown.isEmpty()) << rig.dialogs.lastText().toStdString();
    EXPECT_FALSE(rig.session->onSaveSession());
    ASSERT_EQ(rig.dialogs.kinds(), QStringList{"save"});
    EXPECT_EQ(rig.dialogs.shown.last().text, userFolder);

    // A package of the content opened as any session: Save does not write
    // into the content, and Save As starts in the user's folder.
    rig.session->openSession("vfs:/Other/Blues.vnsp");
    ASSERT_TRUE(rig.session->loaded()) << rig.dialogs.lastText().toStdString();
    rig.addEffect("changed");
    rig.dialogs.shown.clear();
    EXPECT_FALSE(rig.session->onSaveSession());
    ASSERT_EQ(rig.dialogs.kinds(), QStringList{"save"});
    EXPECT_EQ(rig.dialogs.shown.last().text, userFolder);
    EXPECT_EQ(rig.session->dialogFolder().absolutePath(), userFolder);
}

/// The session's saves on a disk that fills, once for each way it fills.
class SessionOnAFullDisk : public SessionTest, public ::testing::WithParamInterface<FullDiskWay>
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        if (!disk.isValid())
            GTEST_SKIP() << disk.whyNot().toStdString();
    }
    /// How the failed save names the full disk to the user.
    QString reason() const
    {
        return GetParam() == FullDiskWay::NoSpace ? "the disk is full" : "the file is larger than the system allows";
    }
    /// The room that leaves less than a new file of a few kilobytes
    /// needs, with the old file of `oldSize` in place: a few bytes past the
    /// old file's size for each file, or no block more on the small disk.
    qint64 roomBelow(qint64 oldSize) const { return GetParam() == FullDiskWay::NoSpace ? 0 : oldSize + 64; }

    // The session reaches its files through their resolved paths.
    varnel::test::FullDisk disk{GetParam(), 1 << 20, varnel::test::SmallFileSystem::Way::Here};
};

TEST_P(SessionOnAFullDisk, AFailedSaveKeepsTheOldFileAndTheChanges)
{
    QDir().mkpath(disk.filePath("Music"));
    ASSERT_TRUE(saveAs(disk.filePath("Music/Full.vns")));
    const QString file = rig.session->sessionFileName();
    const QByteArray old = readFile(file);
    for (int n = 0; n < 8; ++n)
        rig.addEffect(QString("effect %1 with a long enough text to grow the file").arg(n));
    ASSERT_FALSE(rig.undo.isClean());

    {
        // A disk with room for less than the new file.
        const auto full = disk.fill(roomBelow(old.size()));
        ASSERT_TRUE(full);
        rig.dialogs.warningAnswers << Answer::FirstButton; // "Save"
        const int defaults = rig.defaultInstruments;
        rig.session->onNewSession();
        EXPECT_EQ(rig.defaultInstruments, defaults) << "New stopped at the prompt";
    }
    EXPECT_EQ(readFile(file), old);
    EXPECT_FALSE(rig.undo.isClean());
    EXPECT_EQ(rig.session->sessionFileName(), file);
    EXPECT_EQ(rig.dialogs.lastText(), QString("Could not save the session to %1: %2.").arg(file, reason()));
    EXPECT_FALSE(rig.session->busy());
    EXPECT_EQ(QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"Full.vns"})
        << "no work file left";

    // The quit stops at the prompt too.
    {
        const auto full = disk.fill(roomBelow(old.size()));
        ASSERT_TRUE(full);
        rig.dialogs.warningAnswers << Answer::FirstButton;
        QCloseEvent close;
        rig.session->onAppIsAboutToClose(&close);
        EXPECT_FALSE(close.isAccepted());
    }
    EXPECT_EQ(readFile(file), old);
}

// A Save As into a new package that does not fit: the package made for it
// is gone again by the time the user reads why, and the message names the
// full disk.
TEST_P(SessionOnAFullDisk, ASaveAsThatDoesNotFitLeavesNoPackageAsTheUserReadsWhy)
{
    for (int n = 0; n < 8; ++n)
        rig.addEffect(QString("effect %1 with a long enough text to grow the file").arg(n));
    const QString package = disk.filePath("Full.vnsp");
    QStringList packageWhenTold;
    rig.dialogs.whileMessage = [&] { packageWhenTold << (QFileInfo::exists(package) ? "there" : "gone"); };
    {
        // Less room than the session file needs.
        const auto full = disk.fill(2048);
        ASSERT_TRUE(full);
        EXPECT_FALSE(saveAs(disk.filePath("Full")));
    }
    rig.dialogs.whileMessage = nullptr;
    EXPECT_EQ(rig.dialogs.lastText(), "Could not save the session to " + package + "/Full.vns: " + reason() + ".");
    EXPECT_EQ(packageWhenTold, QStringList{"gone"});
    EXPECT_FALSE(QFileInfo::exists(package));
    EXPECT_EQ(rig.session->sessionFileName(), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionOnAFullDisk, ::testing::Values(FullDiskWay::FileSizeLimit, FullDiskWay::NoSpace),
                         [](const auto& info) { return std::string(varnel::test::FullDisk::nameOf(info.param)); });

TEST_F(SessionTest, ASaveAsBelowAFileWritesNothingAndLosesNothing)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Song.vns")));
    const QString file = rig.session->sessionFileName();
    rig.addEffect("changed");
    // A file where the folder should be: nothing written, nothing lost.
    const QString blocker = rig.dir.writeFile("Blocker", "a file");
    EXPECT_FALSE(saveAs(blocker + "/Song.vns"));
    EXPECT_EQ(readFile(blocker), QByteArray("a file"));
    EXPECT_EQ(rig.session->sessionFileName(), file);
    EXPECT_FALSE(rig.undo.isClean());
}

// Save As onto a name that is no regular file: refused at once, saying what
// is there, with nothing written and the session as it was. A FIFO's open
// would wait for a writer for good; the rescue only makes a wait fail the
// test instead of holding it.
TEST_F(SessionTest, ASaveAsOntoWhatIsNoRegularFileIsRefusedAtOnceSayingWhatIsThere)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Song.vns")));
    const QString file = rig.session->sessionFileName();
    rig.addEffect("changed");
    const QString fifo = rig.dir.filePath("Music/Pipe.vns");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString device = rig.dir.filePath("Music/Null.vns");
    ASSERT_TRUE(QFile::link("/dev/null", device));
    const std::pair<QString, QString> cases[] = {{fifo, "it is a FIFO"}, {device, "it is a device"}};
    for (const auto& [name, what] : cases) {
        SCOPED_TRACE(name.toStdString());
        varnel::test::FifoRescue rescue(fifo);
        EXPECT_FALSE(saveAs(name));
        EXPECT_FALSE(rescue.stop()) << "the save waited on the FIFO";
        EXPECT_EQ(rig.dialogs.lastText(), "Could not save the session to " + name +
                                              ": the file there cannot be read to be kept until the save is whole: " +
                                              what + ".");
        EXPECT_EQ(rig.session->sessionFileName(), file);
        EXPECT_FALSE(rig.undo.isClean());
    }
    struct stat still = {};
    EXPECT_TRUE(::stat(QFile::encodeName(fifo).constData(), &still) == 0 && S_ISFIFO(still.st_mode))
        << "the FIFO is left as it was";
    EXPECT_EQ(QFile::symLinkTarget(device), "/dev/null");
}

TEST_F(SessionTest, AFailedSaveSaysWhy)
{
    const QString music = rig.dir.filePath("Music");
    QDir().mkpath(music);
    const QString prefix = "Could not save the session to ";

    // The package gone from under the session (its disk taken away).
    ASSERT_TRUE(saveAs(music + "/Gone.vns"));
    const QString gone = rig.session->sessionFileName();
    ASSERT_TRUE(QDir(music + "/Gone.vnsp").removeRecursively());
    rig.addEffect("x");
    EXPECT_FALSE(rig.session->onSaveSession());
    EXPECT_EQ(rig.dialogs.lastText(), prefix + gone + ": the folder " + music + "/Gone.vnsp does not exist.");

    // A name longer than the system takes.
    const QString longName = music + "/" + QString(300, 'n');
    EXPECT_FALSE(saveAs(longName));
    EXPECT_EQ(rig.dialogs.lastText(), prefix + longName + ".vns: the name is too long.");

    // A folder nobody may write in, whoever runs this (the kernel's own).
    if (QFileInfo("/sys/kernel").isDir()) {
        EXPECT_FALSE(saveAs("/sys/kernel/Song"));
        EXPECT_EQ(rig.dialogs.lastText(),
                  prefix + "/sys/kernel/Song.vns: you have no permission to write in the folder /sys/kernel.");
        EXPECT_FALSE(QFileInfo::exists("/sys/kernel/Song.vnsp"));
    }

    // The program's content.
    rig.setText("/Client/Session/Save", "vfs:/DemoSongs/Mine.vns");
    EXPECT_EQ(rig.dialogs.lastText(), prefix + "vfs:/DemoSongs/Mine.vns: the program's own content cannot be changed.");
    EXPECT_EQ(rig.session->sessionFileName(), gone);
    EXPECT_TRUE(rig.session->isModified());
}

TEST_F(SessionTest, SaveRequestsWriteOnlyWhereTheUserMayWrite)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Mine.vns")));
    const QString folder = rig.text("/Client/Session/CurrentSessionFolder");
    rig.addEffect("x");

    const QString outside = rig.dir.filePath("Elsewhere.vns");
    rig.setText("/Client/Session/Save", outside);
    EXPECT_FALSE(QFileInfo::exists(outside));
    EXPECT_FALSE(rig.undo.isClean());
    rig.setText("/Client/Session/Save", folder + "/../../Escape.vns");
    EXPECT_FALSE(QFileInfo::exists(rig.dir.filePath("Escape.vns")));

    rig.setText("/Client/Session/Save", folder + "/Copy.vns");
    EXPECT_TRUE(QFileInfo(folder + "/Copy.vns").isFile()) << "inside the session's folder";
    EXPECT_TRUE(rig.text("/Client/Session/Save").isEmpty());
}

TEST_F(SessionTest, ASessionGrantsWritesInItsOwnPackageOnly)
{
    // A session opened or saved loose in the home folder leaves the home
    // folder as closed as before; one in a package opens its package only,
    // and only while it is the session.
    const QString home = rig.dir.filePath("home");
    QDir().mkpath(home);
    const QString loose = home + "/Loose.vns";
    ASSERT_TRUE(saveAs(home + "/First.vns"));
    ASSERT_TRUE(QFile::copy(rig.session->sessionFileName(), loose));
    const QString firstPackage = home + "/First.vnsp";
    EXPECT_TRUE(rig.writable->permits(firstPackage + "/Take.wav"));

    rig.session->openSession(loose);
    ASSERT_TRUE(rig.session->loaded());
    ASSERT_EQ(rig.session->sessionFileName(), loose);
    for (const QString& path : {home + "/.bashrc", home + "/Other.vns", firstPackage + "/Take.wav"})
        EXPECT_FALSE(rig.writable->permits(path)) << path.toStdString();
    rig.setText("/Client/Session/Save", home + "/Other.vns");
    EXPECT_FALSE(QFileInfo::exists(home + "/Other.vns"));

    // Save As onto the loose file itself (the user chose it): written, and
    // still nothing else of the folder.
    rig.addEffect("x");
    ASSERT_TRUE(saveAs(loose));
    EXPECT_TRUE(rig.undo.isClean());
    EXPECT_FALSE(rig.writable->permits(home + "/Other.vns"));

    // A numbered package is a package of its own.
    rig.session->onNewSession();
    ASSERT_TRUE(saveAs(home + "/First.vns"));
    ASSERT_EQ(rig.session->sessionFileName(), home + "/First.vnsp_1/First.vns");
    EXPECT_TRUE(rig.writable->permits(home + "/First.vnsp_1/Take.wav"));
    EXPECT_FALSE(rig.writable->permits(home + "/Other.vns"));
}

TEST_F(SessionTest, NothingStartsWhileASessionIsWritten)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    rig.addEffect("x");
    int defaults = rig.defaultInstruments;
    int attempts = 0;
    // Whatever arrives while the progress dialog repaints.
    QObject::connect(rig.session.get(), &SessionController::progressChanged, [&] {
        if (!rig.session->busy())
            return;
        ++attempts;
        rig.session->onNewSession();
        rig.session->onCloseSession();
        rig.session->instanceWantsToLoadASession(rig.dir.filePath("Music/Other.vns"));
        rig.setText("/Client/Session/Load", rig.dir.filePath("Music/Other.vns"));
        EXPECT_TRUE(rig.text("/Client/Session/Load").isEmpty()) << "a Load while busy is reset";
    });
    QSignalSpy reset(rig.session.get(), &SessionController::sessionWillBeReset);
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Busy.vns")));
    EXPECT_GT(attempts, 0);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(rig.defaultInstruments, defaults);
    EXPECT_EQ(rig.dialogs.kinds(), QStringList{"save"}) << "no prompt, no dialog";
    EXPECT_TRUE(rig.undo.isClean());
}

TEST_F(SessionTest, NoOtherSessionWhileItsMediaAreImportedOrMoved)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Other.vns")));
    const QString other = rig.session->sessionFileName();
    auto* media = qobject_cast<IntegerTranslator*>(rig.mediaBusy->translator());
    media->setValue(1);
    rig.dialogs.shown.clear();
    rig.dialogs.openAnswers << other;
    QSignalSpy reset(rig.session.get(), &SessionController::sessionWillBeReset);
    rig.session->onNewSession();
    rig.session->onCloseSession();
    rig.session->onOpenSession();
    rig.session->instanceWantsToLoadASession(other);
    rig.setText("/Client/Session/Load", other);
    EXPECT_TRUE(rig.text("/Client/Session/Load").isEmpty());
    EXPECT_EQ(reset.count(), 0);
    EXPECT_TRUE(rig.dialogs.kinds().isEmpty());

    media->setValue(0);
    rig.session->onNewSession();
    EXPECT_EQ(reset.count(), 1);
    rig.dialogs.openAnswers.clear();
}

// A save into a new package waits for the session's media to be copied
// there: meanwhile the progress dialog shows, says so and follows the
// copy's progress; it is gone once the copy is.
TEST_F(SessionTest, WhileASaveWaitsForItsMediaTheProgressDialogSaysSo)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    rig.addEffect("x");
    auto* media = qobject_cast<IntegerTranslator*>(rig.mediaBusy->translator());
    // The session's folder moves to the package: its media are copied
    // there, a quarter at each pass of the event loop.
    struct MediaFollow : Property::Observer
    {
        IntegerTranslator* media = nullptr;
        void stateChanged(Property* folder) override
        {
            if (!controllers::text(folder).isEmpty())
                media->setValue(1);
        }
    } follow;
    follow.media = media;
    qel::refptr<Property> folder = rig.map->property("/Client/Session/CurrentSessionFolder");
    folder->addObserver(&follow, false);
    struct Seen
    {
        bool dialog;
        float progress;
        QString text;
    };
    std::vector<Seen> seen;
    atEveryPass(
        [&] {
            if (media->value() == 0)
                return;
            seen.push_back({rig.session->showProgressDialog(), rig.session->progress(), rig.session->progressStatus()});
            const float copied = controllers::normalized(rig.moveProgress.get());
            if (copied >= 1.0f)
                media->setValue(0);
            else
                controllers::setNormalized(rig.moveProgress.get(), copied + 0.25f);
        },
        [&] { ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Copied.vns"))); });
    folder->removeObserver(&follow);
    ASSERT_GE(seen.size(), 4u) << "passes while the media were copied";
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i].dialog);
        EXPECT_EQ(seen[i].text.toStdString(), "Saving Copied.vns: copying its audio files");
        if (i > 0)
            EXPECT_GE(seen[i].progress, seen[i - 1].progress);
    }
    EXPECT_GT(seen.back().progress, seen.front().progress) << "the dialog did not follow the copy";
    EXPECT_FALSE(rig.session->showProgressDialog());
    EXPECT_TRUE(rig.session->progressStatus().isEmpty());
}

TEST_F(SessionTest, TheUnsavedChangesPromptGuardsEveryAction)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Other.vns")));
    const QString other = rig.session->sessionFileName();
    rig.session->onNewSession();
    const QString demoFolder = rig.dir.filePath("Demos/Demo");
    QDir().mkpath(demoFolder);
    QFile::copy(other, demoFolder + "/Demo.vns");
    rig.session->setDemoFolder(rig.dir.filePath("Demos"));
    const QString demo = QFileInfo(demoFolder + "/Demo.vns").absoluteFilePath();
    ASSERT_EQ(controllers::entries(rig.map->property("/Client/Session/DemoSessions").get()), QStringList{demo});

    enum class Action { New, Open, Recent, Close, Demo, Quit };
    struct Case
    {
        const char* name;
        Action action;
    };
    const Case actions[] = {{"New", Action::New},     {"Open", Action::Open}, {"Recent", Action::Recent},
                            {"Close", Action::Close}, {"Demo", Action::Demo}, {"Quit", Action::Quit}};
    // Answers: none needed when clean; "Save" with a cancelled dialog,
    // "Cancel": stays; "Don't Save": goes ahead.
    for (const Case& c : actions) {
        for (int answer : {99, int(Answer::FirstButton), int(Answer::SecondButton), int(Answer::ThirdButton)}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(answer));
            rig.undo.clear();
            rig.session->onNewSession();
            const bool clean = answer == 99;
            if (!clean) {
                rig.addEffect("changed");
                rig.dialogs.warningAnswers << Answer(answer);
            }
            rig.dialogs.shown.clear();
            rig.dialogs.openAnswers << other;
            QSignalSpy reset(rig.session.get(), &SessionController::sessionWillBeReset);
            bool quitAccepted = false;
            switch (c.action) {
            case Action::New:
                rig.session->onNewSession();
                break;
            case Action::Open:
                rig.session->onOpenSession();
                break;
            case Action::Recent:
                ASSERT_FALSE(rig.session->recentSessions().isEmpty());
                rig.session->onRecentSessionPressed(0);
                break;
            case Action::Close:
                rig.session->onCloseSession();
                break;
            case Action::Demo:
                rig.setText("/Client/Session/LoadDemoSession", demo);
                EXPECT_TRUE(rig.text("/Client/Session/LoadDemoSession").isEmpty());
                break;
            case Action::Quit: {
                QCloseEvent close;
                rig.session->onAppIsAboutToClose(&close);
                quitAccepted = close.isAccepted();
                break;
            }
            }
            const bool goesAhead = clean || answer == int(Answer::SecondButton);
            QStringList expected;
            if (!clean)
                expected << "warning";
            if (answer == int(Answer::FirstButton))
                expected << "save";
            if (goesAhead && c.action == Action::Open)
                expected << "open";
            EXPECT_EQ(rig.dialogs.kinds(), expected);
            if (c.action == Action::Quit)
                EXPECT_EQ(quitAccepted, goesAhead);
            else
                EXPECT_EQ(reset.count(), goesAhead ? 1 : 0);
            rig.dialogs.openAnswers.clear();
            rig.dialogs.warningAnswers.clear();
        }
    }
}

TEST_F(SessionTest, QuitChecks)
{
    // StopAll stops the clips at once, as the arranger does.
    struct StopAllClears : Property::Observer
    {
        SessionRig* rig;
        void stateChanged(Property* p) override
        {
            if (SessionRig::isOn(p)) {
                SessionRig::setOn(rig->playing.get(), false);
                SessionRig::setOn(p, false);
            }
        }
    } stops;
    stops.rig = &rig;
    rig.stopAll->addObserver(&stops);
    // AbortBouncing ends the bounce at once, as the bounce controller does.
    struct AbortEnds : Property::Observer
    {
        SessionRig* rig;
        int aborts = 0;
        void stateChanged(Property* p) override
        {
            if (SessionRig::isOn(p)) {
                ++aborts;
                SessionRig::setOn(p, false);
                SessionRig::setOn(rig->bouncing.get(), false);
            }
        }
    } abort;
    abort.rig = &rig;
    qel::refptr<Property> abortBouncing = rig.map->createProperty(
        "/Client/BounceController/AbortBouncing", TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
    abortBouncing->addObserver(&abort);
    struct Case
    {
        const char* name;
        bool playing, bouncing, tasks;
        float import;
        int media;
        bool modified;
        bool accepted;
        bool prompted;
    };
    const Case cases[] = {
        {"idle", false, false, false, 0.0f, 0, false, true, false},
        {"playing stops, then quits", true, false, false, 0.0f, 0, false, true, false},
        {"a bounce ends by its abort, then quits", false, true, false, 0.0f, 0, false, true, false},
        {"a bounce ends, then prompts", false, true, false, 0.0f, 0, true, true, true},
        {"tasks refuse without prompt", false, false, true, 0.0f, 0, true, false, false},
        {"an import under way is stopped first, asking nothing yet", false, false, false, 0.5f, 0, true, false,
         false},
        {"import done", false, false, false, 1.0f, 0, false, true, false},
        {"media transfers", false, false, false, 0.0f, 2, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.undo.clear();
        if (c.modified) {
            rig.addEffect("changed");
            rig.dialogs.warningAnswers << Answer::SecondButton;
        }
        SessionRig::setOn(rig.playing.get(), c.playing);
        SessionRig::setOn(rig.bouncing.get(), c.bouncing);
        SessionRig::setOn(rig.tasksBusy.get(), c.tasks);
        qobject_cast<NormalizedFloatTranslator*>(rig.importProgress->translator())->setUnnormalized(c.import * 100.0f);
        qobject_cast<IntegerTranslator*>(rig.mediaBusy->translator())->setValue(c.media);
        rig.dialogs.shown.clear();
        abort.aborts = 0;
        QCloseEvent close;
        rig.session->onAppIsAboutToClose(&close);
        EXPECT_EQ(close.isAccepted(), c.accepted);
        EXPECT_EQ(!rig.dialogs.shown.isEmpty(), c.prompted);
        EXPECT_FALSE(SessionRig::isOn(rig.playing.get()));
        EXPECT_EQ(abort.aborts, c.bouncing ? 1 : 0);
        EXPECT_FALSE(SessionRig::isOn(rig.bouncing.get()));
        rig.dialogs.warningAnswers.clear();
    }
    rig.stopAll->removeObserver(&stops);
    abortBouncing->removeObserver(&abort);
}

// The window's close while an import copies: the close waits, the import is
// asked to stop ("StopImport"), and once the import has ended (its progress
// back to 0) and the events run, the close is asked for again, once; it
// then asks what a close asks (here, to save the changed song).
TEST_F(SessionTest, ACloseDuringAnImportStopsItAndClosesOnceItHasEnded)
{
    qel::refptr<Property> stopImport = rig.map->createProperty(
        "/Client/SessionFileManager/StopImport", TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
    auto* progress = qobject_cast<NormalizedFloatTranslator*>(rig.importProgress->translator());
    progress->setUnnormalized(40.0f);
    rig.addEffect("changed");
    QSignalSpy closeWanted(rig.session.get(), &SessionController::closeWanted);
    for (int press = 0; press < 2; ++press) {
        QCloseEvent close;
        rig.session->onAppIsAboutToClose(&close);
        EXPECT_FALSE(close.isAccepted());
        EXPECT_TRUE(SessionRig::isOn(stopImport.get()));
        SessionRig::setOn(stopImport.get(), false);
    }
    EXPECT_TRUE(rig.dialogs.shown.isEmpty()) << "asked while the import ran";
    QCoreApplication::processEvents();
    EXPECT_EQ(closeWanted.count(), 0) << "the close came again while the import ran";
    progress->setUnnormalized(0.0f);
    EXPECT_EQ(closeWanted.count(), 0) << "the close came again inside the import";
    ASSERT_TRUE(closeWanted.wait(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(closeWanted.count(), 1);
    rig.dialogs.warningAnswers << Answer::ThirdButton;
    QCloseEvent again;
    rig.session->onAppIsAboutToClose(&again);
    EXPECT_FALSE(again.isAccepted()) << "cancelled at the question";
    EXPECT_EQ(rig.dialogs.kinds(), QStringList{"warning"});
}

/// A session rig whose open moves its clock `step` milliseconds at each
/// read (only the open's own steps move it), with a song of `count`
/// instruments saved in its folder and a new session open.
class ManyInstruments
{
public:
    explicit ManyInstruments(int count, qint64 step = 1) : ManyInstruments(count, step, true) {}
    /// The instruments there are now.
    int made() const { return int(rig.instruments->instruments().size()); }
    /// The open's clock, read without moving it.
    qint64 now() const { return m_now; }
    /// Time passing outside the open's reads (events that take long).
    void advance(qint64 ms) { m_now += ms; }

    SessionRig rig;
    QString file;

protected:
    /// The song saved, then a new session when `thenNew`, else the song
    /// stays open.
    ManyInstruments(int count, qint64 step, bool thenNew)
    {
        rig.clock = [this, step] { return m_now += step; };
        rig.build();
        for (int i = 0; i < count; ++i)
            rig.instruments->createInstrumentOfType("TestSynth");
        QDir().mkpath(rig.dir.filePath("Music"));
        rig.dialogs.saveAnswers << rig.dir.filePath("Music/Many.vns");
        if (rig.session->onSaveSessionAs())
            file = rig.session->sessionFileName();
        if (thenNew)
            rig.session->onNewSession();
        rig.dialogs.shown.clear();
    }

private:
    qint64 m_now = 0;
};

// A song of many instruments opens with the window's events running while
// they are made (each makes its synthesiser, about a megabyte in the real
// program), on the open's time budget, not after the last one.
TEST(SessionOpen, TheWindowRunsItsTimersWhileTheInstrumentsOfASongAreMade)
{
    // With the default instrument, as saved.
    constexpr int kInstruments = 101;
    ManyInstruments song(kInstruments - 1);
    ASSERT_FALSE(song.file.isEmpty());
    int passesWhileMade = 0;
    atEveryPass(
        [&] {
            if (song.rig.session->isLoadingSession() && song.made() > 0 && song.made() < kInstruments)
                ++passesWhileMade;
        },
        [&] { song.rig.session->openSession(song.file); });
    ASSERT_TRUE(song.rig.session->loaded()) << song.rig.dialogs.lastText().toStdString();
    EXPECT_EQ(song.made(), kInstruments);
    // A step per instrument, a millisecond each: 101 of them are five of the
    // open's budgets of 20 ms; at least half of those ran the loop.
    EXPECT_GE(passesWhileMade, 2) << "passes of the event loop while the instruments were made";
}

// A quit (a termination signal) while a song's instruments are made stops
// the open at its next step: no further instrument is made, the song is not
// taken, nobody is asked or told anything, and nothing starts after it.
TEST(SessionOpen, AQuitWhileInstrumentsAreMadeStopsTheOpenAtItsNextStep)
{
    constexpr int kInstruments = 101;
    ManyInstruments song(kInstruments - 1);
    ASSERT_FALSE(song.file.isEmpty());
    const int defaults = song.rig.defaultInstruments;
    int madeAtQuit = -1;
    atEveryPass(
        [&] {
            if (madeAtQuit < 0 && song.rig.session->isLoadingSession() && song.made() > 0) {
                madeAtQuit = song.made();
                song.rig.session->stopOpening();
            }
        },
        [&] { song.rig.session->openSession(song.file); });
    ASSERT_GT(madeAtQuit, 0) << "the open never let the loop run";
    ASSERT_LT(madeAtQuit, kInstruments) << "the loop ran only once every instrument was made";
    EXPECT_EQ(song.made(), madeAtQuit) << "instruments made after the quit";
    EXPECT_FALSE(song.rig.session->loaded());
    EXPECT_TRUE(song.rig.session->sessionFileName().isEmpty());
    EXPECT_EQ(song.rig.defaultInstruments, defaults) << "the open went on to its end";
    EXPECT_TRUE(song.rig.dialogs.shown.isEmpty()) << song.rig.dialogs.lastText().toStdString();

    QSignalSpy reset(song.rig.session.get(), &SessionController::sessionWillBeReset);
    song.rig.session->openSession(song.file);
    song.rig.session->onNewSession();
    EXPECT_EQ(reset.count(), 0) << "a session operation after the quit";
}

// File > Open... (or Ctrl+O) while a song opens: refused before anything is
// asked, so no file dialog comes up over the open, and the song the dialog
// would have given does not open after it. Nor does a song named to Load
// meanwhile (as the home page's recent list does): only the open's own Load
// goes on under its dialog.
TEST(SessionOpen, OpenFromTheMenuWhileASongOpensAsksNothingAndOpensNothingAfter)
{
    struct Row
    {
        const char* name;
        std::function<void(ManyInstruments&, const QString& other)> press;
    };
    const Row rows[] = {
        // The slot the menu's entry and its key call.
        {"File > Open...", [](ManyInstruments& song, const QString&) { song.rig.session->onOpenSession(); }},
        {"a song named to Load",
         [](ManyInstruments& song, const QString& other) { song.rig.setText("/Client/Session/Load", other); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Ten milliseconds a read: the loop runs every few instruments.
        ManyInstruments song(9, 10);
        ASSERT_FALSE(song.file.isEmpty());
        SessionController* session = song.rig.session.get();
        const QString other = song.rig.dir.filePath("Music/Other.vns");
        ASSERT_TRUE(QFile::copy(song.file, other));
        song.rig.dialogs.openAnswers << other;
        QSignalSpy reset(session, &SessionController::sessionWillBeReset);
        varnel::test::MessageCapture log;
        int pressed = 0;
        atEveryPass(
            [&] {
                // Once the file is read: its states are told then, and a
                // Load is heard.
                if (pressed == 0 && session->isLoadingSession() && !song.rig.map->hasDeserializer()) {
                    ++pressed;
                    row.press(song, other);
                }
            },
            [&] { session->openSession(song.file); });
        ASSERT_EQ(pressed, 1) << "the open never let the loop run";
        EXPECT_EQ(song.rig.dialogs.kinds(), QStringList()) << "asked while the song opened";
        EXPECT_TRUE(session->loaded());
        EXPECT_EQ(session->sessionFileName(), song.file);
        EXPECT_EQ(reset.count(), 1) << "another session after the song";
        EXPECT_FALSE(log.saw("Session read: " + other)) << "the other song was read inside the open";
    }
}

// The progress dialog shows an open from its start to its end: at every
// pass of the event loop while Busy is on, from the close of the session
// before on; its value never goes back and moves on from pass to pass,
// whether the step counts (the instruments made) or not (the read, the
// states told); its text names the song and the stage it is in, the close,
// the read, the making and the telling in turn. Once the open is over the dialog is gone and its
// value and text are empty.
TEST(SessionOpen, TheProgressDialogShowsAnOpenFromItsReadToItsEndStageByStage)
{
    constexpr int kInstruments = 101;
    // Ten milliseconds a read: a publication every few steps.
    ManyInstruments song(kInstruments - 1, 10);
    ASSERT_FALSE(song.file.isEmpty());
    SessionController* session = song.rig.session.get();
    struct Pass
    {
        bool dialog;
        float progress;
        QString text;
    };
    std::vector<Pass> passes;
    atEveryPass(
        [&] {
            if (session->busy())
                passes.push_back({session->showProgressDialog(), session->progress(), session->progressStatus()});
        },
        [&] { session->openSession(song.file); });
    ASSERT_TRUE(session->loaded()) << song.rig.dialogs.lastText().toStdString();
    ASSERT_FALSE(passes.empty());
    const QString name = QFileInfo(song.file).fileName();
    // The untitled session the song replaces closes first, under the same
    // dialog.
    const QStringList stages{"Closing the session", "Opening " + name + ": reading the file",
                             "Opening " + name + ": making its instruments and clips",
                             "Opening " + name + ": setting up its instruments and clips"};
    int stage = 0;
    int advances = 0;
    for (size_t i = 0; i < passes.size(); ++i) {
        SCOPED_TRACE(i);
        const Pass& pass = passes[i];
        EXPECT_TRUE(pass.dialog) << "a pass without the dialog";
        while (stage < stages.size() && pass.text != stages[stage])
            ++stage;
        ASSERT_LT(stage, stages.size()) << "out of order or not a stage: " << pass.text.toStdString();
        if (i > 0) {
            EXPECT_GE(pass.progress, passes[i - 1].progress) << "the progress went back";
            advances += pass.progress > passes[i - 1].progress ? 1 : 0;
        }
    }
    EXPECT_EQ(stage, stages.size() - 1) << "the open ended before its last stage";
    EXPECT_GE(advances, 5) << "passes where the progress moved on, of " << passes.size();
    EXPECT_GT(passes.back().progress, 0.6f);
    EXPECT_LE(passes.back().progress, 1.0f);
    EXPECT_FALSE(session->showProgressDialog());
    EXPECT_EQ(session->progress(), 0.0f);
    EXPECT_TRUE(session->progressStatus().isEmpty());
}

// Events that take long (a frame drawn on a busy machine): the open works
// at least as long as they took before it lets them run again, so the work
// keeps half of the time whatever a pass costs; but one pass that took
// seconds does not keep the window waiting as long for the next.
TEST(SessionOpen, WhenItsEventsTakeLongTheOpenWorksAsLongBetweenThemUpToABound)
{
    constexpr int kInstruments = 101;
    struct Case
    {
        qint64 passMs;
        /// How far each read of the open's clock moves it.
        qint64 stepMs;
        qint64 leastWork;
    };
    const Case cases[] = {
        {50, 1, 50},
        {5000, 10, SessionController::kMostWorkMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "passes of " << c.passMs << " ms");
        // The step that finds the time spent reads the clock twice more.
        const qint64 mostWork = std::max(c.leastWork, SessionController::kEventsEveryMs) + 3 * c.stepMs;
        ManyInstruments song(kInstruments - 1, c.stepMs);
        ASSERT_FALSE(song.file.isEmpty());
        std::vector<qint64> workBetween;
        qint64 passEnded = -1;
        atEveryPass(
            [&] {
                if (!song.rig.session->isLoadingSession() || song.made() == 0 || song.made() >= kInstruments) {
                    passEnded = -1;
                    return;
                }
                if (passEnded >= 0)
                    workBetween.push_back(song.now() - passEnded);
                song.advance(c.passMs);
                passEnded = song.now();
            },
            [&] { song.rig.session->openSession(song.file); });
        ASSERT_TRUE(song.rig.session->loaded()) << song.rig.dialogs.lastText().toStdString();
        ASSERT_FALSE(workBetween.empty()) << "fewer than two passes while the instruments were made";
        for (const qint64 work : workBetween) {
            EXPECT_GE(work, c.leastWork) << "the open worked less between two passes than a pass took";
            EXPECT_LE(work, mostWork) << "ms of work between two passes";
        }
    }
}

// The window closed while a song's instruments are made: the open stops at
// its next step, as at a quit signal, the close goes through without a
// question, and no session operation starts after it.
TEST(SessionOpen, ClosingTheWindowWhileASongOpensStopsTheOpenAndAsksNothing)
{
    constexpr int kInstruments = 101;
    ManyInstruments song(kInstruments - 1);
    ASSERT_FALSE(song.file.isEmpty());
    SessionController* session = song.rig.session.get();
    int madeAtClose = -1;
    bool accepted = false;
    atEveryPass(
        [&] {
            if (madeAtClose >= 0 || !session->isLoadingSession() || song.made() == 0)
                return;
            madeAtClose = song.made();
            QCloseEvent close;
            session->onAppIsAboutToClose(&close);
            accepted = close.isAccepted();
        },
        [&] { session->openSession(song.file); });
    ASSERT_GT(madeAtClose, 0) << "the open never let the loop run";
    ASSERT_LT(madeAtClose, kInstruments) << "the loop ran only once every instrument was made";
    EXPECT_TRUE(accepted) << "the close was refused";
    EXPECT_EQ(song.made(), madeAtClose) << "instruments made after the close";
    EXPECT_FALSE(session->loaded());
    EXPECT_TRUE(session->sessionFileName().isEmpty());
    EXPECT_TRUE(song.rig.dialogs.shown.isEmpty()) << song.rig.dialogs.lastText().toStdString();
    QSignalSpy reset(session, &SessionController::sessionWillBeReset);
    session->onNewSession();
    EXPECT_EQ(reset.count(), 0) << "a session operation after the close";
}

/// A session rig whose clock moves `step` milliseconds at each read, with a
/// song of `count` instruments saved as "Many.vns" in its package, open, and
/// changed since (an effect added).
class ChangedSong : public ManyInstruments
{
public:
    explicit ChangedSong(int count, qint64 step = 1) : ManyInstruments(count, step, false)
    {
        saved = readFile(file);
        rig.addEffect("changed");
        rig.dialogs.shown.clear();
    }
    /// The session as the writer writes it in one go.
    QByteArray document() const
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        qel::refptr<StateSerializer> writer(new StateSerializer(rig.map.get()));
        if (!writer->writeFile(&buffer, {"/Client/"}, QString::fromLatin1(SessionController::kSessionVersion), nullptr))
            return QByteArray();
        return bytes;
    }

    /// The file as the first save wrote it.
    QByteArray saved;
};

/// Holds the thread that writes a session's bytes to the disk at `point` of
/// the rig's writable locations, once, until the test lets it go.
class DiskHold
{
public:
    DiskHold(WritableLocations* locations, WritableLocations::PausePoint point) : m_locations(locations)
    {
        m_locations->pausePoints().set([this, point](WritableLocations::PausePoint passed) {
            if (passed != point || m_passed.exchange(true))
                return;
            // Held there, the window's thread would wait for the test's own
            // passes of the loop, which it runs.
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                ADD_FAILURE() << "the bytes go to the disk on the window's thread";
                return;
            }
            m_held.open();
            EXPECT_TRUE(m_letGo.wait()) << "the writer was never let go";
        });
    }
    ~DiskHold()
    {
        m_letGo.open();
        m_locations->pausePoints().set({});
    }
    DiskHold(const DiskHold&) = delete;
    DiskHold& operator=(const DiskHold&) = delete;

    /// The writer is held now (it stays held until letGo()).
    bool holding() { return m_held.isOpen() && !m_letGo.isOpen(); }
    void letGo() { m_letGo.open(); }

private:
    WritableLocations* const m_locations;
    std::atomic<bool> m_passed{false};
    varnel::test::Gate m_held;
    varnel::test::Gate m_letGo;
};

/// Whether `file` holds `bytes`, said without printing them all.
::testing::AssertionResult holds(const QString& file, const QByteArray& bytes)
{
    const QByteArray there = readFile(file);
    if (there == bytes)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << file.toStdString() << " holds " << there.size() << " bytes, not those "
                                         << bytes.size() << " bytes";
}

// Ctrl+S of a song of many nodes: the window's events run while the document
// is built, on the open's time budget, and while its bytes go to the disk
// (held there by the test, as a slow disk holds them). At every pass the
// progress dialog shows, names the song, and its value never goes back and
// moves on; another start's hand-over is refused then with the words its
// sender shows. The file holds what the writer writes in one go, and the
// song is clean.
TEST(SessionSave, ASaveOfManyNodesLetsTheWindowRunAndShowsItsProgressTillItsBytesAreOnTheDisk)
{
    constexpr int kInstruments = 100;
    // Ten milliseconds a read: a publication every few steps.
    ChangedSong song(kInstruments, 10);
    ASSERT_FALSE(song.file.isEmpty());
    SessionController* session = song.rig.session.get();
    const QByteArray expected = song.document();
    ASSERT_FALSE(expected.isEmpty());
    const QString other = song.rig.dir.writeFile("Music/Other.vns", song.saved);
    struct Pass
    {
        bool dialog;
        float progress;
        QString text;
        QString refusal;
        bool diskHeld;
    };
    std::vector<Pass> passes;
    DiskHold disk(song.rig.writable.get(), WritableLocations::PausePoint::Opened);
    int passesWhileHeld = 0;
    bool saved = false;
    atEveryPass(
        [&] {
            if (!session->busy())
                return;
            const bool held = disk.holding();
            passes.push_back({session->showProgressDialog(), session->progress(), session->progressStatus(),
                              session->handOverRefusal(other), held});
            // A few passes while the disk takes the bytes, then it goes on.
            if (held && ++passesWhileHeld == 5)
                disk.letGo();
        },
        [&] { saved = session->onSaveSession(); });
    EXPECT_TRUE(saved);
    EXPECT_EQ(passesWhileHeld, 5) << "passes of the event loop while the bytes went to the disk";
    const int whileBuilt = int(std::count_if(passes.begin(), passes.end(), [](const Pass& p) { return !p.diskHeld; }));
    EXPECT_GE(whileBuilt, 5) << "passes of the event loop while the document was built";
    int advances = 0;
    for (size_t i = 0; i < passes.size(); ++i) {
        SCOPED_TRACE(i);
        const Pass& pass = passes[i];
        EXPECT_TRUE(pass.dialog) << "a pass without the dialog";
        EXPECT_EQ(pass.text.toStdString(), "Saving Many.vns");
        EXPECT_EQ(pass.refusal.toStdString(), "a session is being opened, saved or closed");
        if (i > 0) {
            EXPECT_GE(pass.progress, passes[i - 1].progress) << "the progress went back";
            advances += pass.progress > passes[i - 1].progress ? 1 : 0;
        }
    }
    EXPECT_GE(advances, 3) << "passes where the progress moved on, of " << passes.size();
    // While the disk takes the bytes, the bar shows the whole document built
    // (every entry counted and told), most of the bar, and the rest to come.
    const auto held = std::find_if(passes.rbegin(), passes.rend(), [](const Pass& p) { return p.diskHeld; });
    ASSERT_NE(held, passes.rend());
    EXPECT_GT(held->progress, 0.6f);
    EXPECT_LT(held->progress, 1.0f);
    EXPECT_TRUE(holds(song.file, expected));
    EXPECT_TRUE(varnel::test::workFilesBeside(song.file).isEmpty());
    EXPECT_TRUE(song.rig.undo.isClean());
    EXPECT_FALSE(session->showProgressDialog());
    EXPECT_TRUE(session->handOverRefusal(other).isEmpty()) << "the save is over";
    EXPECT_TRUE(song.rig.dialogs.shown.isEmpty()) << song.rig.dialogs.lastText().toStdString();
}

// A quit signal while a song is saved stops the save at its next step, while
// the document is built or while its bytes go to the disk, up to the moment
// the new file would take the name: the file stays as it was, no work file
// is left, the song stays changed, nobody is asked or told anything, and no
// session operation starts after it. (A save near the size bound takes
// longer than a logout waits for the program.)
TEST(SessionSave, AQuitSignalDuringASaveStopsItLeavingTheFileAsItWas)
{
    using Point = WritableLocations::PausePoint;
    struct Case
    {
        const char* when;
        /// Where the disk's thread is held for the quit; none: the quit
        /// comes while the document is built.
        std::optional<Point> heldAt;
    };
    const Case cases[] = {
        {"while the document is built", std::nullopt},
        {"as the work file is made", Point::Opened},
        {"once every byte is in the work file", Point::Written},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        ChangedSong song(20);
        ASSERT_FALSE(song.file.isEmpty());
        SessionController* session = song.rig.session.get();
        std::optional<DiskHold> disk;
        if (c.heldAt)
            disk.emplace(song.rig.writable.get(), *c.heldAt);
        bool quit = false;
        bool saved = true;
        atEveryPass(
            [&] {
                if (quit || !session->isSaving())
                    return;
                if (disk && !disk->holding())
                    return;
                quit = true;
                session->stopOpening();
                if (disk)
                    disk->letGo();
            },
            [&] { saved = session->onSaveSession(); });
        ASSERT_TRUE(quit) << "the save never let the loop run";
        EXPECT_FALSE(saved);
        EXPECT_FALSE(session->isSaving());
        EXPECT_TRUE(holds(song.file, song.saved));
        EXPECT_TRUE(varnel::test::workFilesBeside(song.file).isEmpty()) << "a work file was left";
        EXPECT_TRUE(song.rig.undo.isModified());
        EXPECT_EQ(session->sessionFileName(), song.file);
        EXPECT_TRUE(song.rig.dialogs.shown.isEmpty()) << song.rig.dialogs.lastText().toStdString();
        QSignalSpy reset(session, &SessionController::sessionWillBeReset);
        session->onNewSession();
        EXPECT_EQ(reset.count(), 0) << "a session operation after the quit";
    }
}

/// Ctrl+S of `song`, with `atBuild` called at every pass of the event loop
/// while its document is built (the save under way and busy, its write to
/// the disk not begun yet). Whether the save was whole.
bool saveWatchingTheBuild(ChangedSong& song, const std::function<void()>& atBuild)
{
    using Point = WritableLocations::PausePoint;
    std::atomic<bool> begun{false};
    song.rig.writable->pausePoints().set([&begun](Point point) {
        if (point == Point::Begun)
            begun.store(true);
    });
    SessionController* session = song.rig.session.get();
    bool saved = false;
    atEveryPass(
        [&] {
            if (session->isSaving() && session->busy() && !begun.load())
                atBuild();
        },
        [&] { saved = session->onSaveSession(); });
    song.rig.writable->pausePoints().set({});
    return saved;
}

/// A song whose save lets the events run at each of its steps: its clock
/// moves on at each read as long as the events may wait. The passes of one
/// run of the events see the same time, so the times they see count the
/// steps.
constexpr qint64 kSlowSteps = SessionController::kMostWorkMs;

// Ctrl+S of a song: its document is built an entry at a time, the window's
// events running between the entries, not once it is whole.
TEST(SessionSave, TheWindowRunsBetweenTheEntriesOfTheDocumentASaveBuilds)
{
    ChangedSong song(20, kSlowSteps);
    ASSERT_FALSE(song.file.isEmpty());
    const QByteArray expected = song.document();
    const int states = int(expected.count("<state "));
    ASSERT_GT(states, 100);
    std::set<qint64> steps;
    EXPECT_TRUE(saveWatchingTheBuild(song, [&] { steps.insert(song.now()); }));
    EXPECT_GE(steps.size(), size_t(states)) << "steps that let the events run while the " << states
                                            << " states went into the document";
    EXPECT_TRUE(holds(song.file, expected));
}

// A quit signal late in the build of a song's document stops it at its next
// entry: the entries after it are not built, and the file stays as it was.
TEST(SessionSave, AQuitWhileTheDocumentIsBuiltStopsItAtItsNextEntry)
{
    ChangedSong song(20, kSlowSteps);
    ASSERT_FALSE(song.file.isEmpty());
    SessionController* session = song.rig.session.get();
    // A whole save first: the steps of the whole build.
    std::set<qint64> whole;
    ASSERT_TRUE(saveWatchingTheBuild(song, [&] { whole.insert(song.now()); }));
    ASSERT_GT(whole.size(), 100u) << "steps of a whole build";
    const QByteArray saved = readFile(song.file);
    song.rig.addEffect("changed again");

    // Three quarters in: the entries are counted first, a step per node,
    // and then written, a step each.
    std::set<qint64> steps;
    std::set<qint64> afterQuit;
    bool quit = false;
    const bool written = saveWatchingTheBuild(song, [&] {
        if (quit) {
            afterQuit.insert(song.now());
            return;
        }
        steps.insert(song.now());
        if (steps.size() >= whole.size() * 3 / 4) {
            quit = true;
            session->stopOpening();
        }
    });
    ASSERT_TRUE(quit) << "the document was built before the quit, in " << whole.size() << " steps";
    // The time the quit's own step ended, seen as Busy goes off.
    EXPECT_LE(afterQuit.size(), 1u) << "steps after the quit, of the " << whole.size() << " of a whole build";
    EXPECT_FALSE(written);
    EXPECT_TRUE(holds(song.file, saved));
    EXPECT_TRUE(varnel::test::workFilesBeside(song.file).isEmpty()) << "a work file was left";
    EXPECT_TRUE(song.rig.undo.isModified());
}

/// A song of `count` clips saved as "Song.vns" and standing open, on an
/// arranger whose session's clock moves `step` milliseconds at each read
/// (only a close's or an open's own steps move it).
class ManyClips
{
public:
    ManyClips(int count, qint64 step) : song([this, step] { return m_now += step; })
    {
        for (int c = 0; c < count; ++c)
            song.rig.addDSPClip();
        song.rig.undo().clear();
        if (song.session->saveSession(song.dir.filePath("Song.vns")))
            file = song.session->sessionFileName();
    }
    /// The clips there are now, the preview clip among them.
    size_t clips() const { return song.rig.arranger->clips().size(); }
    SessionController* session() const { return song.session.get(); }

private:
    qint64 m_now = 0;

public:
    arrangertest::SongSession song;
    QString file;
};

/// What the window shows at a pass of the event loop while a session
/// operation runs.
struct SeenAtPass
{
    bool dialog;
    float progress;
    QString text;
    bool closing;
    size_t clips;
};

/// What the window showed at each pass of the event loop where `when`
/// held, while `operation` ran on the song.
static std::vector<SeenAtPass> seenWhile(ManyClips& song, const std::function<bool()>& when,
                                  const std::function<void()>& operation)
{
    SessionController* session = song.session();
    std::vector<SeenAtPass> passes;
    atEveryPass(
        [&] {
            if (when())
                passes.push_back({session->showProgressDialog(), session->progress(), session->progressStatus(),
                                  session->isClosingSession(), song.clips()});
        },
        operation);
    return passes;
}

// New over a song of many clips: the close lets the event loop run while
// the clips go, a piece at a time, the progress dialog showing at every
// pass, naming the song, its bar moving on and never back; the dialog's
// first pass already knows it shows a close (its title says so). Once the
// close is over the dialog is gone, the undo list is empty and only the
// preview clip is left.
TEST(SessionClose, ANewSessionOverASongOfManyClipsShowsTheCloseAsItGoes)
{
    constexpr int kClips = 1000;
    ManyClips song(kClips, 100);
    ASSERT_FALSE(song.file.isEmpty());
    SessionController* session = song.session();
    std::vector<SeenAtPass> passes =
        seenWhile(song, [&] { return session->showProgressDialog(); }, [&] { session->onNewSession(); });
    ASSERT_FALSE(passes.empty());
    EXPECT_TRUE(passes.front().closing) << "the dialog's first pass, told as " << passes.front().text.toStdString();
    passes.erase(std::remove_if(passes.begin(), passes.end(), [](const SeenAtPass& seen) { return !seen.closing; }),
                 passes.end());
    EXPECT_EQ(song.clips(), 1u) << "the preview clip alone";
    ASSERT_GE(passes.size(), 3u) << "passes of the event loop while the song closed";
    std::set<size_t> counts;
    int advances = 0;
    for (size_t i = 0; i < passes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(passes[i].dialog) << "a pass without the dialog";
        EXPECT_EQ(passes[i].text.toStdString(), "Closing Song.vns");
        counts.insert(passes[i].clips);
        if (i > 0) {
            EXPECT_GE(passes[i].progress, passes[i - 1].progress) << "the progress went back";
            advances += passes[i].progress > passes[i - 1].progress ? 1 : 0;
        }
    }
    EXPECT_GE(counts.size(), 3u) << "the clips went in fewer pieces than the passes saw";
    EXPECT_GE(advances, 2) << "passes where the progress moved on, of " << passes.size();
    EXPECT_FALSE(session->showProgressDialog());
    EXPECT_FALSE(session->busy());
    EXPECT_EQ(session->progress(), 0.0f);
    EXPECT_TRUE(session->sessionFileName().isEmpty());
    EXPECT_EQ(song.song.rig.undo().count(), 0);
}

// New over a song of many clips: the bar moves on through the whole close,
// after the clips went too, while the start-up state comes back (counted
// in one stage with the clips, that part would find the bar at its end).
TEST(SessionClose, TheBarMovesOnAfterTheClipsWentWhileTheStartUpStateComesBack)
{
    constexpr int kClips = 1000;
    ManyClips song(kClips, 100);
    ASSERT_FALSE(song.file.isEmpty());
    SessionController* session = song.session();
    const std::vector<SeenAtPass> passes = seenWhile(
        song, [&] { return session->isClosingSession() && song.clips() == 1; }, [&] { session->onNewSession(); });
    ASSERT_GE(passes.size(), 2u) << "passes of the event loop once the clips went";
    int advances = 0;
    for (size_t i = 1; i < passes.size(); ++i)
        advances += passes[i].progress > passes[i - 1].progress ? 1 : 0;
    EXPECT_GE(advances, 1) << "passes where the bar moved on after the clips went, of " << passes.size()
                           << "; it stood at " << passes.front().progress;
}

// An open over a song of many clips is one operation under one dialog:
// the close of the song before is its first stage, from the first pass on,
// then the open's stages; the dialog shows at every pass until the open
// ends, and its bar never goes back.
TEST(SessionClose, AnOpenOverASongShowsOneDialogFromTheClosesStartToTheOpensEnd)
{
    constexpr int kClips = 1000;
    ManyClips song(kClips, 100);
    ASSERT_FALSE(song.file.isEmpty());
    SessionController* session = song.session();
    const std::vector<SeenAtPass> passes =
        seenWhile(song, [&] { return session->busy(); }, [&] { session->openSession(song.file); });
    ASSERT_TRUE(session->loaded()) << song.song.dialogs.lastText().toStdString();
    EXPECT_EQ(song.clips(), size_t(kClips + 1)) << "the clips and the preview clip";
    ASSERT_FALSE(passes.empty());
    size_t closingPasses = 0;
    size_t lastClosing = 0;
    for (size_t i = 0; i < passes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(passes[i].dialog) << "a pass without the dialog";
        if (passes[i].text == "Closing Song.vns") {
            ++closingPasses;
            lastClosing = i;
            EXPECT_EQ(closingPasses, i + 1) << "the close named after the open began";
        } else {
            EXPECT_TRUE(passes[i].text.startsWith("Opening Song.vns: ")) << passes[i].text.toStdString();
            EXPECT_FALSE(passes[i].closing) << "the open named while the song closed";
        }
        if (i > 0)
            EXPECT_GE(passes[i].progress, passes[i - 1].progress) << "the progress went back";
    }
    EXPECT_GE(closingPasses, 2u) << "passes while the song closed";
    EXPECT_LT(lastClosing + 1, passes.size()) << "no pass while the song opened";
    EXPECT_LE(passes[lastClosing].progress, SessionController::kCloseShare);
    EXPECT_FALSE(session->showProgressDialog());
    EXPECT_FALSE(session->busy());
}

// A quit (a termination signal) while a song's clips go, at a New or at the
// close an open begins with: the close stops at its next step, no clip goes
// after it, no new session is made nor the song opened, and nobody is asked
// or told anything; no session operation starts after it.
TEST(SessionClose, AQuitDuringACloseStopsItAtItsNextStep)
{
    constexpr int kClips = 1000;
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "the close of an open" : "New");
        ManyClips song(kClips, 100);
        ASSERT_FALSE(song.file.isEmpty());
        SessionController* session = song.session();
        song.song.dialogs.shown.clear();
        QSignalSpy loading(session, &SessionController::isLoadingSessionChanged);
        size_t clipsAtQuit = 0;
        atEveryPass(
            [&] {
                if (clipsAtQuit == 0 && session->isClosingSession() && song.clips() < size_t(kClips + 1)) {
                    clipsAtQuit = song.clips();
                    session->stopOpening();
                }
            },
            [&] {
                if (open)
                    session->openSession(song.file);
                else
                    session->onNewSession();
            });
        ASSERT_GT(clipsAtQuit, 1u) << "the close never let the loop run while the clips went";
        EXPECT_EQ(song.clips(), clipsAtQuit) << "clips that went after the quit";
        EXPECT_FALSE(session->isClosingSession());
        EXPECT_EQ(loading.count(), 0) << "the song was opened after the quit";
        EXPECT_FALSE(session->loaded());
        EXPECT_TRUE(song.song.dialogs.shown.isEmpty()) << song.song.dialogs.lastText().toStdString();
        QSignalSpy reset(session, &SessionController::sessionWillBeReset);
        session->onNewSession();
        session->openSession(song.file);
        EXPECT_EQ(reset.count(), 0) << "a session operation after the quit";
    }
}

// What changes the song while it is saved (a recording's clip, a
// controller's fader: the window takes no input then, but these come on
// their own) may have missed the file: the save is whole, and the song
// stays modified, so that a close still asks. A save during which nothing
// changed leaves it clean.
TEST(SessionSave, AChangeWhileTheSongIsSavedLeavesItModified)
{
    struct Case
    {
        const char* what;
        /// The change, made at one pass of the save's event loop.
        std::function<void(SessionRig&, Property* fader)> change;
        bool modified;
        /// Done before the save.
        std::function<void(SessionRig&)> before = [](SessionRig&) {};
    };
    const Case cases[] = {
        {"nothing", [](SessionRig&, Property*) {}, false},
        {"an edit", [](SessionRig& rig, Property*) { rig.addEffect("during"); }, true},
        {"a watched fader", [](SessionRig&, Property* fader) { controllers::setInteger(fader, 7); }, true},
        {"an undo", [](SessionRig& rig, Property*) { rig.undo.undo(); }, true},
        {"a redo", [](SessionRig& rig, Property*) { rig.undo.redo(); }, true,
         [](SessionRig& rig) {
             rig.addEffect("undone");
             rig.undo.undo();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChangedSong song(20);
        ASSERT_FALSE(song.file.isEmpty());
        c.before(song.rig);
        qel::refptr<Property> fader = song.rig.map->createProperty(
            "/Client/Probe/Fader", IntegerTranslator::createInitialState(0, 0, 100), true);
        song.rig.undo.watchProperty(fader.get());
        SessionController* session = song.rig.session.get();
        bool changed = false;
        bool saved = false;
        int passes = 0;
        atEveryPass(
            [&] {
                // Once the song is being written: not at the first pass, as
                // the dialog shows, before it is.
                if (changed || !session->isSaving() || ++passes < 3)
                    return;
                changed = true;
                c.change(song.rig, fader.get());
            },
            [&] { saved = session->onSaveSession(); });
        ASSERT_TRUE(changed) << "the save never let the loop run";
        EXPECT_TRUE(saved);
        EXPECT_EQ(song.rig.undo.isModified(), c.modified);
        EXPECT_EQ(session->isModified(), c.modified);
        song.rig.undo.unregisterProperty(fader.get());
    }
}

// Ctrl+Q or the window's close while a song is saved: nothing is asked
// inside the save, which goes on; once it is over the window is closed
// again, as a close then would be: after a whole save it closes without a
// question; after a failed one (the song's folder taken away meanwhile) the
// user has read why, naming the file, and is asked as at any close of a
// changed song.
TEST(SessionSave, ClosingTheWindowDuringASaveAsksNothingAndClosesItOnceTheSaveIsOver)
{
    struct Case
    {
        const char* name;
        bool folderGoes;
    };
    const Case cases[] = {{"the save ends whole", false}, {"the save fails", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangedSong song(20);
        ASSERT_FALSE(song.file.isEmpty());
        SessionController* session = song.rig.session.get();
        const QByteArray expected = song.document();
        const QString folder = QFileInfo(song.file).absolutePath();
        QSignalSpy closeAgain(session, &SessionController::closeWanted);
        bool closed = false;
        bool accepted = true;
        QStringList askedThen;
        bool saved = false;
        atEveryPass(
            [&] {
                if (closed || !session->isSaving())
                    return;
                closed = true;
                QCloseEvent close;
                session->onAppIsAboutToClose(&close);
                accepted = close.isAccepted();
                askedThen = song.rig.dialogs.kinds();
                if (c.folderGoes)
                    QDir().rename(folder, folder + ".gone");
            },
            [&] { saved = session->onSaveSession(); });
        ASSERT_TRUE(closed) << "the save never let the loop run";
        EXPECT_FALSE(accepted) << "the window closed under the save";
        EXPECT_TRUE(askedThen.isEmpty()) << "asked inside the save: " << askedThen.join(' ').toStdString();
        EXPECT_EQ(saved, !c.folderGoes);
        EXPECT_EQ(closeAgain.count(), 0) << "closed again before the save's caller had its answer";
        if (c.folderGoes) {
            EXPECT_EQ(song.rig.dialogs.kinds(), QStringList{"message"});
            EXPECT_TRUE(song.rig.dialogs.lastText().contains(song.file)) << song.rig.dialogs.lastText().toStdString();
            EXPECT_TRUE(song.rig.undo.isModified());
        } else {
            EXPECT_TRUE(song.rig.dialogs.shown.isEmpty()) << song.rig.dialogs.lastText().toStdString();
            EXPECT_TRUE(holds(song.file, expected));
            EXPECT_TRUE(song.rig.undo.isClean());
        }

        // The window closes again once the save is over: at the next pass
        // of the loop, which delivers what the save queued.
        QCoreApplication::processEvents();
        ASSERT_EQ(closeAgain.count(), 1) << "times the window was closed again";
        song.rig.dialogs.shown.clear();
        QCloseEvent again;
        session->onAppIsAboutToClose(&again);
        // The scripted answer to the prompt: Cancel.
        EXPECT_EQ(again.isAccepted(), !c.folderGoes);
        EXPECT_EQ(song.rig.dialogs.kinds(), c.folderGoes ? QStringList{"warning"} : QStringList());
    }
}

// The close of a song of many clips takes each clip out of the clip node's
// list without a walk of the clips listed before it (the clips go from the
// end of the list; a walk from its start for each stepped over n squared
// entries).
TEST(SessionClose, TheClipsOfAClosingSongLeaveWithoutAWalkOfThoseLeft)
{
    constexpr int kClips = 1000;
    ManyClips song(kClips, 1);
    ASSERT_FALSE(song.file.isEmpty());
    const uint64_t before = qel::Node::removalSteps();
    song.session()->onNewSession();
    ASSERT_EQ(song.clips(), 1u) << "the preview clip alone";
    EXPECT_LE(qel::Node::removalSteps() - before, uint64_t(kClips))
        << "list entries stepped over while " << kClips << " clips went";
}

TEST_F(SessionTest, RequestSessionSaving)
{
    Property* request = rig.map->property("/Client/Session/RequestSessionSaving").get();
    // Untitled: Save As.
    SessionRig::setOn(request, true);
    EXPECT_EQ(rig.dialogs.kinds(), QStringList{"save"});
    EXPECT_FALSE(SessionRig::isOn(request));
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Asked.vns")));
    // Titled and clean: nothing; modified: the prompt.
    rig.dialogs.shown.clear();
    SessionRig::setOn(request, true);
    EXPECT_TRUE(rig.dialogs.shown.isEmpty());
    rig.addEffect("x");
    rig.dialogs.warningAnswers << Answer::ThirdButton;
    SessionRig::setOn(request, true);
    EXPECT_EQ(rig.dialogs.kinds(), QStringList{"warning"});
    EXPECT_FALSE(SessionRig::isOn(request));
}

TEST_F(SessionTest, AnotherInstanceAndFileOpenEventsOpenSessions)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Sent.vns")));
    const QString sent = rig.session->sessionFileName();
    rig.session->onNewSession();

    rig.dialogs.activations = 0;
    rig.session->instanceWantsToLoadASession(sent);
    EXPECT_EQ(rig.session->sessionFileName(), sent);
    EXPECT_EQ(rig.dialogs.activations, 1);

    rig.session->onNewSession();
    rig.session->instanceWantsToLoadASession(QString());
    EXPECT_TRUE(rig.session->sessionFileName().isEmpty()) << "an empty path opens nothing";

    QFileOpenEvent event(sent);
    EXPECT_TRUE(QCoreApplication::sendEvent(QCoreApplication::instance(), &event));
    EXPECT_EQ(rig.session->sessionFileName(), sent);
}

TEST(SessionRecent, TheRecentList)
{
    SessionRig rig;
    rig.build();
    QDir().mkpath(rig.dir.filePath("Music"));
    rig.dialogs.saveAnswers << rig.dir.filePath("Music/Seed.vns");
    ASSERT_TRUE(rig.session->onSaveSessionAs());
    const QString seed = rig.session->sessionFileName();
    rig.session = nullptr;
    // Entries of an earlier run: one file is gone, keys up to 9.
    QStringList files;
    QDir().mkpath(rig.dir.filePath("Recent"));
    for (int n = 0; n < 10; ++n) {
        files << rig.dir.filePath(QString("Recent/S%1.vns").arg(n));
        ASSERT_TRUE(QFile::copy(seed, files.last()));
    }
    {
        QSettings settings;
        for (int n = 0; n < 10; ++n)
            settings.setValue(QString("Recent%1").arg(n), n == 3 ? rig.dir.filePath("Gone.vns") : files.at(n));
    }
    rig.build();
    QStringList expected = files;
    expected.removeAt(3);
    EXPECT_EQ(rig.session->recentSessions(), expected) << "Recent0 first, missing files left out";
    EXPECT_EQ(controllers::entries(rig.map->property("/Client/Session/RecentSessions").get()), expected);

    // An index outside the list is refused.
    rig.dialogs.shown.clear();
    rig.session->onRecentSessionPressed(9);
    rig.session->onRecentSessionPressed(-1);
    EXPECT_TRUE(rig.session->sessionFileName().isEmpty());
    EXPECT_TRUE(rig.dialogs.shown.isEmpty());

    // Opening an entry takes it off the list; closing puts it in front.
    rig.session->onRecentSessionPressed(2);
    EXPECT_EQ(rig.session->sessionFileName(), files.at(2));
    EXPECT_FALSE(rig.session->recentSessions().contains(files.at(2)));
    rig.session->onCloseSession();
    EXPECT_EQ(rig.session->recentSessions().first(), files.at(2));
    EXPECT_EQ(rig.session->recentSessions().size(), 9);

    // The list is written back, and keys past its end are removed.
    rig.session = nullptr;
    QSettings settings;
    for (int n = 0; n < 9; ++n)
        EXPECT_FALSE(settings.value(QString("Recent%1").arg(n)).toString().isEmpty()) << n;
    EXPECT_FALSE(settings.contains("Recent9"));
}

TEST(SessionRecent, AnEleventhDropsTheOldestAndAKnownOneMovesToTheFront)
{
    SessionRig rig;
    rig.build();
    QDir().mkpath(rig.dir.filePath("Music"));
    QStringList names;
    for (int n = 0; n < 11; ++n) {
        rig.dialogs.saveAnswers << rig.dir.filePath(QString("Music/T%1.vns").arg(n));
        rig.session->onNewSession();
        ASSERT_TRUE(rig.session->onSaveSessionAs());
        names.prepend(rig.session->sessionFileName());
    }
    rig.session->onNewSession();
    EXPECT_EQ(rig.session->recentSessions(), names.mid(0, 10));
    rig.session->openSession(names.at(4));
    rig.session->onCloseSession();
    QStringList moved = names.mid(0, 10);
    moved.move(4, 0);
    EXPECT_EQ(rig.session->recentSessions(), moved);
}

TEST_F(SessionTest, DemosAreCopiedIntoAFolderOfTheirOwnAndOnlyListedOnesLoad)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    rig.addEffect("Demo sound");
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Demo.vns")));
    const QString demoFolder = rig.dir.filePath("Demos/Jazz");
    QDir().mkpath(demoFolder + "/Audio Files");
    QFile::copy(rig.session->sessionFileName(), demoFolder + "/Jazz.vns");
    rig.dir.writeFile("Demos/Jazz/Audio Files/a.wav", "RIFF");
    rig.session->onNewSession();
    rig.session->setDemoFolder(rig.dir.filePath("Demos"));
    const QString demo = QFileInfo(demoFolder + "/Jazz.vns").absoluteFilePath();

    // Not listed: refused, nothing copied or removed.
    const QString victim = QDir::tempPath() + "/Jazz";
    const bool victimExisted = QFileInfo::exists(victim);
    rig.setText("/Client/Session/LoadDemoSession", rig.dir.filePath("Music/Demo.vnsp/Demo.vns"));
    EXPECT_TRUE(rig.text("/Client/Session/LoadDemoSession").isEmpty());
    EXPECT_TRUE(rig.session->sessionFileName().isEmpty());

    rig.setText("/Client/Session/LoadDemoSession", demo);
    const QString copy = rig.session->sessionFileName();
    EXPECT_TRUE(rig.session->loaded());
    EXPECT_TRUE(rig.session->isDemoCopy());
    EXPECT_TRUE(copy.endsWith("/Jazz/Jazz.vns"));
    EXPECT_FALSE(copy.startsWith(QDir::tempPath() + "/Jazz/")) << "a folder of this run's own";
    EXPECT_TRUE(QFileInfo(QFileInfo(copy).absolutePath() + "/Audio Files/a.wav").isFile());
    EXPECT_EQ(QFileInfo::exists(victim), victimExisted);
    EXPECT_TRUE(rig.undo.isClean());

    // Save on a demo copy asks for a name; the dialog folder has not moved
    // into the temporary folder.
    rig.dialogs.shown.clear();
    EXPECT_FALSE(rig.session->onSaveSession());
    EXPECT_EQ(rig.dialogs.kinds(), QStringList{"save"});
    EXPECT_FALSE(rig.session->dialogFolder().absolutePath().startsWith(QFileInfo(copy).absolutePath()));

    // Loaded again: the copy is made afresh.
    QFile::remove(QFileInfo(copy).absolutePath() + "/Audio Files/a.wav");
    rig.dir.writeFile("Demos/Jazz/Audio Files/b.wav", "RIFF");
    rig.setText("/Client/Session/LoadDemoSession", demo);
    EXPECT_TRUE(QFileInfo(QFileInfo(copy).absolutePath() + "/Audio Files/b.wav").isFile());
    EXPECT_TRUE(QFileInfo(QFileInfo(copy).absolutePath() + "/Audio Files/a.wav").isFile());
}

TEST_F(SessionTest, DemoSessionsComeFromTheContent)
{
    QDir().mkpath(rig.dir.filePath("Music"));
    rig.addEffect("From the content");
    ASSERT_TRUE(saveAs(rig.dir.filePath("Music/Demo.vns")));
    const QByteArray demo = readFile(rig.session->sessionFileName());
    rig.session->onNewSession();
    qel::refptr<qelVfs> vfs(new qelVfs);
    qelVfsFileEngineHandler access(vfs.get());
    ASSERT_TRUE(vfstest::ContainerBuilder()
                    .add("DemoSongs/Pop.vns", demo)
                    .add("DemoSongs/Jazz/Jazz.vns", demo)
                    .add("DemoSongs/Jazz/Audio Files/a.wav", "RIFF")
                    .add("DemoSongs/Jazz/notes.txt", "x")
                    .write(rig.dir.filePath("Demos.vfsb")));
    ASSERT_TRUE(vfs->addContainer(rig.dir.filePath("Demos.vfsb")));
    rig.session->setDemoFolder(SessionController::kDemoFolder);
    const QStringList demos = controllers::entries(rig.map->property("/Client/Session/DemoSessions").get());
    ASSERT_EQ(demos.size(), 2) << demos.join(",").toStdString();
    for (const QString& path : demos)
        EXPECT_TRUE(path.startsWith("vfs:")) << path.toStdString();
    const QString jazz = demos.filter("Jazz.vns").value(0);
    rig.setText("/Client/Session/LoadDemoSession", jazz);
    EXPECT_TRUE(rig.session->loaded());
    EXPECT_TRUE(rig.session->isDemoCopy());
    const QString copy = QFileInfo(rig.session->sessionFileName()).absolutePath();
    EXPECT_TRUE(copy.endsWith("/Jazz")) << copy.toStdString();
    EXPECT_TRUE(QFileInfo(copy + "/Audio Files/a.wav").isFile());
    EXPECT_EQ(rig.instrumentIds().size(), 2) << "the default instrument and the demo's effect";
}
