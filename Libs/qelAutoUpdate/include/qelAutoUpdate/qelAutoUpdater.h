#pragma once
// The update check: asks the maker's update server whether a newer build of
// the program exists and publishes the outcome as the states of the node
// "AutoUpdate" (under "/Client"), which the screens show and drive through
// trigger states. It keeps the user's choices (ignored versions, checking at
// start, the last answered check) in AutoUpdateSettings.
//
// Endpoints come only from the settings (AutoUpdateConfig::fromSettings);
// none is built in. The update list is fetched over HTTPS with the
// certificate verified; a server that sends nothing for the time-out ends
// the check with a message saying so; a list that is larger than 256 KiB, not well-formed
// XML, carries a document type or lacks the expected elements reads as
// "unable to check" and changes nothing else. A download page is opened only
// when it is an https address on one of the configured hosts; nothing the
// list names is downloaded or run.
//
// States (flags: Observe 1, Listed 4):
//   VersionString (string), Allowed (two-state, gates every check),
//   LastChecked (string, 4), UpdateInProgress, UpdateAvailable (two-states),
//   UpdateStatusInfo (string), CancelUpdate, CheckForUpdates, DownloadUpdate,
//   SkipUpdate (action triggers, 1), AutoCheckForUpdates (two-state, 5).
//
// GUI thread only: replies arrive through the manager's finished signal on
// it; at most one reply is current, and replies no longer current are
// ignored.

#include "StateMap/StateNode.h"


#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class AutoUpdateSettings;
class QDomDocument;
class QNetworkAccessManager;
class QWidget;

/// Where the update check reaches out and keeps its file.
struct AutoUpdateConfig
{
    /// The update list ("AutoUpdate/UpdateListUrl"); only https is fetched.
    QUrl updateList;
    /// The maker's web site ("AutoUpdate/WebSiteUrl"): the product page lies
    /// under it, and its host ends the cannot-contact message.
    QUrl webSite;
    /// Opened when no download page is known ("AutoUpdate/CompanySiteUrl").
    QUrl companySite;
    /// The settings file; by default AutoUpdateSettings.xml in the user's
    /// configuration folder.
    QString settingsFile;
    /// A check that transfers nothing for this long (a server that took the
    /// connection and hangs) ends as one that found no answer.
    int timeoutMs = 30000;
    /// Asks whether to restart a running check (Yes answers true). By default
    /// a question box.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> askRestart;

    /// From the program's settings store, group "AutoUpdate".
    static AutoUpdateConfig fromSettings();
};

class qelAutoUpdater : public QObject, public StateNode
{
    Q_OBJECT
public:
    /// The running version the list is compared with.
    static const char* const kRunningVersion;
    /// Larger update lists are refused.
    static constexpr qint64 kMaxReplyBytes = 256 * 1024;

    /// Creates the node "AutoUpdate" under `parentNode` with its states,
    /// then emits haveIgnoredUpdates once.
    qelAutoUpdater(qel::INode* parentNode, StateMap* stateMap, QObject* parent,
                   AutoUpdateConfig config = AutoUpdateConfig::fromSettings());
    /// The same, comparing with `runningVersion` ("VersionString" still
    /// shows the program's own).
    qelAutoUpdater(const QString& runningVersion, qel::INode* parentNode, StateMap* stateMap, QObject* parent,
                   AutoUpdateConfig config = AutoUpdateConfig::fromSettings());
    ~qelAutoUpdater() override;

    static bool isSupported() { return true; }
    bool haveIgnoredUpdates() const;

    void stateChanged(Property* property) override;

signals:
    void updateInProgress(bool inProgress);
    void updateAvailable(QString version);
    void haveIgnoredUpdates(bool iHave);

public slots:
    void checkForUpdates(bool bQuiet);
    void checkForUpdates();
    void resetIgnoredUpdates();
    void gotoUpdatePage();
    void cancelUpdateProcess();
    void requestFinished(QNetworkReply* reply);

private:
    void createStates();
    void handleList(const QByteArray& data);
    /// The entry's download page when it may be opened; else the product page.
    QString pageOf(const QUrl& page) const;
    bool mayOpen(const QUrl& url) const;
    void markChecked();
    void setStatus(const QString& text);
    /// Logs a failed write; a choice of the user's also shows in the status.
    void reportSaveFailure(bool userChoice);
    void onReplyProgress(qint64 received);

    QString m_runningVersion;
    AutoUpdateConfig m_config;
    std::unique_ptr<AutoUpdateSettings> m_settings;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    QNetworkReply* m_currentReply = nullptr;
    bool m_currentOversized = false;
    QString m_foundVersion;
    QString m_downloadPage;

    qel::refptr<Property> m_allowed;
    qel::refptr<Property> m_lastChecked;
    qel::refptr<Property> m_inProgress;
    qel::refptr<Property> m_available;
    qel::refptr<Property> m_statusInfo;
    qel::refptr<Property> m_cancel;
    qel::refptr<Property> m_check;
    qel::refptr<Property> m_download;
    qel::refptr<Property> m_skip;
    qel::refptr<Property> m_autoCheck;
};
