// The program's default instrument as a user first hears it: the instrument
// file from the factory content the build packs beside the program, created
// by the Instruments node with the synth plug-in the build places beside the
// program, put on a mixer channel, played by a clip, bounced to a file and
// measured.

#include "Instruments/InstrumentController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Mixer/MixerController.h"
#include "ProgramConstants.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "VEXAPlaybackTest/BounceRig.h"

#include "PeriodOf.h"
#include "SynthChannels.h"

#include "TestSupport/TempDir.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"
#include "vexaDSPFactory/vexaDSPFactory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cmath>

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

    SongEngine engine(SongEngine::MixerNode::Outside);
    engine.selectSong(4.0);
    apptest::SynthChannels channels(engine);
    qel::refptr<InstrumentControllerManager>& instruments = channels.instruments;
    qel::refptr<MixerController>& mixer = channels.mixer;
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
    for (int i = 0; i < 10000 && !controllers::isOn(bounceSwitch("IsBouncing").get()); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    for (int i = 0; i < 10000 && controllers::isOn(bounceSwitch("IsBouncing").get()); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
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

    engine.controller = nullptr;
    mixer = nullptr;
    piano = nullptr;
    instruments = nullptr;
}

} // namespace defaultpianotest
