// The update check as a user meets it: states and status texts after each
// kind of answer of a real HTTPS server on loopback, the triggers, the
// settings file, and what is opened in the browser.

#include "qelAutoUpdate/AutoUpdateSettings.h"
#include "qelAutoUpdate/qelAutoUpdater.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/LoopbackHttpsServer.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

using namespace varnel::test;

namespace {

// The source texts given to tr(), which returns them unchanged as long as no translation is
// loaded.
const char* const kUpToDate = "Varnel is up to date";
const char* const kUnable = "Varnel is currently unable to check for updates. Please try again later.";
const char* const kIgnoredText = "No new Varnel updates are available";
const char* const kFoundText = "There is a new version of Varnel available. Click the Download Now button to open "
                               "your browser at the Varnel download page.";

QByteArray updateList(const QByteArray& entries)
{
    return "<?xml version=\"1.0\"?>\n<updates><newest>" + entries + "</newest></updates>";
}

QByteArray entry(const QByteArray& number, const QByteArray& platform = "win32", const QByteArray& inner = "")
{
    return "<version platform=\"" + platform + "\" number=\"" + number + "\">" + inner + "</version>";
}

/// Records the addresses handed to the desktop's browser.
class BrowserCapture : public QObject
{
    Q_OBJECT
public:
    // The handlers catch https and also http, file and ftp, so an address that should have been
    // refused is recorded instead of started on the desktop.
    BrowserCapture()
    {
        for (const char* scheme : {"https", "http", "file", "ftp"})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~BrowserCapture() override
    {
        // Handlers are global to the process and point at this object, so they must go with it.
        for (const char* scheme : {"https", "http", "file", "ftp"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QList<QUrl> opened;

public slots:
    // setUrlHandler finds this by its name, so it has to stay a slot that takes a QUrl.
    void open(const QUrl& url) { opened.append(url); }
};

// Each test gets its own folder, server, state tree and, after make(), updater. States are read
// and switched through the map, so the tests cover the whole way from a trigger to stateChanged
// and back.
class AutoUpdater : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << TestCertificates::instance().error().toStdString();
        TestCertificates::instance().trustAuthority();
        // listBody is read when a request comes in, so a test can set it after SetUp and even
        // after make().
        server.setHandler([this](const HttpRequest&) { return HttpReply::ok(listBody, "text/xml"); });
    }

    // The two sites have different hosts, which lets a test tell the product page from the company
    // site. settingsPath is copied at this point, so a change to it has to come before make().
    AutoUpdateConfig config() const
    {
        AutoUpdateConfig c;
        c.updateList = server.url("/updates.xml");
        c.webSite = QUrl("https://www.maker.test");
        c.companySite = QUrl("https://www.parent.test");
        c.settingsFile = settingsPath;
        // Stands in for the message box, which would block the test: the question is recorded and
        // answerYes, read at the time of the call, is the answer.
        c.askRestart = [this](QWidget*, const QString&, const QString& text) {
            questions.append(text);
            return answerYes;
        };
        return c;
    }

    // The new updater is built before the old one is deleted. A test that already has one resets
    // it first, or two AutoUpdate nodes would hang under client at the same time.
    qelAutoUpdater& make(const QString& running = "1.4.1.0")
    {
        updater = std::make_unique<qelAutoUpdater>(running, client.get(), map.get(), nullptr, config());
        return *updater;
    }

    Property* state(const char* name) const
    {
        return map->getProperty((std::string("/Client/AutoUpdate/") + name).c_str()).get();
    }
    QString text(const char* name) const { return state(name)->translator()->string(); }
    bool isOn(const char* name) const
    {
        auto* t = qobject_cast<TwoStateTranslator*>(state(name)->translator());
        return t && t->state();
    }
    // Works for the triggers too, whose translator casts to TwoStateTranslator. Observed states
    // reach stateChanged before setState returns, so a test can look at the result in the next
    // line.
    void setOn(const char* name, bool on) { qobject_cast<TwoStateTranslator*>(state(name)->translator())->setState(on); }

    /// A normal check answered by the server; false when it did not end.
    bool check()
    {
        // UpdateInProgress is already on when this returns with a request under way, so the wait
        // cannot end too early. If no request was started, it ends at once.
        updater->checkForUpdates(false);
        return processEventsUntil([this] { return !isOn("UpdateInProgress"); });
    }

    QByteArray settingsFile() const
    {
        QFile f(settingsPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Members are destroyed from the bottom up: the updater goes before the client, map and
    // factory it is built on, and the folder goes last.
    TempDir dir;
    QString settingsPath = dir.filePath("config/AutoUpdateSettings.xml");
    LoopbackHttpsServer server;
    QByteArray listBody;
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    std::unique_ptr<StateNode> client = std::make_unique<StateNode>(nullptr, "Client", map.get(), false);
    std::unique_ptr<qelAutoUpdater> updater;
    // Mutable because config() is const and its lambda appends here.
    mutable QStringList questions;
    bool answerYes = false;
};

TEST_F(AutoUpdater, NodeStatesStartAsTheFileSays)
{
    // Written before make(), since the starting values are read at construction. Auto-check is on
    // without a file, so the off state below can only come from this one.
    AutoUpdateSettings file(settingsPath);
    ASSERT_TRUE(file.writeLastCheckedDate("Mon Mar 4 10:00:00 2024"));
    ASSERT_TRUE(file.writeAutoCheckForUpdates(false));
    make();
    EXPECT_EQ(text("VersionString"), "1.4.1.0");
    EXPECT_TRUE(isOn("Allowed"));
    EXPECT_EQ(text("LastChecked"), "Mon Mar 4 10:00:00 2024");
    EXPECT_FALSE(isOn("UpdateInProgress"));
    EXPECT_FALSE(isOn("UpdateAvailable"));
    EXPECT_EQ(text("UpdateStatusInfo"), "");
    EXPECT_FALSE(isOn("AutoCheckForUpdates"));
    EXPECT_EQ(updater->metaObject()->className(), QString("qelAutoUpdater"));
}

struct ListCase
{
    const char* name;
    QByteArray body;
    const char* status;
    bool available;
    const char* signalled; ///< the version updateAvailable names, or null
    // False for an answer that is no usable list: date and file must then stay as they were.
    bool marksChecked;
};

class AutoUpdaterLists : public AutoUpdater, public ::testing::WithParamInterface<ListCase>
{
};

TEST_P(AutoUpdaterLists, AnswerGivesStatusAndStates)
{
    const ListCase c = GetParam();
    // Done for each case, though only IgnoredVersion lists 1.6.0.0. It also creates the file, so
    // that the later comparison with before has contents to compare.
    AutoUpdateSettings(settingsPath).addIgnoredVersion("1.6.0.0");
    const QByteArray before = settingsFile();
    listBody = c.body;
    make();
    QSignalSpy available(updater.get(), &qelAutoUpdater::updateAvailable);
    ASSERT_TRUE(check());
    EXPECT_EQ(text("UpdateStatusInfo"), c.status);
    EXPECT_EQ(isOn("UpdateAvailable"), c.available);
    ASSERT_EQ(available.count(), c.signalled ? 1 : 0);
    if (c.signalled)
        EXPECT_EQ(available.at(0).at(0).toString(), c.signalled);
    if (c.marksChecked) {
        EXPECT_NE(text("LastChecked"), "Never");
        EXPECT_TRUE(settingsFile().contains("<LastCheckedDate Date=\"" + text("LastChecked").toUtf8() + "\"/>"));
    } else {
        EXPECT_EQ(text("LastChecked"), "Never");
        EXPECT_EQ(settingsFile(), before);
    }
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().value(0).method, "GET");
    EXPECT_EQ(server.requests().value(0).target, "/updates.xml");
}

// Nested entities: a is 10 characters, b is 10 times a and c is 8 times b, so the number would
// grow to 800 characters. That is far from large, so kUnable shows that the document type itself
// is refused and not the size.
const QByteArray kBillionLaughs = "<?xml version=\"1.0\"?><!DOCTYPE u [<!ENTITY a \"aaaaaaaaaa\">"
                                  "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
                                  "<updates><newest><version platform=\"win32\" number=\"&c;\"/></newest></updates>";

INSTANTIATE_TEST_SUITE_P(
    Table, AutoUpdaterLists,
    ::testing::Values(
        ListCase{"EqualFirst", updateList(entry("1.4.1") + entry("1.9")), kUpToDate, false, nullptr, true},
        ListCase{"OlderThenNewer", updateList(entry("1.3") + entry("1.4.10.0") + entry("1.9")), kFoundText, true,
                 "1.4.10.0", true},
        ListCase{"OtherPlatformsSkipped", updateList(entry("1.9", "mac") + entry("1.5", "win32")), kFoundText, true,
                 "1.5", true},
        ListCase{"IgnoredVersion", updateList(entry("1.6.0.0")), kIgnoredText, false, nullptr, true},
        ListCase{"OnlyOlder", updateList(entry("1.3")), kUpToDate, false, nullptr, true},
        ListCase{"NotComparableSkipped",
                 updateList(entry("1.\xe2\x85\xab") + entry("1." + QByteArray(10 * 1024, '9'))), kUpToDate, false,
                 nullptr, true},
        ListCase{"ListEndsAtOtherElement", updateList(entry("1.3") + "<summary/>" + entry("1.9")), kUpToDate, false,
                 nullptr, true},
        ListCase{"Malformed", "<updates><newest><version", kUnable, false, nullptr, false},
        ListCase{"Garbage", "\x89PNG\r\n\x1a\n\x00\x01garbage", kUnable, false, nullptr, false},
        ListCase{"NoNewest", "<updates><version platform=\"win32\" number=\"9\"/></updates>", kUnable, false, nullptr,
                 false},
        ListCase{"DocumentType", kBillionLaughs, kUnable, false, nullptr, false},
        ListCase{"Oversized", updateList(entry("9") + "<!--" + QByteArray(300 * 1024, 'x') + "-->"), kUnable, false,
                 nullptr, false}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST_F(AutoUpdater, ResetConnectionCannotContactAndChangesNothing)
{
    server.setHandler([](const HttpRequest&) { return HttpReply::resetConnection(); });
    make();
    MessageCapture log;
    ASSERT_TRUE(check());
    EXPECT_TRUE(text("UpdateStatusInfo").startsWith("Varnel cannot contact the update server."));
    EXPECT_TRUE(text("UpdateStatusInfo").endsWith("downloaded from www.maker.test."));
    EXPECT_EQ(text("LastChecked"), "Never");
    EXPECT_FALSE(isOn("UpdateAvailable"));
    EXPECT_FALSE(QFile::exists(settingsPath));
    EXPECT_TRUE(log.saw("Auto-Update failed: \""));
}

// A server that takes the connection and then sends nothing, whether it
// holds back its answer or never completes the TLS handshake: the check
// ends after the time-out and says so, and the next check runs.
TEST_F(AutoUpdater, ASilentServerEndsTheCheckAfterTheTimeOut)
{
    // Less than a second, so the status has to round 300 ms up to 1 s while the log keeps the
    // milliseconds.
    constexpr int kTimeoutMs = 300;
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // Accepted but never read or answered, so the TLS handshake hangs. The sockets belong to
    // silent; the vector only notes them.
    std::vector<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = silent.nextPendingConnection())
            held.push_back(socket);
    });
    HttpReply never = HttpReply::ok("", "text/xml");
    never.delayMs = 3600 * 1000;
    server.setHandler([never](const HttpRequest&) { return never; });
    // First round: a finished handshake and no answer. Second round: a connection without a
    // handshake.
    for (const QUrl& list : {server.url("/updates.xml"),
                             QUrl(QStringLiteral("https://127.0.0.1:%1/updates.xml").arg(silent.serverPort()))}) {
        SCOPED_TRACE(list.toString().toStdString());
        AutoUpdateConfig c = config();
        c.updateList = list;
        c.timeoutMs = kTimeoutMs;
        updater = std::make_unique<qelAutoUpdater>("1.4.1.0", client.get(), map.get(), nullptr, c);
        MessageCapture log;
        updater->checkForUpdates(false);
        EXPECT_TRUE(isOn("UpdateInProgress"));
        ASSERT_TRUE(processEventsUntil([this] { return !isOn("UpdateInProgress"); }, 20 * kTimeoutMs));
        EXPECT_EQ(text("UpdateStatusInfo"),
                  "The update server did not answer within 1 s. Please try again later.");
        EXPECT_TRUE(log.saw("Auto-Update failed: the update server sent nothing for 300 ms"));
        EXPECT_EQ(text("LastChecked"), "Never");
        // The next check is taken without a question.
        updater->checkForUpdates(false);
        // requestFinished has cleared m_currentReply; had it stayed set, this call would have
        // asked for a restart.
        EXPECT_TRUE(isOn("UpdateInProgress"));
        EXPECT_TRUE(questions.isEmpty());
        // The second check is still running here, so this also deletes an updater with an open
        // request.
        updater.reset();
    }
}

TEST_F(AutoUpdater, CertificatesThatDoNotProveTheHostFailTheCheck)
{
    for (auto identity : {LoopbackHttpsServer::Identity::Untrusted, LoopbackHttpsServer::Identity::WrongHost}) {
        LoopbackHttpsServer impostor(identity);
        ASSERT_TRUE(impostor.start());
        // A list that would offer an update, so accepting the impostor would show in
        // UpdateAvailable.
        listBody = updateList(entry("9.0"));
        impostor.setHandler([this](const HttpRequest&) { return HttpReply::ok(listBody, "text/xml"); });
        AutoUpdateConfig c = config();
        c.updateList = impostor.url("/updates.xml");
        updater = std::make_unique<qelAutoUpdater>("1.4.1.0", client.get(), map.get(), nullptr, c);
        MessageCapture log;
        ASSERT_TRUE(check());
        EXPECT_TRUE(text("UpdateStatusInfo").startsWith("Varnel cannot contact")) << int(identity);
        EXPECT_FALSE(isOn("UpdateAvailable"));
        // The handshake fails before the request is sent, so the impostor never sees one.
        EXPECT_EQ(impostor.requestCount(), 0);
        updater.reset();
    }
}

TEST_F(AutoUpdater, OnlyAnHttpsListIsFetched)
{
    // An unset address and a plain http one take different branches in checkForUpdates and end in
    // the same status text. Nothing has to listen at the address, as nothing is sent.
    for (const QUrl& list : {QUrl(), QUrl("http://127.0.0.1:9/updates.xml")}) {
        AutoUpdateConfig c = config();
        c.updateList = list;
        updater = std::make_unique<qelAutoUpdater>("1.4.1.0", client.get(), map.get(), nullptr, c);
        QSignalSpy progress(updater.get(), &qelAutoUpdater::updateInProgress);
        updater->checkForUpdates(false);
        EXPECT_EQ(text("UpdateStatusInfo"), kUnable);
        // Without a request the one signal is false, with no true before it, and it comes before
        // checkForUpdates returns.
        ASSERT_EQ(progress.count(), 1);
        EXPECT_FALSE(progress.at(0).at(0).toBool());
        updater.reset();
    }
}

TEST_F(AutoUpdater, GatesLeaveEverythingAlone)
{
    listBody = updateList(entry("9.0"));
    make();
    QSignalSpy progress(updater.get(), &qelAutoUpdater::updateInProgress);
    // Allowed stops both kinds of check; AutoCheckForUpdates, switched off below, stops only the
    // quiet one.
    setOn("Allowed", false);
    updater->checkForUpdates(false);
    updater->checkForUpdates(true);
    setOn("Allowed", true);
    setOn("AutoCheckForUpdates", false);
    updater->checkForUpdates(true);
    QTest::qWait(50);
    EXPECT_EQ(progress.count(), 0);
    EXPECT_EQ(text("UpdateStatusInfo"), "");
    EXPECT_EQ(server.requestCount(), 0);
    // The choice reached the file, and a new run keeps it.
    EXPECT_TRUE(settingsFile().contains("<AutoCheckForUpdates State=\"No\"/>"));
    updater.reset();
    make();
    EXPECT_FALSE(isOn("AutoCheckForUpdates"));
}

TEST_F(AutoUpdater, ACheckWhileOneRunsAsksOnlyWhenNotQuiet)
{
    listBody = updateList(entry("9.0"));
    // The route answers after 400 ms, which keeps the first check running through the calls below.
    server.route("GET", "/updates.xml", [] {
        HttpReply slow = HttpReply::ok(updateList(entry("9.0")), "text/xml");
        slow.delayMs = 400;
        return slow;
    }());
    make();
    updater->checkForUpdates(false);
    ASSERT_TRUE(isOn("UpdateInProgress"));
    // Waits until the first request has arrived, so that the count of 2 at the end can only come
    // from the restart.
    ASSERT_TRUE(processEventsUntil([this] { return server.requestCount() == 1; }));
    updater->checkForUpdates(true);
    EXPECT_TRUE(questions.isEmpty());
    answerYes = false;
    updater->checkForUpdates(false);
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(questions.at(0), "Varnel is already checking for updates. Do you want to stop and restart?");
    EXPECT_TRUE(isOn("UpdateInProgress"));
    answerYes = true;
    updater->checkForUpdates(false);
    ASSERT_TRUE(processEventsUntil([this] { return !isOn("UpdateInProgress"); }));
    EXPECT_EQ(text("UpdateStatusInfo"), kFoundText);
    EXPECT_TRUE(processEventsUntil([this] { return server.requestCount() == 2; }));
}

TEST_F(AutoUpdater, CancelEndsTheCheckAndIgnoresItsReply)
{
    HttpReply slow = HttpReply::ok(updateList(entry("9.0")), "text/xml");
    slow.delayMs = 300;
    server.route("GET", "/updates.xml", slow);
    make();
    updater->checkForUpdates(false);
    setOn("CancelUpdate", true);
    EXPECT_FALSE(isOn("CancelUpdate"));
    EXPECT_FALSE(isOn("UpdateInProgress"));
    EXPECT_EQ(text("UpdateStatusInfo"), "The Varnel update check has been canceled");
    // Longer than the 300 ms delay, so a late answer would have had time to change the status.
    QTest::qWait(500);
    EXPECT_EQ(text("UpdateStatusInfo"), "The Varnel update check has been canceled");
    EXPECT_FALSE(isOn("UpdateAvailable"));
}

TEST_F(AutoUpdater, SkipIgnoresTheVersionUntilReset)
{
    listBody = updateList(entry("1.5"));
    make();
    // qOverload picks the signal; the query has the same name without the bool.
    QSignalSpy ignoredSignal(updater.get(), qOverload<bool>(&qelAutoUpdater::haveIgnoredUpdates));
    setOn("SkipUpdate", true); // nothing found yet: only the trigger resets
    EXPECT_FALSE(isOn("SkipUpdate"));
    EXPECT_FALSE(QFile::exists(settingsPath));
    ASSERT_TRUE(check());
    ASSERT_TRUE(isOn("UpdateAvailable"));
    setOn("SkipUpdate", true);
    EXPECT_FALSE(isOn("SkipUpdate"));
    EXPECT_FALSE(isOn("UpdateAvailable"));
    EXPECT_EQ(text("UpdateStatusInfo"), "Varnel version 1.5 has been ignored");
    ASSERT_EQ(ignoredSignal.count(), 1);
    EXPECT_TRUE(ignoredSignal.at(0).at(0).toBool());
    EXPECT_TRUE(updater->haveIgnoredUpdates());
    ASSERT_TRUE(check());
    EXPECT_EQ(text("UpdateStatusInfo"), kIgnoredText);
    updater->resetIgnoredUpdates();
    ASSERT_EQ(ignoredSignal.count(), 2);
    EXPECT_FALSE(ignoredSignal.at(1).at(0).toBool());
    ASSERT_TRUE(check());
    EXPECT_EQ(text("UpdateStatusInfo"), kFoundText);
    // The file as the program writes it: its type first, four spaces a level.
    const QString date = text("LastChecked");
    // AutoCheckForUpdates was never changed and so is not in the file; the emptied IgnoredUpdates
    // element remains.
    EXPECT_EQ(settingsFile(), "<!DOCTYPE AutoUpdateSettings>\n<Settings>\n    <LastCheckedDate Date=\"" + date.toUtf8()
                                  + "\"/>\n    <IgnoredUpdates/>\n</Settings>\n");
}

TEST_F(AutoUpdater, ResetWithoutAFileWritesNothing)
{
    make();
    QSignalSpy ignoredSignal(updater.get(), qOverload<bool>(&qelAutoUpdater::haveIgnoredUpdates));
    updater->resetIgnoredUpdates();
    EXPECT_EQ(ignoredSignal.count(), 0);
    EXPECT_FALSE(QFile::exists(settingsPath));
}

struct PageCase
{
    const char* name;
    QByteArray inner; ///< children of the found entry
    const char* opened; ///< null: nothing opened
};

class AutoUpdaterPages : public AutoUpdater, public ::testing::WithParamInterface<PageCase>
{
};

TEST_P(AutoUpdaterPages, DownloadOpensOnlyHttpsPagesOfConfiguredHosts)
{
    const PageCase c = GetParam();
    listBody = updateList(entry("1.5", "win32", c.inner));
    make();
    // In place before the trigger, or the address would go to the real browser.
    BrowserCapture browser;
    ASSERT_TRUE(check());
    setOn("DownloadUpdate", true);
    EXPECT_FALSE(isOn("DownloadUpdate"));
    ASSERT_EQ(browser.opened.size(), c.opened ? 1 : 0);
    if (c.opened)
        EXPECT_EQ(browser.opened.at(0), QUrl(c.opened));
}

// Besides the listed page there are three ways out: no page element gives the product page on
// webSite, a page without url the company site, and an address that is not https or not on a
// configured host the product page again. The file and http addresses are refused for their
// scheme, elsewhere.test for its host.
INSTANTIATE_TEST_SUITE_P(
    Table, AutoUpdaterPages,
    ::testing::Values(
        PageCase{"ItsPage", "<page url=\"https://www.maker.test/get/1.5\"/>", "https://www.maker.test/get/1.5"},
        PageCase{"NoPageMeansProductPage", "", "https://www.maker.test/product/varnel"},
        PageCase{"PageWithoutAddressMeansCompanySite", "<page/>", "https://www.parent.test/"},
        PageCase{"FileAddressNotOpened", "<page url=\"file:///etc/passwd\"/>", "https://www.maker.test/product/varnel"},
        PageCase{"PlainHttpNotOpened", "<page url=\"http://www.maker.test/get\"/>",
                 "https://www.maker.test/product/varnel"},
        PageCase{"ForeignHostNotOpened", "<page url=\"https://elsewhere.test/get\"/>",
                 "https://www.maker.test/product/varnel"}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

TEST_F(AutoUpdater, DownloadBeforeAnyUpdateOpensTheCompanySite)
{
    make();
    BrowserCapture browser;
    setOn("DownloadUpdate", true);
    ASSERT_EQ(browser.opened.size(), 1);
    // m_downloadPage is still null, so the company site is opened with its path set to a single
    // slash.
    EXPECT_EQ(browser.opened.at(0), QUrl("https://www.parent.test/"));
}

TEST_F(AutoUpdater, ASettingsFileThatCannotBeWrittenIsReported)
{
    // A plain file where the settings folder should be: no user, root
    // included, can write there.
    dir.writeFile("blocked", "not a folder");
    settingsPath = dir.filePath("blocked/AutoUpdateSettings.xml");
    make();
    MessageCapture log;
    // A real change, as auto-check is on without a file, so the updater tries to write.
    setOn("AutoCheckForUpdates", false);
    EXPECT_TRUE(text("UpdateStatusInfo").startsWith("Varnel could not save your update settings"));
    EXPECT_TRUE(log.saw("Auto-Update could not save"));
}

} // namespace

#include "AutoUpdaterTest.moc"
