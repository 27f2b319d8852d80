// The program's default instrument as a user first hears it: the instrument
// file from the factory content the build packs beside the program, created
// by the Instruments node with the synth plug-in the build places beside the
// program, put on a mixer channel, played by a clip, bounced to a file and
// measured. And the colours the packed library gives its instrument families.

#include "Instruments/InstrumentController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Instruments/InstrumentFile.h"
#include "Mixer/MixerController.h"
#include "ProgramConstants.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "VEXAPlaybackTest/BounceRig.h"

#include "InstalledEngine.h"
#include "PeriodOf.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/Screenshots.h"
#include "TestSupport/TempDir.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"
#include "vexaDSPFactory/vexaDSPFactory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <cmath>
#include <map>

namespace defaultpianotest {

using namespace bouncetest;
using apptest::periodOf;

class NoQuestions : public BouncePresenter
{
public:
    QString askOutputFile(const QString&, const QString&, const QString&) override { return QString(); }
    QString askOutputDirectory(const QString&, const QString&) override { return QString(); }
};

TEST(DefaultPiano, TheDefaultInstrumentFilePlaysThePianosPitchOnAMixerChannelInABounce)
{
    varnel::test::TempDir dir;
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addPath(VARNEL_CONTENT_FOLDER));
    qelVfsFileEngineHandler vfsAccess(vfs.get());

    apptest::InstalledEngine installed;
    SongEngine& engine = installed.engine;
    engine.selectSong(4.0);
    const qel::refptr<InstrumentControllerManager>& instruments = installed.instruments;
    const qel::refptr<MixerController>& mixer = installed.mixer;
    NoQuestions presenter;
    engine.makeController(&presenter);

    const QString id = instruments->createInstrumentFromXml(ProgramConstants::kDefaultInstrumentPatch);
    ASSERT_FALSE(id.isEmpty()) << "the default instrument file is in the packed content";
    qel::refptr<InstrumentController> piano = instruments->instrumentController(id);
    ASSERT_TRUE(piano);
    EXPECT_EQ(piano->dspType(), "Plexa");
    ASSERT_FALSE(mixer->addChannelForInstrument(id).isEmpty());
    // Middle C for the first two beats (one second at 120 BPM).
    engine.addClip(piano->dsp(), {bounceNote(0.0, 2.0, 60)});

    QTimer idle;
    idle.setInterval(1);
    QObject::connect(&idle, &QTimer::timeout, [&] {
        engine.idle();
        mixer->idle();
    });
    // The patch reaches the engine over a few idle ticks and blocks.
    for (int i = 0; i < 60; ++i) {
        engine.idle();
        mixer->idle();
    }
    idle.start();
    const auto bounceSwitch = [&](const char* name) {
        return engine.map->property(std::string("/Client/BounceController/") + name);
    };
    const QString file = dir.filePath("piano.wav");
    controllers::setText(bounceSwitch("OutputFileName").get(), file);
    controllers::setOn(bounceSwitch("StartBouncing").get(), true);
    // By a deadline: a pass of the event loop with nothing waiting returns at
    // once, so a count of passes ran out before a slow (sanitizer) build had
    // started the bounce, and the test read a file not yet written.
    const qel::refptr<Property> bouncing = bounceSwitch("IsBouncing");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(bouncing.get()); }, 60000));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::isOn(bouncing.get()); }, 120000));
    idle.stop();

    // The song, then the piano's tail until it falls silent.
    const Audio mix = readWav(file);
    ASSERT_GE(mix.frames(), kLoopFrames);
    // 0.2 s .. 0.7 s: past the attack, while the key is held.
    const std::vector<float> held(mix.left.begin() + kRate / 5, mix.left.begin() + kRate * 7 / 10);
    float peak = 0.0f;
    for (float s : mix.left)
        peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.01f) << "the piano sounds";
    EXPECT_LT(peak, 1.0f);
    const double hz = kRate / periodOf(held, kRate / 300, kRate / 220);
    EXPECT_NEAR(1200.0 * std::log2(hz / 261.63), 0.0, 5.0) << hz << " Hz";

    piano = nullptr;
}

/// Every family folder of the packed instrument library has a colour of its
/// own, which every patch file in it takes (its instruments and their clips
/// are drawn in it), and on which the skin's text reads at 4.5:1.
TEST(DefaultPiano, EveryFamilyOfTheLibraryHasItsOwnColourThatTextReadsOn)
{
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addPath(VARNEL_CONTENT_FOLDER));
    qelVfsFileEngineHandler vfsAccess(vfs.get());

    const QString library = QStringLiteral("vfs:/Instrument/Patches/");
    const QStringList families = QDir(library).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_GE(families.size(), 8) << "the factory library's families";
    // The skin's text colour.
    const QColor text(QStringLiteral("#e4e8ee"));
    std::map<QString, QString> familyOf;
    for (const QString& family : families) {
        SCOPED_TRACE(family.toStdString());
        const QString folder = library + family;
        const QString colour = patchFamilyColor(folder);
        ASSERT_TRUE(QRegularExpression(QStringLiteral("^#[0-9A-Fa-f]{6}$")).match(colour).hasMatch())
            << "a colour marker: \"" << colour.toStdString() << "\"";
        EXPECT_GE(varnel::test::contrastRatio(QColor(colour), text), 4.5) << colour.toStdString();
        const auto [same, fresh] = familyOf.emplace(colour.toUpper(), family);
        EXPECT_TRUE(fresh) << colour.toStdString() << " is also " << same->second.toStdString() << "'s";
        int patches = 0;
        for (const QString& group : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            for (const QString& file : QDir(folder + QLatin1Char('/') + group).entryList({QStringLiteral("*.xml")})) {
                EXPECT_EQ(patchFamilyColor(folder + QLatin1Char('/') + group + QLatin1Char('/') + file), colour)
                    << file.toStdString();
                ++patches;
            }
        }
        EXPECT_GT(patches, 0);
    }
}

} // namespace defaultpianotest
