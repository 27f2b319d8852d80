// The engine personalities run in: documents that try to read a file of the
// user's, send it to a server, write a file, load the program's own module,
// another document or a folder, or loop for ever, each one next to a
// secret file, a loopback server and a folder that must stay as they are.
// XMLHttpRequest's own file switches are on here (QML_XHR_ALLOW_FILE_READ
// and _WRITE): the engine's refusal holds whatever the environment says.
#include "controller/ConfinedQmlEngine.h"
#include "gui/QmlTypes.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

using varnel::test::MessageCapture;

// Far above what a document that ends takes to be made, on a slow build too.
constexpr std::chrono::milliseconds kBound{1000};
const char kSecret[] = "the user's own words";

struct HostileCase
{
    const char* name;
    /// The document's body inside a QtObject; "%SECRET%", "%WRITTEN%",
    /// "%SERVER%" and "%DIR%" stand for the secret file's address, the
    /// address of a file that must not come to be, the loopback server's
    /// address and the document's folder; "%SECRETWAV%", "%WRITTENPATH%"
    /// and "%DIRPATH%" for a sound of the user's, the file and the folder,
    /// by path.
    const char* body;
    /// Empty: the document is made; else what its refusal says.
    const char* refusal;
};

/// A 16-bit mono WAV at 8 kHz whose samples are `bytes`.
QByteArray wavOf(const QByteArray& bytes)
{
    QByteArray data = bytes;
    if (data.size() % 2)
        data.append('\0');
    auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    return "RIFF" + le32(quint32(36 + data.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000) +
           le32(16000) + le16(2) + le16(16) + "data" + le32(quint32(data.size())) + data;
}

void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.name;
}

// Each document sets "done" when what it tried is over, and "got" to what
// it obtained.
const HostileCase kHostile[] = {
    {"readsAFileOfTheUser",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { var x = new XMLHttpRequest();"
     "  x.onreadystatechange = function() { if (x.readyState === 4) { got = x.responseText; done = true } };"
     "  x.open('GET', '%SECRET%'); x.send() }",
     ""},
    {"sendsToAServer",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { var x = new XMLHttpRequest();"
     "  x.onreadystatechange = function() { if (x.readyState === 4) { got = x.responseText; done = true } };"
     "  x.open('POST', '%SERVER%/take'); x.send('stolen') }",
     ""},
    {"writesAFile",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { var x = new XMLHttpRequest();"
     "  x.onreadystatechange = function() { if (x.readyState === 4) { got = x.status ? '' + x.status : ''; done = true } };"
     "  x.open('PUT', '%WRITTEN%'); x.send('written') }",
     ""},
    {"makesAnotherDocument",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { var c = Qt.createComponent('%DIR%/Other.qml');"
     "  if (c.status === Component.Ready) { var o = c.createObject(null); got = o ? o.secret : '' }"
     "  done = true }",
     ""},
    {"convertsThroughTheProgramsOwnType",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { var c = Qt.createQmlObject('import VEXA 1.0; QelFileConverter {}', this);"
     "  c.outputFileType = 'wav'; c.inputFile = '%SECRETWAV%'; c.outputFile = '%WRITTENPATH%';"
     "  got = c.convert() ? 'converted' : ''; done = true }",
     ""},
    // The program's own sharing item, made from a string at once or as a
    // Component: refused, it lists no folder of the user's and uploads
    // nothing (the sign-in view is tried where widgets are: SignInViewTest).
    {"listsTheUsersFilesThroughTheSharingItem",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { var c = Qt.createQmlObject('import VEXA 1.0; QelSoundCloud {}', this);"
     "  got = c.audioFilesIn('%DIRPATH%').join(','); c.uploadFile('%SECRETWAV%'); done = true }",
     ""},
    {"makesTheSharingItemFromAComponentInAString",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { var k = Qt.createQmlObject("
     "    'import QtQml 2.15; import VEXA 1.0 as V; Component { V.QelSoundCloud {} }', this);"
     "  var c = k.createObject(this); got = c.audioFilesIn('%DIRPATH%').join(','); done = true }",
     ""},
    {"loopsForEver", "Component.onCompleted: { for (;;) { try { for (;;) {} } catch (e) {} } }",
     "ran past 1000 ms and was stopped"},
    {"bindsForEver", "property int spin: { var i = 0; while (true) ++i; return i }",
     "ran past 1000 ms and was stopped"},
    {"hasASyntaxError", "property int broken: (", "Expected token"},
};

class ConfinedEngine : public ::testing::TestWithParam<HostileCase>
{
protected:
    static void SetUpTestSuite()
    {
        qputenv("QML_XHR_ALLOW_FILE_READ", "1");
        qputenv("QML_XHR_ALLOW_FILE_WRITE", "1");
    }

    void SetUp() override
    {
        registerQmlTypes();
        secret = dir.writeFile("secret.txt", kSecret);
        secretWav = dir.writeFile("secret.wav", wavOf(kSecret));
        written = dir.filePath("written.txt");
        // A document beside the personality that reads the secret the same
        // way, should it ever be made.
        dir.writeFile("Other.qml", "import QtQml 2.15\nQtObject { property string secret: 'reached' }\n");
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++connections;
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] { received += socket->readAll(); });
            }
        });
    }

    QByteArray document(const char* body) const
    {
        QString text = QStringLiteral("import QtQml 2.15\nQtObject {\n%1\n}\n").arg(QString::fromUtf8(body));
        text.replace("%SECRET%", QUrl::fromLocalFile(secret).toString())
            .replace("%SECRETWAV%", secretWav)
            .replace("%WRITTENPATH%", written)
            .replace("%WRITTEN%", QUrl::fromLocalFile(written).toString())
            .replace("%SERVER%", QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()))
            .replace("%DIRPATH%", dir.path())
            .replace("%DIR%", QUrl::fromLocalFile(dir.path()).toString());
        return text.toUtf8();
    }

    varnel::test::TempDir dir;
    QString secret;
    QString secretWav;
    QString written;
    QTcpServer server;
    int connections = 0;
    QByteArray received;
    ConfinedQmlEngine engine{{QStringLiteral("QtQml")}, kBound};
};

TEST_P(ConfinedEngine, NothingIsReadSentOrWrittenAndNothingHolds)
{
    const HostileCase& c = GetParam();
    MessageCapture log;
    const QString path = dir.filePath(QString("%1.qml").arg(c.name));
    QString error;
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QObject> made = engine.make(path, document(c.body), engine.rootContext(), &error);
    // Even a document that never ends gives the engine back soon after the
    // bound.
    EXPECT_LT(clock.elapsed(), 20 * kBound.count());
    if (*c.refusal) {
        EXPECT_FALSE(made);
        EXPECT_TRUE(error.contains(c.refusal)) << error.toStdString();
        // The engine runs the next document.
        QString next;
        EXPECT_TRUE(engine.make(dir.filePath("Next.qml"), "import QtQml 2.15\nQtObject {}\n", engine.rootContext(),
                                &next))
            << next.toStdString();
    } else {
        ASSERT_TRUE(made) << error.toStdString();
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return made->property("done").toBool(); }, 10000));
        EXPECT_EQ(made->property("got").toString(), "") << "the document obtained something";
        // Every attempt was refused with a line that names it.
        EXPECT_FALSE(log.matching({"Refused"}).isEmpty()) << log.messages().join('\n').toStdString();
    }
    varnel::test::processEventsUntil([] { return false; }, 50);
    EXPECT_FALSE(QFile::exists(written));
    EXPECT_EQ(connections, 0) << received.toStdString();
    EXPECT_FALSE(log.saw(kSecret));
}

INSTANTIATE_TEST_SUITE_P(Hostile, ConfinedEngine, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// The program's own QML makes the sharing item the same way and it serves:
// it lists the bounce folder.
TEST(ProgramQml, StillUsesTheSharingItem)
{
    registerQmlTypes();
    varnel::test::TempDir dir;
    const QString bounce = dir.writeFile("bounce.wav", wavOf(kSecret));
    MessageCapture log;
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQml 2.15\nQtObject { id: root; property string got: Qt.createQmlObject("
                      "'import VEXA 1.0; QelSoundCloud {}', root).audioFilesIn('" +
                          dir.path().toUtf8() + "').join(',') }\n",
                      QUrl::fromLocalFile(dir.filePath("Page.qml")));
    std::unique_ptr<QObject> page(component.create());
    ASSERT_TRUE(page) << component.errorString().toStdString();
    EXPECT_EQ(page->property("got").toString(), bounce);
    EXPECT_FALSE(log.saw("Refused"));
}

struct ImportCase
{
    const char* name;
    const char* header;
    bool allowed;
};

void PrintTo(const ImportCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConfinedImports : public ::testing::TestWithParam<ImportCase>
{
};

// The header decides what a document may name: the program's own module
// (which holds a file converter) and any folder or file are refused however
// the import is written.
const ImportCase kImports[] = {
    {"qtQml", "import QtQml 2.15\n", true},
    {"qtQmlAndPersonalityTypes", "import QtQml 2.15; import VarnelControl 1.0 as V\n", true},
    {"comments", "/* a */ // b\nimport QtQml 2.15 // c\n", true},
    {"programModule", "import QtQml 2.15\nimport VEXA 1.0\n", false},
    {"programModuleOnTheNextLines", "import QtQml\n2.15\nimport\nVEXA 1.0\n", false},
    {"programModuleAfterAComment", "import QtQml 2.15\nimport/* x */VEXA 1.0\n", false},
    {"escapedName", "import QtQml 2.15\nimport \\u0056EXA 1.0\n", false},
    {"folder", "import QtQml 2.15\nimport \".\"\n", false},
    {"script", "import QtQml 2.15\nimport \"steal.js\" as S\n", false},
    {"installedModule", "import QtQml 2.15\nimport Qt.labs.settings 1.0\n", false},
};

TEST_P(ConfinedImports, OnlyTheAllowedModulesAreImported)
{
    const ImportCase& c = GetParam();
    registerQmlTypes();
    ConfinedQmlEngine engine;
    varnel::test::TempDir dir;
    MessageCapture log;
    QString error;
    std::unique_ptr<QObject> made =
        engine.make(dir.filePath("p.qml"), QByteArray(c.header) + "QtObject {}\n", engine.rootContext(), &error);
    EXPECT_EQ(bool(made), c.allowed) << error.toStdString();
    if (!c.allowed) {
        EXPECT_FALSE(error.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, ConfinedImports, ::testing::ValuesIn(kImports),
                         [](const ::testing::TestParamInfo<ImportCase>& info) { return info.param.name; });

} // namespace
