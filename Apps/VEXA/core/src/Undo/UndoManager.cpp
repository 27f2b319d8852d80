#include "Undo/UndoManager.h"

#include "Undo/StateUndoCommand.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/Translator.h"

#include <QAction>
#include <QByteArray>

#include <algorithm>
#include <cstdint>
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

    /// The entry of `property`, or null; valid until the next registration
    /// or removal, which may move entries.
    Tracked* find(Property* property);
    /// Where a probe for `property` starts.
    size_t homeSlot(const Property* property) const;
    /// The slot that holds `property`'s entry, or the empty slot where it
    /// would go.
    size_t slotOf(const Property* property) const;
    void growIndex();

    UndoManager* m_manager;
    /// A session tracks some sixteen properties per clip, 1.6 million with
    /// 100,000 clips; every open registers them all and every user change
    /// looks one up. The entries lie in one array; an open-addressed index
    /// (linear probing, a power-of-two size at most three quarters full)
    /// holds an entry's position plus one, 0 marking an empty slot.
    /// Registering costs one probe, mostly one cache line, where a node hash
    /// costs an allocation and a walk through nodes spread over the heap.
    std::vector<Tracked> m_entries;
    std::vector<uint32_t> m_index;
};

size_t UndoManagerPrivate::homeSlot(const Property* property) const
{
    // Fibonacci hashing of the address: allocations are aligned and close
    // together, the multiplication spreads them over the index.
    constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(property)) * kGoldenRatio) >> 32) & (m_index.size() - 1);
}

size_t UndoManagerPrivate::slotOf(const Property* property) const
{
    const size_t mask = m_index.size() - 1;
    size_t slot = homeSlot(property);
    while (m_index[slot] != 0 && m_entries[m_index[slot] - 1].property.get() != property)
        slot = (slot + 1) & mask;
    return slot;
}

UndoManagerPrivate::Tracked* UndoManagerPrivate::find(Property* property)
{
    if (m_index.empty())
        return nullptr;
    const uint32_t entry = m_index[slotOf(property)];
    return entry != 0 ? &m_entries[entry - 1] : nullptr;
}

void UndoManagerPrivate::growIndex()
{
    constexpr size_t kFirstIndexSize = 64;
    m_index.assign(std::max(kFirstIndexSize, m_index.size() * 2), 0);
    for (size_t i = 0; i < m_entries.size(); ++i)
        m_index[slotOf(m_entries[i].property.get())] = uint32_t(i + 1);
}

void UndoManagerPrivate::registerProperty(Property* property)
{
    if ((m_entries.size() + 1) * 4 > m_index.size() * 3)
        growIndex();
    const size_t slot = slotOf(property);
    if (m_index[slot] == 0) {
        m_entries.push_back(Tracked{qel::refptr<Property>(property), property->state().deepCopy()});
        m_index[slot] = uint32_t(m_entries.size());
    }
    // Reports a typed value at once; recording finds it equal to the
    // snapshot and pushes nothing.
    property->addObserver(this);
}

void UndoManagerPrivate::unregisterProperty(Property* property)
{
    if (m_index.empty())
        return;
    size_t hole = slotOf(property);
    const uint32_t entry = m_index[hole];
    if (entry == 0)
        return;
    const qel::refptr<Property> held = std::move(m_entries[entry - 1].property);
    // Backward-shift deletion: a later slot of the same run whose probe
    // starts at or before the hole moves into it, so no probe stops early.
    const size_t mask = m_index.size() - 1;
    m_index[hole] = 0;
    for (size_t next = (hole + 1) & mask; m_index[next] != 0; next = (next + 1) & mask) {
        const uint32_t moving = m_index[next];
        const size_t home = homeSlot(m_entries[moving - 1].property.get());
        // Its home lies cyclically outside (hole, next]: it may move up.
        const bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
        if (movable) {
            m_index[hole] = moving;
            m_index[next] = 0;
            hole = next;
        }
    }
    // The last entry fills the gap in the array.
    const uint32_t last = uint32_t(m_entries.size());
    if (entry != last) {
        m_index[slotOf(m_entries[last - 1].property.get())] = entry;
        m_entries[entry - 1] = std::move(m_entries[last - 1]);
    }
    m_entries.pop_back();
    property->removeObserver(this);
    // `held` goes last: it may be the last reference to the property.
}

bool UndoManagerPrivate::isRegistered(const QByteArray& path) const
{
    const std::string wanted = path.toStdString();
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&](const Tracked& entry) { return entry.property->path() == wanted; });
}

void UndoManagerPrivate::resnapshotAll()
{
    // After an open most values are the ones already held (the start-up
    // state, or what the file holds for a state made with its value): a
    // comparison is much cheaper than a new buffer. The snapshot keeps its
    // own buffer either way, as a translator may write the property's in
    // place.
    for (Tracked& tracked : m_entries) {
        const State& current = tracked.property->state();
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
    Tracked* const found = find(property);
    if (!found)
        return;
    State* const snapshot = &found->snapshot;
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
    // Found again: whoever the stack's signals reach may have registered or
    // let go of properties meanwhile, which moves entries.
    if (Tracked* const again = find(property))
        again->snapshot = property->state().deepCopy();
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
