/*
 * Draws a waveform column by column into a cached image and composes that image on screen, dimmed
 * outside the play range. Setters either mark the cache invalid or just ask for an update; the
 * work happens in paint, which calls renderCache while the picture is invalid or incomplete and
 * then copies up to three strips of it. renderCache asks the builder for one summary per column
 * and stops when its time is spent. m_drawnColumns carries the progress to the next paint, which
 * requestRepaint asks for.
 */
#include "gui/Components/WaveFormView.h"

#include "gui/Components/WaveFormBuilder.h"

#include <QElapsedTimer>
#include <QPainter>

#include <algorithm>
#include <cmath>

WaveFormView::WaveFormView(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setFlag(ItemHasContents);
    // Samples are scaled to the height, so a new height voids the columns already drawn; paint
    // itself notices when the cache is too narrow.
    connect(this, &QQuickItem::heightChanged, this, &WaveFormView::setCacheInvalid);
}

WaveFormView::~WaveFormView() = default;

void WaveFormView::setWaveFormBuilder(WaveFormBuilder* waveFormBuilder)
{
    if (m_builder)
        disconnect(m_builder, &WaveFormBuilder::audioIdChanged, this, &WaveFormView::setCacheInvalid);
    m_builder = waveFormBuilder;
    if (m_builder) {
        connect(m_builder, &WaveFormBuilder::audioIdChanged, this, &WaveFormView::setCacheInvalid);
        // A source resolved later (the service object came after the id)
        // is a new picture too.
        connect(m_builder, &WaveFormBuilder::sourceChanged, this, &WaveFormView::setCacheInvalid,
                Qt::UniqueConnection);
    }
    setCacheInvalid();
    emit waveFormBuilderChanged();
}

void WaveFormView::setMinMaxColor(QColor color)
{
    m_minMaxColor = color;
    setCacheInvalid();
    emit minMaxColorChanged();
}

void WaveFormView::setRmsColor(QColor rmsColor)
{
    m_rmsColor = rmsColor;
    setCacheInvalid();
    emit rmsColorChanged();
}

void WaveFormView::setFramesPerPixel(double framesPerPixel)
{
    // The scale is a divisor throughout the drawing, so zero, negative and NaN values are ignored;
    // the signal is emitted even then.
    if (framesPerPixel != m_framesPerPixel && framesPerPixel > 0) {
        m_framesPerPixel = framesPerPixel;
        setCacheInvalid();
    }
    emit framesPerPixelChanged();
}

void WaveFormView::setStartFrame(double startFrame)
{
    if (startFrame != m_startFrame) {
        m_startFrame = startFrame;
        // Columns are laid out from the rounded frame, while the play range uses the exact one. A
        // move within the same rounded frame therefore keeps the cache, and paint detects a real
        // scroll by comparing m_cacheStartFrame.
        m_startColumnFrame = qRound(startFrame);
        update();
    }
    emit startFrameChanged();
}

void WaveFormView::setCacheInvalid()
{
    m_cacheInvalid = true;
    update();
}

void WaveFormView::setPlayStartBeat(double beat)
{
    if (beat == m_playStartBeat)
        return;
    m_playStartBeat = beat;
    emit playStartBeatChanged();
    update();
}

void WaveFormView::setPlayEndBeat(double beat)
{
    if (beat == m_playEndBeat)
        return;
    m_playEndBeat = beat;
    emit playEndBeatChanged();
    update();
}

void WaveFormView::setFramesPerBeat(double fpb)
{
    if (fpb == m_framesPerBeat)
        return;
    m_framesPerBeat = fpb;
    emit framesPerBeatChanged();
    update();
}

// Does nothing while the audio reaches past the right edge: 800 pixels at 40 frames each from
// frame 0 end at frame 32000, so audio of 40000 frames already fills the view.
void WaveFormView::updateAudioSource()
{
    if (!m_builder)
        return;
    // Only audio that grew inside the view needs drawing.
    if (m_startColumnFrame + width() * m_framesPerPixel < m_builder->numFrames())
        return;
    QImage grown(int(std::ceil(width())), int(std::ceil(height())), QImage::Format_ARGB32_Premultiplied);
    grown.fill(Qt::transparent);
    if (!m_cache.isNull()) {
        QPainter painter(&grown);
        painter.drawImage(0, 0, m_cache);
    }
    m_cache = grown;
    m_cacheComplete = false;
    update();
}

void WaveFormView::requestRepaint()
{
    ++m_repaintRequests;
    emit paintUnfinished();
    // paint may run on the render thread: the request goes to the item's.
    QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
}

void WaveFormView::paint(QPainter* painter)
{
    if (!m_builder || width() <= 0 || height() <= 0 || m_builder->numFrames() <= 0)
        return;
    const int w = int(width());
    const int h = int(height());
    if (w <= 0 || h <= 0)
        return;
    if (m_cacheStartFrame != m_startColumnFrame || m_cache.width() < w || m_cache.height() < h) {
        m_cacheInvalid = true;
        m_cacheStartFrame = m_startColumnFrame;
    }
    if (m_cacheInvalid || !m_cacheComplete)
        renderCache(m_startColumnFrame, w, h);

    // Turns beats into pixels relative to the left edge. With 24000 frames per beat, 40 frames per
    // pixel and start frame 12000, s is 300, so a range from beat 1 to 2 spans x 300 to 900.
    const double s = m_startFrame / m_framesPerPixel;
    const double playStartX = m_playStartBeat * m_framesPerBeat / m_framesPerPixel - s;
    const double playEndX = m_playEndBeat * m_framesPerBeat / m_framesPerPixel - s;
    const double fullWidth = width();
    const int left = int(std::ceil(std::min(fullWidth, playStartX)));
    // The smallest bound wins: the length of the range, the room right of its start, the full
    // width, or the part right of the left edge. A range from -100 to 200 in an 800 pixel view
    // gives 200 columns; one that ended before the left edge gives a negative count, which columns
    // skips.
    const int played = int(std::min({std::ceil(playEndX) - std::ceil(playStartX), std::ceil(fullWidth - playStartX),
                                      std::ceil(fullWidth), std::ceil(playEndX)}));
    const int cacheHeight = m_cache.height();
    auto columns = [&](int from, int count) {
        if (count > 0)
            painter->drawImage(QPoint(from, 0), m_cache, QRect(from, 0, count, cacheHeight));
    };
    int x = 0;
    if (left > 0) {
        painter->setOpacity(kDimmedOpacity);
        columns(0, left);
        painter->setOpacity(1.0);
        x = left;
    }
    if (played > 0) {
        columns(x, played);
        x += played;
    }
    if (fullWidth > playEndX) {
        painter->setOpacity(kDimmedOpacity);
        columns(x, m_cache.width() - x);
        painter->setOpacity(1.0);
    }
}

void WaveFormView::renderCache(int startColumnFrame, int w, int h)
{
    QElapsedTimer timer;
    timer.start();
    if (m_cache.width() != w || m_cache.height() != h || m_cacheInvalid) {
        // A picture of the same size reuses the memory of the last one: a
        // fresh image costs its page faults inside the paint.
        if (m_cache.size() != QSize(w, h))
            m_cache = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
        // Reused memory still holds the last picture, and translucent strokes would blend with it.
        m_cache.fill(Qt::transparent);
        m_drawnColumns = 0;
        m_cacheComplete = false;
    }
    QPainter painter(&m_cache);
    // Puts y 0 in the middle; with the factor -H, sample 1 lands at the top and -1 at the bottom.
    painter.translate(0, h / 2);
    const double H = h / 2;
    const QPen minMaxPen(m_minMaxColor);
    const QPen rmsPen(m_rmsColor);

    // Columns are counted from the start of the file, not of the view: start frame 1000 at 40
    // frames per pixel gives column 25, drawn at x 0.
    const int firstColumn = int(startColumnFrame / m_framesPerPixel);
    const int endColumn =
        std::min(int(startColumnFrame / m_framesPerPixel + w) + 2, int(m_builder->numFrames() / m_framesPerPixel));
    const int resume = firstColumn + m_drawnColumns;
    // Two columns back, so that the connecting lines go on from the values
    // on their left; those columns are not drawn again (their colours are
    // translucent: a second stroke would darken them).
    int i = std::max(0, resume - 2);
    bool previousTall = false;
    double lastY = 0.0;
    const qint64 budgetNs = qint64(m_budget.count()) * 1000;
    int drawnNow = 0;
    while (i < endColumn) {
        // Every paint draws at least one column, however small the budget.
        if (drawnNow > 0 && timer.nsecsElapsed() > budgetNs)
            break;
        const int x = i - firstColumn;
        const bool draw = i >= resume;
        // Neighbours round the same boundary, so ranges meet without gap or overlap: at 2.5 frames
        // per pixel, column 0 covers frames 0 to 3 and column 1 frames 3 to 5. Below one frame per
        // pixel both bounds can be equal, and summary then reads that single frame.
        const WaveFormSummary range = m_builder->summary(qRound(i * m_framesPerPixel),
                                                         qRound((i + 1) * m_framesPerPixel));
        const double mid = (double(range.min) + range.max) / 2.0;
        if (std::fabs(range.max - range.min) > kTallSpan) {
            if (draw) {
                painter.setPen(minMaxPen);
                // After a line column, a stroke bridges the gap from its end to the nearer edge of
                // this span; if the end already lies within the span, none is needed.
                if (!previousTall) {
                    if (lastY < range.min)
                        painter.drawLine(QPointF(x, -H * lastY), QPointF(x, -H * range.min));
                    else if (lastY > range.max)
                        painter.drawLine(QPointF(x, -H * lastY), QPointF(x, -H * range.max));
                }
                painter.drawLine(QPointF(x, -H * range.min), QPointF(x, -H * range.max));
                // The RMS bar is centred on zero and as long as the RMS value, but is kept one
                // pixel (1 / H) inside the span. With H 50, minimum -0.05 and RMS 0.2, lo moves
                // from -0.1 to -0.03.
                double lo = -range.rms / 2.0;
                double hi = range.rms / 2.0;
                if (range.min > lo)
                    lo = range.min + 1.0 / H;
                if (range.max < hi)
                    hi = range.max - 1.0 / H;
                painter.setPen(rmsPen);
                painter.drawLine(QPointF(x, -H * lo), QPointF(x, -H * hi));
            }
            previousTall = true;
            // A line column that follows starts from the bottom of this span.
            lastY = range.min;
        } else {
            if (draw) {
                painter.setPen(minMaxPen);
                painter.drawLine(QPointF(x, -H * lastY), QPointF(x + 1, -H * mid));
            }
            previousTall = false;
            lastY = mid;
        }
        // The columns revisited for their values are not counted, or the next paint would resume
        // too far right.
        if (draw) {
            ++m_drawnColumns;
            ++drawnNow;
        }
        ++i;
    }
    if (i >= endColumn) {
        m_cacheComplete = true;
        m_drawnColumns = 0;
    } else {
        requestRepaint();
    }
    // Cleared even when columns remain, since a set flag would make the next call wipe the
    // picture; m_cacheComplete alone brings paint back here.
    m_cacheInvalid = false;
}
