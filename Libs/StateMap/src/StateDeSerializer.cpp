#include "StateMap/StateDeSerializer.h"

bool StateDeSerializer::deserializeInto(const QString&)
{
    return false;
}

bool StateDeSerializer::restoreNode(StateNode*, bool, StateNode::ProgressHandler*)
{
    return false;
}
