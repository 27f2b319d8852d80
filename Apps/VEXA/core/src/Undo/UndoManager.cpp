#include "Undo/UndoManager.h"

#include "Undo/StateUndoCommand.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/Translator.h"

#include <QAction>
#include <QByteArray>
#include <QHash>
#include <QUndoCommand>
#include <QUndoStack>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <unordered_set>
#include <utility>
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
    /// The open unrecorded scopes (a choice writes).
    int unrecorded = 0;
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

/// Where each tracked property's entry lies in its list, by the property's
/// address: one array, open addressing with linear probing, at most half
/// full. A node per entry (std::unordered_map) cost one allocation for each
/// of the million states a wide song's clips register, and as many frees in
/// no order the heap could take quickly when the program ends.
class EntryIndex
{
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    /// The position of `key`, or kNone.
    uint32_t find(const Property* key) const
    {
        if (m_slots.empty())
            return kNone;
        for (size_t i = slotOf(key);; i = (i + 1) & m_mask) {
            const Slot& slot = m_slots[i];
            if (slot.key == key)
                return slot.at;
            if (!slot.key)
                return kNone;
        }
    }
    /// `key` is not in the index.
    void insert(const Property* key, uint32_t at)
    {
        if ((m_size + 1) * 2 > m_slots.size())
            grow();
        place(key, at);
        ++m_size;
    }
    /// `key` is in the index.
    void move(const Property* key, uint32_t at)
    {
        for (size_t i = slotOf(key);; i = (i + 1) & m_mask)
            if (m_slots[i].key == key) {
                m_slots[i].at = at;
                return;
            }
    }
    /// `key` is in the index. The slots after it move back, so that no
    /// marker of a removed key is left.
    void erase(const Property* key)
    {
        size_t hole = slotOf(key);
        while (m_slots[hole].key != key)
            hole = (hole + 1) & m_mask;
        for (size_t i = (hole + 1) & m_mask; m_slots[i].key; i = (i + 1) & m_mask) {
            const size_t home = slotOf(m_slots[i].key);
            // Moves back unless its home lies after the hole, up to it.
            if (((i - home) & m_mask) >= ((i - hole) & m_mask)) {
                m_slots[hole] = m_slots[i];
                hole = i;
            }
        }
        m_slots[hole] = Slot();
        --m_size;
    }

private:
    struct Slot
    {
        const Property* key = nullptr;
        uint32_t at = 0;
    };

    size_t slotOf(const Property* key) const
    {
        // Fibonacci hashing of the address: blocks from one allocator
        // differ in their middle bits.
        const uint64_t bits = uint64_t(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
        return size_t(bits >> 32) & m_mask;
    }
    void place(const Property* key, uint32_t at)
    {
        size_t i = slotOf(key);
        while (m_slots[i].key)
            i = (i + 1) & m_mask;
        m_slots[i] = Slot{key, at};
    }
    void grow()
    {
        std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(std::max<size_t>(64, m_slots.size() * 2)));
        m_mask = m_slots.size() - 1;
        for (const Slot& slot : old)
            if (slot.key)
                place(slot.key, slot.at);
    }

    std::vector<Slot> m_slots;
    size_t m_mask = 0;
    size_t m_size = 0;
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

    /// `stepName` names the steps its changes make (kept when empty and
    /// the property is tracked already).
    void registerProperty(Property* property, const QString& stepName = QString());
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
        /// The text of the steps its changes make.
        QString stepName;
    };

    static bool isPresentationChange(Property* property);
    /// A watched property against its clean value.
    void followWatched(Property* property, State* cleanValue);

    /// The entry of `property`, or null. Valid until the list changes.
    Tracked* entryOf(const Property* property)
    {
        const uint32_t at = m_index.find(property);
        return at == EntryIndex::kNone ? nullptr : &m_tracked[at];
    }

    UndoManager* m_manager;
    RecordingFlags& m_flags;
    const Role m_role;
    std::function<void()> m_differingChanged;
    /// The watched properties that differ from their clean values.
    std::unordered_set<Property*> m_differing;
    /// In the order they came (a removed one's place taken by the last), so
    /// that walks over them, and their frees when the manager goes, follow
    /// the order their properties and snapshots were made in.
    std::vector<Tracked> m_tracked;
    EntryIndex m_index;
};

void TrackedProperties::registerProperty(Property* property, const QString& stepName)
{
    if (Tracked* entry = entryOf(property)) {
        if (!stepName.isEmpty())
            entry->stepName = stepName;
    } else {
        if (m_tracked.size() >= EntryIndex::kNone)
            throw std::length_error("UndoManager: too many tracked states");
        // While a session loads, nobody reads the snapshot before clear()
        // takes it again: it shares the property's buffer until then, and
        // resnapshotAll gives it its own.
        m_tracked.push_back({qel::refptr<Property>(property),
                             m_flags.loading ? property->state() : property->state().deepCopy(), stepName});
        m_index.insert(property, uint32_t(m_tracked.size() - 1));
    }
    // Reports a typed value at once; recording finds it equal to the
    // snapshot and pushes nothing. Not asked for where stateChanged would
    // return at once (every property of an opened session).
    property->addObserver(this, !ignoresChanges());
}

bool TrackedProperties::unregisterProperty(Property* property)
{
    const uint32_t at = m_index.find(property);
    if (at == EntryIndex::kNone)
        return false;
    // Let go of last: it may be the last reference to the property.
    const qel::refptr<Property> held = std::move(m_tracked[at].property);
    m_index.erase(property);
    if (at + 1 != m_tracked.size()) {
        m_tracked[at] = std::move(m_tracked.back());
        m_index.move(m_tracked[at].property.get(), at);
    }
    m_tracked.pop_back();
    property->removeObserver(this);
    m_differing.erase(property);
    return true;
}

bool TrackedProperties::isRegistered(const QByteArray& path) const
{
    const std::string wanted = path.toStdString();
    for (const Tracked& tracked : m_tracked)
        if (tracked.property->path() == wanted)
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
    for (Tracked& tracked : m_tracked) {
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
    Tracked* const found = entryOf(property);
    if (!found)
        return;
    State* const snapshot = &found->snapshot;
    if (m_role == Role::Watched) {
        followWatched(property, snapshot);
        return;
    }
    // Follow changes caused by undo and redo, and those a choice writes
    // unrecorded, so the next user change records the right old value; a
    // change of how the state is shown is no step either, but the next
    // step's old value is the state as it is now.
    if (m_flags.applying || m_flags.unrecorded > 0 || m_manager->isActing() || isPresentationChange(property)) {
        *snapshot = property->state().deepCopy();
        return;
    }
    const State& current = property->state();
    // A notification without a new value (a re-announced value, the report
    // that registering triggers) is no step: it would only mark the session
    // modified.
    if (current == *snapshot)
        return;
    auto* command = new StateUndoCommand(m_manager, &m_flags.applying, property, *snapshot, current, found->stepName);
    if (m_role == Role::Selections)
        command->setChange(UndoManager::Change::Selection);
    m_manager->push(command);
    // Found again: whoever the stack's signals reach may have let go of
    // the property meanwhile, or tracked others.
    if (Tracked* again = entryOf(property))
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

/// A state's first value before and last value after, within one step.
struct Span
{
    const State* before;
    const State* after;
};

/// Collects the spans of `command` and of its children, in the order they
/// ran; false when it meets a command that records no state.
bool collectSpans(const QUndoCommand* command, QHash<const Property*, Span>& spans)
{
    if (const auto* change = dynamic_cast<const StateUndoCommand*>(command)) {
        const auto found = spans.find(change->property());
        if (found == spans.end())
            spans.insert(change->property(), Span{&change->oldValue(), &change->newValue()});
        else
            found->after = &change->newValue();
        return true;
    }
    // A macro does nothing but its children; another command of its own
    // kind is a change this manager cannot judge.
    if (command->childCount() == 0 && typeid(*command) != typeid(QUndoCommand))
        return false;
    for (int i = 0; i < command->childCount(); ++i)
        if (!collectSpans(command->child(i), spans))
            return false;
    return true;
}

} // namespace undolists

// The manager's stack and its lists (edits, selections and watched
// properties, over one set of recording flags).
class UndoManagerPrivate
{
public:
    explicit UndoManagerPrivate(UndoManager* manager, std::function<void()> watchedChanged)
        : edits(manager, flags, undolists::Role::Edits), selections(manager, flags, undolists::Role::Selections),
          watched(manager, flags, undolists::Role::Watched, std::move(watchedChanged))
    {
    }

    /// No parent: nobody finds it among the manager's children.
    QUndoStack stack;
    undolists::RecordingFlags flags;
    undolists::TrackedProperties edits;
    undolists::TrackedProperties selections;
    undolists::TrackedProperties watched;
    /// What the open outermost macro recorded while none of it is on the
    /// stack, in order (see UndoManager::beginMacro); `holding` while so.
    struct Held
    {
        enum class Kind { Begin, Push, End };
        Kind kind;
        QString title;
        /// Owned while held.
        QUndoCommand* command = nullptr;
    };
    std::vector<Held> held;
    bool holding = false;
    /// The stack's index when the open outermost macro began.
    int macroStart = 0;

    ~UndoManagerPrivate() { dropHeld(); }
    void dropHeld()
    {
        for (const Held& event : held)
            delete event.command;
        held.clear();
        holding = false;
    }
    /// Hands what is held to the stack as it came: the macros still open
    /// stay open there.
    void replayHeld()
    {
        for (const Held& event : std::exchange(held, {})) {
            if (event.kind == Held::Kind::Begin)
                stack.beginMacro(event.title);
            else if (event.kind == Held::Kind::Push)
                stack.push(event.command);
            else
                stack.endMacro();
        }
        holding = false;
    }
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
    : QObject(parent), d(new UndoManagerPrivate(this, [this] {
          ++m_changesSeen;
          checkModified();
      }))
{
    QUndoStack* stack = &d->stack;
    connect(stack, &QUndoStack::indexChanged, this, &UndoManager::indexChanged);
    connect(stack, &QUndoStack::cleanChanged, this, &UndoManager::cleanChanged);
    connect(stack, &QUndoStack::canUndoChanged, this, &UndoManager::canUndoChanged);
    connect(stack, &QUndoStack::canRedoChanged, this, &UndoManager::canRedoChanged);
    connect(stack, &QUndoStack::undoTextChanged, this, &UndoManager::undoTextChanged);
    connect(stack, &QUndoStack::redoTextChanged, this, &UndoManager::redoTextChanged);
    connect(stack, &QUndoStack::indexChanged, this, &UndoManager::checkModified);
    connect(stack, &QUndoStack::cleanChanged, this, &UndoManager::checkModified);
}

UndoManager::~UndoManager()
{
    // The stack empties itself as it goes and signals that: nobody hears it
    // once this manager is being destroyed.
    d->stack.disconnect(this);
    // The lists stop observing before the commands go with the stack.
    delete d;
    d = nullptr;
}

void UndoManager::registerProperty(Property* property, Change change, const QString& stepName)
{
    (change == Change::Selection ? d->selections : d->edits).registerProperty(property, stepName);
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
    d->stack.clear();
    // The stack drops its open macros with its commands; the depth follows,
    // so the macros' later endMacro calls only warn.
    m_macroDepth = 0;
    d->dropHeld();
    checkModified();
}

void UndoManager::setClean()
{
    d->watched.resnapshotAll();
    d->stack.setClean();
    checkModified();
}

void UndoManager::resetClean()
{
    d->stack.resetClean();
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

void UndoManager::push(QUndoCommand* command)
{
    if (changesSession(command))
        ++m_changesSeen;
    if (d->flags.unrecorded > 0) {
        command->redo();
        delete command;
        return;
    }
    if (d->holding && dynamic_cast<StateUndoCommand*>(command)) {
        // Held until the macro ends, and dropped then with the rest when no
        // state ends up changed. Its push would run its redo: a state
        // command's first redo does nothing.
        // Merged into the last held command as the stack would merge it
        // into the macro's last child: a long gesture holds one command per
        // state, not one per move.
        UndoManagerPrivate::Held* last = d->held.empty() ? nullptr : &d->held.back();
        if (last && last->kind == UndoManagerPrivate::Held::Kind::Push && last->command->id() != -1 &&
            last->command->id() == command->id() && last->command->mergeWith(command)) {
            delete command;
            if (last->command->isObsolete()) {
                delete last->command;
                d->held.pop_back();
            }
            return;
        }
        d->held.push_back({UndoManagerPrivate::Held::Kind::Push, QString(), command});
        return;
    }
    // A command of another kind is a change this manager cannot judge.
    if (d->holding)
        d->replayHeld();
    d->stack.push(command);
}

bool UndoManager::changesNothing(const std::vector<const QUndoCommand*>& steps)
{
    QHash<const Property*, undolists::Span> spans;
    for (const QUndoCommand* step : steps)
        if (step && !undolists::collectSpans(step, spans))
            return false;
    for (const undolists::Span& span : spans)
        if (*span.before != *span.after)
            return false;
    return true;
}

void UndoManager::beginUnrecorded()
{
    ++d->flags.unrecorded;
}

void UndoManager::endUnrecorded()
{
    if (d->flags.unrecorded <= 0) {
        qWarning("UndoManager::endUnrecorded: no unrecorded scope is open");
        return;
    }
    --d->flags.unrecorded;
}

bool UndoManager::isUnrecorded() const
{
    return d->flags.unrecorded > 0;
}

int UndoManager::count() const
{
    return d->stack.count();
}

int UndoManager::index() const
{
    return d->stack.index();
}

const QUndoCommand* UndoManager::command(int index) const
{
    return d->stack.command(index);
}

QString UndoManager::text(int index) const
{
    return d->stack.text(index);
}

bool UndoManager::canUndo() const
{
    return d->stack.canUndo();
}

bool UndoManager::canRedo() const
{
    return d->stack.canRedo();
}

QString UndoManager::undoText() const
{
    return d->stack.undoText();
}

QString UndoManager::redoText() const
{
    return d->stack.redoText();
}

int UndoManager::cleanIndex() const
{
    return d->stack.cleanIndex();
}

bool UndoManager::isClean() const
{
    return d->stack.isClean();
}

void UndoManager::beginMacro(const QString& title)
{
    if (m_acting)
        return;
    ++m_macroDepth;
    // The outermost macro reaches the stack only when it changes something:
    // opened there, it would cut the redo list, and the clean point with it
    // when that lies above, even if it then went.
    if (m_macroDepth == 1) {
        d->holding = true;
        d->macroStart = d->stack.index();
    }
    if (d->holding)
        d->held.push_back({UndoManagerPrivate::Held::Kind::Begin, title});
    else
        d->stack.beginMacro(title);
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
    if (!d->holding) {
        d->stack.endMacro();
        --m_macroDepth;
        return;
    }
    // A macro that recorded nothing leaves nothing.
    if (d->held.back().kind == UndoManagerPrivate::Held::Kind::Begin)
        d->held.pop_back();
    else
        d->held.push_back({UndoManagerPrivate::Held::Kind::End});
    if (m_macroDepth == 1) {
        // The outermost macro ends: judged by the first old and the last
        // new value of each state, it goes on the stack (inside the macro
        // still, so its commands merge there) or goes.
        std::vector<const QUndoCommand*> commands;
        for (const UndoManagerPrivate::Held& event : d->held)
            if (event.command)
                commands.push_back(event.command);
        if (changesNothing(commands))
            d->dropHeld();
        else
            d->replayHeld();
    }
    --m_macroDepth;
}

void UndoManager::endMacroDroppingEmpty()
{
    if (m_acting || m_macroDepth != 1) {
        endMacro();
        return;
    }
    // One that never reached the stack leaves nothing there.
    const bool held = d->holding;
    endMacro();
    if (held)
        return;
    const int top = index() - 1;
    auto* macro = const_cast<QUndoCommand*>(command(top));
    if (!macro || macro->childCount() > 0)
        return;
    // The stack removes an obsolete command when it reaches it in undo,
    // without running it.
    macro->setObsolete(true);
    d->stack.undo();
}

void UndoManager::endMacroTakingBack()
{
    if (m_acting || m_macroDepth != 1) {
        endMacro();
        return;
    }
    if (!d->holding) {
        // A command of another kind sent it to the stack: it is undone
        // there, and an obsolete command pushed then cuts the redo list and
        // is dropped itself, so nothing is left to redo.
        d->stack.endMacro();
        --m_macroDepth;
        if (index() <= d->macroStart)
            return;
        undo();
        auto* cut = new QUndoCommand;
        cut->setObsolete(true);
        push(cut);
        return;
    }
    // Nothing reached the stack: its steps, redo list and clean point stay;
    // the held changes are undone, last first, while acting, so nothing
    // they set off is recorded.
    std::vector<std::unique_ptr<QUndoCommand>> commands;
    for (const UndoManagerPrivate::Held& event : std::exchange(d->held, {}))
        if (event.command)
            commands.emplace_back(event.command);
    d->holding = false;
    --m_macroDepth;
    act([&commands] {
        for (auto command = commands.rbegin(); command != commands.rend(); ++command)
            (*command)->undo();
    });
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
    if (m_macroDepth > 0) {
        // As the stack refuses: a macro that has not reached it yet may not
        // be overtaken either.
        qWarning("UndoManager: no undo or redo while a step is open");
        return;
    }
    // Cleared also when the operation throws.
    struct ActingScope
    {
        UndoManager* manager;
        ~ActingScope() { manager->setActing(false); }
    } scope{this};
    setActing(true);
    ++m_changesSeen;
    operation();
}

void UndoManager::undo()
{
    act([this] { d->stack.undo(); });
}

void UndoManager::redo()
{
    act([this] { d->stack.redo(); });
}

void UndoManager::setIndex(int index)
{
    act([this, index] { d->stack.setIndex(index); });
}

QAction* UndoManager::createAction(QObject* parent, const QString& prefix, bool undoing)
{
    auto* action = new QAction(parent);
    // As the stack's own actions name themselves.
    const auto name = [prefix, undoing](const QString& step) {
        if (prefix.isEmpty())
            return step.isEmpty() ? (undoing ? QUndoStack::tr("Undo") : QUndoStack::tr("Redo"))
                                  : (undoing ? QUndoStack::tr("Undo %1") : QUndoStack::tr("Redo %1")).arg(step);
        return step.isEmpty() ? prefix : prefix + QLatin1Char(' ') + step;
    };
    const auto available = [this, undoing] { return undoing ? canUndo() : canRedo(); };
    action->setText(name(undoing ? undoText() : redoText()));
    action->setEnabled(available());
    connect(this, undoing ? &UndoManager::undoTextChanged : &UndoManager::redoTextChanged, action,
            [action, name](const QString& step) { action->setText(name(step)); });
    connect(this, undoing ? &UndoManager::canUndoChanged : &UndoManager::canRedoChanged, action,
            &QAction::setEnabled);
    // Whoever enables the action while there is nothing to do: it goes off
    // again.
    connect(action, &QAction::changed, action, [action, available] {
        if (action->isEnabled() && !available())
            action->setEnabled(false);
    });
    connect(action, &QAction::triggered, this, undoing ? &UndoManager::undo : &UndoManager::redo);
    return action;
}

QAction* UndoManager::createUndoAction(QObject* parent, const QString& prefix)
{
    return createAction(parent, prefix, true);
}

QAction* UndoManager::createRedoAction(QObject* parent, const QString& prefix)
{
    return createAction(parent, prefix, false);
}

void UndoManager::onLoadingSessionChanged(bool loading)
{
    d->flags.loading = loading;
}

void UndoManager::onClosingSessionChanged(bool closing)
{
    d->flags.closing = closing;
}
