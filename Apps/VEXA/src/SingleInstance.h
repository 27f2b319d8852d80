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
// Protocol on the socket: one message per connection, the UTF-8 text
// preceded by its length (quint32, big-endian), answered by one byte: 'A'
// once the message was taken and handed on, or 'R' followed by the reason
// (its length as quint32, big-endian, then UTF-8) when the running instance
// refuses it. The sender counts a message as delivered only on 'A', so a
// running instance that hangs is reported rather than trusted, and one that
// cannot use the message says why.
//
// The key is per user ("Varnel-" and the user id); the environment variable
// VARNEL_INSTANCE_KEY replaces it so that tests running side by side do not
// meet each other.
//
// GUI thread only; messageReceived is emitted on it.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QLocalServer;
class QLockFile;
class QWidget;

class SingleInstance : public QObject
{
    Q_OBJECT
public:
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

    /// Sends `message` to the running instance; true once it took it within
    /// `timeoutMs`. When it refused, `refusal` (if given) gets its reason;
    /// it stays empty when no answer came.
    bool sendMessage(const QString& message, int timeoutMs, QString* refusal = nullptr);
    /// The window activateWindow raises (not owned).
    void setActivationWindow(QWidget* window);
    QWidget* activationWindow() const;

public slots:
    /// Shows, raises and activates the activation window, if any.
    void activateWindow();

signals:
    void messageReceived(const QString& message);

private:
    enum class Role { Undecided, Primary, Secondary };

    void becomePrimary();
    void acceptConnection();

    const QString m_key;
    const QString m_socket;
    Role m_role = Role::Undecided;
    QLockFile* m_lock = nullptr;
    QLocalServer* m_server = nullptr;
    QPointer<QWidget> m_window;
    MessageCheck m_check;
};
