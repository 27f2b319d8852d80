#include "K7VoicedInstrument.h"

#include "K7Engine/K7Patch.h"

K7VoicedInstrument::K7VoicedInstrument(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7Instrument(parent, streamInfo)
{
    if (K7Patch* patch = k7PatchOf(parent))
        init(patch);
}

K7VoicedInstrument::~K7VoicedInstrument()
{
    // The pool calls this class's operations for voices it still holds.
    retireVoices();
}
