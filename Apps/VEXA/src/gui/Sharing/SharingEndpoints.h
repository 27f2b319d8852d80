#pragma once
// Where the sharing client reaches the service. Nothing is built in: the
// addresses and the application's client id come from the program's
// settings (group "Sharing"), and without them the client stays offline and
// sends nothing. No client secret exists: the sign-in is an implicit grant,
// which needs none.

#include <QString>
#include <QUrl>

struct SharingEndpoints
{
    QUrl web;         ///< "WebUrl": the service's site: sign-in page, reachability, track pages
    QUrl api;         ///< "ApiUrl": profile, linked accounts, uploads
    QUrl redirect;    ///< "RedirectUri": where the sign-in page sends the token
    QString clientId; ///< "ClientId": the application's id at the service

    /// Every address https and a client id set.
    bool isComplete() const;
    /// The same scheme, host, port and path as `redirect` (query and
    /// fragment aside).
    bool isRedirect(const QUrl& url) const;

    static SharingEndpoints fromSettings();
};
