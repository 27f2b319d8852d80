/*
 * Keeps a tree of named nodes: each holds a parent pointer and an ordered list of children it does
 * not own. Two lookup aids are built only when needed, a name index for finding children and a map
 * from child to list entry for removals from long lists. Adding and removing children keeps both
 * in step with the list or marks the index as unbuilt. A rename instead raises a counter shared by
 * all nodes, which makes each index stale until its next lookup.
 */
#include "StateMap/Node.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace qel {

// Starts at 1 so that a generation of 0 means "never built".
std::atomic<uint64_t> Node::s_renames{1};
std::atomic<uint64_t> Node::s_indexBuilds{0};
std::atomic<uint64_t> Node::s_childListCopies{0};
std::atomic<uint64_t> Node::s_removalSteps{0};

INode::IAttribute::~IAttribute() = default;
INode::~INode() = default;

Node::Node(INode* parent, bool addToParent) : m_parent(parent), m_parentNode(dynamic_cast<const Node*>(parent))
{
    if (addToParent && parent)
        parent->addChild(this);
}

Node::~Node()
{
    // The parent must let go first, or its list and index would keep a pointer to a destroyed
    // node. The children are then detached, not deleted, so that none points back here.
    if (m_parent)
        m_parent->removeChild(static_cast<INode*>(this));
    Node::removeAllChildren();
}

INode* Node::parent() const
{
    return m_parent;
}

// Changes only this node's side of the link; the children lists of the old and new parent are left
// to the caller. m_parentNode must follow m_parent, because pathWith climbs through it without a
// cast at each step.
void Node::setParent(INode* parent)
{
    if (m_parent != parent) {
        m_parent = parent;
        m_parentNode = dynamic_cast<const Node*>(parent);
    }
}

std::string Node::name() const
{
    return m_name;
}

void Node::setName(const std::string& name)
{
    // Only a name that some index has read can make an index stale, so naming a node before its
    // first lookup costs no rebuild.
    if (m_inIndex && name != m_name)
        s_renames.fetch_add(1, std::memory_order_relaxed);
    m_name = name;
}

std::string Node::path() const
{
    return pathWith(std::string_view());
}

// For a node "b" under a root "a" and the leaf "c", the length is 2 + 2 + 2 = 6 and the string
// fills from the back: "/c", then "/b", then "/a", giving "/a/b/c". An empty leaf adds nothing,
// not even a slash.
std::string Node::pathWith(std::string_view leaf) const
{
    // The names up the chain of Nodes are measured first, then written
    // backwards into one string; a parent of another kind gives its path.
    size_t length = leaf.empty() ? 0 : 1 + leaf.size();
    const Node* top = this;
    for (const Node* n = this; n; n = n->m_parentNode) {
        length += 1 + n->m_name.size();
        top = n;
    }
    // Sized in its constructor (one allocation, no copy of an empty string
    // grown): every state a node makes asks for its path here.
    std::string result;
    if (top->m_parent) {
        result = top->m_parent->path();
        result.resize(result.size() + length);
    } else {
        result = std::string(length, '\0');
    }
    char* end = result.data() + result.size();
    if (!leaf.empty()) {
        end -= leaf.size();
        std::memcpy(end, leaf.data(), leaf.size());
        *--end = '/';
    }
    for (const Node* n = this; n; n = n->m_parentNode) {
        end -= n->m_name.size();
        std::memcpy(end, n->m_name.data(), n->m_name.size());
        *--end = '/';
    }
    return result;
}

void Node::addChild(INode* child)
{
    m_children.push_back(child);
    // Without a built index there is nothing to catch up on, as the first lookup reads the whole
    // list.
    if (m_indexGeneration)
        m_unindexed.push_back(child);
    // A child listed twice keeps the place of its first entry.
    if (m_placed && !m_places.try_emplace(child, std::prev(m_children.end())).second)
        ++m_extraEntries;
}

// Short lists are scanned. Once a list has grown past kPlacedChildren, the first removal builds
// the map, which then stays in use even if the list shrinks again. The map holds list iterators,
// so NodeList must keep them valid while other entries come and go.
Node::NodeList::iterator Node::listEntryOf(INode* child)
{
    if (!m_placed && m_children.size() > kPlacedChildren) {
        m_places.reserve(m_children.size());
        m_extraEntries = 0;
        for (auto it = m_children.begin(); it != m_children.end(); ++it)
            if (!m_places.try_emplace(*it, it).second)
                ++m_extraEntries;
        m_placed = true;
    }
    if (m_placed) {
        const auto place = m_places.find(child);
        return place == m_places.end() ? m_children.end() : place->second;
    }
    size_t steps = 0;
    auto it = m_children.begin();
    for (; it != m_children.end() && *it != child; ++it)
        ++steps;
    s_removalSteps.fetch_add(steps, std::memory_order_relaxed);
    return it;
}

void Node::eraseEntry(NodeList::iterator at)
{
    INode* const child = *at;
    const auto next = m_children.erase(at);
    if (!m_placed)
        return;
    m_places.erase(child);
    // m_extraEntries counts entries beyond each child's first. With the list a, b, a it is 1;
    // erasing the first a moves that child's place to the last entry and brings the count to 0.
    if (m_extraEntries == 0)
        return;
    // Some child is listed again (rare): this one's next entry, if it has
    // one, takes the place.
    size_t steps = 0;
    for (auto it = next; it != m_children.end(); ++it, ++steps) {
        if (*it == child) {
            m_places.emplace(child, it);
            --m_extraEntries;
            break;
        }
    }
    s_removalSteps.fetch_add(steps, std::memory_order_relaxed);
}

bool Node::removeChild(const std::string& name)
{
    // The name index finds the first child of that name.
    INode* gone = Node::child(name);
    if (!gone)
        return false;
    const auto it = listEntryOf(gone);
    if (it == m_children.end())
        return false;
    gone->setParent(nullptr);
    eraseEntry(it);
    dropFromIndex(gone);
    return true;
}

bool Node::removeChild(INode* child)
{
    const auto it = listEntryOf(child);
    if (it == m_children.end())
        return false;
    child->setParent(nullptr);
    eraseEntry(it);
    dropFromIndex(child);
    return true;
}

size_t Node::detachChildren(const std::vector<INode*>& gone)
{
    // As removeChild, the first entry of each: a child listed twice keeps
    // its second entry.
    std::unordered_set<INode*> wanted(gone.begin(), gone.end());
    size_t detached = 0;
    // With places at hand each child is found directly; a short list is walked once for all of
    // them. Erasing from wanted makes a child named twice in gone count and detach once.
    if (m_placed || m_children.size() > kPlacedChildren) {
        // This class's own removal, not a subclass's: names stay listed.
        for (INode* child : gone)
            if (wanted.erase(child) && Node::removeChild(child))
                ++detached;
        return detached;
    }
    for (auto it = m_children.begin(); it != m_children.end() && !wanted.empty();) {
        INode* child = *it;
        if (!wanted.erase(child)) {
            s_removalSteps.fetch_add(1, std::memory_order_relaxed);
            ++it;
            continue;
        }
        child->setParent(nullptr);
        it = m_children.erase(it);
        dropFromIndex(child);
        ++detached;
    }
    return detached;
}

// Repairs the index without a rebuild where it can. With three children named "x", removing the
// second only lowers the count to 2, but removing the first leaves its successor unknown and
// forces a rebuild.
void Node::dropFromIndex(INode* child)
{
    if (!m_indexGeneration)
        return;
    auto pending = std::find(m_unindexed.begin(), m_unindexed.end(), child);
    if (pending != m_unindexed.end()) {
        m_unindexed.erase(pending);
        return;
    }
    auto it = m_index.find(child->name());
    if (it != m_index.end() && it->second.count == 1 && it->second.first == child) {
        m_index.erase(it);
        return;
    }
    if (it != m_index.end() && it->second.count > 1 && it->second.first != child) {
        --it->second.count;
        return;
    }
    // Another child takes over the name, or the child answers another name
    // than the one it was indexed under: rebuilt at the next lookup.
    m_indexGeneration = 0;
}

void Node::updateIndex() const
{
    const uint64_t renames = s_renames.load(std::memory_order_relaxed);
    auto indexOne = [this](INode* c) {
        // The first child of a name stays the one found; later ones only raise the count, which
        // starts at 0 and is 1 after the first.
        auto [it, added] = m_index.try_emplace(c->name(), Named{c, 0});
        ++it->second.count;
        if (auto* node = dynamic_cast<Node*>(c))
            node->m_inIndex = true;
    };
    if (m_indexGeneration != renames) {
        s_indexBuilds.fetch_add(1, std::memory_order_relaxed);
        m_index.clear();
        m_unindexed.clear();
        m_index.reserve(m_children.size());
        for (INode* c : m_children)
            indexOne(c);
        m_indexGeneration = renames;
        return;
    }
    for (INode* c : m_unindexed)
        indexOne(c);
    m_unindexed.clear();
}

size_t Node::countChildren(const std::string& name) const
{
    updateIndex();
    auto it = m_index.find(name);
    // A child that is not a Node can change its name without raising the rename counter. When the
    // indexed child no longer answers to the name, the index is rebuilt once and asked again.
    if (it != m_index.end() && it->second.first->name() != name) {
        m_indexGeneration = 0;
        updateIndex();
        it = m_index.find(name);
    }
    return it == m_index.end() ? 0 : it->second.count;
}

uint64_t Node::indexBuilds()
{
    return s_indexBuilds.load(std::memory_order_relaxed);
}

bool Node::hasChild(const std::string& name) const
{
    return child(name) != nullptr;
}

INode* Node::child(const std::string& name) const
{
    if (countChildren(name) == 0)
        return nullptr;
    // The count above has just refreshed the index and found the name, so this lookup cannot miss.
    return m_index.find(name)->second.first;
}

uint64_t Node::removalSteps()
{
    return s_removalSteps.load(std::memory_order_relaxed);
}

uint64_t Node::childListCopies()
{
    return s_childListCopies.load(std::memory_order_relaxed);
}

INode::NodeList Node::children(const std::string& name) const
{
    s_childListCopies.fetch_add(1, std::memory_order_relaxed);
    // An empty name asks for all children, not for those without a name.
    if (name.empty())
        return m_children;
    NodeList result;
    for (INode* c : m_children) {
        if (c->name() == name)
            result.push_back(c);
    }
    return result;
}

INode::AttributeList Node::attributes() const
{
    return AttributeList();
}

INode::IAttribute* Node::attribute(const std::string&) const
{
    return nullptr;
}

bool Node::hasAttribute(const std::string&) const
{
    return false;
}

bool Node::removeAllChildren()
{
    // The index and the places go before the list entries, since they hold pointers and iterators
    // into it.
    m_index.clear();
    m_unindexed.clear();
    m_indexGeneration = 0;
    m_places.clear();
    m_placed = false;
    m_extraEntries = 0;
    while (!m_children.empty()) {
        m_children.front()->setParent(nullptr);
        m_children.pop_front();
    }
    return true;
}

} // namespace qel
