// The QML objects of the sharing service over a client on the loopback
// server: the sign-in sequence, the user's account choices across uploads,
// licence codes, refused uploads, and the types as QML creates them.

#include "SharingRig.h"

#include "QelDeclarativeSoundCloud.h"
#include "qelSoundCloud.h"

#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtQml/qqml.h>
#include <QSignalSpy>

#include <memory>

using namespace varnel::test;

namespace {

// Drives a QelDeclarativeSoundCloud over a real client and checks both what the item shows to QML
// and the exact requests the server recorded. Most tests begin with signedIn(), which stores a
// token before make() builds the item, then change metadata or account choices, call upload() and
// read the last request's body. The server, the token map and the item live in the fixture, so
// each test starts with no earlier requests, tokens or choices. Signals that depend on a reply
// arrive only while processEventsUntil runs the event loop, so their spies are set up before the
// wait. The last test uses no fixture and creates the types from QML text.
const QByteArray kAccounts = R"([{"id":11,"display_name":"Ada on F","type":"facebook_profile"},
                                  {"id":12,"display_name":"Ada on T","type":"twitter"},
                                  {"id":13,"display_name":"Ada elsewhere","type":"myspace"}])";

class SharingItem : public ::testing::Test
{
protected:
    // A failed assertion here makes GoogleTest skip the test body, so no test runs against a
    // server that did not start. The accounts are routed here because startService() does not
    // answer that address.
    void SetUp() override
    {
        ASSERT_TRUE(startService(server)) << TestCertificates::instance().error().toStdString();
        server.route("GET", "/me/connections.json", HttpReply::ok(kAccounts));
        file = dir.writeFile("bounce.wav", "RIFF----WAVE");
    }

    // Builds the item but waits for nothing: the reachability check and any sign-in still need the
    // event loop. The token store gets a pointer to the fixture's map, so tests see its writes and
    // removals directly in `tokens`.
    QelDeclarativeSoundCloud& make()
    {
        auto client = std::make_unique<qelSoundCloud>(loopbackEndpoints(server),
                                                      std::make_unique<MemoryTokenStore>(&tokens));
        item = std::make_unique<QelDeclarativeSoundCloud>(std::move(client));
        return *item;
    }

    /// The item after signing in with a stored token: the accounts applied.
    QelDeclarativeSoundCloud& signedIn()
    {
        // Must come before make(): the store picks up the token's value when read() is called, and
        // only its answer is delayed.
        tokens.insert(tokenKey(), "stored");
        make();
        // Attaching the spy after construction misses nothing, because the store answers from the
        // event loop, which has not run yet. The check below is an EXPECT because ASSERT macros
        // cannot be used in a function that returns a value.
        QSignalSpy profile(item.get(), &QelDeclarativeSoundCloud::profileChanged);
        EXPECT_TRUE(processEventsUntil([&] { return profile.count() == 1; }));
        return *item;
    }

    ::testing::AssertionResult upload()
    {
        QSignalSpy completed(item->client(), &qelSoundCloud::requestCompleted);
        const int before = server.requestCount();
        item->uploadFile(file);
        // Both conditions are needed: running() speaks for the item, requestCompleted for the
        // client beneath it, and an upload begun while the client is busy would be refused.
        if (!processEventsUntil([&] { return !item->uploadState()->running() && completed.count() >= 1; }))
            return ::testing::AssertionFailure() << "the upload did not end";
        // An upload must cost exactly one request. After sign-in the count is 3, so the first
        // upload has to bring it to 4; a repeated or extra request fails here.
        if (item->uploadState()->error() || server.requestCount() != before + 1)
            return ::testing::AssertionFailure() << "error \"" << item->uploadState()->errorString().toStdString()
                                                 << "\", requests " << server.requestCount() - before;
        return ::testing::AssertionSuccess();
    }

    // Picks the account ids out of the multipart body of the last request, which must be an
    // upload. Each id starts right after the blank line that ends its part's header and runs to
    // the next line break, so a marker followed by "11" and a line break yields "11". No marker
    // gives an empty list.
    QList<QByteArray> sentAccountIds() const
    {
        QList<QByteArray> ids;
        const QByteArray body = server.requests().last().body;
        const QByteArray marker = "name=\"track[shared_to][connections][][id]\"\r\n\r\n";
        for (int at = body.indexOf(marker); at >= 0; at = body.indexOf(marker, at + 1)) {
            const int start = at + marker.size();
            ids.append(body.mid(start, body.indexOf("\r\n", start) - start));
        }
        return ids;
    }

    TempDir dir;
    QString file;
    LoopbackHttpsServer server;
    QMap<QString, QString> tokens;
    // Declared last so that it is destroyed first: its client's token store holds a bare pointer
    // to `tokens`.
    std::unique_ptr<QelDeclarativeSoundCloud> item;
};

TEST_F(SharingItem, AStoredTokenSignsInThroughProfileAndAccounts)
{
    signedIn();
    EXPECT_TRUE(item->isOnline());
    EXPECT_TRUE(item->isLoggedIn());
    EXPECT_EQ(item->profile()->username(), "ada");
    EXPECT_EQ(item->profile()->avatarUrl(), "https://img.test/a.png");
    auto* facebook = item->profile()->facebookConnection();
    EXPECT_TRUE(facebook->avaliable());
    EXPECT_TRUE(facebook->checked());
    EXPECT_EQ(facebook->name(), "Ada on F");
    EXPECT_TRUE(item->profile()->twitterConnection()->checked());
    // The accounts reply names no tumblr account, yet the connection object exists and can be
    // read; it is just neither available nor checked.
    EXPECT_FALSE(item->profile()->tumblrConnection()->avaliable());
    EXPECT_FALSE(item->profile()->tumblrConnection()->checked());
    QStringList targets;
    for (const HttpRequest& r : server.requests())
        targets << QString(r.method + ' ' + r.target);
    // Compares the whole list, so order and number both count: reachability first, then the
    // profile, then the accounts, each asked for once.
    EXPECT_EQ(targets, (QStringList{"HEAD /", "GET /me.json", "GET /me/connections.json"}));
}

TEST_F(SharingItem, WithoutATokenTheSignInPageLeadsToTheProfile)
{
    make();
    ASSERT_TRUE(processEventsUntil([&] { return item->isOnline(); }));
    EXPECT_FALSE(item->isLoggedIn());
    QSignalSpy loggedIn(item.get(), &QelDeclarativeSoundCloud::isLoggedInChanged);
    QSignalSpy profile(item.get(), &QelDeclarativeSoundCloud::profileChanged);
    // Pages of the service may show; the redirect never loads.
    EXPECT_TRUE(item->isAllowedPage(item->authUrl()));
    EXPECT_FALSE(item->isAllowedPage(QUrl(kRedirect)));
    EXPECT_FALSE(item->isAllowedPage(QUrl("https://elsewhere.test/login")));
    // Same host and path as the service, with only the scheme changed, so it is the missing https
    // that rules the page out.
    EXPECT_FALSE(item->isAllowedPage(QUrl(server.url("/login").toString().replace("https:", "http:"))));
    // Looks like a sign-in response, but has another host and no state, so it must not log the
    // user in.
    item->parseAuthResponse(QUrl("https://evil.test/desktop#access_token=x&scope=non-expiring"));
    EXPECT_EQ(loggedIn.count(), 0);
    item->parseAuthResponse(QUrl(signInResponse(*item->client(), "fresh")));
    // No event loop has run since the call, so the login signal and the stored token must both be
    // there when parseAuthResponse() returns. The profile needs a request and is waited for.
    EXPECT_EQ(loggedIn.count(), 1);
    EXPECT_EQ(tokens.value(tokenKey()), "fresh");
    ASSERT_TRUE(processEventsUntil([&] { return profile.count() == 1; }));
    EXPECT_EQ(item->profile()->username(), "ada");
}

TEST_F(SharingItem, AnUncheckedAccountStaysUncheckedAcrossUploads)
{
    signedIn();
    item->metadata()->setSharing("public");
    item->profile()->twitterConnection()->setChecked(false);
    // One round would not be enough: a choice reset by the first upload would show only in what
    // the second one sends.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(upload()) << round;
        // Of the three accounts, 12 was unchecked and 13, the myspace one, is not sent either,
        // which leaves 11.
        EXPECT_EQ(sentAccountIds(), QList<QByteArray>{"11"}) << round;
        EXPECT_FALSE(item->profile()->twitterConnection()->checked());
        EXPECT_TRUE(item->profile()->facebookConnection()->checked());
    }
    // A reachability check in between changes no choice either.
    item->checkOnlineStatus();
    ASSERT_TRUE(processEventsUntil([&] { return !item->isCheckingOnlineStatus(); }));
    EXPECT_FALSE(item->profile()->twitterConnection()->checked());
    // A private upload announces on nothing.
    item->metadata()->setSharing("private");
    ASSERT_TRUE(upload());
    EXPECT_TRUE(sentAccountIds().isEmpty());
    // Nor does signing in again undo the choice.
    QSignalSpy profile(item.get(), &QelDeclarativeSoundCloud::profileChanged);
    item->parseAuthResponse(QUrl(signInResponse(*item->client(), "again")));
    // Without this wait the next check would only see the state from before the second sign-in and
    // prove nothing.
    ASSERT_TRUE(processEventsUntil([&] { return profile.count() == 1; }));
    EXPECT_FALSE(item->profile()->twitterConnection()->checked());
    item->metadata()->setSharing("public");
    ASSERT_TRUE(upload());
    EXPECT_EQ(sentAccountIds(), QList<QByteArray>{"11"});
}

TEST_F(SharingItem, UploadStateFollowsTheUpload)
{
    signedIn();
    QSignalSpy changes(item.get(), &QelDeclarativeSoundCloud::uploadStateChanged);
    ASSERT_TRUE(upload());
    EXPECT_FALSE(item->uploadState()->running());
    EXPECT_FALSE(item->uploadState()->error());
    EXPECT_DOUBLE_EQ(item->uploadState()->progress(), 1.0);
    // Made of "ada" from the profile reply and "song" from the upload reply, so it also depends on
    // the profile having been loaded.
    EXPECT_EQ(item->uploadState()->uploadedFileUrl(), server.url("/ada/song").toString());
    // A lower bound, since progress may report further changes between start and end.
    EXPECT_GE(changes.count(), 2);
    EXPECT_EQ(server.requests().last().body.count("RIFF----WAVE"), 1);
}

TEST_F(SharingItem, LicenceTextsGiveTheirCodes)
{
    signedIn();
    auto* metadata = item->metadata();
    ASSERT_EQ(metadata->licenseOptions().size(), 8);
    EXPECT_EQ(metadata->sharingOptions(), (QStringList{"public", "private"}));
    metadata->setLicense("Creative Commons BY-SA");
    ASSERT_TRUE(upload());
    EXPECT_TRUE(server.requests().last().body.contains("name=\"track[license]\"\r\n\r\ncc-by-sa\r\n"));
    // A code is not one of the texts the setter knows. The upload still succeeds, but the licence
    // field is left out, and the earlier choice is not sent in its place.
    metadata->setLicense("cc-by-sa");
    ASSERT_TRUE(upload());
    EXPECT_FALSE(server.requests().last().body.contains("track[license]"));
}

TEST_F(SharingItem, ARefusedUploadEndsAsBusyNotRunning)
{
    HttpReply slow = HttpReply::ok(R"({"permalink":"song"})");
    // Holds the first upload open, so that the second call is sure to find the client busy.
    slow.delayMs = 500;
    server.route("POST", "/tracks.json", slow);
    signedIn();
    item->uploadFile(file);
    ASSERT_TRUE(item->uploadState()->running());
    item->uploadFile(file);
    // The state describes the latest call, not the transfer: it reads as stopped with an error
    // although the first upload is still under way.
    EXPECT_FALSE(item->uploadState()->running());
    EXPECT_TRUE(item->uploadState()->error());
    EXPECT_EQ(item->uploadState()->errorString(), "Another request to the service is still running");
    // An unreadable file likewise.
    ASSERT_TRUE(processEventsUntil([&] { return !item->client()->isBusy(); }));
    item->uploadFile(dir.filePath("gone.wav"));
    EXPECT_FALSE(item->uploadState()->running());
    EXPECT_TRUE(item->uploadState()->errorString().startsWith("Cannot read the file"));
}

TEST_F(SharingItem, LogoutForgetsTheTokenAndKeepsTheProfile)
{
    signedIn();
    QSignalSpy loggedIn(item.get(), &QelDeclarativeSoundCloud::isLoggedInChanged);
    item->logout();
    // Checked without running the event loop: logout() signals and removes the token before it
    // returns.
    EXPECT_EQ(loggedIn.count(), 1);
    EXPECT_FALSE(item->isLoggedIn());
    EXPECT_FALSE(tokens.contains(tokenKey()));
    EXPECT_EQ(item->profile()->username(), "ada");
    EXPECT_TRUE(item->profile()->facebookConnection()->avaliable());
}

TEST_F(SharingItem, ACancelledFileDialogSelectsNothing)
{
    make();
    // Stands in for the dialog, so no window opens; an empty path is what a cancelled choice
    // returns. The signal is still sent once, carrying that empty path.
    item->setFileChooser([] { return QString(); });
    QSignalSpy selected(item.get(), &QelDeclarativeSoundCloud::fileSelected);
    item->selectInputFile();
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).toString(), "");
}

TEST(SharingQml, TheFiveTypesAreCreatableInVexa)
{
    // As the program's type table registers them (this library's tests do
    // not link the program).
    qmlRegisterType<QelDeclarativeSoundCloud>("VEXA", 1, 0, "QelSoundCloud");
    qmlRegisterType<QelDeclarativeSoundCloudProfile>("VEXA", 1, 0, "QelSoundCloudProfile");
    qmlRegisterType<QelDeclarativeSoundCloudUploadState>("VEXA", 1, 0, "QelSoundCloudUploadState");
    qmlRegisterType<QelDeclarativeSoundCloudMetadata>("VEXA", 1, 0, "QelSoundCloudMetadata");
    qmlRegisterType<QelDeclarativeSoundCloudConnection>("VEXA", 1, 0, "QelSoundCloudConnection");
    MessageCapture messages; // no configured service, no keychain here
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick 2.0\nimport VEXA 1.0\n"
                      "Item { property var cloud: QelSoundCloud {}\n"
                      "  property list<QtObject> others: [QelSoundCloudProfile {}, QelSoundCloudUploadState {},\n"
                      "                        QelSoundCloudMetadata {}, QelSoundCloudConnection {}]\n"
                      "  property int licences: cloud.metadata.licenseOptions.length\n"
                      "  property string twitter: cloud.profile.twitterConnection.type\n"
                      "  property bool online: cloud.isOnline }",
                      QUrl::fromLocalFile(QDir::temp().filePath("Sharing.qml")));
    ASSERT_TRUE(processEventsUntil([&] { return !component.isLoading(); }));
    // Declared after the engine, so the created objects are destroyed before it.
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString() << messages.messages().join("\n").toStdString();
    EXPECT_EQ(root->property("licences").toInt(), 8);
    EXPECT_EQ(root->property("twitter").toString(), "twitter");
    // The test runs no event loop after create(), so this reads the value the item starts with.
    EXPECT_FALSE(root->property("online").toBool());
}

} // namespace
