#include "StateMap/StateNode.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QDebug>
#include <QMessageLogger>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

// ---------------------------------------------------------------- StateNode

StateNode::StateNode(qel::INode* parent, const std::string& name, StateMap* map, bool addToParent)
    : qel::Node(parent, false), m_map(map)
{
    setName(name);
    if (parent && addToParent)
        parent->addChild(this);
    setStateMap(map);
    // Every node starts from the same value: built once, its bytes shared
    // (nobody writes a State's bytes in place).
    static const State notCloning = TwoStateTranslator::createInitialState(false, false, "", "");
    if (m_map)
        m_cloning = addState("IsCloning", notCloning, Observe | Listed);
}

// The additions of an open batch, and how many begins it has had. A node
// being built makes most of its states inside one: their paths are written
// into one buffer after the node's path, measured once, and the names its
// list held when the batch first looked (the few made before it) are asked
// here, not of the list, while the list stays that one.
namespace {
/// Lists at most this long are copied into a batch; longer ones are asked.
constexpr size_t kCopiedNames = 32;
} // namespace

struct StateNode::ListingBatch
{
    ChildListTranslator::Additions additions;
    int depth = 0;
    State seenList; // the list when the batch last looked at it
    ChildListTranslator::Additions seenNames; // its names, when seenKnown
    bool seenKnown = false;
    std::string paths; // the node's path and "/", then a state's name
    size_t prefix = 0; // bytes of `paths` before the name; 0: not written yet
    bool pathInUse = false;
};

StateNode::~StateNode()
{
    flushListing();
}

void StateNode::beginListingBatch()
{
    if (!m_listing)
        m_listing = std::make_unique<ListingBatch>();
    ++m_listing->depth;
}

void StateNode::endListingBatch()
{
    if (!m_listing || --m_listing->depth > 0)
        return;
    flushListing();
    m_listing.reset();
}

void StateNode::flushListing()
{
    if (!m_listing || m_listing->additions.empty())
        return;
    ChildListTranslator::Additions additions = std::move(m_listing->additions);
    m_listing->additions = ChildListTranslator::Additions();
    if (ChildListTranslator* list = childList())
        list->addChildren(additions);
}

void StateNode::setParent(qel::INode* parent)
{
    qel::Node::setParent(parent);
    if (m_listing)
        m_listing->prefix = 0;
}

void StateNode::setName(const std::string& name)
{
    qel::Node::setName(name);
    if (m_listing)
        m_listing->prefix = 0;
}

void StateNode::listName(const std::string& name, const char* type)
{
    ChildListTranslator* list = childList();
    if (!list)
        return;
    // A list some filter watches hears each name as it comes.
    if (m_listing && !m_children->hasFilters()) {
        ListingBatch& batch = *m_listing;
        if (batch.additions.contains(name.c_str()))
            return;
        const State& now = m_children->state();
        if (batch.seenList._data.get() != now._data.get() || batch.seenList._size != now._size) {
            // A list not seen yet (the first look, or someone changed it):
            // a short one is copied into the batch's names, a long one asked.
            batch.seenList = now; // held: its buffer is not reused meanwhile
            batch.seenNames = ChildListTranslator::Additions();
            std::vector<ChildListTranslator::Entry> entries;
            batch.seenKnown = ChildListTranslator::parseEntries(now, entries) && entries.size() <= kCopiedNames;
            if (batch.seenKnown)
                for (const ChildListTranslator::Entry& e : entries)
                    batch.seenNames.add(e.nameLength ? e.name : nullptr, nullptr);
        }
        if (batch.seenKnown ? batch.seenNames.contains(name.c_str()) : list->hasChild(name.c_str()))
            return;
        batch.additions.add(name.c_str(), type);
        return;
    }
    flushListing();
    if (!list->hasChild(name.c_str()))
        list->addChild(name.c_str(), type);
}

std::string StateNode::statePath(const std::string& name) const
{
    return pathWith(name);
}

ChildListTranslator* StateNode::childList() const
{
    return m_children ? qobject_cast<ChildListTranslator*>(m_children->translator()) : nullptr;
}

TwoStateTranslator* StateNode::cloningTranslator() const
{
    return m_cloning ? qobject_cast<TwoStateTranslator*>(m_cloning->translator()) : nullptr;
}

void StateNode::setStateMap(StateMap* map)
{
    m_map = map;
    if (!m_map)
        return;
    m_children = m_map->property(pathWith("children"));
    // A list that already has a value (restored, or left by an earlier node of
    // the same path) stays as it is.
    static const State emptyList = ChildListTranslator::createInitialState();
    if (!m_children->translator())
        m_children->setState(emptyList, true);
}

qel::refptr<Property> StateNode::addState(const std::string& name, const State& initial, int flags)
{
    return createState(name, initial, StateOptions::fromFlags(flags));
}

qel::refptr<Property> StateNode::createState(const std::string& name, const State& initial,
                                             const StateOptions& options)
{
    if (!m_map)
        return qel::refptr<Property>();
    // Listed states keep a loaded or existing value; unlisted ones always
    // start from their initial value.
    const bool overwrite = !options.listed || options.force;
    qel::refptr<Property> property;
    if (m_listing && !m_listing->pathInUse && !name.empty()) {
        // The batch's buffer, unless a nested call is using it.
        ListingBatch* const batch = m_listing.get();
        if (batch->prefix == 0) {
            batch->paths = path();
            batch->paths += '/';
            batch->prefix = batch->paths.size();
        }
        batch->paths.replace(batch->prefix, std::string::npos, name);
        batch->pathInUse = true;
        property = m_map->createProperty(batch->paths, initial, overwrite);
        // Released only while the batch is still open (a nested call may
        // have closed it).
        if (m_listing.get() == batch)
            batch->pathInUse = false;
    } else {
        property = m_map->createProperty(statePath(name), initial, overwrite);
    }
    m_states.push_back(property);
    // Registered after the initial value is in place and without replaying it:
    // derived constructors see initial values through notifyStates.
    if (options.observe)
        property->addObserver(this, false);
    if (options.listed)
        listName(name, nullptr);
    return property;
}

void StateNode::removeState(const std::string& name)
{
    flushListing();
    const std::string p = statePath(name);
    if (ChildListTranslator* list = childList())
        list->removeChild(name.c_str());
    auto it = std::find_if(m_states.begin(), m_states.end(),
                           [&p](const qel::refptr<Property>& s) { return s->path() == p; });
    if (it != m_states.end()) {
        qel::refptr<Property> gone = std::move(*it);
        m_states.erase(it);
        // The node keeps observing a state it still holds under another entry.
        const bool stillHeld = std::any_of(m_states.begin(), m_states.end(),
                                           [&gone](const qel::refptr<Property>& s) { return s == gone; });
        if (!stillHeld)
            gone->removeObserver(this);
    }
    // The entry goes now unless somebody else still holds the state; then it
    // goes when that holder lets go.
    if (m_map)
        m_map->removePropertyNow(p);
}

void StateNode::notifyStates(bool throughProperty)
{
    const size_t count = m_states.size();
    for (size_t i = 0; i < count && i < m_states.size(); ++i) {
        qel::refptr<Property> property = m_states[i];
        if (throughProperty)
            property->notifyObservers();
        else
            stateChanged(property.get());
    }
}

void StateNode::addChild(qel::INode* child)
{
    addChildNode(child, "Node", 0);
}

void StateNode::addChild(qel::INode* child, int quiet)
{
    addChildNode(child, "Node", quiet);
}

void StateNode::addChildNode(qel::INode* child, const std::string& type, int quiet)
{
    const std::string childName = child->name();
    if (!hasChild(childName)) {
        qel::Node::addChild(child);
        listName(childName, type.c_str());
        return;
    }
    if (!quiet) {
        QMessageLogger("Libs/StateMap/src/StateNode/StateNode", __LINE__, Q_FUNC_INFO).warning()
            << Q_FUNC_INFO << "Node" << childName.c_str() << "already is a Child of " << name().c_str();
    }
}

void StateNode::addListedChildNode(qel::INode* child)
{
    const std::string childName = child->name();
    if (!hasChild(childName)) {
        qel::Node::addChild(child);
        return;
    }
    QMessageLogger("Libs/StateMap/src/StateNode/StateNode", __LINE__, Q_FUNC_INFO).warning()
        << Q_FUNC_INFO << "Node" << childName.c_str() << "already is a Child of " << name().c_str();
}

bool StateNode::removeChild(qel::INode* child)
{
    return removeChildNode(child);
}

bool StateNode::removeChildNode(qel::INode* child)
{
    // The name is unlisted even for a node that is not (or no longer) a child,
    // but never while another child still goes by it: a refused duplicate
    // must not unlist the child it collided with.
    flushListing();
    const std::string childName = child->name();
    // Counted through the name index: a node of many children loses them
    // one by one when it closes.
    const size_t holders = countChildren(childName);
    const bool otherHolder = holders > 1 || (holders == 1 && qel::Node::child(childName) != child);
    if (!otherHolder) {
        if (ChildListTranslator* list = childList())
            list->removeChild(childName.c_str());
    }
    return qel::Node::removeChild(child);
}

size_t StateNode::removeChildNodes(const std::vector<qel::INode*>& gone)
{
    flushListing();
    // The names first, while every node in `gone` is alive: the list change
    // below may destroy them (a child factory).
    std::unordered_map<std::string, size_t> goingChildren;
    std::unordered_set<qel::INode*> distinct;
    std::vector<std::string> names;
    for (qel::INode* c : gone) {
        if (!c || !distinct.insert(c).second)
            continue;
        const std::string name = c->name();
        auto [it, added] = goingChildren.try_emplace(name, 0);
        if (added)
            names.push_back(name);
        if (c->parent() == this)
            ++it->second;
    }
    // As removeChildNode: a name is unlisted unless a child that stays
    // still goes by it.
    std::vector<std::string> unlist;
    for (const std::string& name : names)
        if (countChildren(name) <= goingChildren[name])
            unlist.push_back(name);
    if (ChildListTranslator* list = childList())
        list->removeChildren(unlist);
    return detachChildren(gone);
}

bool StateNode::restoreState(const QString& path)
{
    flushListing();
    return m_map && m_map->restoreState(path.toUtf8().toStdString());
}

void StateNode::reset()
{
    // A child's reset may drop its siblings' subtrees; reset only those still
    // listed when their turn comes.
    const NodeList snapshot = children();
    for (qel::INode* c : snapshot) {
        const NodeList now = children();
        if (std::find(now.begin(), now.end(), c) == now.end())
            continue;
        if (auto* node = dynamic_cast<StateNode*>(c))
            node->reset();
    }
}

bool StateNode::isRestoring() const
{
    if (m_map && m_map->hasDeserializer())
        return true;
    TwoStateTranslator* cloning = cloningTranslator();
    return cloning && cloning->state();
}

bool StateNode::deserialize(bool recursive, ProgressHandler* handler)
{
    if (!m_map || !m_map->hasDeserializer())
        return false;
    flushListing();
    qel::refptr<StateDeSerializer> reader(m_map->deserializer());
    struct Restoring
    {
        bool& flag;
        explicit Restoring(bool& f) : flag(f) { flag = true; }
        ~Restoring() { flag = false; }
    } restoring(m_restoring);
    return reader->restoreNode(this, recursive, handler);
}

void StateNode::cloneChildren(StateNode* target, const std::set<std::string>& skip)
{
    if (!target)
        return;
    flushListing();
    target->flushListing();
    const std::vector<qel::refptr<Property>> copy = m_states;
    const std::string sourcePath = path();
    const std::string targetPath = target->path();

    qel::refptr<TwoStateTranslator> cloning(target->cloningTranslator());
    const bool wasCloning = cloning && cloning->state();
    if (cloning && !wasCloning)
        cloning->setState(true);

    StateMap* map = m_map.get();
    for (const qel::refptr<Property>& state : copy) {
        if (!map || state == m_cloning)
            continue;
        const std::string_view p = state->path();
        const std::string name = p.size() > sourcePath.size() + 1 ? std::string(p.substr(sourcePath.size() + 1))
                                                                   : std::string();
        if (skip.count(name))
            continue;
        const std::string q = name.empty() ? targetPath : targetPath + "/" + name;
        const bool existed = map->hasProperty(q.c_str());
        qel::refptr<Property> destination = map->property(q);
        const auto& kept = target->m_states;
        if ((!existed || destination->state()._type == StateType::Empty)
            && std::find(kept.begin(), kept.end(), destination) == kept.end()) {
            // A state the target did not have: the target keeps it, so the
            // copied value lives as long as the target node.
            target->m_states.push_back(destination);
        }
        destination->assignState(state->copyState().deepCopy(), true);
    }

    if (cloning && cloning->state() != wasCloning)
        cloning->setState(wasCloning);

    for (qel::INode* c : children()) {
        auto* source = dynamic_cast<StateNode*>(c);
        if (!source)
            continue;
        if (auto* counterpart = dynamic_cast<StateNode*>(target->child(c->name())))
            source->cloneChildren(counterpart, skip);
    }
}
