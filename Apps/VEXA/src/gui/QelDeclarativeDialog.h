#pragma once
// Pop-ups of the QML content: a QML document of its own floating over the
// main view, next to the item the user pressed.
//
// QelDeclarativeDialog is a frameless, transparent child widget of the main
// view with a view of its own. Its document sees the pop-up as "GUI", its
// view as "QelView" and the service object as "VEXA". It shows itself at its
// first reposition(), resize(w, h) or show(): below the pressed item,
// centred on it, or above it when it would reach past the parent's bottom
// ("inverted"; invertedChanged() tells each switch). Without an item it is
// centred in its parent. Shown, it takes the keyboard for its document (its
// view is its focus proxy). A non-modal pop-up closes as soon as the keyboard
// focus goes to a widget other than itself and its view; closing deletes
// it, and the pressed item's "opened" is set to false then.
//
// QelDeclarativeComboBoxMenu is the list of a combo box: the document named
// by the pressed item's "delegateQmlPath", its height held to the item's
// "maxMenuHeight" (-1 or no such property: no limit), the pick written back
// into the item's "selectedIndex" and "itemClicked". It emits closed() once,
// when it goes.
//
// The pressed item's properties read here: "pointerOffset" (shift to the
// left), "verticalOffset" (dialog) and "verticalMenuOffset" (menu) (the gap
// to the item), "maxMenuHeight", "delegateQmlPath", "contentAlignment",
// "width", "height", "prop" (the QObjProperty the combo box edits). One the
// item lacks reads as 0 or empty; the item may go before the pop-up does.
//
// GUI thread only.

#include <QPointer>
#include <QQuickItem>
#include <QUrl>
#include <QWidget>

class QObjProperty;
class ScriptRoot;
class VEXADeclarativeView;

class QelDeclarativeDialog : public QWidget
{
    Q_OBJECT

public:
    /// `root` may be null (no "VEXA" then); `url` is appended to the skin
    /// root's path ("/Dialogs/Home.qml"); an empty one loads nothing.
    QelDeclarativeDialog(QWidget* parent, ScriptRoot* root, QQuickItem* item, const QUrl& url, bool isModal);
    ~QelDeclarativeDialog() override;

    VEXADeclarativeView* view() const { return m_view; }
    QQuickItem* item() const { return m_item; }
    bool isModal() const { return m_isModal; }

signals:
    void invertedChanged();

public slots:
    virtual void reposition();
    virtual void resize(int w, int h);
    virtual bool getInverted();
    virtual void centerInParent();
    void attemptToClose(QWidget* old, QWidget* now);
    void show();

protected:
    /// The pressed item's property `name` as an integer (0 when missing).
    int itemInt(const char* name) const;
    void setInverted(bool inverted, bool announce);
    /// Sets the minimum size and the size, then places the pop-up.
    void applySize(int w, int h);

    VEXADeclarativeView* m_view = nullptr;
    QPointer<QQuickItem> m_item;

private:
    const bool m_isModal;
    bool m_inverted = false;
};

class QelDeclarativeComboBoxMenu : public QelDeclarativeDialog
{
    Q_OBJECT

public:
    QelDeclarativeComboBoxMenu(QWidget* parent, ScriptRoot* root, QQuickItem* item);
    ~QelDeclarativeComboBoxMenu() override;

    /// The item's "maxMenuHeight"; -1 (no limit) when it has none.
    int maxMenuHeight() const;

signals:
    void closed();

public slots:
    void reposition() override;
    void resize(int w, int h) override;
    QObjProperty* getProp();
    QString getContentAlignment();
    int getComboBoxWidth();
    int getComboBoxHeight();
    int getPointerOffset();
    void updateSelectedIndex(int index);
    void itemClicked();
};
