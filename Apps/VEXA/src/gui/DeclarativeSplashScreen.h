#pragma once
// The splash window of the start: a QSplashScreen whose whole area is a QML
// view (VEXADeclarativeView) of a scene from the program's own resources
// (kSceneUrl). The scene decides the look; this class gives it the status
// text and the progress, and places the window.
//
// The scene sees the splash as "GUI" (it is the view's parent) and its view
// as "QelView". It must have the splash's size as its root item's size and
// call GUI.setup(width, height) when complete: that call places and shows
// the window, so a scene that never makes it (or fails to load: logged with
// file and line) leaves the splash hidden while the start goes on.
//
// The application calls setProgress(value, message) for every step of its
// start, from 0.1 to 1.0 ("Complete"), then closes the window, which
// deletes itself. Until then a click only raises it.
//
// GUI thread only. setup and setProgress(value, message) run the event loop
// once (timers, paints and queued calls may run inside them).

#include <QSplashScreen>
#include <QString>
#include <QUrl>

class VEXADeclarativeView;

class DeclarativeSplashScreen : public QSplashScreen
{
    Q_OBJECT
    Q_PROPERTY(QString statusMsg READ statusMsg WRITE setStatusMsg NOTIFY statusMsgChanged)
    Q_PROPERTY(float progress READ progress WRITE setProgress NOTIFY progressChanged)

public:
    /// The program's splash scene.
    static constexpr const char* kSceneUrl = "qrc:/SplashScreen/SplashScreen.qml";

    DeclarativeSplashScreen(const QUrl& url, QWidget* parent);
    ~DeclarativeSplashScreen() override;

    QString statusMsg() const { return m_statusMsg; }
    float progress() const { return m_progress; }
    VEXADeclarativeView* view() const { return m_view; }
    /// Whether the scene has been drawn once.
    bool hasDrawnFirstFrame() const { return m_drawn; }
    /// Runs the event loop until the scene has been drawn once, for at most
    /// `timeoutMs`; at once when the splash is hidden. Whether it was drawn.
    bool waitForFirstFrame(int timeoutMs);

signals:
    void statusMsgChanged();
    void progressChanged();

public slots:
    void setup(int w, int h);
    void setStatusMsg(QString message);
    /// Clamped to 0..1 (NaN and anything not above 0 read 0).
    void setProgress(float value);
    /// As setProgress(value) and setStatusMsg(message); logs "Startup:"
    /// with the value as given and the message, then lets the scene repaint.
    void setProgress(float value, QString message);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    /// The scene shows the texts: the base draws none.
    void drawContents(QPainter* painter) override;

private:
    VEXADeclarativeView* m_view = nullptr;
    QString m_statusMsg;
    float m_progress = 0.0f;
    bool m_drawn = false;
};
