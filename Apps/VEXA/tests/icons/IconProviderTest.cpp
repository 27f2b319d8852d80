// The icon provider on a real QML engine: an Image item asks it for an icon
// by the URL the list rows build. A small PNG, JPEG, GIF or BMP picture in a
// regular file shows at the size its decoder makes, scaled to the size
// asked; anything else (a FIFO, a device, a folder, a picture whose decoder
// would make an image or a frame too large by any size it goes by, a file
// too large, a picture whose decoding costs more than its pixels, a kind of
// picture whose cost is not known, no picture at all) shows no image, costs
// the process no image of its size at its peak, and is said once, naming
// what shows it, the path and why, however often items ask again. A PNG's
// compressed texts are not inflated. The worker held between loading and
// handing over while its item goes.

#include "gui/IconProvider.h"

#include "CostlyPictures.h"
#include "PeakMemory.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/FifoRescue.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/PointHold.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QUrl>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace icontest {

const QString kShipped = QStringLiteral(VARNEL_SOURCE_CONTENT "/UI/AppSkin/Scheme/Images/AddInstrument.png");

/// Image.status
enum Status { Null = 0, Ready = 1, Loading = 2, Error = 3 };

/// The URL a list row asks the provider with, for the local file `file`.
QString iconSource(const QString& file, const QString& owner)
{
    return "image://icon/i?path=" + QUrl::toPercentEncoding(QUrl::fromLocalFile(file).toString()) +
           "&for=" + QUrl::toPercentEncoding(owner);
}

/// A QML engine with the provider, making Image items.
class IconEngine
{
    static std::unique_ptr<QQmlEngine> softwareRendered()
    {
        // No OpenGL offscreen: Qt Quick's own software renderer draws,
        // chosen before anything of Qt Quick starts.
        static const bool chosen = [] {
            if (QGuiApplication::platformName() == QLatin1String("offscreen"))
                QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
            return true;
        }();
        Q_UNUSED(chosen);
        return std::make_unique<QQmlEngine>();
    }

public:
    IconEngine() : engine(softwareRendered())
    {
        engine->addImageProvider(QString::fromLatin1(IconProvider::kName), new IconProvider);
    }

    /// An Image item asking for `source` at `side` pixels square (none: its own size).
    std::unique_ptr<QQuickItem> image(const QString& source, int side = 0)
    {
        QQmlComponent component(engine.get());
        const QString sized = side > 0 ? QStringLiteral("sourceSize.width: %1; sourceSize.height: %1; ").arg(side)
                                       : QString();
        component.setData(("import QtQuick 2.15\nImage { asynchronous: true; " + sized + "}").toUtf8(), QUrl());
        std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
        if (!item) {
            ADD_FAILURE() << component.errorString().toStdString();
            return item;
        }
        item->setProperty("source", QUrl(source));
        return item;
    }

    /// Waits until the item's image is no longer loading; its status.
    static int settled(QQuickItem* item)
    {
        EXPECT_TRUE(varnel::test::processEventsUntil([item] { return item->property("status").toInt() != Loading; }))
            << "the icon never came";
        return item->property("status").toInt();
    }

    std::unique_ptr<QQmlEngine> engine;
};

/// The colour at the centre of `item` as a window draws it (transparent
/// where it draws nothing).
QColor shownAtCentre(QQuickItem* item)
{
    QQuickWindow window;
    window.resize(100, 100);
    item->setParentItem(window.contentItem());
    item->setSize(QSizeF(item->implicitWidth() > 0 ? item->implicitWidth() : 32,
                         item->implicitHeight() > 0 ? item->implicitHeight() : 32));
    window.show();
    EXPECT_TRUE(varnel::test::processEventsUntil([&window] { return window.isExposed(); }, 10000));
    QImage drawn;
    const QSharedPointer<QQuickItemGrabResult> grab = window.contentItem()->grabToImage();
    if (grab) {
        QQuickItemGrabResult* result = grab.data();
        QObject::connect(result, &QQuickItemGrabResult::ready, [&drawn, result] { drawn = result->image(); });
        EXPECT_TRUE(varnel::test::processEventsUntil([&drawn] { return !drawn.isNull(); }, 10000))
            << "the window never drew";
    }
    const QPointF centre = varnel::test::centreInView(item);
    item->setParentItem(nullptr);
    return drawn.isNull() ? QColor() : drawn.pixelColor(centre.toPoint());
}

TEST(IconProvider, AShippedIconShowsScaledToTheSizeAsked)
{
    IconEngine icons;
    for (const int side : {0, 32}) {
        SCOPED_TRACE(side);
        varnel::test::MessageCapture log;
        std::unique_ptr<QQuickItem> item = icons.image(iconSource(kShipped, "Grand Piano"), side);
        ASSERT_TRUE(item);
        EXPECT_EQ(IconEngine::settled(item.get()), Ready);
        const int expected = side > 0 ? side : 64;
        EXPECT_EQ(item->implicitWidth(), expected);
        EXPECT_EQ(item->implicitHeight(), expected);
        // The icon's green cross at its centre.
        const QColor centre = shownAtCentre(item.get());
        EXPECT_GT(centre.green(), 150) << centre.name().toStdString();
        EXPECT_LT(centre.red(), 150) << centre.name().toStdString();
        EXPECT_TRUE(log.warnings().isEmpty()) << log.warnings().join("\n").toStdString();
    }
}

/// A picture of each kind an icon may be, as large in work as it may be.
struct Shown
{
    const char* name;
    QByteArray bytes;
    /// Its side as the item shows it.
    int side;
    /// The side the item asks for; 0: none.
    int asked = 0;
    /// The size of the image its decoder makes; invalid: `side` square.
    QSize made = QSize();
};

/// A BMP of `side` x `side` pixels, as Qt writes one.
QByteArray bmpPicture(int side)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "BMP");
    return bytes;
}

/// Shown at the size its decoder makes it (by a GIF's screen, not by its
/// first frame), scaled to the size asked; the image the decoder makes
/// lies within the bound.
TEST(IconProvider, EveryKindOfPictureAnIconMayBeShows)
{
    const Shown shown[] = {
        {"JPEG of 100 scans", progressiveJpeg(24, 100), 24},
        {"GIF coding its 256 pixels", gifPicture(16, 16, 256, GifCoding::PixelByPixel), 16},
        {"PNG whose rows end with them", blankPng(20, 0), 20},
        {"BMP", bmpPicture(12), 12},
        {"GIF whose screen is larger than its frame", gifOfFrames(64, 64, {{8, 8, 16, 16}}), 64},
        // Qt's size scan says 16 x 16: the screen is over ten times larger.
        {"GIF whose screen is 2040 x 2040 round a 16 x 16 frame", gifOfFrames(2040, 2040, {{0, 0, 16, 16}}), 48,
         48, QSize(2040, 2040)},
        {"GIF of no screen, made as large as its frame reaches", gifOfFrames(0, 0, {{4, 4, 16, 16}}), 20},
        {"GIF whose later frame is larger than the first", gifOfFrames(16, 16, {{0, 0, 16, 16}, {0, 0, 32, 32}}),
         16},
        {"BMP stored top row first", bmpOf(40, 12, uint32_t(-12), 12), 12},
        {"BMP of fewer rows than it says", bmpOf(40, 64, 64, 2), 64},
    };
    IconEngine icons;
    for (const Shown& picture : shown) {
        SCOPED_TRACE(picture.name);
        varnel::test::TempDir dir;
        const QString path = dir.writeFile("icon", picture.bytes);
        varnel::test::MessageCapture log;
        std::unique_ptr<QQuickItem> item = icons.image(iconSource(path, "Grand Piano"), picture.asked);
        ASSERT_TRUE(item);
        EXPECT_EQ(IconEngine::settled(item.get()), Ready);
        EXPECT_EQ(item->implicitWidth(), picture.side);
        EXPECT_EQ(item->implicitHeight(), picture.side);
        EXPECT_EQ(shownAtCentre(item.get()).alpha(), 255) << "the window shows no image";
        EXPECT_TRUE(log.warnings().isEmpty()) << log.warnings().join("\n").toStdString();
        QString why;
        const QImage made = IconProvider::load(QUrl::fromLocalFile(path), QSize(), &why);
        EXPECT_EQ(made.size(), picture.made.isValid() ? picture.made : QSize(picture.side, picture.side))
            << why.toStdString();
        EXPECT_LE(made.sizeInBytes(), qsizetype(IconProvider::kLargestSide) * IconProvider::kLargestSide * 4);
    }
}

/// An icon file of 16 x 16 pixels by its directory, whose one picture is a
/// PNG of `side` x `side`.
QByteArray iconFileWrapping(uint32_t side)
{
    varnel::test::TempDir dir;
    const QString png = dir.filePath("inner.png");
    QFile inner(png);
    if (!writeHugePng(png, side) || !inner.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray picture = inner.readAll();
    QByteArray file("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0", 14);
    for (const uint32_t word : {uint32_t(picture.size()), 22u})
        for (int shift = 0; shift < 32; shift += 8)
            file.append(char(word >> shift));
    return file + picture;
}

/// What an icon's name leads to instead of a small picture.
struct Refused
{
    const char* name;
    /// Makes it in the folder; its path, empty when that failed.
    std::function<QString(const varnel::test::TempDir&)> make;
    const char* why;
};

const Refused kRefused[] = {
    {"FIFO",
     [](const varnel::test::TempDir& dir) {
         const QString path = dir.filePath("fifo.png");
         return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 ? path : QString();
     },
     "it is a FIFO"},
    {"device", [](const varnel::test::TempDir&) { return QStringLiteral("/dev/zero"); }, "it is a device"},
    {"folder",
     [](const varnel::test::TempDir& dir) { return QDir().mkpath(dir.filePath("folder.png")) ? dir.filePath("folder.png") : QString(); },
     "it is a folder"},
    {"huge picture",
     [](const varnel::test::TempDir& dir) {
         const QString path = dir.filePath("huge.png");
         return writeHugePng(path, 20000) ? path : QString();
     },
     "its picture of 20000 x 20000 pixels is larger than 2048 x 2048"},
    {"huge file",
     [](const varnel::test::TempDir& dir) {
         // Sparse: it takes no room on the disk.
         const QString path = dir.writeFile("large.png", QByteArray());
         return ::truncate(QFile::encodeName(path).constData(), IconProvider::kLargestFile + 1) == 0 ? path : QString();
     },
     "it is larger than 4194304 bytes"},
    {"no picture",
     [](const varnel::test::TempDir& dir) { return dir.writeFile("text.png", "not a picture\n"); },
     "it is no PNG, JPEG, GIF or BMP picture"},
    {"icon file wrapping a larger picture",
     [](const varnel::test::TempDir& dir) { return dir.writeFile("icon.ico", iconFileWrapping(4000)); },
     "it is no PNG, JPEG, GIF or BMP picture"},
    {"JPEG of 101 scans",
     [](const varnel::test::TempDir& dir) { return dir.writeFile("scans.jpg", progressiveJpeg(24, 101)); },
     "its picture is made of more than 100 scans"},
    {"GIF coding a pixel more than its frame holds",
     [](const varnel::test::TempDir& dir) {
         return dir.writeFile("pixel.gif", gifPicture(16, 16, 257, GifCoding::PixelByPixel));
     },
     "its first frame's codes stand for more pixels than its 16 x 16"},
    {"GIF of runs far past its frame",
     [](const varnel::test::TempDir& dir) {
         return dir.writeFile("runs.gif", gifPicture(16, 16, 1000000, GifCoding::LongestRuns));
     },
     "its first frame's codes stand for more pixels than its 16 x 16"},
    {"GIF whose frame is larger than its picture",
     [](const varnel::test::TempDir& dir) {
         return dir.writeFile("frame.gif", gifPicture(16, 2049, 1, GifCoding::PixelByPixel));
     },
     "its first frame of 2049 x 2049 pixels is larger than 2048 x 2048"},
    // Clear, white, then a code past the table's next entry (6).
    {"GIF naming an entry not yet made",
     [](const varnel::test::TempDir& dir) { return dir.writeFile("past.gif", gifOfCodes(16, {4, 1, 7, 5})); },
     "its GIF data is malformed"},
    // Clear, then the table's first entry, which a clear leaves empty.
    {"GIF whose first code is no colour",
     [](const varnel::test::TempDir& dir) { return dir.writeFile("first.gif", gifOfCodes(16, {4, 6, 5})); },
     "its GIF data is malformed"},
    {"PNG whose rows' stream goes on a byte",
     [](const varnel::test::TempDir& dir) { return dir.writeFile("rows.png", blankPng(20, 1)); },
     "its rows' data goes on past the 420 bytes its pixels take"},
    {"JPEG of 3000 x 3000 pixels",
     [](const varnel::test::TempDir& dir) { return dir.writeFile("large.jpg", progressiveJpeg(3000, 1)); },
     "its picture of 3000 x 3000 pixels is larger than 2048 x 2048"},
    // Qt's size scan says 16 x 16, the frame; its decoder makes the screen.
    {"GIF whose screen is 16000 x 16000 round a 16 x 16 frame",
     [](const varnel::test::TempDir& dir) {
         return dir.writeFile("screen.gif", gifOfFrames(16000, 16000, {{0, 0, 16, 16}}));
     },
     "its picture of 16000 x 16000 pixels is larger than 2048 x 2048"},
    {"GIF of no screen whose frame lies at 16000, 16000",
     [](const varnel::test::TempDir& dir) {
         return dir.writeFile("reach.gif", gifOfFrames(0, 0, {{16000, 16000, 16, 16}}));
     },
     "its picture of 16016 x 16016 pixels is larger than 2048 x 2048"},
    {"GIF whose frame lies past the bound",
     [](const varnel::test::TempDir& dir) {
         return dir.writeFile("offset.gif", gifOfFrames(16, 16, {{3000, 0, 16, 16}}));
     },
     "its first frame of 16 x 16 pixels at 3000, 0 reaches past 2048 x 2048"},
    {"GIF whose later frame is larger than the bound",
     [](const varnel::test::TempDir& dir) {
         return dir.writeFile("later.gif", gifOfFrames(16, 16, {{0, 0, 16, 16}, {0, 0, 4000, 4000}}));
     },
     "its frame 2 of 4000 x 4000 pixels is larger than 2048 x 2048"},
    {"GIF whose later frame lies past the bound",
     [](const varnel::test::TempDir& dir) {
         return dir.writeFile("lateroffset.gif", gifOfFrames(16, 16, {{0, 0, 16, 16}, {0, 2040, 16, 16}}));
     },
     "its frame 2 of 16 x 16 pixels at 0, 2040 reaches past 2048 x 2048"},
    // Says -3000: the decoder makes 3000 rows.
    {"BMP stored top row first, 3000 rows",
     [](const varnel::test::TempDir& dir) { return dir.writeFile("rows.bmp", bmpOf(40, 16, uint32_t(-3000), 1)); },
     "its picture of 16 x 3000 pixels is larger than 2048 x 2048"},
    // A header of 56 bytes, which Qt's decoder does not know: it reads the
    // width's field as a 16-bit width and height.
    {"BMP whose header the decoder reads in halves",
     [](const varnel::test::TempDir& dir) {
         return dir.writeFile("halves.bmp", bmpOf(56, 16u | (30000u << 16), 1u | (24u << 16), 1));
     },
     "its picture of 16 x 30000 pixels is larger than 2048 x 2048"},
};

/// What an icon beyond the bound may cost the process at its peak: less
/// than one image of the bound's size (a decoded GIF of a 16000 x 16000
/// screen takes 1 GB).
constexpr qint64 kMostPeakGrowth = qint64(IconProvider::kLargestSide) * IconProvider::kLargestSide * 4;

TEST(IconProvider, AnythingButASmallPictureInARegularFileShowsNoImageAndIsSaidOnce)
{
    IconEngine icons;
    for (const Refused& refused : kRefused) {
        SCOPED_TRACE(refused.name);
        varnel::test::TempDir dir;
        const QString path = refused.make(dir);
        ASSERT_FALSE(path.isEmpty());
        // Should the provider open a FIFO and wait, a writer frees it after
        // ten seconds: the test fails instead of hanging.
        std::unique_ptr<varnel::test::FifoRescue> rescue;
        if (QString(refused.name) == "FIFO")
            rescue = std::make_unique<varnel::test::FifoRescue>(path);
        const QString owner = QStringLiteral("Piano %1").arg(refused.name);
        varnel::test::MessageCapture log;
        const qint64 before = resetOwnPeak();
        ASSERT_GT(before, 0) << "the process's peak could not be set back";
        // Asked again by a second item, and at another size.
        for (const int side : {48, 48, 24}) {
            std::unique_ptr<QQuickItem> item = icons.image(iconSource(path, owner), side);
            ASSERT_TRUE(item);
            EXPECT_NE(IconEngine::settled(item.get()), Error);
            EXPECT_EQ(item->implicitWidth(), 0);
            EXPECT_EQ(shownAtCentre(item.get()).alpha(), 0) << "the window shows an image";
        }
        const qint64 growth = peakResidentBytes(QStringLiteral("/proc/self/status")) - before;
        EXPECT_LT(growth, kMostPeakGrowth) << "the peak grew by " << growth << " bytes";
        EXPECT_FALSE(rescue && rescue->stop()) << "the provider waited on the FIFO";
        const QStringList said = log.matching({path, owner, refused.why});
        EXPECT_EQ(said.size(), 1) << log.messages().join("\n").toStdString();
        EXPECT_EQ(log.warnings().size(), 1) << log.warnings().join("\n").toStdString();
    }
}

// A PNG's compressed texts could each inflate to megabytes, and nothing
// shows them: they are left out undecoded, while its plain ones are read.
TEST(IconProvider, APngsCompressedTextsAreNotInflated)
{
    varnel::test::TempDir dir;
    const QByteArray texts = compressedText("Comment", 1 << 20) + pngChunk("tEXt", QByteArray("Title\0Kept", 10));
    const QString path = dir.writeFile("texts.png", blankPng(8, 0, texts));
    QString why;
    const QImage image = IconProvider::load(QUrl::fromLocalFile(path), QSize(), &why);
    ASSERT_FALSE(image.isNull()) << why.toStdString();
    EXPECT_EQ(image.text("Title"), "Kept");
    EXPECT_EQ(image.text("Comment").size(), 0);
}

/// The worker held with the icon loaded while its item goes (the request
/// cancelled on Qt's image reader thread); then let go, it hands the icon
/// over to a response Qt still waits on, and the provider serves on.
TEST(IconProvider, AnIconLoadedWhileItsItemGoesIsHandedOverSafely)
{
    {
        // A copy of its own: Qt's image cache holds what earlier items loaded.
        varnel::test::TempDir dir;
        const QString copy = dir.filePath("icon.png");
        ASSERT_TRUE(QFile::copy(kShipped, copy));
        varnel::test::PointHold<IconPoint> hold(IconPoint::Loaded);
        IconEngine icons;
        std::unique_ptr<QQuickItem> item = icons.image(iconSource(copy, "Grand Piano"), 32);
        ASSERT_TRUE(item);
        ASSERT_TRUE(hold.waitHeld()) << "the worker never loaded the icon";
        item.reset();
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return hold.passed(IconPoint::Cancelled); }))
            << "the request was never cancelled while the worker was held";
        hold.release();
        // The worker said the response finished; Qt lets it go then.
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return hold.passed(IconPoint::Gone); }))
            << "Qt never let the cancelled response go";
    }
    IconEngine icons;
    std::unique_ptr<QQuickItem> item = icons.image(iconSource(kShipped, "Grand Piano"), 16);
    ASSERT_TRUE(item);
    EXPECT_EQ(IconEngine::settled(item.get()), Ready);
    EXPECT_EQ(item->implicitWidth(), 16);
}

} // namespace icontest
