#pragma once
// Screenshots kept as artefacts, and pixel probes that check them.
//
// GUI tests check what the user sees by probing single pixels at positions
// computed from item geometry, never by comparing whole images (fonts and
// renderers differ between machines). Every image a test probes is also
// saved, so a failure can be looked at: into $VARNEL_SCREENSHOT_DIR (ctest
// sets <build>/artifacts/screenshots, which CI keeps), else into
// "artifacts/screenshots" below the working folder.
//
//     const QImage shot = view->grabFramebuffer();
//     varnel::test::saveScreenshot(shot, "MainWindow-start");
//     varnel::test::PixelProbe probe(shot);
//     EXPECT_TRUE(probe.near(centre, QColor("#2e8b57"))) << probe.describe(centre);
//
// GUI thread only.

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QString>

#include <functional>

namespace varnel::test {

/// The artefact folder, created when missing.
QString screenshotFolder();

/// Saves `image` as "<folder>/<name>.png"; characters that cannot be in a
/// file name become "_". Returns the file's path, empty when it could not
/// be written.
QString saveScreenshot(const QImage& image, const QString& name);

/// Reads pixels of a grabbed image at logical (device-independent)
/// positions, honouring the image's device pixel ratio.
class PixelProbe
{
public:
    explicit PixelProbe(QImage image);

    /// The colour at `logical`; an invalid colour outside the image.
    QColor at(const QPointF& logical) const;
    /// Every channel of at(`logical`) (alpha included) within `tolerance`
    /// of `expected`.
    bool near(const QPointF& logical, const QColor& expected, int tolerance = 8) const;
    /// "(x, y) is #rrggbb" for failure messages.
    QString describe(const QPointF& logical) const;
    const QImage& image() const { return m_image; }

private:
    QImage m_image;
};

/// The contrast ratio of two colours as the accessibility guidelines
/// define it (relative luminance, sRGB): 1 for equal colours up to 21 for
/// black on white. Alpha is ignored.
double contrastRatio(const QColor& a, const QColor& b);

/// Text as it was drawn in an area of a grabbed image.
struct TextContrast
{
    QColor text;
    QColor background;
    double ratio = 1.0;
};

/// Measures the text drawn in `logical` (a text's own bounds) of `image`:
/// the background is the colour most of the area's pixels have, the text
/// the pixel that stands out most from it (the core of a stroke, where
/// smoothing has not mixed it with the background). An area of one colour
/// measures 1.
TextContrast measureTextContrast(const QImage& image, const QRectF& logical);

/// What a frame must show at a place.
enum class Pixel { Shows, DoesNotShow };

/// Grabs frames with `grab` (the event loop running between them) until
/// the pixel at `logical` is near `colour` (Shows) or is not (DoesNotShow),
/// or `timeoutMs` passed: a frame may come late (an animation, a state
/// applied on the next tick). The last frame is saved as the screenshot
/// `shot`. Answers an empty text when the frame showed what was expected,
/// else what it showed instead.
QString waitForPixel(const std::function<QImage()>& grab, const QPointF& logical, const QColor& colour,
                     Pixel expected, const QString& shot, int timeoutMs = 10000);

} // namespace varnel::test
