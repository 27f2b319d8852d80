#include "StateMap/Node.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace qel {

// Starts at 1 so that a generation of 0 means "never built".
std::atomic<uint64_t> Node::s_renames{1};
std::atomic<uint64_t> Node::s_indexBuilds{0};
std::atomic<uint64_t> Node::s_childListCopies{0};

INode::IAttribute::~IAttribute() = default;
INode::~INode() = default;

Node::Node(INode* parent, bool addToParent) : m_parent(parent), m_parentNode(dynamic_cast<const Node*>(parent))
{
    if (addToParent && parent)
        parent->addChild(this);
}

Node::~Node()
{
    if (m_parent)
        m_parent->removeChild(static_cast<INode*>(this));
    Node::removeAllChildren();
}

INode* Node::parent() const
{
    return m_parent;
}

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
    if (m_inIndex && name != m_name)
        s_renames.fetch_add(1, std::memory_order_relaxed);
    m_name = name;
}

std::string Node::path() const
{
    return pathWith(std::string_view());
}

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
    if (m_indexGeneration)
        m_unindexed.push_back(child);
}

bool Node::removeChild(const std::string& name)
{
    auto it = std::find_if(m_children.begin(), m_children.end(),
                           [&name](INode* c) { return c->name() == name; });
    if (it == m_children.end())
        return false;
    INode* gone = *it;
    gone->setParent(nullptr);
    m_children.erase(it);
    dropFromIndex(gone);
    return true;
}

bool Node::removeChild(INode* child)
{
    auto it = std::find(m_children.begin(), m_children.end(), child);
    if (it == m_children.end())
        return false;
    child->setParent(nullptr);
    m_children.erase(it);
    dropFromIndex(child);
    return true;
}

size_t Node::detachChildren(const std::vector<INode*>& gone)
{
    // As removeChild, the first entry of each: a child listed twice keeps
    // its second entry.
    std::unordered_set<INode*> wanted(gone.begin(), gone.end());
    size_t detached = 0;
    for (auto it = m_children.begin(); it != m_children.end() && !wanted.empty();) {
        INode* child = *it;
        if (!wanted.erase(child)) {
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
    return m_index.find(name)->second.first;
}

uint64_t Node::childListCopies()
{
    return s_childListCopies.load(std::memory_order_relaxed);
}

INode::NodeList Node::children(const std::string& name) const
{
    s_childListCopies.fetch_add(1, std::memory_order_relaxed);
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
    m_index.clear();
    m_unindexed.clear();
    m_indexGeneration = 0;
    while (!m_children.empty()) {
        m_children.front()->setParent(nullptr);
        m_children.pop_front();
    }
    return true;
}

} // namespace qel
