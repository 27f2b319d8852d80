#include "DebugSocketClient/DebugSocketClient.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QSettings>
#include <QThread>
#include <QTime>
#include <QUdpSocket>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Serialises every datagram and every change of the active client, so the
// one QUdpSocket is never used by two threads at once and a client is never
// destroyed under a sender.
std::mutex sendLock;
std::atomic<DebugSocketClient*> activeClient{nullptr};
// The handler that was installed before the client: messages keep going there.
std::atomic<QtMessageHandler> forwardHandler{nullptr};
// Set while this thread is inside the sending path: anything logged from there
// (a socket warning, the restore notice) reaches the forward handler only.
thread_local bool sending = false;

struct SendingScope
{
    SendingScope() { sending = true; }
    ~SendingScope() { sending = false; }
};

// Length of the longest prefix of `text` (at most `limit` bytes) that does not
// end inside a UTF-8 sequence.
int utf8PrefixLength(const char* text, int length, int limit)
{
    if (length <= limit)
        return length;
    int cut = limit;
    // Back off continuation bytes (10xxxxxx) to the start of their sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

bool parsePort(const QString& text, quint16* port)
{
    // Not a number counts as port 0, as the command line has always read it.
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok) {
        *port = 0;
        return true;
    }
    if (value < 0 || value > 65535)
        return false;
    *port = static_cast<quint16>(value);
    return true;
}

} // namespace

void debugSocketMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (QtMessageHandler forward = forwardHandler.load(std::memory_order_acquire))
        forward(type, context, message);
    if (sending || !activeClient.load(std::memory_order_acquire))
        return;
    const QByteArray text = message.toUtf8();
    SendingScope scope;
    std::lock_guard<std::mutex> lock(sendLock);
    if (DebugSocketClient* client = activeClient.load(std::memory_order_relaxed))
        client->sendLocked(type, text.constData());
}

DebugSocketClient::DebugSocketClient(const QHostAddress& address, quint16 port, QObject* parent)
    : QObject(parent),
      socket(new QUdpSocket(this)),
      address(address),
      port(port),
      hostName(QHostInfo::localHostName().toUtf8()),
      pid(QCoreApplication::applicationPid())
{
    qRegisterMetaType<QAbstractSocket::SocketError>();
    // Errors raised by a send on another thread arrive here queued.
    connect(socket, &QAbstractSocket::errorOccurred, this, &DebugSocketClient::restoreMessageHandler);
    // Bound here, on the owner thread, so that a first send from another
    // thread does not set up the socket's notifiers there.
    socket->bind(QHostAddress(QHostAddress::Any), 0);
    {
        std::lock_guard<std::mutex> lock(sendLock);
        activeClient.store(this, std::memory_order_release);
    }
    const QtMessageHandler previous = qInstallMessageHandler(debugSocketMessageHandler);
    if (previous != debugSocketMessageHandler)
        forwardHandler.store(previous, std::memory_order_release);
    handlerInstalled = true;
}

DebugSocketClient::~DebugSocketClient()
{
    {
        std::lock_guard<std::mutex> lock(sendLock);
        if (activeClient.load(std::memory_order_relaxed) == this)
            activeClient.store(nullptr, std::memory_order_release);
    }
    if (handlerInstalled)
        qInstallMessageHandler(nullptr);
    delete socket;
}

void DebugSocketClient::configure(const QStringList& arguments)
{
    if (arguments.contains(QStringLiteral("-d0"))) {
        restoreMessageHandler();
        return;
    }
    const int flag = arguments.indexOf(QStringLiteral("-d"));
    if (flag < 0) {
        std::lock_guard<std::mutex> lock(sendLock);
        if (activeClient.load(std::memory_order_relaxed) == this)
            activeClient.store(nullptr, std::memory_order_release);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sendLock);
        activeClient.store(this, std::memory_order_release);
    }

    QString host;
    QString portText;
    if (flag + 1 < arguments.size()) {
        const QString value = arguments.at(flag + 1);
        const QStringList parts = value.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (parts.size() == 1 || QHostAddress(value).protocol() == QAbstractSocket::IPv6Protocol) {
            host = value;
        } else if (parts.size() == 2) {
            host = parts.at(0);
            portText = parts.at(1);
        } else {
            qWarning("DebugSocketClient: ignoring malformed destination \"%s\"", qUtf8Printable(value));
            return;
        }
    } else {
        const QSettings settings(QStringLiteral("QEL"), QStringLiteral("DEBUGOUTPUT"));
        host = settings.value(QStringLiteral("Host"), QString()).toString();
        if (host.isEmpty())
            return;
        portText = settings.value(QStringLiteral("Port"), QStringLiteral("45454")).toString();
    }

    const QHostAddress parsed(host);
    quint16 newPort = DefaultPort;
    if (parsed.isNull() || (!portText.isNull() && !parsePort(portText, &newPort))) {
        qWarning("DebugSocketClient: ignoring malformed destination \"%s%s%s\"", qUtf8Printable(host),
                 portText.isNull() ? "" : ":", qUtf8Printable(portText));
        return;
    }
    setDestination(parsed, newPort);
    if (!parsed.isLoopback())
        qWarning("DebugSocketClient: log messages go unencrypted to %s port %u",
                 qUtf8Printable(parsed.toString()), unsigned(newPort));
}

void DebugSocketClient::setDestination(const QHostAddress& newAddress, quint16 newPort)
{
    std::lock_guard<std::mutex> lock(sendLock);
    address = newAddress;
    port = newPort;
}

DebugSocketClient::Destination DebugSocketClient::destination() const
{
    std::lock_guard<std::mutex> lock(sendLock);
    return Destination{address, port};
}

DebugSocketClient::Mode DebugSocketClient::mode() const
{
    if (!handlerInstalled)
        return Mode::Restored;
    return activeClient.load(std::memory_order_acquire) == this ? Mode::Mirroring : Mode::Silent;
}

void DebugSocketClient::send(QtMsgType type, const char* text)
{
    if (sending)
        return;
    SendingScope scope;
    std::lock_guard<std::mutex> lock(sendLock);
    sendLocked(type, text);
}

void DebugSocketClient::sendLocked(QtMsgType type, const char* text)
{
    // Bound in the constructor; a failed bind was reported there.
    if (socket->state() != QAbstractSocket::BoundState)
        return;
    const QByteArray datagram =
        formatDatagram(hostName, type, pid, reinterpret_cast<quintptr>(QThread::currentThreadId()),
                       QTime::currentTime(), text);
    socket->writeDatagram(datagram, address, port);
}

QByteArray DebugSocketClient::formatDatagram(const QByteArray& hostName, QtMsgType type, qint64 pid,
                                             quintptr threadId, const QTime& time, const char* text)
{
    QByteArray datagram;
    datagram.reserve(128);
    datagram += hostName;
    datagram += '|';
    datagram += QByteArray::number(int(type));
    datagram += '|';
    datagram += QByteArray::number(pid);
    datagram += '|';
    datagram += QByteArray::number(qulonglong(threadId));
    datagram += '|';
    datagram += time.toString(QStringLiteral("hh:mm:ss.zzz")).toLatin1();
    datagram += '|';
    const int length = text ? int(std::strlen(text)) : 0;
    const int room = qMax(0, MaxDatagramSize - datagram.size());
    datagram.append(text, utf8PrefixLength(text, length, room));
    return datagram;
}

void DebugSocketClient::restoreMessageHandler(QAbstractSocket::SocketError error)
{
    qInstallMessageHandler(nullptr);
    handlerInstalled = false;
    qDebug("%d restored message handler to default", int(error));
}
