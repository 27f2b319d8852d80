#pragma once
// The QML item "WaveFormView" (module "VEXA" 1.0): the waveform of the audio
// file bound to a WaveFormBuilder, one column per pixel with the lowest-to-
// highest span and the RMS level, over a transparent background.
//
// The waveform is drawn into a cached image, a few milliseconds per paint
// (the paint budget, 5 ms unless a test or a benchmark sets another): a
// paint that runs out of time asks for another one and the next resumes at
// the first column not drawn, so a long file never blocks a frame and an
// unfinished picture never blanks. Every paint draws at least one new
// column. Scrolling (startFrame), zooming (framesPerPixel), colours, the
// builder and the size start the picture again; the play range (in beats,
// framesPerBeat frames each) only recomposes it: what lies outside it is
// shown dimmed.
//
// Without a builder, or with a builder without source, nothing is drawn.
//
// GUI thread only, except paint (the render thread, while the GUI thread
// waits).

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>

#include <chrono>

class WaveFormBuilder;

class WaveFormView : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(WaveFormBuilder* waveFormBuilder READ waveFormBuilder WRITE setWaveFormBuilder NOTIFY
                   waveFormBuilderChanged)
    Q_PROPERTY(QColor minMaxColor READ minMaxColor WRITE setMinMaxColor NOTIFY minMaxColorChanged)
    Q_PROPERTY(QColor rmsColor READ rmsColor WRITE setRmsColor NOTIFY rmsColorChanged)
    Q_PROPERTY(double framesPerPixel READ framesPerPixel WRITE setFramesPerPixel NOTIFY framesPerPixelChanged)
    Q_PROPERTY(double startFrame READ startFrame WRITE setStartFrame NOTIFY startFrameChanged)
    Q_PROPERTY(double framesPerBeat READ framesPerBeat WRITE setFramesPerBeat NOTIFY framesPerBeatChanged)
    Q_PROPERTY(double playStartBeat READ playStartBeat WRITE setPlayStartBeat NOTIFY playStartBeatChanged)
    Q_PROPERTY(double playEndBeat READ playEndBeat WRITE setPlayEndBeat NOTIFY playEndBeatChanged)

public:
    /// The opacity of the audio outside the play range.
    static constexpr double kDimmedOpacity = 0.2;
    /// A column whose span exceeds this is drawn as a span, else as a line.
    static constexpr float kTallSpan = 0.1f;

    explicit WaveFormView(QQuickItem* parent = nullptr);
    ~WaveFormView() override;

    void paint(QPainter* painter) override;

    /// Time a paint may spend drawing columns.
    void setPaintBudget(std::chrono::microseconds budget) { m_budget = budget; }
    /// Whether the picture is drawn to its end.
    bool cacheComplete() const { return m_cacheComplete; }
    /// Repaints the view asked for itself (an unfinished picture).
    int repaintRequests() const { return m_repaintRequests; }

signals:
    void waveFormBuilderChanged();
    void minMaxColorChanged();
    void rmsColorChanged();
    void framesPerPixelChanged();
    void startFrameChanged();
    void playStartBeatChanged();
    void playEndBeatChanged();
    void framesPerBeatChanged();
    /// A paint left columns for later (the view asks for the next paint).
    void paintUnfinished();

public slots:
    WaveFormBuilder* waveFormBuilder() { return m_builder; }
    void setWaveFormBuilder(WaveFormBuilder* waveFormBuilder);
    void setMinMaxColor(QColor color);
    QColor minMaxColor() { return m_minMaxColor; }
    void setRmsColor(QColor rmsColor);
    QColor rmsColor() { return m_rmsColor; }
    void setFramesPerPixel(double framesPerPixel);
    double framesPerPixel() { return m_framesPerPixel; }
    double startFrame() { return m_startFrame; }
    void setStartFrame(double startFrame);
    void setCacheInvalid();
    void updateAudioSource();
    void setPlayStartBeat(double beat);
    double playStartBeat() { return m_playStartBeat; }
    void setPlayEndBeat(double beat);
    double playEndBeat() { return m_playEndBeat; }
    void setFramesPerBeat(double fpb);
    double framesPerBeat() { return m_framesPerBeat; }

private:
    void renderCache(int startColumnFrame, int width, int height);
    void requestRepaint();

    QPointer<WaveFormBuilder> m_builder;
    double m_framesPerPixel = 40.0;
    QColor m_minMaxColor{0, 0, 255, 200};
    QColor m_rmsColor{0, 127, 255, 200};
    QImage m_cache;
    bool m_cacheInvalid = true;
    bool m_cacheComplete = false;
    double m_startFrame = 0.0;
    int m_startColumnFrame = 0;
    int m_cacheStartFrame = 0;
    int m_drawnColumns = 0;
    double m_playStartBeat = 2.0;
    double m_playEndBeat = 100000.0;
    double m_framesPerBeat = 1.0;
    std::chrono::microseconds m_budget{5000};
    int m_repaintRequests = 0;
};
