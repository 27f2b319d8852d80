#pragma once
// Keeps one running program per user and lets a second start hand its
// message (a session path) to the running one.
//
// The first start takes a lock file and listens on a local socket, both
// named after the instance key and kept in the user's runtime folder
// ($XDG_RUNTIME_DIR, private to the user; the temporary folder without one); a later start finds the lock taken and
// writes its message to that socket. A lock left by a crashed run is
// recognised as stale (its process is gone) and taken over, and a socket
// name left behind is removed before listening.
//
// Once the program begins to end (beginEnding) it listens no more: its
// socket is gone and every sender not yet answered is dropped, while its
// lock stays until the instance goes, the program's last step (its end may
// take many seconds with a large song, and the next instance must not run
// beside it). A later start that finds the lock taken and nobody listening
// waits for the lock, trying the socket meanwhile (an instance that has
// only just taken the lock listens a moment later), and once the lock is
// free, as the ended or killed instance left it, holds the instance
// itself. A start so waiting shows nothing; it gives up after a bound, and
// once the application quits (a quit signal).
//
// Protocol on the socket: one message per connection, the UTF-8 text
// preceded by its length (quint32, big-endian), answered by one byte: 'A'
// once the message was taken and handed on, or 'R' followed by the reason
// (its length as quint32, big-endian, then UTF-8) when the running instance
// refuses it. The sender counts a message as delivered only on 'A', so a
// running instance that hangs (a connection without an answer) is reported
// rather than trusted, and one that cannot use the message says why. One
// that is ending refuses the connection itself: that alone makes a sender
// wait for the end (an instance of an earlier version, which listened to
// its end, still answers 'A' and 'R' as before).
//
// The running instance reads its senders as their bytes come, never
// waiting for one: a sender that connects and writes nothing (or writes
// slowly) holds nothing up. Each has a time from connecting to its
// message's last byte (2 s by default: a sender writes at once), and is
// dropped when it runs out; a message longer than kMaxMessageBytes is
// refused unread, and at most kMaxSenders are read at once, so what senders
// can make the instance keep is bounded too. A sender that connects while
// that many are read takes the place of the one heard from longest ago
// (connecting counts as being heard), which is dropped: senders that
// connect and stay silent, however many and however often they come back,
// never keep a later start out. A start dropped so before its message was
// read connects again while its time lasts.
//
// The key is per user ("Varnel-" and the user id); the environment variable
// VARNEL_INSTANCE_KEY replaces it so that tests running side by side do not
// meet each other.
//
// GUI thread only; messageReceived is emitted on it.

#include "qelBase/PausePoint.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QLocalServer;
class QLocalSocket;
class QLockFile;
class QWidget;

class SingleInstance : public QObject
{
    Q_OBJECT
public:
    /// Senders read at once; one more takes the place of the one heard
    /// from longest ago.
    static constexpr int kMaxSenders = 8;
    /// The longest message taken: messages are session paths.
    static constexpr quint32 kMaxMessageBytes = 1u << 20;

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    /// The key of this user's program, or the override.
    static QString defaultKey();
    /// Where the lock file and the socket of `key` live.
    static QString lockFilePath(const QString& key);
    static QString socketPath(const QString& key);

    /// True when another process holds the instance. The first call decides:
    /// when nobody holds it, this instance takes it and starts listening.
    bool isRunning();
    /// Decides whether this (running) instance takes a message: answers why
    /// not, or an empty text to take it. Without one, every message is taken.
    using MessageCheck = std::function<QString(const QString& message)>;
    void setMessageCheck(MessageCheck check);
    /// How long a sender connected from now on may take to send its whole
    /// message before it is dropped.
    void setReceiveTimeout(int timeoutMs);

    /// How sendMessage ended.
    enum class HandOver {
        /// The running instance took the message.
        Taken,
        /// It refused it, saying why.
        Refused,
        /// It gave no answer in time (it hangs), or could not be reached.
        Unanswered,
        /// It was ending and has ended: this instance holds the instance
        /// now (isRunning() is false) and keeps the message for itself.
        TakenOver,
        /// It was ending and had not ended within the bound (setEndWait).
        StillEnding,
        /// The application quit while this start waited for the end.
        Quit,
    };
    /// Sends `message` to the running instance: it has `timeoutMs` to take
    /// it. When it refused, `refusal` (if given) gets its reason; it stays
    /// empty otherwise. Dropped unread (the instance made room for a newer
    /// sender, or began to end), it connects again while time is left. A
    /// running instance that listens no more is waited for (see above); a
    /// connection made meanwhile has `timeoutMs` again. A null `message`
    /// (a start that names no session) only reaches the instance: Taken
    /// once it listens, nothing sent; waited for as any while it ends.
    HandOver sendMessage(const QString& message, int timeoutMs, QString* refusal = nullptr);
    /// How long sendMessage waits at most for an instance that is ending.
    void setEndWait(int waitMs);
    /// What the user is told of the session `message` a hand-over that
    /// ended as `how` (neither taken nor taken over) left unopened; of the
    /// start itself for a null `message`.
    QString notHandedOver(HandOver how, const QString& message, const QString& refusal) const;
    /// The window activateWindow raises (not owned).
    void setActivationWindow(QWidget* window);
    QWidget* activationWindow() const;

public slots:
    /// Shows, raises and activates the activation window, if any.
    void activateWindow();
    /// The running instance has begun to end: it takes no message from now
    /// on, later starts wait for its end (see above). Once is enough.
    void beginEnding();

signals:
    void messageReceived(const QString& message);

private:
    enum class Role { Undecided, Primary, Secondary };

    /// What one sender has sent so far.
    struct Incoming;
    /// How one connection of sendMessage ended.
    enum class Sent { Taken, Refused, Dropped, Failed, NotListening };

    void becomePrimary();
    void acceptConnection();
    /// Reads `socket` as its bytes come, until its message is whole or its
    /// time runs out.
    void receive(QLocalSocket* socket);
    /// Takes what `socket` has sent; once the message is whole, answers it.
    void readFrom(QLocalSocket* socket, Incoming& incoming);
    /// Answers a whole message; one taken is handed on (messageReceived)
    /// once the event loop runs again.
    void answer(QLocalSocket* socket, const QString& message);
    /// Nothing more is read from `incoming`'s sender; false when that was
    /// so already.
    bool finish(Incoming& incoming);
    /// Drops the sender heard from longest ago.
    void makeRoom();
    /// One connection of sendMessage: sends `packet`, reads the answer.
    Sent sendOnce(const QByteArray& packet, const std::function<int()>& remainingMs, QString* refusal);

    const QString m_key;
    const QString m_socket;
    Role m_role = Role::Undecided;
    QLockFile* m_lock = nullptr;
    QLocalServer* m_server = nullptr;
    QPointer<QWidget> m_window;
    MessageCheck m_check;
    int m_receiveTimeoutMs;
    int m_endWaitMs;
    /// beginEnding was called.
    bool m_ending = false;
    /// Senders being read now, at most kMaxSenders.
    std::vector<std::shared_ptr<Incoming>> m_reading;
    /// Counts every connection and every read that brought bytes: the
    /// stamp of when a sender was last heard.
    quint64 m_heard = 0;
    /// Senders dropped to make room so far (told at powers of two: a flood
    /// of connections does not flood the log).
    quint64 m_madeRoom = 0;
};

/// Where a test can hold a start that sends (see qelBase/PausePoint.h).
enum class SingleInstancePoint : int {
    /// sendMessage has connected and is about to write its message.
    /// Object: the sending SingleInstance.
    SenderConnected,
    /// sendMessage found nobody listening and is about to look whether the
    /// lock is free; passed at every look. Object: the sending
    /// SingleInstance.
    WaitingForEnd,
    /// An instance that held the lock is about to let it go (it listens no
    /// more). Object: that SingleInstance.
    LettingGo,
};
QEL_PAUSE_HOOK_DECLARE(SingleInstancePoint);

using SingleInstancePause = qel::PauseHook<SingleInstancePoint>;
