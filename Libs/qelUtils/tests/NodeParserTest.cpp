/*
 * Looks up nodes and attributes by path in a small fixed tree and turns nodes back into paths. The
 * fixture builds the tree anew for each test, and its label helpers turn node pointers into short
 * names, so expected results are plain text and a failure shows which node came out.
 */
#include "qelUtils/NodeParser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

struct Attribute : qel::INode::IAttribute
{
    explicit Attribute(std::string n) : name(std::move(n)) {}
    std::string name;
};

/// A node that carries named attributes (state nodes carry none).
class AttrNode : public qel::Node
{
public:
    AttrNode(qel::INode* parent, const std::string& name) : qel::Node(parent, parent != nullptr)
    {
        setName(name);
    }
    void addAttribute(const std::string& key, const std::string& name)
    {
        m_attributes[key] = std::make_unique<Attribute>(name);
    }
    IAttribute* attribute(const std::string& key) const override
    {
        auto it = m_attributes.find(key);
        return it == m_attributes.end() ? nullptr : it->second.get();
    }

private:
    std::map<std::string, std::unique_ptr<Attribute>> m_attributes;
};

std::string nameOf(qel::INode::IAttribute* a)
{
    // The cast holds because every attribute in this tree is made by addAttribute, which stores
    // nothing but Attribute objects.
    return a ? static_cast<Attribute*>(a)->name : "null";
}

/// root
///   a (a1): b (b1, gain g1), x, b (b3)
///   a (a2): b (b2, gain g2)
///   c
class NodeParserTest : public ::testing::Test
{
protected:
    NodeParserTest()
    {
        root.addAttribute("top", "T");
        b1.addAttribute("gain", "g1");
        b2.addAttribute("gain", "g2");
    }

    // Looks nodes up by address, since a1 and a2 share the name "a". A pointer that is not one of
    // the tree's nodes gives "?" and is never dereferenced.
    std::string label(qel::INode* n) const
    {
        const std::map<const qel::INode*, std::string> names{
            {&root, "root"}, {&a1, "a1"}, {&a2, "a2"}, {&b1, "b1"}, {&b2, "b2"},
            {&b3, "b3"}, {&x, "x"}, {&c, "c"}};
        auto it = names.find(n);
        return n == nullptr ? "null" : it == names.end() ? "?" : it->second;
    }
    std::vector<std::string> labels(const std::list<qel::INode*>& list) const
    {
        std::vector<std::string> out;
        for (qel::INode* n : list)
            out.push_back(label(n));
        return out;
    }

    // Members are constructed in this order: a parent has to stand before its children, and b1
    // before b3 is what makes "a/b" find b1.
    AttrNode root{nullptr, ""};
    AttrNode a1{&root, "a"};
    AttrNode b1{&a1, "b"};
    AttrNode x{&a1, "x"};
    AttrNode b3{&a1, "b"};
    AttrNode a2{&root, "a"};
    AttrNode b2{&a2, "b"};
    AttrNode c{&root, "c"};
    qel::NodeParser parser{&root};
};

// Empty steps and "." stay where they are, ".." goes up, and going above the root gives null. A
// failed step is final: "z/.." is null, not the root.
TEST_F(NodeParserTest, NodeFollowsNamesDotsAndParents)
{
    const struct { const char* path; const char* node; } cases[] = {
        {"", "root"}, {"/", "root"}, {"a", "a1"}, {"a/b", "b1"}, {"/a//b/", "b1"},
        {"./a", "a1"}, {"a/..", "root"}, {"..", "null"}, {"a/x/../b", "b1"},
        {"z", "null"}, {"z/..", "null"}, {"a/b/c", "null"}, {"c/./.", "c"},
    };
    for (const auto& cs : cases)
        EXPECT_EQ(label(parser.node(cs.path)), cs.node) << cs.path;
}

// A step without a match just drops that branch: a2 has no x, so "a/x" gives one node. Duplicates
// are kept: b1, b2, b3 lead up to a1, a2, a1.
TEST_F(NodeParserTest, NodesFollowEverySameNamedChild)
{
    const struct { const char* path; std::vector<std::string> nodes; } cases[] = {
        {"", {"root"}},
        {"a", {"a1", "a2"}},
        // a1's first b takes its place, its second b goes to the end.
        {"a/b", {"b1", "b2", "b3"}},
        {"a/x", {"x"}},
        {"a/b/..", {"a1", "a2", "a1"}},
        {"..", {}},
        {"a/nothing", {}},
    };
    for (const auto& cs : cases)
        EXPECT_EQ(labels(parser.nodes(cs.path)), cs.nodes) << cs.path;
}

// The last step is the attribute's key and the steps before it choose the node, so "a/gain" asks
// a1, which has no gain.
TEST_F(NodeParserTest, AttributesByPath)
{
    EXPECT_EQ(nameOf(parser.attribute("a/b/gain")), "g1");
    EXPECT_EQ(nameOf(parser.attribute("top")), "T") << "no \"/\": the root's attribute";
    EXPECT_EQ(nameOf(parser.attribute("z/gain")), "null");
    EXPECT_EQ(nameOf(parser.attribute("a/gain")), "null");

    std::vector<std::string> found;
    for (auto* a : parser.attributes("a/b/gain"))
        found.push_back(nameOf(a));
    EXPECT_EQ(found, (std::vector<std::string>{"g1", "g2"})) << "b3 has none and is left out";
    EXPECT_EQ(parser.attributes("top").size(), 1u);
    EXPECT_TRUE(parser.attributes("z/gain").empty());
}

TEST_F(NodeParserTest, PathOfNamesTheStepsBelowTheRoot)
{
    EXPECT_EQ(parser.pathOf(&b1), "a/b/");
    EXPECT_EQ(parser.pathOf(&x), "a/x/");
    EXPECT_EQ(parser.pathOf(&root), "");
    // The way back works for x because no earlier sibling shares its name and the empty step after
    // the last "/" is ignored.
    EXPECT_EQ(parser.node(parser.pathOf(&x)), &x);
}

} // namespace
