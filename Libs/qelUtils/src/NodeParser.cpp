/*
 * Walks a node tree one path component at a time, starting from the root the parser was given.
 * `components` cuts the path up; `node` then keeps a single current position, while `nodes` keeps
 * a list of positions that each step rewrites in place. The attribute lookups split off the last
 * component as the key and hand the rest to one of those two walks.
 */
#include "qelUtils/NodeParser.h"

#include <iterator>
#include <utility>
#include <vector>

namespace qel {

namespace {

std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            out.push_back(path.substr(start, end - start));
        // Without a further slash `end` is the path's size, so this steps past it and ends the
        // loop.
        start = end + 1;
    }
    return out;
}

/// Splits at the last "/": the part before it (empty without one) and after.
std::pair<std::string, std::string> splitLast(const std::string& path)
{
    // "a/b/gain" gives "a/b" and "gain"; a trailing slash leaves an empty key.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

INode* NodeParser::node(std::string path)
{
    INode* current = m_root;
    for (const std::string& c : components(path)) {
        if (!current)
            return nullptr;
        if (c == ".")
            continue;
        // ".." is not stopped at the root, so a path can climb out of its subtree.
        current = c == ".." ? current->parent() : current->child(c);
    }
    return current;
}

INode::IAttribute* NodeParser::attribute(std::string path)
{
    const auto [nodePath, key] = splitLast(path);
    INode* n = node(nodePath);
    return n ? n->attribute(key) : nullptr;
}

std::list<INode*> NodeParser::nodes(std::string path)
{
    std::list<INode*> list;
    if (m_root)
        list.push_back(m_root);
    for (const std::string& c : components(path)) {
        if (c == ".")
            continue;
        // Only the nodes present at the start of the step take it; matches
        // appended during the step are results, not inputs.
        auto it = list.begin();
        for (std::size_t n = list.size(); n > 0; --n) {
            if (c == "..") {
                // Two siblings both turn into their parent, which is then listed twice: duplicates
                // are not merged.
                INode* parent = (*it)->parent();
                if (parent) {
                    *it = parent;
                    ++it;
                } else {
                    it = list.erase(it);
                }
                continue;
            }
            // If x has two matches and y one, {x, y} becomes {x1, y1, x2}.
            INode::NodeList matches = (*it)->children(c);
            if (matches.empty()) {
                it = list.erase(it);
                continue;
            }
            *it = matches.front();
            ++it;
            for (auto m = std::next(matches.begin()); m != matches.end(); ++m)
                list.push_back(*m);
        }
    }
    return list;
}

std::list<INode::IAttribute*> NodeParser::attributes(std::string path)
{
    const auto [nodePath, key] = splitLast(path);
    std::list<INode::IAttribute*> out;
    for (INode* n : nodes(nodePath)) {
        if (INode::IAttribute* a = n->attribute(key))
            out.push_back(a);
    }
    return out;
}

std::string NodeParser::pathOf(INode* node)
{
    std::string out;
    // Climbing meets the deepest name first, so each name goes in front: "b/", then "a/b/".
    for (INode* n = node; n && n != m_root; n = n->parent())
        out = n->name() + "/" + out;
    return out;
}

} // namespace qel
