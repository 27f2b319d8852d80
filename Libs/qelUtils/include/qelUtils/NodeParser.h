#pragma once
// Looks up nodes and attributes of a qel::INode tree by relative path.
// Components are separated by "/"; empty components are skipped, "." stays
// and ".." goes to the parent. Used by the waveform view to find audio-source
// nodes under "SessionFileManager/Audio/".

#include "StateMap/Node.h"

#include <list>
#include <string>

namespace qel {

class NodeParser
{
public:
    /// `root` is not owned. Callers hold parsers through a boost::shared_ptr.
    explicit NodeParser(INode* root) : m_root(root) {}

    /// The node at `path` below the root (the root for an empty path), or
    /// null as soon as a step finds none. A name step takes the first child
    /// of that name.
    INode* node(std::string path);
    /// The attribute named by the last component of the node at the path
    /// before it (the root without "/"), or null.
    INode::IAttribute* attribute(std::string path);
    /// Every node the path reaches, following all same-named children: a
    /// node's first match takes its place in the list, further matches go to
    /// the end. Empty when nothing matches.
    std::list<INode*> nodes(std::string path);
    /// The non-null attributes named by the last component of every node
    /// `nodes` finds for the path before it (the root without "/").
    std::list<INode::IAttribute*> attributes(std::string path);
    /// The names from below the root down to `node`, each followed by "/": a
    /// node two levels down gives "a/b/", the root "". A node outside the
    /// root's tree gives the names up to its topmost ancestor.
    std::string pathOf(INode* node);

private:
    INode* m_root;
};

} // namespace qel
