#pragma once
// Hands the QML engine network access managers that read "vfs" URLs from the
// content file system. The QML engine calls create on its loader threads;
// the factory holds nothing that create changes, so that is safe.

#include "qelVfs/qelVfs.h"

#include <QList>
#include <QObject>
#include <QQmlNetworkAccessManagerFactory>
#include <QSslError>

class QNetworkReply;

class qelVfsDeclarativeNetworkAccessManagerFactory : public QObject, public QQmlNetworkAccessManagerFactory
{
    Q_OBJECT
public:
    /// Holds a reference on vfs (when not null) until destroyed.
    explicit qelVfsDeclarativeNetworkAccessManagerFactory(qelVfs* vfs);
    ~qelVfsDeclarativeNetworkAccessManagerFactory() override;

    /// A new qelVfsNetworkAccessManager with the given parent, its sslErrors
    /// connected to onIgnoreSslErrors; never null.
    QNetworkAccessManager* create(QObject* parent) override;

public slots:
    /// Logs the SSL errors of a request of the QML engine. The errors are not
    /// ignored: the request fails, as it would without this factory.
    void onIgnoreSslErrors(QNetworkReply* reply, QList<QSslError> error);

private:
    qel::refptr<qelVfs> m_vfs;
};
