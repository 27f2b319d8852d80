#include "controller/Tactilink/PersonalityCalls.h"

#include "controller/ConfinedQmlEngine.h"

#include <QCoreApplication>
#include <QEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>
#include <QtDebug>

#include <optional>

namespace qel::Tactilink {
namespace {

QEvent::Type bracketEvent(bool opening)
{
    static const QEvent::Type open = QEvent::Type(QEvent::registerEventType());
    static const QEvent::Type close = QEvent::Type(QEvent::registerEventType());
    return opening ? open : close;
}

/// The document the personality was made from, as the user knows it.
QString documentOf(const QObject* root)
{
    const QQmlContext* context = root ? qmlContext(root) : nullptr;
    const QString path = context ? context->baseUrl().toString(QUrl::PreferLocalFile) : QString();
    return path.isEmpty() ? QStringLiteral("(a personality)") : path;
}

} // namespace

/// Lives on the GUI thread: the brackets the MIDI thread posts come to it
/// and hold one bound from the opening to the closing one.
class PersonalityCalls::Bracket : public QObject
{
public:
    explicit Bracket(PersonalityCalls& calls) : m_calls(calls) {}

    bool event(QEvent* event) override
    {
        if (event->type() == bracketEvent(true)) {
            if (m_bound || !m_calls.m_engine)
                return true;
            m_bound.emplace(*m_calls.m_engine);
            // Handlers of a stopped personality still queued: they run
            // interrupted, that is not at all.
            if (m_calls.isStopped())
                m_bound->interruptNow();
            return true;
        }
        if (event->type() == bracketEvent(false)) {
            if (m_bound && m_bound->interrupted())
                m_calls.stop("a handler of the device's notes, buttons or system-exclusive messages");
            m_bound.reset();
            return true;
        }
        return QObject::event(event);
    }

private:
    PersonalityCalls& m_calls;
    std::optional<ConfinedQmlEngine::Bound> m_bound;
};

/// Watches the application's events for those that make the personality's
/// own objects run script: a QML Timer ticks by posted events of its own
/// (types from QEvent::User on), and a queued call is a meta-call event. An
/// object is the personality's when its QML context lies inside the root's
/// (the engine is shared by every personality).
class PersonalityCalls::OwnEvents : public QObject
{
public:
    OwnEvents(PersonalityCalls& calls, const QObject* root)
        : m_calls(calls), m_rootContext(root ? qmlContext(root) : nullptr)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if ((type != QEvent::MetaCall && type < QEvent::User) || !isOwn(watched))
            return false;
        if (m_calls.isStopped()) {
            // Still delivered, so the object's own state moves on, but
            // with the engine interrupted none of its script runs.
            ConfinedQmlEngine::Bound bound(*m_calls.m_engine);
            bound.interruptNow();
            watched->event(event);
            return true;
        }
        m_calls.run("its own timer or a queued call", [&] { watched->event(event); });
        return true;
    }

private:
    bool isOwn(const QObject* object) const
    {
        if (!m_rootContext || qmlEngine(object) != m_calls.m_engine)
            return false;
        for (const QQmlContext* context = qmlContext(object); context; context = context->parentContext())
            if (context == m_rootContext)
                return true;
        return false;
    }

    PersonalityCalls& m_calls;
    const QQmlContext* m_rootContext;
};

PersonalityCalls::PersonalityCalls(QQmlEngine* engine, const QObject* root)
    : m_engine(qobject_cast<ConfinedQmlEngine*>(engine)), m_document(documentOf(root)),
      m_bracket(std::make_unique<Bracket>(*this))
{
    if (m_engine && QCoreApplication::instance())
        m_ownEvents = std::make_unique<OwnEvents>(*this, root);
}

PersonalityCalls::~PersonalityCalls() = default;

void PersonalityCalls::run(const char* what, const std::function<void()>& call)
{
    if (isStopped())
        return;
    if (!m_engine) {
        call();
        return;
    }
    ConfinedQmlEngine::Bound bound(*m_engine);
    call();
    if (bound.interrupted())
        stop(what);
}

void PersonalityCalls::openBracket()
{
    QCoreApplication::postEvent(m_bracket.get(), new QEvent(bracketEvent(true)));
}

void PersonalityCalls::closeBracket()
{
    QCoreApplication::postEvent(m_bracket.get(), new QEvent(bracketEvent(false)));
}

void PersonalityCalls::stop(const char* what)
{
    if (m_stopped.exchange(true, std::memory_order_acq_rel))
        return;
    qWarning().noquote() << "The personality" << m_document << "was stopped: its script ran past"
                         << m_engine->scriptBound().count() << "ms in" << what
                         << "and was interrupted. Its device's controls do nothing until the program starts again;"
                            " the session is untouched.";
}

} // namespace qel::Tactilink
