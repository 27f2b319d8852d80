/*
 * Captures deep copies of a source node's states and writes them under a target node by the same
 * names. setSource() discards earlier captures, so it comes before any capturing; setTarget()
 * looks up the target's "IsCloning" state. copyToTarget() holds that state on while it assigns the
 * captures, then puts it back. Depending on the flags, the copy runs in the constructor, in the
 * destructor or when called for.
 */
#include "StateMap/StateCloner.h"

#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

namespace {
// These flags only choose what the constructors capture, so they are masked out of m_flags.
constexpr int kModeFlags = StateCloner::CaptureAll | StateCloner::CaptureNamed | StateCloner::CaptureUnnamed;
}

StateCloner::StateCloner(qel::refptr<StateMap> map, const QString& source, const QString& target, int flags)
    : m_map(std::move(map)), m_flags(flags & ~kModeFlags)
{
    if (!source.isEmpty())
        setSource(source, flags & CaptureAll);
    setTarget(target);
    if (m_flags & CopyAtOnce)
        copyToTarget();
}

StateCloner::StateCloner(qel::refptr<StateMap> map, const QString& source, const QStringList& names,
                         const QString& target, int flags)
    : m_map(std::move(map)), m_flags(flags & ~kModeFlags)
{
    if (!source.isEmpty())
        setSource(source, false);
    captureListed(names, flags & (CaptureNamed | CaptureUnnamed));
    setTarget(target);
    if (m_flags & CopyAtOnce)
        copyToTarget();
}

StateCloner::~StateCloner()
{
    if (m_flags & CopyOnDestroy)
        copyToTarget();
}

qel::refptr<Property> StateCloner::property(const QString& path) const
{
    return m_map->property(path.toUtf8().toStdString());
}

void StateCloner::setSource(const QString& source, bool captureAll)
{
    // The same source again keeps the existing captures and takes no new ones, even with
    // captureAll.
    if (source == m_sourcePath)
        return;
    m_sourcePath = source;
    m_captured.clear();
    m_sourceChildren.reset();
    m_skip.clear();
    if (m_sourcePath.isEmpty() || !m_map)
        return;
    m_sourceChildren = property(QString("%1/children").arg(m_sourcePath));
    // The target's own flag is switched by copyToTarget(); a captured one would overwrite it in
    // the middle of the copy.
    m_skip.insert(m_sourcePath + "/IsCloning");
    if (captureAll)
        capture(QStringList(), CaptureAll);
}

void StateCloner::captureListed(const QStringList& names, int mode)
{
    // Exactly one of the two modes must be set; with both or neither nothing is captured.
    if (mode == CaptureNamed || mode == CaptureUnnamed)
        capture(names, mode);
}

void StateCloner::capture(const QStringList& names, int mode)
{
    if (!m_sourceChildren || !m_map)
        return;
    auto* list = qobject_cast<ChildListTranslator*>(m_sourceChildren->translator());
    if (!list)
        return; // the source node does not exist
    for (const QString& name : list->children()) {
        const QString full = m_sourcePath + "/" + name;
        // The child list may also name entries that have no property at that path, such as child
        // nodes.
        if (m_skip.count(full) || !m_map->hasProperty(full.toUtf8().constData()))
            continue;
        // With children A and B and the name A, CaptureNamed takes A and CaptureUnnamed takes B.
        if ((mode == CaptureNamed && !names.contains(name)) || (mode == CaptureUnnamed && names.contains(name)))
            continue;
        // The capture has its own bytes, so later changes to the source's buffer do not reach it.
        m_captured[full] = property(full)->copyState().deepCopy();
    }
}

void StateCloner::captureState(const QString& name)
{
    if (!m_map)
        return;
    // Does not consult the child list, so a state the source does not list can be captured as
    // well.
    const QString full = m_sourcePath + "/" + name;
    if (!m_skip.count(full))
        m_captured[full] = property(full)->copyState().deepCopy();
}

void StateCloner::dropState(const QString& name)
{
    m_captured.erase(m_sourcePath + "/" + name);
}

void StateCloner::dropStates(const QStringList& paths)
{
    // These are full paths, unlike the name below the source that dropState() takes.
    for (const QString& p : paths)
        m_captured.erase(p);
}

void StateCloner::setTarget(const QString& target)
{
    m_targetPath = target;
    if (!m_targetPath.isEmpty() && m_map)
        m_targetCloning = property(m_targetPath + "/IsCloning");
}

void StateCloner::copyTo(const QString& target)
{
    setTarget(target);
    copyToTarget();
}

void StateCloner::copyToTarget()
{
    if (m_targetPath.isEmpty() || !m_map)
        return;
    // Holds the translator alive while states are assigned. If the target has none of this type,
    // the copy runs without the flag.
    qel::refptr<TwoStateTranslator> cloning(
        m_targetCloning ? qobject_cast<TwoStateTranslator*>(m_targetCloning->translator()) : nullptr);
    // A flag that was already on is left on afterwards, so a copy inside a longer cloning does not
    // end it early.
    const bool wasCloning = cloning && cloning->state();
    if (cloning && !wasCloning)
        cloning->setState(true);

    for (const auto& [full, state] : m_captured) {
        // An empty capture (a name without a state) holds no value: assigning
        // it would wipe the target's value and its translator.
        if (state.isEmpty())
            continue;
        // A capture of "A/B/Volume" is written to "C/Volume" when the target is "C".
        const QString name = full.mid(full.lastIndexOf('/') + 1);
        // A fresh copy each time lets one capture serve several targets without shared bytes.
        property(QString("%1/%2").arg(m_targetPath, name))->assignState(state.deepCopy(), true);
    }

    if (cloning && cloning->state() != wasCloning)
        cloning->setState(wasCloning);
}
