// The token in the desktop keychain: inside a private D-Bus session with an
// unlocked gnome-keyring (VARNEL_TEST_KEYRING set by with-keyring.sh) the
// client's sign-in is written, read back by a new store and removed at
// logout; without any session bus nothing is kept, and no file appears in
// the user's folders in its place.

#include "SharingRig.h"

#include "SharingTokenStore.h"
#include "qelSoundCloud.h"

#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>
#include <optional>

using namespace varnel::test;

namespace {

bool keyringExpected()
{
    return qEnvironmentVariableIsSet("VARNEL_TEST_KEYRING");
}

/// What a fresh store reads under the test client's key.
QString storedToken()
{
    KeychainTokenStore store;
    std::optional<QString> token;
    store.read(tokenKey(), [&](const QString& t) { token = t; });
    processEventsUntil([&] { return token.has_value(); });
    return token.value_or("(no answer)");
}

bool storeAnswers(const std::function<void(KeychainTokenStore&, SharingTokenStore::WriteDone)>& operation)
{
    KeychainTokenStore store;
    std::optional<bool> ok;
    operation(store, [&](bool done) { ok = done; });
    processEventsUntil([&] { return ok.has_value(); });
    return ok.value_or(false);
}

SharingEndpoints offlineEndpoints()
{
    SharingEndpoints endpoints;
    endpoints.web = QUrl("https://service.test");
    endpoints.api = QUrl("https://api.service.test");
    endpoints.redirect = QUrl(kRedirect);
    endpoints.clientId = kClientId;
    return endpoints;
}

QStringList filesUnder(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

TEST(Keychain, SignInIsKeptAndLogoutForgetsIt)
{
    if (!keyringExpected())
        GTEST_SKIP() << "runs inside with-keyring.sh";
    {
        qelSoundCloud client(offlineEndpoints(), std::make_unique<KeychainTokenStore>());
        ASSERT_TRUE(client.takeAccessToken(signInResponse(client, "keyring-token")));
        // The write was started at once; a new store reads it back.
        EXPECT_EQ(storedToken(), "keyring-token");
    }
    {
        qelSoundCloud client(offlineEndpoints(), std::make_unique<KeychainTokenStore>());
        QSignalSpy loaded(&client, &qelSoundCloud::accessTokenLoaded);
        ASSERT_TRUE(processEventsUntil([&] { return loaded.count() == 1; }));
        EXPECT_TRUE(client.isLoggedIn());
        client.logout();
        EXPECT_EQ(storedToken(), "");
    }
    EXPECT_TRUE(storeAnswers([](KeychainTokenStore& s, auto done) { s.remove(tokenKey(), done); }));
}

TEST(Keychain, WithoutAKeychainNothingIsKept)
{
    if (keyringExpected())
        GTEST_SKIP() << "runs without a session bus";
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // No session bus to reach, and every user folder in an empty place.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.filePath("no-bus").toUtf8());
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, home.path().toUtf8());
    MessageCapture messages;
    EXPECT_FALSE(storeAnswers([](KeychainTokenStore& s, auto done) { s.write(tokenKey(), "lost", done); }));
    qelSoundCloud client(offlineEndpoints(), std::make_unique<KeychainTokenStore>());
    ASSERT_TRUE(client.takeAccessToken(signInResponse(client, "lost-too")));
    EXPECT_EQ(storedToken(), "");
    EXPECT_TRUE(client.isLoggedIn()); // for this run only
    EXPECT_TRUE(messages.saw("no keychain keeps the sign-in"));
    for (const QString& message : messages.messages())
        EXPECT_FALSE(message.contains("lost")) << message.toStdString();
    EXPECT_EQ(filesUnder(home.path()), QStringList());
}

} // namespace
