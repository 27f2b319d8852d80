#pragma once
// Fixtures of the sharing tests: a token store kept in memory (the keychain
// stand-in, recording every operation as it is started), endpoints on the
// loopback HTTPS server, and a client over both.

#include "SharingEndpoints.h"
#include "SharingTokenStore.h"
#include "qelSoundCloud.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/LoopbackHttpsServer.h"

#include <QMap>
#include <QStringList>
#include <QTimer>
#include <QUrlQuery>

#include <memory>

namespace varnel::test {

/// Keeps tokens in memory; operations are recorded when started and answered
/// from the event loop, as the keychain answers.
class MemoryTokenStore : public SharingTokenStore
{
    Q_OBJECT
public:
    explicit MemoryTokenStore(QMap<QString, QString>* tokens, QStringList* log = nullptr)
        : m_tokens(tokens), m_log(log)
    {
    }

    void read(const QString& key, ReadDone done) override
    {
        note("read " + key);
        const QString token = m_tokens->value(key);
        QTimer::singleShot(0, this, [done, token] { done(token); });
    }
    void write(const QString& key, const QString& token, WriteDone done = {}) override
    {
        note("write " + key);
        m_tokens->insert(key, token);
        if (done)
            QTimer::singleShot(0, this, [done] { done(true); });
    }
    void remove(const QString& key, WriteDone done = {}) override
    {
        note("remove " + key);
        m_tokens->remove(key);
        if (done)
            QTimer::singleShot(0, this, [done] { done(true); });
    }

private:
    void note(const QString& text)
    {
        if (m_log)
            m_log->append(text);
    }
    QMap<QString, QString>* m_tokens;
    QStringList* m_log;
};

inline const char* const kClientId = "0123456789abcdef0123456789abcdef";
inline const char* const kRedirect = "https://connect.test/desktop";

/// The service's site and interface on one loopback server; the redirect
/// address is never fetched.
inline SharingEndpoints loopbackEndpoints(const LoopbackHttpsServer& server)
{
    SharingEndpoints endpoints;
    endpoints.web = server.url();
    endpoints.api = server.url();
    endpoints.redirect = QUrl(kRedirect);
    endpoints.clientId = kClientId;
    return endpoints;
}

inline QString tokenKey()
{
    return QString("SoundCloudAccessTokens/") + kClientId;
}

/// Starts `server` as the service: reachable, a profile ("ada"), uploads
/// answered with the track "song". Tests route what else they need.
inline bool startService(LoopbackHttpsServer& server)
{
    if (!server.start())
        return false;
    TestCertificates::instance().trustAuthority();
    server.route("HEAD", "/", HttpReply::ok(""));
    server.route("GET", "/me.json",
                 HttpReply::ok(R"({"username":"ada","avatar_url":"https://img.test/a.png","permalink":"ada"})"));
    server.route("POST", "/tracks.json", HttpReply::ok(R"({"permalink":"song"})"));
    return true;
}

/// The state the client put in its sign-in address.
inline QString stateOf(const qelSoundCloud& client)
{
    return QUrlQuery(QUrl(client.connectUrl())).queryItemValue("state");
}

/// The redirect the sign-in page would send for `token`.
inline QString signInResponse(const qelSoundCloud& client, const QString& token)
{
    return QString(kRedirect) + "#access_token=" + token + "&scope=non-expiring&state=" + stateOf(client);
}

} // namespace varnel::test
