/*
 * Joins the sharing client to objects that QML can bind to. Calls from QML go to the client, whose
 * signals come back into slots here that update the profile, upload state and stage. Signing in
 * runs as a chain, where the completion of one request starts the next and m_stage decides which
 * completion counts. Checked flags travel the other way, from the account objects into the
 * client's list. An item marked as refused when QML begins building it turns its main entry points
 * into early returns.
 */
#include "QelDeclarativeSoundCloud.h"

#include "SharingTokenStore.h"
#include "qelSoundCloud.h"

#include "qelVfs/ConfinedQml.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>

namespace {

/// Stores `value` and emits `changed` when it differs.
template <class T, class Owner, class Signal>
void assignAndNotify(T& member, const T& value, Owner* owner, Signal changed)
{
    // An equal value ends here, which also stops loops in which a change handler sets the same
    // value again. Both arguments share the type T, so a call with differing types does not
    // compile.
    if (member == value)
        return;
    // The member is assigned before the signal goes out, so a handler that reads the property
    // already sees the new value.
    member = value;
    emit(owner->*changed)();
}

// Pairs the text shown to the user with the code sent to the service.
struct LicenceOption
{
    // Untranslated source text; the metadata constructor passes it through tr(), so the context
    // named in the table must stay that class's name.
    const char* text;
    const char* code;
};

// The order matters: licenseOptions is filled in this order and licenseCode() uses a position in
// that list as an index here.
const LicenceOption kLicences[] = {
    {QT_TRANSLATE_NOOP("QelDeclarativeSoundCloudMetadata", "No rights reserved"), "no-rights-reserved"},
    {QT_TRANSLATE_NOOP("QelDeclarativeSoundCloudMetadata", "All rights reserved"), "all-rights-reserved"},
    {QT_TRANSLATE_NOOP("QelDeclarativeSoundCloudMetadata", "Creative Commons BY"), "cc-by"},
    {QT_TRANSLATE_NOOP("QelDeclarativeSoundCloudMetadata", "Creative Commons BY-NC"), "cc-by-nc"},
    {QT_TRANSLATE_NOOP("QelDeclarativeSoundCloudMetadata", "Creative Commons BY-ND"), "cc-by-nd"},
    {QT_TRANSLATE_NOOP("QelDeclarativeSoundCloudMetadata", "Creative Commons BY-SA"), "cc-by-sa"},
    {QT_TRANSLATE_NOOP("QelDeclarativeSoundCloudMetadata", "Creative Commons BY-NC-ND"), "cc-by-nc-nd"},
    {QT_TRANSLATE_NOOP("QelDeclarativeSoundCloudMetadata", "Creative Commons BY-NC-SA"), "cc-by-nc-sa"},
};

// Types by which the client's connections are matched to the account objects. The profile
// constructor assigns them by position, so reordering the entries would swap the accounts.
const char* const kAccountTypes[] = {"facebook_profile", "tumblr", "twitter"};

} // namespace

// -- Connection, profile, upload state, metadata ------------------------------------------

void QelDeclarativeSoundCloudConnection::setName(const QString& name)
{
    assignAndNotify(m_name, name, this, &QelDeclarativeSoundCloudConnection::nameChanged);
}

void QelDeclarativeSoundCloudConnection::setType(const QString& type)
{
    assignAndNotify(m_type, type, this, &QelDeclarativeSoundCloudConnection::typeChanged);
}

void QelDeclarativeSoundCloudConnection::setAvaliable(bool avaliable)
{
    assignAndNotify(m_avaliable, avaliable, this, &QelDeclarativeSoundCloudConnection::avaliableChanged);
}

void QelDeclarativeSoundCloudConnection::setChecked(bool checked)
{
    // A real change reaches updateConnections() through checkedChanged, so a tick made in QML is
    // copied to the client at once.
    assignAndNotify(m_checked, checked, this, &QelDeclarativeSoundCloudConnection::checkedChanged);
}

QelDeclarativeSoundCloudProfile::QelDeclarativeSoundCloudProfile(QObject* parent) : QObject(parent)
{
    // The types must be set before any lookup, because connectionOfType() compares them and
    // updateConnections() relies on finding all three.
    m_facebook.setType(kAccountTypes[0]);
    m_tumblr.setType(kAccountTypes[1]);
    m_twitter.setType(kAccountTypes[2]);
}

void QelDeclarativeSoundCloudProfile::setUsername(const QString& username)
{
    assignAndNotify(m_username, username, this, &QelDeclarativeSoundCloudProfile::usernameChanged);
}

void QelDeclarativeSoundCloudProfile::setAvatarUrl(const QString& avatarUrl)
{
    assignAndNotify(m_avatarUrl, avatarUrl, this, &QelDeclarativeSoundCloudProfile::avatarUrlChanged);
}

QelDeclarativeSoundCloudConnection* QelDeclarativeSoundCloudProfile::connectionOfType(const QString& type)
{
    // A linear search over the three members. The returned pointer refers to a member of this
    // profile, so the caller must not delete it.
    for (QelDeclarativeSoundCloudConnection* c : {&m_facebook, &m_tumblr, &m_twitter})
        if (c->type() == type)
            return c;
    return nullptr;
}

void QelDeclarativeSoundCloudUploadState::setRunning(bool running)
{
    assignAndNotify(m_running, running, this, &QelDeclarativeSoundCloudUploadState::runningChanged);
}

void QelDeclarativeSoundCloudUploadState::setError(bool error)
{
    assignAndNotify(m_error, error, this, &QelDeclarativeSoundCloudUploadState::errorChanged);
}

void QelDeclarativeSoundCloudUploadState::setErrorString(const QString& errorString)
{
    assignAndNotify(m_errorString, errorString, this, &QelDeclarativeSoundCloudUploadState::errorStringChanged);
}

void QelDeclarativeSoundCloudUploadState::setUploadedFileUrl(const QString& url)
{
    assignAndNotify(m_uploadedFileUrl, url, this, &QelDeclarativeSoundCloudUploadState::uploadedFileUrlChanged);
}

void QelDeclarativeSoundCloudUploadState::setProgress(double progress)
{
    assignAndNotify(m_progress, progress, this, &QelDeclarativeSoundCloudUploadState::progressChanged);
}

QelDeclarativeSoundCloudMetadata::QelDeclarativeSoundCloudMetadata(QObject* parent) : QObject(parent)
{
    // Translates once, at construction. The list keeps these texts, so a language switched later
    // does not alter them.
    for (const LicenceOption& option : kLicences)
        m_licenseOptions.append(tr(option.text));
    emit licenseOptionsChanged();
    m_sharingOptions = QStringList{"public", "private"};
    emit sharingOptionsChanged();
}

void QelDeclarativeSoundCloudMetadata::setTitle(const QString& title)
{
    assignAndNotify(m_title, title, this, &QelDeclarativeSoundCloudMetadata::titleChanged);
}

void QelDeclarativeSoundCloudMetadata::setTags(const QString& tags)
{
    assignAndNotify(m_tags, tags, this, &QelDeclarativeSoundCloudMetadata::tagsChanged);
}

void QelDeclarativeSoundCloudMetadata::setSharing(const QString& sharing)
{
    assignAndNotify(m_sharing, sharing, this, &QelDeclarativeSoundCloudMetadata::sharingChanged);
}

void QelDeclarativeSoundCloudMetadata::setLicense(const QString& license)
{
    assignAndNotify(m_license, license, this, &QelDeclarativeSoundCloudMetadata::licenseChanged);
}

QString QelDeclarativeSoundCloudMetadata::licenseCode() const
{
    // Looks up the translated text, since that is what QML picks from. For example, the text of
    // "Creative Commons BY-NC" is found at index 3, and kLicences[3] gives "cc-by-nc". A text not
    // in the list gives -1 and so an empty code.
    const int index = m_licenseOptions.indexOf(m_license);
    return index >= 0 && index < int(std::size(kLicences)) ? QString::fromLatin1(kLicences[index].code) : QString();
}

// -- The item -------------------------------------------------------------------------------

QelDeclarativeSoundCloud::QelDeclarativeSoundCloud(QQuickItem* parent)
    : QelDeclarativeSoundCloud(
          std::make_unique<qelSoundCloud>(SharingEndpoints::fromSettings(), std::make_unique<KeychainTokenStore>()),
          Start::WhenComplete, parent)
{
}

// Nothing waits for QML here, so the first reachability check goes out during construction.
QelDeclarativeSoundCloud::QelDeclarativeSoundCloud(std::unique_ptr<qelSoundCloud> client, QQuickItem* parent)
    : QelDeclarativeSoundCloud(std::move(client), Start::Now, parent)
{
}

// Shared by both public constructors; `start` tells whether the first check goes out here or is
// left to componentComplete(). The default chooser opens a modal dialog in the home directory, and
// setFileChooser() can replace it.
QelDeclarativeSoundCloud::QelDeclarativeSoundCloud(std::unique_ptr<qelSoundCloud> client, Start start,
                                                   QQuickItem* parent)
    : QQuickItem(parent), m_client(std::move(client)), m_chooseFile([] {
          return QFileDialog::getOpenFileName(nullptr, QCoreApplication::translate("Qel Sound Labs Varnel", "Open File"),
                                              QDir::homePath(), "*.wav;");
      })
{
    // The signals are connected before the first check below, so a completion that comes at once
    // is not missed.
    connect(m_client.get(), &qelSoundCloud::requestCompleted, this, &QelDeclarativeSoundCloud::onRequestCompleted);
    connect(m_client.get(), &qelSoundCloud::uploadCompleted, this, &QelDeclarativeSoundCloud::onUploadCompleted);
    connect(m_client.get(), &qelSoundCloud::uploadError, this, &QelDeclarativeSoundCloud::onUploadError);
    connect(m_client.get(), &qelSoundCloud::uploadProgress, this, &QelDeclarativeSoundCloud::onUploadProgress);
    connect(m_client.get(), &qelSoundCloud::accessTokenLoaded, this, &QelDeclarativeSoundCloud::onAccessTokenLoaded);
    for (QelDeclarativeSoundCloudConnection* c :
         {m_profile.facebookConnection(), m_profile.tumblrConnection(), m_profile.twitterConnection()})
        connect(c, &QelDeclarativeSoundCloudConnection::checkedChanged, this,
                &QelDeclarativeSoundCloud::updateConnections);
    // With WhenComplete the check must wait, because m_refused is not known until classBegin() has
    // run.
    if (start == Start::Now)
        m_client->checkOnline();
}

void QelDeclarativeSoundCloud::classBegin()
{
    QQuickItem::classBegin();
    // Decided before componentComplete() and kept for the item's life. An item made from C++ does
    // not pass through here and keeps the default, false.
    m_refused = qel::refuseConfinedQml(this);
}

void QelDeclarativeSoundCloud::componentComplete()
{
    QQuickItem::componentComplete();
    if (!m_refused)
        m_client->checkOnline();
}

QelDeclarativeSoundCloud::~QelDeclarativeSoundCloud()
{
    // Set before the abort, so that a completion raised by it returns early from
    // onRequestCompleted() instead of starting another request while the item is going away.
    m_destroying = true;
    m_client->abort();
}

bool QelDeclarativeSoundCloud::isOnline() const
{
    return m_client->isOnline();
}

bool QelDeclarativeSoundCloud::isLoggedIn() const
{
    return m_client->isLoggedIn();
}

QUrl QelDeclarativeSoundCloud::authUrl() const
{
    return QUrl(m_client->connectUrl(), QUrl::TolerantMode);
}

bool QelDeclarativeSoundCloud::isAccessDeniedUrl(QUrl url)
{
    // The fully encoded form keeps percent escapes as they stand in the address, so the client
    // parses the text undecoded.
    return m_client->isAccessDenied(url.toString(QUrl::FullyEncoded));
}

bool QelDeclarativeSoundCloud::isAllowedPage(QUrl url)
{
    return m_client->isServicePage(url) && !m_client->endpoints().isRedirect(url);
}

QStringList QelDeclarativeSoundCloud::audioFilesIn(QString folder) const
{
    if (m_refused)
        return {};
    // An empty path would make QDir mean the current working directory and list files nobody asked
    // for.
    if (folder.isEmpty())
        return {};
    const QDir dir(folder);
    QStringList files;
    // Links are left out: what the page offers lies in the folder itself.
    const QFileInfoList found = dir.entryInfoList({QStringLiteral("*.wav"), QStringLiteral("*.WAV")},
                                                  QDir::Files | QDir::Readable | QDir::NoSymLinks, QDir::Time);
    for (const QFileInfo& file : found)
        files.append(file.absoluteFilePath());
    return files;
}

void QelDeclarativeSoundCloud::parseAuthResponse(QUrl response)
{
    if (m_refused)
        return;
    // Any address from which the client takes no token ends here, leaving login state and stage
    // untouched.
    if (!m_client->takeAccessToken(response.toString(QUrl::FullyEncoded)))
        return;
    emit isLoggedInChanged();
    m_client->requestProfile();
    // From here the next profile completion is the one that counts; completions of other kinds are
    // passed over until it comes.
    m_stage = ProfileRequested;
}

void QelDeclarativeSoundCloud::logout()
{
    if (m_refused)
        return;
    m_client->logout();
    emit isLoggedInChanged();
}

void QelDeclarativeSoundCloud::uploadFile(QString fileName)
{
    if (m_refused)
        return;
    // Clears what the last upload left behind. This has to come before uploadTrack(), since a
    // refusal is reported during that call and a later reset would wipe out its error.
    m_uploadState.setProgress(0.0);
    m_uploadState.setRunning(true);
    m_uploadState.setError(false);
    m_uploadState.setErrorString(QString());
    m_uploadState.setUploadedFileUrl(QString());
    emit uploadStateChanged();
    // A refused upload reports through onUploadError at once.
    m_client->uploadTrack(fileName, m_metadata.title(), m_metadata.tags(), m_metadata.sharing(),
                          m_metadata.licenseCode());
}

void QelDeclarativeSoundCloud::abortRequest()
{
    m_client->abort();
}

void QelDeclarativeSoundCloud::selectInputFile()
{
    if (m_refused)
        return;
    // Emitted after a cancelled dialog too, with an empty name, so receivers must handle that
    // case. An empty chooser function gives the same result.
    emit fileSelected(m_chooseFile ? m_chooseFile() : QString());
}

void QelDeclarativeSoundCloud::checkOnlineStatus()
{
    if (m_refused)
        return;
    // Only the idle stage handles a reachability result, so without this step a check made after
    // sign-in would leave m_checking set.
    m_stage = Idle;
    // A second call during a running check emits no further change, yet still asks the client
    // again.
    if (!m_checking) {
        m_checking = true;
        emit isCheckingOnlineStatusChanged();
    }
    m_client->checkOnline();
}

void QelDeclarativeSoundCloud::abortCheckingOnlineStatus()
{
    m_client->abort();
}

// The token and the reachability result can arrive in either order. If the token comes last, the
// profile is requested here; if the result comes last, onRequestCompleted() does it. The stage
// test keeps a sign-in already under way from being started twice.
void QelDeclarativeSoundCloud::onAccessTokenLoaded()
{
    if (m_refused)
        return;
    // The stored token may arrive after the first reachability check.
    if (m_stage == Idle && !m_checking && m_client->isOnline() && m_client->isLoggedIn()
        && m_client->requestProfile())
        m_stage = ProfileRequested;
    emit isLoggedInChanged();
}

void QelDeclarativeSoundCloud::onRequestCompleted()
{
    if (m_destroying)
        return;
    // The client reports all kinds of request through one signal, so the kind is read here and
    // compared with what the stage awaits.
    const qelSoundCloud::Request completed = m_client->lastCompleted();
    switch (m_stage) {
    case ProfileRequested:
        if (completed != qelSoundCloud::Request::Profile)
            break;
        m_profile.setUsername(m_client->profile().username);
        m_profile.setAvatarUrl(m_client->profile().avatarUrl);
        m_client->requestConnections();
        m_stage = AccountsRequested;
        break;
    case AccountsRequested:
        if (completed == qelSoundCloud::Request::Connections)
            applyAccounts();
        break;
    case Idle:
        // Only a reachability check moves the idle stage: an upload ending
        // here must not start a sign-in sequence that would reapply the
        // accounts.
        if (completed != qelSoundCloud::Request::Reachability)
            break;
        // A check asked for through checkOnlineStatus() only ends the checking state. Only a check
        // made without that flag, such as the first one, goes on to the profile, and the stage
        // advances only if requestProfile() returns true.
        if (m_checking) {
            m_checking = false;
            emit isCheckingOnlineStatusChanged();
        } else if (m_client->isOnline() && m_client->isLoggedIn() && m_client->requestProfile()) {
            m_stage = ProfileRequested;
        }
        // Sent after every reachability result handled here, changed or not, so bindings read
        // isOnline again.
        emit isOnlineChanged();
        break;
    }
}

void QelDeclarativeSoundCloud::applyAccounts()
{
    for (const qelSoundCloudSharingConnection& c : m_client->profile().connections) {
        // Types other than the three known ones have no account object and are skipped.
        QelDeclarativeSoundCloudConnection* account = m_profile.connectionOfType(c.type);
        if (!account)
            continue;
        account->setName(c.name);
        // A newly linked account starts checked; one the user has seen keeps
        // the user's choice.
        if (!account->avaliable()) {
            // Availability doubles as the mark that an account has been seen. With a later answer
            // it is already true, so an account the user has unticked stays unticked.
            account->setAvaliable(true);
            account->setChecked(true);
        }
    }
    // The client's fresh list takes the choices, also where no flag changed.
    updateConnections();
    emit profileChanged();
}

void QelDeclarativeSoundCloud::onUploadCompleted(QString trackUrl)
{
    // The address is set before running turns false, so a handler of runningChanged can already
    // read the link.
    m_uploadState.setUploadedFileUrl(trackUrl);
    m_uploadState.setRunning(false);
    m_uploadState.setError(false);
    m_uploadState.setProgress(1.0);
    emit uploadStateChanged();
}

void QelDeclarativeSoundCloud::onUploadError(QString errorString)
{
    // Set before running turns false, so a handler of runningChanged can tell failure from
    // success.
    m_uploadState.setError(true);
    m_uploadState.setRunning(false);
    m_uploadState.setErrorString(errorString);
    emit uploadStateChanged();
}

void QelDeclarativeSoundCloud::onUploadProgress(double progress)
{
    m_uploadState.setProgress(progress);
    emit uploadStateChanged();
}

void QelDeclarativeSoundCloud::updateConnections()
{
    // Copies all three flags, whichever one changed. The lookup result is used without a null
    // test, which holds because the profile constructor gave its objects exactly these types.
    for (const char* type : kAccountTypes)
        m_client->profile().setConnectionsChecked(type, m_profile.connectionOfType(type)->checked());
}
