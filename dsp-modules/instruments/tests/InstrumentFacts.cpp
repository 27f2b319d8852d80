#include "InstrumentFacts.h"

#include <cstring>

namespace instrumenttest {

namespace {

const InstrumentFacts kFacts[] = {
    // The synth base with one sine: the patch's 32 voices; the amplitude
    // release of 0.1 s and the one-tick fade of a stolen voice. Its sines
    // at -12 dB curve by under 0.02 per sample with 36 notes sounding; a
    // voice cut off instead of faded would step by up to 0.125.
    {"TestSineSynth", 32, 0.12, 0.003, 69, 440.0, 0.05f},
};

} // namespace

const InstrumentFacts* instrumentFacts(const char* type)
{
    for (const InstrumentFacts& f : kFacts) {
        if (std::strcmp(f.type, type) == 0)
            return &f;
    }
    return nullptr;
}

} // namespace instrumenttest
