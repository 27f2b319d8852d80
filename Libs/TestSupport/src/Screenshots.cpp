#include "TestSupport/Screenshots.h"

#include "TestSupport/EventWait.h"

#include <QDir>
#include <QRegularExpression>
#include <QtDebug>

#include <cstdlib>

namespace varnel::test {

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
    const QPoint pixel((logical * ratio).toPoint());
    if (!m_image.valid(pixel))
        return QColor();
    return m_image.pixelColor(pixel);
}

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

QString waitForPixel(const std::function<QImage()>& grab, const QPointF& logical, const QColor& colour,
                     Pixel expected, const QString& shot, int timeoutMs)
{
    const bool shows = expected == Pixel::Shows;
    QImage frame;
    const bool reached = processEventsUntil(
        [&] {
            frame = grab();
            return PixelProbe(frame).near(logical, colour) == shows;
        },
        timeoutMs);
    saveScreenshot(frame, shot);
    if (reached)
        return QString();
    const QString wanted = shows ? QStringLiteral(", expected ") : QStringLiteral(", expected anything but ");
    return PixelProbe(frame).describe(logical) + wanted + colour.name();
}

} // namespace varnel::test
