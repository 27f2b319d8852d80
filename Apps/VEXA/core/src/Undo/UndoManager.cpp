#include "Undo/UndoManager.h"

#include "Undo/StateUndoCommand.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/Translator.h"

#include <QAction>
#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>
#include <unordered_set>
#include <vector>

// The lists' parts, named rather than anonymous: the manager's private part
// (declared in the header) holds them.
namespace undolists {

/// What suspends recording, shared by every list of tracked properties.
struct RecordingFlags
{
    /// A command writes its value.
    bool applying = false;
    bool loading = false;
    bool closing = false;
};

/// What a list's properties are to the session.
enum class Role {
    /// Undo steps that change the session.
    Edits,
    /// Undo steps that change nothing the user works on.
    Selections,
    /// No undo steps, but saved: followed against their clean values.
    Watched,
};

// One list of tracked properties, their last known values (for a watched
// property: its value at the clean point) and what a change of one does.
class TrackedProperties : public Property::Observer
{
public:
    /// `differingChanged` hears every change of a watched property.
    TrackedProperties(UndoManager* manager, RecordingFlags& flags, Role role,
                      std::function<void()> differingChanged = {})
        : m_manager(manager), m_flags(flags), m_role(role), m_differingChanged(std::move(differingChanged))
    {
    }

    void registerProperty(Property* property);
    /// False when `property` was not in this list.
    bool unregisterProperty(Property* property);
    bool isRegistered(const QByteArray& path) const;
    /// Every snapshot becomes the current value (for watched properties:
    /// the clean point is here).
    void resnapshotAll();
    /// Watched properties: one of them differs from its clean value.
    bool anyDiffers() const { return !m_differing.empty(); }
    void stateChanged(Property* property) override;
    /// Neither following undo and redo nor recording: a session loads or
    /// closes.
    bool ignoresChanges() const;

private:
    /// A tracked property, held alive, with its last known value.
    struct Tracked
    {
        qel::refptr<Property> property;
        State snapshot;
    };

    /// One place of the index: the hash of a property and its entry's
    /// position plus one (0: empty). With the hash at hand a probe passes
    /// other properties' places without reading their entries, and growing
    /// rehashes without reading any entry.
    struct Slot
    {
        uint32_t hash;
        uint32_t entry;
    };

    /// The entry at `position`; stays where it is until a removal moves the
    /// last entry into a gap.
    Tracked& entryAt(size_t position) { return m_chunks[position >> kChunkBits][position & kChunkMask]; }
    const Tracked& entryAt(size_t position) const
    {
        return m_chunks[position >> kChunkBits][position & kChunkMask];
    }
    Tracked& appendEntry();
    void popLastEntry();
    /// The entry of `property`, or null; valid until the next removal.
    Tracked* find(Property* property);
    static uint32_t hashOf(const Property* property);
    /// The slot that holds `property`'s entry, or the empty slot where it
    /// would go.
    size_t slotOf(const Property* property, uint32_t hash) const;
    /// The first empty slot from the home of `hash` on.
    size_t freeSlotFor(uint32_t hash) const;
    void growIndex();
    static bool isPresentationChange(Property* property);
    /// A watched property against its clean value.
    void followWatched(Property* property, State* cleanValue);

    UndoManager* m_manager;
    RecordingFlags& m_flags;
    const Role m_role;
    std::function<void()> m_differingChanged;
    /// The watched properties that differ from their clean values.
    std::unordered_set<Property*> m_differing;
    /// A session tracks some sixteen properties per clip, 1.6 million with
    /// 100,000 clips; every open registers them all and every user change
    /// looks one up. The entries lie in fixed-size chunks (growing never
    /// copies them, nor touches twice the memory); an open-addressed index
    /// (linear probing, a power-of-two size at most three quarters full)
    /// finds them. Registering costs one probe, mostly one cache line, where
    /// a node hash costs an allocation and a walk through nodes spread over
    /// the heap.
    static constexpr size_t kChunkBits = 12;
    static constexpr size_t kChunkMask = (size_t(1) << kChunkBits) - 1;
    std::vector<std::unique_ptr<Tracked[]>> m_chunks;
    size_t m_count = 0;
    std::vector<Slot> m_index;
};

uint32_t TrackedProperties::hashOf(const Property* property)
{
    // Fibonacci hashing of the address: allocations are aligned and close
    // together, the multiplication spreads them over the index.
    constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;
    return uint32_t((uint64_t(reinterpret_cast<uintptr_t>(property)) * kGoldenRatio) >> 32);
}

size_t TrackedProperties::slotOf(const Property* property, uint32_t hash) const
{
    const size_t mask = m_index.size() - 1;
    size_t slot = hash & mask;
    for (;; slot = (slot + 1) & mask) {
        const Slot& at = m_index[slot];
        if (at.entry == 0 || (at.hash == hash && entryAt(at.entry - 1).property.get() == property))
            return slot;
    }
}

size_t TrackedProperties::freeSlotFor(uint32_t hash) const
{
    const size_t mask = m_index.size() - 1;
    size_t slot = hash & mask;
    while (m_index[slot].entry != 0)
        slot = (slot + 1) & mask;
    return slot;
}

TrackedProperties::Tracked* TrackedProperties::find(Property* property)
{
    if (m_index.empty())
        return nullptr;
    const uint32_t entry = m_index[slotOf(property, hashOf(property))].entry;
    return entry != 0 ? &entryAt(entry - 1) : nullptr;
}

TrackedProperties::Tracked& TrackedProperties::appendEntry()
{
    if ((m_count >> kChunkBits) == m_chunks.size())
        m_chunks.push_back(std::make_unique<Tracked[]>(kChunkMask + 1));
    return entryAt(m_count++);
}

void TrackedProperties::popLastEntry()
{
    entryAt(--m_count) = Tracked();
    // A chunk left empty goes.
    if ((m_count & kChunkMask) == 0)
        m_chunks.pop_back();
}

void TrackedProperties::growIndex()
{
    constexpr size_t kFirstIndexSize = 64;
    std::vector<Slot> old(std::max(kFirstIndexSize, m_index.size() * 2), Slot{0, 0});
    old.swap(m_index);
    // In slot order: a place's new home is its old one or that plus the old
    // size, so the writes run through the new index in two streams.
    for (const Slot& slot : old)
        if (slot.entry != 0)
            m_index[freeSlotFor(slot.hash)] = slot;
}

void TrackedProperties::registerProperty(Property* property)
{
    if ((m_count + 1) * 4 > m_index.size() * 3)
        growIndex();
    const uint32_t hash = hashOf(property);
    const size_t slot = slotOf(property, hash);
    if (m_index[slot].entry == 0) {
        Tracked& tracked = appendEntry();
        tracked.property = qel::refptr<Property>(property);
        // While a session loads, nobody reads the snapshot before clear()
        // takes it again: it shares the property's buffer until then, and
        // resnapshotAll gives it its own.
        tracked.snapshot = m_flags.loading ? property->state() : property->state().deepCopy();
        m_index[slot] = Slot{hash, uint32_t(m_count)};
    }
    // Reports a typed value at once; recording finds it equal to the
    // snapshot and pushes nothing. Not asked for where stateChanged would
    // return at once (every property of an opened session).
    property->addObserver(this, !ignoresChanges());
}

bool TrackedProperties::unregisterProperty(Property* property)
{
    if (m_index.empty())
        return false;
    size_t hole = slotOf(property, hashOf(property));
    const uint32_t entry = m_index[hole].entry;
    if (entry == 0)
        return false;
    const qel::refptr<Property> held = std::move(entryAt(entry - 1).property);
    // Backward-shift deletion: a later slot of the same run whose probe
    // starts at or before the hole moves into it, so no probe stops early.
    const size_t mask = m_index.size() - 1;
    m_index[hole] = Slot{0, 0};
    for (size_t next = (hole + 1) & mask; m_index[next].entry != 0; next = (next + 1) & mask) {
        const size_t home = m_index[next].hash & mask;
        // Its home lies cyclically outside (hole, next]: it may move up.
        const bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
        if (movable) {
            m_index[hole] = m_index[next];
            m_index[next] = Slot{0, 0};
            hole = next;
        }
    }
    // The last entry fills the gap.
    const uint32_t last = uint32_t(m_count);
    if (entry != last) {
        Tracked& moving = entryAt(last - 1);
        m_index[slotOf(moving.property.get(), hashOf(moving.property.get()))].entry = entry;
        entryAt(entry - 1) = std::move(moving);
    }
    popLastEntry();
    property->removeObserver(this);
    m_differing.erase(property);
    // `held` goes last: it may be the last reference to the property.
    return true;
}

bool TrackedProperties::isRegistered(const QByteArray& path) const
{
    const std::string wanted = path.toStdString();
    for (size_t i = 0; i < m_count; ++i)
        if (entryAt(i).property->path() == wanted)
            return true;
    return false;
}

void TrackedProperties::resnapshotAll()
{
    // After an open most values are the ones already held (the start-up
    // state, or what the file holds for a state made with its value): a
    // comparison is much cheaper than a new buffer. The snapshot keeps its
    // own buffer either way, as a translator may write the property's in
    // place: one still sharing a buffer (taken while loading) is copied.
    for (size_t i = 0; i < m_count; ++i) {
        Tracked& tracked = entryAt(i);
        const State& current = tracked.property->state();
        const SharedBytes& held = tracked.snapshot._data;
        if ((held && held.use_count() != 1) || current != tracked.snapshot)
            tracked.snapshot = current.deepCopy();
    }
    m_differing.clear();
}

bool TrackedProperties::ignoresChanges() const
{
    return (m_flags.loading || m_flags.closing) && !m_flags.applying && !m_manager->isActing();
}

bool TrackedProperties::isPresentationChange(Property* property)
{
    // Kinds 5 and above change how a state is shown (editable, flashing, a
    // learned assignment), not its value.
    constexpr int kFirstPresentationKind = 5;
    Translator* const translator = property->translator();
    ExternalControllerTranslator* const face = translator ? translator->controllerFace() : nullptr;
    return face && face->lastChangeType() >= kFirstPresentationKind;
}

void TrackedProperties::stateChanged(Property* property)
{
    // Checked before the lookup: the end of every open tells every property
    // once, and the snapshots are taken again after it anyway (clear()).
    if (ignoresChanges())
        return;
    Tracked* const found = find(property);
    if (!found)
        return;
    State* const snapshot = &found->snapshot;
    if (m_role == Role::Watched) {
        followWatched(property, snapshot);
        return;
    }
    // Follow changes caused by undo and redo, so the next user change
    // records the right old value; a change of how the state is shown is no
    // step either, but the next step's old value is the state as it is now.
    if (m_flags.applying || m_manager->isActing() || isPresentationChange(property)) {
        *snapshot = property->state().deepCopy();
        return;
    }
    const State& current = property->state();
    // A notification without a new value (a re-announced value, the report
    // that registering triggers) is no step: it would only mark the session
    // modified.
    if (current == *snapshot)
        return;
    auto* command = new StateUndoCommand(m_manager, &m_flags.applying, property, *snapshot, current);
    if (m_role == Role::Selections)
        command->setChange(UndoManager::Change::Selection);
    m_manager->push(command);
    // Found again: whoever the stack's signals reach may have registered or
    // let go of properties meanwhile, which moves entries.
    if (Tracked* const again = find(property))
        again->snapshot = property->state().deepCopy();
}

void TrackedProperties::followWatched(Property* property, State* cleanValue)
{
    const State& current = property->state();
    // A state only shown differently stays as clean as it was.
    if (m_differing.count(property) == 0 && isPresentationChange(property))
        *cleanValue = current.deepCopy();
    if (current != *cleanValue)
        m_differing.insert(property);
    else
        m_differing.erase(property);
    if (m_differingChanged)
        m_differingChanged();
}

} // namespace undolists

// The manager's lists: edits, selections and watched properties, over one
// set of recording flags.
class UndoManagerPrivate
{
public:
    explicit UndoManagerPrivate(UndoManager* manager, std::function<void()> watchedChanged)
        : edits(manager, flags, undolists::Role::Edits), selections(manager, flags, undolists::Role::Selections),
          watched(manager, flags, undolists::Role::Watched, std::move(watchedChanged))
    {
    }

    undolists::RecordingFlags flags;
    undolists::TrackedProperties edits;
    undolists::TrackedProperties selections;
    undolists::TrackedProperties watched;
};

namespace {

/// Whether undoing or redoing `command` changes the session: a state step
/// of an edit, a command of another kind, or a macro holding either.
bool changesSession(const QUndoCommand* command)
{
    if (const auto* step = dynamic_cast<const StateUndoCommand*>(command))
        return step->change() == UndoManager::Change::Edit;
    const int children = command->childCount();
    // A macro is a plain command; one that recorded nothing changes nothing.
    if (children == 0)
        return typeid(*command) != typeid(QUndoCommand);
    for (int i = 0; i < children; ++i)
        if (changesSession(command->child(i)))
            return true;
    return false;
}

} // namespace

UndoManager::UndoManager(QObject* parent)
    : QUndoStack(parent), d(new UndoManagerPrivate(this, [this] { checkModified(); }))
{
    connect(this, &QUndoStack::indexChanged, this, &UndoManager::checkModified);
    connect(this, &QUndoStack::cleanChanged, this, &UndoManager::checkModified);
}

UndoManager::~UndoManager()
{
    // The stack's own destructor empties it and signals that, when this
    // manager's part is gone.
    disconnect(this, &QUndoStack::indexChanged, this, &UndoManager::checkModified);
    disconnect(this, &QUndoStack::cleanChanged, this, &UndoManager::checkModified);
    delete d;
    d = nullptr;
}

void UndoManager::registerProperty(Property* property, Change change)
{
    (change == Change::Selection ? d->selections : d->edits).registerProperty(property);
}

void UndoManager::watchProperty(Property* property)
{
    d->watched.registerProperty(property);
}

void UndoManager::unregisterProperty(Property* property)
{
    if (!d->edits.unregisterProperty(property) && !d->selections.unregisterProperty(property) &&
        d->watched.unregisterProperty(property))
        checkModified();
}

bool UndoManager::isPropertyRegistered(const QString& path) const
{
    const QByteArray utf8 = path.toUtf8();
    return d->edits.isRegistered(utf8) || d->selections.isRegistered(utf8);
}

void UndoManager::clear()
{
    for (undolists::TrackedProperties* list : {&d->edits, &d->selections, &d->watched})
        list->resnapshotAll();
    QUndoStack::clear();
    // The stack drops its open macros with its commands; the depth follows,
    // so the macros' later endMacro calls only warn.
    m_macroDepth = 0;
    checkModified();
}

void UndoManager::setClean()
{
    d->watched.resnapshotAll();
    QUndoStack::setClean();
    checkModified();
}

bool UndoManager::isModified() const
{
    if (d->watched.anyDiffers())
        return true;
    const int clean = cleanIndex();
    if (clean < 0)
        return true;
    // The steps between the clean point and here, done or undone.
    const int now = index();
    for (int i = std::min(clean, now); i < std::max(clean, now); ++i)
        if (changesSession(command(i)))
            return true;
    return false;
}

void UndoManager::checkModified()
{
    const bool modified = isModified();
    if (modified == m_modified)
        return;
    m_modified = modified;
    emit modifiedChanged(modified);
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
    d->flags.loading = loading;
}

void UndoManager::onClosingSessionChanged(bool closing)
{
    d->flags.closing = closing;
}
