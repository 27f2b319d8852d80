#pragma once
// The QML item "WaveFormBackground" (module "VEXA" 1.0): the time grid
// behind a waveform. It shades every other stripe and shows two delegates
// of the content at the bar and beat positions of the visible time span: a
// bar label (with the property "barNumber", counted from 1) and a beat
// mark. Bars are labelled every barStep bars, barStep the least number of
// bars wider than a label; beats are marked only while a beat is wider than
// a label.
//
// Content contract: barItem and beatItem are Components (Qt Quick draws
// items, not painters, so one instance cannot be stamped at every marker);
// the background keeps a small pool of instances, children of its own,
// placed at the markers ("x", "height", and the bar label's "barNumber").
//
// Nothing is drawn while the bar delegate is missing, the time span is 0,
// beatsPerBar < 1, secondsPerBeat <= 0, the width <= 0 or wider than the
// grid lays out, or a figure is no number.
//
// GUI thread only, except paint (the render thread, while the GUI thread
// waits).

#include <QColor>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QRect>

#include <vector>

class QQmlComponent;

struct WaveFormMarker
{
    bool isBar = false;
    int x = 0;    ///< pixel column
    int beat = 0; ///< beat index from time 0
};

/// The grid of one drawing: where the markers and the shaded stripes go.
struct WaveFormGrid
{
    struct Input
    {
        double width = 0;
        double height = 0;
        double startTime = 0; ///< seconds at the left edge, beatOffset added
        double lengthInTime = 0;
        double secondsPerBeat = 0;
        int beatsPerBar = 0;
        double barLabelWidth = 0;
        int topOffset = 0;
        bool fillBackground = false;
        bool hasBeatItem = false;
    };

    /// The widest grid laid out, in pixels: an audio clip of the longest
    /// song at the arranger's 24 pixels a beat, and more.
    static constexpr double kMostColumns = 1 << 23;
    /// Whether `input` can be drawn at all: a span, a beat and a width of
    /// at most kMostColumns, all numbers.
    static bool drawable(const Input& input);
    /// Lays out the markers and stripes of `input` (drawable or not).
    void layOut(const Input& input);

    std::vector<WaveFormMarker> markers;
    std::vector<QRect> stripes;
    int barStep = 1;
    bool drawBeats = false;
};

class WaveFormBackground : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(QQmlComponent* barItem READ barItem WRITE setBarItem NOTIFY barItemChanged)
    Q_PROPERTY(QQmlComponent* beatItem READ beatItem WRITE setBeatItem NOTIFY beatItemChanged)
    Q_PROPERTY(float startTime READ startTime WRITE setStartTime NOTIFY startTimeChanged)
    Q_PROPERTY(float lengthInTime READ lengthInTime WRITE setLengthInTime NOTIFY lengthInTimeChanged)
    Q_PROPERTY(float secondsPerBeat READ secondsPerBeat WRITE setSecondsPerBeat NOTIFY secondsPerBeatChanged)
    Q_PROPERTY(int beatsPerBar READ beatsPerBar WRITE setBeatsPerBar NOTIFY beatsPerBarChanged)
    Q_PROPERTY(int topOffset READ topOffset WRITE setTopOffset NOTIFY topOffsetChanged)
    Q_PROPERTY(bool fillBackground READ fillBackground WRITE setFillBackground NOTIFY fillBackgroundChanged)
    Q_PROPERTY(QColor oddBackgroundColor READ oddBackgroundColor WRITE setOddBackgroundColor NOTIFY
                   oddBackgroundColorChanged)
    Q_PROPERTY(float beatOffset READ beatOffset WRITE setBeatOffset NOTIFY beatOffsetChanged)

public:
    explicit WaveFormBackground(QQuickItem* parent = nullptr);
    ~WaveFormBackground() override;

    void paint(QPainter* painter) override;

    /// The grid of the latest layout.
    const WaveFormGrid& grid() const { return m_grid; }
    /// The label instances shown now, in marker order.
    std::vector<QQuickItem*> shownLabels() const;
    float barLabelWidth() const { return m_barLabelWidth; }

signals:
    void barItemChanged();
    void beatItemChanged();
    void startTimeChanged();
    void lengthInTimeChanged();
    void beatsPerBarChanged();
    void secondsPerBeatChanged();
    /// Declared for the content; never emitted.
    void oddBackgroundColorChanged();
    void topOffsetChanged();
    void fillBackgroundChanged();
    void beatOffsetChanged();

public slots:
    void setBarItem(QQmlComponent* barItem);
    QQmlComponent* barItem() { return m_bars.component; }
    void setBeatItem(QQmlComponent* beatItem);
    QQmlComponent* beatItem() { return m_beats.component; }
    void setStartTime(float startTime);
    float startTime() { return m_startTime; }
    void setLengthInTime(float length);
    float lengthInTime() { return m_lengthInTime; }
    void setSecondsPerBeat(float secondsPerBeat);
    float secondsPerBeat() { return m_secondsPerBeat; }
    void setBeatsPerBar(int beatsPerBar);
    int beatsPerBar() { return m_beatsPerBar; }
    void setFillBackground(bool fill);
    bool fillBackground() { return m_fillBackground; }
    void setOddBackgroundColor(QColor color);
    QColor oddBackgroundColor() { return m_oddBackgroundColor; }
    void setTopOffset(int topOffset);
    int topOffset() { return m_topOffset; }
    void setBeatOffset(float beatOffset);
    float beatOffset() { return m_beatOffset; }

protected:
    void updatePolish() override;
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    struct Pool
    {
        QPointer<QQmlComponent> component;
        std::vector<QQuickItem*> items;
        size_t used = 0;
    };
    void relayOut();
    void measureBarItem();
    QQuickItem* take(Pool& pool);
    void release(Pool& pool, size_t keep);
    void resetPool(Pool& pool, QQmlComponent* component);

    Pool m_bars;
    Pool m_beats;
    float m_startTime = 0;
    float m_lengthInTime = 0;
    float m_secondsPerBeat = 0;
    int m_beatsPerBar = 0;
    float m_barLabelWidth = 0;
    int m_topOffset = 0;
    float m_beatOffset = 0;
    bool m_fillBackground = false;
    QColor m_oddBackgroundColor{255, 255, 255, 20};
    WaveFormGrid m_grid;
};
