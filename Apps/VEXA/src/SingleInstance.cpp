#include "SingleInstance.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMetaObject>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <unistd.h>

QEL_PAUSE_HOOK_DEFINE(SingleInstancePoint);

namespace {

constexpr char kAcknowledge = 'A';
constexpr char kRefuse = 'R';
/// A refusal's first bytes: 'R' and the reason's length.
constexpr int kRefusalHeader = 1 + int(sizeof(quint32));
/// How long a sender may take from connecting to its message's last byte:
/// a sender writes it at once.
constexpr int kReceiveTimeoutMs = 2000;
/// The length in front of a message.
constexpr int kLengthBytes = int(sizeof(quint32));
/// What Qt keeps read from one sender before this reads it out: a sender
/// that writes past its message is not buffered beyond this.
constexpr qint64 kSocketBufferBytes = 64 * 1024;
/// How long a start waits at most for a running instance that is ending:
/// far beyond the end of the largest song on a busy machine.
constexpr int kEndWaitMs = 60000;
/// How often a start waiting for the end looks at the lock and the socket.
constexpr int kEndLookMs = 50;

QString instanceFolder()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}

/// Lets `waitMs` pass with the thread's events running (a quit signal is
/// read meanwhile); false when the application quit instead, which ends
/// every loop of events, and each later one at once.
bool letPass(int waitMs)
{
    QEventLoop loop;
    bool passed = false;
    QTimer::singleShot(waitMs, &loop, [&] {
        passed = true;
        loop.quit();
    });
    loop.exec();
    return passed;
}

} // namespace

struct SingleInstance::Incoming
{
    QLocalSocket* socket = nullptr;
    /// When the sender was last heard (SingleInstance::m_heard).
    quint64 heard = 0;
    quint32 length = 0;
    bool lengthRead = false;
    QByteArray text;
    /// Answered or dropped: nothing more is read or said.
    bool done = false;
};

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent), m_key(defaultKey()), m_socket(socketPath(m_key)), m_receiveTimeoutMs(kReceiveTimeoutMs),
      m_endWaitMs(kEndWaitMs)
{
}

SingleInstance::~SingleInstance()
{
    // With its senders, which take themselves off the list as they go:
    // before the list does.
    delete m_server;
    m_server = nullptr;
    if (m_role == Role::Primary) {
        SingleInstancePause::pass(SingleInstancePoint::LettingGo, this);
        m_lock->unlock();
    }
    delete m_lock;
}

QString SingleInstance::defaultKey()
{
    const QString key = qEnvironmentVariable("VARNEL_INSTANCE_KEY");
    if (!key.isEmpty())
        return key;
    return QStringLiteral("Varnel-%1").arg(::getuid());
}

QString SingleInstance::lockFilePath(const QString& key)
{
    return QDir(instanceFolder()).absoluteFilePath(key + QStringLiteral(".lock"));
}

QString SingleInstance::socketPath(const QString& key)
{
    return QDir(instanceFolder()).absoluteFilePath(key + QStringLiteral(".socket"));
}

bool SingleInstance::isRunning()
{
    if (m_role == Role::Undecided) {
        m_lock = new QLockFile(lockFilePath(m_key));
        // No age limit: a live instance keeps its lock however long it runs;
        // only a lock whose process is gone counts as stale.
        m_lock->setStaleLockTime(0);
        if (m_lock->tryLock(0))
            becomePrimary();
        else
            m_role = Role::Secondary;
    }
    return m_role == Role::Secondary;
}

void SingleInstance::becomePrimary()
{
    m_role = Role::Primary;
    // We hold the lock, so a socket of that name is a crashed run's leftover.
    QLocalServer::removeServer(m_socket);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socket))
        qWarning() << "SingleInstance: cannot listen for other starts:" << m_server->errorString();
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
}

void SingleInstance::acceptConnection()
{
    // Every waiting connection is taken at once: one left waiting would wait
    // behind whatever senders hold the places.
    while (m_server && m_server->hasPendingConnections()) {
        if (m_reading.size() >= size_t(kMaxSenders))
            makeRoom();
        receive(m_server->nextPendingConnection());
    }
}

void SingleInstance::makeRoom()
{
    const auto idlest = std::min_element(m_reading.begin(), m_reading.end(),
                                         [](const auto& a, const auto& b) { return a->heard < b->heard; });
    if (idlest == m_reading.end())
        return;
    const std::shared_ptr<Incoming> dropped = *idlest;
    finish(*dropped);
    ++m_madeRoom;
    if ((m_madeRoom & (m_madeRoom - 1)) == 0)
        qWarning().noquote() << QStringLiteral("SingleInstance: other starts not heard from for longest were "
                                               "dropped to make room for newer ones (%1 so far)")
                                    .arg(m_madeRoom);
    dropped->socket->abort();
    dropped->socket->deleteLater();
}

bool SingleInstance::finish(Incoming& incoming)
{
    if (std::exchange(incoming.done, true))
        return false;
    m_reading.erase(std::find_if(m_reading.begin(), m_reading.end(),
                                 [&incoming](const auto& reading) { return reading.get() == &incoming; }));
    return true;
}

void SingleInstance::receive(QLocalSocket* socket)
{
    auto incoming = std::make_shared<Incoming>();
    incoming->socket = socket;
    incoming->heard = ++m_heard;
    m_reading.push_back(incoming);
    socket->setReadBufferSize(kSocketBufferBytes);
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [this, socket, incoming] {
        if (finish(*incoming))
            qWarning() << "SingleInstance: another start sent no whole message in time; it was dropped";
        socket->abort();
        socket->deleteLater();
    });
    connect(socket, &QLocalSocket::disconnected, socket, [this, socket, incoming] {
        if (finish(*incoming))
            qWarning() << "SingleInstance: an incomplete message from another start was dropped";
        socket->deleteLater();
    });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, incoming] { readFrom(socket, *incoming); });
    timer->start(m_receiveTimeoutMs);
    // Bytes that came with the connection announce no readyRead of their own.
    readFrom(socket, *incoming);
}

void SingleInstance::readFrom(QLocalSocket* socket, Incoming& incoming)
{
    if (incoming.done || socket->bytesAvailable() == 0)
        return;
    incoming.heard = ++m_heard;
    if (!incoming.lengthRead) {
        if (socket->bytesAvailable() < kLengthBytes)
            return;
        QDataStream in(socket->read(kLengthBytes));
        in >> incoming.length;
        incoming.lengthRead = true;
        if (incoming.length > kMaxMessageBytes) {
            finish(incoming);
            qWarning() << "SingleInstance: a message from another start was too long; it was dropped";
            socket->abort();
            socket->deleteLater();
            return;
        }
    }
    incoming.text += socket->read(qint64(incoming.length) - incoming.text.size());
    if (quint32(incoming.text.size()) < incoming.length)
        return;
    finish(incoming);
    answer(socket, QString::fromUtf8(std::exchange(incoming.text, QByteArray())));
}

void SingleInstance::answer(QLocalSocket* socket, const QString& message)
{
    const QString refusal = m_check ? m_check(message) : QString();
    if (!refusal.isEmpty()) {
        const QByteArray reason = refusal.toUtf8();
        QByteArray answer(1, kRefuse);
        {
            QDataStream out(&answer, QIODevice::WriteOnly | QIODevice::Append);
            out << quint32(reason.size());
        }
        socket->write(answer + reason);
        // Sent now: the socket may be dropped as the instance begins to end.
        socket->flush();
        // The socket goes once the answer is written (or its time runs out).
        socket->disconnectFromServer();
        qInfo().noquote() << "Refused a session from another start:" << message << "-" << refusal;
        return;
    }
    // Handed on from the event loop, not from inside the socket's signal:
    // opening the session runs loops of its own, in which the socket may go.
    // Taken only then, and only while the instance has not begun to end and
    // its sender still waits: one that found the end meanwhile (dropped
    // unanswered) waits for the end in turn.
    const QPointer<QLocalSocket> sender(socket);
    QMetaObject::invokeMethod(
        this,
        [this, sender, message] {
            if (m_ending || !sender || sender->state() != QLocalSocket::ConnectedState)
                return;
            sender->write(&kAcknowledge, 1);
            sender->flush();
            sender->disconnectFromServer();
            emit messageReceived(message);
        },
        Qt::QueuedConnection);
}

void SingleInstance::beginEnding()
{
    if (m_role != Role::Primary || std::exchange(m_ending, true))
        return;
    // Every connection goes, answered or not (an answer already written
    // stays for its sender to read): one not answered connects again, finds
    // nobody listening and waits for the end.
    for (const std::shared_ptr<Incoming>& incoming : std::vector<std::shared_ptr<Incoming>>(m_reading))
        finish(*incoming);
    if (m_server) {
        for (QLocalSocket* socket : m_server->findChildren<QLocalSocket*>(QString(), Qt::FindDirectChildrenOnly)) {
            socket->abort();
            socket->deleteLater();
        }
        // Its socket's name goes with it.
        m_server->close();
    }
    qInfo("The program is ending: other starts wait for its end");
}

void SingleInstance::setMessageCheck(MessageCheck check)
{
    m_check = std::move(check);
}

void SingleInstance::setReceiveTimeout(int timeoutMs)
{
    m_receiveTimeoutMs = timeoutMs;
}

void SingleInstance::setEndWait(int waitMs)
{
    m_endWaitMs = waitMs;
}

SingleInstance::HandOver SingleInstance::sendMessage(const QString& message, int timeoutMs, QString* refusal)
{
    if (refusal)
        refusal->clear();
    if (m_role != Role::Secondary)
        return HandOver::Unanswered;
    const QByteArray text = message.toUtf8();
    // The instance would refuse it unread.
    if (quint32(text.size()) > kMaxMessageBytes)
        return HandOver::Unanswered;
    // No packet: the connection alone tells that the instance listens.
    QByteArray packet;
    if (!message.isNull()) {
        QDataStream out(&packet, QIODevice::WriteOnly);
        out << quint32(text.size());
        packet.append(text);
    }
    QElapsedTimer clock;
    clock.start();
    const std::function<int()> remaining = [&clock, timeoutMs] {
        return int(qMax<qint64>(0, timeoutMs - clock.elapsed()));
    };
    // Set once the running instance was found listening no more.
    std::optional<QDeadlineTimer> endBy;
    for (;;) {
        switch (sendOnce(packet, remaining, refusal)) {
        case Sent::Taken:
            return HandOver::Taken;
        case Sent::Refused:
            return HandOver::Refused;
        case Sent::Failed:
            return HandOver::Unanswered;
        case Sent::Dropped:
            if (remaining() == 0)
                return HandOver::Unanswered;
            continue;
        case Sent::NotListening:
            break;
        }
        if (!endBy) {
            endBy.emplace(m_endWaitMs);
            qInfo().noquote() << QStringLiteral("The running instance is ending: waiting up to %1 s for its end")
                                     .arg(m_endWaitMs / 1000.0);
        }
        SingleInstancePause::pass(SingleInstancePoint::WaitingForEnd, this);
        // Free once the instance has ended, or stale once it was killed.
        if (m_lock->tryLock(0)) {
            becomePrimary();
            return HandOver::TakenOver;
        }
        if (endBy->hasExpired())
            return HandOver::StillEnding;
        if (!letPass(int(qMin<qint64>(kEndLookMs, endBy->remainingTime()))))
            return HandOver::Quit;
        clock.restart();
    }
}

QString SingleInstance::notHandedOver(HandOver how, const QString& message, const QString& refusal) const
{
    switch (how) {
    case HandOver::Refused:
        return tr("The running instance cannot open %1: %2").arg(message, refusal);
    case HandOver::StillEnding:
        if (message.isNull())
            return tr("The running instance of the program is ending, and had not ended after %1 seconds. Start the "
                      "program again once it has ended.")
                .arg(m_endWaitMs / 1000.0);
        return tr("%1 was not opened: the running instance of the program is ending, and had not ended after %2 "
                  "seconds. Open it again once the program has ended.")
            .arg(message)
            .arg(m_endWaitMs / 1000.0);
    case HandOver::Taken:
    case HandOver::TakenOver:
    case HandOver::Unanswered:
    case HandOver::Quit:
        break;
    }
    return tr("Could not pass %1 to the running instance").arg(message);
}

SingleInstance::Sent SingleInstance::sendOnce(const QByteArray& packet, const std::function<int()>& remainingMs,
                                              QString* refusal)
{
    QLocalSocket socket;
    socket.connectToServer(m_socket);
    if (!socket.waitForConnected(remainingMs())) {
        // No socket, or nobody listening on it: the instance has begun to
        // end (or has only just begun to run).
        const QLocalSocket::LocalSocketError error = socket.error();
        return error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError
                   ? Sent::NotListening
                   : Sent::Failed;
    }
    SingleInstancePause::pass(SingleInstancePoint::SenderConnected, this);
    if (packet.isEmpty())
        return Sent::Taken;
    // Closed by the instance before any answer: dropped unread.
    const auto ended = [&socket] { return socket.state() != QLocalSocket::ConnectedState ? Sent::Dropped : Sent::Failed; };
    socket.write(packet);
    if (!socket.waitForBytesWritten(remainingMs()))
        return ended();
    QByteArray answer;
    for (;;) {
        answer += socket.readAll();
        if (answer.startsWith(kAcknowledge))
            return Sent::Taken;
        if (answer.startsWith(kRefuse) && answer.size() >= kRefusalHeader) {
            QDataStream in(answer.mid(1, int(sizeof(quint32))));
            quint32 length = 0;
            in >> length;
            if (length > kMaxMessageBytes)
                return Sent::Failed;
            if (answer.size() >= kRefusalHeader + int(length)) {
                if (refusal)
                    *refusal = QString::fromUtf8(answer.mid(kRefusalHeader, int(length)));
                return Sent::Refused;
            }
        }
        if (!socket.waitForReadyRead(remainingMs()))
            return answer.isEmpty() ? ended() : Sent::Failed;
    }
}

void SingleInstance::setActivationWindow(QWidget* window)
{
    m_window = window;
}

QWidget* SingleInstance::activationWindow() const
{
    return m_window;
}

void SingleInstance::activateWindow()
{
    if (!m_window)
        return;
    m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
