// The engine's side of modulation: the two patch LFOs, advanced into the
// block's control buffer, and the binding of an element's route rows to a
// voice's and the engine's words. Audio thread.
#include "QVPlexa.h"

#include "PlexaValues.h"
#include "QVPlexaElement.h"

#include <algorithm>

void QVPlexa::restartGlobalLfo(int lfo)
{
    PlexaGlobalLfo& state = m_globals.lfo[lfo];
    // Phase settings above 0.9 ask for a random start; the others reach a
    // full cycle at 0.9.
    state.restartPhase = state.startPhase > 0.9f ? -1.0f : state.startPhase * 1.1111f;
    state.restart = true;
}

void QVPlexa::advanceGlobalLfos(int frames)
{
    for (PlexaGlobalLfo& state : m_globals.lfo) {
        if (!state.restart)
            continue;
        state.restart = false;
        const float phase = state.restartPhase < 0.0f ? plexa::random01(m_random) : state.restartPhase;
        state.lfo.start(phase, state.wave, state.delaySeconds * m_sampleRate, m_random);
    }
    if (frames / 16 < 1 || frames / 16 > frames - 1 || !m_controlBuffer)
        return;
    // One pair per control tick of the block, and the last pair once more:
    // a voice whose ticks fall late in the block reads one pair more.
    const int pairs = std::min((frames + 31) / 32, m_controlBufferSize / 2 - 1);
    float* buffer = m_controlBuffer.get();
    PlexaGlobalLfo& first = m_globals.lfo[0];
    PlexaGlobalLfo& second = m_globals.lfo[1];
    for (int i = 0; i < pairs; ++i) {
        buffer[2 * i] = first.lfo.tick(first.rate, m_random) * first.depth;
        buffer[2 * i + 1] = second.lfo.tick(second.rate, m_random) * second.depth;
    }
    buffer[2 * pairs] = buffer[2 * pairs - 2];
    buffer[2 * pairs + 1] = buffer[2 * pairs - 1];
}

const float* QVPlexa::routeSource(int code, QVPlexaVoice& voice)
{
    using namespace PlexaRoute;
    if (code >= FirstRow && code <= LastRow)
        return &voice.routes[code - FirstRow].output;
    if (code >= Knob1 && code <= Knob6)
        return &m_knobValue[code - Knob1];
    switch (code) {
    case Constant:
        return &voice.one;
    case Random:
        return &voice.random;
    case Velocity:
        return &voice.velocity;
    case Key:
        return &voice.key;
    case Pitch:
        return &voice.lastPitch;
    case ModWheel:
        return &m_blockModWheel;
    case Aftertouch:
        return &m_smoothedAftertouch;
    case PitchBend:
        return &m_pitchBend;
    case Breath:
        return &m_breath;
    case Wheel3:
        return &m_wheel3;
    case Foot:
        return &m_foot;
    case SustainPedal:
        return &voice.sustainPedal;
    case SoftPedal:
        return &voice.softPedal;
    case Scale2:
        return &voice.scale2;
    case Sequence1:
        // Controller model 2 turns "Seq 1" into the patch's model-2 source.
        if (m_globals.controllerModel == 2)
            return &m_context[PlexaContext::Model2Source];
        return &m_internalController[0];
    case Sequence2:
        return &m_internalController[1];
    case Lfo1:
        return &voice.globalLfo[0];
    case Lfo2:
        return &voice.globalLfo[1];
    case Lfo3:
        return &voice.lfo3Output;
    case ModEnvelope:
        return &voice.modEnvelope.value;
    case FilterEnvelope:
        return &voice.filterEnvelope.value;
    case AmpEnvelope:
        return &voice.ampEnvelope.value;
    case NoteOnBend:
        return &voice.noteOnBend;
    case NoteOnModWheel:
        return &voice.noteOnModWheel;
    case NoteOnKnob6:
        return &voice.noteOnKnob6;
    default:
        // "Row 16" among them: its code is also the "Drift" function's.
        return &voice.zero;
    }
}

float* QVPlexa::routeDestination(int code, QVPlexaVoice& voice)
{
    if (code >= PlexaRoute::DestPitch && code <= PlexaRoute::Lfo3Depth)
        return &voice.modulation[code];
    return &voice.modulation[PlexaRoute::Scratch];
}

void QVPlexa::bindRoute(QVPlexaVoice& voice, const QVPlexaElement& element, int row)
{
    const PlexaRouteRow& r = element.routeRow(row);
    ModRoute& route = voice.routes[row];
    route.source = routeSource(r.source, voice);
    route.scale = routeSource(r.mod, voice);
    route.destination = routeDestination(r.destination, voice);
    route.load(r);
}

void QVPlexa::bindRoutes(QVPlexaVoice& voice, const QVPlexaElement& element)
{
    voice.clearRoutes();
    voice.routeCount = element.routeCount();
    for (int row = 0; row < voice.routeCount; ++row)
        bindRoute(voice, element, row);
    voice.routingSeen = element.routingChanges();
}

void QVPlexa::rebindChangedRoutes(QVPlexaVoice& voice, const QVPlexaElement& element)
{
    const int count = element.routeCount();
    for (int row = 0; row < count; ++row) {
        if (element.rowChanged(row) > voice.routingSeen || row >= voice.routeCount)
            bindRoute(voice, element, row);
    }
    voice.routeCount = count;
    voice.routingSeen = element.routingChanges();
}
