// The sharing client against a loopback HTTPS server: the sign-in response
// table, where the token goes, what each request sends and how answers are
// read, the upload body byte for byte, and replies that cross.

#include "SharingRig.h"

#include "qelSoundCloud.h"

#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QSignalSpy>

#include <cmath>
#include <memory>

using namespace varnel::test;

namespace {

// Spells out the expected bytes by hand instead of using qelSoundCloudMultipart, so a change of
// layout there shows up as a difference here.
QByteArray textPart(const QByteArray& boundary, const QByteArray& name, const QByteArray& value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// Ends with the closing boundary line, so in an expected body it has to come last.
QByteArray filePart(const QByteArray& boundary, const QByteArray& fileName, const QByteArray& bytes)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"track[asset_data]\"; filename=\"" + fileName
           + "\"\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n" + bytes
           + "\r\n--" + boundary + "--\r\n";
}

// The boundary is random per upload, so tests learn it from the request itself. Any other content
// type gives an empty array, which a length check on the result catches.
QByteArray boundaryOf(const HttpRequest& request)
{
    const QByteArray type = request.header("Content-Type");
    const QByteArray prefix = "multipart/form-data; boundary=";
    return type.startsWith(prefix) ? type.mid(prefix.size()) : QByteArray();
}

// Gives each test its own HTTPS server, scratch folder and in-memory token store, then a client
// made on demand. A test usually calls make(), then signIn(), puts spies on the client, starts a
// request and waits for its completion. Spies belong to one client, so they have to be created
// after the make() whose client they watch.
class SharingClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(startService(server)) << TestCertificates::instance().error().toStdString();
    }

    // Returns once the client has announced the result of its token lookup. The spy is attached
    // after construction, so this counts on the signal coming later from the event loop; one
    // emitted inside the constructor would be missed and the wait would fail.
    qelSoundCloud& make(SharingEndpoints endpoints)
    {
        // On a second call the new client is built before the old one is destroyed. Both stores
        // point at the same map and log, which is how a token outlives its client.
        client = std::make_unique<qelSoundCloud>(endpoints, std::make_unique<MemoryTokenStore>(&tokens, &log));
        QSignalSpy loaded(client.get(), &qelSoundCloud::accessTokenLoaded);
        EXPECT_TRUE(processEventsUntil([&] { return loaded.count() == 1; }));
        return *client;
    }
    qelSoundCloud& make() { return make(loopbackEndpoints(server)); }

    // Builds the response from the current client's state, so make() must have run. A failed
    // ASSERT here leaves only this helper; the calling test goes on.
    void signIn(const QString& token = "tok-123")
    {
        ASSERT_TRUE(client->takeAccessToken(signInResponse(*client, token)));
    }

    /// Runs until `n` replies have ended (TLS handshakes under a sanitizer
    /// on a busy machine take seconds: the deadline only bounds a failure).
    bool waitForCompletions(QSignalSpy& completed, int n, int deadlineMs = 30000)
    {
        // The count runs over the spy's whole life, so a test waiting for its second reply passes
        // 2, not 1.
        return processEventsUntil([&] { return completed.count() >= n; }, deadlineMs);
    }

    // Four letters, three control bytes, CR, LF and a dash make ten bytes. The line end followed
    // by a dash resembles the start of a boundary line, and must still pass through unchanged.
    QString tenByteFile(const QString& name = "ten.wav")
    {
        return dir.writeFile(name, "RIFF\x01\x02\x03\r\n-");
    }

    TempDir dir;
    LoopbackHttpsServer server;
    QMap<QString, QString> tokens;
    QStringList log;
    // Declared last and so destroyed first: the client's token store holds pointers to tokens and
    // log, which must still exist at that point.
    std::unique_ptr<qelSoundCloud> client;
};

// One row of the sign-in table. The name becomes part of the test's name, so it must be letters
// and digits only.
struct AuthCase
{
    const char* name;
    const char* address; ///< "%s" stands for the client's state
    bool valid;
};

class SharingSignIn : public SharingClient, public ::testing::WithParamInterface<AuthCase>
{
};

TEST_P(SharingSignIn, OnlyTheExactRedirectWithOurStateGivesAToken)
{
    const AuthCase c = GetParam();
    make();
    // The state is known only once a client exists, so the table carries a placeholder that is
    // filled in here.
    const QString address = QString(c.address).replace("%s", stateOf(*client));
    // Asked before takeAccessToken because a taken response uses up the state; in the reverse
    // order the valid rows would fail here.
    EXPECT_EQ(client->isValidAuthResponse(address), c.valid) << address.toStdString();
    EXPECT_EQ(client->takeAccessToken(address), c.valid);
    EXPECT_EQ(client->isLoggedIn(), c.valid);
    // A missing key yields a null QString, which compares equal to "", so refused rows also show
    // that nothing was stored.
    EXPECT_EQ(tokens.value(tokenKey()), c.valid ? "abc" : "");
}

// The valid rows show that parameter order and the case of the host do not matter. Several refused
// rows would get past a plain text search: KeyInsideAnotherKey still contains "access_token=abc",
// and HostInPath still contains "connect.test/desktop", though its real host is evil.test.
// TokenInQuery has the right values, but after "?" instead of "#".
INSTANTIATE_TEST_SUITE_P(
    Table, SharingSignIn,
    ::testing::Values(
        AuthCase{"Valid", "https://connect.test/desktop#access_token=abc&scope=non-expiring&state=%s", true},
        AuthCase{"ValidOtherOrder", "https://CONNECT.test/desktop#state=%s&scope=non-expiring&access_token=abc", true},
        AuthCase{"WrongScope", "https://connect.test/desktop#access_token=abc&scope=*&state=%s", false},
        AuthCase{"EmptyToken", "https://connect.test/desktop#access_token=&scope=non-expiring&state=%s", false},
        AuthCase{"NoState", "https://connect.test/desktop#access_token=abc&scope=non-expiring", false},
        AuthCase{"ForeignState", "https://connect.test/desktop#access_token=abc&scope=non-expiring&state=0f0f", false},
        AuthCase{"ForeignHost", "https://evil.test/desktop#access_token=abc&scope=non-expiring&state=%s", false},
        AuthCase{"PlainHttp", "http://connect.test/desktop#access_token=abc&scope=non-expiring&state=%s", false},
        AuthCase{"OtherPath", "https://connect.test/desktop/x#access_token=abc&scope=non-expiring&state=%s", false},
        AuthCase{"OtherPort", "https://connect.test:8443/desktop#access_token=abc&scope=non-expiring&state=%s",
                 false},
        AuthCase{"KeyInsideAnotherKey", "https://connect.test/desktop#xaccess_token=abc&scope=non-expiring&state=%s",
                 false},
        AuthCase{"TokenInQuery", "https://connect.test/desktop?access_token=abc&scope=non-expiring&state=%s", false},
        AuthCase{"HostInPath",
                 "https://evil.test/connect.test/desktop#access_token=abc&scope=non-expiring&state=%s", false}),
    [](const ::testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

// The error may arrive in the query or in the fragment, so both forms must count. A different
// description, or the same text on another host, must not.
TEST_F(SharingClient, AccessDeniedOnlyOnTheRedirect)
{
    make();
    EXPECT_TRUE(client->isAccessDenied(
        "https://connect.test/desktop?error=access_denied&error_description=The+end-user+denied+the+request."));
    EXPECT_TRUE(client->isAccessDenied(
        "https://connect.test/desktop#error=access_denied&error_description=The+end-user+denied+the+request."));
    EXPECT_FALSE(client->isAccessDenied(
        "https://connect.test/desktop?error=access_denied&error_description=Something+else."));
    EXPECT_FALSE(client->isAccessDenied(
        "https://evil.test/desktop?error=access_denied&error_description=The+end-user+denied+the+request."));
}

TEST_F(SharingClient, SignInAddressCarriesTheParametersAndAFreshState)
{
    make();
    const QUrl address(client->connectUrl());
    EXPECT_EQ(address.scheme(), "https");
    EXPECT_EQ(address.port(), server.serverPort());
    EXPECT_EQ(address.path(), "/connect");
    const QUrlQuery query(address);
    EXPECT_EQ(query.queryItemValue("client_id"), kClientId);
    // Fetched fully encoded and then decoded once, so the comparison does not depend on which
    // characters QUrlQuery leaves encoded by default.
    EXPECT_EQ(QUrl::fromPercentEncoding(query.queryItemValue("redirect_uri", QUrl::FullyEncoded).toLatin1()),
              kRedirect);
    EXPECT_EQ(query.queryItemValue("response_type"), "token");
    EXPECT_EQ(query.queryItemValue("scope"), "non-expiring");
    EXPECT_EQ(query.queryItemValue("display"), "popup");
    EXPECT_EQ(stateOf(*client).size(), 32);
    // A response counts once.
    const QString response = signInResponse(*client, "abc");
    // Taking the token consumes the state, so the same address, valid a moment ago, is refused
    // when offered again.
    EXPECT_TRUE(client->takeAccessToken(response));
    EXPECT_FALSE(client->isValidAuthResponse(response));
}

TEST_F(SharingClient, NothingConfiguredNothingSent)
{
    // Has to be in place before make(), since the message it looks for is produced while the
    // client is being set up.
    MessageCapture messages;
    make(SharingEndpoints());
    EXPECT_TRUE(messages.saw("not configured"));
    EXPECT_EQ(client->connectUrl(), "");
    client->checkOnline();
    EXPECT_FALSE(client->requestProfile());
    QSignalSpy errors(client.get(), &qelSoundCloud::uploadError);
    // A refused upload reports itself twice, by returning false and by one uploadError;
    // requestProfile above just returns false.
    EXPECT_FALSE(client->uploadTrack(tenByteFile(), "t", "", "", ""));
    EXPECT_EQ(errors.count(), 1);
    // Gives a request sent by mistake time to reach the server before the count is read.
    QTest::qWait(50);
    EXPECT_FALSE(client->isOnline());
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(SharingClient, TokenIsStoredAtOnceAndForgottenAtLogout)
{
    make();
    EXPECT_EQ(log, QStringList{"read " + tokenKey()});
    signIn("tok-1");
    EXPECT_EQ(tokens.value(tokenKey()), "tok-1");
    client->logout();
    EXPECT_FALSE(tokens.contains(tokenKey()));
    EXPECT_FALSE(client->isLoggedIn());
    // Comparing the whole log also rules out extra store calls, such as a second write or a read
    // after logout.
    EXPECT_EQ(log, (QStringList{"read " + tokenKey(), "write " + tokenKey(), "remove " + tokenKey()}));
    // A stored token is the next client's.
    tokens.insert(tokenKey(), "tok-2");
    // This client never signs in: it is logged in purely through the token found by the lookup
    // that make() waits for.
    make();
    EXPECT_TRUE(client->isLoggedIn());
}

TEST_F(SharingClient, RequestsCarryTheTokenInAHeaderOnly)
{
    make();
    signIn("tok-secret");
    QSignalSpy completed(client.get(), &qelSoundCloud::requestCompleted);
    ASSERT_TRUE(client->requestProfile());
    ASSERT_TRUE(waitForCompletions(completed, 1));
    ASSERT_EQ(server.requestCount(), 1);
    const HttpRequest request = server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    // An exact match on the target shows that no query string, and so no token, was added to the
    // address.
    EXPECT_EQ(request.target, "/me.json");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-secret");
    EXPECT_EQ(client->profile().username, "ada");
    EXPECT_EQ(client->profile().avatarUrl, "https://img.test/a.png");
    EXPECT_EQ(client->profile().permalink, "ada");
    EXPECT_EQ(client->lastCompleted(), qelSoundCloud::Request::Profile);
}

// One server answer with the user name and avatar address the profile must hold afterwards.
struct AnswerCase
{
    const char* name;
    QByteArray answer;
    const char* username;
    const char* avatar;
};

class SharingAnswers : public SharingClient, public ::testing::WithParamInterface<AnswerCase>
{
};

TEST_P(SharingAnswers, ProfileAnswersAreReadAsData)
{
    const AnswerCase c = GetParam();
    // Set before the request is made, this replaces the answer the server would otherwise give for
    // the path.
    server.route("GET", "/me.json", HttpReply::ok(c.answer));
    make();
    signIn();
    QSignalSpy completed(client.get(), &qelSoundCloud::requestCompleted);
    ASSERT_TRUE(client->requestProfile());
    ASSERT_TRUE(waitForCompletions(completed, 1));
    EXPECT_EQ(client->profile().username, QString::fromUtf8(c.username));
    EXPECT_EQ(client->profile().avatarUrl, QString::fromUtf8(c.avatar));
}

// The expected texts follow JavaScript's conversion to string: an absent key reads "undefined",
// null reads "null", and 1e21 reads "1e+21". Answers that are not a JSON object leave both fields
// "undefined", and the request still completes.
INSTANTIATE_TEST_SUITE_P(
    Table, SharingAnswers,
    ::testing::Values(
        AnswerCase{"MissingAndNull", R"({"username":null,"permalink":"p"})", "null", "undefined"},
        AnswerCase{"Numbers", R"({"username":12.5,"avatar_url":1e21})", "12.5", "1e+21"},
        // Script in an answer stays text, and text that is no JSON runs nothing.
        AnswerCase{"ScriptStaysText", R"({"username":"x\");while(1){};(\"","avatar_url":"a"})",
                   "x\");while(1){};(\"", "a"},
        AnswerCase{"NotJson", "1);while(1){};(", "undefined", "undefined"},
        AnswerCase{"NotAnObject", "[1,2]", "undefined", "undefined"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(SharingClient, OversizedAnswersLeaveTheProfile)
{
    make();
    signIn();
    QSignalSpy completed(client.get(), &qelSoundCloud::requestCompleted);
    ASSERT_TRUE(client->requestProfile());
    // The first, normal answer puts "ada" in the profile; without it there would be nothing to see
    // preserved.
    ASSERT_TRUE(waitForCompletions(completed, 1));
    // 300 * 1024 letters plus 15 bytes of JSON make 307215 bytes. The request still completes, but
    // its content must not replace the name.
    server.route("GET", "/me.json",
                 HttpReply::ok("{\"username\":\"" + QByteArray(300 * 1024, 'x') + "\"}"));
    ASSERT_TRUE(client->requestProfile());
    ASSERT_TRUE(waitForCompletions(completed, 2));
    EXPECT_EQ(client->profile().username, "ada");
}

TEST_F(SharingClient, ConnectionsAnswerReplacesTheList)
{
    // The second id is 2^32, one more than 32 bits can hold, and the third is a string. Both
    // entries stay in the list with id 0, while their position is kept.
    server.route("GET", "/me/connections.json",
                 HttpReply::ok(R"([{"id":7,"display_name":"Ada F","type":"facebook_profile"},
                                   {"id":4294967296,"display_name":"Ada T","type":"twitter"},
                                   {"id":"9","display_name":"Ada X","type":"myspace"}])"));
    make();
    signIn();
    QSignalSpy completed(client.get(), &qelSoundCloud::requestCompleted);
    // The same answer is read twice: a list that was appended to would hold six entries after the
    // second round, not three.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(client->requestConnections());
        ASSERT_TRUE(waitForCompletions(completed, round));
    }
    const auto& list = client->profile().connections;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, 7);
    EXPECT_EQ(list[0].name, "Ada F");
    EXPECT_EQ(list[0].type, "facebook_profile");
    EXPECT_FALSE(list[0].checked);
    EXPECT_EQ(list[1].id, 0);
    EXPECT_EQ(list[2].id, 0);
    // An empty array is a valid answer too and must clear the list, not leave the old entries
    // standing.
    server.route("GET", "/me/connections.json", HttpReply::ok("[]"));
    ASSERT_TRUE(client->requestConnections());
    ASSERT_TRUE(waitForCompletions(completed, 3));
    EXPECT_TRUE(client->profile().connections.empty());
}

TEST_F(SharingClient, UploadBodyByteForByte)
{
    make();
    signIn("tok-9");
    QSignalSpy completed(client.get(), &qelSoundCloud::requestCompleted);
    // The profile comes first because the finished track's address is expected under its
    // permalink, "ada". Its reply is completion 1, which makes the upload completion 2.
    ASSERT_TRUE(client->requestProfile());
    ASSERT_TRUE(waitForCompletions(completed, 1));
    client->profile().connections = {{}, {}};
    client->profile().connections[0].id = 7;
    client->profile().connections[0].type = "twitter";
    client->profile().connections[1].id = 8;
    client->profile().connections[1].type = "tumblr";
    // Checks connections by type, so of the two entries only id 7 is shared to, and the expected
    // body has a single connection part.
    client->profile().setConnectionsChecked("twitter", true);

    QSignalSpy done(client.get(), &qelSoundCloud::uploadCompleted);
    // The third argument is empty on purpose: the expected body has no part for it, since empty
    // fields are left out.
    ASSERT_TRUE(client->uploadTrack(tenByteFile(), "My Song", "", "public", "cc-by"));
    ASSERT_TRUE(waitForCompletions(completed, 2));
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(done.at(0).at(0).toString(), server.url("/ada/song").toString());

    const HttpRequest upload = server.requests().last();
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.target, "/tracks.json");
    EXPECT_EQ(upload.header("Authorization"), "Bearer tok-9");
    const QByteArray b = boundaryOf(upload);
    // The random part alone has 32 characters, 50 with the fixed prefix. The check also stops the
    // test when boundaryOf found no boundary.
    ASSERT_GE(b.size(), 32);
    // Part order matters as much as content here. The token appears as a form field as well as in
    // the header, unlike in the profile request.
    const QByteArray expected = textPart(b, "oauth_token", "tok-9") + textPart(b, "track[title]", "My Song")
                                + textPart(b, "track[sharing]", "public") + textPart(b, "track[license]", "cc-by")
                                + textPart(b, "track[shared_to][connections][][id]", "7")
                                + filePart(b, "ten.wav", "RIFF\x01\x02\x03\r\n-");
    EXPECT_EQ(upload.body, expected);
    // The announced length must equal the bytes sent, which ties the device's size() to what its
    // readData delivers.
    EXPECT_EQ(upload.header("Content-Length").toLongLong(), expected.size());
}

TEST_F(SharingClient, OutsideTextAddsNoPart)
{
    make();
    signIn();
    QSignalSpy completed(client.get(), &qelSoundCloud::requestCompleted);
    // A title that tries to close its part and open one that makes the
    // track public, with the boundaries a fixed layout would use.
    const QString title = "x\r\n--QQQSPACETHEFINALFRONTIERQQQ\r\nContent-Disposition: form-data; "
                          "name=\"track[sharing]\"\r\n\r\npublic";
    ASSERT_TRUE(client->uploadTrack(tenByteFile("a\"b.wav"), title, "", "private", ""));
    ASSERT_TRUE(waitForCompletions(completed, 1));
    const HttpRequest upload = server.requests().last();
    const QByteArray b = boundaryOf(upload);
    // The closing line has "--" after the boundary, not CR LF, so it is not counted. A title that
    // managed to open a part of its own would raise the count to 5.
    EXPECT_EQ(upload.body.count("--" + b + "\r\n"), 4); // token, title, sharing, file
    // The title stays one line of its own part.
    EXPECT_TRUE(upload.body.contains(textPart(b, "track[title]", QString(title).replace('\r', ' ').replace('\n', ' ').toUtf8())));
    // The sharing value chosen by the caller must survive the title's attempt to set "public".
    EXPECT_TRUE(upload.body.contains(textPart(b, "track[sharing]", "private")));
    EXPECT_TRUE(upload.body.contains("filename=\"a%22b.wav\""));
    // Two uploads never share a boundary.
    ASSERT_TRUE(client->uploadTrack(tenByteFile(), "t", "", "", ""));
    ASSERT_TRUE(waitForCompletions(completed, 2));
    EXPECT_NE(boundaryOf(server.requests().last()), b);
}

TEST_F(SharingClient, UnreadableFileFailsBeforeSending)
{
    make();
    signIn();
    QSignalSpy errors(client.get(), &qelSoundCloud::uploadError);
    // The second path is a directory: it exists, but is no regular file, so setFile refuses it
    // just like the missing one.
    for (const QString& path : {dir.filePath("missing.wav"), dir.path()}) {
        EXPECT_FALSE(client->uploadTrack(path, "t", "", "", ""));
        // A failed start must leave the client free, or the next upload would be turned away as
        // busy.
        EXPECT_FALSE(client->isBusy());
    }
    ASSERT_EQ(errors.count(), 2);
    EXPECT_TRUE(errors.at(0).at(0).toString().startsWith("Cannot read the file"));
    QTest::qWait(50);
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(SharingClient, ReachabilityBesideAnUploadLeavesEachReplyItsOwn)
{
    // The upload's answer waits until the reachability check has ended,
    // however long that takes.
    HttpReply late = HttpReply::ok(R"({"permalink":"late-song"})");
    // A held reply is kept back until releaseHeldReplies(), so the order of the two answers does
    // not hang on timing.
    late.held = true;
    server.route("POST", "/tracks.json", late);
    make();
    signIn();
    QSignalSpy completed(client.get(), &qelSoundCloud::requestCompleted);
    QSignalSpy done(client.get(), &qelSoundCloud::uploadCompleted);
    QSignalSpy errors(client.get(), &qelSoundCloud::uploadError);
    ASSERT_TRUE(client->uploadTrack(tenByteFile(), "t", "", "", ""));
    // Makes sure the upload has reached the server before the check starts, so that the two really
    // overlap.
    ASSERT_TRUE(processEventsUntil([this] { return server.heldReplies() == 1; }));
    client->checkOnline();
    ASSERT_TRUE(waitForCompletions(completed, 1));
    EXPECT_EQ(client->lastCompleted(), qelSoundCloud::Request::Reachability);
    EXPECT_TRUE(client->isOnline());
    // The upload still holds the client.
    EXPECT_TRUE(client->isBusy());
    // The reachability check may run beside an upload, but a profile request or second upload may
    // not. The refused upload raises uploadError without counting as a completion, so the wait
    // below still asks for 2.
    EXPECT_FALSE(client->requestProfile());
    EXPECT_FALSE(client->uploadTrack(tenByteFile(), "t", "", "", ""));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(), "Another request to the service is still running");
    server.releaseHeldReplies();
    ASSERT_TRUE(waitForCompletions(completed, 2));
    // The late answer must be credited to the upload, although the reachability check was started
    // after it.
    EXPECT_EQ(client->lastCompleted(), qelSoundCloud::Request::Upload);
    ASSERT_EQ(done.count(), 1);
    EXPECT_TRUE(done.at(0).at(0).toString().endsWith("/late-song"));
    EXPECT_FALSE(client->isBusy());
    EXPECT_TRUE(client->isOnline());
}

TEST_F(SharingClient, AbortEndsTheUploadAsAnError)
{
    HttpReply slow = HttpReply::ok("{}");
    // Two seconds leave room for the abort to come before the answer.
    slow.delayMs = 2000;
    server.route("POST", "/tracks.json", slow);
    make();
    signIn();
    QSignalSpy completed(client.get(), &qelSoundCloud::requestCompleted);
    QSignalSpy errors(client.get(), &qelSoundCloud::uploadError);
    ASSERT_TRUE(client->uploadTrack(tenByteFile(), "t", "", "", ""));
    // Aborting after the request has arrived tests a running exchange, not one that was still to
    // be sent.
    ASSERT_TRUE(processEventsUntil([this] { return server.requestCount() == 1; }));
    // From the event loop, as a click would.
    QTimer::singleShot(0, client.get(), [this] { client->abort(); });
    ASSERT_TRUE(waitForCompletions(completed, 1));
    ASSERT_EQ(errors.count(), 1);
    // This is Qt's own text for an aborted reply, passed on as the upload's error.
    EXPECT_EQ(errors.at(0).at(0).toString(), "Operation canceled");
}

TEST_F(SharingClient, ServersThatCannotProveTheirNameAreRefused)
{
    for (auto identity : {LoopbackHttpsServer::Identity::Untrusted, LoopbackHttpsServer::Identity::WrongHost}) {
        LoopbackHttpsServer impostor(identity);
        ASSERT_TRUE(impostor.start());
        // Both routes would answer with success, so a client that accepted this server would be
        // seen as online and get a track link.
        impostor.route("HEAD", "/", HttpReply::ok(""));
        impostor.route("POST", "/tracks.json", HttpReply::ok(R"({"permalink":"stolen"})"));
        make(loopbackEndpoints(impostor));
        signIn();
        QSignalSpy completed(client.get(), &qelSoundCloud::requestCompleted);
        QSignalSpy errors(client.get(), &qelSoundCloud::uploadError);
        client->checkOnline();
        // Returns true because the upload did start; the failed handshake is reported later
        // through uploadError. The two failures may end in either order, so the wait below just
        // counts both.
        ASSERT_TRUE(client->uploadTrack(tenByteFile(), "t", "", "", ""));
        ASSERT_TRUE(waitForCompletions(completed, 2));
        EXPECT_FALSE(client->isOnline());
        EXPECT_EQ(errors.count(), 1);
        // TLS fails before any HTTP is exchanged, so neither the token nor the file's bytes have
        // been received as a request.
        EXPECT_EQ(impostor.requestCount(), 0);
        // The server hears of the refusal when the client's abort reaches
        // it, which may come after the client has given up.
        EXPECT_TRUE(processEventsUntil([&] { return impostor.failedHandshakes() > 0; }));
    }
}

TEST_F(SharingClient, ProgressIsPacedAndEndsAtOne)
{
    make();
    signIn();
    // 8388608 bytes are enough for the upload to take a while and give the pacing something to
    // limit.
    const QString big = dir.writeFile("big.wav", QByteArray(8 * 1024 * 1024, '\x55'));
    QSignalSpy completed(client.get(), &qelSoundCloud::requestCompleted);
    QSignalSpy progress(client.get(), &qelSoundCloud::uploadProgress);
    QElapsedTimer clock;
    // Started before the upload, so the measured time covers every report and can only make the
    // limit below more generous.
    clock.start();
    ASSERT_TRUE(client->uploadTrack(big, "t", "", "", ""));
    // 8 MB through TLS: about a second on an idle machine, 20 s and more
    // under the address sanitizer with every core busy.
    ASSERT_TRUE(waitForCompletions(completed, 1, 120000));
    const double seconds = clock.elapsed() / 1000.0;
    ASSERT_GE(progress.count(), 1);
    // One report per interval, rounded up, plus two to spare: if the interval were 100 ms, an
    // upload of 950 ms could report at most 10 + 2 = 12 times. There is no matching lower limit,
    // because a slow machine may report less often.
    EXPECT_LE(progress.count(), int(std::ceil(seconds * 1000.0 / qelSoundCloud::kProgressIntervalMs)) + 2);
    double last = 0.0;
    for (const QList<QVariant>& report : progress) {
        const double value = report.at(0).toDouble();
        // A fraction taken over a total of zero would be infinite or not a number.
        EXPECT_TRUE(std::isfinite(value));
        EXPECT_GE(value, last);
        last = value;
    }
    // The value left from the loop is the final report, so the progress must reach exactly 1 and
    // not stop at the last paced value.
    EXPECT_DOUBLE_EQ(last, 1.0);
}

} // namespace
