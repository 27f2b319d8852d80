#include "Mockvoice.h"

#include "RectDSP.h"
#include "TestDSP.h"

namespace {

/// Registered in this order; the registry lists the names sorted.
const vexaDSPCreator::TypeRow kTypes[] = {
    {"TestDSP", &vexaDSPCreator::construct<TestDSP>, vexaDSPCreator::TypeCode::PlaybackOrTest},
    {"RectDSP", &vexaDSPCreator::construct<RectDSP>, vexaDSPCreator::TypeCode::PlaybackOrTest},
};

} // namespace

Mockvoice::Mockvoice()
{
    registerTypes(kTypes);
}
