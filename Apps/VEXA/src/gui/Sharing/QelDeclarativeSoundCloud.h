#pragma once
// The QML face of the sharing service: the item "QelSoundCloud" owns the
// client (qelSoundCloud) and four plain objects it hands to QML through
// pointer properties: the signed-in user's profile with the linked accounts,
// the upload state, and the track's metadata.
//
// Sign-in sequence, driven by the client's completions (stage):
//   0  idle: a reachability check ends; when the service is reachable and a
//      stored token exists, the profile is asked for (-> 1);
//   1  the profile answer is shown; the linked accounts are asked for (-> 2);
//   2  the accounts answer marks each known account available, and checked
//      when it is new; an account the user has seen keeps the user's
//      choice, and other requests (an upload, a reachability check) change
//      no choice.
// Uploads report through the upload state; a refused upload (busy, file
// unreadable) ends as an error at once instead of staying "running".
//
// Made by QML, the item starts (its first reachability check) once QML has
// made it whole; made from C++ over a given client, at once. Made by QML
// from outside the program's content (qelVfs/ConfinedQml.h), it refuses:
// it starts nothing, reaches no file, server or keychain entry, and goes.
//
// GUI thread only. Every setter emits its change signal only when the value
// changes.

#include <QQuickItem>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class qelSoundCloud;

class QelDeclarativeSoundCloudConnection : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    // The content reads this spelling.
    Q_PROPERTY(bool avaliable READ avaliable NOTIFY avaliableChanged)
    Q_PROPERTY(bool checked READ checked WRITE setChecked NOTIFY checkedChanged)
public:
    explicit QelDeclarativeSoundCloudConnection(QObject* parent = nullptr) : QObject(parent) {}

    QString name() const { return m_name; }
    QString type() const { return m_type; }
    bool avaliable() const { return m_avaliable; }
    bool checked() const { return m_checked; }
    void setName(const QString& name);
    void setType(const QString& type);
    void setAvaliable(bool avaliable);
    void setChecked(bool checked);

signals:
    void nameChanged();
    void typeChanged();
    void avaliableChanged();
    void checkedChanged();

private:
    QString m_name;
    QString m_type;
    bool m_avaliable = false;
    bool m_checked = false;
};

class QelDeclarativeSoundCloudProfile : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString username READ username NOTIFY usernameChanged)
    Q_PROPERTY(QString avatarUrl READ avatarUrl NOTIFY avatarUrlChanged)
    Q_PROPERTY(QelDeclarativeSoundCloudConnection* facebookConnection READ facebookConnection NOTIFY
                   facebookConnectionChanged)
    Q_PROPERTY(QelDeclarativeSoundCloudConnection* tumblrConnection READ tumblrConnection NOTIFY
                   tumblrConnectionChanged)
    Q_PROPERTY(QelDeclarativeSoundCloudConnection* twitterConnection READ twitterConnection NOTIFY
                   twitterConnectionChanged)
public:
    explicit QelDeclarativeSoundCloudProfile(QObject* parent = nullptr);

    QString username() const { return m_username; }
    QString avatarUrl() const { return m_avatarUrl; }
    QelDeclarativeSoundCloudConnection* facebookConnection() { return &m_facebook; }
    QelDeclarativeSoundCloudConnection* tumblrConnection() { return &m_tumblr; }
    QelDeclarativeSoundCloudConnection* twitterConnection() { return &m_twitter; }
    void setUsername(const QString& username);
    void setAvatarUrl(const QString& avatarUrl);
    /// The account object of a connection type, or null for other types.
    QelDeclarativeSoundCloudConnection* connectionOfType(const QString& type);

signals:
    void usernameChanged();
    void avatarUrlChanged();
    void facebookConnectionChanged();
    void tumblrConnectionChanged();
    void twitterConnectionChanged();

private:
    QString m_username;
    QString m_avatarUrl;
    QelDeclarativeSoundCloudConnection m_facebook;
    QelDeclarativeSoundCloudConnection m_tumblr;
    QelDeclarativeSoundCloudConnection m_twitter;
};

class QelDeclarativeSoundCloudUploadState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(bool error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)
    Q_PROPERTY(QString uploadedFileUrl READ uploadedFileUrl NOTIFY uploadedFileUrlChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
public:
    explicit QelDeclarativeSoundCloudUploadState(QObject* parent = nullptr) : QObject(parent) {}

    bool running() const { return m_running; }
    bool error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    QString uploadedFileUrl() const { return m_uploadedFileUrl; }
    double progress() const { return m_progress; }
    void setRunning(bool running);
    void setError(bool error);
    void setErrorString(const QString& errorString);
    void setUploadedFileUrl(const QString& url);
    void setProgress(double progress);

signals:
    void runningChanged();
    void errorChanged();
    void errorStringChanged();
    void uploadedFileUrlChanged();
    void progressChanged();

private:
    bool m_running = false;
    bool m_error = false;
    QString m_errorString;
    QString m_uploadedFileUrl;
    double m_progress = 0.0;
};

class QelDeclarativeSoundCloudMetadata : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(QString tags READ tags WRITE setTags NOTIFY tagsChanged)
    Q_PROPERTY(QString sharing READ sharing WRITE setSharing NOTIFY sharingChanged)
    Q_PROPERTY(QString license READ license WRITE setLicense NOTIFY licenseChanged)
    Q_PROPERTY(QStringList licenseOptions READ licenseOptions NOTIFY licenseOptionsChanged)
    Q_PROPERTY(QStringList sharingOptions READ sharingOptions NOTIFY sharingOptionsChanged)
public:
    explicit QelDeclarativeSoundCloudMetadata(QObject* parent = nullptr);

    QString title() const { return m_title; }
    QString tags() const { return m_tags; }
    QString sharing() const { return m_sharing; }
    QString license() const { return m_license; }
    QStringList licenseOptions() const { return m_licenseOptions; }
    QStringList sharingOptions() const { return m_sharingOptions; }
    void setTitle(const QString& title);
    void setTags(const QString& tags);
    void setSharing(const QString& sharing);
    void setLicense(const QString& license);
    /// The service's code for the chosen licence option; "" when the licence
    /// text is no option.
    QString licenseCode() const;

signals:
    void titleChanged();
    void tagsChanged();
    void sharingChanged();
    void licenseChanged();
    void licenseOptionsChanged();
    void sharingOptionsChanged();

private:
    QString m_title;
    QString m_tags;
    QString m_sharing;
    QString m_license;
    QStringList m_licenseOptions;
    QStringList m_sharingOptions;
};

class QelDeclarativeSoundCloud : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(bool isOnline READ isOnline NOTIFY isOnlineChanged)
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(QUrl authUrl READ authUrl NOTIFY authUrlChanged)
    Q_PROPERTY(bool isCheckingOnlineStatus READ isCheckingOnlineStatus NOTIFY isCheckingOnlineStatusChanged)
    Q_PROPERTY(QelDeclarativeSoundCloudProfile* profile READ profile NOTIFY profileChanged)
    Q_PROPERTY(QelDeclarativeSoundCloudUploadState* uploadState READ uploadState NOTIFY uploadStateChanged)
    Q_PROPERTY(QelDeclarativeSoundCloudMetadata* metadata READ metadata NOTIFY metadataChanged)
public:
    /// Asks for the file to upload; "" when the user cancelled.
    using FileChooser = std::function<QString()>;

    /// The client of the configured service, its token in the keychain
    /// (QML's: starts when complete).
    explicit QelDeclarativeSoundCloud(QQuickItem* parent = nullptr);
    /// Over a given client (tests, or another token store).
    explicit QelDeclarativeSoundCloud(std::unique_ptr<qelSoundCloud> client, QQuickItem* parent = nullptr);
    ~QelDeclarativeSoundCloud() override;

    bool isOnline() const;
    bool isLoggedIn() const;
    QUrl authUrl() const;
    bool isCheckingOnlineStatus() const { return m_checking; }
    QelDeclarativeSoundCloudProfile* profile() { return &m_profile; }
    QelDeclarativeSoundCloudUploadState* uploadState() { return &m_uploadState; }
    QelDeclarativeSoundCloudMetadata* metadata() { return &m_metadata; }

    qelSoundCloud* client() const { return m_client.get(); }
    void setFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }

    Q_INVOKABLE bool isAccessDeniedUrl(QUrl url);
    /// Whether the sign-in view may show `url`: an https page of the
    /// service's hosts. The redirect address is not one: it goes to
    /// parseAuthResponse before it loads.
    Q_INVOKABLE bool isAllowedPage(QUrl url);
    /// The WAV files directly in `folder` (a bounce folder), newest first,
    /// as absolute paths; none for a folder that does not exist.
    Q_INVOKABLE QStringList audioFilesIn(QString folder) const;

signals:
    void profileChanged();
    void uploadStateChanged();
    void metadataChanged();
    void isCheckingOnlineStatusChanged();
    void isOnlineChanged();
    void isLoggedInChanged();
    void authUrlChanged();
    void fileSelected(QString fileName);

public slots:
    void parseAuthResponse(QUrl response);
    void logout();
    void uploadFile(QString fileName);
    void abortRequest();
    void selectInputFile();
    void checkOnlineStatus();
    void abortCheckingOnlineStatus();
    void onRequestCompleted();
    void onUploadCompleted(QString trackUrl);
    void onUploadError(QString errorString);
    void onUploadProgress(double progress);
    void updateConnections();

protected:
    void classBegin() override;
    void componentComplete() override;

private:
    enum Stage { Idle = 0, ProfileRequested = 1, AccountsRequested = 2 };
    /// When the first reachability check goes out.
    enum class Start { Now, WhenComplete };

    QelDeclarativeSoundCloud(std::unique_ptr<qelSoundCloud> client, Start start, QQuickItem* parent);

    void applyAccounts();
    void onAccessTokenLoaded();

    std::unique_ptr<qelSoundCloud> m_client;
    QelDeclarativeSoundCloudProfile m_profile;
    QelDeclarativeSoundCloudUploadState m_uploadState;
    QelDeclarativeSoundCloudMetadata m_metadata;
    Stage m_stage = Idle;
    bool m_checking = false;
    bool m_destroying = false;
    /// Made by QML from outside the program's content: does nothing.
    bool m_refused = false;
    FileChooser m_chooseFile;
};
