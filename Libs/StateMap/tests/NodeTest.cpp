#include "StateMap/Node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using qel::INode;
using qel::Node;

namespace {

std::unique_ptr<Node> makeNode(const std::string& name, INode* parent = nullptr, bool add = true)
{
    auto node = std::make_unique<Node>(parent, add);
    node->setName(name);
    return node;
}

std::vector<INode*> asVector(const INode::NodeList& list)
{
    return std::vector<INode*>(list.begin(), list.end());
}

/// Records what it is told through the virtual calls a child's constructor
/// and destructor make on their parent.
class RecordingParent : public Node
{
public:
    RecordingParent() : Node(nullptr, false) {}
    void addChild(INode* child) override
    {
        log.push_back("add:" + child->name());
        Node::addChild(child);
    }
    bool removeChild(INode* child) override
    {
        log.push_back("remove:" + child->name());
        return Node::removeChild(child);
    }
    std::vector<std::string> log;
};

} // namespace

TEST(NodeTest, PathsFollowNamesAndParents)
{
    struct Case { const char* rootName; const char* childName; const char* rootPath; const char* childPath; };
    const Case cases[] = {
        {"Client", "Conductor", "/Client", "/Client/Conductor"},
        {"", "X", "/", "//X"},
        {"Client", "", "/Client", "/Client/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.childPath);
        auto root = makeNode(c.rootName);
        auto child = makeNode(c.childName, root.get());
        EXPECT_EQ(root->path(), c.rootPath);
        EXPECT_EQ(child->path(), c.childPath);
        // The path is computed on every call, never stored.
        root->setName("Renamed");
        EXPECT_EQ(child->path(), "/Renamed/" + std::string(c.childName));
    }
}

TEST(NodeTest, ConstructionWithParentListsTheChildAtTheEnd)
{
    auto root = makeNode("Client");
    auto a = makeNode("A", root.get());
    auto b = makeNode("B", root.get());
    auto loose = makeNode("Loose", root.get(), false);

    EXPECT_EQ(asVector(root->children()), (std::vector<INode*>{a.get(), b.get()}));
    EXPECT_EQ(a->parent(), root.get());
    EXPECT_EQ(a->getParent(), root.get());
    // Not added, yet the parent pointer is set: its path starts at the parent.
    EXPECT_EQ(loose->parent(), root.get());
    EXPECT_FALSE(root->hasChild("Loose"));
    EXPECT_EQ(loose->path(), "/Client/Loose");
    loose->setParent(nullptr);
}

TEST(NodeTest, ParentSeesTheChildThroughItsOverrideBeforeTheNameIsSet)
{
    RecordingParent parent;
    {
        Node child(&parent, true);
        child.setName("Late");
        EXPECT_EQ(parent.log, (std::vector<std::string>{"add:"}));
    }
    // The destructor unlinks through the parent's override.
    EXPECT_EQ(parent.log, (std::vector<std::string>{"add:", "remove:Late"}));
    EXPECT_TRUE(parent.children().empty());
}

TEST(NodeTest, DuplicateNamesAndPointers)
{
    auto root = makeNode("Root");
    auto first = makeNode("Twin", root.get());
    auto other = makeNode("Other", root.get());
    auto second = makeNode("Twin", root.get());

    EXPECT_EQ(root->child("Twin"), first.get());
    EXPECT_EQ(asVector(root->children("Twin")), (std::vector<INode*>{first.get(), second.get()}));
    EXPECT_TRUE(root->hasChild("Twin"));
    EXPECT_FALSE(root->hasChild("twin")); // case-sensitive
    EXPECT_EQ(root->child("twin"), nullptr);
    EXPECT_TRUE(root->children("none").empty());

    EXPECT_TRUE(root->removeChild(std::string("Twin")));
    EXPECT_EQ(first->parent(), nullptr);
    EXPECT_EQ(second->parent(), root.get());
    EXPECT_EQ(asVector(root->children()), (std::vector<INode*>{other.get(), second.get()}));

    // The same pointer added twice is listed twice; removal takes the first.
    root->addChild(other.get());
    EXPECT_EQ(asVector(root->children()), (std::vector<INode*>{other.get(), second.get(), other.get()}));
    EXPECT_TRUE(root->removeChild(static_cast<INode*>(other.get())));
    EXPECT_EQ(asVector(root->children()), (std::vector<INode*>{second.get(), other.get()}));
    EXPECT_EQ(other->parent(), nullptr);

    // Removals that find nothing change nothing.
    EXPECT_FALSE(root->removeChild(std::string("missing")));
    EXPECT_FALSE(root->removeChild(static_cast<INode*>(first.get())));
    EXPECT_EQ(root->children().size(), 2u);
    root->removeAllChildren();
}

// Lookups between every change: the name index must follow additions of
// children named after they were added, renames, and removals.
TEST(NodeTest, LookupsFollowLateNamesRenamesAndRemovals)
{
    auto root = makeNode("Root");
    auto a = makeNode("A", root.get());
    EXPECT_EQ(root->child("A"), a.get()); // the index exists from here on

    Node late(root.get(), true); // listed before it has a name
    EXPECT_EQ(root->child(""), &late);
    late.setName("Late");
    EXPECT_EQ(root->child("Late"), &late);
    EXPECT_EQ(root->child(""), nullptr);

    Node later(root.get(), true); // named before the next lookup
    later.setName("Later");
    EXPECT_EQ(root->child("Later"), &later);

    a->setName("Renamed");
    EXPECT_EQ(root->child("A"), nullptr);
    EXPECT_EQ(root->child("Renamed"), a.get());

    auto twin = makeNode("Renamed", root.get());
    EXPECT_EQ(root->child("Renamed"), a.get()) << "the first of a name";
    EXPECT_TRUE(root->removeChild(static_cast<INode*>(a.get())));
    EXPECT_EQ(root->child("Renamed"), twin.get()) << "the next of the name takes over";
    EXPECT_TRUE(root->removeChild(std::string("Renamed")));
    EXPECT_FALSE(root->hasChild("Renamed"));

    root->addChild(&later); // listed twice
    EXPECT_TRUE(root->removeChild(static_cast<INode*>(&later)));
    EXPECT_EQ(root->child("Later"), &later) << "still listed once";
    root->removeAllChildren();
    EXPECT_EQ(root->child("Later"), nullptr);
    EXPECT_EQ(root->child("Late"), nullptr);
}

TEST(NodeTest, AddChildDoesNotSetTheParent)
{
    auto root = makeNode("Root");
    auto orphan = makeNode("Orphan");
    root->addChild(orphan.get());
    EXPECT_EQ(orphan->parent(), nullptr);
    EXPECT_EQ(root->child("Orphan"), orphan.get());
    EXPECT_TRUE(root->removeAllChildren());
    EXPECT_TRUE(root->children().empty());
}

TEST(NodeTest, DestructorsUnlinkBothWays)
{
    auto root = makeNode("Client");
    auto mixer = makeNode("Mixer", root.get());
    auto a = makeNode("A", mixer.get());
    auto b = makeNode("B", mixer.get());
    auto other = makeNode("Other", root.get());

    a.reset();
    EXPECT_EQ(asVector(mixer->children()), (std::vector<INode*>{b.get()}));

    mixer.reset();
    EXPECT_EQ(asVector(root->children()), (std::vector<INode*>{other.get()}));
    EXPECT_EQ(b->parent(), nullptr);
    EXPECT_EQ(b->path(), "/B");

    root.reset();
    EXPECT_EQ(other->parent(), nullptr);
    EXPECT_EQ(other->path(), "/Other");
}

TEST(NodeTest, NoNodeHasAttributes)
{
    auto root = makeNode("Root");
    EXPECT_TRUE(root->attributes().empty());
    EXPECT_EQ(root->attribute("Gain"), nullptr);
    EXPECT_FALSE(root->hasAttribute("Gain"));
}

// A node of many children loses them from the end of its list (a session's
// clips leave a piece at a time, the last listed first): each removal
// finds its child without walking the children before it, whether it is
// removed, detached with others or dies while listed. (Each removal walked
// the list from its start: closing n clips stepped over n squared entries.)
TEST(NodeTest, AChildLeavesALongListWithoutAWalkOfTheOthers)
{
    constexpr size_t kChildren = 4000;
    auto root = makeNode("Root");
    std::vector<std::unique_ptr<Node>> children;
    for (size_t i = 0; i < kChildren; ++i)
        children.push_back(makeNode("c" + std::to_string(i), root.get()));
    const uint64_t before = Node::removalSteps();
    // c1 leaves first: the others leave from the end.
    ASSERT_TRUE(root->removeChild(static_cast<INode*>(children[1].get())));

    // From the end: a third removed one by one, a third detached in pieces,
    // a third destroyed while listed.
    size_t left = kChildren;
    while (left > 2 * kChildren / 3) {
        --left;
        ASSERT_TRUE(root->removeChild(static_cast<INode*>(children[left].get())));
    }
    while (left > kChildren / 3) {
        std::vector<INode*> piece;
        for (size_t i = 0; i < 100 && left > kChildren / 3; ++i)
            piece.push_back(children[--left].get());
        ASSERT_EQ(root->detachChildren(piece), piece.size());
    }
    while (left > 2) {
        --left;
        children[left].reset();
    }
    EXPECT_EQ(asVector(root->children()), (std::vector<INode*>{children[0].get()}));
    EXPECT_EQ(root->child("c0"), children[0].get());
    EXPECT_EQ(root->child("c2"), nullptr);
    EXPECT_LE(Node::removalSteps() - before, uint64_t(kChildren)) << "list entries stepped over by " << kChildren
                                                                   << " removals";
}

// A child listed twice in a long list (the same pointer added again at its
// end) keeps its second entry once the first goes, however the first goes:
// the second is then found as any child's is, and goes the same ways.
TEST(NodeTest, AChildListedTwiceInALongListLeavesItByItsSecondEntryToo)
{
    enum class Way { ByPointer, ByName, Detached };
    const auto leave = [](Node* root, INode* child, Way way) {
        switch (way) {
        case Way::ByPointer: return root->removeChild(child);
        case Way::ByName: return root->removeChild(child->name());
        case Way::Detached: return root->detachChildren({child}) == 1;
        }
        return false;
    };
    struct Row
    {
        const char* name;
        Way first;
        Way second;
    };
    const Row rows[] = {
        {"removed by pointer twice", Way::ByPointer, Way::ByPointer},
        {"removed by name twice", Way::ByName, Way::ByName},
        {"detached twice", Way::Detached, Way::Detached},
        {"removed by pointer, then by name", Way::ByPointer, Way::ByName},
        {"detached, then removed by pointer", Way::Detached, Way::ByPointer},
    };
    // Long enough that the list keeps where its children stand.
    constexpr size_t kChildren = 200;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto root = makeNode("Root");
        std::vector<std::unique_ptr<Node>> children;
        for (size_t i = 0; i < kChildren; ++i)
            children.push_back(makeNode("c" + std::to_string(i), root.get()));
        INode* const twice = children[1].get();
        root->addChild(twice);
        const auto entries = [&] {
            const std::vector<INode*> list = asVector(root->children());
            return std::count(list.begin(), list.end(), twice);
        };

        EXPECT_TRUE(leave(root.get(), twice, row.first));
        EXPECT_EQ(entries(), 1);
        EXPECT_EQ(root->children().back(), twice) << "the second entry stays";
        EXPECT_TRUE(leave(root.get(), twice, row.second)) << "the second entry was not found";
        EXPECT_EQ(entries(), 0);
        EXPECT_EQ(root->children().size(), kChildren - 1);
        EXPECT_FALSE(leave(root.get(), twice, row.first)) << "removed a third time";
        // A child still listed as it goes would leave its entry pointing
        // nowhere, which the root's end walks: the root is left as it is.
        if (entries() != 0)
            (void)root.release();
    }
}
