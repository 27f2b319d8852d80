/*
 * Reads and edits an assignment record: eight fixed-size texts (four condition names, then four
 * condition states), a few scalars and a trailing NUL-terminated path. Reads go through
 * currentRecord(), which takes the Property's present state, while setters submit a small State
 * whose type is a change code that modifyState() applies to a copy. The index methods for menus
 * sit on top and match the stored texts against lists found elsewhere in the map.
 * assignedProperty() resolves the path, and while its target is empty a one-shot
 * AssignmentTranslatorHelper waits for a value and then calls refresh().
 */
#include "StateMap/StateTranslator/AssignmentTranslator.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/StateTranslator/PayloadText.h"
#include "StateMap/StateTranslator/StringListTranslator.h"

#include "qelBase/ByteOrder.h"

#include <QHash>
#include <cstring>

namespace {

const char* const ControlStatesPrefix = "/Engine/ControlStates/";

// Null for an index without a list, including the -1 that controlStateListIndex() gives for an
// unreadable record; controlStateNames() then reports failure.
const char* controlStateListPath(int32_t index)
{
    switch (index) {
    case 0:
        return "/Engine/ControlStates/children";
    case 1:
        return "/Engine/ControlStatesForFaders/children";
    default:
        return nullptr;
    }
}

// Keeps field numbers inside the eight texts: n is the name's field and 4 + n the state's, so 1 to
// 4 reaches fields 1 to 8.
bool validCondition(int n)
{
    return n >= 1 && n <= 4;
}

} // namespace

// ------------------------------------------------------------------ helper

AssignmentTranslatorHelper::AssignmentTranslatorHelper(AssignmentTranslator* owner_, Property* property)
    : owner(owner_), armed(true), watched(property)
{
    property->addObserver(this);
}

AssignmentTranslatorHelper::~AssignmentTranslatorHelper() = default; // ~Observer detaches

// Points the helper at a Property and arms it again after it has fired. Repeated calls for the
// same Property while armed change nothing, so assignedProperty() can call this on each lookup.
void AssignmentTranslatorHelper::watch(AssignmentTranslator* owner_, Property* property)
{
    owner = qel::weakptr<AssignmentTranslator>(owner_);
    Property* current = watched.get();
    if (armed && current == property)
        return;
    if (current && current != property)
        current->removeObserver(this);
    watched = qel::weakptr<Property>(property);
    property->addObserver(this);
    armed = true;
}

void AssignmentTranslatorHelper::stopWatching()
{
    if (armed)
        return;
    if (Property* current = watched.get())
        current->removeObserver(this);
}

void AssignmentTranslatorHelper::translatorChanged(Property* property, Translator*)
{
    if (!armed || property->state()._type == StateType::Empty)
        return;
    // Disarmed before refresh(), because a slot run by its signals may call assignedProperty() and
    // arm the helper again; clearing the flag afterwards would undo that.
    armed = false;
    if (AssignmentTranslator* o = owner.get()) {
        // Keeps the translator alive until refresh() returns, even if a slot drops the last other
        // reference.
        qel::refptr<AssignmentTranslator> hold(o);
        o->refresh();
    }
}

// -------------------------------------------------------------- translator

AssignmentTranslator::AssignmentTranslator(Property* property, int recordOffset_)
    : Translator(property), recordOffset(recordOffset_ > 0 ? recordOffset_ : 0)
{
}

AssignmentTranslator::AssignmentTranslator() : Translator(), recordOffset(0) {}

AssignmentTranslator::~AssignmentTranslator() = default;

State AssignmentTranslator::createInitialState(int recordOffset)
{
    const int32_t offset = recordOffset > 0 ? recordOffset : 0;
    // Zero-filled: empty texts, zero scalars and the path's lone NUL.
    return State(StateType::Assignment, offset + RecordSize + 1);
}

// Expects data to point at the record itself, since recordOffset is not known here. The size must
// exceed RecordSize because even an empty path has its NUL.
bool AssignmentTranslator::isValidPayload(const char* data, int32_t size, QString* reason)
{
    if (size <= RecordSize) {
        if (reason)
            *reason = QStringLiteral("an assignment payload has %1 bytes, at least %2 needed").arg(size).arg(RecordSize + 1);
        return false;
    }
    if (!qel::payload::hasNul(data + Path, size_t(size - Path))) {
        if (reason)
            *reason = QStringLiteral("an assignment path has no NUL");
        return false;
    }
    return true;
}

State AssignmentTranslator::textFieldModification(int field, const QString& text)
{
    // Fields count from 1: field 1 gives SetTextField1, and condition 2's state, field 6, gives
    // the code five above it.
    State m(SetTextField1 - 1 + field, TextFieldSize);
    qel::payload::writeTextField(m.mutableData(), TextFieldSize, text.toUtf8(), true);
    return m;
}

// Returns the current state untouched when the code is foreign, the change cannot be applied or
// the record is too short. Otherwise the result is a new State, never an edit in place.
State AssignmentTranslator::modifyState(State current, const State& modification)
{
    const int32_t code = modification._type;
    if (code < ClearScalars || code > SetControlStateListIndex)
        return current;
    State record;
    if (!canApply(current, {StateType::Assignment}, modification) || !currentRecord(&record))
        return current;
    const char* m = modification.data();

    if (code == SetPath) {
        // The State gets the new path's length; the bytes before the record
        // are kept. A path without its NUL gets one.
        const int32_t pathBytes = modification._size;
        const bool terminated = m[pathBytes - 1] == '\0';
        // The extra byte is already zero and so ends the path: 5 bytes sent without a NUL take 6
        // here.
        State next(StateType::Assignment, recordOffset + RecordSize + pathBytes + (terminated ? 0 : 1));
        std::memcpy(next.mutableData(), current.data(), size_t(recordOffset + RecordSize));
        std::memcpy(next.mutableData() + recordOffset + Path, m, size_t(pathBytes));
        return next;
    }

    // States can share their bytes, so writing without a deep copy would also change every other
    // holder's value.
    State next = current.deepCopy();
    char* r = next.mutableData() + recordOffset;
    switch (code) {
    // Resets the scalars only; the condition texts and the path stay.
    case ClearScalars:
        r[OrCondition] = 0;
        qel::le::store<int32_t>(r + AutoDeckSwitch, 0);
        r[SpareFlag] = 0;
        qel::le::store<int32_t>(r + ControlStateListIndex, 0);
        break;
    case SetAutoDeckSwitch:
        qel::le::store<int32_t>(r + AutoDeckSwitch, qel::le::load<int32_t>(m));
        break;
    case SetOrCondition:
        r[OrCondition] = m[0];
        break;
    case SetSpareFlag:
        r[SpareFlag] = m[0];
        break;
    case SetControlStateListIndex:
        qel::le::store<int32_t>(r + ControlStateListIndex, qel::le::load<int32_t>(m));
        break;
    default: {
        // 1040..1047: text field 1..8; it keeps its NUL whatever was sent.
        char* field = r + (code - SetTextField1) * TextFieldSize;
        // Copies the whole field, not just up to the NUL, so no tail of a longer old text remains.
        std::memcpy(field, m, TextFieldSize);
        field[TextFieldSize - 1] = '\0';
        break;
    }
    }
    return next;
}

void AssignmentTranslator::onStateChanged()
{
    emit pathChanged();
    emit changed();
    emit stateChanged();
}

// Used when the assigned Property gets its first value. This record's own bytes have not changed,
// so stateChanged is not emitted, but whatever was derived from the assigned Property must be read
// again.
void AssignmentTranslator::refresh()
{
    emit pathChanged();
    emit changed();
    emit condMenusChanged();
}

bool AssignmentTranslator::currentRecord(State* out) const
{
    *out = propertyState();
    if (out->_type != StateType::Assignment || !readable(*out, {StateType::Assignment}))
        return false;
    // Requires at least one path byte after the record, which lets callers read any field at
    // recordOffset without checking sizes again.
    if (out->_size <= recordOffset + RecordSize) {
        qWarning("AssignmentTranslator: state %s has %d bytes, too short for a record at offset %d",
                 property() ? property()->path().c_str() : "", out->_size, recordOffset);
        return false;
    }
    return true;
}

QString AssignmentTranslator::textField(int field)
{
    State s;
    if (!currentRecord(&s))
        return QString();
    return qel::payload::readTextField(s.data() + recordOffset + (field - 1) * TextFieldSize, TextFieldSize);
}

QString AssignmentTranslator::path()
{
    State s;
    if (!currentRecord(&s))
        return QString();
    const int32_t start = recordOffset + Path;
    return qel::payload::readTextField(s.data() + start, size_t(s._size - start));
}

void AssignmentTranslator::setPath(const QString& path)
{
    const QByteArray utf8 = path.toUtf8();
    // The byte past the text is its NUL, so modifyState() need not add one.
    State m(SetPath, utf8.size() + 1);
    std::memcpy(m.mutableData(), utf8.constData(), size_t(utf8.size()));
    submitModification(m);
}

QString AssignmentTranslator::condName(int n)
{
    return validCondition(n) ? textField(n) : QString();
}

void AssignmentTranslator::setCondName(int n, const QString& name)
{
    if (!validCondition(n))
        return;
    submitModification(textFieldModification(n, name));
    // The list of selectable states depends on the name, and onStateChanged() does not emit this
    // signal.
    emit condMenusChanged();
}

QString AssignmentTranslator::condState(int n)
{
    return validCondition(n) ? textField(4 + n) : QString();
}

void AssignmentTranslator::setCondState(int n, const QString& value)
{
    if (validCondition(n))
        submitModification(textFieldModification(4 + n, value));
}

// Leaves names untouched on failure: no map, no list for the stored index, or a list Property
// whose translator is of another kind.
bool AssignmentTranslator::controlStateNames(QStringList* names)
{
    Property* own = property();
    const char* listPath = controlStateListPath(controlStateListIndex());
    if (!own || !own->map() || !listPath)
        return false;
    qel::refptr<Property> list(own->map()->getProperty(listPath));
    auto* children = qobject_cast<ChildListTranslator*>(list->translator());
    if (!children)
        return false;
    *names = children->children();
    return true;
}

bool AssignmentTranslator::controlStateValues(const QString& name, QStringList* values)
{
    Property* own = property();
    if (!own || !own->map())
        return false;
    const QByteArray path = QByteArray(ControlStatesPrefix) + name.toUtf8();
    qel::refptr<Property> state(own->map()->getProperty(path.constData()));
    auto* list = qobject_cast<StringListTranslator*>(state->translator());
    if (!list)
        return false;
    *values = list->getQStringList();
    return true;
}

int AssignmentTranslator::conditionIndex(int n)
{
    QStringList names;
    if (!validCondition(n) || !controlStateNames(&names))
        return -1;
    const QString name = condName(n);
    // An empty name means no condition, and a name missing from the list also gives -1 through
    // indexOf().
    return name.isEmpty() ? -1 : names.indexOf(name);
}

// A negative index clears the name, and one past the end is ignored. With names A and B and A
// stored, index 1 stores B and then selects the first of B's values.
void AssignmentTranslator::setConditionIndex(int n, int index)
{
    QStringList names;
    if (!validCondition(n) || !controlStateNames(&names) || index >= names.size())
        return;
    const QString oldName = condName(n);
    const QString newName = index < 0 ? QString() : names.at(index);
    setCondName(n, newName);
    // Choosing the same condition again must not reset its state to the first value.
    if (newName == oldName)
        return;
    QStringList values;
    if (controlStateValues(condName(n), &values) && !values.isEmpty())
        setCondState(n, values.first());
}

int AssignmentTranslator::condStateIndex(int n)
{
    QStringList values;
    if (!validCondition(n) || !controlStateValues(condName(n), &values))
        return 0;
    const int index = values.indexOf(condState(n));
    // An unknown state falls back to the first entry, which is also where entriesCondState() puts
    // its "--" placeholder.
    return index < 0 ? 0 : index;
}

void AssignmentTranslator::setCondStateIndex(int n, int index)
{
    QStringList values;
    if (!validCondition(n) || index < 0 || !controlStateValues(condName(n), &values))
        return;
    // Picking the "--" placeholder stores nothing, because the real list is then missing or empty
    // and index 0 is out of range.
    if (index < values.size())
        setCondState(n, values.at(index));
}

QStringList AssignmentTranslator::entriesCondState(int n)
{
    QStringList values;
    if (validCondition(n) && controlStateValues(condName(n), &values) && !values.isEmpty())
        return values;
    return QStringList{QStringLiteral("--")};
}

bool AssignmentTranslator::orCondition()
{
    State s;
    return currentRecord(&s) && s.data()[recordOffset + OrCondition] != 0;
}

void AssignmentTranslator::setOrCondition(bool on)
{
    submitByteModification(SetOrCondition, on ? 1 : 0);
}

int AssignmentTranslator::autoDeckSwitch()
{
    State s;
    return currentRecord(&s) ? qel::le::load<int32_t>(s.data() + recordOffset + AutoDeckSwitch) : 0;
}

void AssignmentTranslator::setAutoDeckSwitch(int index)
{
    submitInt32(SetAutoDeckSwitch, index);
}

QStringList AssignmentTranslator::entriesDeckSwitch() const
{
    return QStringList{QStringLiteral("Off"), QStringLiteral("Left"), QStringLiteral("Right")};
}

bool AssignmentTranslator::show_deckSwitch()
{
    const QString p = path();
    // Something must precede "/Deck": "/Engine/Deck1/Play" matches at 7 and qualifies, "/Deck1"
    // matches at 0 and does not. Paths naming DeckSwitch are excluded.
    return p.indexOf(QLatin1String("/Deck")) >= 1 && !p.contains(QLatin1String("DeckSwitch"));
}

int AssignmentTranslator::controlStateListIndex()
{
    State s;
    // The fallback is -1 rather than 0, since 0 is a valid list index.
    return currentRecord(&s) ? qel::le::load<int32_t>(s.data() + recordOffset + ControlStateListIndex) : -1;
}

void AssignmentTranslator::setControlStateListIndex(int index)
{
    submitInt32(SetControlStateListIndex, index);
}

bool AssignmentTranslator::spareFlag()
{
    State s;
    return currentRecord(&s) && s.data()[recordOffset + SpareFlag] != 0;
}

void AssignmentTranslator::setSpareFlag(bool on)
{
    submitByteModification(SetSpareFlag, on ? 1 : 0);
}

void AssignmentTranslator::clearScalars()
{
    submitModification(State(ClearScalars, 0));
}

uint AssignmentTranslator::conditionsHash()
{
    State s;
    if (!currentRecord(&s))
        return 0;
    // Hashes the eight texts in place, without a copy, while s holds the bytes. The path and the
    // scalars do not count, so assignments with the same condition texts share a hash; bytes
    // behind a text's NUL do count.
    return qHash(QByteArray::fromRawData(s.data() + recordOffset, TextFieldsSize), 0);
}

// Returns a borrowed pointer: lastAssigned holds the Property only until the next call replaces
// it, so a caller that keeps it longer needs its own reference.
Property* AssignmentTranslator::assignedProperty()
{
    Property* own = property();
    const QString p = path();
    if (p.isEmpty() || !own || !own->map()) {
        lastAssigned = qel::refptr<Property>();
        return nullptr;
    }
    qel::refptr<Property> assigned(own->map()->getProperty(p.toUtf8().constData()));
    // An empty state has no value yet, so the helper is set to report when one arrives.
    if (assigned->state()._type == StateType::Empty) {
        // The watcher observes, and so holds, the still empty Property.
        if (!assignedWatcher)
            assignedWatcher = qel::refptr<AssignmentTranslatorHelper>(new AssignmentTranslatorHelper(this, assigned.get()));
        else
            assignedWatcher->watch(this, assigned.get());
    } else if (assignedWatcher) {
        assignedWatcher->stopWatching();
    }
    lastAssigned = assigned;
    return lastAssigned.get();
}

ExternalControllerTranslator* AssignmentTranslator::assignedTranslator()
{
    Property* assigned = assignedProperty();
    return assigned ? qobject_cast<ExternalControllerTranslator*>(assigned->translator()) : nullptr;
}

void AssignmentTranslator::submitInt32(int32_t code, int32_t value)
{
    // Four little-endian bytes, the form modifyState() loads for the integer codes.
    State m(code, 4);
    qel::le::store<int32_t>(m.mutableData(), value);
    submitModification(m);
}

