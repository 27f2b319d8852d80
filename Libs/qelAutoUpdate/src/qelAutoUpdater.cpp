/*
 * Fetches an XML list of releases over https, picks the first win32 entry newer than the running
 * version and shows the outcome in a set of named states. A trigger state switched on arrives in
 * stateChanged, which starts or cancels a check, skips a version or opens the download page, then
 * switches the trigger off again. A check runs from checkForUpdates through the network manager's
 * finished signal to requestFinished and handleList, which fills m_foundVersion and m_downloadPage
 * for a later skip or download. m_currentReply is the one request that counts; replies that no
 * longer match it are dropped.
 */
#include "qelAutoUpdate/qelAutoUpdater.h"

#include "qelAutoUpdate/AutoUpdateSettings.h"
#include "qelAutoUpdate/VersionCompare.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QDomDocument>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSettings>
#include <QStandardPaths>
#include <QWidget>
#include <QXmlStreamReader>

const char* const qelAutoUpdater::kRunningVersion = "1.4.1.0";

namespace {

// Exactly the states that stateChanged acts on carry Observe: the four triggers and
// AutoCheckForUpdates.
constexpr int kObserved = StateNode::Observe;
constexpr int kObservedListed = StateNode::Observe | StateNode::Listed;
constexpr int kListed = StateNode::Listed;
constexpr int kPlain = 0;

// Null when the property is not set or has another kind of translator; the helpers below then read
// it as off or do nothing.
TwoStateTranslator* updaterSwitch(const qel::refptr<Property>& property)
{
    return property ? qobject_cast<TwoStateTranslator*>(property->translator()) : nullptr;
}

bool updaterIsOn(const qel::refptr<Property>& property)
{
    TwoStateTranslator* t = updaterSwitch(property);
    return t && t->state();
}

void updaterSetOn(const qel::refptr<Property>& property, bool on)
{
    if (TwoStateTranslator* t = updaterSwitch(property))
        t->setState(on);
}

void updaterSetText(const qel::refptr<Property>& property, const QString& text)
{
    if (auto* t = property ? qobject_cast<StringTranslator*>(property->translator()) : nullptr)
        t->setString(text);
}

bool askWithQuestionBox(QWidget* parent, const QString& title, const QString& text)
{
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton)
           == QMessageBox::Yes;
}

/// The list as a DOM document; false for text that is not well-formed XML
/// or that carries a document type (whose entities could blow up).
bool parseUpdateList(const QByteArray& data, QDomDocument* document)
{
    QXmlStreamReader reader(data);
    // atEnd() is also true after an error, so the loop ends on broken text as well and hasError()
    // tells the two apart. The DTD token comes before the root element, so the function returns
    // before the content can use an entity.
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::DTD)
            return false;
    }
    return !reader.hasError() && document->setContent(data);
}

} // namespace

// A missing key gives an empty QUrl, not an error: without UpdateListUrl a check ends before a
// request is made, and without WebSiteUrl pageOf has no product page to fall back on.
AutoUpdateConfig AutoUpdateConfig::fromSettings()
{
    QSettings settings;
    settings.beginGroup("AutoUpdate");
    AutoUpdateConfig config;
    config.updateList = QUrl(settings.value("UpdateListUrl").toString());
    config.webSite = QUrl(settings.value("WebSiteUrl").toString());
    config.companySite = QUrl(settings.value("CompanySiteUrl").toString());
    config.settingsFile =
        QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/AutoUpdateSettings.xml";
    config.askRestart = askWithQuestionBox;
    return config;
}

qelAutoUpdater::qelAutoUpdater(qel::INode* parentNode, StateMap* stateMap, QObject* parent, AutoUpdateConfig config)
    : qelAutoUpdater(QString::fromLatin1(kRunningVersion), parentNode, stateMap, parent, std::move(config))
{
}

qelAutoUpdater::qelAutoUpdater(const QString& runningVersion, qel::INode* parentNode, StateMap* stateMap,
                               QObject* parent, AutoUpdateConfig config)
    : QObject(parent), StateNode(parentNode, "AutoUpdate", stateMap, true), m_runningVersion(runningVersion),
      m_config(std::move(config)), m_settings(std::make_unique<AutoUpdateSettings>(m_config.settingsFile)),
      m_manager(std::make_unique<QNetworkAccessManager>())
{
    if (!m_config.askRestart)
        m_config.askRestart = askWithQuestionBox;
    createStates();
    // A transfer that stalls this long is aborted by Qt and arrives in requestFinished with
    // OperationCanceledError.
    m_manager->setTransferTimeout(m_config.timeoutMs);
    connect(m_manager.get(), &QNetworkAccessManager::finished, this, &qelAutoUpdater::requestFinished);
    emit haveIgnoredUpdates(haveIgnoredUpdates());
}

qelAutoUpdater::~qelAutoUpdater()
{
    // Deleting the manager can end a running reply and emit finished; without the disconnect that
    // could call requestFinished while this object is being torn down.
    m_manager->disconnect(this);
    // The manager takes any reply still alive with it.
    m_manager.reset();
}

void qelAutoUpdater::createStates()
{
    auto onOff = [this](const char* name, bool on, const char* offLabel, const char* onLabel, int flags) {
        return addState(name, TwoStateTranslator::createInitialState(on, on, offLabel, onLabel), flags);
    };
    auto text = [this](const char* name, const QString& initial, int flags) {
        return addState(name, StringTranslator::createInitialState(initial.toStdString(), false), flags);
    };
    auto trigger = [this](const char* name) {
        return addState(name, ActionTriggerTranslator::createInitialState(false, false, "Idle", "Action"), kObserved);
    };
    text("VersionString", QString::fromLatin1(kRunningVersion), kPlain);
    m_allowed = onOff("Allowed", true, "Disallowed", "Allowed", kPlain);
    m_lastChecked = text("LastChecked", m_settings->readLastCheckedDate(), kListed);
    m_inProgress = onOff("UpdateInProgress", false, "Not updating", "Updating", kPlain);
    m_available = onOff("UpdateAvailable", false, "Not available", "Available", kPlain);
    m_statusInfo = text("UpdateStatusInfo", QString(), kPlain);
    m_cancel = trigger("CancelUpdate");
    m_check = trigger("CheckForUpdates");
    m_download = trigger("DownloadUpdate");
    m_skip = trigger("SkipUpdate");
    m_autoCheck = onOff("AutoCheckForUpdates", m_settings->readAutoCheckForUpdates(), "No", "Yes", kObservedListed);
}

bool qelAutoUpdater::haveIgnoredUpdates() const
{
    return m_settings->haveIgnoredUpdates();
}

void qelAutoUpdater::setStatus(const QString& text)
{
    updaterSetText(m_statusInfo, text);
}

// The log gets each failure, the status text only one that follows a choice of the user. A date
// that cannot be written thus does not cover the result of the check.
void qelAutoUpdater::reportSaveFailure(bool userChoice)
{
    qWarning().noquote() << "Auto-Update could not save" << m_settings->filePath() << ":" << m_settings->lastError();
    if (userChoice)
        setStatus(tr("Varnel could not save your update settings: %1", "AutoUpdate - settings file not written")
                      .arg(m_settings->lastError()));
}

// -- Checking ---------------------------------------------------------------------------

void qelAutoUpdater::checkForUpdates()
{
    checkForUpdates(false);
}

// A quiet check obeys AutoCheckForUpdates and gives way to a running check without a question. The
// early returns leave the states and the status text as they were. Otherwise the method only
// starts the request; the result arrives later in requestFinished.
void qelAutoUpdater::checkForUpdates(bool bQuiet)
{
    if (!updaterIsOn(m_allowed))
        return;
    if (bQuiet && !updaterIsOn(m_autoCheck))
        return;
    if (m_currentReply) {
        if (bQuiet)
            return;
        QWidget* owner = qobject_cast<QWidget*>(QObject::parent());
        if (!m_config.askRestart(owner, tr("Check for Updates", "MessageBox Title"),
                                 tr("Varnel is already checking for updates. Do you want to stop and restart?",
                                    "Message Text")))
            return;
        // Taken out before the abort, whose finished signal then finds it
        // no longer current.
        QNetworkReply* running = m_currentReply;
        m_currentReply = nullptr;
        running->abort();
        running->deleteLater();
    }
    updaterSetOn(m_available, false);

    QNetworkReply* reply = nullptr;
    if (m_config.updateList.isValid() && m_config.updateList.scheme() == QLatin1String("https")) {
        QNetworkRequest request(m_config.updateList);
        reply = m_manager->get(request);
    } else if (m_config.updateList.isEmpty()) {
        // No update server is built in: without one in the settings there is
        // nothing to ask, which is no fault of the installation.
        qInfo().noquote() << "Auto-Update: no update list is configured";
    } else {
        qWarning().noquote() << "Auto-Update: the configured update list is no https address";
    }
    m_currentReply = reply;
    // requestFinished does not clear this flag, so one left over from an oversized reply would
    // discard the next list.
    m_currentOversized = false;
    if (reply) {
        // The captured pointer is only compared, never followed, so late progress of a replaced
        // reply is ignored and cannot abort its successor.
        connect(reply, &QNetworkReply::downloadProgress, this,
                [this, reply](qint64 received, qint64) {
                    if (reply == m_currentReply)
                        onReplyProgress(received);
                });
        setStatus(tr("Checking for Updates", "Information that the updating is in progress"));
        updaterSetOn(m_inProgress, true);
        emit updateInProgress(true);
    } else {
        setStatus(tr("Varnel is currently unable to check for updates. Please try again later.",
                     "AutoUpdate network manager error"));
        updaterSetOn(m_inProgress, false);
        emit updateInProgress(false);
    }
}

void qelAutoUpdater::onReplyProgress(qint64 received)
{
    if (received > kMaxReplyBytes && !m_currentOversized) {
        // Set before the abort, because abort() emits finished and requestFinished needs the flag
        // to tell this end from a time-out.
        m_currentOversized = true;
        m_currentReply->abort();
    }
}

// Clears m_currentReply before it judges the outcome, so a new check can start after any kind of
// failure. Only an answer without error reaches handleList; the other ends set the status text and
// leave the last date alone.
void qelAutoUpdater::requestFinished(QNetworkReply* reply)
{
    if (!reply || reply != m_currentReply)
        return;
    const bool oversized = m_currentOversized;
    // One byte more than the limit is enough to tell a too long answer from one of exactly
    // kMaxReplyBytes.
    const QByteArray data = oversized ? QByteArray() : reply->read(kMaxReplyBytes + 1);
    // Deletion waits for the event loop, so error() and errorString() below may still use the
    // reply.
    reply->deleteLater();
    m_currentReply = nullptr;
    updaterSetOn(m_inProgress, false);
    emit updateInProgress(false);

    // The size is judged before the error codes: the abort in onReplyProgress also ends in
    // OperationCanceledError and would be reported as a time-out.
    if (oversized || data.size() > kMaxReplyBytes) {
        setStatus(tr("Varnel is currently unable to check for updates. Please try again later.",
                     "Auto-Update was unable to parse .xml returned by server"));
        return;
    }
    // The current reply is cancelled only by the time-out: a cancel or a
    // restart takes it out first.
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        qWarning().noquote() << "Auto-Update failed: the update server sent nothing for" << m_config.timeoutMs
                             << "ms";
        // Rounded up to whole seconds: 300 ms gives (300 + 999) / 1000 = 1 instead of 0.
        setStatus(tr("The update server did not answer within %1 s. Please try again later.",
                     "AutoUpdate - the server took the request and did not answer")
                      .arg((m_config.timeoutMs + 999) / 1000));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qWarning().noquote() << "Auto-Update failed: \"" + reply->errorString() + "\"";
        setStatus(tr("Varnel cannot contact the update server. Please confirm that your computer is connected to "
                     "the internet and try again. New updates can also be downloaded from ",
                     "AutoUpdate Error Message Text")
                  + m_config.webSite.host() + ".");
        return;
    }
    handleList(data);
}

void qelAutoUpdater::handleList(const QByteArray& data)
{
    QDomDocument document;
    if (!parseUpdateList(data, &document)) {
        setStatus(tr("Varnel is currently unable to check for updates. Please try again later.",
                     "Auto-Update was unable to parse .xml returned by server"));
        return;
    }
    const QDomElement first = document.documentElement().firstChildElement("newest").firstChildElement("version");
    if (first.isNull()) {
        setStatus(tr("Varnel is currently unable to check for updates. Please try again later.",
                     "AutoUpdate - wrong xml structure"));
        return;
    }

    QDomElement found;
    // The run of version elements ends at the first sibling element of another name; entries after
    // it do not count.
    for (QDomElement entry = first; !entry.isNull() && entry.tagName() == QLatin1String("version");
         entry = entry.nextSiblingElement()) {
        if (entry.attribute("platform") != QLatin1String("win32"))
            continue;
        const qelVersion::Order order = qelVersion::compareVersions(entry.attribute("number"), m_runningVersion);
        if (order == qelVersion::Equal)
            break;
        if (order == qelVersion::Newer) {
            found = entry;
            break;
        }
    }

    // No page element gives the product page. A page without url leaves a null string, which sends
    // gotoUpdatePage to the company site. An address goes through pageOf, which may replace it;
    // one that breaks the strict syntax is invalid and gives the product page as well.
    if (!found.isNull()) {
        m_foundVersion = found.attribute("number");
        const QDomElement page = found.firstChildElement("page");
        if (page.isNull())
            m_downloadPage = pageOf(QUrl());
        else if (!page.hasAttribute("url"))
            m_downloadPage = QString();
        else
            m_downloadPage = pageOf(QUrl(page.attribute("url"), QUrl::StrictMode));
    }
    const bool ignored = m_settings->isVersionIgnored(m_foundVersion);
    updaterSetOn(m_available, !found.isNull() && !ignored);
    if (found.isNull()) {
        setStatus(tr("Varnel is up to date", "AutoUpdate - most recent version is installed"));
    } else if (ignored) {
        setStatus(tr("No new Varnel updates are available", "AutoUpdate - most recent version was ignored by user"));
    } else {
        // A translation may place the version; the English text has no marker.
        QString text = tr("There is a new version of Varnel available. Click the Download Now button to open your "
                          "browser at the Varnel download page.",
                          "AutoUpdate - update found");
        if (text.contains(QLatin1String("%1")))
            text = text.arg(m_foundVersion);
        setStatus(text);
        emit updateAvailable(m_foundVersion);
    }
    // Reached by each readable list, whatever it said; the failures above have already returned.
    markChecked();
}

void qelAutoUpdater::markChecked()
{
    const QString now = QDateTime::currentDateTime().toString(Qt::TextDate);
    if (!m_settings->writeLastCheckedDate(now))
        reportSaveFailure(false);
    updaterSetText(m_lastChecked, now);
}

// Returns the listed address if it may be opened, else webSite with the path of the product page.
// Without a valid webSite the result is null, which gotoUpdatePage takes as the company site.
QString qelAutoUpdater::pageOf(const QUrl& page) const
{
    if (page.isValid() && mayOpen(page))
        return page.toString();
    if (page.isValid())
        qWarning().noquote() << "Auto-Update: the update list names a page that is not opened:"
                             << page.toString(QUrl::RemoveUserInfo);
    // The maker's product page stands in.
    if (!m_config.webSite.isValid())
        return QString();
    QUrl product = m_config.webSite;
    product.setPath("/product/varnel");
    return product.toString();
}

// Whole hosts are compared, so a subdomain of a configured host does not match. An unset address
// is invalid and matches nothing.
bool qelAutoUpdater::mayOpen(const QUrl& url) const
{
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return false;
    for (const QUrl& configured : {m_config.webSite, m_config.companySite, m_config.updateList})
        if (configured.isValid() && configured.host().compare(url.host(), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// -- User actions -----------------------------------------------------------------------

void qelAutoUpdater::gotoUpdatePage()
{
    QUrl target;
    if (m_downloadPage.isNull()) {
        target = m_config.companySite;
        target.setPath("/");
    } else {
        target = QUrl(m_downloadPage);
    }
    // Tested again although pageOf has filtered the list's address: the company site and the
    // product page come from the configuration and may lack https.
    if (!mayOpen(target)) {
        qWarning().noquote() << "Auto-Update: no https page on a configured host to open";
        return;
    }
    QDesktopServices::openUrl(target);
}

void qelAutoUpdater::cancelUpdateProcess()
{
    if (QNetworkReply* running = m_currentReply) {
        m_currentReply = nullptr;
        running->abort();
        running->deleteLater();
    }
    setStatus(tr("The Varnel update check has been canceled", "AutoUpdate Message"));
    updaterSetOn(m_inProgress, false);
}

void qelAutoUpdater::resetIgnoredUpdates()
{
    bool changed = false;
    if (!m_settings->resetIgnoredUpdates(&changed))
        reportSaveFailure(true);
    if (changed)
        emit haveIgnoredUpdates(haveIgnoredUpdates());
}

// Each action runs to its end before its trigger goes off again. Switching it off can bring
// another call for the same property, which the updaterIsOn tests turn into nothing.
void qelAutoUpdater::stateChanged(Property* property)
{
    auto done = [](const qel::refptr<Property>& trigger) { updaterSetOn(trigger, false); };
    if (property == m_cancel.get() && updaterIsOn(m_cancel)) {
        cancelUpdateProcess();
        done(m_cancel);
    } else if (property == m_check.get() && updaterIsOn(m_check)) {
        checkForUpdates(false);
        done(m_check);
    } else if (property == m_download.get() && updaterIsOn(m_download)) {
        gotoUpdatePage();
        done(m_download);
    } else if (property == m_skip.get() && updaterIsOn(m_skip)) {
        // m_foundVersion outlives the check that set it, so UpdateAvailable has to confirm that
        // the version is still on offer.
        if (updaterIsOn(m_available) && !m_foundVersion.isEmpty()) {
            const bool saved = m_settings->addIgnoredVersion(m_foundVersion);
            emit haveIgnoredUpdates(haveIgnoredUpdates());
            updaterSetOn(m_inProgress, false);
            updaterSetOn(m_available, false);
            setStatus(tr("Varnel version %1 has been ignored", "AutoUpdate - update successfully skipped")
                          .arg(m_foundVersion));
            // Comes last, so that the failure replaces the text just set instead of being
            // overwritten by it.
            if (!saved)
                reportSaveFailure(true);
        }
        done(m_skip);
    } else if (property == m_autoCheck.get()) {
        // The replay at creation brings the file's own value back: no write.
        const bool on = updaterIsOn(m_autoCheck);
        if (on != m_settings->readAutoCheckForUpdates() && !m_settings->writeAutoCheckForUpdates(on))
            reportSaveFailure(true);
    }
}
