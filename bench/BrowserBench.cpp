// The patch browser and the pop-ups, in-process on the offscreen platform
// with Qt Quick's software renderer. Run it on one core
// (taskset -c 0 bin/BrowserBench). What it shows:
// - ScanLibrary: a full scan of 2,000 patch files in 100 folders (10
//   categories of 10 groups of 20) from a mounted content container, as a
//   rescan does (target under 300 ms);
// - PopupFirstFrame: a pop-up dialog made over a view, its document loaded
//   and sized, until its first frame is rendered (target under 150 ms).
//
//   BrowserBench [benchmark options]
#include "gui/BrowserController.h"
#include "gui/QelDeclarativeDialog.h"
#include "gui/QmlTypes.h"
#include "gui/ScriptRoot.h"
#include "gui/VEXADeclarativeView.h"

#include "ContainerBuilder.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/TranslatorFactory.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QByteArray patchFile(int n)
{
    return QString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<instrument name=\"Patch %1\">"
                   "<dsp type=\"Plexa\"><content path=\"Bank\"/><patch name=\"P%1\"/></dsp>"
                   "<vfs name=\"Core\" sortIndex=\"%2\" url=\"\"/>"
                   "<attribute name=\"PatchNumber\">%3</attribute></instrument>\n")
        .arg(n)
        .arg(n % 13)
        .arg(n % 40)
        .toUtf8();
}

void BM_ScanLibrary(benchmark::State& state)
{
    QTemporaryDir dir;
    vfstest::ContainerBuilder files;
    int n = 0;
    for (int c = 0; c < 10; ++c) {
        const QString category = QString("%1 Category %2").arg(c + 1, 2, 10, QChar('0')).arg(c);
        files.add(QString("Instrument/Patches/%1/Icon.png").arg(category), "png");
        files.add(QString("Instrument/Patches/%1/fc_3A7BD5").arg(category), "");
        for (int g = 0; g < 10; ++g)
            for (int p = 0; p < 20; ++p, ++n)
                files.add(QString("Instrument/Patches/%1/Group %2/Patch %3.xml").arg(category).arg(g).arg(n),
                          patchFile(n));
    }
    const QString container = dir.filePath("Library.vfsb");
    files.write(container);
    qel::refptr<qelVfs> vfs(new qelVfs);
    vfs->addContainer(container);
    qelVfsFileEngineHandler access(vfs.get());
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(translators.get()));
    StateNode client(nullptr, "Client", map.get(), false);
    StateNode gui(&client, "GUI", map.get(), true);
    qel::refptr<BrowserController> browser(
        new BrowserController(&gui, "Browser", map.get(), vfs.get(), "vfs:/Instrument/Patches/"));
    int patches = 0;
    for (auto _ : state) {
        browser->scan(browser->rootFolder());
        patches = 0;
        for (const auto& category : browser->model()->root().children)
            for (const auto& group : category->children)
                patches += int(group->children.size());
    }
    state.counters["patches"] = patches;
    if (patches != 2000)
        state.SkipWithError("the scan did not find every patch");
}
BENCHMARK(BM_ScanLibrary)->Unit(benchmark::kMillisecond);

void BM_PopupFirstFrame(benchmark::State& state)
{
    registerQmlTypes();
    QTemporaryDir skin;
    QFile document(skin.filePath("Dialog.qml"));
    document.open(QIODevice::WriteOnly);
    document.write("import QtQuick 2.15\nRectangle { color: \"orange\"\n"
                   "Column { Repeater { model: 8; Text { text: \"Entry \" + index } } }\n"
                   "Component.onCompleted: GUI.resize(200, 240) }\n");
    document.close();
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(translators.get()));
    ScriptRoot root(map.get(), nullptr, nullptr);
    root.setSkinRoot(QUrl::fromLocalFile(skin.path()));
    VEXADeclarativeView view(nullptr);
    view.resize(800, 600);
    view.show();
    QCoreApplication::processEvents();
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        auto* dialog = new QelDeclarativeDialog(&view, &root, nullptr, QUrl("/Dialog.qml"), true);
        bool rendered = false;
        QObject::connect(dialog->view()->quickWindow(), &QQuickWindow::afterRendering, dialog,
                         [&rendered] { rendered = true; }, Qt::DirectConnection);
        while (!rendered && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        if (!rendered)
            state.SkipWithError("no frame");
        delete dialog;
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_PopupFirstFrame)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QML_DISABLE_DISK_CACHE", "1");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
