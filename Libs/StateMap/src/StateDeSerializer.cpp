#include "StateMap/StateDeSerializer.h"

bool StateDeSerializer::deserializeInto(const QString&)
{
    return false;
}
