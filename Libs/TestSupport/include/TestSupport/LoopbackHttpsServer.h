#pragma once
// An HTTPS server on 127.0.0.1 for tests and benchmarks that talk to a web
// service: the program's clients reach only the addresses their settings
// give, and a test gives them this server's.
//
// Certificates: TestCertificates makes a throwaway certificate authority
// and three server identities once per process with the openssl program
// (in a temporary folder that lives as long as the process):
// - Trusted: signed by the authority, for 127.0.0.1 and localhost;
// - WrongHost: signed by the authority, for another host name only;
// - Untrusted: self-signed, for 127.0.0.1.
// trustAuthority() adds the authority to Qt's default TLS configuration, so
// every client in the process verifies the trusted identity as it would a
// real one, and refuses the two others.
//
// The server answers each request from a handler (by default 404), records
// every request (method, target, headers, body), and serves HTTP/1.1 with
// Content-Length bodies, several requests per connection. A reply can be
// held back for a while, held until the test releases it (an order of
// events that no machine's speed can change), or replaced by a reset
// connection. Everything runs
// on the thread that created the server, through its event loop; a test
// waits with processEventsUntil (EventWait.h), whose deadline bounds it.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class QSslSocket;

namespace varnel::test {

class TestCertificates
{
public:
    /// Made on first use; `error()` tells why when openssl failed.
    static const TestCertificates& instance();

    bool isValid() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

    QSslCertificate authority;
    QSslCertificate trusted;
    QSslKey trustedKey;
    QSslCertificate wrongHost;
    QSslKey wrongHostKey;
    QSslCertificate untrusted;
    QSslKey untrustedKey;

    /// Adds the authority to the default configuration of every new TLS
    /// connection in the process (idempotent).
    void trustAuthority() const;

private:
    TestCertificates();
    bool run(const QStringList& arguments);

    QTemporaryDir m_dir;
    QString m_error;
};

struct HttpRequest
{
    QByteArray method;
    QByteArray target;                          ///< path and query as sent
    QList<QPair<QByteArray, QByteArray>> headers; ///< in order; names as sent
    QByteArray body;                            ///< empty unless bodies are kept
    qint64 bodySize = 0;

    /// The first header of that name (any case), or a null array.
    QByteArray header(const QByteArray& name) const;
    QString path() const { return QUrl(QString::fromLatin1(target)).path(); }
};

struct HttpReply
{
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    int delayMs = 0;    ///< held back for so long after the request arrived
    bool held = false;  ///< held back until releaseHeldReplies()
    bool reset = false; ///< the connection is aborted instead of answered

    static HttpReply ok(const QByteArray& body, const QByteArray& contentType = "application/json");
    static HttpReply withStatus(int code);
    static HttpReply resetConnection();
};

class LoopbackHttpsServer : public QTcpServer
{
    Q_OBJECT
public:
    enum class Identity { Trusted, WrongHost, Untrusted };
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    explicit LoopbackHttpsServer(Identity identity = Identity::Trusted, QObject* parent = nullptr);
    ~LoopbackHttpsServer() override;

    /// Listens on 127.0.0.1, port 0 (the system picks one); false when the
    /// certificates or the socket failed.
    bool start();
    /// "https://127.0.0.1:<port>" followed by `pathAndQuery`.
    QUrl url(const QString& pathAndQuery = QString()) const;

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    /// Answers `method` `path` (the query is not compared) with `reply`; other
    /// requests still go to the handler.
    void route(const QByteArray& method, const QString& path, const HttpReply& reply);
    /// Off: bodies are only counted (a benchmark's 100 MB upload).
    void setKeepBodies(bool keep) { m_keepBodies = keep; }

    QList<HttpRequest> requests() const { return m_requests; }
    int requestCount() const { return m_requests.size(); }
    /// Connections whose TLS handshake failed (the client refused us).
    int failedHandshakes() const { return m_failedHandshakes; }
    /// Bytes of request body received so far, over all requests, including
    /// the one still arriving.
    qint64 bodyBytesReceived() const { return m_bodyBytes; }
    /// Replies routed as held whose requests have arrived, not yet sent.
    int heldReplies() const { return int(m_held.size()); }
    /// Sends the held replies, in the order their requests came.
    void releaseHeldReplies();

signals:
    void requestReceived(int index);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection;
    void onReadable(Connection* connection);
    bool parseHead(Connection* connection);
    void finishRequest(Connection* connection);
    void answer(Connection* connection, const HttpReply& reply, bool head);

    Identity m_identity;
    Handler m_handler;
    QHash<QString, HttpReply> m_routes;
    QList<HttpRequest> m_requests;
    bool m_keepBodies = true;
    int m_failedHandshakes = 0;
    qint64 m_bodyBytes = 0;
    std::vector<std::unique_ptr<Connection>> m_connections;
    struct Held
    {
        Connection* connection;
        HttpReply reply;
        bool head;
    };
    std::vector<Held> m_held;
};

} // namespace varnel::test
