/*
 * Saves test screenshots and judges their pixels: colour at a point, contrast of text against its
 * background, and waiting for a colour to appear or go. Positions are given in logical coordinates
 * and scaled by the image's device pixel ratio, so the same test works at any display scale.
 * Failures come back as values, such as an empty path, an invalid colour or a message, not as
 * exceptions.
 */
#include "TestSupport/Screenshots.h"

#include "TestSupport/EventWait.h"

#include <QDir>
#include <QRegularExpression>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

namespace varnel::test {

// The environment variable wins; otherwise the folder lies under the current directory. It is
// created if absent, and a folder that cannot be made shows up when saveScreenshot() fails to
// write.
QString screenshotFolder()
{
    const QString configured = qEnvironmentVariable("VARNEL_SCREENSHOT_DIR");
    const QString folder = configured.isEmpty() ? QDir::current().filePath(QStringLiteral("artifacts/screenshots"))
                                                : configured;
    QDir().mkpath(folder);
    return folder;
}

QString saveScreenshot(const QImage& image, const QString& name)
{
    QString fileName = name;
    // "menu/dark mode" becomes "menu_dark_mode", so a name cannot lead into another folder. Names
    // that differ only in replaced characters share one file, and the later image overwrites the
    // earlier.
    fileName.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
    const QString path = QDir(screenshotFolder()).filePath(fileName + QStringLiteral(".png"));
    if (image.isNull() || !image.save(path, "PNG")) {
        qWarning().noquote() << "Screenshot not saved:" << path;
        return QString();
    }
    return path;
}

PixelProbe::PixelProbe(QImage image) : m_image(std::move(image)) {}

QColor PixelProbe::at(const QPointF& logical) const
{
    const qreal ratio = m_image.devicePixelRatio();
    // At a ratio of 2 the logical point (10.5, 4) is pixel (21, 8); fractions are rounded to the
    // nearest pixel.
    const QPoint pixel((logical * ratio).toPoint());
    if (!m_image.valid(pixel))
        return QColor();
    return m_image.pixelColor(pixel);
}

// The tolerance applies to red, green, blue and alpha separately, not to their sum. A point
// outside the image matches no colour.
bool PixelProbe::near(const QPointF& logical, const QColor& expected, int tolerance) const
{
    const QColor seen = at(logical);
    if (!seen.isValid())
        return false;
    const auto close = [tolerance](int a, int b) { return std::abs(a - b) <= tolerance; };
    return close(seen.red(), expected.red()) && close(seen.green(), expected.green()) &&
           close(seen.blue(), expected.blue()) && close(seen.alpha(), expected.alpha());
}

QString PixelProbe::describe(const QPointF& logical) const
{
    const QColor seen = at(logical);
    return QStringLiteral("(%1, %2) is %3")
        .arg(logical.x())
        .arg(logical.y())
        .arg(seen.isValid() ? seen.name(QColor::HexArgb) : QStringLiteral("outside the image"));
}

namespace {

double luminance(const QColor& colour)
{
    // Undoes the sRGB curve, since the weights below hold for linear light; the result runs from 0
    // for black to 1 for white.
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

} // namespace

double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour goes on top, so the order of arguments does not matter. Black and white
    // give 1.05 / 0.05 = 21, equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TextContrast measureTextContrast(const QImage& image, const QRectF& logical)
{
    const qreal ratio = image.devicePixelRatio();
    // Rounded outwards to whole pixels, then clipped to the image so that the loops below stay
    // inside it.
    const QRect area = QRectF(logical.topLeft() * ratio, logical.size() * ratio).toAlignedRect() & image.rect();
    TextContrast found;
    if (area.isEmpty())
        return found;
    std::map<QRgb, int> counts;
    // Alpha is forced to opaque, so pixels that differ only in alpha count as one colour.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    // The commonest colour is taken as the background, so the rectangle must hold more background
    // than text.
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    found.background = QColor::fromRgb(most->first);
    found.text = found.background;
    // The text colour is the one that stands out most, as the blended edges of letters contrast
    // less than their cores. An area of one colour keeps the text equal to the background.
    for (const auto& [rgb, count] : counts) {
        const double r = contrastRatio(QColor::fromRgb(rgb), found.background);
        if (r > found.ratio) {
            found.ratio = r;
            found.text = QColor::fromRgb(rgb);
        }
    }
    return found;
}

QString waitForPixel(const std::function<QImage()>& grab, const QPointF& logical, const QColor& colour,
                     Pixel expected, const QString& shot, int timeoutMs)
{
    const bool shows = expected == Pixel::Shows;
    QImage frame;
    const bool reached = processEventsUntil(
        [&] {
            // Kept outside the lambda so that the saved picture and the message describe the last
            // frame that was judged.
            frame = grab();
            return PixelProbe(frame).near(logical, colour) == shows;
        },
        timeoutMs);
    // Saved on success too, so the picture exists whatever the outcome.
    saveScreenshot(frame, shot);
    if (reached)
        return QString();
    const QString wanted = shows ? QStringLiteral(", expected ") : QStringLiteral(", expected anything but ");
    return PixelProbe(frame).describe(logical) + wanted + colour.name();
}

} // namespace varnel::test
