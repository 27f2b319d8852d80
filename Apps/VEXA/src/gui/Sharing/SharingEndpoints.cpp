/*
 * Reads the service's addresses and client id from the settings and tests addresses against them.
 * A missing entry becomes an empty value, which isComplete() then reports as incomplete.
 */
#include "SharingEndpoints.h"

#include <QSettings>

namespace {

bool isHttps(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

} // namespace

bool SharingEndpoints::isComplete() const
{
    return isHttps(web) && isHttps(api) && isHttps(redirect) && !clientId.isEmpty();
}

bool SharingEndpoints::isRedirect(const QUrl& url) const
{
    return isHttps(redirect) && url.isValid() && url.scheme() == redirect.scheme()
           && url.host().compare(redirect.host(), Qt::CaseInsensitive) == 0 && url.port(443) == redirect.port(443)
           && url.path() == redirect.path();
}

SharingEndpoints SharingEndpoints::fromSettings()
{
    QSettings settings;
    settings.beginGroup("Sharing");
    SharingEndpoints endpoints;
    endpoints.web = QUrl(settings.value("WebUrl").toString(), QUrl::StrictMode);
    endpoints.api = QUrl(settings.value("ApiUrl").toString(), QUrl::StrictMode);
    endpoints.redirect = QUrl(settings.value("RedirectUri").toString(), QUrl::StrictMode);
    endpoints.clientId = settings.value("ClientId").toString();
    return endpoints;
}
