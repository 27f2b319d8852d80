#include "StateMap/Node.h"

#include <algorithm>

namespace qel {

INode::IAttribute::~IAttribute() = default;
INode::~INode() = default;

Node::Node(INode* parent, bool addToParent) : m_parent(parent)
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
    if (m_parent != parent)
        m_parent = parent;
}

std::string Node::name() const
{
    return m_name;
}

void Node::setName(const std::string& name)
{
    m_name = name;
}

std::string Node::path() const
{
    std::string result = m_parent ? m_parent->path() : std::string();
    result += '/';
    result += m_name;
    return result;
}

void Node::addChild(INode* child)
{
    m_children.push_back(child);
}

bool Node::removeChild(const std::string& name)
{
    auto it = std::find_if(m_children.begin(), m_children.end(),
                           [&name](INode* c) { return c->name() == name; });
    if (it == m_children.end())
        return false;
    (*it)->setParent(nullptr);
    m_children.erase(it);
    return true;
}

bool Node::removeChild(INode* child)
{
    auto it = std::find(m_children.begin(), m_children.end(), child);
    if (it == m_children.end())
        return false;
    child->setParent(nullptr);
    m_children.erase(it);
    return true;
}

bool Node::hasChild(const std::string& name) const
{
    return child(name) != nullptr;
}

INode* Node::child(const std::string& name) const
{
    for (INode* c : m_children) {
        if (c->name() == name)
            return c;
    }
    return nullptr;
}

INode::NodeList Node::children(const std::string& name) const
{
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
    while (!m_children.empty()) {
        m_children.front()->setParent(nullptr);
        m_children.pop_front();
    }
    return true;
}

} // namespace qel
