#pragma once
// Mirrors the program's Qt log messages to a debug listener as UDP datagrams.
//
// main() creates one client on its stack (destination localhost:45454) and
// calls configure() with the command line before anything else is logged:
//   "-d0"             keep Qt's default output only, send nothing
//   "-d host[:port]"  also send every message to host (port 45454 by default)
//   "-d" (last)       take "Host" and "Port" from the "QEL"/"DEBUGOUTPUT" settings
//   no "-d"           default output only
// Messages always keep reaching the output that was installed before the
// client (Qt's stderr output in the program); datagrams come in addition.
//
// Threads: the message handler runs on whichever thread logs. Sending is
// serialised by one process-wide lock and a thread never re-enters the
// handler's sending path, so a warning raised while sending cannot recurse.
// The client itself (constructor, configure, destructor) belongs to the thread
// that creates it, and must outlive every thread that logs.
//
// Datagrams travel unencrypted: nothing secret may be logged.

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QStringList>

class QTime;
class QUdpSocket;

class DebugSocketClient : public QObject
{
    Q_OBJECT
public:
    enum class Mode {
        Mirroring, ///< handler installed, every message also becomes a datagram
        Silent,    ///< handler installed, messages reach the previous output only
        Restored,  ///< Qt's default handler is back; this client sends nothing
    };

    struct Destination
    {
        QHostAddress address;
        quint16 port = 0;
    };

    /// Port used when "-d" names a host without a port.
    static constexpr quint16 DefaultPort = 45454;
    /// Largest UDP payload over IPv4; longer message texts are cut to fit.
    static constexpr int MaxDatagramSize = 65507;

    DebugSocketClient(const QHostAddress& address, quint16 port, QObject* parent = nullptr);
    ~DebugSocketClient() override;

    /// Reads "-d0" / "-d [host[:port]]" from the command line. A value that is
    /// not a numeric address with an optional port in 0..65535 is reported
    /// and leaves the destination as it was.
    void configure(const QStringList& arguments);
    void setDestination(const QHostAddress& address, quint16 port);
    Destination destination() const;
    Mode mode() const;

    /// Sends one datagram for a message of `type` with the UTF-8 `text` (up
    /// to its first zero byte). Any thread.
    void send(QtMsgType type, const char* text);

    /// "host|type|pid|thread|hh:mm:ss.zzz|text", cut to MaxDatagramSize at a
    /// character boundary of the text.
    static QByteArray formatDatagram(const QByteArray& hostName, QtMsgType type, qint64 pid,
                                     quintptr threadId, const QTime& time, const char* text);

public slots:
    /// Reinstalls Qt's default handler: mirroring stops for the rest of the run.
    void restoreMessageHandler(QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError);

private:
    friend void debugSocketMessageHandler(QtMsgType, const QMessageLogContext&, const QString&);
    void sendLocked(QtMsgType type, const char* text);

    QUdpSocket* socket;
    QHostAddress address;
    quint16 port;
    QByteArray hostName;
    qint64 pid;
    bool handlerInstalled = false;
};
