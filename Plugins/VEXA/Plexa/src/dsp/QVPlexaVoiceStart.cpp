// A voice's start and retune: the record filled from the element, the note
// and the engine's performance state (tuning, glide, per-note offsets,
// envelopes, routes) and each oscillator kind's set-up. Every random value
// comes from the engine's generator, a fresh draw each time. Audio thread.
#include "QVPlexa.h"

#include "PlexaElementValues.h"
#include "PlexaValues.h"
#include "PlexaVoiceFrame.h"
#include "QVPlexaContent.h"
#include "QVPlexaElement.h"

#include "qelBase/ByteOrder.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Base frequencies are held as natural logarithms, so adding this to baseLogFrequency raises a
// voice by one octave.
constexpr float kLn2 = 0.6931472f;
// A resonance past this starts the filter ringing at once.
constexpr float kRingingResonance = 0.98f;
constexpr float kRingingStart = 2.0f;
// The drawbar tables are recorded at this rate.
constexpr float kDrawbarTableRate = 44100.0f;
constexpr float kDrawbarGain = 7.5e-9f;
// A "Loud" percussion (12000) against a "Soft" one (4000).
constexpr float kLoudPercussion = 9000.0f;
constexpr int kDrawbarGainGlobal = 154;
// Saw Unison starts its sub-phases here, spread a little per note.
constexpr float kUnisonStart[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
// Note-on click: an attack shorter than this may click.
constexpr float kClickAttack = 0.0005f;
constexpr float kClickScale = 8000.0f;
// The longest start delay, some 6 hours at 48 kHz: far past any setting.
constexpr float kLongestDelay = 1e9f;

float fraction(float x)
{
    return x - std::floor(x);
}

// Folds a phase into -1 to 1, the upper end excluded. fmod keeps the sign and leaves less than 2
// in size, so one correction is enough: 1.5 becomes -0.5 and -1.5 becomes 0.5.
float wrapCarrier(float x)
{
    x = std::fmod(x, 2.0f);
    if (x >= 1.0f)
        x -= 2.0f;
    else if (x < -1.0f)
        x += 2.0f;
    return x;
}

// The index counts 32-bit words, not bytes, and is not checked here. setupDrawbar compares the
// block with HeaderBytes before it reads through this.
int32_t wordAt(const QVPlexaData& data, int word)
{
    return qel::le::load<int32_t>(data.bytes + 4 * word);
}

} // namespace

// -- Tuning ---------------------------------------------------------------------------------------------

float QVPlexa::tuningOffset(int note, float* scale2) const
{
    // Entry d of a table of n: d mod n for a scale (up to 100 entries),
    // clamped into a longer table.
    auto entry = [](const float* table, int n, int d) {
        if (!table || n <= 0)
            return 0.0f;
        // The second modulo is needed because % keeps the sign of d: three notes below the root of
        // a 12-note scale, -3 % 12 is -3, and the entry read is 9.
        if (n <= 100)
            return table[((d % n) + n) % n];
        return table[std::clamp(d, 0, n - 1)];
    };
    // Both lookups are relative to their table's own root. The results are in cents, since the
    // callers add them to 100 per key.
    const int rootA = m_globals.tuningRoot[0];
    const float a = m_scaleIsTableA ? entry(m_scaleTuning, 12, note - rootA)
                                    : entry(m_tuning[0].get(), m_tuningSize[0], note - rootA);
    const float b = entry(m_tuning[1].get(), m_tuningSize[1], note - m_globals.tuningRoot[1]);
    // The second table's value goes out in semitones and without tuningAmountB, for use apart from
    // the pitch. retuneVoice passes null and so leaves the voice's scale2 as it was.
    if (scale2)
        *scale2 = m_tuning[1] ? b * 0.01f : 0.0f;
    return a + m_globals.tuningAmountB * b;
}

// -- Start ----------------------------------------------------------------------------------------------

float QVPlexa::notePitch(const QVPlexaVoice& voice, const QVPlexaElement& element, float key, int cents)
{
    const PlexaElementValues& e = element.values();
    // Index 0 means a note without unison and gets no spread. Unison voices begin at index 1 with
    // -0.5 and step up by unisonSpread. startVoice repeats this formula for the pan, so the two
    // must stay alike.
    const float q = voice.unisonIndex >= 1 ? float(voice.unisonIndex - 1) * e.unisonSpread - 0.5f : 0.0f;
    // Both draws are taken even when randomPitch is 0, so the generator moves on by the same
    // amount for any element.
    const float r = plexa::randomBipolar(m_random);
    const float r2 = plexa::randomBipolar(m_random);
    float p = e.unisonDetune * q * float(e.unisonVoices) + e.pitchKeytrack * key + (r - r2) * e.randomPitch;
    // The cents are already part of key, where pitchKeytrack scales them. From a semitone upwards
    // they are also added unscaled: 50 arrives through key alone, 200 adds a further 200 *
    // CentPitch.
    if (std::abs(cents) >= 100 && e.receivePitchBend)
        p += float(cents) * plexa::CentPitch;
    return p;
}

void QVPlexa::startLfo3(QVPlexaVoice& voice, const QVPlexaElement& element)
{
    const PlexaElementValues& e = element.values();
    voice.lfo3.setValue(plexa::random01(m_random));
    // The top tenth of the phase setting means a random phase, as does sync 0. The factor
    // stretches the rest over a full cycle: 0.45 starts at about 0.5 and 0.9 at about 1.
    const float phase = e.lfoPhase > 0.9f || e.lfoSync == 0 ? plexa::random01(m_random) : e.lfoPhase * 1.1111f;
    voice.lfo3.start(phase, e.lfoWave, e.lfoDelay * m_sampleRate, m_random);
    // Sync values below 3 run at the element's free rate; from 3 on the rate follows the tempo
    // held at this moment.
    voice.lfo3Rate = e.lfoSync < 3 ? e.lfoFreeRate : float(m_tempo) * e.lfoTempoFactor;
}

// Sets the peaks of the amplitude and filter envelopes. It reads voice.gain and voice.velocity, so
// both must be stored before the call; startVoice and retuneVoice do this and call it before they
// start the envelope stages.
void QVPlexa::setPeaks(QVPlexaVoice& voice, const QVPlexaElement& element, int velocity)
{
    const PlexaElementValues& e = element.values();
    // The amplitude's peak follows the real velocity, even when the element
    // takes no velocity otherwise: linearly up to a "Velocity to Level" of
    // 1, bending towards the square of the velocity above.
    const float toLevel = e.amplitudeEnvelope.velocityToLevel;
    const float a = std::fabs(toLevel);
    // Velocity 1 to 127 becomes 0 to 1. A negative setting mirrors it, so soft notes become the
    // loud ones.
    float x = float(velocity - 1) / 126.0f;
    if (toLevel < 0.0f)
        x = 1.0f - x;
    // The two forms meet at a = 1, where both give x + 0.05, so the setting passes 1 without a
    // step. With a = 0 the peak is 0.62 * gain at any velocity; with a = 1 it runs from 0.10 to
    // 1.10 * gain.
    const float level = a <= 1.0f ? a * (x - 0.5f) + 0.55f : x + (x * x - x) * (a - 1.0f) + 0.07f - 0.02f * a;
    voice.ampEnvelope.peak = voice.gain * (0.07f - 0.02f * a + level);
    // The filter envelope's peak, the same way from the velocity position.
    const float toFilter = e.filterEnvelope.velocityToLevel;
    // This works from the stored bipolar velocity, which is 0 for an element that ignores
    // velocity. Then y is 0.5, and for b up to 1 the peak is exactly 1.
    const float b = std::fabs(toFilter);
    float y = (voice.velocity + 1.0f) * 0.5f;
    if (toFilter < 0.0f)
        y = 1.0f - y;
    voice.filterEnvelope.peak = 2.0f * (b <= 1.0f ? b * (y - 0.5f) + 0.5f : y + (y * y - y) * (b - 1.0f));
}

// Fills the voice that the active entry at this position already names. The order matters: the
// record is cleared first, then come velocity and pitch, the filter and envelopes, the kind's own
// set-up, and last the render routine and the click, which depend on what the set-up chose.
void QVPlexa::startVoice(int note, int cents, int velocity, float gain, int elementSlot, int position,
                         int unisonIndex)
{
    if (position < 0 || position >= m_activeCount || elementSlot < 0 || elementSlot >= ElementSlotCount)
        return;
    note = std::clamp(note, 0, 127);
    velocity = std::clamp(velocity, 1, 127);
    QVPlexaElement& element = *m_elements[elementSlot];
    const PlexaElementValues& e = element.values();

    // The entry's voice and retrigger fields are not written here: they must be set beforehand, as
    // voice picks the record and retrigger lengthens the start delay.
    PlexaActiveVoice& entry = m_active[position];
    entry.elementSlot = uint8_t(elementSlot);
    entry.key = uint8_t(note);
    entry.startNote = uint8_t(note);
    entry.state = PlexaActiveVoice::Held;
    entry.muteGroup = e.muteCondition;

    QVPlexaVoice& v = m_voices[entry.voice];
    // Whatever must outlast a voice, such as the last pitch of an element slot, is kept in the
    // engine, because this wipes the record. The kind set-ups rely on it as well: a pointer they
    // leave alone stays cleared.
    v.clear();
    v.element = &element;
    v.generator = &m_random;
    v.maxIncrement = 1.0f;
    v.baseLogFrequency = element.logFrequencyBase();
    v.lfoBuffer = m_controlBuffer.get();
    v.lfoBufferSize = m_controlBufferSize;
    v.velocityValue = velocity;
    v.unisonIndex = unisonIndex;
    v.gain = gain;

    // The patch LFOs that follow notes start again.
    const bool firstKey = m_heldCount <= 1;
    const int sync0 = m_globals.lfo[0].sync;
    const int sync1 = m_globals.lfo[1].sync;
    // The two LFOs read sync 3 differently: the first restarts on every note, the second just for
    // the first key held.
    if ((sync0 == 1 && firstKey) || sync0 == 2 || sync0 == 3)
        restartGlobalLfo(0);
    if (sync1 == 2 || ((sync1 == 1 || sync1 == 3) && firstKey))
        restartGlobalLfo(1);
    startLfo3(v, element);

    v.random = plexa::randomBipolar(m_random);
    v.sustainPedal = m_sustainValue;
    v.softPedal = m_softPedal;
    v.age = m_eventCounter;

    float scale2 = 0.0f;
    const float tuning = tuningOffset(note, &scale2);
    v.scale2 = scale2;
    // The tuning tables are looked up with the untransposed note, while the pitch uses the
    // transposed one. With a transpose of 2, key 60 sounds as 62 but keeps the tuning entry of 60.
    const int played = note + m_globals.transpose;
    const float key = (tuning + float(played - 60) * 100.0f + float(cents)) * plexa::CentPitch;
    v.key = key;
    // Maps velocity 1, 64 and 127 to about -1, 0 and 1. An element that takes no velocity gets 0,
    // the middle, so products with vel drop out.
    const float vel = e.receiveVelocity ? float(velocity - 1) * 0.015873f - 1.0f : 0.0f;
    v.velocity = vel;
    v.noteOnBend = m_pitchBend;
    v.noteOnModWheel = m_modWheel;
    v.noteOnKnob6 = m_knobValue[5];

    // Note delay: a time, a beat length, or until the note-off.
    float delay = 0.0f;
    switch (e.noteDelayMode) {
    case 1: {
        // The random part is a share of the delay itself, so a zero delay stays zero whatever
        // randomDelay is.
        float d = plexa::timeCurve(e.delayTime);
        d += plexa::randomBipolar(m_random) * e.randomDelay * d;
        delay = (d - d * e.velocityToDelay * vel) * m_sampleRate;
        break;
    }
    case 2:
        delay = 1.0f / (plexa::beatLength(1.0f - e.delayTime) * float(m_beatsPerSample));
        break;
    case 3:
        // A negative delay marks a start that waits for the note-off; it becomes a startDelay of
        // -1 below.
        delay = -1.0f;
        break;
    default:
        break;
    }
    // The limit is applied before the conversion, since a float too large for an int has no
    // defined result. A beat rate near zero in mode 2 would give such a value.
    if (delay >= 0.0f)
        v.startDelay = int(std::min(delay, kLongestDelay)) + entry.retrigger;
    else
        v.startDelay = -1;

    // The voice keeps a pointer, not a copy, so later changes to the engine's bend or tune value
    // reach notes that are already sounding.
    v.bend = e.receivePitchBend ? &m_bendAndTune : &m_tune;

    const float q = unisonIndex >= 1 ? float(unisonIndex - 1) * e.unisonSpread - 0.5f : 0.0f;
    // Target and current pitch start equal, which means no glide; the code below moves just
    // glidePitch away from the target.
    const float p = notePitch(v, element, key, cents);
    v.glideTarget = v.glidePitch = p;

    // The glide starts at the element's previous note: always, when
    // another key is held, or never, by the patch's override (for elements
    // that take the patch's controllers) or the element's mode.
    const int override = m_globals.glideOverride;
    const bool other = otherGatedKeyHeld(note);
    bool fromLast;
    if (element.receivesControllers() && override != 1)
        fromLast = override == 3 || (override == 2 && other);
    else
        fromLast = e.glideMode == 3 || (e.glideMode == 2 && other);
    // The previous pitch must be read before the next statement overwrites it with this note's. It
    // is stored whether or not this note glides, so the slot is ready for the next one.
    if (fromLast)
        v.glidePitch = m_lastPitch[elementSlot];
    m_lastPitch[elementSlot] = p;
    if (e.glideMode != 0) {
        // The size of b shifts the bend from fixed to velocity-driven. With b = 0.5 the bend is
        // full at the highest velocity and zero at the lowest; with b = 1 the lowest velocity
        // bends the opposite way.
        const float b = e.velocityToBend;
        v.glidePitch += (1.0f - std::fabs(b) + b * vel) * e.attackBend;
    }

    v.oscillatorAOffset = e.keyToOscillatorA * key + e.velocityToOscillatorA * vel
                          + plexa::randomBipolar(m_random) * e.randomOscillatorA;

    // Filter: cleared, its taps by type; a resonance past 0.98 starts it
    // ringing.
    v.filter.stageRatio = 0.63f;
    // Chosen without the ladder for now; setupAnalog selects again once it knows which routine
    // will run.
    v.selectFilter(e.filterType, false);
    // The velocity part is 0 at full velocity and -2 * cutoffVelocity at the lowest, so with a
    // positive setting softer notes are darker. With velocity ignored it is a constant
    // -cutoffVelocity.
    v.cutoffOffset = (plexa::randomBipolar(m_random) * e.randomCutoff + (vel - 1.0f) * e.cutoffVelocity) *
                     QVPlexaElement::CutoffSpan;
    v.resonanceOffset = vel * e.velocityToResonance;
    // The flag is also passed to setupAnalog, which moves the start values into the ladder if that
    // filter is used.
    const bool ringing = v.resonanceOffset + e.resonance > kRingingResonance;
    if (ringing) {
        for (PlexaFilterChain& c : v.filter.chain)
            c.band = c.band2 = kRingingStart;
    }

    v.panOffset = plexa::randomBipolar(m_random) * e.randomPan + e.panKeytrack * key
                  + (float(element.noteCount() % 2) - 0.5f) * e.alternatingPan + q * e.unisonPan;

    setPeaks(v, element, velocity);
    // The curve is lowest at n = 7: n = 1 gives 36 * 0.0067 + 0.6 = 0.8412, and n = 7 gives 0.6.
    // So n is one less than the number of voices named below. A note with index 0 keeps full
    // level.
    const int n = e.unisonVoices;
    // Unison voices share the level: 0.8412 each for two, 0.6 for eight.
    v.levelFactor = n != 0 && unisonIndex != 0 ? float((n - 7) * (n - 7)) * 0.0067f + 0.6f : 1.0f;

    // The modulation envelope gets its starting value first, then its stage 0.
    v.modEnvelope.value = e.envelopeLevel[0];
    v.envelopeStage(QVPlexaVoice::ModEnvelope, 0);
    v.envelopeStage(QVPlexaVoice::FilterEnvelope, QVPlexaVoice::Attack);
    v.envelopeStage(QVPlexaVoice::AmpEnvelope, QVPlexaVoice::Attack);

    bindRoutes(v, element);

    // This is a first choice by kind. setupAnalog may replace it, which is why the render routine
    // is looked up after the switch.
    v.renderCode = element.kindNumber();
    switch (element.kind()) {
    case QVPlexaElement::Kind::Drawbar:
        setupDrawbar(v, element, played, velocity);
        break;
    case QVPlexaElement::Kind::Wavetable:
        setupWavetable(v, element, vel);
        break;
    case QVPlexaElement::Kind::FM:
        setupFm(v, element, played, vel);
        break;
    case QVPlexaElement::Kind::Analog:
        setupAnalog(v, element, vel, ringing);
        break;
    case QVPlexaElement::Kind::Sample:
        setupSample(v, element, key, vel);
        break;
    default:
        // Effect and Model elements play nothing.
        break;
    }
    v.render = QVPlexaVoice::renderRoutine(v.renderCode);

    // Equal loudness across the pan: -3 dB at either side.
    v.levelFactor *= 1.0f - std::min(std::fabs(e.pan + v.panOffset - 0.5f), 0.5f) * 0.5858f;

    const PlexaEnvelopeValues& amp = e.amplitudeEnvelope;
    // The click shrinks as the attack nears the limit: (kClickAttack - attack) * kClickScale is 4
    // for a zero attack and reaches 0 at kClickAttack, so there is no jump between clicking and
    // not clicking.
    if (amp.attack < kClickAttack && e.noteOnClick > 0.01f) {
        // A fast attack starts with a click: the gains begin high and the
        // envelope skips its attack.
        const float c = v.noteOnLevel(m_random) * element.effectiveLevel() * v.ampEnvelope.peak * e.noteOnClick
                        * kClickScale * (kClickAttack - amp.attack);
        // This replaces the Attack stage set earlier. The level is computed from the peak that
        // setPeaks stored, so it has to come after that call.
        v.envelopeStage(QVPlexaVoice::AmpEnvelope, QVPlexaVoice::Decay);
        const float pan = std::clamp(e.pan + v.panOffset, 0.0f, 1.0f);
        v.outputGain[0] = c * (1.0f - pan);
        v.outputGain[1] = c * pan;
        if (element.kind() == QVPlexaElement::Kind::Analog) {
            // For Analog elements the same level also goes into the filter's state, so the filter
            // begins displaced instead of at rest.
            for (PlexaFilterChain& chain : v.filter.chain) {
                chain.low += c;
                chain.band += c;
            }
        }
    }

    v.refreshFromElement();
    v.cutoffBase = e.cutoff + v.cutoffOffset;
    v.filterEnvelopeAmount = e.filterEnvelopeAmount;
    v.elementGlide = 0;
    v.controlCounter = 0;
    // At middle velocity exp gives 1 and the element's own coefficient stands; velocity scales it
    // up or down, with 1 as the limit.
    v.glideCoefficient = std::min(1.0f, std::exp(e.velocityToGlide * vel) * e.glideCoefficient);
    v.contentCode = element.contentCode();
    publishVoiceCode(entry.voice, v.contentCode);
    m_idle = false;
}

// -- Kinds ----------------------------------------------------------------------------------------------

void QVPlexa::setupDrawbar(QVPlexaVoice& v, const QVPlexaElement& element, int note, int velocity)
{
    using D = PlexaDrawbarState;
    const PlexaElementValues& e = element.values();
    const PlexaDrawbarValues& values = e.drawbar;
    PlexaDrawbarState& d = v.drawbar;
    // An early return here or at the table check leaves d.samples as the clear left it, and the
    // percussion scan uses that pointer to pass over such voices.
    const QVPlexaData* data = element.data();
    if (!data || !data->bytes || data->size < D::HeaderBytes)
        return;

    // The key's table: notes below 36 and above 120 play those keys.
    const int f0 = int(float(e.octave + e.semitones) + 60.5f + float(note - 60) * e.pitchKeytrack);
    const int f = std::clamp(f0, 36, 120);
    // The tuning comes from the content block, so a value that is not finite counts as 0 and
    // others are limited to 1 either way.
    const float tuning = qel::le::load<float>(data->bytes + 4 * D::TuningWord);
    v.baseLogFrequency = std::log(kDrawbarTableRate / m_sampleRate) + float(60 - f0) * plexa::SemitonePitch
                         + (std::isfinite(tuning) ? std::clamp(tuning, -1.0f, 1.0f) : 0.0f);
    v.maxIncrement = 4.0f;

    const int s = f % 12;
    const int octave = f / 12;
    // A fifth is seven semitones up, and from s = 5 on it falls in the next octave. For key 60: s
    // = 0, octave = 5, fifth = 7, fifthOctave = 2 and fifthLane = 3.
    const int fifth = s < 5 ? s + 7 : s - 5;
    const int fifthOctave = octave - 2 - (s < 5 ? 1 : 0);
    int fifthLane = fifthOctave + 1;
    // Near the top the fifth drops to lower lanes, so that fifthLane stays at 6 or below; key 119
    // would otherwise ask for lane 8.
    if (f == 120)
        fifthLane = fifthOctave - 2;
    else if (f > 107)
        fifthLane = fifthOctave - 1;
    else if (f > 95)
        fifthLane = fifthOctave;
    // The third is taken three semitones below the fifth, wrapping an octave when needed. For key
    // 60 it is 7 - 3 = 4 in octave 3, which gives the base lanes 2, 3 and 5.
    const int third = fifth > 2 ? fifth - 3 : fifth + 9;
    const int thirdOctave = fifth > 2 ? fifthOctave + 1 : fifthOctave;
    const int semitone[3] = {s, fifth, third};
    const int baseLane[3] = {octave - 3, fifthLane, std::min(thirdOctave, 5) + 2};

    // Each table must lie within the block, loop over whole frames and keep
    // one frame past its end; a set that does not plays nothing.
    const int elements = data->size / 2;
    for (int p = 0; p < 3; ++p) {
        const int32_t start = wordAt(*data, D::StartWord + semitone[p]);
        // Start and length count two-byte elements, as elements does. The last test below
        // subtracts start from the space left instead of adding it to length, because a sum of two
        // large values from the block could overflow.
        const int32_t length = wordAt(*data, D::LengthWord + semitone[p]);
        if (start < D::HeaderBytes / 2 || start % D::Lanes != 0 || length < D::MinimumLength
            || length % D::Lanes != 0 || length > elements - D::Lanes - start)
            return;
        // The lanes are interleaved, so adding the lane to the start of a frame and then moving by
        // whole frames stays in the same octave.
        const int lane = std::clamp(baseLane[p], 0, D::Lanes - 1);
        d.position[p] = start + lane;
        d.length[p] = length;
        d.end[p] = d.position[p] + length - 1;
    }
    // The fifth's tonewheels start anywhere in their cycle.
    d.position[1] += (int32_t(m_random.next()) % d.length[1]) & ~(D::Lanes - 1);
    // The random step is masked to whole frames, which keeps the lane and needs Lanes to be a
    // power of two. It is shorter than the table, so one subtraction is enough to come back from
    // past the end.
    if (d.position[1] > d.end[1])
        d.position[1] -= d.length[1];

    // Drawbars in lane order: 16' .. 1' on the key's octaves, 5 1/3',
    // 2 2/3', 1 1/3' on the fifth's, 1 3/5' on the third's. Lanes past the
    // top octave fold back to it.
    static constexpr uint8_t kSource[9] = {0, 0, 0, 0, 0, 1, 1, 1, 2};
    static constexpr int kOffset[9] = {0, 1, 2, 3, 4, 0, 1, 2, 0};
    // Lanes are stored relative to the clamped base lane already contained in position, so the two
    // must be clamped the same way.
    for (int j = 0; j < 9; ++j) {
        const int p = kSource[j];
        const int lane = std::clamp(baseLane[p], 0, D::Lanes - 1);
        d.source[j] = kSource[j];
        d.lane[j] = std::min(lane + kOffset[j], D::Lanes - 1) - lane;
    }
    d.samples = data->bytes;

    // Percussion: a note joins the percussion already running on other
    // drawbar voices, by the trigger mode.
    float running = -1.0f;
    for (int i = 0; i < m_activeCount; ++i) {
        const QVPlexaVoice& other = m_voices[m_active[i].voice];
        if (&other != &v && other.renderCode == QVPlexaVoice::Drawbar && other.drawbar.samples)
            running = std::max(running, other.drawbar.percussion);
    }
    float percussion = 0.0f;
    if (values.percussion) {
        // No other drawbar voice leaves running at -1, which counts as fresh. A voice whose
        // percussion is at 0 still counts as running, so a held chord does not look like a new
        // start.
        const bool fresh = running <= -0.5f;
        // Mode 1 strikes again above velocity 80, mode 2 strikes on a fresh start and otherwise
        // gives none, and mode 3 strikes on every note. The default takes over the level still
        // running.
        switch (values.percussionTrigger) {
        case 1:
            percussion = velocity > 80 || fresh ? values.percussionLevel : running;
            break;
        case 2:
            percussion = fresh ? values.percussionLevel : 0.0f;
            break;
        case 3:
            percussion = values.percussionLevel;
            break;
        default:
            percussion = fresh ? values.percussionLevel : running;
            break;
        }
    }
    d.percussion = percussion;
    d.percussionDecay = values.percussionDecay;
    d.percussionHarmonic = values.percussionHarmonic;
    d.gain = kDrawbarGain;
    if (values.percussionLevel > kLoudPercussion)
        d.gain *= rawGlobal(kDrawbarGainGlobal);

    v.noise = plexaframe::noiseWord(128.0f + 0.2f * plexa::random01(m_random));
    // Very soft notes get a click half as long again, in whole numbers: 5 becomes 7.
    d.clickCounter = velocity < 10 ? values.clickLength * 3 / 2 : values.clickLength;
    // Higher keys click brighter. At 48 kHz key 64 gives 20000 / 48000, about 0.42, and key 120
    // gives 0.65.
    d.clickCoefficient = std::min(1.0f, (float(f - 64) * 200.0f + 20000.0f) / m_sampleRate);
    d.clickDepth = values.keyClick;
    // One tick computes the target weights from the state filled above, and copying them into the
    // current weights starts the drawbars at their levels instead of ramping up to them.
    v.drawbarTick();
    std::copy(std::begin(d.target), std::end(d.target), d.weight);
}

// Picks the wave, the start phase and the extra mode. With no usable data block the wave pointer
// stays as the clear left it, while the rest is still set.
void QVPlexa::setupWavetable(QVPlexaVoice& v, const QVPlexaElement& element, float vel)
{
    const PlexaElementValues& e = element.values();
    PlexaWavetableState& w = v.wavetable;
    const QVPlexaData* data = element.data();
    if (data && data->bytes && data->size >= PlexaWavetableState::BlockSize) {
        w.waves = data->bytes + PlexaWavetableState::DataOffset;
        w.scale = float(PlexaWavetableState::Cycle);
    }
    // The control range covers 64 waves: 0.5 gives wave 32, and the limits keep the index within 0
    // to 63 when offsets push past either end.
    const float selector = std::clamp((e.oscillatorA + v.oscillatorAOffset) * 64.0f, 0.0f, 63.0f);
    w.wave = int(selector);
    w.phase2 =
        fraction(plexa::randomBipolar(m_random) * e.randomStart * 0.5f + e.start - e.velocityToStart * vel) - 0.5f;
    w.mode = e.oscillator.extraMode <= 6 ? e.oscillator.extraMode : 0;
    w.modeGain = 0.5f;
    switch (w.mode) {
    case 1: // Square
    case 2: // Tri
        // Both turn once per two wraps: one octave up, the table kept down.
        w.modeGain = w.mode == 1 ? 0.3f : 1.5f;
        v.baseLogFrequency += kLn2;
        w.scale *= 0.5f;
        break;
    case 4:
        v.noise = plexaframe::noiseWord(64.0f + 0.1f * plexa::random01(m_random));
        break;
    case 5:
        v.noise = plexaframe::noiseWord(128.0f + 0.2f * plexa::random01(m_random));
        break;
    case 6:
        w.modeGain = 2.0f;
        break;
    default:
        break;
    }
    // The boost is 1 at either end of the mix and largest in the middle: m = 0.5 gives 2 * 0.25 +
    // 1 = 1.5.
    const float m = e.oscillator.extraMix;
    // A mix in the middle would lose level between the two.
    v.levelFactor *= 2.0f * (m - m * m) + 1.0f;
}

// Sets the phases, ratios and depths of two operators, with index 0 also supplying the feedback.
// Key scaling uses the transposed note, not the tuned pitch.
void QVPlexa::setupFm(QVPlexaVoice& v, const QVPlexaElement& element, int note, float vel)
{
    const PlexaElementValues& e = element.values();
    const PlexaFmValues& fmValues = e.fm;
    PlexaFmState& f = v.fm;
    v.baseLogFrequency += kLn2;

    const float c = plexa::randomBipolar(m_random) * e.randomStart * 0.5f + e.start - e.velocityToStart * vel;
    // The mask keeps 23 bits as one cycle. Going through a signed 64-bit integer lets negative
    // starts wrap: c = -0.25 becomes 6291456, three quarters of the circle.
    const auto phase = uint32_t(int64_t(std::floor(c * 8388607.0f))) & 0x7FFFFFu;
    f.phase[0] = f.phase[1] = phase;
    f.carrier = wrapCarrier(0.5f * c);

    // Fine detunes of low ratios beat alike on every key.
    const float keyFactor = std::exp2(float(60 - note) / 12.0f);
    auto ratio = [keyFactor](const PlexaFmOperatorValues& op) {
        const float fine = op.coarse < 2.1f && op.fine < 0.01f ? op.fine * keyFactor : op.fine;
        return (op.coarse + fine) * 4194304.0f;
    };
    f.factor[0] = ratio(fmValues.op[0]);
    // The second operator can lose ratio up the keyboard: with a keytrack of 1, note 72 gets half
    // the ratio of note 60, and with 0 it keeps the same ratio everywhere.
    f.factor[1] = std::exp2(float(60 - note) * fmValues.keytrack / 12.0f) * ratio(fmValues.op[1]);

    const float y = (vel + 1.0f) * 0.5f;
    float depth[2];
    for (int i = 0; i < 2; ++i) {
        const PlexaFmOperatorValues& op = fmValues.op[i];
        const float distance = float(note) - op.breakpoint;
        const float slope = distance > 0.0f ? op.highScale : op.lowScale;
        // The constant is ln 2 / 12, so 12 units of distance times slope double the depth. The
        // limit of 24 stops the rise at a factor of 4; there is no lower limit.
        const float scale = std::exp(std::min(distance * slope, 24.0f) * 0.0577622f);
        // With a sensitivity of 1 the weight runs from 0 at the lowest velocity to 1 at the
        // highest, along the square. With 0 it is 0.5 throughout.
        const float weight = (y * y - 0.5f) * op.velocitySensitivity + 0.5f;
        depth[i] = weight * scale;
    }
    f.feedback = depth[0] * fmValues.thruMix;
    f.depth[0] = depth[0] * fmValues.op[0].depth;
    const float d2 = depth[1] * fmValues.op[1].depth;
    const float level = fmValues.envelopeLevel;
    // Above 1 the depth starts full and moves down: 1.5 ends at half. Up to 1 it starts at the
    // square and moves up to full, so 0.5 starts at a quarter. The small constant keeps the start
    // just above zero.
    if (level > 1.0f) {
        f.depth[1] = d2;
        f.depthTarget = d2 * (2.0f - level);
    } else {
        f.depth[1] = d2 * (level * level + 1e-8f);
        f.depthTarget = d2;
    }
    const float velocityToDecay = element.kindRaw(19);
    // A setting of 0.5 cancels the velocity. Below it harder notes move faster, above it slower,
    // with the coefficient held to 1 at most.
    f.smoothing = std::min(1.0f, std::exp((0.5f - velocityToDecay) * vel * 8.0f) * fmValues.envelopeRate);
    // A positive carrierFrequency gives an increment in cycles per sample that ignores the key,
    // with a slight random detune; -1 stands for no fixed frequency.
    f.fixedIncrement = fmValues.carrierFrequency > 0.0f
                           ? (plexa::randomBipolar(m_random) * e.randomStart + 1.0f) * fmValues.carrierFrequency
                                 / m_sampleRate
                           : -1.0f;
}

// Chooses between four render routines, plain or full and with or without ladder, then sets up the
// filter and oscillators to suit. It must run after startVoice has set the filter, since it
// overrides that choice.
void QVPlexa::setupAnalog(QVPlexaVoice& v, const QVPlexaElement& element, float vel, bool ringing)
{
    const PlexaElementValues& e = element.values();
    const PlexaAnalogValues& values = e.analog;
    PlexaAnalogState& a = v.analog;
    v.baseLogFrequency += kLn2;
    v.maxIncrement = 1.0f;

    const int type = e.filterType;
    int code = QVPlexaVoice::Analog;
    const bool ladderTypes = type == QVPlexaVoice::Low24 || type == QVPlexaVoice::Low12 || type == QVPlexaVoice::Damper;
    if (values.ladder && ladderTypes)
        code = QVPlexaVoice::AnalogLadder;

    auto slaveMode = [](int mode) { return mode >= 7 ? 6 : mode; };
    a.masterWave = e.oscillator.extraMode <= 2 ? e.oscillator.extraMode : 0;
    a.slave[0].mode = slaveMode(values.mode);
    a.slave[1].mode = slaveMode(values.osc2Mode);
    a.masterMuted = element.kindRaw(20) > 0.5f;
    // One of these settings is enough to need the full routine, which has the second slave
    // oscillator and the wavetable.
    const bool full = values.osc3FilterModulation + values.filterDistortion > 0.0001f || values.osc2Mix > 0.01f
                      || a.slave[0].mode > 5 || a.masterMuted;
    if (full) {
        code = code == QVPlexaVoice::Analog ? QVPlexaVoice::AnalogFull : QVPlexaVoice::AnalogFullLadder;
        const QVPlexaData* data = element.data();
        if (data && data->bytes && data->size >= PlexaWavetableState::BlockSize) {
            a.table.waves = data->bytes + PlexaWavetableState::DataOffset;
            a.table.scale = float(PlexaWavetableState::Cycle);
        }
    } else if (a.slave[1].mode > 5) {
        // The plain routine has no table loaded, so a table mode on the second slave falls back to
        // 0.
        a.slave[1].mode = 0;
    }
    // These two types are not among the ladder types, so the ladder setting takes them to the full
    // routine without a ladder. That gives them two slaves, with the second one's mode already
    // reduced if nothing else asked for full.
    if (values.ladder && (type == QVPlexaVoice::Band18 || type == QVPlexaVoice::PeakEq))
        code = QVPlexaVoice::AnalogFull;
    a.slaveCount = code == QVPlexaVoice::AnalogFull || code == QVPlexaVoice::AnalogFullLadder ? 2 : 1;
    v.renderCode = code;

    const bool ladder = code == QVPlexaVoice::AnalogLadder || code == QVPlexaVoice::AnalogFullLadder;
    v.selectFilter(type, ladder);
    if (ladder && ringing) {
        // startVoice put the ringing into the chains. The ladder has its own four states, so the
        // chains are emptied and the start value goes there instead.
        for (PlexaFilterChain& c : v.filter.chain)
            c.band = c.band2 = 0.0f;
        std::fill_n(v.filter.ladder, 4, kRingingStart);
    }

    a.highpass = values.highpass;
    a.leak[0] = a.leak[1] = values.highpass;
    a.minimumPulseWidth = values.minimumPulseWidth;
    a.table.wave = int(std::clamp((e.oscillatorA + v.oscillatorAOffset) * 64.0f, 0.0f, 63.0f));

    // The phase runs backwards from the start setting, and the result lies above 0 and up to 1.
    const float start =
        1.0f - fraction(plexa::randomBipolar(m_random) * e.randomStart * 0.5f + e.start + 2.0f - e.velocityToStart * vel);
    a.slave[0].phase = start;
    // The second slave starts in the upper half of its cycle: a start of 0.5 gives 0.75.
    a.slave[1].phase = (start + 1.0f) * 0.5f;
    const float spread = 0.07f + 0.025f * plexa::randomBipolar(m_random) * e.randomStart;
    v.noise = plexaframe::noiseWord(128.0f + 0.2f * plexa::random01(m_random));

    // The integrators start at the first tick, when the oscillators take
    // their pitch (startIntegrators, which also puts a synced slave in step
    // with the master); the square slaves' halves and the unison's
    // sub-phases are set here.
    for (int i = 0; i < a.slaveCount; ++i) {
        PlexaAnalogSlave& s = a.slave[i];
        switch (s.mode) {
        case 1:
        case 2:
        case 4:
            s.high = s.phase < 0.5f;
            break;
        case 5:
            // Without randomness spread is 0.07, so the first sub-phase is 0.17 and the last is
            // 0.6 + 0.42 = 1.02, which wraps to 0.02.
            for (int k = 0; k < 6; ++k)
                s.sub[k] = fraction(kUnisonStart[k] + float(k + 1) * spread);
            break;
        default:
            break;
        }
    }
}

// -- Retune ---------------------------------------------------------------------------------------------

void QVPlexa::retuneVoice(int note, int cents, int velocity, int position, int mode)
{
    // The mode sets how much restarts, and each higher one does less. Mode 0 renews everything
    // including velocity, 1 keeps the old velocity and peaks, 2 restarts the amplitude and filter
    // envelopes, 3 the filter envelope alone, and above that just the pitch changes.
    if (position < 0 || position >= m_activeCount)
        return;
    PlexaActiveVoice& entry = m_active[position];
    QVPlexaVoice& v = m_voices[entry.voice];
    if (!v.element)
        return;
    note = std::clamp(note, 0, 127);
    velocity = std::clamp(velocity, 1, 127);
    const QVPlexaElement& element = *v.element;
    const PlexaElementValues& e = element.values();
    const int slot = entry.elementSlot;
    entry.key = uint8_t(note);
    entry.startNote = uint8_t(note);
    entry.state = PlexaActiveVoice::Held;

    const float tuning = tuningOffset(note, nullptr);
    const float key = (tuning + float(note + m_globals.transpose - 60) * 100.0f + float(cents)) * plexa::CentPitch;
    v.key = key;
    const float p = notePitch(v, element, key, cents);
    const int override = m_globals.glideOverride;
    bool glides;
    // Here a mode other than 0 plays the part that another held key plays in startVoice.
    if (element.receivesControllers() && override != 1)
        glides = override == 3 || (override == 2 && mode != 0);
    else
        glides = e.glideMode == 3 || (e.glideMode == 2 && mode != 0);
    v.glideTarget = p;
    // When the note glides, glidePitch is left alone, so the movement continues from the pitch
    // sounding now, even in the middle of an earlier glide.
    if (!glides)
        v.glidePitch = p;
    m_lastPitch[slot] = p;

    // Needed in all modes, because the glide coefficient below uses the new velocity even when the
    // voice keeps its old one.
    const float vel = e.receiveVelocity ? float(velocity - 1) * 0.015873f - 1.0f : 0.0f;
    if (mode == 0) {
        v.velocity = vel;
        v.velocityValue = velocity;
        v.sustainPedal = m_sustainValue;
        v.softPedal = m_softPedal;
        // Must follow the velocity stored above, which the filter peak reads.
        setPeaks(v, element, velocity);
    }
    v.age = m_eventCounter;
    if (e.glideMode != 0)
        v.glideCoefficient = std::min(1.0f, std::exp(e.velocityToGlide * vel) * e.glideCoefficient);
    if (mode <= 1) {
        // With other sync values the LFO runs on through the retune.
        if (e.lfoSync == 2)
            startLfo3(v, element);
        v.modEnvelope.value = e.envelopeLevel[0];
        v.envelopeStage(QVPlexaVoice::ModEnvelope, 0);
    }
    if (mode <= 2) {
        v.envelopeStage(QVPlexaVoice::AmpEnvelope, QVPlexaVoice::Restart);
        const float attack = e.amplitudeEnvelope.attack;
        // Unlike the click in startVoice, this one goes into the filter state alone: the output
        // gains are untouched and no random level is drawn. Decay replaces the Restart stage set
        // just before.
        if (mode == 0 && element.kind() == QVPlexaElement::Kind::Analog && attack < kClickAttack
            && e.noteOnClick > 0.01f) {
            v.envelopeStage(QVPlexaVoice::AmpEnvelope, QVPlexaVoice::Decay);
            const float c = (kClickAttack - attack) * element.effectiveLevel() * v.ampEnvelope.peak * e.noteOnClick
                            * kClickScale;
            for (PlexaFilterChain& chain : v.filter.chain) {
                chain.low += c;
                chain.band += c;
            }
        }
    }
    if (mode <= 3)
        v.envelopeStage(QVPlexaVoice::FilterEnvelope, QVPlexaVoice::Restart);
}
