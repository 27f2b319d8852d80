// The sharing client against servers that take the connection and then send
// nothing: one that never answers a request (the loopback HTTPS server
// holding its reply back), one that never even completes the TLS handshake.
// Each request ends after the client's time-out with a message saying so, and
// the client takes the next request.

#include "SharingRig.h"

#include "qelSoundCloud.h"

#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

using namespace varnel::test;

namespace {

constexpr int kTimeoutMs = 300;
/// A reply held back for longer than any test runs.
constexpr int kForeverMs = 3600 * 1000;

enum class Hang { AfterTheRequest, InTheHandshake };

struct HangCase
{
    const char* name;
    Hang hang;
};

void PrintTo(const HangCase& c, std::ostream* out)
{
    *out << c.name;
}

class SharingTimeout : public ::testing::TestWithParam<HangCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(startService(service)) << TestCertificates::instance().error().toStdString();
        HttpReply never = HttpReply::ok("{}");
        never.delayMs = kForeverMs;
        service.route("GET", "/me.json", never);
        service.route("POST", "/tracks.json", never);
        service.route("HEAD", "/", never);
        // Takes connections and keeps them, silent.
        ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
        QObject::connect(&silent, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = silent.nextPendingConnection())
                held.push_back(socket);
        });
    }

    SharingEndpoints endpoints() const
    {
        SharingEndpoints e = loopbackEndpoints(service);
        if (GetParam().hang == Hang::InTheHandshake) {
            e.web = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()));
            e.api = e.web;
        }
        return e;
    }

    TempDir dir;
    LoopbackHttpsServer service;
    QTcpServer silent;
    std::vector<QTcpSocket*> held;
    QMap<QString, QString> tokens;
};

TEST_P(SharingTimeout, EachRequestEndsWithAMessageAndTheClientIsFreeAgain)
{
    qelSoundCloud client(endpoints(), std::make_unique<MemoryTokenStore>(&tokens));
    client.setTimeout(kTimeoutMs);
    ASSERT_TRUE(client.takeAccessToken(signInResponse(client, "tok")));
    QSignalSpy completed(&client, &qelSoundCloud::requestCompleted);
    QSignalSpy errors(&client, &qelSoundCloud::uploadError);
    MessageCapture log;

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(client.uploadTrack(dir.writeFile("t.wav", "RIFF"), "t", "", "", ""));
    client.checkOnline();
    ASSERT_TRUE(processEventsUntil([&] { return completed.count() == 2; }));
    // Not at once for some other reason (the timer may be coarse).
    EXPECT_GE(clock.elapsed(), kTimeoutMs / 2);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(), "The service did not answer within 1 s");
    EXPECT_FALSE(client.isOnline());
    EXPECT_FALSE(client.isBusy());

    // The next request is taken, and ends the same way, with a warning.
    ASSERT_TRUE(client.requestProfile());
    ASSERT_TRUE(processEventsUntil([&] { return completed.count() == 3; }));
    EXPECT_EQ(log.matching({"Sharing:", "did not answer", "/me.json"}).size(), 1) << log.messages().join('\n').toStdString();
    EXPECT_FALSE(client.isBusy());
}

INSTANTIATE_TEST_SUITE_P(Servers, SharingTimeout,
                         ::testing::Values(HangCase{"neverAnswers", Hang::AfterTheRequest},
                                           HangCase{"neverShakesHands", Hang::InTheHandshake}),
                         [](const ::testing::TestParamInfo<HangCase>& info) { return info.param.name; });

TEST(SharingTimeoutDefault, AClientHasItsTimeOutFromTheStart)
{
    QMap<QString, QString> tokens;
    qelSoundCloud client(SharingEndpoints(), std::make_unique<MemoryTokenStore>(&tokens));
    EXPECT_EQ(client.timeout(), qelSoundCloud::kDefaultTimeoutMs);
}

} // namespace
