#include "SharingTokenStore.h"

#include <QDebug>

#include <qt5keychain/keychain.h>

SharingTokenStore::~SharingTokenStore() = default;

namespace {

const QString kService = QStringLiteral("Varnel");

/// Jobs delete themselves once finished. They belong to no store: the
/// keychain's answer comes back to the job, so a job must outlive its
/// request even when its store goes first (an item made and dropped at
/// once). Their finished signal is connected with the store as context, so
/// a store that went meanwhile hears nothing.
template <class Job>
Job* keychainJob(const QString& key)
{
    auto* job = new Job(kService);
    job->setAutoDelete(true);
    // Never a plain-text file in place of the keychain.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

} // namespace

KeychainTokenStore::KeychainTokenStore(QObject* parent) : SharingTokenStore(parent) {}

void KeychainTokenStore::read(const QString& key, ReadDone done)
{
    auto* job = keychainJob<QKeychain::ReadPasswordJob>(key);
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)](QKeychain::Job*) {
        if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
            qWarning().noquote() << "Sharing: the keychain could not be read:" << job->errorString();
        if (done)
            done(job->error() == QKeychain::NoError ? job->textData() : QString());
    });
    job->start();
}

void KeychainTokenStore::write(const QString& key, const QString& token, WriteDone done)
{
    auto* job = keychainJob<QKeychain::WritePasswordJob>(key);
    job->setTextData(token);
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)](QKeychain::Job*) {
        if (job->error() != QKeychain::NoError)
            qWarning().noquote() << "Sharing: no keychain keeps the sign-in; it lasts until the program ends ("
                                        + job->errorString() + ")";
        if (done)
            done(job->error() == QKeychain::NoError);
    });
    job->start();
}

void KeychainTokenStore::remove(const QString& key, WriteDone done)
{
    auto* job = keychainJob<QKeychain::DeletePasswordJob>(key);
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)](QKeychain::Job*) {
        const bool gone = job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
        if (!gone)
            qWarning().noquote() << "Sharing: the keychain could not forget the sign-in:" << job->errorString();
        if (done)
            done(gone);
    });
    job->start();
}
