#pragma once
// Stand-ins for the GUI shell until its QML splash and main window exist:
// plain widgets with the operations start-up calls.

#include "qelBase/Refcounted.h"

#include <QString>
#include <QWidget>

#include <memory>

class QCloseEvent;
class QQmlContext;
class ShortcutController;
class StateMap;
class StateNode;
namespace qel {
class INode;
}
class QLabel;
class QProgressBar;

/// The splash: a text and a progress bar. Deletes itself when closed.
class StandInSplash : public QWidget
{
    Q_OBJECT
public:
    StandInSplash();
    /// Shows `progress` (limited to 0..1) and `message`, logs the message
    /// and lets the screen repaint.
    void setProgress(float progress, const QString& message);

private:
    QLabel* m_message;
    QProgressBar* m_bar;
};

/// The main window: a tab view, with the developer tab when the program was
/// started with "-showDevTab". Closes only when the receivers of
/// isAboutToClose leave the event accepted.
///
/// With a map it is the node "GUI" under `clientNode` (unlisted there, so
/// session files stay as they are) with the shortcut controller as its
/// child "ShortcutController".
class StandInMainWindow : public QWidget
{
    Q_OBJECT
public:
    explicit StandInMainWindow(qel::INode* clientNode = nullptr, StateMap* map = nullptr);
    ~StandInMainWindow() override;
    /// Null without a map.
    ShortcutController* shortcutController() const;
    /// Sets the root-context objects the window's QML sees
    /// ("shortcutController").
    void exposeTo(QQmlContext* context) const;
    void checkForUpdates(bool automatic);
    void openHomeDialogOnStartUp();
    bool showsDeveloperTab() const { return m_developerTab; }

signals:
    void isAboutToClose(QCloseEvent* event);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool m_developerTab = false;
    std::unique_ptr<StateNode> m_node;
    qel::refptr<ShortcutController> m_shortcuts;
};

/// Modal questions of start-up. A box on a screen nobody sees ("offscreen",
/// "minimal") would wait forever, so there the text is only logged; it is
/// logged everywhere.
namespace StartupDialogs {
void critical(const QString& title, const QString& text);
}
