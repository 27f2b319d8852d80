#pragma once
// Records the links the desktop would open: set it as the URL handler of
// the schemes under test (QDesktopServices::setUrlHandler(scheme, &r, "open")).

#include <QObject>
#include <QStringList>
#include <QUrl>

namespace guitest {

class LinkRecorder : public QObject
{
    Q_OBJECT
public:
    QStringList opened;
public slots:
    void open(const QUrl& url) { opened << url.toString(); }
};

} // namespace guitest
