#pragma once
// The widget that shows a QML scene of the content: the main window's
// central widget, the splash screen and, later, the pop-up dialogs. It is
// a QQuickWidget, so the window can hold it like any other widget and
// pop-ups can stack over it.
//
// Root context: the constructor sets "QelView" (the view) and "GUI" (the
// parent widget), so every scene sees the widget that hosts it as "GUI";
// the main window adds its own names in loadUI (MainWindowRootContext.h).
//
// Tool tips: Qt Quick items have none of their own, so an item offers one
// through a string property "toolTip". On a tool-tip event the view takes
// the items under the pointer topmost first and shows the first non-empty
// "toolTip"; the text "-BLOCK-THIS-TOOL-TIP-" hides any tool tip instead.
//
// Renderer: OpenGL where a context can be made (a desktop, Xvfb with Mesa),
// else Qt Quick's software renderer (the offscreen platform of the tests
// and of headless runs), chosen once before the first view exists.
//
// GUI thread only.

#include <QQuickWidget>
#include <QVariant>

class QQuickItem;

class VEXADeclarativeView : public QQuickWidget
{
    Q_OBJECT
    Q_PROPERTY(int doubleClickInterval READ doubleClickInterval NOTIFY doubleClickIntervalChanged)

public:
    /// The tool-tip text that hides tool tips over its item.
    static constexpr const char* kBlockedToolTip = "-BLOCK-THIS-TOOL-TIP-";

    explicit VEXADeclarativeView(QWidget* parent);
    ~VEXADeclarativeView() override;

    /// The topmost visible item under `viewPoint` (view coordinates) whose
    /// "toolTip" is not empty, or null.
    QQuickItem* toolTipItemAt(const QPointF& viewPoint) const;

signals:
    /// Nothing emits it: the interval is the application's.
    void doubleClickIntervalChanged();

public slots:
    /// Repaints the scene. The scene graph has no partial repaint, so a
    /// region (a list of rectangles) repaints the whole scene too; `post`
    /// only schedules it.
    void forceRedraw(QVariant invalidRegion, bool post);
    void forceRedraw(QVariant invalidRegion);
    void forceRedraw();
    int doubleClickInterval();

protected:
    bool event(QEvent* event) override;
};
