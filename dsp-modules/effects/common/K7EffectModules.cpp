/*
 * Ties the name of each effect type to the function that creates its module, and offers that table
 * in two ways: one call binds the rows through bindModuleCreator, the other hands out the array
 * itself with its length. Both read the same constant array, so a new row reaches both without
 * further change. A row needs the header that declares its class, because k7CreateModule is
 * instantiated with it here. A header may serve several rows: DynamicDelay, MultiTapSurround and
 * SurroundParametricEQ have no include under their own names.
 */
#include "K7Effects/K7EffectModules.h"

#include "colour/AmpSimulator.h"
#include "colour/Decimator.h"
#include "colour/Distortion.h"
#include "colour/Enhancer.h"
#include "colour/FuzzWah.h"
#include "colour/ParametricEQ.h"
#include "colour/Pumper.h"
#include "colour/TranceGate.h"
#include "colour/TubeDrive.h"
#include "colour/VintageFilter.h"
#include "colour/Vinyl.h"
#include "dynamics/Compressor.h"
#include "dynamics/DeEsser.h"
#include "dynamics/Gate.h"
#include "dynamics/Maximizer.h"
#include "dynamics/SafetyLimiter.h"
#include "dynamics/ZaxoCompressor.h"
#include "delay/Delay.h"
#include "delay/FilterTapDelay.h"
#include "delay/MultiTapDelay.h"
#include "delay/TapeDelay.h"
#include "delay/ValvetoneDelay.h"
#include "eq/GraphicEQ.h"
#include "eq/KillEQ.h"
#include "eq/ThreeBandEQ.h"
#include "modulation/Chorus.h"
#include "modulation/ConvolutionLeslie.h"
#include "modulation/Ensemble.h"
#include "modulation/Flanger.h"
#include "modulation/MultiChorus.h"
#include "modulation/Phaser.h"
#include "modulation/RotarySpeaker.h"
#include "modulation/VintageChorus.h"
#include "modulation/VintageFlanger.h"
#include "modulation/VintagePhaser.h"
#include "modulation/VintageTremolo.h"
#include "panning/ChannelRouter.h"
#include "panning/StereoPanTrim.h"
#include "panning/StereoSurroundPan.h"
#include "panning/StereoWidth.h"
#include "panning/SurroundDownmix.h"
#include "panning/SurroundPan.h"
#include "panning/SurroundTester.h"
#include "reverb/EconomyReverb.h"
#include "reverb/NonLinearReverb.h"
#include "reverb/SpringReverb.h"
#include "reverb/StereoReverb.h"
#include "reverb/SurroundReverb.h"
#include "utility/AudioInput.h"
#include "utility/AudioRecorder.h"
#include "utility/ChordDisplay.h"
#include "utility/Metronome.h"
#include "utility/Oscilloscope.h"
#include "utility/TuningReference.h"
#include "spectral/BeatCutter.h"
#include "spectral/FrequencyShifter.h"
#include "spectral/GrainCloud.h"
#include "spectral/Spectral.h"
#include "voice/Harmonizer.h"
#include "voice/TalkBox.h"
#include "voice/Vocoder.h"

namespace {

// One row per effect type; a family joins by adding its rows.
const K7EffectModuleType kEffectModuleTypes[] = {
    // Fixed-band EQs
    {"GraphicEQ", &k7CreateModule<GraphicEQ>},
    {"KillEQ", &k7CreateModule<KillEQ>},
    {"ThreeBandEQ", &k7CreateModule<ThreeBandEQ>},
    // Modulation: choruses, flangers, phasers, tremolo, rotary speakers
    {"Chorus", &k7CreateModule<Chorus>},
    {"ConvolutionLeslie", &k7CreateModule<ConvolutionLeslie>},
    {"Ensemble", &k7CreateModule<Ensemble>},
    {"Flanger", &k7CreateModule<Flanger>},
    {"MultiChorus", &k7CreateModule<MultiChorus>},
    {"Phaser", &k7CreateModule<Phaser>},
    {"RotarySpeaker", &k7CreateModule<RotarySpeaker>},
    {"VintageChorus", &k7CreateModule<VintageChorus>},
    {"VintageFlanger", &k7CreateModule<VintageFlanger>},
    {"VintagePhaser", &k7CreateModule<VintagePhaser>},
    {"VintageTremolo", &k7CreateModule<VintageTremolo>},
    // Dynamics: compressors, gate, de-esser and limiters
    {"Compressor", &k7CreateModule<Compressor>},
    {"ZaxoCompressor", &k7CreateModule<ZaxoCompressor>},
    {"Gate", &k7CreateModule<Gate>},
    {"DeEsser", &k7CreateModule<DeEsser>},
    {"Maximizer", &k7CreateModule<Maximizer>},
    {"SafetyLimiter", &k7CreateModule<SafetyLimiter>},
    // Reverbs
    {"EconomyReverb", &k7CreateModule<EconomyReverb>},
    {"NonLinearReverb", &k7CreateModule<NonLinearReverb>},
    {"SpringReverb", &k7CreateModule<SpringReverb>},
    {"StereoReverb", &k7CreateModule<StereoReverb>},
    {"SurroundReverb", &k7CreateModule<SurroundReverb>},
    // Delays
    {"Delay", &k7CreateModule<Delay>},
    {"DynamicDelay", &k7CreateModule<DynamicDelay>},
    {"ValvetoneDelay", &k7CreateModule<ValvetoneDelay>},
    {"TapeDelay", &k7CreateModule<TapeDelay>},
    {"MultiTapDelay", &k7CreateModule<MultiTapDelay>},
    {"MultiTapSurround", &k7CreateModule<MultiTapSurround>},
    {"FilterTapDelay", &k7CreateModule<FilterTapDelay>},
    // Colour: amp and drive, filters, lo-fi and enhancer, rhythmic gain,
    // parametric EQs
    {"AmpSimulator", &k7CreateModule<AmpSimulator>},
    {"Distortion", &k7CreateModule<Distortion>},
    {"TubeDrive", &k7CreateModule<TubeDrive>},
    {"ParametricEQ", &k7CreateModule<ParametricEQ>},
    {"SurroundParametricEQ", &k7CreateModule<SurroundParametricEQ>},
    {"Pumper", &k7CreateModule<Pumper>},
    {"TranceGate", &k7CreateModule<TranceGate>},
    {"VintageFilter", &k7CreateModule<VintageFilter>},
    {"FuzzWah", &k7CreateModule<FuzzWah>},
    {"Decimator", &k7CreateModule<Decimator>},
    {"Enhancer", &k7CreateModule<Enhancer>},
    {"Vinyl", &k7CreateModule<Vinyl>},
    // Panning and surround utilities
    {"ChannelRouter", &k7CreateModule<ChannelRouter>},
    {"StereoPanTrim", &k7CreateModule<StereoPanTrim>},
    {"StereoWidth", &k7CreateModule<StereoWidth>},
    {"StereoSurroundPan", &k7CreateModule<StereoSurroundPan>},
    {"SurroundPan", &k7CreateModule<SurroundPan>},
    {"SurroundDownmix", &k7CreateModule<SurroundDownmix>},
    {"SurroundTester", &k7CreateModule<SurroundTester>},
    // Utility modules, tuning reference and chord display
    {"AudioInput", &k7CreateModule<AudioInput>},
    {"AudioRecorder", &k7CreateModule<AudioRecorder>},
    {"Metronome", &k7CreateModule<Metronome>},
    {"Oscilloscope", &k7CreateModule<Oscilloscope>},
    {"TuningReference", &k7CreateModule<TuningReference>},
    {"ChordDisplay", &k7CreateModule<ChordDisplay>},
    // Spectral and granular effects
    {"BeatCutter", &k7CreateModule<BeatCutter>},
    {"FrequencyShifter", &k7CreateModule<FrequencyShifter>},
    {"GrainCloud", &k7CreateModule<GrainCloud>},
    {"Spectral", &k7CreateModule<Spectral>},
    // Voice effects
    {"Harmonizer", &k7CreateModule<Harmonizer>},
    {"TalkBox", &k7CreateModule<TalkBox>},
    {"Vocoder", &k7CreateModule<Vocoder>},
};

} // namespace

// Passes the rows to bindModuleCreator in table order, with no check of its own for a repeated
// name, so names have to be kept unique in the table. The name string and the template argument of
// a row are written separately and the compiler does not compare them: a row that pairs one
// effect's name with another's class still compiles and binds the wrong creator to that name.
void k7RegisterEffectModules()
{
    // The loop takes its bounds from the array, so there is no row count to keep in step when a
    // family is added.
    for (const K7EffectModuleType& type : kEffectModuleTypes)
        bindModuleCreator(type.name, type.creator);
}

// Gives the caller a view of the table, not a copy: the array has static storage, so the pointer
// stays valid while the program runs and must not be freed. It does not depend on
// k7RegisterEffectModules having run. Positions follow the order of the rows, and a row added in
// the middle moves those after it, so the name, not the index, is the lasting way to refer to a
// type.
const K7EffectModuleType* k7EffectModuleTypes(int& count)
{
    // The length has to be worked out here, where the array type is still known. The caller
    // receives a plain pointer, and sizeof on that would give the size of the pointer. Dividing by
    // the size of one row turns bytes into rows: three rows of 16 bytes would give 48 / 16 = 3.
    count = int(sizeof(kEffectModuleTypes) / sizeof(kEffectModuleTypes[0]));
    return kEffectModuleTypes;
}
