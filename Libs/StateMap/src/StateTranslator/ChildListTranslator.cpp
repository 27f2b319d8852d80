#include "StateMap/StateTranslator/ChildListTranslator.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTypes.h"

#include "qelBase/ByteOrder.h"

#include <QSet>
#include <QtGlobal>

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kAddCode = StateType::ChildListModFirst;    // 1033
constexpr int32_t kRemoveCode = StateType::ChildListModLast;  // 1034
constexpr int32_t kHeaderSize = 4;                            // int32 count
constexpr int32_t kEntryOverhead = 8;                         // two int32 lengths

/// A text field of `length` bytes at `p` is well-formed when it is empty, or
/// ends in its only NUL.
bool validText(const char* p, int32_t length)
{
    if (length == 0)
        return true;
    return p[length - 1] == '\0' && std::memchr(p, '\0', size_t(length - 1)) == nullptr;
}

int32_t textLength(const char* text)
{
    return text ? int32_t(std::strlen(text)) + 1 : 0;
}

bool sameName(const ChildListTranslator::Entry& e, const char* name, int32_t length)
{
    return e.nameLength == length && (length == 0 || std::memcmp(e.name, name, size_t(length)) == 0);
}

/// Two bits of 64 standing for a name of `length` bytes with its NUL (0: no
/// text). Cheap rather than thorough: a name with a bit missing from a list's
/// union is not in the list; a name with both only gets the full search.
uint64_t nameBits(const char* name, int32_t length)
{
    uint32_t h = uint32_t(length);
    if (length > 1) {
        const int32_t chars = length - 1;
        h = h * 31u + uint8_t(name[0]);
        h = h * 31u + uint8_t(name[chars / 2]);
        h = h * 31u + uint8_t(name[chars - 1]);
    }
    h *= 0x9E3779B1u;
    return (uint64_t(1) << (h >> 26)) | (uint64_t(1) << ((h >> 20) & 63u));
}

const char* pathOf(const Translator* t)
{
    Property* p = t->property();
    return p ? p->path().c_str() : "(dead property)";
}


/// Writes one addition record (two lengths, then the name's and the type's
/// bytes) at `d`; returns its size.
int32_t writeAddition(char* d, const char* name, int32_t nameLength, const char* type, int32_t typeLength)
{
    qel::le::store<int32_t>(d, nameLength);
    qel::le::store<int32_t>(d + 4, typeLength);
    if (nameLength)
        std::memcpy(d + 8, name, size_t(nameLength));
    if (typeLength)
        std::memcpy(d + 8 + nameLength, type, size_t(typeLength));
    return kEntryOverhead + nameLength + typeLength;
}

} // namespace

// ------------------------------------------------------------- ChildListTranslator

ChildListTranslator::ChildListTranslator(Property* property) : Translator(property) {}

ChildListTranslator::ChildListTranslator() : Translator() {}

State ChildListTranslator::createInitialState()
{
    return State(StateType::ChildList, kHeaderSize); // count 0
}

namespace {

/// Parses the entries of `state` from the `first`th on, which begins at
/// byte `at` of the payload (the entries before it end there, well-formed);
/// false (and `out` empty) when the list is malformed from there.
bool parseEntriesFrom(const State& state, int32_t first, int64_t at, std::vector<ChildListTranslator::Entry>& out)
{
    out.clear();
    if (state._size == 0)
        return first == 0;
    const char* d = state.data();
    const int64_t size = state._size;
    if (size < kHeaderSize || !d || at < kHeaderSize || at > size)
        return false;
    const int32_t count = qel::le::load<int32_t>(d);
    if (count < first || count - first > (size - at) / kEntryOverhead)
        return false;
    out.reserve(size_t(count - first));
    int64_t pos = at;
    for (int32_t i = first; i < count; ++i) {
        const int64_t start = pos;
        if (size - pos < 4)
            break;
        const int32_t nameLength = qel::le::load<int32_t>(d + pos);
        pos += 4;
        if (nameLength < 0 || nameLength > size - pos || !validText(d + pos, nameLength))
            break;
        const char* name = nameLength ? d + pos : "";
        pos += nameLength;
        if (size - pos < 4)
            break;
        const int32_t typeLength = qel::le::load<int32_t>(d + pos);
        pos += 4;
        if (typeLength < 0 || typeLength > size - pos || !validText(d + pos, typeLength))
            break;
        const char* type = typeLength ? d + pos : "";
        pos += typeLength;
        out.push_back({name, nameLength, type, typeLength, int32_t(start), int32_t(pos - start)});
    }
    if (int64_t(out.size()) != count - first || pos != size) {
        out.clear();
        return false;
    }
    return true;
}

/// How many bytes from the start `a` and `b` (`n` bytes each) have in common.
size_t sharedBytes(const char* a, const char* b, size_t n)
{
    // A block at a time while they agree (memcmp is the fast compare), then
    // byte by byte inside the block that differs.
    constexpr size_t kBlock = 4096;
    size_t at = 0;
    while (n - at >= kBlock && std::memcmp(a + at, b + at, kBlock) == 0)
        at += kBlock;
    while (at < n && a[at] == b[at])
        ++at;
    return at;
}

} // namespace

bool ChildListTranslator::parseEntries(const State& state, std::vector<Entry>& out)
{
    return parseEntriesFrom(state, 0, kHeaderSize, out);
}

void ChildListTranslator::Follower::follow(const State& list, std::vector<Entry>& gone, std::vector<Entry>& come)
{
    // The entries of the list before that end within the bytes both lists
    // share are the same in both, at the same places.
    size_t kept = 0;
    if (m_list._size > kHeaderSize && list._size > kHeaderSize && list.data()) {
        const size_t shared =
            list.data() == m_list.data() && list._size == m_list._size
                ? size_t(list._size - kHeaderSize)
                : sharedBytes(m_list.data() + kHeaderSize, list.data() + kHeaderSize,
                              size_t(std::min(m_list._size, list._size) - kHeaderSize));
        kept = size_t(std::upper_bound(m_ends.begin(), m_ends.end(), int64_t(kHeaderSize) + int64_t(shared)) -
                      m_ends.begin());
    }
    const int32_t at = kept ? m_ends[kept - 1] : kHeaderSize;
    // The list before was well-formed (or is held as empty).
    parseEntriesFrom(m_list, int32_t(kept), at, gone);
    m_before = m_list;
    m_ends.resize(kept);
    if (list._type != StateType::ChildList || !parseEntriesFrom(list, int32_t(kept), at, come)) {
        // Malformed: no entries, so everything before goes.
        if (kept)
            parseEntriesFrom(m_list, 0, kHeaderSize, gone);
        m_ends.clear();
        m_list = State();
        come.clear();
        return;
    }
    m_list = list;
    m_ends.reserve(kept + come.size());
    for (const Entry& entry : come)
        m_ends.push_back(entry.offset + entry.byteLength);
}

QStringList ChildListTranslator::namesOf(const State& state)
{
    QStringList names;
    std::vector<Entry> entries;
    if (state._type != StateType::ChildList || !parseEntries(state, entries))
        return names;
    names.reserve(int(entries.size()));
    for (const Entry& e : entries)
        names << QString::fromUtf8(e.name);
    return names;
}

State ChildListTranslator::addModification(const char* name, const char* type)
{
    // One record, written directly: every listed state of a node is one.
    const int32_t nameLength = textLength(name);
    const int32_t typeLength = textLength(type);
    State mod(kAddCode, kEntryOverhead + nameLength + typeLength);
    writeAddition(mod.mutableData(), name, nameLength, type, typeLength);
    return mod;
}

State ChildListTranslator::addModification(const std::vector<Addition>& additions)
{
    int64_t size = 0;
    for (const Addition& a : additions)
        size += kEntryOverhead + textLength(a.name) + textLength(a.type);
    State mod(kAddCode, int32_t(size));
    char* d = mod.mutableData();
    for (const Addition& a : additions)
        d += writeAddition(d, a.name, textLength(a.name), a.type, textLength(a.type));
    return mod;
}

void ChildListTranslator::Additions::add(const char* name, const char* type)
{
    const int32_t nameLength = textLength(name);
    const int32_t typeLength = textLength(type);
    const size_t at = m_records.size();
    // Room for a node's usual few dozen names at once.
    constexpr size_t kFirstRoom = 1024;
    if (at == 0)
        m_records.reserve(kFirstRoom);
    m_records.resize(at + size_t(kEntryOverhead + nameLength + typeLength));
    m_names |= nameBits(name, nameLength);
    writeAddition(&m_records[at], name, nameLength, type, typeLength);
}

bool ChildListTranslator::Additions::contains(const char* name) const
{
    // A node's few dozen names: most are told apart by their mask bits, the
    // rest by a walk that compares lengths first.
    const int32_t length = textLength(name);
    const uint64_t bits = nameBits(name, length);
    if ((m_names & bits) != bits)
        return false;
    const char* d = m_records.data();
    for (size_t pos = 0; pos < m_records.size();) {
        const int32_t nameLength = qel::le::load<int32_t>(d + pos);
        const int32_t typeLength = qel::le::load<int32_t>(d + pos + 4);
        if (nameLength == length && (length == 0 || std::memcmp(d + pos + 8, name, size_t(length)) == 0))
            return true;
        pos += size_t(kEntryOverhead + nameLength + typeLength);
    }
    return false;
}

State ChildListTranslator::removeModification(int index, const QByteArray& name)
{
    return removeModification(std::vector<Removal>{{index, name.constData(), int32_t(name.size())}});
}

State ChildListTranslator::removeModification(const std::vector<Removal>& removals)
{
    int64_t size = 0;
    for (const Removal& r : removals)
        size += 8 + r.nameSize + 1;
    State mod(kRemoveCode, int32_t(size));
    char* d = mod.mutableData();
    for (const Removal& r : removals) {
        const int32_t nameLength = r.nameSize + 1;
        qel::le::store<int32_t>(d, r.index);
        qel::le::store<int32_t>(d + 4, nameLength);
        std::memcpy(d + 8, r.name, size_t(r.nameSize));
        d[8 + r.nameSize] = '\0';
        d += 8 + nameLength;
    }
    return mod;
}

State ChildListTranslator::modifyState(State current, const State& modification)
{
    checkState(current, StateType::ChildList);
    const int32_t code = modification._type;
    if (code != kAddCode && code != kRemoveCode)
        return current;

    const State list = current._size == 0 ? createInitialState() : current;
    auto refuseMalformedList = [&] {
        qWarning("ChildListTranslator: the child list of %s is malformed; modification %d refused",
                 pathOf(this), code);
        return current;
    };
    const char* m = modification.data();
    const int64_t modSize = modification._size;

    if (code == kAddCode) {
        // A list this translator built is well-formed and its count known:
        // a node listing its states one by one appends without a parse of
        // the list each time.
        Built built = knownList(list);
        if (built.count < 0) {
            std::vector<Entry> entries;
            if (!parseEntries(list, entries))
                return refuseMalformedList();
            built.count = int32_t(entries.size());
            for (const Entry& e : entries)
                built.names |= nameBits(e.name, e.nameLength);
        }
        const int32_t count = built.count;
        // Records of (nameLength, typeLength, name, type), at least one; each
        // becomes an entry (lengths first) in the same bytes.
        int32_t added = 0;
        int64_t pos = 0;
        while (m && pos < modSize) {
            const int32_t nameLength = modSize - pos >= 8 ? qel::le::load<int32_t>(m + pos) : -1;
            const int32_t typeLength = modSize - pos >= 8 ? qel::le::load<int32_t>(m + pos + 4) : -1;
            if (nameLength < 0 || typeLength < 0 || int64_t(nameLength) + typeLength + 8 > modSize - pos
                || !validText(m + pos + 8, nameLength) || !validText(m + pos + 8 + nameLength, typeLength))
                break;
            built.names |= nameBits(m + pos + 8, nameLength);
            pos += 8 + int64_t(nameLength) + typeLength;
            ++added;
        }
        if (added == 0 || pos != modSize) {
            qWarning("ChildListTranslator: malformed addition to %s refused", pathOf(this));
            return current;
        }
        const int64_t newSize = int64_t(list._size) + modSize;
        if (newSize > INT32_MAX || int64_t(count) + added > INT32_MAX) {
            qWarning("ChildListTranslator: the child list of %s is full; addition refused", pathOf(this));
            return current;
        }
        State next(StateType::ChildList, int32_t(newSize));
        char* d = next.mutableData();
        std::memcpy(d, list.data(), size_t(list._size));
        qel::le::store<int32_t>(d, count + added);
        char* p = d + list._size;
        for (pos = 0; pos < modSize;) {
            const int32_t nameLength = qel::le::load<int32_t>(m + pos);
            const int32_t typeLength = qel::le::load<int32_t>(m + pos + 4);
            qel::le::store<int32_t>(p, nameLength);
            std::memcpy(p + 4, m + pos + 8, size_t(nameLength));
            p += 4 + nameLength;
            qel::le::store<int32_t>(p, typeLength);
            std::memcpy(p + 4, m + pos + 8 + nameLength, size_t(typeLength));
            p += 4 + typeLength;
            pos += 8 + int64_t(nameLength) + typeLength;
        }
        built.count = count + added;
        rememberBuilt(next, built);
        return next;
    }

    // Removal.
    std::vector<Entry> entries;
    if (!parseEntries(list, entries))
        return refuseMalformedList();
    const int32_t count = int32_t(entries.size());
    if (modSize < 4 || !m) {
        qWarning("ChildListTranslator: malformed removal from %s refused", pathOf(this));
        return current;
    }
    // Each record is resolved against the list as it was, with the entries
    // earlier records took marked: indexes from one snapshot stay valid.
    std::vector<bool> removed(entries.size(), false);
    int32_t removedCount = 0;
    int64_t removedBytes = 0;
    auto take = [&](int32_t i) {
        removed[size_t(i)] = true;
        ++removedCount;
        removedBytes += entries[size_t(i)].byteLength;
    };
    if (modSize == 4) {
        // Index only: meaningful against the list it was computed from.
        const int32_t index = qel::le::load<int32_t>(m);
        if (index >= 0 && index < count)
            take(index);
    } else {
        // Records of int32 index, int32 nameLength, name: checked whole first.
        int64_t pos = 0;
        while (pos < modSize) {
            const int32_t nameLength = modSize - pos >= 8 ? qel::le::load<int32_t>(m + pos + 4) : -1;
            if (nameLength < 0 || int64_t(nameLength) + 8 > modSize - pos || !validText(m + pos + 8, nameLength))
                break;
            pos += 8 + int64_t(nameLength);
        }
        if (pos != modSize) {
            qWarning("ChildListTranslator: malformed removal from %s refused", pathOf(this));
            return current;
        }
        for (pos = 0; pos < modSize;) {
            const int32_t index = qel::le::load<int32_t>(m + pos);
            const int32_t nameLength = qel::le::load<int32_t>(m + pos + 4);
            const char* name = m + pos + 8;
            pos += 8 + int64_t(nameLength);
            auto matches = [&](int32_t i) { return !removed[size_t(i)] && sameName(entries[size_t(i)], name, nameLength); };
            int32_t target = -1;
            if (index >= 0 && index < count && matches(index)) {
                target = index;
            } else {
                // The list changed since the index was read: entries only move
                // down (additions append), so look below the index first.
                for (int32_t i = std::min(index, count - 1); i >= 0 && target < 0; --i) {
                    if (matches(i))
                        target = i;
                }
                for (int32_t i = std::max(index + 1, 0); i < count && target < 0; ++i) {
                    if (matches(i))
                        target = i;
                }
            }
            if (target >= 0)
                take(target);
        }
    }
    if (removedCount == 0)
        return current;

    State next(StateType::ChildList, int32_t(list._size - removedBytes));
    char* d = next.mutableData();
    const char* s = list.data();
    qel::le::store<int32_t>(d, count - removedCount);
    char* out = d + kHeaderSize;
    Built built;
    built.count = count - removedCount;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (removed[i])
            continue;
        std::memcpy(out, s + entries[i].offset, size_t(entries[i].byteLength));
        out += entries[i].byteLength;
        built.names |= nameBits(entries[i].name, entries[i].nameLength);
    }
    rememberBuilt(next, built);
    return next;
}

ChildListTranslator::Built ChildListTranslator::knownList(const State& list) const
{
    std::lock_guard<std::mutex> lock(m_namesLock);
    // The same buffer and size: the same bytes, since nobody writes a
    // State's bytes in place, and the held copy keeps the buffer from reuse.
    if (m_namesOf._data.get() == list.data() && m_namesOf._size == list._size)
        return m_built;
    return Built();
}

void ChildListTranslator::rememberBuilt(const State& list, const Built& built)
{
    std::lock_guard<std::mutex> lock(m_namesLock);
    m_namesOf = list;
    m_built = built;
    m_questions = 0;
    if (m_namesBuilt) {
        m_names.clear();
        m_namesBuilt = false;
    }
}

void ChildListTranslator::onStateChanged()
{
    emit numChildrenChanged();
    emit stateChanged();
}

State ChildListTranslator::currentList() const
{
    Property* p = property();
    State s = p ? p->copyState() : propertyState(); // propertyState ends the program when dead
    checkState(s, StateType::ChildList);
    return s;
}

std::vector<ChildListTranslator::Entry> ChildListTranslator::entriesOf(const State& s) const
{
    std::vector<Entry> entries;
    if (!parseEntries(s, entries))
        qWarning("ChildListTranslator: the child list of %s is malformed", pathOf(this));
    return entries;
}

int ChildListTranslator::numChildren() const
{
    return int(entriesOf(currentList()).size());
}

bool ChildListTranslator::entryAt(int index, Entry& out) const
{
    // The property's own State: the names returned point into its buffer.
    const State& s = propertyState();
    checkState(s, StateType::ChildList);
    const std::vector<Entry> entries = entriesOf(s);
    if (index < 0 || size_t(index) >= entries.size())
        return false;
    out = entries[size_t(index)];
    return true;
}

const char* ChildListTranslator::childAt(int index) const
{
    Entry e;
    return entryAt(index, e) ? e.name : nullptr;
}

const char* ChildListTranslator::childTypeAt(int index) const
{
    Entry e;
    return entryAt(index, e) ? e.type : nullptr;
}

bool ChildListTranslator::hasChild(const char* name) const
{
    const State s = currentList();
    const char* d = s.data();
    const int64_t size = s._size;
    if (size < kHeaderSize || !d)
        return false;
    const int32_t length = textLength(name);
    {
        std::lock_guard<std::mutex> lock(m_namesLock);
        if (m_namesOf._data.get() == d && m_namesOf._size == size) {
            // A list built here: most names asked about (a node listing its
            // states asks for each before adding it) are not in it.
            if (m_built.count >= 0) {
                const uint64_t bits = nameBits(name, length);
                if ((m_built.names & bits) != bits)
                    return false;
            }
            if (!m_namesBuilt && m_questions++ > 0) {
                // The second question about this list: worth a set.
                std::vector<Entry> entries;
                parseEntries(s, entries);
                m_names.clear();
                m_names.reserve(entries.size());
                // Keyed by the bytes with the NUL: no text (length 0) and ""
                // (length 1) stay apart, as in the walk below.
                for (const Entry& e : entries)
                    m_names.emplace(e.name, size_t(e.nameLength));
                m_namesBuilt = true;
            }
            if (m_namesBuilt)
                return m_names.count(std::string_view(name ? name : "", size_t(length))) != 0;
        } else {
            m_namesOf = s;
            m_built = Built();
            m_questions = 1;
            if (m_namesBuilt) {
                m_names.clear();
                m_namesBuilt = false;
            }
        }
    }
    // The first question about this list: a walk in place, with no table.
    const int32_t count = qel::le::load<int32_t>(d);
    int64_t pos = kHeaderSize;
    for (int32_t i = 0; i < count; ++i) {
        if (size - pos < 4)
            return false;
        const int32_t nameLength = qel::le::load<int32_t>(d + pos);
        pos += 4;
        if (nameLength < 0 || nameLength > size - pos)
            return false;
        if (nameLength == length && (length == 0 || std::memcmp(d + pos, name, size_t(length)) == 0))
            return true;
        pos += nameLength;
        if (size - pos < 4)
            return false;
        const int32_t typeLength = qel::le::load<int32_t>(d + pos);
        pos += 4;
        if (typeLength < 0 || typeLength > size - pos)
            return false;
        pos += typeLength;
    }
    return false;
}

void ChildListTranslator::addChild(const char* name, const char* type)
{
    submitModification(addModification(name, type));
    emit numChildrenChanged();
}

void ChildListTranslator::addChildren(const std::vector<Addition>& additions)
{
    if (additions.empty())
        return;
    submitModification(addModification(additions));
    emit numChildrenChanged();
}

void ChildListTranslator::addChildren(const Additions& additions)
{
    if (additions.empty())
        return;
    const std::string& records = additions.records();
    submitModification(State(kAddCode, int32_t(records.size()), records.data()));
    emit numChildrenChanged();
}

void ChildListTranslator::removeChildAt(int index)
{
    const State s = currentList();
    std::vector<Entry> entries;
    parseEntries(s, entries);
    if (index < 0 || size_t(index) >= entries.size())
        return;
    submitRemoval(index, QByteArray(entries[size_t(index)].name));
}

void ChildListTranslator::removeChild(const char* name)
{
    // A name already gone costs no copy of the list: the children a factory
    // destroys after one change of a long list each ask here.
    if (!hasChild(name))
        return;
    // All indexes come from one snapshot; each removal carries the name, and
    // the highest goes first so the lower ones stay put on the owner thread.
    const State s = currentList();
    std::vector<Entry> entries;
    parseEntries(s, entries);
    const int32_t length = textLength(name);
    for (int i = int(entries.size()) - 1; i >= 0; --i) {
        if (sameName(entries[size_t(i)], name, length))
            submitRemoval(i, QByteArray(entries[size_t(i)].name));
    }
}

void ChildListTranslator::removeChildren(const std::vector<std::string>& names)
{
    if (names.empty())
        return;
    const State s = currentList();
    std::vector<Entry> entries;
    parseEntries(s, entries);
    std::unordered_set<std::string_view> wanted;
    wanted.reserve(names.size());
    for (const std::string& name : names)
        wanted.emplace(name.c_str(), name.size() + 1); // with the NUL, as the entries
    // Highest first, as removeChild submits them.
    std::vector<Removal> removals;
    for (int i = int(entries.size()) - 1; i >= 0; --i) {
        const Entry& e = entries[size_t(i)];
        if (e.nameLength > 0 && wanted.count(std::string_view(e.name, size_t(e.nameLength))))
            removals.push_back({i, e.name, e.nameLength - 1});
    }
    if (removals.empty())
        return;
    submitModification(removeModification(removals));
    emit numChildrenChanged();
    for (const Removal& r : removals)
        emit childRemoved(QString::fromUtf8(r.name, r.nameSize));
}

void ChildListTranslator::removeChild(const QString& name)
{
    const QByteArray utf8 = name.toUtf8();
    removeChild(utf8.constData());
}

void ChildListTranslator::submitRemoval(int index, const QByteArray& name)
{
    submitModification(removeModification(index, name));
    emit numChildrenChanged();
    emit childRemoved(QString::fromUtf8(name));
}

QStringList ChildListTranslator::children() const
{
    return namesOf(currentList());
}

// ------------------------------------------------------------- ChildFactory

ChildListTranslator::ChildFactory::ChildFactory(Property* childList) : m_childList(childList)
{
    if (childList)
        childList->addFilter(this);
}

ChildListTranslator::ChildFactory::~ChildFactory()
{
    // Not unregistered: the property holds its filters weakly and skips dead ones.
    m_inProgress.clear();
}

void ChildListTranslator::ChildFactory::removeFromProperty()
{
    if (Property* p = m_childList.get())
        p->removeFilter(this);
}

bool ChildListTranslator::ChildFactory::destroyChild(const char*)
{
    return true;
}

bool ChildListTranslator::ChildFactory::filter(int kind, const State& state)
{
    if (std::find(m_inProgress.begin(), m_inProgress.end(), state) != m_inProgress.end())
        return false; // a nested change back to a list still being applied
    m_inProgress.push_back(state);
    struct Pop
    {
        std::vector<State>& list;
        ~Pop() { list.pop_back(); }
    } pop{m_inProgress};

    if (kind != Store)
        return true; // the result comes back here as a stored list

    Property* property = m_childList.get();
    if (!property)
        return true;
    std::vector<Entry> newEntries;
    if (state._type != StateType::ChildList || !parseEntries(state, newEntries)) {
        qWarning("ChildListTranslator::ChildFactory: malformed child list for %s refused",
                 property->path().c_str());
        return false;
    }
    const State newList = state; // keeps the entries' buffer alive through the callbacks
    const State oldList = property->copyState();

    // Children built or destroyed below already see the new list.
    property->assignState(newList, false);

    // The common change, a child added: the old entries are the new list's
    // first bytes, and only the appended entries can be new children.
    std::vector<Entry> oldEntries;
    const int32_t oldBytes = oldList._size >= kHeaderSize ? oldList._size - kHeaderSize : 0;
    // A list that does not parse leaves no entries.
    const bool oldParsed = parseEntries(oldList, oldEntries);
    if (oldParsed && newList._size - kHeaderSize >= oldBytes
        && std::memcmp(oldList.data() + kHeaderSize, newList.data() + kHeaderSize, size_t(oldBytes)) == 0) {
        if (newEntries.size() == oldEntries.size() + 1) {
            const Entry& e = newEntries.back();
            const bool known = std::any_of(oldEntries.begin(), oldEntries.end(), [&e](const Entry& o) {
                return o.nameLength == e.nameLength && std::strcmp(o.name, e.name) == 0;
            });
            if (!known)
                createChild(e.name, e.type);
            return true;
        }
        // Many appended at once (a restored node's names): one set of the
        // names seen so far, so that each is created once, in list order.
        std::unordered_set<std::string_view> seen;
        seen.reserve(newEntries.size());
        for (const Entry& o : oldEntries)
            seen.emplace(o.name, size_t(o.nameLength));
        // A load that runs lets events run between the children, and a load
        // that stops makes no more of them.
        StateMap* map = property->map();
        for (size_t i = oldEntries.size(); i < newEntries.size(); ++i) {
            const Entry& e = newEntries[i];
            if (seen.emplace(e.name, size_t(e.nameLength)).second) {
                createChild(e.name, e.type);
                if (map && !map->loadStep())
                    break;
            }
        }
        return true;
    }
    // Sets of the names' bytes, not list searches nor texts made of them: a
    // list of n children changes n times while a session with them is
    // opened, and a closing session's clips leave in pieces, each a change of
    // the whole list. The names stay in the lists' buffers, held above.
    const auto nameOf = [](const Entry& e) { return std::string_view(e.name, size_t(e.nameLength)); };
    // An old list that is none, or malformed, had no children to destroy.
    if (oldList._type != StateType::ChildList || !oldParsed)
        oldEntries.clear();
    // The other common change, children removed: the new list is the old
    // one with entries left out, in order. One walk of both finds them,
    // without a set of all the names (a closing song's clips leave in
    // pieces, each a change of the whole list).
    if (newEntries.size() < oldEntries.size()) {
        std::vector<const Entry*> gone;
        size_t next = 0;
        for (const Entry& old : oldEntries) {
            if (next < newEntries.size() && nameOf(newEntries[next]) == nameOf(old)
                && std::string_view(newEntries[next].type, size_t(newEntries[next].typeLength))
                       == std::string_view(old.type, size_t(old.typeLength)))
                ++next;
            else
                gone.push_back(&old);
        }
        if (next == newEntries.size()) {
            // A name the list still holds elsewhere (listed twice) keeps its
            // child: the names that went, looked up as the list is walked.
            std::unordered_set<std::string_view> unlisted;
            unlisted.reserve(gone.size());
            for (const Entry* e : gone)
                unlisted.insert(nameOf(*e));
            for (const Entry& e : newEntries)
                unlisted.erase(nameOf(e));
            for (const Entry* e : gone)
                if (unlisted.count(nameOf(*e)))
                    destroyChild(e->name);
            return true;
        }
    }
    std::unordered_set<std::string_view> newNames;
    newNames.reserve(newEntries.size());
    for (const Entry& e : newEntries)
        newNames.insert(nameOf(e));

    std::unordered_set<std::string_view> kept;
    kept.reserve(oldEntries.size());
    for (const Entry& old : oldEntries) {
        if (newNames.count(nameOf(old))) {
            kept.insert(nameOf(old));
            continue;
        }
        destroyChild(old.name);
    }
    StateMap* map = property->map();
    for (const Entry& e : newEntries) {
        if (kept.count(nameOf(e)))
            continue;
        createChild(e.name, e.type);
        if (map && !map->loadStep())
            break;
    }
    return true;
}
