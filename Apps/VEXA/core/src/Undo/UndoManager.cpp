#include "Undo/UndoManager.h"

#include "Undo/StateUndoCommand.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/Translator.h"

#include <QAction>
#include <QByteArray>

#include <algorithm>
#include <unordered_map>
#include <vector>

// The observing half of the manager: the tracked properties, their last
// known values and the flags that suspend recording.
class UndoManagerPrivate : public Property::Observer
{
public:
    explicit UndoManagerPrivate(UndoManager* manager) : m_manager(manager) {}

    void registerProperty(Property* property);
    void unregisterProperty(Property* property);
    bool isRegistered(const QByteArray& path) const;
    void resnapshotAll();
    void stateChanged(Property* property) override;

    bool applying = false;
    bool loading = false;
    bool closing = false;

private:
    /// A tracked property, held alive, with its last known value.
    struct Tracked
    {
        qel::refptr<Property> property;
        State snapshot;
    };

    UndoManager* m_manager;
    /// By address: a session tracks tens of thousands, each looked up on
    /// every change and removed one by one when its node goes.
    std::unordered_map<Property*, Tracked> m_tracked;
};

void UndoManagerPrivate::registerProperty(Property* property)
{
    // One hash: a session registers some sixteen properties per clip.
    const auto [entry, added] = m_tracked.try_emplace(property);
    if (added)
        entry->second = Tracked{qel::refptr<Property>(property), property->state().deepCopy()};
    // Reports a typed value at once; recording finds it equal to the
    // snapshot and pushes nothing.
    property->addObserver(this);
}

void UndoManagerPrivate::unregisterProperty(Property* property)
{
    const auto tracked = m_tracked.find(property);
    if (tracked == m_tracked.end())
        return;
    const qel::refptr<Property> held = std::move(tracked->second.property);
    m_tracked.erase(tracked);
    property->removeObserver(this);
    // `held` goes last: it may be the last reference to the property.
}

bool UndoManagerPrivate::isRegistered(const QByteArray& path) const
{
    const std::string wanted = path.toStdString();
    return std::any_of(m_tracked.begin(), m_tracked.end(),
                       [&](const auto& entry) { return entry.second.property->path() == wanted; });
}

void UndoManagerPrivate::resnapshotAll()
{
    // After an open most values are the ones already held (the start-up
    // state, or what the file holds for a state made with its value): a
    // comparison is much cheaper than a new buffer. The snapshot keeps its
    // own buffer either way, as a translator may write the property's in
    // place.
    for (auto& [property, tracked] : m_tracked) {
        const State& current = property->state();
        if (current != tracked.snapshot)
            tracked.snapshot = current.deepCopy();
    }
}

void UndoManagerPrivate::stateChanged(Property* property)
{
    const bool following = applying || m_manager->isActing();
    // Checked before the lookup: the end of every open tells every property
    // once, and the snapshots are taken again after it anyway (clear()).
    if (!following && (loading || closing))
        return;
    const auto found = m_tracked.find(property);
    if (found == m_tracked.end())
        return;
    State* const snapshot = &found->second.snapshot;
    if (following) {
        // Follow changes caused by undo and redo, so the next user change
        // records the right old value.
        *snapshot = property->state().deepCopy();
        return;
    }
    // Kinds 5 and above change how a state is shown (editable, flashing, a
    // learned assignment), not its value: no step, but the next step's old
    // value is the state as it is now.
    constexpr int kFirstPresentationKind = 5;
    auto* face = qobject_cast<ExternalControllerTranslator*>(property->translator());
    if (face && face->lastChangeType() >= kFirstPresentationKind) {
        *snapshot = property->state().deepCopy();
        return;
    }
    const State& current = property->state();
    // A notification without a new value (a re-announced value, the report
    // that registering triggers) is no step: it would only mark the session
    // modified.
    if (current == *snapshot)
        return;
    m_manager->push(new StateUndoCommand(m_manager, &applying, property, *snapshot, current));
    *snapshot = property->state().deepCopy();
}

UndoManager::UndoManager(QObject* parent) : QUndoStack(parent), d(new UndoManagerPrivate(this)) {}

UndoManager::~UndoManager()
{
    delete d;
    d = nullptr;
}

void UndoManager::registerProperty(Property* property)
{
    d->registerProperty(property);
}

void UndoManager::unregisterProperty(Property* property)
{
    d->unregisterProperty(property);
}

bool UndoManager::isPropertyRegistered(const QString& path) const
{
    return d->isRegistered(path.toUtf8());
}

void UndoManager::clear()
{
    d->resnapshotAll();
    QUndoStack::clear();
    // The stack drops its open macros with its commands; the depth follows,
    // so the macros' later endMacro calls only warn.
    m_macroDepth = 0;
}

void UndoManager::setClean()
{
    QUndoStack::setClean();
}

void UndoManager::beginMacro(const QString& title)
{
    if (m_acting)
        return;
    ++m_macroDepth;
    QUndoStack::beginMacro(title);
}

void UndoManager::beginMacro()
{
    beginMacro(QString());
}

void UndoManager::endMacro()
{
    if (m_acting)
        return;
    if (m_macroDepth <= 0) {
        // A negative depth would leave isInMacro and merging wrong for the
        // rest of the run.
        qWarning("UndoManager::endMacro: no macro is open");
        return;
    }
    QUndoStack::endMacro();
    --m_macroDepth;
}

void UndoManager::endMacroDroppingEmpty()
{
    if (m_acting || m_macroDepth != 1) {
        endMacro();
        return;
    }
    endMacro();
    const int top = index() - 1;
    auto* macro = const_cast<QUndoCommand*>(command(top));
    if (!macro || macro->childCount() > 0)
        return;
    // The stack removes an obsolete command when it reaches it in undo,
    // without running it.
    macro->setObsolete(true);
    QUndoStack::undo();
}

void UndoManager::setActing(bool acting)
{
    if (m_acting == acting)
        return;
    m_acting = acting;
    emit isActingChanged();
}

template <typename Operation>
void UndoManager::act(Operation operation)
{
    // Cleared also when the operation throws.
    struct ActingScope
    {
        UndoManager* manager;
        ~ActingScope() { manager->setActing(false); }
    } scope{this};
    setActing(true);
    operation();
}

void UndoManager::undo()
{
    act([this] { QUndoStack::undo(); });
}

void UndoManager::redo()
{
    act([this] { QUndoStack::redo(); });
}

void UndoManager::setIndex(int index)
{
    act([this, index] { QUndoStack::setIndex(index); });
}

QAction* UndoManager::createUndoAction(QObject* parent, const QString& prefix)
{
    QAction* action = QUndoStack::createUndoAction(parent, prefix);
    // The stack connects the action by slot name; reconnect it explicitly, so
    // every triggered undo runs through the acting manager.
    disconnect(action, &QAction::triggered, this, nullptr);
    connect(action, &QAction::triggered, this, &UndoManager::undo);
    connect(action, &QAction::changed, this, &UndoManager::checkActionState);
    m_undoAction = action;
    return action;
}

QAction* UndoManager::createRedoAction(QObject* parent, const QString& prefix)
{
    QAction* action = QUndoStack::createRedoAction(parent, prefix);
    disconnect(action, &QAction::triggered, this, nullptr);
    connect(action, &QAction::triggered, this, &UndoManager::redo);
    connect(action, &QAction::changed, this, &UndoManager::checkActionState);
    m_redoAction = action;
    return action;
}

void UndoManager::checkActionState()
{
    QObject* action = sender();
    if (action == m_undoAction && m_undoAction->isEnabled() && !canUndo())
        m_undoAction->setEnabled(false);
    else if (action == m_redoAction && m_redoAction->isEnabled() && !canRedo())
        m_redoAction->setEnabled(false);
}

void UndoManager::onLoadingSessionChanged(bool loading)
{
    d->loading = loading;
}

void UndoManager::onClosingSessionChanged(bool closing)
{
    d->closing = closing;
}
