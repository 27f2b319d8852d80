// The skin's converter page as a user meets it, on a real X server (Xvfb,
// Mesa): clicks made by xdotool choose the files (the dialogs answer
// through the item's seam), step to the 24-bit quality and convert; the
// file is written, and the progress bar is drawn to its end (pixel probes
// at the bar's own geometry). An input that holds no audio (the header of a
// file whose writer never came back to it) is not converted, and the page
// says which file and why, in text a user can read. Screenshots of the
// probed frames are kept.

#include "gui/QelDeclarativeFileConverter.h"
#include "gui/QmlTypes.h"
#include "gui/VEXADeclarativeView.h"

#include "qelFileFormats/wavFileReader.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/Screenshots.h"
#include "TestSupport/TempDir.h"

#include "XServerInput.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QStandardPaths>

#include <filesystem>

namespace {

using Converter = QelDeclarativeFileConverter;

const QString kSox = QStringLiteral(VARNEL_SOX);

class ConverterPage : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerQmlTypes(); }

    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run on an X server (ctest does)";
        ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing (scripts/dev.sh)";
        if (kSox.isEmpty())
            GTEST_SKIP() << "sox was not found when the build was configured";
    }

    static void run(const QString& program, const QStringList& arguments)
    {
        QProcess tool;
        tool.start(program, arguments);
        ASSERT_TRUE(varnel::test::processEventsUntil([&tool] { return tool.state() == QProcess::NotRunning; }, 30000));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    }

    /// A real click at the centre of the page's item `name`, each step once
    /// the page has seen the one before.
    void click(const char* name)
    {
        QQuickItem* item = varnel::test::findItem(m_view->rootObject(), QString::fromLatin1(name));
        ASSERT_NE(item, nullptr) << name;
        guitest::movePointer(m_view->mapToGlobal(varnel::test::centreInView(item).toPoint()));
        guitest::pressButton();
        guitest::releaseButton();
    }

    /// The next frame the view draws.
    QImage frame(const QString& name)
    {
        QImage image;
        bool drawn = false;
        const auto connection = QObject::connect(m_view->quickWindow(), &QQuickWindow::afterRendering,
                                                 m_view.get(), [&drawn] { drawn = true; }, Qt::DirectConnection);
        m_view->quickWindow()->update();
        EXPECT_TRUE(varnel::test::processEventsUntil([&drawn] { return drawn; }, 10000));
        QObject::disconnect(connection);
        image = m_view->grabFramebuffer();
        varnel::test::saveScreenshot(image, name);
        return image;
    }

    /// The page shown on the X server, its converter's dialogs answering
    /// `input` and `output`.
    Converter* showPage(const QString& input, const QString& output)
    {
        m_view = std::make_unique<VEXADeclarativeView>(nullptr);
        m_view->setSource(QUrl::fromLocalFile(QStringLiteral(VARNEL_SOURCE_CONTENT "/UI/AppSkin/Pages/Converter.qml")));
        EXPECT_EQ(m_view->status(), QQuickWidget::Ready);
        m_view->resize(560, 300);
        m_view->move(100, 100);
        m_view->show();
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [this] { return m_view->isVisible() && m_view->windowHandle() && m_view->windowHandle()->isExposed(); }));
        auto* converter = qobject_cast<Converter*>(varnel::test::findItem(m_view->rootObject(), "converter"));
        if (converter)
            converter->setFileDialog([input, output](const Converter::FileDialogRequest& request) {
                return request.kind == Converter::FileDialogRequest::Kind::Open ? input : output;
            });
        return converter;
    }

    varnel::test::TempDir m_dir;
    std::unique_ptr<VEXADeclarativeView> m_view;
};

TEST_F(ConverterPage, ChosenFilesAndAClickOnConvertWriteTheFileAndFillTheBar)
{
    const QString input = m_dir.filePath(QStringLiteral("take.wav"));
    const QString output = m_dir.filePath(QStringLiteral("take-24.wav"));
    run(kSox, {"-r", "44100", "-c", "2", "-n", "-b", "16", input, "synth", "2", "sine", "330", "vol", "0.5"});

    Converter* converter = showPage(input, output);
    ASSERT_NE(converter, nullptr);

    click("chooseInput");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return converter->inputFile() == input; }, 10000));
    click("chooseOutput");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return converter->outputFile() == output; }, 10000));
    click("quality");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return converter->qualityLevel() == 1; }, 10000));
    EXPECT_EQ(converter->qualityInfo(), QStringLiteral("Bitdepth 24 bit"));

    // The bar's right end: its track before, its fill after.
    QQuickItem* track = varnel::test::findItem(m_view->rootObject(), "progressTrack");
    ASSERT_NE(track, nullptr);
    const QPointF end = track->mapToScene(QPointF(track->width() - 4, track->height() / 2));
    const QPointF start = track->mapToScene(QPointF(4, track->height() / 2));
    QQuickItem* fillItem = varnel::test::findItem(m_view->rootObject(), "progressFill");
    ASSERT_NE(fillItem, nullptr);
    const QColor fill = fillItem->property("color").value<QColor>();
    {
        varnel::test::PixelProbe probe(frame(QStringLiteral("ConverterPage-before")));
        EXPECT_FALSE(probe.near(end, fill)) << probe.describe(end).toStdString();
    }

    click("convert");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return converter->progress() == 1.0; }, 30000));
    ASSERT_TRUE(QFileInfo::exists(output));
    qel::refptr<wavFileReader> written(new wavFileReader(std::filesystem::u8path(output.toStdString())));
    EXPECT_EQ(written->bitsPerSample(), 24);
    EXPECT_EQ(written->channels(), 2);
    EXPECT_EQ(written->lengthInFrames(), 2 * 44100);
    QQuickItem* outcome = varnel::test::findItem(m_view->rootObject(), "outcome");
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->property("text").toString(), QStringLiteral("Converted"));

    varnel::test::PixelProbe probe(frame(QStringLiteral("ConverterPage-converted")));
    EXPECT_TRUE(probe.near(end, fill)) << probe.describe(end).toStdString();
    EXPECT_TRUE(probe.near(start, fill)) << probe.describe(start).toStdString();
}

TEST_F(ConverterPage, AFileThatHoldsNoAudioIsNotConvertedAndThePageSaysWhichAndWhy)
{
    // What a file output's WAV held before its sizes were ever written: the
    // header, sizes 0, and no audio.
    const QString folder = QStringLiteral("Recordings of the file output while the song played");
    ASSERT_TRUE(QDir(m_dir.path()).mkpath(folder));
    const QString input = m_dir.filePath(folder + QStringLiteral("/Varnel Output.wav"));
    const QString output = m_dir.filePath(QStringLiteral("converted.wav"));
    QByteArray header;
    header.append("RIFF").append(QByteArray(4, '\0')).append("WAVEfmt ");
    const unsigned char format[] = {16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
    header.append(reinterpret_cast<const char*>(format), sizeof format).append("data").append(QByteArray(4, '\0'));
    ASSERT_EQ(header.size(), 44);
    m_dir.writeFile(folder + QStringLiteral("/Varnel Output.wav"), header);
    Converter* converter = showPage(input, output);
    ASSERT_NE(converter, nullptr);

    click("chooseInput");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return converter->inputFile() == input; }, 10000));
    click("chooseOutput");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return converter->outputFile() == output; }, 10000));
    QQuickItem* outcome = varnel::test::findItem(m_view->rootObject(), "outcome");
    ASSERT_NE(outcome, nullptr);
    EXPECT_FALSE(outcome->isVisible()) << "nothing to say before a conversion";

    click("convert");
    const QString said = input + QStringLiteral(" holds no audio: nothing was converted");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return outcome->property("text").toString() == said; }, 10000))
        << outcome->property("text").toString().toStdString();
    EXPECT_FALSE(QFileInfo::exists(output));
    EXPECT_EQ(converter->progress(), 0.0);
    // Drawn where the user reads it: inside the page, whole, readable.
    ASSERT_TRUE(outcome->isVisible());
    const QRectF area = outcome->mapRectToScene(QRectF(0, 0, outcome->width(), outcome->height()));
    EXPECT_TRUE(QRectF(0, 0, m_view->width(), m_view->height()).contains(area)) << "cut off by the page's edge";
    EXPECT_GT(outcome->property("lineCount").toInt(), 1) << "the long path wraps instead of running off";
    EXPECT_LE(outcome->property("contentWidth").toDouble(), outcome->width());
    const varnel::test::TextContrast contrast =
        varnel::test::measureTextContrast(frame(QStringLiteral("ConverterPage-nothing-converted")), area);
    EXPECT_GE(contrast.ratio, 4.5) << contrast.text.name().toStdString() << " on "
                                   << contrast.background.name().toStdString();
}

} // namespace
