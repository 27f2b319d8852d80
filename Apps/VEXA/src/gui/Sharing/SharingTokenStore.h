#pragma once
// Where the sharing service's access token is kept between runs: the
// desktop keychain (Secret Service, through QtKeychain). Without a keychain
// the token is not kept at all: there is no fallback to a file.
//
// Operations finish later, on the GUI thread, through their callbacks;
// they run in the order they were started. A callback never runs after its
// store is destroyed. The token itself is never logged.

#include <QObject>
#include <QString>

#include <functional>

class SharingTokenStore : public QObject
{
    Q_OBJECT
public:
    using ReadDone = std::function<void(const QString& token)>;
    using WriteDone = std::function<void(bool stored)>;

    using QObject::QObject;
    ~SharingTokenStore() override;

    /// The token kept under `key`; "" when none is kept or none can be read.
    virtual void read(const QString& key, ReadDone done) = 0;
    virtual void write(const QString& key, const QString& token, WriteDone done = {}) = 0;
    /// Forgets the token; `done` says whether none is kept now.
    virtual void remove(const QString& key, WriteDone done = {}) = 0;
};

/// The desktop keychain, service "Varnel".
class KeychainTokenStore : public SharingTokenStore
{
    Q_OBJECT
public:
    explicit KeychainTokenStore(QObject* parent = nullptr);

    void read(const QString& key, ReadDone done) override;
    void write(const QString& key, const QString& token, WriteDone done = {}) override;
    void remove(const QString& key, WriteDone done = {}) override;
};
