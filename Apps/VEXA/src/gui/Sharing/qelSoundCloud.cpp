/*
 * Turns the sharing client's calls into network requests, and the replies into profile data, flags
 * and signals. Each request goes through track(), which adds the size limit, onFinished() for the
 * answer and a last handler that frees the slot and reports completion. m_busy holds the one
 * profile, connections or upload reply, m_head the newest reachability check, so the two kinds can
 * overlap. Signing in starts with connectUrl(), which sends m_state along, and ends in
 * takeAccessToken(), which compares the state that came back, keeps the token and draws a new
 * state.
 */
#include "qelSoundCloud.h"

#include "SharingTokenStore.h"
#include "qelSoundCloudMultipart.h"

#include <QDebug>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <limits>

namespace {

/// A field of an answer as text: "undefined" when missing (or when the
/// answer is no object), "null" for null, numbers in their shortest form.
QString jsonText(const QJsonObject& object, const QString& name)
{
    const QJsonValue value = object.value(name);
    switch (value.type()) {
    case QJsonValue::Undefined: return QStringLiteral("undefined");
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        // The C locale writes one half as 0.5 even where the user's language has a decimal comma.
        return QLocale::c().toString(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QJsonValue::String: return value.toString();
    case QJsonValue::Array:
    case QJsonValue::Object: return QStringLiteral("[object Object]");
    }
    return QStringLiteral("undefined");
}

// Malformed JSON and JSON that is no object both give an empty object, whose fields jsonText()
// then reads as "undefined".
QJsonObject jsonObject(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

/// A 32-bit id; anything else (a text, a fraction, a larger number) reads 0.
int jsonId(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    if (d != double(qint64(d)) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
        return 0;
    return int(d);
}

// Four 32-bit words are 16 bytes, so the state is 32 hex digits, which need no escaping in an
// address.
QString randomState()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

// Set on a reply that outgrew the answer limit. Its abort ends in the same error code as a
// time-out, and onFinished() tells them apart by this mark.
const char* const kOversized = "varnelOversized";
/// Set on a reply this client aborts: any other cancellation is the
/// time-out's.
const char* const kAborted = "varnelAborted";

} // namespace

// -- Profile ----------------------------------------------------------------------------

void qelSoundCloudProfile::setConnectionsChecked(const QString& type, bool checked)
{
    // The match is by type, so two linked accounts of one type switch together, and a type that is
    // not linked changes nothing.
    for (qelSoundCloudSharingConnection& c : connections)
        if (c.type == type)
            c.checked = checked;
}

// Nothing of the old profile is kept: an answer that is no JSON object sets all three fields to
// "undefined".
void qelSoundCloudProfile::parseProfile(const QByteArray& json)
{
    const QJsonObject answer = jsonObject(json);
    username = jsonText(answer, "username");
    avatarUrl = jsonText(answer, "avatar_url");
    permalink = jsonText(answer, "permalink");
}

void qelSoundCloudProfile::parseConnections(const QByteArray& json)
{
    // The old list goes before the answer is looked at, so an answer that is no array leaves no
    // connections. The checked marks go with it, as new entries start unchecked.
    connections.clear();
    const QJsonArray list = QJsonDocument::fromJson(json).array();
    for (const QJsonValue& item : list) {
        if (!item.isObject())
            continue;
        const QJsonObject object = item.toObject();
        qelSoundCloudSharingConnection c;
        c.id = jsonId(object.value("id"));
        c.name = jsonText(object, "display_name");
        c.type = jsonText(object, "type");
        connections.push_back(c);
    }
}

// -- Client -----------------------------------------------------------------------------

qelSoundCloud::qelSoundCloud(SharingEndpoints endpoints, std::unique_ptr<SharingTokenStore> tokens, QObject* parent)
    : QObject(parent), m_endpoints(std::move(endpoints)), m_tokens(std::move(tokens)),
      m_manager(std::make_unique<QNetworkAccessManager>()), m_state(randomState())
{
    m_manager->setTransferTimeout(kDefaultTimeoutMs);
    // Only a warning: the client still exists without endpoints, and the methods that send
    // requests test isComplete() again.
    if (!m_endpoints.isComplete())
        qWarning().noquote() << "Sharing: the service's https addresses and client id are not configured";
    // The client owns the store, and a store runs no callback once it is destroyed, so the
    // captured pointer still holds when the answer comes.
    m_tokens->read(tokenKey(), [this](const QString& token) {
        // A sign-in or sign-out meanwhile is newer than what was stored.
        if (!m_tokenTouched)
            m_token = token;
        emit accessTokenLoaded();
    });
}

qelSoundCloud::~qelSoundCloud()
{
    // Set before the manager goes: deleting it deletes the replies still running, and their
    // destroyed handlers must return without touching members or emitting signals.
    m_destroying = true;
    m_manager.reset();
}

// The client id is part of the key, so a token stored for one id is not read back under another.
QString qelSoundCloud::tokenKey() const
{
    return "SoundCloudAccessTokens/" + m_endpoints.clientId;
}

QString qelSoundCloud::connectUrl() const
{
    if (!m_endpoints.isComplete())
        return QString();
    QUrl url = m_endpoints.web;
    url.setPath("/connect");
    QUrlQuery query;
    // The redirect address is itself a value in the query, so its reserved characters are encoded
    // first: the colon after https becomes %3A and each slash %2F. QUrlQuery keeps such sequences
    // as they are and does not encode them twice.
    query.setQueryItems({{"client_id", m_endpoints.clientId},
                         {"redirect_uri", QString::fromUtf8(QUrl::toPercentEncoding(m_endpoints.redirect.toString()))},
                         {"response_type", "token"},
                         {"scope", "non-expiring"},
                         {"display", "popup"},
                         {"state", m_state}});
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

bool qelSoundCloud::isValidAuthResponse(const QString& url) const
{
    const QUrl address(url, QUrl::StrictMode);
    if (!m_endpoints.isRedirect(address))
        return false;
    // The fragment is written like a query, with names, equals signs and ampersands. It is split
    // while still encoded, because an encoded ampersand inside a value would otherwise cut that
    // value in two; the values are decoded afterwards.
    const QUrlQuery fragment(address.fragment(QUrl::FullyEncoded));
    return !fragment.queryItemValue("access_token", QUrl::FullyDecoded).isEmpty()
           && fragment.queryItemValue("scope", QUrl::FullyDecoded) == QLatin1String("non-expiring")
           && fragment.queryItemValue("state", QUrl::FullyDecoded) == m_state;
}

bool qelSoundCloud::takeAccessToken(const QString& url)
{
    if (!isValidAuthResponse(url))
        return false;
    const QUrl address(url, QUrl::StrictMode);
    m_token = QUrlQuery(address.fragment(QUrl::FullyEncoded)).queryItemValue("access_token", QUrl::FullyDecoded);
    // If the read begun in the constructor is still under way, its late answer is now dropped and
    // does not replace this token.
    m_tokenTouched = true;
    // A response is good once: the next sign-in needs a fresh state.
    m_state = randomState();
    // The result is not waited for: when the keychain refuses, the token in memory still serves
    // until the program ends.
    m_tokens->write(tokenKey(), m_token);
    return true;
}

bool qelSoundCloud::isAccessDenied(const QString& url) const
{
    const QUrl address(url, QUrl::StrictMode);
    if (!m_endpoints.isRedirect(address))
        return false;
    // A refusal is looked for in the query and in the fragment, and both of its fields must stand
    // in the same one.
    for (const QUrlQuery& part :
         {QUrlQuery(address.query(QUrl::FullyEncoded)), QUrlQuery(address.fragment(QUrl::FullyEncoded))}) {
        // QUrlQuery does not turn a plus sign into a space, so the description is compared with
        // its plus signs in place.
        if (part.queryItemValue("error", QUrl::FullyEncoded) == QLatin1String("access_denied")
            && part.queryItemValue("error_description", QUrl::FullyEncoded)
                   == QLatin1String("The+end-user+denied+the+request."))
            return true;
    }
    return false;
}

bool qelSoundCloud::isServicePage(const QUrl& url) const
{
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return false;
    // Host names are compared whole, so a subdomain or a longer name that merely contains the
    // service's host does not match.
    for (const QUrl& host : {m_endpoints.web, m_endpoints.api})
        if (host.scheme() == QLatin1String("https") && host.host().compare(url.host(), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void qelSoundCloud::logout()
{
    m_token.clear();
    // Keeps a first read that is still under way from bringing the old token back. A request
    // already sent goes on with the token it carries.
    m_tokenTouched = true;
    m_tokens->remove(tokenKey());
}

QNetworkRequest qelSoundCloud::apiRequest(const QString& path) const
{
    QUrl url = m_endpoints.api;
    // Replaces the path of the configured address and does not append to it.
    url.setPath(path);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + m_token.toUtf8());
    return request;
}

// Gives a new reply its handlers; a reply that did not pass through here would not be read,
// deleted or reported.
QNetworkReply* qelSoundCloud::track(QNetworkReply* reply, Request kind)
{
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        // The limit is 262144 bytes, so 262145 received ends the reply. The mark is set before
        // abort(), which emits finished() at once and so runs onFinished() inside this call.
        if (received > kMaxAnswerBytes && !reply->property(kOversized).toBool()) {
            reply->setProperty(kOversized, true);
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, kind] { onFinished(reply, kind); });
    // The slot is freed when the reply is deleted, not when it finishes. While onFinished() emits
    // uploadCompleted() or uploadError() the client is therefore still busy; requestCompleted() is
    // the point from which the next request can start.
    connect(reply, &QObject::destroyed, this, [this, reply, kind] {
        if (m_destroying)
            return;
        if (m_busy == reply)
            m_busy = nullptr;
        // An older check that ends late is no longer in m_head and leaves the newer one alone.
        if (m_head == reply)
            m_head = nullptr;
        m_lastCompleted = kind;
        emit requestCompleted();
    });
    return reply;
}

void qelSoundCloud::checkOnline()
{
    // Without endpoints the answer is offline at once; there is no reply, so requestCompleted()
    // does not follow.
    if (!m_endpoints.isComplete()) {
        m_online = false;
        return;
    }
    QUrl root = m_endpoints.web;
    root.setPath("/");
    // The newest check decides; an older one still ends on its own.
    m_head = track(m_manager->head(QNetworkRequest(root)), Request::Reachability);
}

// The answer lands in m_profile through onFinished(), and requestCompleted() follows whether or
// not it was an error. When this returns false, no signal comes.
bool qelSoundCloud::requestProfile()
{
    if (m_busy || !m_endpoints.isComplete() || !isLoggedIn())
        return false;
    m_busy = track(m_manager->get(apiRequest("/me.json")), Request::Profile);
    return true;
}

bool qelSoundCloud::requestConnections()
{
    // The profile request uses the same slot, so asking for both means waiting for
    // requestCompleted() in between.
    if (m_busy || !m_endpoints.isComplete() || !isLoggedIn())
        return false;
    m_busy = track(m_manager->get(apiRequest("/me/connections.json")), Request::Connections);
    return true;
}

// Each refusal emits uploadError() before false is returned, so its handlers run inside this call.
// The body is built and opened before the request is made, and it belongs to the unique_ptr until
// the reply takes it over.
bool qelSoundCloud::uploadTrack(const QString& fileName, const QString& title, const QString& tags,
                                const QString& sharing, const QString& license)
{
    if (m_busy) {
        emit uploadError(tr("Another request to the service is still running"));
        return false;
    }
    if (!m_endpoints.isComplete() || !isLoggedIn()) {
        emit uploadError(tr("Not signed in to the service"));
        return false;
    }
    auto body = std::make_unique<qelSoundCloudMultipart>();
    body->addText("oauth_token", m_token);
    body->addText("track[title]", title);
    // An empty optional value is left out of the form and not sent as an empty field.
    if (!tags.isEmpty())
        body->addText("track[tag_list]", tags);
    if (!sharing.isEmpty())
        body->addText("track[sharing]", sharing);
    if (!license.isEmpty())
        body->addText("track[license]", license);
    // The field is repeated for each checked connection: ids 7 and 9 give two fields of the same
    // name, which the empty brackets mark as a list.
    if (sharing == QLatin1String("public"))
        for (const qelSoundCloudSharingConnection& c : m_profile.connections)
            if (c.checked)
                body->addText("track[shared_to][connections][][id]", QString::number(c.id));
    if (!body->setFile("track[asset_data]", fileName) || !body->open(QIODevice::ReadOnly)) {
        emit uploadError(tr("Cannot read the file %1").arg(QFileInfo(fileName).fileName()));
        return false;
    }
    QNetworkRequest request = apiRequest("/tracks.json");
    // A multipart type names the boundary between the parts, so it has to come from the body that
    // uses that boundary.
    request.setHeader(QNetworkRequest::ContentTypeHeader, body->contentType());
    request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
    QNetworkReply* reply = m_manager->post(request, body.get());
    // The body is read while the upload runs and goes with its reply.
    body.release()->setParent(reply);
    m_busy = track(reply, Request::Upload);
    // Forgets the last upload's clock, so the first progress report of this one is not held back.
    m_progressClock.invalidate();
    connect(reply, &QNetworkReply::uploadProgress, this, &qelSoundCloud::onUploadProgress);
    return true;
}

void qelSoundCloud::onUploadProgress(qint64 sent, qint64 total)
{
    // Qt gives -1 for an unknown total, and a total of 0 cannot be divided by.
    if (total <= 0)
        return;
    // With reports at 0, 10 and 40 ms, the first passes because the clock is not yet valid, the
    // second is dropped as 10 is below 33, and the third passes. The final report skips the
    // spacing, so listeners get to see 1.0.
    const bool last = sent >= total;
    if (!last && m_progressClock.isValid() && m_progressClock.elapsed() < kProgressIntervalMs)
        return;
    m_progressClock.start();
    emit uploadProgress(double(sent) / double(total));
}

void qelSoundCloud::abort()
{
    // The list copies both pointers before the first abort(), so handlers that abort() sets off
    // cannot change what the loop visits.
    for (QNetworkReply* reply : {m_busy, m_head}) {
        if (reply) {
            reply->setProperty(kAborted, true);
            reply->abort();
        }
    }
}

void qelSoundCloud::setTimeout(int ms)
{
    m_manager->setTransferTimeout(ms);
}

int qelSoundCloud::timeout() const
{
    return m_manager->transferTimeout();
}

void qelSoundCloud::onFinished(QNetworkReply* reply, Request kind)
{
    // Deletion waits for the event loop, so the reply can still be read below; it then sets off
    // the destroyed handler from track().
    reply->deleteLater();
    const bool oversized = reply->property(kOversized).toBool();
    const bool ok = reply->error() == QNetworkReply::NoError && !oversized;
    // The manager's transfer time-out cancels a reply with the same error code as abort() does, so
    // a time-out is what remains once the other causes are ruled out.
    const bool timedOut = reply->error() == QNetworkReply::OperationCanceledError && !oversized &&
                          !reply->property(kAborted).toBool() && !m_destroying;
    // Rounded up to whole seconds: 30000 ms reads 30 and 1500 ms reads 2, so a short time-out does
    // not read 0.
    const QString silence = tr("The service did not answer within %1 s").arg((timeout() + 999) / 1000);
    if (timedOut && kind != Request::Upload)
        qWarning().noquote() << "Sharing:" << silence << "to" << reply->url().toString();
    // A failed reply is not parsed below, so an earlier profile or connection list stays as it
    // was.
    const QByteArray answer = ok ? reply->read(kMaxAnswerBytes) : QByteArray();
    switch (kind) {
    case Request::Reachability:
        // Only the newest check sets the flag. An HTTP error status such as 404 is an error of the
        // reply too and counts as offline.
        if (reply == m_head)
            m_online = reply->error() == QNetworkReply::NoError;
        break;
    case Request::Profile:
        if (ok)
            m_profile.parseProfile(answer);
        break;
    case Request::Connections:
        if (ok)
            m_profile.parseConnections(answer);
        break;
    case Request::Upload:
        if (ok) {
            QUrl page = m_endpoints.web;
            // The user's part comes from the last profile answer, so a profile has to be loaded
            // before the upload ends: "ann" and "my-song" give the path /ann/my-song.
            page.setPath("/" + m_profile.permalink + "/" + jsonText(jsonObject(answer), "permalink"));
            emit uploadCompleted(page.toString());
        } else {
            // The reply's own text would only say that the operation was cancelled in the first
            // two cases, so they are tested before it is used.
            emit uploadError(oversized  ? tr("The service's answer is too large")
                             : timedOut ? silence
                                        : reply->errorString());
        }
        break;
    case Request::None:
        break;
    }
}
