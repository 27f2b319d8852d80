#pragma once
// The program's web view (the tutorial and help window) and its page.
// Escape closes a view that is a window of its own. showHelpWindow opens
// the help window on a page: the Help menu's guides, the tutorials and the
// links of the program's hints all open there.
//
// The page turns plug-ins on and makes the objects a page embeds
// (<object type="application/x-qt-plugin" classid="...">) through the
// plug-in object registry; a class id with no registration makes nothing
// and the page shows its placeholder. Links to other sites are delegated
// (linkClicked) rather than followed.
//
// GUI thread only.

#include <QWebPage>
#include <QWebView>

class QelWebPage : public QWebPage
{
    Q_OBJECT

public:
    explicit QelWebPage(QObject* parent);

protected:
    QObject* createPlugin(const QString& classid, const QUrl& url, const QStringList& paramNames,
                          const QStringList& paramValues) override;
};

class QelWebView : public QWebView
{
    Q_OBJECT

public:
    explicit QelWebView(QWidget* parent);
    ~QelWebView() override;

    QelWebPage* qelPage() const { return m_page; }

private:
    QelWebPage* m_page;
};

/// A help window of its own showing `url`, over `over` (else the active
/// window) and whole on its screen, in front with the keyboard as a window
/// the user opened, deleted when closed.
QelWebView* showHelpWindow(const QUrl& url, const QWidget* over = nullptr);
