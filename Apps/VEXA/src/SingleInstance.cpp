#include "SingleInstance.h"

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QWidget>

#include <unistd.h>

namespace {

constexpr char kAcknowledge = 'A';
constexpr char kRefuse = 'R';
/// A refusal's first bytes: 'R' and the reason's length.
constexpr int kRefusalHeader = 1 + int(sizeof(quint32));
/// How long the running instance waits for a sender's message once it
/// connected: a sender writes it at once.
constexpr int kReceiveTimeoutMs = 2000;
/// Messages are session paths; anything longer is refused unread.
constexpr quint32 kMaxMessageBytes = 1u << 20;

QString instanceFolder()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}

} // namespace

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent), m_key(defaultKey()), m_socket(socketPath(m_key))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
    if (m_lock)
        m_lock->unlock();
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
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        QElapsedTimer clock;
        clock.start();
        const auto remaining = [&clock] { return int(qMax<qint64>(0, kReceiveTimeoutMs - clock.elapsed())); };
        while (socket->bytesAvailable() < qint64(sizeof(quint32)) && socket->waitForReadyRead(remaining())) {
        }
        quint32 length = 0;
        QByteArray text;
        if (socket->bytesAvailable() >= qint64(sizeof(quint32))) {
            QDataStream in(socket);
            in >> length;
            if (length <= kMaxMessageBytes) {
                while (socket->bytesAvailable() < qint64(length) && socket->waitForReadyRead(remaining())) {
                }
                text = socket->read(length);
            }
        }
        if (length > kMaxMessageBytes || quint32(text.size()) != length) {
            qWarning() << "SingleInstance: an incomplete message from another start was dropped";
            socket->abort();
            delete socket;
            continue;
        }
        const QString message = QString::fromUtf8(text);
        const QString refusal = m_check ? m_check(message) : QString();
        if (refusal.isEmpty()) {
            socket->write(&kAcknowledge, 1);
        } else {
            const QByteArray reason = refusal.toUtf8();
            QByteArray answer(1, kRefuse);
            {
                QDataStream out(&answer, QIODevice::WriteOnly | QIODevice::Append);
                out << quint32(reason.size());
            }
            socket->write(answer + reason);
        }
        socket->waitForBytesWritten(remaining());
        socket->disconnectFromServer();
        delete socket;
        if (refusal.isEmpty())
            emit messageReceived(message);
        else
            qInfo().noquote() << "Refused a session from another start:" << message << "-" << refusal;
    }
}

void SingleInstance::setMessageCheck(MessageCheck check)
{
    m_check = std::move(check);
}

bool SingleInstance::sendMessage(const QString& message, int timeoutMs, QString* refusal)
{
    if (refusal)
        refusal->clear();
    if (m_role != Role::Secondary)
        return false;
    QElapsedTimer clock;
    clock.start();
    const auto remaining = [&clock, timeoutMs] { return int(qMax<qint64>(0, timeoutMs - clock.elapsed())); };

    QLocalSocket socket;
    socket.connectToServer(m_socket);
    if (!socket.waitForConnected(remaining()))
        return false;
    const QByteArray text = message.toUtf8();
    QByteArray packet;
    {
        QDataStream out(&packet, QIODevice::WriteOnly);
        out << quint32(text.size());
    }
    packet.append(text);
    socket.write(packet);
    if (!socket.waitForBytesWritten(remaining()))
        return false;
    QByteArray answer;
    for (;;) {
        answer += socket.readAll();
        if (answer.startsWith(kAcknowledge))
            return true;
        if (answer.startsWith(kRefuse) && answer.size() >= kRefusalHeader) {
            QDataStream in(answer.mid(1, int(sizeof(quint32))));
            quint32 length = 0;
            in >> length;
            if (length > kMaxMessageBytes)
                return false;
            if (answer.size() >= kRefusalHeader + int(length)) {
                if (refusal)
                    *refusal = QString::fromUtf8(answer.mid(kRefusalHeader, int(length)));
                return false;
            }
        }
        if (!socket.waitForReadyRead(remaining()))
            return false;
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
