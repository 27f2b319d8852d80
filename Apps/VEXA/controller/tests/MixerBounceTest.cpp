// The export by instrument against the mixer node: one stem per visible
// channel, named after its instrument, each bounced with the channel soloed
// through the node's own solo logic, and the user's solo settings back
// afterwards. The song engine is the bounce tests' (VEXAPlaybackTest/
// BounceRig.h); the test thread is the GUI thread, whose idle work a timer
// runs while the export waits in its own event loop.

#include "ControllersTest/TestInstruments.h"

#include "Instruments/InstrumentController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Mixer/MixerController.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "VEXAPlaybackTest/BounceRig.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/TempDir.h"
#include "vexaDSPFactory/vexaDSPFactory.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

namespace mixerBounceTest {

using namespace bouncetest;

class Directory : public BouncePresenter
{
public:
    explicit Directory(const QString& path) : m_path(path) {}
    QString askOutputFile(const QString&, const QString&, const QString&) override { return QString(); }
    QString askOutputDirectory(const QString&, const QString&) override { return m_path; }

private:
    QString m_path;
};

/// 0.25..1.0, 1.0..2.0 and 1.5..2.5 beats of the 4-beat song.
const ClipEvent kNotes[] = {bounceNote(0.25, 1.0, 60), bounceNote(1.0, 2.0, 64), bounceNote(1.5, 2.5, 67)};
/// Frames of one beat at 120 BPM.
constexpr int kBeat = kRate / 2;

TEST(MixerBounce, ExportByInstrumentSolosEachVisibleChannelThroughTheMixerNode)
{
    varnel::test::TempDir dir;
    SongEngine engine(SongEngine::MixerNode::Outside);
    engine.selectSong(4.0);
    qel::refptr<vexaDSPFactory> dsps(new vexaDSPFactory);
    UndoManager undo;
    qel::refptr<InstrumentControllerManager> instruments(new InstrumentControllerManager(
        engine.conductor.get(), dsps.get(), &undo, &engine.client, "Instruments", engine.map.get()));
    qel::refptr<MixerController> mixer(new MixerController(engine.mixer.get(), instruments.get(), &undo,
                                                           engine.conductor.get(), &engine.client, "Mixer",
                                                           engine.map.get(), 1));
    Directory presenter(dir.path());
    engine.makeController(&presenter, mixer.get());

    // Two pianos and an instrument without a name, each on its channel.
    QStringList channels;
    for (int i = 0; i < 3; ++i) {
        const QString id = instruments->createInstrumentOfType("TestNotes");
        controllers::setText(engine.map->property("/Client/Instruments/" + id.toStdString() + "/DisplayName").get(),
                             i < 2 ? "Piano" : "");
        channels << mixer->addChannelForInstrument(id);
        engine.addClip(instruments->instrumentController(id)->dsp(), {kNotes[i]});
    }
    ASSERT_EQ(controllers::entries(engine.map->property("/Client/Mixer/Channels").get()), channels);
    const auto solo = [&](int i) { return engine.map->property("/Client/Mixer/" + channels[i].toStdString() + "/Solo"); };
    // A solo the user switched on and off again leaves no trace.
    controllers::setOn(solo(1).get(), true);
    controllers::setOn(solo(1).get(), false);

    QTimer idle;
    idle.setInterval(1);
    QObject::connect(&idle, &QTimer::timeout, [&] {
        engine.idle();
        mixer->idle();
    });
    idle.start();
    const auto bounceSwitch = [&](const char* name) {
        return engine.map->property(std::string("/Client/BounceController/") + name);
    };
    controllers::setOn(bounceSwitch("StartExportByInstrument").get(), true);
    EXPECT_FALSE(controllers::isOn(bounceSwitch("IsExportingByInstrument").get()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(controllers::isOn(solo(i).get())) << "solo back off on " << i;
        EXPECT_FALSE(controllers::isOn(
            engine.map->property("/Client/Mixer/" + channels[i].toStdString() + "/MutedByVolume").get()));
    }

    const QStringList folders = QDir(dir.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(folders.size(), 1);
    const QString stems = dir.filePath(folders[0]);
    EXPECT_EQ(QDir(stems).entryList({"*.wav"}, QDir::Files), (QStringList{"1.wav", "Piano1.wav", "Piano2.wav"}));

    // The mix of the same song, bounced the same way.
    controllers::setText(bounceSwitch("OutputFileName").get(), dir.filePath("mix.wav"));
    controllers::setOn(bounceSwitch("StartBouncing").get(), true);
    varnel::test::processEventsUntil([&] { return controllers::isOn(bounceSwitch("IsBouncing").get()); });
    varnel::test::processEventsUntil([&] { return !controllers::isOn(bounceSwitch("IsBouncing").get()); });
    const Audio mix = readWav(dir.filePath("mix.wav"));
    ASSERT_EQ(mix.frames(), kLoopFrames);

    // Each stem holds its own note only, and together they are the mix.
    std::vector<float> sum(size_t(kLoopFrames), 0.0f);
    const char* files[] = {"Piano1.wav", "Piano2.wav", "1.wav"};
    for (int i = 0; i < 3; ++i) {
        const Audio stem = readWav(stems + "/" + files[i]);
        ASSERT_EQ(stem.frames(), kLoopFrames) << files[i];
        const int from = int(kNotes[i].time * kBeat);
        const int to = int(kNotes[i].endTime * kBeat);
        float inside = 0.0f;
        float before = 0.0f;
        for (int f = 0; f < kLoopFrames; ++f) {
            const float sample = stem.left[size_t(f)];
            sum[size_t(f)] += sample;
            if (f < from)
                before = std::max(before, std::abs(sample));
            else if (f < to)
                inside = std::max(inside, std::abs(sample));
        }
        EXPECT_GT(inside, 0.2f) << files[i] << " holds its note";
        EXPECT_LT(before, 1e-4f) << files[i] << " holds no other channel before its note";
    }
    float worst = 0.0f;
    for (int f = 0; f < kLoopFrames; ++f)
        worst = std::max(worst, std::abs(sum[size_t(f)] - mix.left[size_t(f)]));
    EXPECT_LE(worst, 4.0f / 32768.0f) << "the stems sum to the mix";

    idle.stop();
    engine.controller = nullptr;
    mixer = nullptr;
    instruments = nullptr;
}

} // namespace mixerBounceTest
