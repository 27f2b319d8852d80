// The update check and the Share view as a user meets them: the whole
// program in this process on a real X server, its update list and its
// sharing service on a loopback HTTPS server of the test's own (a throwaway
// certificate authority the process trusts), the only places its settings
// name. The start's quiet check and the Help menu's check read the list,
// and the update notice's buttons download and skip what they found;
// on the Share view the user signs in on the service's page in the sign-in
// view (a click on the page's own link), picks the bounce from the
// session's bounce folder, names it and uploads it. The server receives the
// file's bytes; the bar shows the upload's progress (pixel probes where the
// bar lies).

#include "StartPastHome.h"

#include "QelDeclarativeSoundCloud.h"
#include "SharingSignInView.h"

#include "Support/PropertyValues.h"

#include "TestSupport/LoopbackHttpsServer.h"

#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDesktopServices>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QtEndian>

namespace {

using guitest::Pixel;
using guitest::ProgramRig;
using guitest::SceneMouse;
using varnel::test::HttpReply;
using varnel::test::HttpRequest;
using varnel::test::LoopbackHttpsServer;
using varnel::test::processEventsUntil;
using varnel::test::TestCertificates;

const char* const kRedirect = "https://connect.test/desktop";
const char* const kToken = "token-of-ada";
const char* const kLinkColour = "#2a62d4";

QString shotName(const char* step)
{
    return varnel::test::testShotName("Sharing", step);
}

/// A mono 16-bit WAV file of `frames` frames of a ramp.
QByteArray wavFile(int frames)
{
    QByteArray pcm(frames * 2, Qt::Uninitialized);
    for (int i = 0; i < frames; ++i)
        qToLittleEndian<qint16>(qint16((i * 37) % 20000 - 10000), pcm.data() + 2 * i);
    QByteArray head;
    const auto u32 = [&head](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        head.append(b, 4);
    };
    const auto u16 = [&head](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        head.append(b, 2);
    };
    head.append("RIFF");
    u32(36 + pcm.size());
    head.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(44100);
    u32(44100 * 2);
    u16(2);
    u16(16);
    head.append("data");
    u32(pcm.size());
    return head + pcm;
}

/// The service's sign-in page: a link that grants (to the redirect, with the
/// token and the state the request carried), one to another site and one
/// that refuses.
HttpReply signInPage(const HttpRequest& request)
{
    const QUrlQuery query(QUrl(QString::fromLatin1(request.target)));
    const QString grant = QString::fromLatin1(kRedirect) + "#access_token=" + kToken
                          + "&scope=non-expiring&state=" + query.queryItemValue("state");
    const QString refusal = QString::fromLatin1(kRedirect)
                            + "?error=access_denied&error_description=The+end-user+denied+the+request.";
    const QString page =
        QStringLiteral("<html><head><title>Sign in</title></head><body style=\"margin:0;background:#ffffff\">"
                       "<a id=\"allow\" href=\"%1\" style=\"position:absolute;left:40px;top:40px;width:220px;"
                       "height:70px;background:%2\">Connect</a>"
                       "<a id=\"elsewhere\" href=\"https://elsewhere.test/\" style=\"position:absolute;left:40px;"
                       "top:160px;width:220px;height:40px;background:#dddddd\">Elsewhere</a>"
                       "<a id=\"refuse\" href=\"%3\" style=\"position:absolute;left:40px;top:230px;width:220px;"
                       "height:40px;background:#dddddd\">Refuse</a></body></html>")
            .arg(grant.toHtmlEscaped(), QLatin1String(kLinkColour), refusal.toHtmlEscaped());
    return HttpReply::ok(page.toUtf8(), "text/html; charset=utf-8");
}

/// Records the addresses handed to the desktop's browser.
class BrowserCapture : public QObject
{
    Q_OBJECT
public:
    BrowserCapture()
    {
        for (const char* scheme : {"https", "http", "file"})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~BrowserCapture() override
    {
        for (const char* scheme : {"https", "http", "file"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }
};

class SharingPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guitest::onAnXServer());
        ASSERT_TRUE(home.isValid());
        // No keychain: the sign-in starts without a stored token and keeps none.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(server.start()) << TestCertificates::instance().error().toStdString();
        TestCertificates::instance().trustAuthority();
        server.setHandler([](const HttpRequest& request) {
            return request.path() == QLatin1String("/connect") ? signInPage(request) : HttpReply::withStatus(404);
        });
        server.route("HEAD", "/", HttpReply::ok(""));
        server.route("GET", "/me.json", HttpReply::ok(R"({"username":"ada","avatar_url":"","permalink":"ada"})"));
        server.route("GET", "/me/connections.json", HttpReply::ok("[]"));
        HttpReply uploaded = HttpReply::ok(R"({"permalink":"first-light"})");
        // Held back until the test has seen the bar show the sent file.
        uploaded.held = true;
        server.route("POST", "/tracks.json", uploaded);
        server.route("GET", "/updates.xml",
                     HttpReply::ok("<updates><newest><version platform=\"win32\" number=\"1.4.1.0\">"
                                   "<page url=\"https://www.maker.test/\"/></version></newest></updates>",
                                   "text/xml"));

        QSettings settings;
        settings.setValue("Sharing/WebUrl", server.url().toString());
        settings.setValue("Sharing/ApiUrl", server.url().toString());
        settings.setValue("Sharing/RedirectUri", kRedirect);
        settings.setValue("Sharing/ClientId", "0123456789abcdef0123456789abcdef");
        settings.setValue("AutoUpdate/UpdateListUrl", server.url("/updates.xml").toString());
        settings.setValue("AutoUpdate/WebSiteUrl", "https://www.maker.test");

        guitest::startPastHome(home, program, mouse);
    }
    void TearDown() override
    {
        mouse.reset();
        program.reset();
    }

    QQuickItem* item(const QString& name)
    {
        QQuickItem* found = program->item(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    int requestsFor(const QString& path) const
    {
        int n = 0;
        for (const HttpRequest& request : server.requests())
            n += request.path() == path ? 1 : 0;
        return n;
    }
    HttpRequest lastRequestFor(const QString& path) const
    {
        const QList<HttpRequest> all = server.requests();
        for (auto it = all.crbegin(); it != all.crend(); ++it)
            if (it->path() == path)
                return *it;
        return HttpRequest();
    }
    QString statusInfo() { return controllers::text(program->state("/Client/AutoUpdate/UpdateStatusInfo")); }

    /// A click on the element `selector` of the sign-in page, where the
    /// page lays it out.
    void clickOnPage(SharingSignInView* view, const char* selector)
    {
        const QWebElement element = view->page()->mainFrame()->findFirstElement(QString::fromLatin1(selector));
        ASSERT_FALSE(element.isNull()) << selector;
        mouse->click(view, element.geometry().center());
    }
    /// A click on the item `name` where the last frame drew it: items that
    /// just appeared in a row or column take their places while a frame is
    /// made.
    void clickItem(const char* name)
    {
        program->view()->grabFramebuffer();
        QQuickItem* target = item(QString::fromLatin1(name));
        ASSERT_NE(target, nullptr) << name;
        mouse->click(target);
    }
    QString labelText(const char* name) { return item(QString::fromLatin1(name))->property("text").toString(); }

    varnel::test::TempDir home;
    LoopbackHttpsServer server;
    std::unique_ptr<ProgramRig> program;
    std::unique_ptr<SceneMouse> mouse;
};

TEST_F(SharingPage, TheStartAndTheHelpMenuCheckTheConfiguredUpdateListAndTheNoticeActsOnIt)
{
    BrowserCapture browser;
    // The start's own, quiet check; the notice tells its outcome.
    ASSERT_TRUE(processEventsUntil([&] { return requestsFor("/updates.xml") == 1; }, 10000));
    EXPECT_TRUE(processEventsUntil([&] { return statusInfo() == "Varnel is up to date"; }, 10000))
        << statusInfo().toStdString();
    QQuickItem* notice = item("updateNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(labelText("updateStatus"), "Varnel is up to date");

    // A newer version on the server; the user asks through the Help menu.
    server.route("GET", "/updates.xml",
                 HttpReply::ok("<updates><newest><version platform=\"win32\" number=\"1.5.0.0\">"
                               "<page url=\"https://www.maker.test/download/1.5\"/></version></newest></updates>",
                               "text/xml"));
    QAction* check = program->gui->menuAction("Check for Updates...");
    ASSERT_NE(check, nullptr);
    ASSERT_TRUE(check->isEnabled());
    check->trigger();
    EXPECT_TRUE(processEventsUntil([&] { return requestsFor("/updates.xml") == 2; }, 10000));
    EXPECT_TRUE(processEventsUntil([&] { return item("updateDownload")->isVisible(); }, 10000));
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(labelText("updateStatus").startsWith("There is a new version of Varnel available."))
        << labelText("updateStatus").toStdString();
    EXPECT_FALSE(check->isEnabled()) << "a found update is dealt with first";

    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("updateFound"));
    clickItem("updateDownload");
    ASSERT_TRUE(processEventsUntil([&] { return !browser.opened.isEmpty(); }, 5000));
    EXPECT_EQ(browser.opened.at(0), QUrl("https://www.maker.test/download/1.5"));

    clickItem("updateSkip");
    EXPECT_TRUE(processEventsUntil(
        [&] { return labelText("updateStatus") == "Varnel version 1.5.0.0 has been ignored"; }, 5000))
        << labelText("updateStatus").toStdString();
    QAction* reset = program->gui->menuAction("Reset Ignored Updates...");
    EXPECT_TRUE(processEventsUntil([&] { return reset->isEnabled(); }, 5000));
    reset->trigger();
    EXPECT_TRUE(processEventsUntil([&] { return !reset->isEnabled(); }, 5000));

    // Closed by the user (well before it would hide by itself).
    ASSERT_TRUE(notice->isVisible());
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("skipped"));
    clickItem("updateClose");
    EXPECT_TRUE(processEventsUntil([&] { return !notice->isVisible(); }, 1000));
}

TEST_F(SharingPage, ASignInOnTheServicesPageThenABounceUploadedWithItsProgress)
{
    // A bounce of the session, as the bounce controller leaves it.
    const QString folder = controllers::text(program->state("/Client/SessionFileManager/BounceFileFolderPath"));
    ASSERT_FALSE(folder.isEmpty());
    const QByteArray wav = wavFile(200000);
    {
        QFile file(folder + "/First light.wav");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(wav), wav.size());
    }

    clickItem("viewSpace:Share");
    auto* sharing = qobject_cast<QelDeclarativeSoundCloud*>(item("sharing"));
    ASSERT_NE(sharing, nullptr);
    auto* view = qobject_cast<SharingSignInView*>(item("signInView"));
    ASSERT_NE(view, nullptr);
    // Reachable and not signed in: the service's page shows in the view.
    ASSERT_TRUE(processEventsUntil(
        [&] {
            return view->isVisible() && !view->isLoading()
                   && !view->page()->mainFrame()->findFirstElement("#allow").isNull();
        },
        15000))
        << "loading " << view->isLoading() << ", failed " << view->hasFailed();
    EXPECT_EQ(lastRequestFor("/connect").method, "GET");
    const QRect allow = view->page()->mainFrame()->findFirstElement("#allow").geometry();
    EXPECT_TRUE(guitest::framePixel(program->view(), view, QPointF(allow.left() + 6, allow.top() + 6),
                                    QColor(kLinkColour), Pixel::Shows, shotName("signInPage")));

    // A link off the service's hosts is not followed.
    QSignalSpy offered(view, &SharingSignInView::navigationRequested);
    clickOnPage(view, "#elsewhere");
    ASSERT_TRUE(processEventsUntil([&] { return offered.count() >= 1; }, 5000));
    EXPECT_EQ(view->url().path(), "/connect");
    EXPECT_FALSE(sharing->isLoggedIn());

    // Refusing ends the sign-in; the user may start it again.
    clickOnPage(view, "#refuse");
    EXPECT_TRUE(processEventsUntil([&] { return labelText("sharingStatus") == "The sign-in was refused."; }, 5000))
        << labelText("sharingStatus").toStdString();
    EXPECT_FALSE(view->isVisible());
    EXPECT_FALSE(sharing->isLoggedIn());
    clickItem("sharingSignInAgain");
    ASSERT_TRUE(processEventsUntil(
        [&] {
            return view->isVisible() && requestsFor("/connect") >= 2 && !view->isLoading()
                   && !view->page()->mainFrame()->findFirstElement("#allow").isNull();
        },
        15000));

    // Granting sends the redirect, which signs in without being loaded.
    const int before = server.requestCount();
    clickOnPage(view, "#allow");
    ASSERT_TRUE(processEventsUntil([&] { return sharing->isLoggedIn(); }, 10000));
    EXPECT_TRUE(processEventsUntil([&] { return labelText("sharingStatus") == "Signed in as ada"; }, 10000))
        << labelText("sharingStatus").toStdString();
    EXPECT_EQ(lastRequestFor("/me.json").header("Authorization"), QByteArray("Bearer ") + kToken);
    for (const HttpRequest& request : server.requests().mid(before))
        EXPECT_FALSE(request.target.contains(kToken)) << request.target.constData();

    // The bounce, picked from the list, named by the user.
    clickItem("bounce:First light.wav");
    QQuickItem* title = item("trackTitle");
    EXPECT_TRUE(processEventsUntil([&] { return title->property("text").toString() == "First light"; }, 5000));
    // "light" becomes "Dawn".
    mouse->click(title);
    guitest::xdotool({"key", "--clearmodifiers", "End", "BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace"});
    guitest::typeText("Dawn");
    EXPECT_TRUE(processEventsUntil([&] { return title->property("text").toString() == "First Dawn"; }, 5000))
        << title->property("text").toString().toStdString();

    QQuickItem* bar = item("uploadProgress");
    QQuickItem* fill = item("uploadProgressFill");
    ASSERT_TRUE(bar && fill);
    const QColor accent = fill->property("color").value<QColor>();
    const QPointF start(3, bar->height() / 2);
    const QPointF end(bar->width() - 3, bar->height() / 2);
    EXPECT_TRUE(guitest::framePixel(program->view(), bar, start, accent, Pixel::DoesNotShow, shotName("before")));

    clickItem("upload");
    // The file is sent while the answer is held back: the bar shows it.
    ASSERT_TRUE(processEventsUntil(
        [&] { return sharing->uploadState()->running() && sharing->uploadState()->progress() > 0.5; }, 10000));
    EXPECT_TRUE(guitest::framePixel(program->view(), bar, start, accent, Pixel::Shows, shotName("sending")));
    EXPECT_TRUE(labelText("uploadOutcome").startsWith("Uploading...")) << labelText("uploadOutcome").toStdString();

    ASSERT_TRUE(processEventsUntil([&] { return server.heldReplies() == 1; })) << "the whole upload reached the service";
    server.releaseHeldReplies();
    ASSERT_TRUE(processEventsUntil([&] { return !sharing->uploadState()->running(); }, 15000));
    EXPECT_FALSE(sharing->uploadState()->error()) << sharing->uploadState()->errorString().toStdString();
    EXPECT_TRUE(guitest::framePixel(program->view(), bar, end, accent, Pixel::Shows, shotName("uploaded")));
    EXPECT_TRUE(labelText("uploadOutcome").startsWith("Uploaded: ")) << labelText("uploadOutcome").toStdString();

    const HttpRequest upload = lastRequestFor("/tracks.json");
    EXPECT_EQ(upload.header("Authorization"), QByteArray("Bearer ") + kToken);
    EXPECT_TRUE(upload.body.contains(wav)) << "the body holds the bounce's bytes as they are";
    EXPECT_TRUE(upload.body.contains("name=\"track[title]\"\r\n\r\nFirst Dawn\r\n"));
    EXPECT_TRUE(upload.body.contains("name=\"track[sharing]\"\r\n\r\nprivate\r\n"));
}

} // namespace

#include "SharingPageXvfbTest.moc"
