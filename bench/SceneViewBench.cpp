// The scene view item over 1,000 model items (40 x 25 boxes of 80 x 40
// every 100 x 60) in a 400 x 300 scrolling frame, in-process on the
// offscreen platform with Qt Quick's software renderer. Run it on one core
// (taskset -c 0 bin/SceneViewBench). What it shows:
// - OnViewChanged: one recomputation of the shown set with nothing to do
//   (target under 1 ms);
// - ScrollInsideCache: a scroll step that stays inside the cache rectangle
//   ("createdPerStep" and "recomputed" must be 0);
// - ScrollAcrossCache: 100-pixel steps down the whole grid and back, which
//   leave the cache rectangle every third step (instances made per step);
// - Scroll60fps: 10 s of scrolling at 60 frames per second, each frame a
//   scroll step and a full render: "missedFrames" counts frames whose work
//   took longer than 1/60 s (target 0), beside the longest and mean frame.
//
//   SceneViewBench [benchmark options]
#include "SceneRig.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QQmlContext>
#include <QQuickView>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

namespace {

using scenetest::GridModel;

/// The test page on a window of its own, with the grid as its model.
struct Page
{
    Page()
    {
        registerQmlTypes();
        window.rootContext()->setContextProperty(QStringLiteral("gridModel"), &model);
        window.setSource(QUrl::fromLocalFile(QStringLiteral(SCENE_TEST_PAGE)));
        window.show();
        QCoreApplication::processEvents();
        QQuickItem* root = window.rootObject();
        frame = root ? root->findChild<QQuickItem*>(QStringLiteral("frame")) : nullptr;
        view = root ? root->findChild<DeclarativeSceneView*>(QStringLiteral("view")) : nullptr;
    }
    int made() const { return window.rootObject()->property("made").toInt(); }
    void scrollTo(double y) { frame->setProperty("contentY", y); }

    GridModel model{40, 25};
    QQuickView window;
    QQuickItem* frame = nullptr;
    DeclarativeSceneView* view = nullptr;
};

/// The page, or null (the benchmark skipped) when it did not load.
std::unique_ptr<Page> openPage(benchmark::State& state)
{
    auto page = std::make_unique<Page>();
    if (page->frame && page->view)
        return page;
    state.SkipWithError("the page did not load");
    return nullptr;
}

void BM_OnViewChanged(benchmark::State& state)
{
    const std::unique_ptr<Page> opened = openPage(state);
    if (!opened)
        return;
    Page& page = *opened;
    const int made = page.made();
    for (auto _ : state)
        page.view->onViewChanged();
    state.counters["shown"] = page.view->shownCount();
    state.counters["created"] = page.made() - made;
}
BENCHMARK(BM_OnViewChanged)->Unit(benchmark::kMicrosecond);

void BM_ScrollInsideCache(benchmark::State& state)
{
    const std::unique_ptr<Page> opened = openPage(state);
    if (!opened)
        return;
    Page& page = *opened;
    const int made = page.made();
    const QRectF cache = page.view->cacheRect();
    int steps = 0;
    for (auto _ : state) {
        // 0, 10, ... 140 and back: the visible area stays in the cache rectangle.
        page.scrollTo(10.0 * (steps % 15));
        ++steps;
    }
    state.counters["createdPerStep"] = double(page.made() - made) / steps;
    // The cache rectangle moves only when the shown set is recomputed.
    state.counters["recomputed"] = page.view->cacheRect() == cache ? 0.0 : 1.0;
}
BENCHMARK(BM_ScrollInsideCache)->Unit(benchmark::kMicrosecond);

void BM_ScrollAcrossCache(benchmark::State& state)
{
    const std::unique_ptr<Page> opened = openPage(state);
    if (!opened)
        return;
    Page& page = *opened;
    const int made = page.made();
    int steps = 0;
    for (auto _ : state) {
        // Down to 1200 and back up in 100-pixel steps.
        const int phase = steps % 24;
        page.scrollTo(100.0 * (phase <= 12 ? phase : 24 - phase));
        ++steps;
    }
    state.counters["createdPerStep"] = double(page.made() - made) / steps;
    state.counters["shown"] = page.view->shownCount();
}
BENCHMARK(BM_ScrollAcrossCache)->Unit(benchmark::kMicrosecond);

void BM_Scroll60fps(benchmark::State& state)
{
    constexpr int kFrames = 600;          // 10 s at 60 frames per second
    constexpr double kFrameMs = 1000.0 / 60.0;
    constexpr double kPixelsPerFrame = 4.0; // the grid's height down and back in 10 s
    const std::unique_ptr<Page> opened = openPage(state);
    if (!opened)
        return;
    Page& page = *opened;
    for (auto _ : state) {
        int missed = 0;
        double longest = 0.0;
        double total = 0.0;
        const int made = page.made();
        QElapsedTimer clock;
        for (int f = 0; f < kFrames; ++f) {
            const int phase = f % 600;
            const double y = kPixelsPerFrame * (phase < 300 ? phase : 600 - phase);
            clock.start();
            page.scrollTo(y);
            // A full frame: polish, sync and render, read back.
            const QImage image = page.window.grabWindow();
            const double ms = clock.nsecsElapsed() / 1e6;
            benchmark::DoNotOptimize(image.constBits());
            missed += ms > kFrameMs ? 1 : 0;
            longest = std::max(longest, ms);
            total += ms;
        }
        state.SetIterationTime(total / 1000.0);
        state.counters["missedFrames"] = missed;
        state.counters["longestFrameMs"] = longest;
        state.counters["meanFrameMs"] = total / kFrames;
        state.counters["createdPerFrame"] = double(page.made() - made) / kFrames;
    }
}
BENCHMARK(BM_Scroll60fps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QML_DISABLE_DISK_CACHE", "1");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
