/*
 * Passes each parameter edit on to the instrument once it is stored, and retires the remaining
 * voices before destruction.
 */
#include "K7VoicedInstrument.h"

#include "K7Engine/K7Patch.h"

#include <cmath>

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

void K7VoicedInstrument::setParameter(int index, float value)
{
    if (!isValidIndex(index) || std::isnan(value))
        return;
    K7Instrument::setParameter(index, value);
    // Read back, so that what is applied is what the base class stored.
    applyParameter(index, getParameter(index));
    parameterEdited(index);
}

void K7VoicedInstrument::applyParameters(int count)
{
    // Unlike an edit, this does not call parameterEdited.
    for (int i = 0; i < count; ++i)
        applyParameter(i, getParameter(i));
}
