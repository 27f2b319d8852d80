/*
 * Adds three parameter rows, a closing row from the derived module and a Detune modulation
 * destination to the synth base. Parameter changes land in members the derived modules read;
 * indexes not handled here go on to the base. The log of the pitch unit depends on the sample
 * rate, so it is set at construction and again in prepare.
 */
#include "synths/DetuneSynth.h"

#include "K7Engine/EngineParameterTypes.h"

#include <cmath>

namespace {

// C5: the pitch unit of both modules.
constexpr float kUnitHz = 523.25116f;

// A name's position is its destination number, so Detune stays last to match DetuneDestination.
const qvParameterTypeString kDestinations(
    "-|Delay|Pitch|Cutoff|Reso|Amp|Pan|Filt Attack|Filt Hold|Filt Decay|Filt Release|Amp Attack|Amp Hold|"
    "Amp Decay|Amp Release|LFO 3 Rate|LFO 4 Rate|Bus A|Bus B|Detune");

ParameterDescriptor row(int index, const char* id, float value, const char* tooltip)
{
    return {index, id, ParameterDescriptor::Ordinary, value, id, &k7types::percent, tooltip, 0};
}

} // namespace

DetuneSynth::DetuneSynth(qel::INode* parent, qvStreamInfo* streamInfo, const ParameterDescriptor& lastRow)
    : K7Synth(parent, streamInfo)
{
    setModulationDestinations(DetuneDestination + 1);
    const ParameterDescriptor own[] = {
        row(Detune, "Detune", 0.5f, "Oscillator detune"),
        row(Shape, "Shape", 0.0f, "Saw to Square wave"),
        row(Sub, "Sub", 0.0f, "Sub-oscillator mix"),
        lastRow,
    };
    setupParameters(own, 3, ParameterCount);
    // At 48000 Hz this is ln(0.0109), about -4.52.
    m_pitchLogBase = std::log(kUnitHz / sampleRate());
    setPitchLogBase(m_pitchLogBase);
}

bool DetuneSynth::prepare(qvStreamInfo* info)
{
    K7Synth::prepare(info);
    m_pitchLogBase = std::log(kUnitHz / sampleRate());
    setPitchLogBase(m_pitchLogBase);
    return true;
}

void DetuneSynth::applyParameter(int index, float x)
{
    switch (index) {
    case Detune: m_detune = x; break;
    case Shape: m_shape = x; break;
    // Squared for finer control at low settings: 0.5 gives a level of 0.25.
    case Sub: m_sub = x * x; break;
    case LastRow: break; // kept with the patch only
    default: K7Synth::applyParameter(index, x); break;
    }
}

const qvParameterType* DetuneSynth::modulationParameterType(int matrixIndex) const
{
    // The remainder is the field within a matrix row, so one test serves the destination fields of
    // all rows.
    if (matrixIndex >= 0 && matrixIndex % K7ModMatrix::FieldsPerRow == K7ModMatrix::DestinationField)
        return &kDestinations;
    return K7Synth::modulationParameterType(matrixIndex);
}

float* DetuneSynth::modulationDestination(K7SynthVoice& voice, int destination)
{
    return destination == DetuneDestination ? &static_cast<DetuneVoice&>(voice).detune : nullptr;
}
