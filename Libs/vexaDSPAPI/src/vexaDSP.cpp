#include "vexaDSPAPI/vexaDSP.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/StringTranslator.h"

#include "qelBase/IntrusiveHandoff.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>

namespace {

std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

/// Drops a plug-in library's reference from the event loop, never from the
/// caller's stack, where frames of the plug-in's code may still wait to
/// return. Without an application object the library stays loaded.
void releaseLibraryLater(qel::refptr<qel::refcounted> library)
{
    if (!library)
        return;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [held = std::move(library)] {}, Qt::QueuedConnection);
    else
        library.detach();
}

} // namespace

/// The DSP objects whose last reference dropped off the main thread, on their
/// way to the main thread. Pushing is lock-free and allocation-free (the
/// objects carry the link), so the audio thread may be the one letting go.
/// The main thread's event dispatcher empties the list every time it wakes
/// up and before it goes to sleep, which needs nothing from the releasing
/// thread: no event posted, no wake-up. Hooked into the event loop by the
/// first DSP built on the main thread once the application object exists;
/// until then (and once it is gone) a last reference destroys the object on
/// the thread that drops it.
struct vexaDSP::ReleasedOffMainThread
{
    qel::IntrusiveHandoff<vexaDSP, &vexaDSP::m_nextReleased> list;
    /// The thread whose event loop empties the list; null while unhooked.
    std::atomic<Qt::HANDLE> mainThread{nullptr};

    static ReleasedOffMainThread& instance()
    {
        static ReleasedOffMainThread released;
        return released;
    }

    /// Main thread, from the constructor of every DSP.
    void hook()
    {
        if (mainThread.load(std::memory_order_relaxed))
            return;
        QCoreApplication* app = QCoreApplication::instance();
        if (!app || app->thread() != QThread::currentThread())
            return;
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        if (!dispatcher)
            return;
        // Owned by the application, so the hook goes with it: what is left
        // is destroyed then, and later releases destroy in place.
        auto* context = new QObject(app);
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, context, [] { instance().destroyAll(); });
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, context,
                         [] { instance().destroyAll(); });
        QObject::connect(context, &QObject::destroyed, [] {
            ReleasedOffMainThread& released = instance();
            released.mainThread.store(nullptr, std::memory_order_release);
            released.destroyAll();
        });
        mainThread.store(QThread::currentThreadId(), std::memory_order_release);
    }

    /// Any thread, for an object whose count reached 0: true when the list
    /// took it.
    bool take(vexaDSP* dsp)
    {
        const Qt::HANDLE main = mainThread.load(std::memory_order_acquire);
        if (!main || QThread::currentThreadId() == main)
            return false;
        list.push(dsp);
        return true;
    }

    /// Main thread, at every turn of its event loop: one load when empty.
    void destroyAll()
    {
        if (list.isEmpty())
            return;
        vexaDSP* dsp = list.takeAll();
        while (dsp) {
            vexaDSP* next = dsp->m_nextReleased;
            dsp->destroy();
            dsp = next;
        }
    }
};

vexaDSP::vexaDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                 qvStreamInfo*)
    : qel::refcounted(), StateNode(parent, utf8(name), map, false), m_typeName(typeName)
{
    if (parent) {
        if (auto* node = dynamic_cast<StateNode*>(parent))
            node->addChildNode(this, utf8(typeName), 0);
        else
            parent->addChild(this);
    }
    m_patch = addState("Patch", StringTranslator::createInitialState(std::string(), false), StateNode::Listed);
    ReleasedOffMainThread::instance().hook();
}

vexaDSP::~vexaDSP()
{
    // Set only when the object is deleted other than through release(); on
    // the main thread the queued call runs after this destructor's caller
    // has returned to the event loop.
    releaseLibraryLater(std::move(m_library));
}

void vexaDSP::release()
{
    if (qel::refcounted::decRefNoDelete() != 1)
        return;
    if (ReleasedOffMainThread::instance().take(this))
        return;
    destroy();
}

void vexaDSP::destroy()
{
    qel::refptr<qel::refcounted> library = std::move(m_library);
    delete this;
    // The destructor chain, which ran in the library's code, has returned.
    releaseLibraryLater(std::move(library));
}

void vexaDSP::reset()
{
    StateNode::reset();
    idle();
}

void vexaDSP::idle() {}

void vexaDSP::addAudio(int, float**, int, int*, int) {}

void vexaDSP::setContent(const QString&) {}

void vexaDSP::setPatch(const QString& patch)
{
    if (!m_patch)
        return;
    if (auto* text = qobject_cast<StringTranslator*>(m_patch->translator())) {
        text->setString(patch);
        return;
    }
    // A "Patch" of another type (a damaged session) is replaced by a string.
    State state = StringTranslator::createInitialState(utf8(patch), false);
    if (StateMap* map = m_patch->map())
        map->setPropertyState(m_patch.get(), state);
    else
        m_patch->setState(state, true);
}

bool vexaDSP::isReady() const
{
    return true;
}
