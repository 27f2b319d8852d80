#pragma once
// "vfs" URLs for the QML engine: GET requests on the scheme "vfs" are served
// from the content file system; everything else goes to Qt's own handling.
// A manager and its replies belong to the thread that uses them; a reply
// reports finished() through that thread's event loop.

#include "qelVfs/qelVfs.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

class QBuffer;
class qelVfsNetworkAccessManagerPrivate;

class qelVfsNetworkAccessManager : public QNetworkAccessManager
{
public:
    qelVfsNetworkAccessManager(qelVfs* vfs, QObject* parent = nullptr);
    ~qelVfsNetworkAccessManager() override;

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                                 QIODevice* outgoingData = nullptr) override;

private:
    qelVfsNetworkAccessManagerPrivate* d;
};

/// The answer to one GET of a "vfs" URL whose host and path name a packed
/// file; for ".../qmldir" with no packed qmldir, a listing that makes each
/// "*.qml" of the directory importable ("Name 1.0 Name.qml" per line). A
/// missing file ends with ContentNotFoundError.
class qelVfsNetworkReply : public QNetworkReply
{
public:
    qelVfsNetworkReply(qelVfs* vfs, const QUrl& url);
    ~qelVfsNetworkReply() override;

    bool isSequential() const override;
    qint64 size() const override;
    /// The bytes not yet read.
    qint64 bytesAvailable() const override;
    void abort() override;

protected:
    qint64 readData(char* data, qint64 maxlen) override;
    qint64 writeData(const char* data, qint64 len) override;

private:
    QByteArray m_listing;
    std::unique_ptr<QBuffer> m_buffer;
    qel::refptr<qelVfs> m_vfs;
    std::unique_ptr<IQelVfsFileProxy> m_proxy;
    QUrl m_url;
};
