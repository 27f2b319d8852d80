// The synth base's work on its voices: the start, the block update, the
// modulation routes and the control tick.
#include "K7Synth.h"

#include "K7EnvelopeTime.h"
#include "K7InstrumentPausePoint.h"
#include "VoiceControlLoop.h"

#include "K7Base/k7Random.h"
#include "K7Engine/qvStreamInfo.h"

#include <cmath>
#include <cstring>

namespace {

// 2 - sqrt 2: the pan law keeps 0.7071 of the level at either side.
constexpr float kPanLaw = 0.585786f;

} // namespace

// The order matters: envelopes and LFOs start first because their outputs are route sources,
// updateVoice then copies the synth's values and builds the routes, and after that come the base
// values that the first run of the routes changes. That run settles the start delay and the attack
// times; the cutoff is first computed by the control tick.
void K7Synth::startVoiceBase(K7SynthVoice& voice, const uint8_t* event, bool glide)
{
    const K7NoteHead note = noteOf(event);
    voice.synth = this;
    voice.note = note.key & 0x7F;
    voice.state = 4;
    voice.controlCountdown = 0; // the first sample ticks

    const int transpose = note.keyOffset;
    const float tune = note.pitchOffset;
    const int index = note.alternation;
    voice.polyPressure = 0.0f;
    voice.constant = 1.0f;
    voice.random = k7RandomBipolar();
    // A number sent with the event decides directly (1 gives 0, 2 gives 1, 3 gives 0) and leaves
    // the synth's counter alone; 0 means none was sent, and the counter advances instead.
    voice.alternate = float((index != 0 ? index - 1 : ++m_alternation) & 1);
    voice.legato = m_notes.count() == 1 ? 0.0f : 1.0f;
    const int velocity = note.velocity & 0x7F;
    // Maps 1 ... 127 onto 0 ... 1, so 64 gives 63 / 126 = 0.5; velocity 0 is caught so that it
    // does not go below 0.
    voice.velocity = velocity > 0 ? float(velocity - 1) / 126.0f : 0.0f;
    voice.offVelocity = 0.5f;

    const int key = voice.note + transpose - 60;
    voice.key = float(key) * Semitone;
    // The tuning is scaled by the keytrack along with the key. With a keytrack of 1 and no tuning,
    // note 72 gives 12 semitones, ln 2, which doubles the frequency.
    voice.targetPitch = (float(key) + tune) * m_keytrack * Semitone;
    voice.currentPitch = glide ? m_lastPitch : voice.targetPitch;
    // Stored after the line above has read it, or a glide would start at its own target. It is the
    // target that is kept, not the point an unfinished glide had reached.
    m_lastPitch = voice.targetPitch;

    // Zero at full velocity and lower below it for a positive setting, so velocity then only
    // closes the filter.
    voice.velocityCutoff = (voice.velocity - 1.0f) * m_velocityToCutoff;
    voice.eventGain = note.gain;

    for (int s = 0; s <= EnvelopeParams::Decay; ++s)
        voice.filterEnvelope.stageTimeOffset[s] = voice.ampEnvelope.stageTimeOffset[s] = 0.0f;
    voice.filterEnvelopeOutput = voice.filterEnvelope.trigger(&m_filterEnvelope, voice.velocity, voice.key);
    voice.ampEnvelopeOutput = voice.ampEnvelope.trigger(&m_ampEnvelope, voice.velocity, voice.key);
    const bool oneShot = note.oneShot != 0 || voice.note + transpose > m_oneShotKey;
    if (oneShot)
        voice.ampEnvelope.setOneShot();

    const bool only = m_notes.count() <= 1;
    voice.lfoOutputs[0] = voice.lfos[0].start(m_patchLfos[0], only);
    voice.lfoOutputs[1] = voice.lfos[1].start(m_patchLfos[1], only);
    voice.lfoOutputs[2] = voice.lfos[2].start(&m_lfos[0], only);
    voice.lfoOutputs[3] = voice.lfos[3].start(&m_lfos[1], only);
    // Every route is built afresh: operations start from their beginning.
    for (K7ModRoute& route : voice.routes)
        route.evaluator = nullptr;
    // Makes updateVoice build the routes even if the modulation count equals the one this voice
    // last saw.
    voice.modulationBuilt = false;
    updateVoice(voice);

    voice.pitch = voice.pitchOffset + voice.currentPitch;
    voice.level = voice.gain * voice.eventGain;
    voice.pan = voice.basePan + 0.5f;
    voice.delay = m_delay;
    const float filterAttack = voice.filterEnvelope.stageTimeOffset[EnvelopeParams::Attack];
    const float ampAttack = voice.ampEnvelope.stageTimeOffset[EnvelopeParams::Attack];
    runRoutes(voice);
    voice.delayCountdown = 0;
    if (voice.delay > 0.0f) {
        const qvStreamInfo* info = streamInfo();
        // Synced, one second of the time scale stands for two beats: at 120 beats per minute and
        // 48000 Hz that is 2 * 24000 = 48000 samples, the same as unsynced. Without stream info
        // the delay falls back to seconds. The countdown is fixed here, so later tempo changes do
        // not move it.
        const double unit = m_delaySync && info ? 2.0 * info->getSamplesPerBeat() : double(m_sampleRate);
        voice.delayCountdown = int32_t(double(K7EnvelopeTime::seconds(voice.delay, 100.0f)) * unit);
    }
    // A route to an attack time counts from the start.
    if (voice.filterEnvelope.stageTimeOffset[EnvelopeParams::Attack] != filterAttack)
        voice.filterEnvelopeOutput = voice.filterEnvelope.trigger(&m_filterEnvelope, voice.velocity, voice.key);
    if (voice.ampEnvelope.stageTimeOffset[EnvelopeParams::Attack] != ampAttack) {
        voice.ampEnvelopeOutput = voice.ampEnvelope.trigger(&m_ampEnvelope, voice.velocity, voice.key);
        // Set again because the envelope has just been triggered anew.
        if (oneShot)
            voice.ampEnvelope.setOneShot();
    }
    // Called for its clamping and to clear the steps; the gains it sets are replaced below.
    setGains(voice, false);
    // From silence: the first control tick ramps the gains to the
    // envelope's level, so a waveform that starts away from zero (a saw) or
    // an attack of 0 does not step.
    voice.leftGain = voice.rightGain = 0.0f;
}

void K7Synth::updateVoice(K7SynthVoice& voice)
{
    // The count first: a change made while the values are copied raises it
    // again.
    voice.changesSeen = m_changes.load(std::memory_order_acquire);
    qel::PauseHook<K7InstrumentPausePoint>::pass(K7InstrumentPausePoint::SynthValuesCopy, this);
    voice.glideCoefficient = m_glideCoefficient;
    voice.pitchOffset = m_pitchOffset;
    // The smoothed values are copied as they stand now, so whatever moves them must also raise
    // m_changes for sounding voices to follow.
    voice.baseCutoff = m_smoothCutoff.current;
    voice.baseResonance = m_resonance;
    voice.gain = m_smoothGain.current;
    voice.basePan = m_smoothPan.current;
    voice.filterKeytrack = m_filterKeytrack;
    voice.filterEnvelopeDepth = m_smoothDepth.current;
    const uint32_t modulation = m_modulationChanges.load(std::memory_order_acquire);
    // renderBlock watches m_changes alone, so a modulation change must raise both counts to reach
    // a sounding voice.
    if (!voice.modulationBuilt || modulation != voice.modulationSeen) {
        voice.modulationSeen = modulation;
        buildRoutes(voice);
    }
    voice.filterEnvelope.update();
    voice.ampEnvelope.update();
    for (K7Modulator& lfo : voice.lfos)
        lfo.update();
}

// Returns the address of the live value, in the voice or shared in the synth, so routes follow it
// without being rebuilt. The subtractions rely on the LFOs, the knobs and the buses each being
// numbered consecutively.
float* K7Synth::sourceOf(K7SynthVoice& voice, int source)
{
    using M = K7ModMatrix;
    switch (source) {
    case M::Lfo1:
    case M::Lfo2:
    case M::Lfo3:
    case M::Lfo4: return &voice.lfoOutputs[source - M::Lfo1];
    case M::FilterEnvelope: return &voice.filterEnvelopeOutput;
    case M::AmpEnvelope: return &voice.ampEnvelopeOutput;
    case M::PitchBend: return &m_bendSource;
    case M::Aftertouch: return &m_smoothAftertouch.current;
    case M::PolyPressure: return &voice.polyPressure;
    case M::ModWheel: return &m_smoothModWheel.current;
    case M::Breath: return &m_breath;
    case M::Wheel3: return &m_wheel3;
    case M::Foot: return &m_foot;
    case M::Sustain: return &m_sustainValue;
    case M::SoftPedal: return &m_softPedal;
    case M::Knob1:
    case M::Knob2:
    case M::Knob3:
    case M::Knob4:
    case M::Knob5:
    case M::Knob6: return &m_knobs[source - M::Knob1];
    case M::BusA:
    // Buses are cleared before each tick's routes run, so a route reads what earlier routes wrote
    // in that tick; what later ones write does not reach it.
    case M::BusB: return &voice.buses[source - M::BusA];
    case M::Gate: return &voice.ampEnvelope.gate;
    case M::Legato: return &voice.legato;
    case M::Velocity: return &voice.velocity;
    case M::OffVelocity: return &voice.offVelocity;
    case M::Key: return &voice.key;
    case M::Pitch: return &voice.pitch;
    case M::Constant: return &voice.constant;
    case M::Alternate: return &voice.alternate;
    case M::Random: return &voice.random;
    default: return nullptr; // "-" and anything outside the list: none
    }
}

// Never returns null, so a route can write without checking.
float* K7Synth::destinationOf(K7SynthVoice& voice, int destination)
{
    using M = K7ModMatrix;
    switch (destination) {
    // startVoiceBase turns this into a countdown once; routes still write here on later ticks,
    // without effect on that countdown.
    case M::DelayDestination: return &voice.delay;
    case M::PitchDestination: return &voice.pitch;
    case M::CutoffDestination: return &voice.cutoff;
    case M::ResonanceDestination: return &voice.resonance;
    case M::AmpDestination: return &voice.level;
    case M::PanDestination: return &voice.pan;
    case M::FilterAttack: return &voice.filterEnvelope.stageTimeOffset[EnvelopeParams::Attack];
    case M::FilterHold: return &voice.filterEnvelope.stageTimeOffset[EnvelopeParams::Hold];
    case M::FilterDecay: return &voice.filterEnvelope.stageTimeOffset[EnvelopeParams::Decay];
    case M::FilterRelease: return &voice.filterEnvelope.stageTimeOffset[EnvelopeParams::Release];
    case M::AmpAttack: return &voice.ampEnvelope.stageTimeOffset[EnvelopeParams::Attack];
    case M::AmpHold: return &voice.ampEnvelope.stageTimeOffset[EnvelopeParams::Hold];
    case M::AmpDecay: return &voice.ampEnvelope.stageTimeOffset[EnvelopeParams::Decay];
    case M::AmpRelease: return &voice.ampEnvelope.stageTimeOffset[EnvelopeParams::Release];
    case M::Lfo3Rate:
    case M::Lfo4Rate: return &voice.lfoRateModulation[destination - M::Lfo3Rate];
    case M::BusADestination:
    case M::BusBDestination: return &voice.buses[destination - M::BusADestination];
    default:
        break;
    }
    // Numbers past the shared list belong to the module, which may decline with null; the write
    // then goes to scratch.
    if (destination >= M::DestinationCount) {
        if (float* own = modulationDestination(voice, destination))
            return own;
    }
    return &voice.scratch;
}

void K7Synth::buildRoutes(K7SynthVoice& voice)
{
    // A source outside the list reads 0; a modifier of "-" or beyond the
    // sources is none.
    auto source = [&](int index) -> const float* {
        const float* p = sourceOf(voice, index);
        return p ? p : &K7ModRoute::Zero;
    };
    auto modifier = [&](int index) -> const float* {
        // Null means no modifier, while a pointer to Zero would be a modifier standing at 0.
        return index > 0 && index < K7ModMatrix::SourceCount ? sourceOf(voice, index) : nullptr;
    };
    const K7PatchState& settings = patchState();
    const K7PatchLfoRoute* fixed[2] = {&settings.lfo1, &settings.lfo2};
    const float amounts[2] = {settings.lfo1Mix.get(), settings.lfo2Mix.get()};
    const float depths[2] = {settings.lfo1Depth.get(), settings.lfo2Depth.get()};
    for (int i = 0; i < 2; ++i)
        voice.routes[i].setup(source(fixed[i]->source), modifier(fixed[i]->modifier), amounts[i],
                              destinationOf(voice, fixed[i]->destination), depths[i], fixed[i]->kind);
    // Read once, so that the loop and routeCount agree. With 3 rows in use, routes 2 ... 4 are
    // filled and routeCount is 5.
    const int rows = m_matrix.rowsInUse();
    for (int r = 0; r < rows && r < K7ModMatrix::Rows; ++r) {
        const K7ModMatrix::Row row = m_matrix.row(r);
        voice.routes[2 + r].setup(source(row.source), modifier(row.via), row.amount,
                                  destinationOf(voice, row.destination), row.depth, row.code);
    }
    voice.routeCount = 2 + (rows < K7ModMatrix::Rows ? rows : K7ModMatrix::Rows);
    voice.modulationBuilt = true;
}

// The patch's two routes run first, then the matrix rows in order, which the buses depend on.
void K7Synth::runRoutes(K7SynthVoice& voice)
{
    for (int r = 0; r < voice.routeCount; ++r)
        voice.routes[r].run();
}

// Rebuilds pitch, cutoff, level and pan from their bases, lets the routes change them, and then
// converts them for rendering. The LFOs advance last, so the routes use the outputs left by the
// previous tick, or by the start.
void K7Synth::controlTick(K7SynthVoice& voice)
{
    voice.ampEnvelopeOutput = voice.ampEnvelope.tick();
    voice.filterEnvelopeOutput = voice.filterEnvelope.tick();
    // Covers a fixed share of the remaining distance per tick: with 0.25, a gap of 0.4 shrinks to
    // 0.3. A coefficient of 1 arrives at once.
    voice.currentPitch += (voice.targetPitch - voice.currentPitch) * voice.glideCoefficient;

    voice.pitch = voice.currentPitch + voice.pitchOffset;
    voice.cutoff = voice.baseCutoff + voice.velocityCutoff + voice.filterEnvelopeDepth * voice.filterEnvelopeOutput;
    voice.resonance = voice.baseResonance;
    voice.level = voice.gain * voice.eventGain;
    voice.pan = voice.basePan + 0.5f;
    // Routes change these afresh each tick, never accumulating.
    for (int s : {EnvelopeParams::Attack, EnvelopeParams::Hold, EnvelopeParams::Decay, EnvelopeParams::Release})
        voice.filterEnvelope.stageTimeOffset[s] = voice.ampEnvelope.stageTimeOffset[s] = 0.0f;
    voice.buses[0] = voice.buses[1] = 0.0f;
    voice.lfoRateModulation[0] = voice.lfoRateModulation[1] = 0.0f;
    runRoutes(voice);

    // Must come before the pitch is exponentiated, as it needs the log pitch. With a keytrack of
    // 1, an octave up adds ln 2 and doubles the cutoff.
    voice.cutoff = std::exp(voice.filterKeytrack * voice.pitch + voice.cutoff);
    voice.pitch = std::exp(voice.pitch + m_pitchLogBase);
    setGains(voice, true);

    voice.lfoOutputs[0] = voice.lfos[0].tick();
    voice.lfoOutputs[1] = voice.lfos[1].tick();
    // Needs the routes' sums, so it follows runRoutes: 0 gives a factor of 1, ln 2 doubles the
    // rate.
    voice.lfoOutputs[2] = voice.lfos[2].tick(std::exp(voice.lfoRateModulation[0]));
    voice.lfoOutputs[3] = voice.lfos[3].tick(std::exp(voice.lfoRateModulation[1]));
}

void K7Synth::setGains(K7SynthVoice& voice, bool ramp)
{
    voice.resonance = voice.resonance < 0.0f ? 0.0f : (voice.resonance > 1.0f ? 1.0f : voice.resonance);
    voice.pan = voice.pan < 0.0f ? 0.0f : (voice.pan > 1.0f ? 1.0f : voice.pan);
    // Overwrites level with the enveloped product, so level must be set afresh before each call or
    // the envelope would apply twice. At the centre each side gets 0.5, at an edge one side gets
    // 0.7071; the summed squares are 0.5 in both cases.
    voice.level = (1.0f - kPanLaw * std::fabs(voice.pan - 0.5f)) * voice.ampEnvelopeOutput * voice.level;
    const float right = voice.pan * voice.level;
    const float left = voice.level - right;
    if (ramp) {
        // Measured from where the gain stands now, so each period heads for the new target without
        // a jump.
        voice.leftStep = (left - voice.leftGain) * (1.0f / float(ControlPeriod));
        voice.rightStep = (right - voice.rightGain) * (1.0f / float(ControlPeriod));
    } else {
        voice.leftGain = left;
        voice.rightGain = right;
        voice.leftStep = voice.rightStep = 0.0f;
    }
}

// Returns whether the voice goes on; a block spent wholly in the start delay counts as going on.
bool K7Synth::renderBlock(K7SynthVoice& voice, float* left, float* right, int frames)
{
    int at = 0;
    if (k7voice::waitsOut(voice.delayCountdown, frames, at))
        return true;
    // A relaxed load is enough for this test, because updateVoice loads the count again with
    // acquire before copying.
    if (voice.changesSeen != m_changes.load(std::memory_order_relaxed))
        updateVoice(voice);
    const bool goesOn = k7voice::renderControlPeriods(
        voice.controlCountdown, ControlPeriod, at, frames,
        [&] {
            controlTick(voice);
            // Runs after the tick, so the module sees pitch and cutoff already converted.
            afterControlTick(voice);
        },
        [&](int from, int n) { return renderVoice(voice, left + from, right + from, n); });
    // The voice ends when its sound source stops or its amp envelope has finished, whichever comes
    // first.
    return goesOn && !voice.ampEnvelope.isFinished();
}
