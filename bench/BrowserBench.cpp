// The patch browser, in-process on the offscreen platform with Qt Quick's
// software renderer. Run it on one core (taskset -c 0 bin/BrowserBench).
// Both cases use one library of 2,000 patch files in 100 folders (10
// categories of 10 groups of 20) in a mounted content container.
// - ScanLibrary: a full scan of the library, as a rescan does (target under
//   300 ms);
// - BrowserFirstFrame: the program's browser (the skin's Choose view, the
//   sound library over the scanned library's model, at the main window's
//   1024 x 780) made, its document loaded, until its first frame is drawn
//   (target under 150 ms);
// - BrowserNextCategory: a step to the next category (the wheel's turn: the
//   category's groups and its first group's sounds shown) until the frame
//   that shows it is drawn (a frame within 16.7 ms).
//
//   BrowserBench [benchmark options]
#include "gui/BrowserController.h"
#include "gui/QmlTypes.h"
#include "gui/ScriptRoot.h"

#include "ContainerBuilder.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/TranslatorFactory.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsDeclarativeNetworkAccessManagerFactory.h"
#include "qelVfs/qelVfsFileEngineHandler.h"

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

/// A category's icon: a small PNG, as the library's are.
QByteArray iconFile()
{
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(QColor(58, 123, 213));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    icon.save(&buffer, "PNG");
    return bytes;
}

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

/// The library's container, mounted, and the browser node over it.
class Library
{
public:
    Library()
    {
        vfstest::ContainerBuilder files;
        int n = 0;
        for (int c = 0; c < 10; ++c) {
            const QString category = QString("%1 Category %2").arg(c + 1, 2, 10, QChar('0')).arg(c);
            files.add(QString("Instrument/Patches/%1/Icon.png").arg(category), iconFile());
            files.add(QString("Instrument/Patches/%1/fc_3A7BD5").arg(category), "");
            for (int g = 0; g < 10; ++g)
                for (int p = 0; p < 20; ++p, ++n)
                    files.add(QString("Instrument/Patches/%1/Group %2/Patch %3.xml").arg(category).arg(g).arg(n),
                              patchFile(n));
        }
        const QString container = m_dir.filePath("Library.vfsb");
        files.write(container);
        m_vfs->addContainer(container);
        m_access = std::make_unique<qelVfsFileEngineHandler>(m_vfs.get());
        // The category icons load through "vfs:" addresses, as the
        // program's views load them.
        network = std::make_unique<qelVfsDeclarativeNetworkAccessManagerFactory>(m_vfs.get());
        browser = new BrowserController(&m_gui, "Browser", map.get(), m_vfs.get(), "vfs:/Instrument/Patches/");
    }

    /// The patches the last scan found.
    int patches()
    {
        int count = 0;
        for (const auto& category : browser->model()->root().children)
            for (const auto& group : category->children)
                count += int(group->children.size());
        return count;
    }

    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(translators.get())};
    std::unique_ptr<qelVfsDeclarativeNetworkAccessManagerFactory> network;

private:
    QTemporaryDir m_dir;
    qel::refptr<qelVfs> m_vfs{new qelVfs};
    std::unique_ptr<qelVfsFileEngineHandler> m_access;
    StateNode m_client{nullptr, "Client", map.get(), false};
    StateNode m_gui{&m_client, "GUI", map.get(), true};

public:
    qel::refptr<BrowserController> browser;
};

void BM_ScanLibrary(benchmark::State& state)
{
    Library library;
    for (auto _ : state)
        library.browser->scan(library.browser->rootFolder());
    state.counters["patches"] = library.patches();
    if (library.patches() != 2000)
        state.SkipWithError("the scan did not find every patch");
}
BENCHMARK(BM_ScanLibrary)->Unit(benchmark::kMillisecond);

/// The skin's Choose view over the library, as the main window shows it.
class BrowserView
{
public:
    explicit BrowserView(Library& library) : m_root(library.map.get(), nullptr, nullptr)
    {
        view.engine()->setNetworkAccessManagerFactory(library.network.get());
        view.engine()->rootContext()->setContextProperty(QStringLiteral("VEXA"), &m_root);
        view.engine()->rootContext()->setContextProperty(QStringLiteral("browserModel"), library.browser->model());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(1024, 780);
    }

    /// Loads the view and draws its first frame; false when the document
    /// did not load.
    bool open()
    {
        view.setSource(QUrl::fromLocalFile(QStringLiteral(VARNEL_SOURCE_CONTENT "/UI/AppSkin/Views/ChooseView.qml")));
        view.show();
        draw();
        return view.status() == QQuickView::Ready;
    }
    /// Polishes, synchronises and renders the whole frame now.
    void draw()
    {
        QCoreApplication::processEvents();
        const QImage image = view.grabWindow();
        benchmark::DoNotOptimize(image.constBits());
    }
    QQuickItem* item(const char* name) const
    {
        return view.rootObject() ? view.rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
    }

    QQuickView view;

private:
    ScriptRoot m_root;
};

void BM_BrowserFirstFrame(benchmark::State& state)
{
    registerQmlTypes();
    Library library;
    library.browser->scan(library.browser->rootFolder());
    int sounds = 0;
    for (auto _ : state) {
        BrowserView browser(library);
        if (!browser.open()) {
            state.SkipWithError("the Choose view did not load");
            return;
        }
        QQuickItem* list = browser.item("browserSounds");
        sounds = list ? list->property("count").toInt() : 0;
    }
    state.counters["patches"] = library.patches();
    state.counters["sounds_listed"] = sounds;
    if (sounds != 20)
        state.SkipWithError("the first group's sounds are not listed");
}
BENCHMARK(BM_BrowserFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BrowserNextCategory(benchmark::State& state)
{
    registerQmlTypes();
    Library library;
    library.browser->scan(library.browser->rootFolder());
    BrowserView browser(library);
    QQuickItem* categories = browser.open() ? browser.item("browserCategories") : nullptr;
    if (!categories) {
        state.SkipWithError("the Choose view did not load");
        return;
    }
    int step = 0;
    for (auto _ : state) {
        categories->setProperty("currentIndex", ++step % 10);
        browser.draw();
    }
    QQuickItem* groups = browser.item("browserGroups");
    state.counters["groups_listed"] = groups ? groups->property("count").toInt() : 0;
}
BENCHMARK(BM_BrowserNextCategory)->Unit(benchmark::kMillisecond)->Iterations(100);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QSG_RENDER_LOOP", "basic");
    qputenv("QML_DISABLE_DISK_CACHE", "1");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
