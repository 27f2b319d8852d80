#pragma once
// Named trees: state nodes, controllers, the host, the main window and every
// DSP module hang in one. A node knows its name, its parent and its children
// in the order they were added, and derives "/"-separated paths from the
// names. It owns nothing: parent and child pointers are plain, lifetime is
// managed by refptrs or by the owning object.
//
// No lock: all operations on one tree run on one thread at a time.
//
// Name lookups (child, hasChild) go through an index of the first child of
// each name, so a node with thousands of children (a session being opened)
// finds each in constant time. Children are indexed lazily: a child is
// added before a derived constructor sets its name, so the name is read at
// the next lookup, not when it is added. Renaming an indexed Node makes
// every index rebuild at its next lookup (one counter for all trees).
//
// A node of many children also knows where each child stands in its list,
// once one is removed from it: a child leaves in constant time wherever it
// stands (a session closing removes its clips a piece at a time from the
// end of the list, and a node dying while still listed unlinks itself).

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel {

/// Empty root of the object interfaces.
class IObject
{
protected:
    ~IObject() = default;
};

class INode : public IObject
{
public:
    /// Something a node can carry besides children (DSP parameters). No node
    /// of the state tree supplies attributes.
    class IAttribute
    {
    public:
        virtual ~IAttribute();
    };

    using NodeList = std::list<INode*>;
    using AttributeList = std::list<IAttribute*>;

    virtual ~INode();

    virtual INode* parent() const = 0;
    /// Stores the pointer only; neither child list is touched.
    virtual void setParent(INode* parent) = 0;
    virtual std::string name() const = 0;
    virtual void setName(const std::string& name) = 0;
    /// The parent's path (empty without a parent), "/", the name. Computed on
    /// every call: a root with an empty name is "/", a child X under it "//X".
    virtual std::string path() const = 0;
    /// Appends; does not set the child's parent.
    virtual void addChild(INode* child) = 0;
    /// Removes the first child with that exact name and clears its parent.
    virtual bool removeChild(const std::string& name) = 0;
    /// Removes the first occurrence of `child` and clears its parent.
    virtual bool removeChild(INode* child) = 0;
    virtual bool hasChild(const std::string& name) const = 0;
    /// The first child in list order with that exact name, or null.
    virtual INode* child(const std::string& name) const = 0;
    /// All children for an empty name, else every child with that name.
    virtual NodeList children(const std::string& name = std::string()) const = 0;
    virtual AttributeList attributes() const = 0;
    virtual IAttribute* attribute(const std::string& key) const = 0;
    virtual bool hasAttribute(const std::string& key) const = 0;

    /// Same as parent(); the name the DSP engine uses.
    INode* getParent() const { return parent(); }
};

class Node : public INode
{
public:
    Node() : Node(nullptr, false) {}
    /// With addToParent, `parent->addChild(this)` runs as a virtual call before
    /// the name is set, so a parent sees the child still unnamed.
    Node(INode* parent, bool addToParent);
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    /// Unlinks from the parent through its (possibly overridden)
    /// removeChild(INode*), then detaches every child; none is destroyed.
    ~Node() override;

    INode* parent() const override;
    void setParent(INode* parent) override;
    std::string name() const override;
    void setName(const std::string& name) override;
    /// Final: a parent that is a Node is asked for its names directly (see
    /// pathWith), so no derived class may answer another path.
    std::string path() const final;
    /// path() + "/" + `leaf` in one string (path() for an empty leaf): the
    /// path of a state of this node.
    std::string pathWith(std::string_view leaf) const;
    void addChild(INode* child) override;
    bool removeChild(const std::string& name) override;
    bool removeChild(INode* child) override;
    bool hasChild(const std::string& name) const override;
    INode* child(const std::string& name) const override;
    NodeList children(const std::string& name = std::string()) const override;
    AttributeList attributes() const override;
    IAttribute* attribute(const std::string& key) const override;
    bool hasAttribute(const std::string& key) const override;

    /// Detaches every child, first to last, clearing each one's parent.
    virtual bool removeAllChildren();
    /// Detaches each child in `gone` in one pass over the children (as
    /// qel::Node::removeChild(INode*) for each); entries that are no child
    /// are only compared, never used. Answers how many were detached.
    size_t detachChildren(const std::vector<INode*>& gone);

    /// How many children go by `name` (a name may be given twice).
    size_t countChildren(const std::string& name) const;
    /// How many children there are, without a copy of the list: a pass that
    /// runs every few milliseconds asks it of a node with 100,000 children.
    size_t childCount() const { return m_children.size(); }

    /// How many times a name index was built from the whole child list, over
    /// all nodes: lookups while children are added must not rebuild it.
    static uint64_t indexBuilds();
    /// How many times children() copied or walked a whole child list, over
    /// all nodes: a pass that must cost the same however many children a
    /// node has asks none.
    static uint64_t childListCopies();
    /// How many list entries the removals of children (removeChild,
    /// detachChildren) have stepped over, over all nodes: a removal costs
    /// the same wherever the child stands in a long list.
    static uint64_t removalSteps();

private:
    /// A list longer than this knows its children's places once one is
    /// removed from it.
    static constexpr size_t kPlacedChildren = 32;
    /// The index brought up to date: rebuilt after a rename, else the
    /// children added since the last lookup are read into it.
    void updateIndex() const;
    void dropFromIndex(INode* child);
    /// Where `child` first stands in the list, or the list's end: through
    /// the places for a long list, else by a walk.
    NodeList::iterator listEntryOf(INode* child);
    /// Erases the entry at `at` (as listEntryOf found it) and its place.
    void eraseEntry(NodeList::iterator at);

    NodeList m_children;
    INode* m_parent;
    /// m_parent when it is a Node, else null: paths are built without a
    /// string per level.
    const Node* m_parentNode = nullptr;
    std::string m_name;

    struct Named
    {
        INode* first; ///< in list order
        size_t count;
    };
    mutable std::unordered_map<std::string, Named> m_index;
    mutable std::vector<INode*> m_unindexed; ///< added since the index was last brought up to date
    mutable uint64_t m_indexGeneration = 0; ///< s_renames when the index was built; 0: never
    mutable bool m_inIndex = false; ///< some parent's index holds this node under its name
    /// Each child's first entry in m_children, while m_placed; made at the
    /// first removal from a long list, kept by additions and removals.
    std::unordered_map<INode*, NodeList::iterator> m_places;
    bool m_placed = false;
    /// Entries of children listed more than once, beyond their first.
    size_t m_extraEntries = 0;
    static std::atomic<uint64_t> s_removalSteps;
    static std::atomic<uint64_t> s_renames;
    static std::atomic<uint64_t> s_indexBuilds;
    static std::atomic<uint64_t> s_childListCopies;
};

} // namespace qel
