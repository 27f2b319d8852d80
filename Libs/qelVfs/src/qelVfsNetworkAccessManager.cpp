/*
 * Answers GET requests for "vfs" URLs from the mounted content and hands other requests to Qt's
 * own manager. A reply finds its source while it is being constructed: a file proxy, a qmldir
 * listing generated in memory, or an error. Its signals follow later from the event loop, and
 * reads then draw on whichever source was set. The factory creates such managers for QML and logs
 * their SSL errors.
 */
#include "qelVfs/qelVfsNetworkAccessManager.h"

#include "qelVfs/qelVfsDeclarativeNetworkAccessManagerFactory.h"

#include <QBuffer>
#include <QDebug>
#include <QTimer>

// Holds a reference to the content for as long as the manager lives. It has no QObject parent, so
// the manager's destructor deletes it.
class qelVfsNetworkAccessManagerPrivate : public QObject
{
public:
    qelVfsNetworkAccessManagerPrivate(qelVfsNetworkAccessManager* q, qelVfs* vfs) : q(q), vfs(vfs) {}

    qelVfsNetworkAccessManager* q;
    qel::refptr<qelVfs> vfs;
};

qelVfsNetworkAccessManager::qelVfsNetworkAccessManager(qelVfs* vfs, QObject* parent)
    : QNetworkAccessManager(parent), d(new qelVfsNetworkAccessManagerPrivate(this, vfs))
{
}

qelVfsNetworkAccessManager::~qelVfsNetworkAccessManager()
{
    delete d;
}

QNetworkReply* qelVfsNetworkAccessManager::createRequest(Operation op, const QNetworkRequest& request,
                                                          QIODevice* outgoingData)
{
    // QUrl stores schemes in lower case, so "VFS:" matches too. Operations other than GET fall
    // through to Qt even for this scheme.
    if (op == GetOperation && request.url().scheme() == QLatin1String("vfs")) {
        auto* reply = new qelVfsNetworkReply(d->vfs.get(), request.url());
        // Owned by the caller as any reply; the parent only collects replies
        // a caller forgets.
        reply->setParent(this);
        return reply;
    }
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
}

//==============================================================================

qelVfsNetworkReply::qelVfsNetworkReply(qelVfs* vfs, const QUrl& url) : m_vfs(vfs), m_url(url)
{
    setUrl(url);
    setRequest(QNetworkRequest(url));
    setOperation(QNetworkAccessManager::GetOperation);

    // The host is the first directory: "vfs://UI/AppSkin/Main.qml" names
    // "ui/AppSkin/Main.qml" (hosts come lower-cased; names ignore case).
    const QString p = url.host(QUrl::FullyDecoded) + url.path(QUrl::FullyDecoded);
    // A real file is tried first, so a qmldir stored in the content takes precedence over a
    // generated one.
    if (m_vfs)
        m_proxy.reset(m_vfs->createFileProxy(p));

    QNetworkReply::NetworkError error = NoError;
    if (m_proxy) {
        if (m_proxy->open()) {
            // QIODevice refuses reads until the reply itself is open. Unbuffered keeps it from
            // reading ahead, so the proxy's position shows what the caller has consumed.
            open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            setHeader(QNetworkRequest::ContentLengthHeader, m_proxy->size());
        } else {
            // Without a proxy or a buffer, size() gives 0 and readData() gives -1, as for content
            // that was not found.
            m_proxy.reset();
            error = ContentNotFoundError;
            setError(error, QStringLiteral("The content container of %1 cannot be read").arg(p));
        }
    } else if (m_vfs && p.endsWith(QLatin1String("/qmldir"))) {
        // Every "*.qml" of the directory becomes a type of version 1.0.
        const QString dir = p.left(p.lastIndexOf(QLatin1Char('/')));
        // "Button.qml" adds the line "Button 1.0 Button.qml". The suffix test is case-sensitive.
        // An unknown directory yields no names and so an empty listing, which still counts as
        // success.
        for (const QString& name : m_vfs->index().fileNames(dir)) {
            if (name.endsWith(QLatin1String(".qml")))
                m_listing += QStringLiteral("%1 1.0 %2\n").arg(name.left(name.size() - 4), name).toUtf8();
        }
        // The buffer reads m_listing in place, so the listing must be complete here and must not
        // change afterwards.
        m_buffer = std::make_unique<QBuffer>(&m_listing);
        m_buffer->open(QIODevice::ReadOnly);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        setHeader(QNetworkRequest::ContentLengthHeader, m_listing.size());
    } else {
        error = ContentNotFoundError;
        setError(error, QStringLiteral("No content at %1").arg(url.toString()));
    }

    // Through the event loop, so that the caller has connected by then.
    QTimer::singleShot(0, this, [this, error] {
        // The reply is the timer's context object, so none of this runs if it is deleted first.
        if (error != NoError) {
            // Both the current and the deprecated signal are sent, so handlers connected to either
            // are told. The captured variable hides the signal of the same name, hence "this->"
            // below.
            emit errorOccurred(error);
            QT_WARNING_PUSH
            QT_WARNING_DISABLE_DEPRECATED
            emit this->error(error);
            QT_WARNING_POP
        } else if (size() > 0) {
            // Skipped for empty content, where finished() is the only signal.
            emit readyRead();
        }
        // Must come before finished(), so that isFinished() is already true in the connected
        // slots.
        setFinished(true);
        emit finished();
    });
}

qelVfsNetworkReply::~qelVfsNetworkReply() = default;

bool qelVfsNetworkReply::isSequential() const
{
    return true;
}

// The full length of the content, regardless of how much has been read; bytesAvailable() gives the
// rest.
qint64 qelVfsNetworkReply::size() const
{
    if (m_proxy)
        return m_proxy->size();
    return m_buffer ? m_buffer->size() : 0;
}

qint64 qelVfsNetworkReply::bytesAvailable() const
{
    qint64 left = 0;
    if (m_proxy && m_proxy->isOpen())
        left = m_proxy->size() - m_proxy->pos();
    else if (m_buffer)
        left = m_buffer->bytesAvailable();
    // The base class adds what QIODevice itself holds, such as characters put back by ungetChar().
    // After reading 300 of 1000 bytes, left is 700.
    return left + QNetworkReply::bytesAvailable();
}

// There is no transfer to stop, as the source was settled in the constructor; the queued signals
// still arrive.
void qelVfsNetworkReply::abort() {}

qint64 qelVfsNetworkReply::readData(char* data, qint64 maxlen)
{
    if (m_proxy)
        return m_proxy->read(data, maxlen);
    if (m_buffer)
        return m_buffer->read(data, maxlen);
    return -1;
}

qint64 qelVfsNetworkReply::writeData(const char*, qint64)
{
    return -1;
}

//==============================================================================

qelVfsDeclarativeNetworkAccessManagerFactory::qelVfsDeclarativeNetworkAccessManagerFactory(qelVfs* vfs)
    : m_vfs(vfs)
{
}

qelVfsDeclarativeNetworkAccessManagerFactory::~qelVfsDeclarativeNetworkAccessManagerFactory() = default;

// The QML engine may call this from several threads, so it should not modify the factory.
QNetworkAccessManager* qelVfsDeclarativeNetworkAccessManagerFactory::create(QObject* parent)
{
    auto* manager = new qelVfsNetworkAccessManager(m_vfs.get(), parent);
    // Direct: the slot runs on the manager's thread while the reply is alive,
    // and touches nothing of the factory.
    connect(manager, &QNetworkAccessManager::sslErrors, this,
            &qelVfsDeclarativeNetworkAccessManagerFactory::onIgnoreSslErrors, Qt::DirectConnection);
    return manager;
}

// Only logs. The slot does not call ignoreSslErrors() on the reply, and without that call Qt lets
// the request fail.
void qelVfsDeclarativeNetworkAccessManagerFactory::onIgnoreSslErrors(QNetworkReply* reply, QList<QSslError> error)
{
    // Query and user info may carry tokens; they stay out of the log.
    const QString where = reply ? reply->url().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) : QString();
    for (const QSslError& e : error)
        qWarning().noquote() << "SSL error on" << where << ":" << e.errorString() << "- the request fails";
}
