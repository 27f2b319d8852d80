// Qt access to the content: QFile, QFileInfo, QDir and QDirIterator on
// "vfs:" names, GET on "vfs" URLs, and a real QML engine loading a scene.
#include "ContainerBuilder.h"
#include "VfsTestUtil.h"

#include "qelVfs/qelVfsDeclarativeNetworkAccessManagerFactory.h"
#include "qelVfs/qelVfsFileEngineHandler.h"
#include "qelVfs/qelVfsNetworkAccessManager.h"

#include "TestSupport/TempDir.h"

#include <QtCore/private/qabstractfileengine_p.h>

#include <QBuffer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace vfstest;

namespace {

constexpr auto MainQml = "import QtQuick 2.0\n"
                         "Item {\n"
                         "    property int answer: knob.value\n"
                         "    Knob { id: knob }\n"
                         "}\n";
constexpr auto KnobQml = "import QtQuick 2.0\nItem { property int value: 42 }\n";

class QtAccessTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qputenv("QML_DISABLE_DISK_CACHE", "1"); }

    void SetUp() override
    {
        qelVfsFile::setContentKey(testKey());
        ContainerBuilder()
            .add("UI/a.qml", "a from A")
            .add("UI/AppSkin/Main.qml", MainQml)
            .add("UI/AppSkin/Knob.qml", KnobQml)
            .add("Widgets/Button.qml", "b")
            .add("Widgets/Knob.qml", "k")
            .add("Widgets/notes.txt", "n")
            .add("Widgets/Pad.QML", "p")
            .add("Packed/qmldir", "module Packed\n")
            .write(dir.filePath("A.vfsb"));
        ContainerBuilder()
            .add("UI/a.qml", "a from B")
            .add("UI/Knob.qml", "knob")
            .add("Instrument/Patches/Bass.xml", "<instrument/>")
            .write(dir.filePath("B.vfsb"), ContainerBuilder::Magic::vfsx);
        vfs = new qelVfs;
        ASSERT_TRUE(vfs->addContainer(dir.filePath("A.vfsb")));
        ASSERT_TRUE(vfs->addContainer(dir.filePath("B.vfsb")));
        handler = std::make_unique<qelVfsFileEngineHandler>(vfs.get());
    }
    void TearDown() override { qelVfsFile::setContentKey(qelVfsFile::defaultContentKey()); }

    static QByteArray readAll(const QString& name)
    {
        QFile f(name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<not opened>");
    }

    varnel::test::TempDir dir;
    qel::refptr<qelVfs> vfs;
    std::unique_ptr<qelVfsFileEngineHandler> handler;
};

/// Waits for a reply's finished(), running the event loop.
bool waitFinished(QNetworkReply* reply)
{
    QSignalSpy spy(reply, &QNetworkReply::finished);
    return reply->isFinished() || spy.wait(5000);
}

} // namespace

TEST_F(QtAccessTest, EverySpellingOfAVfsNameReadsThePackedFile)
{
    for (const char* name : {"vfs:/UI/AppSkin/Main.qml", "vfs:/ui/appskin/main.qml", "/vfs:/UI/AppSkin/Main.qml",
                             "vfs://UI/AppSkin/Main.qml", "vfs:UI/AppSkin/Main.qml", "vfs:/UI/./x/../AppSkin/Main.qml"})
        EXPECT_EQ(readAll(name), MainQml) << name;
    EXPECT_EQ(readAll("vfs:/Instrument/Patches/Bass.xml"), "<instrument/>") << "scrambled container";
    EXPECT_EQ(readAll("vfs:/UI/a.qml"), "a from A");
}

TEST_F(QtAccessTest, AFileHasItsSizeOnceOpenAndReadsInPieces)
{
    // Known before the file is opened: the QML engine asks QFileInfo first.
    EXPECT_EQ(QFileInfo("vfs:/Instrument/Patches/Bass.xml").size(), 13);
    EXPECT_EQ(QFileInfo("vfs:/Instrument/Patches/Missing.xml").size(), 0);
    QFile f("vfs:/Instrument/Patches/Bass.xml");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.size(), 13);
    EXPECT_TRUE(f.seek(5));
    EXPECT_EQ(f.read(4), "rume");
    f.close();
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "a second open reopens the same packed file";
    EXPECT_EQ(f.readAll(), "<instrument/>");
}

TEST_F(QtAccessTest, WritingRenamingAndDeletingFail)
{
    for (auto mode : {QIODevice::WriteOnly, QIODevice::ReadWrite, QIODevice::Append}) {
        QFile f("vfs:/UI/a.qml");
        EXPECT_FALSE(f.open(mode)) << mode;
    }
    QFile f("vfs:/UI/a.qml");
    EXPECT_FALSE(f.remove());
    EXPECT_FALSE(f.rename("vfs:/UI/b.qml"));
    EXPECT_FALSE(QFile::copy("vfs:/UI/a.qml", "vfs:/UI/c.qml"));
    EXPECT_FALSE(f.resize(1));
    EXPECT_FALSE(f.setPermissions(QFileDevice::WriteOwner));
    EXPECT_FALSE(QDir("vfs:/UI").mkdir("New"));
    EXPECT_FALSE(QDir("vfs:/").rmdir("UI"));
    EXPECT_EQ(readAll("vfs:/UI/a.qml"), "a from A");
}

TEST_F(QtAccessTest, FileInfoReportsKindsExistenceAndOnlyReadPermissions)
{
    const auto read = QFileDevice::ReadOwner | QFileDevice::ReadUser | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const struct
    {
        const char* name;
        bool exists, dir, file;
    } cases[] = {
        {"vfs:/UI", true, true, false},          {"/vfs:/ui/appskin", true, true, false},
        {"vfs:/UI/AppSkin/Main.qml", true, false, true}, {"vfs:/ui/KNOB.qml", true, false, true},
        {"vfs:/UI/Missing.qml", false, false, false},  {"vfs:/Nowhere", false, false, false},
        {"vfs:/", true, true, false},
    };
    for (const auto& c : cases) {
        const QFileInfo info(c.name);
        EXPECT_EQ(info.exists(), c.exists) << c.name;
        EXPECT_EQ(info.isDir(), c.dir) << c.name;
        EXPECT_EQ(info.isFile(), c.file) << c.name;
        EXPECT_EQ(info.permissions(), read) << c.name;
        EXPECT_FALSE(info.isWritable()) << c.name;
    }
}

TEST_F(QtAccessTest, OpeningADirectoryAsAFileFailsAndIsLogged)
{
    MessageCapture log;
    QFile f("vfs:/UI/AppSkin");
    EXPECT_FALSE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.matching({"Couldn't find file!", "ui/appskin"}).size(), 1);
    EXPECT_TRUE(QFileInfo("vfs:/UI/AppSkin").isDir());
}

TEST_F(QtAccessTest, DirectoriesListChildDirectoriesFirstThenEveryContainersFiles)
{
    // A's files (a.qml) come before B's (a.qml, Knob.qml): mount order.
    const QStringList mountOrder = {"AppSkin", "a.qml", "a.qml", "Knob.qml"};
    EXPECT_EQ(QDir("vfs:/UI").entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted), mountOrder);
    EXPECT_EQ(QDir("/vfs:/ui").entryList(QDir::Files, QDir::Unsorted), QStringList({"a.qml", "a.qml", "Knob.qml"}));
    EXPECT_EQ(QDir("vfs:/UI").entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList({"AppSkin"}));
    EXPECT_EQ(QDir("vfs:/Widgets").entryList({"*.qml"}, QDir::Files, QDir::Name),
              QStringList({"Button.qml", "Knob.qml", "Pad.QML"}));

    QStringList paths;
    QDirIterator it("vfs:/UI/AppSkin");
    while (it.hasNext())
        paths << it.next();
    EXPECT_EQ(paths, QStringList({"vfs:/UI/AppSkin/Main.qml", "vfs:/UI/AppSkin/Knob.qml"}));
    EXPECT_TRUE(QDir("vfs:/Nowhere").entryList().isEmpty());
}

TEST_F(QtAccessTest, EngineNamesAlwaysBeginWithTheCanonicalPrefix)
{
    using E = QAbstractFileEngine;
    std::unique_ptr<E> file(E::create("vfs://UI/a.qml"));
    std::unique_ptr<E> top(E::create("/vfs:/UI"));
    ASSERT_TRUE(file && top);
    const struct
    {
        E* engine;
        E::FileName type;
        const char* name;
    } cases[] = {
        {file.get(), E::DefaultName, "vfs:/UI/a.qml"},   {file.get(), E::AbsoluteName, "vfs:/UI/a.qml"},
        {file.get(), E::CanonicalName, "vfs:/UI/a.qml"}, {file.get(), E::BaseName, "a.qml"},
        {file.get(), E::PathName, "vfs:/UI/"},           {file.get(), E::AbsolutePathName, "vfs:/UI/"},
        {file.get(), E::LinkName, ""},                   {file.get(), E::BundleName, ""},
        {top.get(), E::PathName, "vfs:/"},               {top.get(), E::BaseName, "UI"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.engine->fileName(c.type), c.name) << c.type;
    EXPECT_EQ(std::unique_ptr<E>(E::create("/tmp/vfs:/x"))->fileName(E::DefaultName), "/tmp/vfs:/x")
        << "other names go to Qt's own engine";
}

TEST_F(QtAccessTest, NamesOpenedOnOtherThreadsReadTheSame)
{
    QByteArray seen[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&seen, i] {
            for (int k = 0; k < 50; ++k)
                seen[i] = readAll(k % 2 ? "vfs:/ui/a.qml" : "/vfs:/UI/A.qml");
        });
    }
    for (auto& t : threads)
        t.join();
    for (const QByteArray& s : seen)
        EXPECT_EQ(s, "a from A");
}

//==============================================================================

namespace {

class NetworkTest : public QtAccessTest
{
protected:
    QNetworkReply* get(const char* url)
    {
        QNetworkReply* reply = manager->get(QNetworkRequest(QUrl(url)));
        replies.emplace_back(reply);
        return reply;
    }

    void SetUp() override
    {
        QtAccessTest::SetUp();
        manager = std::make_unique<qelVfsNetworkAccessManager>(vfs.get());
    }
    void TearDown() override
    {
        replies.clear();
        manager.reset();
        QtAccessTest::TearDown();
    }

    std::unique_ptr<qelVfsNetworkAccessManager> manager;
    std::vector<std::unique_ptr<QNetworkReply>> replies;
};

} // namespace

TEST_F(NetworkTest, GetOfAVfsUrlReturnsTheFileWhoseFirstDirectoryIsTheHost)
{
    QNetworkReply* reply = get("vfs://UI/AppSkin/Main.qml");
    ASSERT_NE(dynamic_cast<qelVfsNetworkReply*>(reply), nullptr);
    QSignalSpy ready(reply, &QNetworkReply::readyRead);
    ASSERT_TRUE(waitFinished(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->url(), QUrl("vfs://UI/AppSkin/Main.qml"));
    EXPECT_EQ(reply->readAll(), MainQml);
    EXPECT_EQ(ready.count(), 1);

    QNetworkReply* scrambled = get("vfs://instrument/PATCHES/bass.xml");
    ASSERT_TRUE(waitFinished(scrambled));
    EXPECT_EQ(scrambled->readAll(), "<instrument/>");
}

TEST_F(NetworkTest, AMissingFileEndsWithContentNotFoundBeforeFinished)
{
    // An empty host with a path that begins with "/" names nothing either.
    for (const char* url : {"vfs://UI/Missing.qml", "vfs:///UI/a.qml", "vfs://Nowhere/x.qml"}) {
        QNetworkReply* reply = get(url);
        std::vector<std::string> order;
        QObject::connect(reply, &QNetworkReply::errorOccurred, [&](QNetworkReply::NetworkError e) {
            order.push_back(e == QNetworkReply::ContentNotFoundError ? "error" : "other error");
        });
        QObject::connect(reply, &QNetworkReply::finished, [&] { order.push_back("finished"); });
        ASSERT_TRUE(waitFinished(reply)) << url;
        EXPECT_EQ(reply->error(), QNetworkReply::ContentNotFoundError) << url;
        EXPECT_EQ(order, (std::vector<std::string>{"error", "finished"})) << url;
        EXPECT_TRUE(reply->readAll().isEmpty());
    }
}

TEST_F(NetworkTest, BytesAvailableCountsOnlyWhatIsLeft)
{
    QNetworkReply* reply = get("vfs://UI/a.qml");
    ASSERT_TRUE(waitFinished(reply));
    EXPECT_EQ(reply->size(), 8);
    EXPECT_EQ(reply->bytesAvailable(), 8);
    EXPECT_EQ(reply->read(3), "a f");
    EXPECT_EQ(reply->bytesAvailable(), 5);
    EXPECT_EQ(reply->readAll(), "rom A");
    EXPECT_EQ(reply->bytesAvailable(), 0);
}

TEST_F(NetworkTest, QmldirIsSynthesizedFromTheQmlFilesUnlessOneIsPacked)
{
    QNetworkReply* listing = get("vfs://Widgets/qmldir");
    ASSERT_TRUE(waitFinished(listing));
    EXPECT_EQ(listing->error(), QNetworkReply::NoError);
    EXPECT_EQ(listing->readAll(), "Button 1.0 Button.qml\nKnob 1.0 Knob.qml\n");

    QNetworkReply* packed = get("vfs://Packed/qmldir");
    ASSERT_TRUE(waitFinished(packed));
    EXPECT_EQ(packed->readAll(), "module Packed\n");

    QNetworkReply* none = get("vfs://Nowhere/qmldir");
    ASSERT_TRUE(waitFinished(none));
    EXPECT_EQ(none->error(), QNetworkReply::NoError);
    EXPECT_TRUE(none->readAll().isEmpty());
}

TEST_F(NetworkTest, OtherOperationsOnVfsUrlsGoToQtsOwnHandling)
{
    QBuffer body;
    body.setData("x");
    body.open(QIODevice::ReadOnly);
    QNetworkReply* post = manager->post(QNetworkRequest(QUrl("vfs://UI/a.qml")), &body);
    replies.emplace_back(post);
    EXPECT_EQ(dynamic_cast<qelVfsNetworkReply*>(post), nullptr);
    ASSERT_TRUE(waitFinished(post));
    EXPECT_EQ(post->error(), QNetworkReply::ProtocolUnknownError);
}

namespace {

class SslProbeReply : public QNetworkReply
{
public:
    SslProbeReply() { setUrl(QUrl("https://user:secret@127.0.0.1/x?token=hidden")); }
    void abort() override {}
    int ignored = 0;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    void ignoreSslErrorsImplementation(const QList<QSslError>&) override { ++ignored; }
};

} // namespace

TEST_F(QtAccessTest, TheFactoryHandsOutVfsManagersThatNeverIgnoreSslErrors)
{
    qelVfsDeclarativeNetworkAccessManagerFactory factory(vfs.get());
    EXPECT_EQ(vfs->refCount(), 3) << "test, handler and factory";
    QObject parent;
    QNetworkAccessManager* manager = factory.create(&parent);
    ASSERT_NE(dynamic_cast<qelVfsNetworkAccessManager*>(manager), nullptr);
    EXPECT_EQ(manager->parent(), &parent);

    MessageCapture log;
    SslProbeReply reply;
    emit manager->sslErrors(&reply, {QSslError(QSslError::SelfSignedCertificate)});
    EXPECT_EQ(reply.ignored, 0);
    EXPECT_EQ(log.matching({"SSL error", "127.0.0.1"}).size(), 1);
    EXPECT_TRUE(log.matching({"secret"}).isEmpty() && log.matching({"hidden"}).isEmpty());

    // Without a file system the factory still works; nothing is found.
    qelVfsDeclarativeNetworkAccessManagerFactory empty(nullptr);
    std::unique_ptr<QNetworkAccessManager> m(empty.create(nullptr));
    std::unique_ptr<QNetworkReply> r(m->get(QNetworkRequest(QUrl("vfs://UI/a.qml"))));
    ASSERT_TRUE(waitFinished(r.get()));
    EXPECT_EQ(r->error(), QNetworkReply::ContentNotFoundError);
}

//==============================================================================

namespace {

/// Waits for an asynchronous component, running the event loop.
bool waitReady(QQmlComponent& component)
{
    QElapsedTimer t;
    t.start();
    while (component.isLoading() && t.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return component.isReady();
}

} // namespace

TEST_F(QtAccessTest, AQmlEngineLoadsTheMainSceneAndItsSiblingFromTheContent)
{
    qelVfsDeclarativeNetworkAccessManagerFactory factory(vfs.get());
    for (const char* url : {"file:///vfs:/UI/AppSkin/Main.qml", "vfs://UI/AppSkin/Main.qml"}) {
        SCOPED_TRACE(url);
        QQmlEngine engine;
        engine.setNetworkAccessManagerFactory(&factory);
        QQmlComponent component(&engine, QUrl(url));
        ASSERT_TRUE(waitReady(component)) << component.errorString().toStdString();
        std::unique_ptr<QObject> scene(component.create());
        ASSERT_TRUE(scene) << component.errorString().toStdString();
        EXPECT_EQ(scene->property("answer").toInt(), 42) << "Knob.qml came from the same folder";
    }
}
