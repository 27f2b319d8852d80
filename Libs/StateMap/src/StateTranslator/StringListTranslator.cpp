/*
 * Keeps a list of texts and a chosen index in one payload: a controller header, int32 fields for
 * the count and the current, default and stored index, a table of offsets, and the NUL-terminated
 * UTF-8 texts. Readers fetch it through listState(), which yields a readable list or an empty
 * state, so a size check is enough before fields are loaded. Setters submit small modifications
 * that modifyState() applies to a deep copy, while setEntries() replaces the whole list. Float
 * values map the index range onto 0 to 1.
 */
#include "StateMap/StateTranslator/StringListTranslator.h"

#include "StateMap/StateTranslator/ControllerHeader.h"

#include "qelBase/ByteOrder.h"
#include "qelBase/Clamp.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

using SL = StringListTranslator;

int32_t i32(const char* p, int offset) { return qel::le::load<int32_t>(p + offset); }

/// Truncation toward zero that stays defined for any float.
int32_t truncToInt(float f)
{
    // static_cast<float>(INT_MAX) rounds up to 2147483648, one past the largest int32, so the
    // strict comparison keeps that value out of the cast. A NaN fails both comparisons, enters
    // this branch and comes out as 0.
    if (!(f > static_cast<float>(INT_MIN) && f < static_cast<float>(INT_MAX)))
        return f > 0.0f ? INT_MAX : (f < 0.0f ? INT_MIN : 0);
    return static_cast<int32_t>(f);
}

// Keeps empty pieces between commas, but a trailing comma adds none: "a,,b" gives three pieces,
// "a," gives one and an empty string gives none.
std::vector<std::string> cut(const std::string& joined)
{
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < joined.size()) {
        const size_t comma = joined.find(',', pos);
        if (comma == std::string::npos) {
            pieces.push_back(joined.substr(pos));
            break;
        }
        pieces.push_back(joined.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return pieces;
}

} // namespace

// Sums the text sizes first to size the buffer, then fills the offset table and the texts side by
// side. For "ab,c" the table takes 8 bytes, so the first offset is Offsets + 8 and the second,
// after two letters and a NUL, is Offsets + 11. Neither index is checked against the number of
// entries.
State encodeStringListState(int currentIndex, int defaultIndex, const std::string& joined)
{
    const std::vector<std::string> entries = cut(joined);
    const int32_t n = static_cast<int32_t>(entries.size());
    size_t textBytes = 0;
    for (const std::string& e : entries)
        textBytes += e.size() + 1;
    State s(StateType::StringList, static_cast<int32_t>(SL::EmptyListSize + 4 * entries.size() + textBytes));
    char* p = s.mutableData();
    ControllerHeader::setFlag(p, ControllerHeader::Editable, true);
    // StoredIndex is left at the zero of the fresh buffer, so restoreState() before any
    // storeState() selects index 0.
    qel::le::store<int32_t>(p + SL::Count, n);
    qel::le::store<int32_t>(p + SL::DefaultIndex, defaultIndex);
    qel::le::store<int32_t>(p + SL::CurrentIndex, currentIndex);
    int32_t offset = SL::Offsets + 4 * n;
    for (int32_t i = 0; i < n; ++i) {
        qel::le::store<int32_t>(p + SL::Offsets + 4 * i, offset);
        std::memcpy(p + offset, entries[static_cast<size_t>(i)].data(), entries[static_cast<size_t>(i)].size());
        offset += static_cast<int32_t>(entries[static_cast<size_t>(i)].size()) + 1; // the NUL is zero already
    }
    return s;
}

StringListTranslator::StringListTranslator(Property* property) : Translator(property) {}

StringListTranslator::StringListTranslator() : Translator() {}

// Goes through one comma-joined text, so an entry that itself contains a comma arrives as two
// entries, and an empty last entry is dropped.
State StringListTranslator::createInitialState(int currentIndex, int defaultIndex, const QStringList& entries)
{
    return encodeStringListState(currentIndex, defaultIndex, entries.join(',').toUtf8().toStdString());
}

void StringListTranslator::resetNonValueRelated(State& state)
{
    if (state._size >= ControllerHeader::Mode + 4) {
        ControllerHeader::setLastChangeType(state.mutableData(), ChangeType::Set);
        ControllerHeader::setMode(state.mutableData(), 0);
    }
}

// Decides whether the readers here may follow the payload's count and offsets. An empty payload is
// valid. Offsets need neither ascend nor differ; each just has to point into the text area. The
// reason describes the first failure found.
bool StringListTranslator::isValidPayload(const char* data, int32_t size, QString* reason)
{
    if (size == 0)
        return true;
    QString why;
    if (size < EmptyListSize) {
        why = QStringLiteral("a string-list payload has %1 bytes, fewer than %2").arg(size).arg(EmptyListSize);
    } else {
        // Held in 64 bits because 4 * n can overflow an int32 when the count is large, and the
        // wrapped result could then pass the size test.
        const int64_t n = i32(data, Count);
        const int64_t textStart = Offsets + 4 * n;
        if (n < 0 || textStart > size) {
            why = QStringLiteral("%1 entries do not fit %2 bytes").arg(n).arg(size);
        } else {
            // Every entry needs a NUL at or after its offset: it suffices
            // that the offset does not lie beyond the last NUL.
            const void* last = memrchr(data, 0, static_cast<size_t>(size));
            const int64_t lastNul = last ? static_cast<const char*>(last) - data : -1;
            for (int64_t i = 0; i < n && why.isEmpty(); ++i) {
                const int64_t offset = i32(data, Offsets + 4 * static_cast<int>(i));
                if (offset < textStart || offset > lastNul)
                    why = QStringLiteral("entry %1 at offset %2 lies outside the texts").arg(i).arg(offset);
            }
        }
    }
    if (why.isEmpty())
        return true;
    if (reason)
        *reason = why;
    return false;
}

// Expects a payload that is empty or has passed isValidPayload(): the count goes straight into
// reserve(), where a negative one would become a huge size.
std::vector<std::string> StringListTranslator::entriesOf(const State& state)
{
    std::vector<std::string> entries;
    if (state._size >= EmptyListSize)
        entries.reserve(static_cast<size_t>(i32(state.data(), Count)));
    visitEntries(state, [&entries](std::string_view entry) {
        entries.emplace_back(entry);
        return true;
    });
    return entries;
}

// Hands out views into the state's own bytes, so a visitor that keeps an entry for longer must
// copy it, as entriesOf() does. Returning false ends the walk early. The offsets are taken as
// already validated.
void StringListTranslator::visitEntries(const State& state, const std::function<bool(std::string_view)>& visit)
{
    if (state._size < EmptyListSize)
        return;
    const char* p = state.data();
    const int32_t n = i32(p, Count);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t offset = i32(p, Offsets + 4 * i);
        if (!visit(std::string_view(p + offset, strnlen(p + offset, static_cast<size_t>(state._size - offset)))))
            return;
    }
}

// Folds every unusable case into a state of size 0, so callers have a single test to make before
// reading at fixed offsets.
State StringListTranslator::listState()
{
    State s = propertyState();
    checkState(s, StateType::StringList);
    if (s._size == 0 || readable(s, {StateType::StringList}))
        return s;
    return State(StateType::StringList, 0);
}

int32_t StringListTranslator::field(int offset, int32_t emptyValue)
{
    const State s = listState();
    return s._size == 0 ? emptyValue : i32(s.data(), offset);
}

// Hands back the current state when the modification is foreign, cannot be applied or meets an
// empty list. A new code needs both a case in the switch and a place between Select and
// SetEditable, or the range test drops it.
State StringListTranslator::modifyState(State current, const State& modification)
{
    const int32_t code = modification._type;
    if (code < Select || code > SetEditable)
        return current;
    checkState(current, StateType::StringList);
    if (current._size == 0 || !canApply(current, {StateType::StringList}, modification))
        return current;
    State next = current.deepCopy();
    char* p = next.mutableData();
    const char* m = modification.data();
    switch (code) {
    case Select: {
        qel::le::store<int32_t>(p + CurrentIndex, i32(m, 0)); // not checked against the list
        const int32_t mode = i32(m, 4);
        // A mode of -1 moves the index alone and keeps the previous mode and change type.
        if (mode != -1) {
            ControllerHeader::setMode(p, mode);
            ControllerHeader::setLastChangeType(p, i32(m, 8));
        }
        break;
    }
    case Store:
        qel::le::store<int32_t>(p + StoredIndex, i32(m, 0));
        break;
    case SetEditable:
        // Marked as a change of how the list is shown, as the other
        // controller translators do: undo and the observers that skip
        // presentation changes must not take it for a new value.
        p[ControllerHeader::Editable] = m[0];
        ControllerHeader::setLastChangeType(p, ChangeType::Editable);
        break;
    }
    return next;
}

QString StringListTranslator::string()
{
    const State s = listState();
    if (s._size == 0)
        return QString();
    const char* p = s.data();
    const int32_t n = i32(p, Count);
    const int32_t current = i32(p, CurrentIndex);
    // Select and createInitialState() accept any index, so one outside the table is caught here
    // before it is used to look up an offset.
    if (current < 0 || current >= n)
        return QString();
    const int32_t offset = i32(p, Offsets + 4 * current);
    return QString::fromUtf8(p + offset, static_cast<int>(strnlen(p + offset, static_cast<size_t>(s._size - offset))));
}

void StringListTranslator::onStateChanged()
{
    emit valueChanged();
    emit toggled();
    emit stringChanged();
    emit flashChanged();
    emit editableChanged();
    emit stateChanged();
}

QString StringListTranslator::getStringList()
{
    return getQStringList().join(',');
}

QStringList StringListTranslator::getQStringList()
{
    QStringList list;
    for (const std::string& e : entriesOf(listState()))
        list << QString::fromUtf8(e.data(), static_cast<int>(e.size()));
    return list;
}

QStringList StringListTranslator::getTranslatedQStringList()
{
    QStringList list;
    for (const std::string& e : entriesOf(listState()))
        list << tr(e.c_str(), "PropertyValue");
    return list;
}

// Replaces the whole payload, so the current, default and stored index all return to 0 and the
// list is editable again.
void StringListTranslator::setEntries(const QStringList& entries)
{
    submitState(createInitialState(0, 0, entries));
}

// With three entries, on selects index 2 and off index 0, yet state() reports on for index 1 as
// well, since it only tests for a nonzero index.
void StringListTranslator::setState(bool on)
{
    setValue(on ? 1.0f : 0.0f, 0, 0);
}

bool StringListTranslator::state()
{
    return field(CurrentIndex, 0) != 0;
}

int StringListTranslator::numStrings()
{
    return field(Count, 0);
}

int StringListTranslator::currentIdx()
{
    return field(CurrentIndex, -1);
}

int StringListTranslator::defaultIndex()
{
    return field(DefaultIndex, -1);
}

// The first of several equal entries wins, and no match gives -1. An empty payload gives 0, which
// numStrings() can tell from a hit on the first entry.
int StringListTranslator::indexOf(const char* text)
{
    const State s = listState();
    if (s._size == 0)
        return 0;
    const std::vector<std::string> entries = entriesOf(s);
    for (size_t i = 0; i < entries.size(); ++i)
        if (text && entries[i] == text)
            return static_cast<int>(i);
    return -1;
}

// The order and widths must match what the Select case of modifyState() reads: index at 0, mode at
// 4, change type at 8.
void StringListTranslator::submitSelect(int32_t index, int32_t mode, int32_t changeType)
{
    State m(Select, 12);
    qel::le::store<int32_t>(m.mutableData(), index);
    qel::le::store<int32_t>(m.mutableData() + 4, mode);
    qel::le::store<int32_t>(m.mutableData() + 8, changeType);
    submitModification(m);
}

void StringListTranslator::setCurrentIdx(int index)
{
    const State s = listState();
    if (s._size == 0 || index < 0 || index >= i32(s.data(), Count))
        return;
    submitSelect(index, 0, ChangeType::Selection);
}

QString StringListTranslator::translatedString()
{
    return tr(string().toUtf8().constData(), "StateTranslator");
}

// Rounds to the nearest entry: with 5 entries, 0.6 gives 4 * 0.6 + 0.5 = 2.9 and so index 2. A
// list with fewer than two entries selects index 0.
void StringListTranslator::setValue(float value, unsigned int mode, unsigned int changeType)
{
    const State s = listState();
    if (s._size == 0)
        return;
    const float v = qel::clamp01(value);
    const int32_t n = i32(s.data(), Count);
    const int32_t index = n > 1 ? truncToInt(static_cast<float>(n - 1) * v + 0.5f) : 0;
    submitSelect(index, static_cast<int32_t>(mode), static_cast<int32_t>(changeType));
}

float StringListTranslator::value()
{
    const State s = listState();
    if (s._size == 0)
        return 0.0f;
    const int32_t n = i32(s.data(), Count);
    return n > 1 ? static_cast<float>(i32(s.data(), CurrentIndex)) / static_cast<float>(n - 1) : 0.0f;
}

float StringListTranslator::defaultValue()
{
    const State s = listState();
    if (s._size == 0)
        return 0.0f;
    const int32_t n = i32(s.data(), Count);
    return n > 1 ? static_cast<float>(i32(s.data(), DefaultIndex)) / static_cast<float>(n - 1) : 0.0f;
}

// Moves one entry up and ignores the step size; the limits are shares of the index span. With 5
// entries and a limit of 1, top is 4: from index 4, round robin goes to the entry of lowLimit,
// otherwise the index stays at 4.
void StringListTranslator::incValue(float, float limit, float lowLimit, bool roundRobin)
{
    const State s = listState();
    if (s._size == 0)
        return;
    const int32_t n = i32(s.data(), Count);
    const float span = static_cast<float>(n - 1);
    int32_t next = i32(s.data(), CurrentIndex) + 1;
    // The 0.1 keeps a product that falls just short of a whole number from truncating to the index
    // below.
    const int32_t top = truncToInt(span * limit + 0.1f);
    if (next > top)
        next = roundRobin ? truncToInt(span * lowLimit + 0.1f) : top;
    // Carried through the normalised scale and back: gives next for
    // next >= 0 and 0 for next = -1.
    const int32_t index = n > 1 ? truncToInt(static_cast<float>(next) / span * span + 0.5f) : 0;
    submitSelect(index, 0, ChangeType::Increment);
}

// Here limit is the lower bound. From index 0 of 5 entries with limits 0 and 1, next is -1 and
// becomes trunc(4.1) = 4 with round robin, or 0 without.
void StringListTranslator::decValue(float, float limit, float highLimit, bool roundRobin)
{
    const State s = listState();
    if (s._size == 0)
        return;
    const int32_t n = i32(s.data(), Count);
    const float span = static_cast<float>(n - 1);
    int32_t next = i32(s.data(), CurrentIndex) - 1;
    const int32_t bottom = truncToInt(span * limit + 0.1f);
    if (next < bottom)
        next = roundRobin ? truncToInt(span * highLimit + 0.1f) : bottom;
    const int32_t index = n > 1 ? truncToInt(static_cast<float>(next) / span * span + 0.5f) : 0;
    submitSelect(index, 0, ChangeType::Decrement);
}

void StringListTranslator::setValueToDefault()
{
    const State s = listState();
    if (s._size != 0)
        submitSelect(i32(s.data(), DefaultIndex), 0, ChangeType::Default);
}

void StringListTranslator::storeState()
{
    const State s = listState();
    if (s._size == 0)
        return;
    State m(Store, 4);
    qel::le::store<int32_t>(m.mutableData(), i32(s.data(), CurrentIndex));
    submitModification(m);
}

void StringListTranslator::restoreState()
{
    const State s = listState();
    if (s._size != 0)
        submitSelect(i32(s.data(), StoredIndex), 0, ChangeType::Selection);
}

void StringListTranslator::forceCatch() {}

const char* StringListTranslator::valueKind()
{
    return "DiscreteValue";
}

QString StringListTranslator::text()
{
    return string();
}

int StringListTranslator::lastChangeType()
{
    return field(ControllerHeader::LastChangeType, 0);
}

bool StringListTranslator::flashing()
{
    return false;
}

void StringListTranslator::setFlashing(bool) {}

// An empty list counts as editable, yet setEditable() ignores it, as it has no header to hold the
// flag.
bool StringListTranslator::editable()
{
    const State s = listState();
    return s._size == 0 || ControllerHeader::flag(s.data(), ControllerHeader::Editable);
}

void StringListTranslator::setEditable(bool on)
{
    if (listState()._size == 0)
        return;
    submitByteModification(SetEditable, on ? 1 : 0);
}

void StringListTranslator::setShowSoft(bool) {}

float StringListTranslator::unnormalized()
{
    return static_cast<float>(field(CurrentIndex, 0));
}
