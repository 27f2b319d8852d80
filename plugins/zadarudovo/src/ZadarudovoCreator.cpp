/*
 * Ties each DSP type name to the function that constructs it and to a type code, and hands the
 * whole table to the creator base when the plug-in's root object is built. Another type needs its
 * header and one more row here.
 */
#include "ZadarudovoCreator.h"

#include "AudioPlaybackDSP.h"
#include "InsertEffects.h"
#include "LimiterDSP.h"
#include "MetronomeVexaDSP.h"

namespace {

using Code = vexaDSPCreator::TypeCode;

/// Registered in this order; the registry lists the names sorted.
const vexaDSPCreator::TypeRow kTypes[] = {
    {"Metronome", &vexaDSPCreator::construct<MetronomeVexaDSP>, Code::EffectOrMetronome},
    {"Delay", &vexaDSPCreator::construct<DelayDSP>, Code::EffectOrMetronome},
    {"Equalizer", &vexaDSPCreator::construct<KillEQDSP>, Code::EffectOrMetronome},
    {"Compressor", &vexaDSPCreator::construct<CompressorDSP>, Code::EffectOrMetronome},
    {"Distortion", &vexaDSPCreator::construct<DistortionDSP>, Code::EffectOrMetronome},
    {"Reverb", &vexaDSPCreator::construct<StereoReverbDSP>, Code::EffectOrMetronome},
    {"Limiter", &vexaDSPCreator::construct<LimiterDSP>, Code::EffectOrMetronome},
    {"AudioPlayback", &vexaDSPCreator::construct<AudioPlaybackDSP>, Code::PlaybackOrTest},
};

} // namespace

ZadarudovoCreator::ZadarudovoCreator()
{
    // kTypes has static storage, so its rows stay valid after the constructor returns.
    registerTypes(kTypes);
}
