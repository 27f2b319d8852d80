// The sharing page's sign-in view against the loopback HTTPS server: a page
// of a server the process trusts loads; servers that cannot prove their
// name fail the load; a navigation the handler refuses never reaches the
// network; parts of a page are fetched over https only.

#include "SharingSignInView.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/LoopbackHttpsServer.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>

using namespace varnel::test;

namespace {

bool loaded(SharingSignInView& view, QSignalSpy& changes)
{
    return processEventsUntil([&] { return changes.count() >= 2 && !view.isLoading(); }, 10000);
}

class SignInView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << TestCertificates::instance().error().toStdString();
        TestCertificates::instance().trustAuthority();
        view.setSize(QSizeF(400, 300));
    }

    LoopbackHttpsServer server;
    SharingSignInView view;
};

TEST_F(SignInView, APageOfATrustedServerLoadsAndAskedPartsComeOverHttpsOnly)
{
    const QUrl plain = QUrl(server.url("/plain.png").toString().replace("https:", "http:"));
    server.route("GET", "/connect",
                 HttpReply::ok("<html><head><title>Sign in</title></head><body><p id=\"hello\">Hello</p>"
                               "<img src=\"/secure.png\"><img src=\"" + plain.toEncoded() + "\"></body></html>",
                               "text/html"));
    QSignalSpy loading(&view, &SharingSignInView::loadingChanged);
    view.setUrl(server.url("/connect"));
    ASSERT_TRUE(loaded(view, loading));
    EXPECT_FALSE(view.hasFailed());
    EXPECT_EQ(view.title(), "Sign in");
    EXPECT_FALSE(view.page()->mainFrame()->findFirstElement("#hello").isNull());
    QStringList paths;
    for (const HttpRequest& request : server.requests())
        paths << request.path();
    EXPECT_TRUE(paths.contains("/secure.png")) << paths.join(' ').toStdString();
    EXPECT_FALSE(paths.contains("/plain.png")) << "a plain http part was fetched";
    // A plain request would reach the TLS port as a failed handshake.
    EXPECT_EQ(server.failedHandshakes(), 0) << "a plain http part was asked for";
}

TEST_F(SignInView, ServersThatCannotProveTheirNameFailTheLoad)
{
    for (const auto identity : {LoopbackHttpsServer::Identity::Untrusted, LoopbackHttpsServer::Identity::WrongHost}) {
        LoopbackHttpsServer impostor(identity);
        ASSERT_TRUE(impostor.start());
        impostor.route("GET", "/connect", HttpReply::ok("<p id=\"hello\">Hello</p>", "text/html"));
        QSignalSpy loading(&view, &SharingSignInView::loadingChanged);
        view.setUrl(impostor.url("/connect"));
        ASSERT_TRUE(loaded(view, loading));
        EXPECT_TRUE(view.hasFailed());
        EXPECT_EQ(impostor.requestCount(), 0) << "the page was asked for over a refused connection";
        EXPECT_TRUE(view.page()->mainFrame()->findFirstElement("#hello").isNull());
    }
}

TEST_F(SignInView, ARefusedNavigationIsNeverRequested)
{
    server.route("GET", "/connect", HttpReply::ok("<p>Sign in</p>", "text/html"));
    QList<QUrl> offered;
    QObject::connect(&view, &SharingSignInView::navigationRequested, [&](QObject* request) {
        const QUrl url = request->property("url").toUrl();
        offered.append(url);
        if (url.path() == "/redirect")
            request->setProperty("action", int(SharingSignInView::IgnoreRequest));
    });
    QSignalSpy loading(&view, &SharingSignInView::loadingChanged);
    view.setUrl(server.url("/connect"));
    ASSERT_TRUE(loaded(view, loading));

    view.page()->mainFrame()->evaluateJavaScript("window.location.href = '/redirect#access_token=t&state=s';");
    ASSERT_TRUE(processEventsUntil([&] { return offered.size() == 2; }, 10000));
    EXPECT_EQ(offered.at(1).path(), "/redirect");
    EXPECT_EQ(offered.at(1).fragment(), "access_token=t&state=s");
    processEventsUntil([] { return false; }, 200);
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().at(0).path(), "/connect");
    EXPECT_EQ(view.url().path(), "/connect");
}

} // namespace
