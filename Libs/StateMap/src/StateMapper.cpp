/*
 * Keeps named sets of values for a chosen group of properties and switches the group from one set
 * to another. Each set is one buffer property holding path, size, type and bytes for every mapped
 * state. Switching first packs the live values into the set being left, then either unpacks the
 * target set or, for a new set made without copying, puts the states back to their defaults. Sets
 * are also entries of the node's child list, and the factory callbacks at the end turn such
 * entries back into sets. The current set is tracked by both an iterator and a name, which
 * selection updates together.
 */
#include "StateMap/StateMapper.h"

#include "LogExcerpt.h"

#include "StateMap/StateTranslator/BufferTranslator.h"
#include "StateMap/StateTranslator/StateValidation.h"
#include "StateMap/StateTypes.h"

#include "qelBase/ByteOrder.h"

#include <QString>
#include <QtGlobal>

#include <cstring>

namespace {

constexpr int32_t kSubType = 0;
constexpr int64_t kSubTypeSize = 4;
constexpr int64_t kEntryOverhead = 12; // pathLength, size, type

// A set without entries, made with the same sub-type that packBlob writes.
State emptyBlob()
{
    return BufferTranslator::createInitialState(kSubType, nullptr, 0);
}

} // namespace

// m_current equal to end() means that no set is current; the other methods test for this before
// they dereference it.
StateMapper::StateMapper(qel::INode* parent, const std::string& name, StateMap* map, bool addToParent)
    : StateNode(parent, name, map, addToParent),
      ChildListTranslator::ChildFactory(childrenProperty()),
      m_current(m_mappings.end())
{
}

StateMapper::~StateMapper() = default;

// Returns null for an unknown name. The pointer is borrowed: m_mappings holds the reference, so a
// caller that keeps it beyond the set's removal needs a reference of its own.
Property* StateMapper::mapping(const std::string& name) const
{
    auto it = m_mappings.find(name);
    return it == m_mappings.end() ? nullptr : it->second.get();
}

Property* StateMapper::currentMapping() const
{
    return m_current == m_mappings.end() ? nullptr : m_current->second.get();
}

// The value held at the first call becomes the default. Adding the same property again is ignored,
// so a later value cannot replace that default.
void StateMapper::addMappedState(Property* state)
{
    if (!state || m_defaults.count(state))
        return;
    m_mappedStates.emplace_back(state);
    // A copy of the bytes: a writer that changes the property's buffer in
    // place must not change the default with it.
    m_defaults.emplace(state, state->copyState().deepCopy());
}

void StateMapper::clearMapping()
{
    m_mappings.clear();
    // clear() invalidates the iterator, so it is reset before selectMapping compares or reads it.
    m_current = m_mappings.end();
    selectMapping(std::string(), false);
}

// ------------------------------------------------------------- blobs

State StateMapper::packBlob(const std::vector<std::pair<std::string, State>>& entries)
{
    // The exact size is summed first because the buffer is allocated once and then filled in
    // place. One entry with path "/a/b" and a 4-byte value gives 4 + (4 + 4 + 12) = 24 bytes:
    // sub-type at 0, path length at 4, path at 8, size at 12, type at 16, data at 20.
    int64_t size = kSubTypeSize;
    for (const auto& [path, state] : entries)
        size += int64_t(path.size()) + state._size + kEntryOverhead;
    State blob(StateType::Buffer, int32_t(size));
    char* d = blob.mutableData();
    qel::le::store<int32_t>(d, kSubType);
    int64_t pos = kSubTypeSize;
    for (const auto& [path, state] : entries) {
        qel::le::store<int32_t>(d + pos, int32_t(path.size()));
        pos += 4;
        std::memcpy(d + pos, path.data(), path.size());
        pos += int64_t(path.size());
        qel::le::store<int32_t>(d + pos, state._size);
        qel::le::store<int32_t>(d + pos + 4, state._type);
        pos += 8;
        if (state._size > 0)
            std::memcpy(d + pos, state.data(), size_t(state._size));
        pos += state._size;
    }
    return blob;
}

// Returns false and fills why, if given, at the first malformed entry. Entries read before it stay
// in out, so a caller must ignore out on failure. A blob with nothing after its sub-type is valid
// and gives no entries.
bool StateMapper::parseBlob(const State& blob, std::vector<std::pair<std::string, State>>& out, std::string* why)
{
    out.clear();
    auto fail = [why](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    if (blob._type != StateType::Buffer)
        return fail("not a buffer (type " + std::to_string(blob._type) + ")");
    int length = 0;
    const char* d = static_cast<const char*>(BufferTranslator::bufferData(blob, &length));
    if (blob._size < kSubTypeSize || (length > 0 && !d))
        return fail("shorter than its sub-type");
    const int64_t end = length;
    // Offsets start at 0 here, not at kSubTypeSize as in packBlob, since bufferData gives the
    // content behind the sub-type.
    int64_t pos = 0;
    while (pos < end) {
        if (end - pos < 4)
            return fail("an entry is cut inside its path length");
        const int32_t pathLength = qel::le::load<int32_t>(d + pos);
        pos += 4;
        // The tests run in this order so that the last subtraction cannot go negative. The 8 bytes
        // are the size and type fields that must follow the path: with 20 bytes left, a path of 12
        // passes and one of 13 fails.
        if (pathLength < 0 || pathLength > end - pos || end - pos - pathLength < 8)
            return fail("an entry's path runs past the end");
        std::string path(d + pos, size_t(pathLength));
        pos += pathLength;
        const int32_t size = qel::le::load<int32_t>(d + pos);
        const int32_t type = qel::le::load<int32_t>(d + pos + 4);
        pos += 8;
        if (size < 0 || size > end - pos)
            return fail("the data of " + statemap::excerpt(path).toStdString() + " runs past the end");
        out.emplace_back(std::move(path), State(type, size, d + pos));
        pos += size;
    }
    return true;
}

void StateMapper::packStates()
{
    // Keyed by the path: a state listed twice counts once, and the entries
    // come in the paths' order (the properties' addresses would give
    // another one in every run, and the same set would be saved otherwise).
    std::map<std::string, State> collected;
    for (const qel::refptr<Property>& state : m_mappedStates)
        collected[state->path().str()] = state->copyState();
    std::vector<std::pair<std::string, State>> entries;
    entries.reserve(collected.size());
    for (auto& [path, state] : collected)
        entries.emplace_back(path, std::move(state));
    StateMap* map = stateMap();
    if (!map)
        return;
    // The target is found through the current name, not through m_current, so this must run before
    // selectMapping changes m_currentName.
    qel::refptr<Property> blob(map->property(blobPath(m_currentName)));
    blob->setState(packBlob(entries), true);
}

// Works in two phases: every entry is checked before the first property is assigned, so one bad
// entry refuses the whole set and leaves the mapped states as they were. A mapped state that the
// set does not name keeps its value.
void StateMapper::unpackStates()
{
    if (m_current == m_mappings.end())
        return;
    const qel::refptr<Property> blobState = m_current->second;
    const State blob = blobState->copyState();
    if (blob.isEmpty())
        return;

    std::vector<std::pair<std::string, State>> entries;
    std::string why;
    if (!parseBlob(blob, entries, &why)) {
        qWarning("StateMapper: set \"%s\" of %s is refused: %s", statemap::excerpt(m_currentName).constData(),
                 path().c_str(), why.c_str());
        return;
    }
    // Only the mapped states, each once and with a payload its type can
    // read: a blob comes from a file and must not set any other state.
    std::map<std::string, Property*> mapped;
    for (const qel::refptr<Property>& state : m_mappedStates)
        mapped.emplace(state->path(), state.get());
    UnpackedStates states;
    // operator[] inserts false for a property not met before, so only a second entry for the same
    // property is refused.
    std::map<Property*, bool> seen;
    for (auto& [statePath, state] : entries) {
        auto it = mapped.find(statePath);
        QString reason;
        // A path the blob holds is as long as the blob: the warning cuts it
        // (a mapped one is the program's own).
        if (it == mapped.end())
            why = "it names " + statemap::excerpt(statePath).toStdString() + ", which is not mapped";
        else if (seen[it->second])
            why = "it names " + statePath + " twice";
        else if (!validateState(state, &reason))
            why = statePath + ": " + reason.toStdString();
        else if (it->second->state()._type != StateType::Empty && it->second->state()._type != state._type)
            why = statePath + " holds type " + std::to_string(it->second->state()._type) + ", the set type " +
                  std::to_string(state._type);
        if (!why.empty()) {
            qWarning("StateMapper: set \"%s\" of %s is refused: %s", statemap::excerpt(m_currentName).constData(),
                     path().c_str(), why.c_str());
            return;
        }
        seen[it->second] = true;
        // The list holds references, which keep the properties alive while the assignments below
        // run.
        states.emplace_back(qel::refptr<Property>(it->second), state);
    }

    // The hook gets the list by non-const reference after all checks, so an override can still
    // change what is assigned. Whatever it puts there is not validated again.
    statesUnpacked(states);
    for (auto& [property, state] : states)
        property->assignState(state, true);
}

// ------------------------------------------------------------- sets

void StateMapper::selectMapping(const std::string& name, bool copyCurrent)
{
    if (name == m_currentName)
        return;
    // Must come before the source is copied below, so that a copy is taken after the live values
    // were packed.
    packStates();

    auto found = m_mappings.find(name);
    if (copyCurrent) {
        // Without a current set there is nothing to copy: the new set starts
        // empty.
        const State source = m_current != m_mappings.end() ? m_current->second->copyState() : emptyBlob();
        if (found == m_mappings.end()) {
            qel::refptr<Property> blob = addState(blobName(name), source, 0);
            found = m_mappings.emplace(name, blob).first;
            // The set is already in m_mappings at this point, so a createChild call for the new
            // entry finds it and adds no second one.
            listBlob(name);
        } else {
            found->second->assignState(source, false);
        }
        m_current = found;
        m_currentName = name;
        unpackStates();
        return;
    }

    m_current = found;
    m_currentName = name;
    if (found == m_mappings.end()) {
        qel::refptr<Property> blob = addState(blobName(name), emptyBlob(), 0);
        m_current = m_mappings.emplace(name, blob).first;
        listBlob(name);
        // A new set has no entries to unpack, so the mapped states go back to their defaults
        // instead of keeping the values of the set just left.
        applyStates(name);
    } else {
        unpackStates();
    }
}

void StateMapper::removeMapping(const std::string& name)
{
    auto found = m_mappings.find(name);
    if (found == m_mappings.end())
        return;
    removeState(blobName(name));
    // removeState may have run destroyChild; look the set up again.
    found = m_mappings.find(name);
    if (found != m_mappings.end()) {
        // Erasing the current set would leave m_current dangling, so it is moved to end() first.
        if (found == m_current)
            m_current = m_mappings.end();
        m_mappings.erase(found);
    }
    if (ChildListTranslator* list = childList())
        list->removeChild(blobName(name).c_str());
}

void StateMapper::applyStates(const std::string&)
{
    // All values are assigned before any observer is notified here, so an observer that reads
    // several mapped states finds the defaults in all of them. Each assignment gets its own deep
    // copy, which keeps the stored default apart from later in-place writes.
    for (auto& [property, value] : m_defaults)
        property->assignState(value.deepCopy(), false);
    for (auto& [property, value] : m_defaults)
        property->notifyObservers();
}

void StateMapper::statesUnpacked(UnpackedStates&) {}

void StateMapper::listBlob(const std::string& setName)
{
    ChildListTranslator* list = childList();
    const std::string listed = blobName(setName);
    if (list && !list->hasChild(listed.c_str()))
        list->addChild(listed.c_str(), nullptr);
}

// ------------------------------------------------------------- child factory

State StateMapper::createChild(const char* name, const char* type)
{
    // An entry "state_low" becomes the set "low", backed by the property "state_low" below this
    // node's path. A set already known is left as it is.
    static const std::string prefix = "state_";
    const std::string listed = name ? name : "";
    // Other entries of the list (IsCloning, child nodes) are no sets.
    if (listed.compare(0, prefix.size(), prefix) != 0)
        return State();
    const std::string setName = listed.substr(prefix.size());
    if (!m_mappings.count(setName)) {
        if (StateMap* map = stateMap())
            m_mappings.emplace(setName, map->property(path() + "/" + listed));
    }
    // The result is an empty State for sets too: they are recorded in m_mappings and yield no
    // child value.
    return State();
}

// Reports success for an unknown or null name as well.
bool StateMapper::destroyChild(const char* name)
{
    auto found = m_mappings.find(name ? name : "");
    if (found != m_mappings.end()) {
        if (found == m_current)
            m_current = m_mappings.end();
        m_mappings.erase(found);
    }
    return true;
}
