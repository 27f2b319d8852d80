// The sharing page's sign-in view against the loopback HTTPS server: a page
// of a server the process trusts loads; servers that cannot prove their
// name fail the load; a navigation the handler refuses never reaches the
// network; parts of a page are fetched over https only. QML from outside
// the program's content that makes the view from a string gets nothing
// loaded, while the program's own QML does.

#include "SharingSignInView.h"

#include "qelVfs/ConfinedQml.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/LoopbackHttpsServer.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>

using namespace varnel::test;

namespace {

bool loaded(SharingSignInView& view, QSignalSpy& changes)
{
    return processEventsUntil([&] { return changes.count() >= 2 && !view.isLoading(); });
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
    ASSERT_TRUE(processEventsUntil([&] { return offered.size() == 2; }));
    EXPECT_EQ(offered.at(1).path(), "/redirect");
    EXPECT_EQ(offered.at(1).fragment(), "access_token=t&state=s");
    runEventLoopFor(200);
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().at(0).path(), "/connect");
    EXPECT_EQ(view.url().path(), "/connect");
}

struct MadeInQml
{
    const char* name;
    /// Makes the view from a string, as QML may whatever its own header
    /// imports, into the root's property "view".
    const char* make;
    /// The engine carries the mark of QML from outside the program's
    /// content.
    bool confined;
};

void PrintTo(const MadeInQml& c, std::ostream* out)
{
    *out << c.name;
}

const char kAtOnce[] = "view = Qt.createQmlObject('import VEXA 1.0; SignInView { width: 400; height: 300 }', root)";
const char kFromAComponent[] =
    "view = Qt.createQmlObject('import QtQml 2.15; import VEXA 1.0 as V;"
    " Component { V.SignInView { width: 400; height: 300 } }', root).createObject(root)";

const MadeInQml kMadeInQml[] = {
    {"byTheProgram", kAtOnce, false},
    {"byTheProgramFromAComponent", kFromAComponent, false},
    {"fromOutside", kAtOnce, true},
    {"fromOutsideFromAComponent", kFromAComponent, true},
};

class SignInViewInQml : public ::testing::TestWithParam<MadeInQml>
{
};

TEST_P(SignInViewInQml, LoadsOnlyForTheProgramsOwnQml)
{
    const MadeInQml& c = GetParam();
    qmlRegisterType<SharingSignInView>("VEXA", 1, 0, "SignInView");
    LoopbackHttpsServer server;
    ASSERT_TRUE(server.start()) << TestCertificates::instance().error().toStdString();
    TestCertificates::instance().trustAuthority();
    server.route("GET", "/connect", HttpReply::ok("<p>Sign in</p>", "text/html"));
    MessageCapture log;
    QQmlEngine engine;
    if (c.confined)
        qel::markConfinedQml(&engine);
    QQmlComponent component(&engine);
    component.setData(QByteArray("import QtQml 2.15\nQtObject {\n id: root\n property var view\n"
                                 " function open(address) { ") +
                          c.make + "; view.url = address }\n}\n",
                      QUrl(QStringLiteral("file:///Made.qml")));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    QMetaObject::invokeMethod(root.get(), "open", Q_ARG(QVariant, server.url("/connect")));
    const auto view = [&] { return qvariant_cast<QObject*>(root->property("view")); };
    if (!c.confined) {
        ASSERT_TRUE(processEventsUntil([&] { return server.requestCount() == 1 && !view()->property("loading").toBool(); }));
        EXPECT_FALSE(view()->property("failed").toBool());
        EXPECT_TRUE(log.matching({"Refused"}).isEmpty()) << log.messages().join('\n').toStdString();
        return;
    }
    // Refused, said so, and gone once the loop deletes what waits for it
    // (this test runs no loop of its own); nothing reached the server
    // meanwhile, nor later.
    EXPECT_TRUE(processEventsUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return view() == nullptr;
        }));
    runEventLoopFor(300);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(server.failedHandshakes(), 0);
    EXPECT_FALSE(log.matching({"Refused", "SharingSignInView", "outside the program's content"}).isEmpty())
        << log.messages().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Makers, SignInViewInQml, ::testing::ValuesIn(kMadeInQml),
                         [](const ::testing::TestParamInfo<MadeInQml>& info) { return info.param.name; });

} // namespace
