#pragma once
// The program's client of the online audio-sharing service: the sign-in
// page's address and the check of the address the sign-in redirects to, the
// access token (kept in the desktop keychain), the reachability check, the
// signed-in user's profile and linked social accounts, and the upload of an
// audio file as a new track with its progress.
//
// Safety:
// - only the configured endpoints are reached (SharingEndpoints), all over
//   HTTPS with certificates verified; nothing is built in;
// - a sign-in response counts only on the exact redirect address, with the
//   token in its fragment and the `state` this client put in the sign-in
//   address;
// - the token is stored the moment it is taken and forgotten the moment the
//   user signs out; requests carry it in the Authorization header, never in
//   an address;
// - answers are read as JSON data (never run), at most 256 KiB of them;
// - the upload body is built by qelSoundCloudMultipart, which outside text
//   cannot reshape, and a file that cannot be read fails the upload before
//   anything is sent.
//
// Requests: one profile, connections or upload request at a time (busy); a
// reachability check runs beside it. A request that transfers nothing for
// the time-out (a server that took the connection and hangs) ends: an
// upload with uploadError saying so, the others with a warning, and the
// client is free for the next. Each reply is handled by its own
// handler, whatever runs beside it. requestCompleted() follows the end of
// every reply; lastCompleted() tells which kind it was.
//
// GUI thread only.

#include "SharingEndpoints.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class SharingTokenStore;

/// A linked social account the track can be announced on.
class qelSoundCloudSharingConnection
{
public:
    virtual ~qelSoundCloudSharingConnection() = default;

    int id = 0;
    QString name;         ///< the account's display name
    QString type;         ///< "facebook_profile", "tumblr", "twitter", ...
    bool checked = false; ///< the next public upload announces on it
};

class qelSoundCloudProfile
{
public:
    virtual ~qelSoundCloudProfile() = default;

    QString username;
    QString avatarUrl;
    QString permalink; ///< the user's path name on the service's site
    std::vector<qelSoundCloudSharingConnection> connections;

    void setConnectionsChecked(const QString& type, bool checked);
    /// Fills username, avatar and permalink from a profile answer; missing
    /// fields read "undefined", null ones "null".
    void parseProfile(const QByteArray& json);
    /// Replaces the connections by those of a connections answer (an array
    /// of objects); an id that is no 32-bit number reads 0.
    void parseConnections(const QByteArray& json);
};

class qelSoundCloud : public QObject
{
    Q_OBJECT
public:
    enum class Request { None, Reachability, Profile, Connections, Upload };
    static constexpr qint64 kMaxAnswerBytes = 256 * 1024;
    /// Progress reports are spaced by at least this much (the last one aside).
    static constexpr int kProgressIntervalMs = 33;
    /// A request that transfers nothing for this long ends.
    static constexpr int kDefaultTimeoutMs = 30000;

    /// Reads the stored token under the client id; accessTokenLoaded() tells
    /// when that read is over.
    qelSoundCloud(SharingEndpoints endpoints, std::unique_ptr<SharingTokenStore> tokens, QObject* parent = nullptr);
    /// Replies still running end with the client, without signals.
    ~qelSoundCloud() override;

    const SharingEndpoints& endpoints() const { return m_endpoints; }

    /// The sign-in page; empty when the endpoints are not configured.
    QString connectUrl() const;
    /// The redirect address with a token, the expected scope and our state.
    bool isValidAuthResponse(const QString& url) const;
    /// The token of a valid response becomes the client's and is stored.
    bool takeAccessToken(const QString& url);
    /// The redirect address reporting that the user refused.
    bool isAccessDenied(const QString& url) const;
    /// An https page of the service's own hosts (what the sign-in view may show).
    bool isServicePage(const QUrl& url) const;

    bool isLoggedIn() const { return !m_token.isEmpty(); }
    /// Forgets the token, in memory and in the store.
    void logout();
    bool isOnline() const { return m_online; }
    /// A HEAD request to the service's site, beside any other request.
    void checkOnline();
    /// False, sending nothing, while another request is busy or nobody is
    /// signed in.
    bool requestProfile();
    bool requestConnections();
    /// False while busy or when the file cannot be read; uploadError() then
    /// says why. Announces on the checked connections only when sharing is
    /// "public".
    bool uploadTrack(const QString& fileName, const QString& title, const QString& tags, const QString& sharing,
                     const QString& license);
    /// Aborts the busy request and the reachability check.
    void abort();
    /// Requests made from now on end after `ms` without a transfer.
    void setTimeout(int ms);
    int timeout() const;

    qelSoundCloudProfile& profile() { return m_profile; }
    Request lastCompleted() const { return m_lastCompleted; }
    bool isBusy() const { return m_busy != nullptr; }

signals:
    void requestCompleted();
    void uploadCompleted(const QString& permalink);
    void uploadProgress(qreal progress);
    void uploadError(const QString& error);
    /// The stored token has been read (or found missing).
    void accessTokenLoaded();

private:
    QNetworkRequest apiRequest(const QString& path) const;
    QNetworkReply* track(QNetworkReply* reply, Request kind);
    void onFinished(QNetworkReply* reply, Request kind);
    void onUploadProgress(qint64 sent, qint64 total);
    QString tokenKey() const;

    SharingEndpoints m_endpoints;
    std::unique_ptr<SharingTokenStore> m_tokens;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    QString m_token;
    bool m_tokenTouched = false;
    QString m_state;
    QNetworkReply* m_busy = nullptr;
    QNetworkReply* m_head = nullptr;
    bool m_online = false;
    bool m_destroying = false;
    qelSoundCloudProfile m_profile;
    Request m_lastCompleted = Request::None;
    QElapsedTimer m_progressClock;
};
