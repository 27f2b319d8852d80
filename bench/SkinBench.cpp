// The skin's frame time while a fader moves, offscreen with Qt Quick's
// software renderer (what a headless run and the offscreen tests use; a
// desktop's OpenGL renderer is faster), the process pinned to one core.
//
// The program's client to its control layer with 32 instrument channels;
// the repository's skin on the service object, as the main window shows it.
// One frame: one channel's volume moves a step (the fader a user drags),
// every channel's two meters take a new level (the mixer's idle tick), and
// the scene is polished, synchronised and rendered (grabWindow draws the
// whole frame synchronously). Target: 60 frames per second, a frame within
// 16.7 ms.
//
// - BM_MixerOf32StripsAllVisible: the mixer screen alone, wide enough that
//   all 32 strips exist and are drawn (2,700 x 330 pixels);
// - BM_MainWindowSceneWith32Channels: the whole main scene at the window's
//   1024 x 780 (the strips the mixer shows, the rest scrolled away).
// - BM_PositionReadoutAndPlayLineWith32Channels: the same scene on the Play
//   view with a four-bar clip that plays; one frame: the song's position
//   moves a 60th of a second at 120 beats a minute, through the readout
//   the arranger writes (its text changes once a beat) and the clip's play
//   position (the play line moves; the program moves it 25 times a second,
//   here every frame). The cost is the frame's time over that of a still
//   frame of the same scene (measured first, 600 frames); target: under
//   1 ms.
// - BM_ArrangerScrollAndPlayLinesWith32ChannelsAnd64Bars: the same scene on
//   the Play view with 32 rows of clips 64 bars long, each playing; one
//   frame: the arranger scrolled 8 pixels across (a wheel turned or a
//   scroll bar dragged; back again at the end) and every clip's play
//   position moved a 60th of a second at 120 beats a minute. The cost is
//   the frame's time over that of a still frame of the same scene;
//   target: under 1 ms.
// Counters: the median, 95th percentile and worst frame in ms, the frames
// per second the slowest 5 % of frames allow (the 95th percentile's rate:
// a rate holds only where the slow frames keep it; target 60), and the
// first frame (the scene graph built and everything drawn; later frames
// repaint what changed, as the software renderer does on screen too).
#include "VEXAClient.h"
#include "gui/QmlTypes.h"

#include "Arranger/SongArrangerController.h"
#include "Arranger/SongPosition.h"
#include "Clips/ClipController.h"
#include "Clips/ClipFactory.h"
#include "Support/PropertyValues.h"
#include "gui/ScriptRoot.h"

#include "Mixer/MixerController.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/MeterTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <sched.h>

namespace {

constexpr int kChannels = 32;
constexpr int kFrames = 600;

/// The client's mixer with its channels, and the skin on a service object.
class SkinRig
{
public:
    /// What changes from frame to frame.
    enum class Motion
    {
        /// One fader and every meter.
        FaderAndMeters,
        /// Nothing.
        Still,
        /// The song's position: the readout and the play line.
        PositionAndPlayLine,
        /// The arranger scrolled across and every clip's play line.
        ScrollAndPlayLines,
    };

    /// What the Play view shows.
    enum class Song
    {
        /// No clip.
        Empty,
        /// A four-bar clip that plays.
        OnePlayingClip,
        /// A row of 64 bars per channel, every clip playing.
        RowsOf64Bars,
    };

    /// With a song, the scene shows the Play view with it.
    SkinRig(const char* page, QSize size, Song song = Song::Empty)
    {
        m_client = new VEXAClient(nullptr, nullptr, m_map.get(), &m_undo);
        m_client->initControlLayer();
        for (int i = 0; i < kChannels; ++i)
            m_channels << m_client->mixerController()->addChannel();
        if (song == Song::OnePlayingClip)
            makePlayingClip();
        else if (song == Song::RowsOf64Bars)
            makeRows();
        m_service = std::make_unique<ScriptRoot>(m_map.get(), nullptr, nullptr);
        m_service->setUndoManager(&m_undo);
        m_view = std::make_unique<QQuickView>();
        m_view->engine()->rootContext()->setContextProperty(QStringLiteral("VEXA"), m_service.get());
        m_view->setResizeMode(QQuickView::SizeRootObjectToView);
        m_view->resize(size);
        m_view->setSource(QUrl::fromLocalFile(QStringLiteral(VARNEL_SOURCE_CONTENT "/UI/AppSkin/") + page));
        m_view->show();
        for (const QString& channel : m_channels) {
            m_meters.push_back(meter(channel, "VolumeLeft"));
            m_meters.push_back(meter(channel, "VolumeRight"));
        }
        // The first strip's fader: on screen in both views.
        m_fader = qobject_cast<NormalizedFloatTranslator*>(state(m_channels.first(), "Volume")->translator());
    }
    ~SkinRig()
    {
        m_view.reset();
        m_service.reset();
        m_held.clear();
        delete m_client;
    }

    bool ready() const { return m_view->status() == QQuickView::Ready && m_fader && m_meters.size() == 2 * kChannels; }

    /// The strips that exist in the scene (a list makes only those it shows).
    int strips() const
    {
        int count = 0;
        std::vector<QQuickItem*> pending{m_view->rootObject()};
        while (!pending.empty()) {
            QQuickItem* item = pending.back();
            pending.pop_back();
            count += item->objectName().startsWith(QStringLiteral("strip:")) ? 1 : 0;
            for (QQuickItem* child : item->childItems())
                pending.push_back(child);
        }
        return count;
    }

    /// The play line is on screen (the Play view shows the playing clip).
    bool showsPlayLine() const
    {
        const QString name = QStringLiteral("playLine:") + m_clipId;
        std::vector<QQuickItem*> pending{m_view->rootObject()};
        while (!pending.empty()) {
            QQuickItem* item = pending.back();
            pending.pop_back();
            if (item->objectName() == name)
                return item->isVisible();
            for (QQuickItem* child : item->childItems())
                pending.push_back(child);
        }
        return false;
    }

    /// One frame; its time in ms.
    double frame(int n, Motion motion = Motion::FaderAndMeters)
    {
        QElapsedTimer clock;
        clock.start();
        if (motion == Motion::FaderAndMeters) {
            // A drag up and down over 120 frames, in one-pixel steps of a
            // 114-pixel travel.
            const int phase = n % 120;
            m_fader->setValue(0.2f + float(phase < 60 ? phase : 120 - phase) / 114.0f, 0, 0);
            for (size_t i = 0; i < m_meters.size(); ++i)
                m_meters[i]->setValue(0.5f + 0.45f * float(std::sin(0.21 * n + 0.7 * double(i))), 0, 0);
        } else if (motion == Motion::PositionAndPlayLine) {
            // 120 beats a minute at 60 frames a second.
            const double beats = n / 30.0;
            m_readout->show(beats, kBar, kBar, true);
            controllers::setNumber(m_playPosition.get(), std::fmod(beats, kClipBeats));
        } else if (motion == Motion::ScrollAndPlayLines) {
            const double range = m_frame->property("contentWidth").toDouble() - m_frame->width();
            const double steps = std::floor(range / kScrollStep);
            const double step = std::fmod(double(n), 2.0 * steps);
            m_frame->setProperty("contentX", kScrollStep * (step < steps ? step : 2.0 * steps - step));
            const double beats = n / 30.0;
            for (const qel::refptr<Property>& position : m_playPositions)
                controllers::setNumber(position.get(), std::fmod(beats, kRowBeats));
        }
        QCoreApplication::processEvents();
        const QImage image = m_view->grabWindow();
        benchmark::DoNotOptimize(image.constBits());
        return double(clock.nsecsElapsed()) / 1e6;
    }

    /// The arranger's scrolled view, once the Play view shows it; the
    /// clips' boxes the view shows.
    bool findArranger()
    {
        m_frame = findItem(QStringLiteral("arrangerFrame"));
        return m_frame != nullptr;
    }
    int boxesShown() const
    {
        int count = 0;
        std::vector<QQuickItem*> pending{m_view->rootObject()};
        while (!pending.empty()) {
            QQuickItem* item = pending.back();
            pending.pop_back();
            count += item->objectName().startsWith(QStringLiteral("clip:")) && item->isVisible() ? 1 : 0;
            for (QQuickItem* child : item->childItems())
                pending.push_back(child);
        }
        return count;
    }
    double contentWidth() const { return m_frame ? m_frame->property("contentWidth").toDouble() : 0.0; }

private:
    static constexpr double kBar = 4.0;
    static constexpr double kClipBeats = 4 * kBar;
    static constexpr double kRowBeats = 64 * kBar;
    /// Pixels the arranger scrolls in a frame.
    static constexpr double kScrollStep = 8.0;

    QQuickItem* findItem(const QString& name) const
    {
        std::vector<QQuickItem*> pending{m_view->rootObject()};
        while (!pending.empty()) {
            QQuickItem* item = pending.back();
            pending.pop_back();
            if (item->objectName() == name)
                return item;
            for (QQuickItem* child : item->childItems())
                pending.push_back(child);
        }
        return nullptr;
    }

    /// The Play view, and on it one clip 64 bars long in each of 32 rows,
    /// each on its channel's instrument and playing from its start.
    void makeRows()
    {
        m_held.push_back(m_map->createProperty("/Client/GUI/ViewSpace",
                                               IntegerTranslator::createInitialState(2, INT_MIN, INT_MAX), true));
        SongArrangerController* arranger = m_client->arrangerController();
        const double rowHeight = controllers::number(m_map->property("/Client/Arranger/DefaultClipHeight").get());
        for (int row = 0; row < kChannels; ++row) {
            ClipController* clip = arranger->clipFactory()->createClip(QStringLiteral("DSPClip"));
            if (!clip)
                return;
            const std::string path = clip->path() + "/";
            controllers::setNumber(m_map->property(path + "Length").get(), kRowBeats);
            controllers::setNumber(m_map->property(path + "LoopedLength").get(), kRowBeats);
            controllers::setNumber(m_map->property(path + "LocalYPosition").get(), row * rowHeight);
            controllers::setText(m_map->property(path + "InstrumentId").get(),
                                 controllers::text(m_map->property(("/Client/Mixer/" + m_channels[row] + "/Instrument1")
                                                                        .toStdString())
                                                       .get()));
            controllers::setListIndex(m_map->property(path + "PlayStatus").get(), 5);
            m_playPositions.push_back(m_map->property(path + "PlayPosition"));
            controllers::setNumber(m_playPositions.back().get(), 0.0);
        }
    }

    /// The Play view, and on it a clip four bars long that plays from its
    /// start, as the arranger's idle pass shows a playing clip.
    void makePlayingClip()
    {
        m_held.push_back(m_map->createProperty("/Client/GUI/ViewSpace",
                                               IntegerTranslator::createInitialState(2, INT_MIN, INT_MAX), true));
        SongArrangerController* arranger = m_client->arrangerController();
        ClipController* clip = arranger->clipFactory()->createClip(QStringLiteral("DSPClip"));
        if (!clip)
            return;
        m_clipId = QString::fromStdString(clip->name());
        const std::string path = clip->path() + "/";
        controllers::setNumber(m_map->property(path + "LoopedLength").get(), kClipBeats);
        controllers::setListIndex(m_map->property(path + "PlayStatus").get(), 5);
        m_playPosition = m_map->property(path + "PlayPosition");
        controllers::setNumber(m_playPosition.get(), 0.0);
        m_readout = std::make_unique<SongPositionReadout>(m_map->property("/Client/Arranger/SongPosition").get());
    }

    Property* state(const QString& channel, const char* name)
    {
        m_held.push_back(m_map->getProperty(QStringLiteral("/Client/Mixer/%1/%2").arg(channel, name).toUtf8().constData()));
        return m_held.back().get();
    }
    MeterTranslator* meter(const QString& channel, const char* name)
    {
        return qobject_cast<MeterTranslator*>(state(channel, name)->translator());
    }

    qel::refptr<TranslatorFactory> m_factory{new TranslatorFactory};
    qel::refptr<StateMap> m_map{new StateMap(m_factory.get())};
    UndoManager m_undo;
    VEXAClient* m_client = nullptr;
    QStringList m_channels;
    std::unique_ptr<ScriptRoot> m_service;
    std::unique_ptr<QQuickView> m_view;
    std::vector<qel::refptr<Property>> m_held;
    std::vector<MeterTranslator*> m_meters;
    NormalizedFloatTranslator* m_fader = nullptr;
    QString m_clipId;
    qel::refptr<Property> m_playPosition;
    std::unique_ptr<SongPositionReadout> m_readout;
    std::vector<qel::refptr<Property>> m_playPositions;
    QQuickItem* m_frame = nullptr;
};

double percentile(std::vector<double> times, double share)
{
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, size_t(share * double(times.size())))];
}

void runFrames(benchmark::State& state, const char* page, QSize size)
{
    SkinRig rig(page, size);
    if (!rig.ready()) {
        state.SkipWithError("the skin did not load");
        return;
    }
    // The first frame builds the scene graph and draws everything; the
    // software renderer then repaints only what changed.
    const double first = rig.frame(0);
    for (int n = 1; n < 10; ++n)
        rig.frame(n);
    std::vector<double> times;
    times.reserve(kFrames);
    int n = 0;
    for (auto _ : state) {
        const double ms = rig.frame(n++);
        times.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    const double median = percentile(times, 0.5);
    const double p95 = percentile(times, 0.95);
    state.counters["medianMs"] = median;
    state.counters["p95Ms"] = p95;
    state.counters["worstMs"] = *std::max_element(times.begin(), times.end());
    state.counters["fps"] = 1000.0 / p95;
    state.counters["firstFrameMs"] = first;
    std::printf("%s, %dx%d, %d strips drawn: first frame %.2f ms; then %d frames, median %.2f ms, 95%% %.2f ms, "
                "worst %.2f ms; %.0f frames per second by the slowest 5 %% (target 60)\n",
                page, size.width(), size.height(), rig.strips(), first, int(times.size()), median, p95,
                *std::max_element(times.begin(), times.end()), 1000.0 / p95);
}

void BM_MixerOf32StripsAllVisible(benchmark::State& state)
{
    // 32 strips of 78 pixels, 3 apart, and the panel's margins.
    runFrames(state, "Screens/Mixer.qml", QSize(2700, 330));
}
BENCHMARK(BM_MixerOf32StripsAllVisible)->UseManualTime()->Iterations(kFrames)->Unit(benchmark::kMillisecond);

void BM_MainWindowSceneWith32Channels(benchmark::State& state)
{
    runFrames(state, "Main.qml", QSize(1024, 780));
}
BENCHMARK(BM_MainWindowSceneWith32Channels)->UseManualTime()->Iterations(kFrames)->Unit(benchmark::kMillisecond);

/// A moving frame's cost: `motion` timed frame by frame after a still
/// run of as many frames, against which its cost is counted.
struct MotionCost
{
    std::vector<double> times;
    double median = 0, stillMedian = 0, p95 = 0, stillP95 = 0, worst = 0;
};

MotionCost timeMotion(benchmark::State& state, SkinRig& rig, SkinRig::Motion motion)
{
    for (int n = 0; n < 10; ++n)
        rig.frame(n, SkinRig::Motion::Still);
    std::vector<double> still;
    still.reserve(kFrames);
    for (int n = 0; n < kFrames; ++n)
        still.push_back(rig.frame(n, SkinRig::Motion::Still));
    MotionCost cost;
    cost.times.reserve(kFrames);
    int n = 0;
    for (auto _ : state) {
        const double ms = rig.frame(n++, motion);
        cost.times.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    cost.median = percentile(cost.times, 0.5);
    cost.stillMedian = percentile(still, 0.5);
    cost.p95 = percentile(cost.times, 0.95);
    cost.stillP95 = percentile(still, 0.95);
    cost.worst = *std::max_element(cost.times.begin(), cost.times.end());
    state.counters["medianMs"] = cost.median;
    state.counters["p95Ms"] = cost.p95;
    state.counters["stillMedianMs"] = cost.stillMedian;
    state.counters["costMs"] = cost.median - cost.stillMedian;
    state.counters["p95CostMs"] = cost.p95 - cost.stillP95;
    return cost;
}

void BM_PositionReadoutAndPlayLineWith32Channels(benchmark::State& state)
{
    SkinRig rig("Main.qml", QSize(1024, 780), SkinRig::Song::OnePlayingClip);
    if (!rig.ready() || !rig.showsPlayLine()) {
        state.SkipWithError("the Play view shows no playing clip");
        return;
    }
    const MotionCost c = timeMotion(state, rig, SkinRig::Motion::PositionAndPlayLine);
    std::printf("Main.qml, 1024x780, Play view, 32 channels, position at 120 beats a minute, 60 frames a second: "
                "%d frames, median %.3f ms (still %.3f ms, cost %.3f ms; target under 1 ms), 95%% %.3f ms (still %.3f ms), "
                "worst %.3f ms\n",
                int(c.times.size()), c.median, c.stillMedian, c.median - c.stillMedian, c.p95, c.stillP95, c.worst);
}
BENCHMARK(BM_PositionReadoutAndPlayLineWith32Channels)
    ->UseManualTime()
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);

void BM_ArrangerScrollAndPlayLinesWith32ChannelsAnd64Bars(benchmark::State& state)
{
    SkinRig rig("Main.qml", QSize(1024, 780), SkinRig::Song::RowsOf64Bars);
    if (!rig.ready() || !rig.findArranger()) {
        state.SkipWithError("the Play view shows no arranger");
        return;
    }
    const MotionCost c = timeMotion(state, rig, SkinRig::Motion::ScrollAndPlayLines);
    std::printf("Main.qml, 1024x780, Play view, 32 channels, 32 rows of 64 bars (%.0f pixels across) all playing, "
                "%d boxes shown, scrolled 8 pixels a frame, 60 frames a second: %d frames, median %.3f ms (still "
                "%.3f ms, cost %.3f ms), 95%% %.3f ms (still %.3f ms), worst %.3f ms\n",
                rig.contentWidth(), rig.boxesShown(), int(c.times.size()), c.median, c.stillMedian,
                c.median - c.stillMedian, c.p95, c.stillP95, c.worst);
}
BENCHMARK(BM_ArrangerScrollAndPlayLinesWith32ChannelsAnd64Bars)
    ->UseManualTime()
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);

/// The process on the first core it may use: "one core" as the target says.
void pinToOneCore()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            std::printf("Pinned to CPU %d\n", cpu);
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    pinToOneCore();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QSG_RENDER_LOOP", "basic");
    qputenv("QML_DISABLE_DISK_CACHE", "1");
    // The main scene's models are widgets-side objects (the program runs a
    // QApplication): a QGuiApplication crashes the whole-window case.
    QApplication app(argc, argv);
    registerQmlTypes();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
