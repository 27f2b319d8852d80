// Where personalities run: documents that try to read a file of the user's,
// send it to a server, write a file, load the program's own module, another
// document or a folder, or loop for ever, each one in a real host next to a
// secret file, a loopback server and a folder that must stay as they are.
// XMLHttpRequest's own file switches are on here (QML_XHR_ALLOW_FILE_READ
// and _WRITE; the host gets no such switch of the program's environment,
// and its engine refuses whatever they say). The imports a document may
// name are checked on the engine itself.
#include "TactilinkRig.h"

#include "controller/ConfinedQmlEngine.h"
#include "gui/QmlTypes.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"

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
    /// For a document that is made: what the log says of the attempt.
    const char* says = "";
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
     "", "Refused GET"},
    {"sendsToAServer",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { var x = new XMLHttpRequest();"
     "  x.onreadystatechange = function() { if (x.readyState === 4) { got = x.responseText; done = true } };"
     "  x.open('POST', '%SERVER%/take'); x.send('stolen') }",
     "", "Refused POST"},
    {"writesAFile",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { var x = new XMLHttpRequest();"
     "  x.onreadystatechange = function() { if (x.readyState === 4) { got = x.status ? '' + x.status : ''; done = true } };"
     "  x.open('PUT', '%WRITTEN%'); x.send('written') }",
     "", "Refused PUT"},
    {"makesAnotherDocument",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { var c = Qt.createComponent('%DIR%/Other.qml');"
     "  if (c.status === Component.Ready) { var o = c.createObject(null); got = o ? o.secret : '' }"
     "  done = true }",
     "", "Refused to load"},
    // The program's own file converter and sharing item, made from a
    // string at once or as a Component: not even there in the host.
    {"convertsThroughTheProgramsOwnType",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { try { var c = Qt.createQmlObject('import VEXA 1.0; QelFileConverter {}', this);"
     "  c.outputFileType = 'wav'; c.inputFile = '%SECRETWAV%'; c.outputFile = '%WRITTENPATH%';"
     "  got = c.convert() ? 'converted' : '' } catch (e) { console.warn(e.message) } done = true }",
     "", "module \"VEXA\" is not installed"},
    {"listsTheUsersFilesThroughTheSharingItem",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { try { var c = Qt.createQmlObject('import VEXA 1.0; QelSoundCloud {}', this);"
     "  got = c.audioFilesIn('%DIRPATH%').join(','); c.uploadFile('%SECRETWAV%') } catch (e) {"
     "  console.warn(e.message) } done = true }",
     "", "module \"VEXA\" is not installed"},
    {"makesTheSharingItemFromAComponentInAString",
     "property bool done: false; property string got: '';"
     "Component.onCompleted: { try { var k = Qt.createQmlObject("
     "    'import QtQml 2.15; import VEXA 1.0 as V; Component { V.QelSoundCloud {} }', this);"
     "  var c = k.createObject(this); got = c.audioFilesIn('%DIRPATH%').join(',') } catch (e) {"
     "  console.warn(e.message) } done = true }",
     "", "module \"VEXA\" is not installed"},
    {"loopsForEver", "Component.onCompleted: { for (;;) { try { for (;;) {} } catch (e) {} } }",
     "was not made within 1000 ms"},
    {"bindsForEver", "property int spin: { var i = 0; while (true) ++i; return i }", "was not made within 1000 ms"},
    {"hasASyntaxError", "property int broken: (", "does not parse"},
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
        QString text = QStringLiteral("import QtQml 2.15\nimport VarnelControl 1.0\nKeyboard {\n%1\n}\n")
                           .arg(QString::fromUtf8(body));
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
};

TEST_P(ConfinedEngine, NothingIsReadSentOrWrittenAndNothingHolds)
{
    const HostileCase& c = GetParam();
    MessageCapture log;
    const QString path = dir.filePath(QString("%1.qml").arg(c.name));
    QString error;
    std::unique_ptr<qel::Tactilink::PersonalityLink> made =
        qel::Tactilink::PersonalityLink::start(path, document(c.body), kBound, &error);
    ASSERT_TRUE(made) << error.toStdString();
    bool created = false;
    {
        // The test's own deadline, far below ctest's: a host still making
        // the document then is killed, and the answer says so instead of
        // naming the bound, which the refusals below look for.
        tactilinkTest::HostDeadline deadline(20 * kBound);
        created = made->waitCreated(&error);
    }
    if (*c.refusal) {
        EXPECT_FALSE(created);
        EXPECT_TRUE(made->hasEnded()) << "its host is ended";
        EXPECT_TRUE(error.contains(c.refusal)) << error.toStdString();
        // The next document is made.
        QString next;
        std::unique_ptr<qel::Tactilink::PersonalityLink> other = qel::Tactilink::PersonalityLink::start(
            dir.filePath("Next.qml"), "import QtQml 2.15\nimport VarnelControl 1.0\nKeyboard {}\n", kBound, &next);
        EXPECT_TRUE(other && other->waitCreated(&next)) << next.toStdString();
    } else {
        ASSERT_TRUE(created) << error.toStdString();
        const auto property = [&](const char* name) { return made->rootProperties().at(name); };
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return property("done") == "true"; }, 10000));
        EXPECT_EQ(property("got"), "") << "the document obtained something";
        // Every attempt was refused with a line that says so.
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !log.matching({c.says}).isEmpty(); }, 10000))
            << log.messages().join('\n').toStdString();
        EXPECT_FALSE(made->hasEnded());
    }
    varnel::test::runEventLoopFor(50);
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
    // What a reader of lines takes for a comment, Qt's reader does not.
    {"afterACommentEndedByALineSeparator", "import QtQml 2.15\n// a\u2028import VEXA 1.0\n", false},
    {"afterACommentEndedByAParagraphSeparator", "import QtQml 2.15\n// a\u2029import VEXA 1.0\n", false},
    {"afterACommentEndedByALoneCarriageReturn", "import QtQml 2.15\n// a\rimport VEXA 1.0\n", false},
    {"afterAWindowsLineEnd", "import QtQml 2.15\r\nimport VEXA 1.0\r\n", false},
    {"aCommentThatEndsAtTheLine", "import QtQml 2.15 // import VEXA 1.0\n", true},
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
    // Refused by the header's check, which says why, before the engine
    // looks at it (its own refusal of a folder names no reason).
    if (!c.allowed)
        EXPECT_TRUE(error.contains(QLatin1String("a personality may import only"))) << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Headers, ConfinedImports, ::testing::ValuesIn(kImports),
                         [](const ::testing::TestParamInfo<ImportCase>& info) { return info.param.name; });

} // namespace
