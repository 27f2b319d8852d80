#pragma once
// Reader of StateXML state files. While registered with a StateMap
// (StateMap::setDeserializer) it answers restore requests for the paths the
// loaded document holds.

#include "StateMap/Refcounted.h"
#include "StateMap/StateNode.h"

#include <QString>

class StateDeSerializer : public qel::refcounted
{
public:
    /// Restores the one state at `path` from the loaded document; false when
    /// the document does not hold it.
    virtual bool deserializeInto(const QString& path);
    /// Restores `node` (with `recursive` its subtree) from the loaded
    /// document; false when the document has no element for its path.
    virtual bool restoreNode(StateNode* node, bool recursive, StateNode::ProgressHandler* handler);
};
