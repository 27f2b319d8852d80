/*
 * Lays out and draws a time ruler: bar and beat labels made from QML delegates, with alternate
 * cells filled behind them. A property change stores its value and asks for a polish, so the work
 * happens once in relayOut before the next frame. That step takes the labels back into their
 * pools, measures a bar label, lets WaveFormGrid turn the time span into pixel markers and
 * stripes, and puts a pooled label at the markers. The measuring has to precede the layout,
 * because the label width decides which bars and beats get a marker. Painting reads the stripes
 * left in the same grid.
 */
#include "gui/Components/WaveFormBackground.h"

#include <QPainter>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtDebug>

#include <algorithm>
#include <climits>
#include <cmath>

// -- The grid -------------------------------------------------------------------------------

bool WaveFormGrid::drawable(const Input& input)
{
    // The layout walks every pixel column (counted in an int): a width past
    // kMostColumns, or no number, is not drawn.
    return input.lengthInTime != 0 && std::isfinite(input.lengthInTime) && input.width > 0
           && input.width <= kMostColumns && input.secondsPerBeat > 0 && std::isfinite(input.secondsPerBeat)
           && input.beatsPerBar >= 1 && std::isfinite(input.startTime);
}

void WaveFormGrid::layOut(const Input& input)
{
    // Cleared before the input is tested, so a refused input leaves an empty grid instead of the
    // previous one.
    markers.clear();
    stripes.clear();
    barStep = 1;
    drawBeats = false;
    if (!drawable(input))
        return;
    markers.reserve(size_t(std::min(input.width / 2, 4096.0)));
    const double spp = input.lengthInTime / input.width;
    const double spb = input.secondsPerBeat;
    const int bpb = input.beatsPerBar;
    const double beatPixels = spb / spp;
    const double barPixels = bpb * beatPixels;
    const double labelWidth = input.barLabelWidth;
    drawBeats = labelWidth < beatPixels;
    if (barPixels > 0) {
        // The smallest number of bars whose width holds a label: with 50 px labels and 20 px bars,
        // ceil(2.5) gives 3, so bars 0, 3, 6 are marked. The two loops correct a quotient that
        // rounding pushed one step too far either way.
        barStep = std::max(1, int(std::ceil(labelWidth / barPixels)));
        while (barStep > 1 && (barStep - 1) * barPixels >= labelWidth)
            --barStep;
        while (barStep * barPixels < labelWidth)
            ++barStep;
    }

    // Column by column, the beats that begin after the previous column's
    // time and up to this one's; the scan goes on a label's width beyond the
    // right edge, for labels that start there.
    double t = input.startTime;
    for (int px = 0; px < input.width + labelWidth; ++px) {
        const double tPrev = t - spp;
        if (t >= 0) {
            const double a = std::fmod(t, spb);
            double b = std::fmod(tPrev, spb);
            // fmod keeps the sign of its first operand, so a time before 0 is wrapped to make the
            // subtraction below round down. At t = 0 with 0.1 s per pixel and 0.5 s beats, b
            // becomes 0.4, first is 0, and beat 0 gets its marker.
            if (b < 0)
                b += spb;
            // Both differences are whole multiples of a beat but for floating-point error, which
            // qRound removes. At t = 1.0 in the same example, last is 2 and first is 1 + 1, so
            // beat 2 lands in this column; zoomed far out, one column can hold several beats.
            const int last = qRound((t - a) / spb);
            const int first = qRound((tPrev - b) / spb) + 1;
            for (int k = first; k <= last; ++k) {
                if (k % bpb == 0) {
                    if ((k / bpb) % barStep == 0)
                        markers.push_back({true, px, k});
                } else if (drawBeats && input.hasBeatItem) {
                    markers.push_back({false, px, k});
                }
            }
        }
        t += spp;
    }

    if (!input.fillBackground)
        return;
    const int top = input.topOffset;
    // QRect's corner points are inclusive, hence the -1 here and on the right edges: height 100
    // with offset 20 fills rows 20 to 99.
    const int bottom = top + int(input.height - top) - 1;
    const int right = int(input.width);
    if (markers.empty()) {
        // No marker means no cell border, so the parity of the beat at the time where the scan
        // stopped fills the whole width or nothing.
        const int beat = int((t - std::fmod(t, spb)) / spb);
        if (beat % 2 != 0)
            stripes.emplace_back(QPoint(0, top), QPoint(right - 1, bottom));
        return;
    }
    for (size_t i = 0; i < markers.size(); ++i) {
        const WaveFormMarker& m = markers[i];
        const int end = i + 1 < markers.size() ? markers[i + 1].x : right;
        // When beats are marked, barStep is 1 and the beat's parity decides. With bars alone,
        // every second marked bar is filled: for 4 beats and barStep 3, bar 3 gives 3 % 6 = 3 and
        // is filled, bar 6 gives 0 and stays clear.
        const bool odd = (m.beat / barStep) % 2 != 0 || (!drawBeats && (m.beat / bpb) % (2 * barStep) != 0);
        if (odd)
            stripes.emplace_back(QPoint(m.x, top), QPoint(end - 1, bottom));
        else if (i == 0 && m.x > 0)
            stripes.emplace_back(QPoint(0, top), QPoint(m.x - 1, bottom));
    }
}

// -- The item -------------------------------------------------------------------------------

WaveFormBackground::WaveFormBackground(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setFlag(ItemHasContents);
}

WaveFormBackground::~WaveFormBackground()
{
    // The labels have this item as visual parent only, which does not delete them, so the pools
    // must.
    resetPool(m_bars, nullptr);
    resetPool(m_beats, nullptr);
}

namespace {

void relayOutLater(WaveFormBackground* item)
{
    // Repeated polish requests before a frame collapse into one updatePolish, so setting several
    // properties in a row costs one layout.
    item->polish();
    item->update();
}

} // namespace

void WaveFormBackground::setBarItem(QQmlComponent* barItem)
{
    resetPool(m_bars, barItem);
    emit barItemChanged();
    relayOutLater(this);
}

void WaveFormBackground::setBeatItem(QQmlComponent* beatItem)
{
    resetPool(m_beats, beatItem);
    emit beatItemChanged();
    relayOutLater(this);
}

void WaveFormBackground::setStartTime(float startTime)
{
    m_startTime = startTime;
    emit startTimeChanged();
    relayOutLater(this);
}

void WaveFormBackground::setLengthInTime(float length)
{
    m_lengthInTime = length;
    emit lengthInTimeChanged();
    relayOutLater(this);
}

void WaveFormBackground::setSecondsPerBeat(float secondsPerBeat)
{
    m_secondsPerBeat = secondsPerBeat;
    emit secondsPerBeatChanged();
    relayOutLater(this);
}

void WaveFormBackground::setBeatsPerBar(int beatsPerBar)
{
    m_beatsPerBar = beatsPerBar;
    emit beatsPerBarChanged();
    relayOutLater(this);
}

void WaveFormBackground::setFillBackground(bool fill)
{
    if (fill == m_fillBackground)
        return;
    emit fillBackgroundChanged();
    m_fillBackground = fill;
    relayOutLater(this);
}

void WaveFormBackground::setOddBackgroundColor(QColor color)
{
    m_oddBackgroundColor = color;
    // The colour is read while painting and does not affect the layout, so a repaint is enough.
    update();
}

void WaveFormBackground::setTopOffset(int topOffset)
{
    m_topOffset = topOffset;
    relayOutLater(this);
    emit topOffsetChanged();
}

void WaveFormBackground::setBeatOffset(float beatOffset)
{
    if (beatOffset == m_beatOffset)
        return;
    m_beatOffset = beatOffset;
    emit beatOffsetChanged();
    relayOutLater(this);
}

void WaveFormBackground::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickPaintedItem::geometryChanged(newGeometry, oldGeometry);
    relayOutLater(this);
}

void WaveFormBackground::updatePolish()
{
    relayOut();
}

// Refreshes m_barLabelWidth by borrowing the first pooled bar label. Expects the pool to be
// released already, and keeps the last width when it returns early.
void WaveFormBackground::measureBarItem()
{
    if (!m_bars.component || m_lengthInTime <= 0.01f || m_secondsPerBeat <= 0.01f || m_beatsPerBar < 1)
        return;
    // The widest label the span can show: one more than its last bar (a
    // span of more bars than an int counts is not drawn).
    const double bars = double(m_lengthInTime) / m_secondsPerBeat / m_beatsPerBar + 1;
    // Written as a negation so that NaN is refused too; the bound keeps int(bars) + 1 within an
    // int.
    if (!(bars < INT_MAX - 1))
        return;
    QQuickItem* label = take(m_bars);
    if (!label)
        return;
    // Number and height are set before the width is read, since the delegate's width may depend on
    // them. For 8 s of 0.5 s beats in 4/4, bars is 5 and the label measured shows 6.
    label->setProperty("barNumber", int(bars) + 1);
    label->setHeight(height());
    m_barLabelWidth = float(label->width());
    release(m_bars, 0);
}

void WaveFormBackground::relayOut()
{
    release(m_bars, 0);
    release(m_beats, 0);
    measureBarItem();
    WaveFormGrid::Input input;
    input.width = width();
    input.height = height();
    input.startTime = double(m_startTime) + m_beatOffset;
    input.lengthInTime = m_lengthInTime;
    input.secondsPerBeat = m_secondsPerBeat;
    input.beatsPerBar = m_beatsPerBar;
    input.barLabelWidth = m_barLabelWidth;
    input.topOffset = m_topOffset;
    input.fillBackground = m_fillBackground;
    input.hasBeatItem = bool(m_beats.component);
    // Tested after measuring, because a delegate that fails there clears the component. Without
    // one, neither labels nor stripes are shown.
    if (m_bars.component)
        m_grid.layOut(input);
    else
        m_grid = WaveFormGrid();
    for (const WaveFormMarker& m : m_grid.markers) {
        QQuickItem* label = take(m.isBar ? m_bars : m_beats);
        if (!label)
            continue;
        // Markers exist only when beatsPerBar is at least 1, so the division is defined. Numbers
        // start at 1: beat 16 in 4/4 is bar 5.
        if (m.isBar)
            label->setProperty("barNumber", m.beat / m_beatsPerBar + 1);
        label->setHeight(height());
        label->setX(m.x);
    }
    update();
}

std::vector<QQuickItem*> WaveFormBackground::shownLabels() const
{
    std::vector<QQuickItem*> shown;
    for (const Pool* pool : {&m_bars, &m_beats})
        shown.insert(shown.end(), pool->items.begin(), pool->items.begin() + long(pool->used));
    // Bars were added first, and the stable sort keeps them ahead of a beat label at the same x.
    std::stable_sort(shown.begin(), shown.end(), [](QQuickItem* a, QQuickItem* b) { return a->x() < b->x(); });
    return shown;
}

// Hands out the next label, creating one when the pool is used up. The first `used` items are the
// ones in use; later ones are hidden spares. Returns null without a working component.
QQuickItem* WaveFormBackground::take(Pool& pool)
{
    if (!pool.component)
        return nullptr;
    if (pool.used == pool.items.size()) {
        QQmlContext* context = pool.component->creationContext();
        if (!context)
            context = qmlContext(this);
        QObject* object = pool.component->beginCreate(context);
        auto* item = qobject_cast<QQuickItem*>(object);
        if (!item) {
            if (object) {
                // A creation that was begun has to be completed even for an object of the wrong
                // kind, before it is deleted.
                pool.component->completeCreate();
                delete object;
            }
            qWarning() << "WaveFormBackground: a label delegate makes no item";
            // Forgetting the component stops the warning from repeating for each marker; setting a
            // delegate again restores it.
            pool.component = nullptr;
            return nullptr;
        }
        // The pool deletes its labels itself, so the QML engine's garbage collector must not.
        QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
        // Set between beginCreate and completeCreate, so that the delegate already has its parent
        // when its creation completes.
        item->setParentItem(this);
        pool.component->completeCreate();
        pool.items.push_back(item);
    }
    QQuickItem* item = pool.items[pool.used++];
    item->setVisible(true);
    return item;
}

// Hides the labels from index `keep` on without deleting them, so the next layout can reuse them.
void WaveFormBackground::release(Pool& pool, size_t keep)
{
    for (size_t i = keep; i < pool.items.size(); ++i)
        pool.items[i]->setVisible(false);
    pool.used = std::min(pool.used, keep);
}

void WaveFormBackground::resetPool(Pool& pool, QQmlComponent* component)
{
    // The old delegate's labels cannot serve a new component, so they go with it; the component
    // itself is not deleted here.
    for (QQuickItem* item : pool.items)
        delete item;
    pool.items.clear();
    pool.used = 0;
    pool.component = component;
}

void WaveFormBackground::paint(QPainter* painter)
{
    for (const QRect& stripe : m_grid.stripes)
        painter->fillRect(stripe, m_oddBackgroundColor);
}
