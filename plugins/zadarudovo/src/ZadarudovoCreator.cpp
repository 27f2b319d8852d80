#include "ZadarudovoCreator.h"

#include "AudioPlaybackDSP.h"

namespace {

/// Registered in this order; the registry lists the names sorted.
const vexaDSPCreator::TypeRow kTypes[] = {
    {"AudioPlayback", &vexaDSPCreator::construct<AudioPlaybackDSP>, vexaDSPCreator::TypeCode::PlaybackOrTest},
};

} // namespace

ZadarudovoCreator::ZadarudovoCreator()
{
    registerTypes(kTypes);
}
