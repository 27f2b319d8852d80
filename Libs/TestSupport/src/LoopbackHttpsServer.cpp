#include "TestSupport/LoopbackHttpsServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

namespace varnel::test {

namespace {

// A file that cannot be opened gives empty bytes, from which Qt makes a null certificate or key;
// the null check at the end of the TestCertificates constructor catches that.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // A status not listed still gets a valid status line: 503 goes out as "HTTP/1.1 503 Status".
    default: return "Status";
    }
}

// A request head larger than this is refused (the connection is closed).
constexpr int kMaxHead = 64 * 1024;

} // namespace

// -- Certificates -------------------------------------------------------------------

const TestCertificates& TestCertificates::instance()
{
    // Built on the first call and shared for the rest of the process, so that call blocks while
    // openssl runs and later ones cost nothing.
    static const TestCertificates certificates;
    return certificates;
}

// Runs openssl inside the temporary folder, so the bare file names in the arguments land there.
// Failing to start, passing 30 seconds, crashing and a nonzero exit all count as failure, with the
// reason left in m_error.
bool TestCertificates::run(const QStringList& arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(m_dir.path());
    // openssl explains its failures on standard error; merged, that text is part of what readAll()
    // returns for m_error.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl", arguments);
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        m_error = "openssl " + arguments.join(' ') + ": " + QString::fromLocal8Bit(openssl.readAll())
                  + openssl.errorString();
        return false;
    }
    return true;
}

TestCertificates::TestCertificates()
{
    if (!m_dir.isValid()) {
        m_error = "no temporary folder";
        return;
    }
    const QStringList ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // The authority, then a key and a signing request per identity.
    bool ok = run(QStringList{"req", "-x509"} + ecKey
                  + QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Varnel Test CA",
                                "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                "keyUsage=critical,keyCertSign,cRLSign"});
    // Makes a key and a signing request for the name, then has the authority sign it. The
    // alternative names come from the .ext file at signing, and ca.crt and ca.key must already
    // exist.
    auto signedIdentity = [&](const QString& name, const QString& altNames) {
        QFile ext(m_dir.filePath(name + ".ext"));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        ext.write("subjectAltName=" + altNames.toLatin1() + "\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n");
        ext.close();
        return run(QStringList{"req"} + ecKey
                   + QStringList{"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name})
               && run({"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                       "-out", name + ".crt", "-days", "2", "-extfile", name + ".ext"});
    };
    // The chain of && stops at the first failing step, so no later run() replaces its message.
    ok = ok && signedIdentity("trusted", "IP:127.0.0.1,DNS:localhost");
    ok = ok && signedIdentity("wronghost", "DNS:wrong-host.invalid");
    // The reverse case: the address is right, but the certificate is self-signed, so trusting the
    // authority does not help.
    ok = ok && run(QStringList{"req", "-x509"} + ecKey
                   + QStringList{"-keyout", "untrusted.key", "-out", "untrusted.crt", "-days", "2", "-subj",
                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!ok)
        return;
    auto cert = [this](const char* name) { return QSslCertificate(readAll(m_dir.filePath(name)), QSsl::Pem); };
    auto key = [this](const char* name) { return QSslKey(readAll(m_dir.filePath(name)), QSsl::Ec, QSsl::Pem); };
    authority = cert("ca.crt");
    trusted = cert("trusted.crt");
    trustedKey = key("trusted.key");
    wrongHost = cert("wronghost.crt");
    wrongHostKey = key("wronghost.key");
    untrusted = cert("untrusted.crt");
    untrustedKey = key("untrusted.key");
    if (authority.isNull() || trusted.isNull() || trustedKey.isNull() || wrongHost.isNull() || wrongHostKey.isNull()
        || untrusted.isNull() || untrustedKey.isNull())
        m_error = "openssl wrote certificates Qt cannot read";
}

// Changes the default TLS configuration of the whole process, which connections set up afterwards
// start from. A second call finds the authority in the list and changes nothing.
void TestCertificates::trustAuthority() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> authorities = configuration.caCertificates();
    if (authorities.contains(authority))
        return;
    authorities.append(authority);
    configuration.setCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

// -- Requests and replies -----------------------------------------------------------

QByteArray HttpRequest::header(const QByteArray& name) const
{
    // The first header of that name wins, whatever its case. An absent header and an empty one
    // both give empty bytes.
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return QByteArray();
}

HttpReply HttpReply::ok(const QByteArray& body, const QByteArray& contentType)
{
    HttpReply reply;
    reply.body = body;
    reply.headers.append({"Content-Type", contentType});
    return reply;
}

HttpReply HttpReply::withStatus(int code)
{
    HttpReply reply;
    reply.status = code;
    return reply;
}

HttpReply HttpReply::resetConnection()
{
    HttpReply reply;
    // answer() sees this flag and aborts the socket before writing anything, so the client gets no
    // status line at all.
    reply.reset = true;
    return reply;
}

// -- Server -------------------------------------------------------------------------

struct LoopbackHttpsServer::Connection
{
    QSslSocket* socket = nullptr;
    // Bytes read but not yet parsed: an unfinished head or the start of a following request. Empty
    // while a body is still arriving, since body bytes bypass it.
    QByteArray buffer;
    bool inBody = false;
    // Body bytes still to come; the request is finished when this reaches 0.
    qint64 bodyLeft = 0;
    HttpRequest request;
};

// Until another handler is set, a request that no route matches is answered with 404.
LoopbackHttpsServer::LoopbackHttpsServer(Identity identity, QObject* parent)
    : QTcpServer(parent), m_identity(identity), m_handler([](const HttpRequest&) { return HttpReply::withStatus(404); })
{
}

LoopbackHttpsServer::~LoopbackHttpsServer()
{
    close();
    for (auto& connection : m_connections)
        if (connection->socket) {
            // Cut off first: abort() emits disconnected, and that handler would clear the pointer
            // and leave the deletion to an event loop that may not run again.
            connection->socket->disconnect(this);
            connection->socket->abort();
            delete connection->socket;
        }
}

bool LoopbackHttpsServer::start()
{
    if (!TestCertificates::instance().isValid() || !QSslSocket::supportsSsl())
        return false;
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide; url()
    // reads the chosen one back.
    return listen(QHostAddress::LocalHost, 0);
}

QUrl LoopbackHttpsServer::url(const QString& pathAndQuery) const
{
    return QUrl(QString("https://127.0.0.1:%1%2").arg(serverPort()).arg(pathAndQuery));
}

void LoopbackHttpsServer::route(const QByteArray& method, const QString& path, const HttpReply& reply)
{
    // The key is method, space, path, as in "GET /list". finishRequest() builds the same text from
    // the request, so case and spelling must agree exactly.
    m_routes.insert(QString::fromLatin1(method) + ' ' + path, reply);
}

void LoopbackHttpsServer::incomingConnection(qintptr descriptor)
{
    const TestCertificates& certificates = TestCertificates::instance();
    auto connection = std::make_unique<Connection>();
    // Without a parent the socket belongs to its Connection: it is deleted after disconnecting, or
    // by the server's destructor.
    auto* socket = new QSslSocket;
    connection->socket = socket;
    // The handlers below keep this plain pointer. It stays good as the list grows because the list
    // holds pointers to the entries, not the entries themselves.
    Connection* c = connection.get();
    m_connections.push_back(std::move(connection));
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        c->socket = nullptr;
        return;
    }
    switch (m_identity) {
    case Identity::Trusted:
        socket->setLocalCertificate(certificates.trusted);
        socket->setPrivateKey(certificates.trustedKey);
        break;
    case Identity::WrongHost:
        socket->setLocalCertificate(certificates.wrongHost);
        socket->setPrivateKey(certificates.wrongHostKey);
        break;
    case Identity::Untrusted:
        socket->setLocalCertificate(certificates.untrusted);
        socket->setPrivateKey(certificates.untrustedKey);
        break;
    }
    connect(socket, &QSslSocket::readyRead, this, [this, c] { onReadable(c); });
    // The socket is deleted later because this can run from inside one of its own calls, such as
    // abort() in answer(). The pointer is cleared at once, which is what the other methods test
    // before using it.
    connect(socket, &QAbstractSocket::disconnected, this, [c] {
        if (c->socket)
            c->socket->deleteLater();
        c->socket = nullptr;
    });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, c](QAbstractSocket::SocketError) {
                // An error before encryption is up counts as a failed handshake, for instance when
                // the client breaks off over the certificate.
                if (c->socket && !c->socket->isEncrypted())
                    ++m_failedHandshakes;
            });
    // Comes last, since the handshake needs the certificate and key, and the handlers must be in
    // place for its outcome.
    socket->startServerEncryption();
}

void LoopbackHttpsServer::onReadable(Connection* c)
{
    // The socket is tested again on each turn, because finishing a request may reset the
    // connection and clear it.
    while (c->socket && c->socket->bytesAvailable() > 0) {
        if (!c->inBody) {
            c->buffer += c->socket->readAll();
            if (!parseHead(c))
                return;
        } else {
            // In bounded pieces: a read sized by a large body would allocate
            // that much each time.
            const QByteArray chunk = c->socket->read(qMin<qint64>(c->bodyLeft, 64 * 1024));
            if (m_keepBodies)
                c->request.body += chunk;
            // The size is counted even when bodies are not kept, so a test can check a large
            // upload without holding it in memory.
            c->request.bodySize += chunk.size();
            m_bodyBytes += chunk.size();
            c->bodyLeft -= chunk.size();
        }
        if (c->inBody && c->bodyLeft == 0)
            finishRequest(c);
    }
}

bool LoopbackHttpsServer::parseHead(Connection* c)
{
    const int end = c->buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        // No end of head yet: the bytes stay in the buffer for the next call, unless they already
        // exceed the limit.
        if (c->buffer.size() > kMaxHead)
            c->socket->abort();
        return false;
    }
    // Splitting at the line feed leaves a carriage return on the lines, which trimmed() removes
    // below.
    const QList<QByteArray> lines = c->buffer.left(end).split('\n');
    QByteArray rest = c->buffer.mid(end + 4);
    c->buffer.clear();
    c->request = HttpRequest();
    // "GET /a HTTP/1.1" gives the method "GET" and the target "/a". value() yields empty bytes for
    // a missing part, so a malformed line does not read out of range.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    c->request.method = first.value(0);
    c->request.target = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            c->request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    c->inBody = true;
    // Without the header this is 0, and the request finishes right here with an empty body.
    c->bodyLeft = c->request.header("Content-Length").toLongLong();
    // With a length of 5 and 8 bytes after the head, 5 become the body and 3 go back to the
    // buffer.
    const QByteArray now = rest.left(c->bodyLeft);
    if (m_keepBodies)
        c->request.body = now;
    c->request.bodySize = now.size();
    m_bodyBytes += now.size();
    c->bodyLeft -= now.size();
    // Bytes past this body start the next request on the connection.
    c->buffer = rest.mid(now.size());
    if (c->bodyLeft == 0)
        finishRequest(c);
    return true;
}

void LoopbackHttpsServer::finishRequest(Connection* c)
{
    c->inBody = false;
    m_requests.append(c->request);
    const HttpRequest& request = m_requests.last();
    const auto routed = m_routes.constFind(QString::fromLatin1(request.method) + ' ' + request.path());
    // A route takes precedence over the handler. The reply is a copy, so it can be held or delayed
    // independently of the route table.
    const HttpReply reply = routed != m_routes.constEnd() ? *routed : m_handler(request);
    const bool head = request.method == "HEAD";
    // Emitted before any reply is sent, so a directly connected slot runs while the client is
    // still waiting.
    emit requestReceived(m_requests.size() - 1);
    if (reply.held) {
        m_held.push_back({c, reply, head});
    } else if (reply.delayMs > 0) {
        // With the server as context, the timer's call is dropped if the server is destroyed
        // first.
        QTimer::singleShot(reply.delayMs, this, [this, c, reply, head] { answer(c, reply, head); });
    } else {
        answer(c, reply, head);
    }
    // A pipelined request already read waits in the buffer.
    if (c->socket && !c->buffer.isEmpty())
        parseHead(c);
}

void LoopbackHttpsServer::releaseHeldReplies()
{
    // Taken first: an answer may run the event loop's handlers.
    const std::vector<Held> held = std::move(m_held);
    m_held.clear();
    // Sent in the order the requests came; answer() skips those whose client has gone.
    for (const Held& h : held)
        answer(h.connection, h.reply, h.head);
}

void LoopbackHttpsServer::answer(Connection* c, const HttpReply& reply, bool head)
{
    if (!c->socket)
        return;
    if (reply.reset) {
        c->socket->abort();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    // The length tells the client where the reply ends, as the connection stays open. For HEAD it
    // still gives the size of the body that is left out.
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    if (!head)
        out += reply.body;
    c->socket->write(out);
}

} // namespace varnel::test
