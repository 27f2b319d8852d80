/*
 * Plays an electric piano: each note becomes an EPianoVoice whose decaying sine-like tone passes
 * through two nonlinear pickup formulas and is joined by an optional bell and a filtered noise.
 * Parameters reach the sound by two routes: applyParameter turns some rows into cached gains and
 * per-frame multipliers, while start() reads others straight into the new voice, so many changes
 * are heard only from the next note. render() splits a block into pieces short enough for the
 * shared noise table, adds the voices into the block and then runs the tremolo over the sum. A
 * stolen voice stops its oscillators and fades out from its last output frame.
 */
#include "keys/ElectricPianoModel.h"

#include "keys/KeysParameterTypes.h"
#include "common/K7NoteRead.h"
#include "modulation/VintageTremolo.h"

#include "K7Engine/EngineParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

constexpr float kEpSemitone = 0.0577622f; // ln 2 / 12
// About -120 dB. Voices, bells, noises and fades all count as finished below this.
constexpr float kEpSilence = 1e-6f;

// The sound takes its values from these types only for the bell tuning and the polyphony, through
// toStep. The other rows are turned into times, gains and frequencies by separate curves on the
// raw 0 ... 1 value, so a new range here does not change what is heard.
const qvParameterTypeSec kEpDecayTime(0.1f, 20.0f);
const qvParameterTypeSec kEpPeakLength(0.003f, 0.05f);
const qvParameterTypeSec kEpReleaseTime(0.1f, 5.0f);
const qvParameterTypeSec kEpBellDecayTime(0.1f, 7.0f);
const qvParameterTypeSec kEpNoiseDecayTime(0.1f, 3.0f);
const qvParameterTypeFloat kEpPickupHeight(0.0f, 5.0f, "mm", "%.1f");
const qvParameterTypeFloat kEpPickupDistance(0.1f, 10.0f, "mm", "%.1f");
const qvParameterTypeInt kEpBellTune(0, 60, "semi", nullptr);
const qvParameterTypeExp kEpNoiseFrequency(200.0f, 16000.0f, "Hz", nullptr);
const qvParameterTypeInt kEpNoiseAttack(1, 50, "ms", nullptr);
const qvParameterTypeExp kEpTremoloRate(0.25f, 13.0f, "Hz", "%.2f");
const qvParameterTypeString kEpTremoloMode("Trem|Pan");
const qvParameterTypeInt kEpPolyphony(1, 48, "Voices", nullptr);
const K7PickupMixType kEpPickupMix;
const K7AttackType kEpAttack;

using EP = ElectricPianoModel;
const ParameterDescriptor kEpRows[] = {
    {EP::PickupOn, "PickupOn", 0, 1.0f, "Pickup On", &k7types::onOff, nullptr, 0},
    {EP::PickupType, "PickupType", 0, 0.0f, "Pickup Type", &kEpPickupMix, "Electromagnetic / electrostatic mix", 0},
    {EP::PickupHeight, "PickupHeight", 0, 1.0f, "Pickup Height", &kEpPickupHeight, "Even/odd harmonics", 0},
    {EP::PickupDistance, "PickupDistance", 0, 0.5f, "Pickup Distance", &kEpPickupDistance, "Brightness", 0},
    {EP::PickupKeytrack, "PickupKeytrack", 0, 0.5f, "Pickup Keytrack", &k7types::percent, "Brightness across keyboard", 0},
    {EP::VeloToLevel, "VeloToLevel", 0, 0.3f, "Velocity To Level", &k7types::percent, nullptr, 0},
    {EP::VeloToCharacter, "VeloToCharacter", 0, 1.0f, "Velocity To Character", &k7types::percent, nullptr, 0},
    {EP::Decay, "Decay", 0, 0.5f, "Decay", &kEpDecayTime, "Decay time", 0},
    {EP::DecayKeytrack, "DecayKeytrack", 0, 0.5f, "Decay Keytrack", &k7types::percent, "Decay time across keyboard", 0},
    {EP::Attack, "Attack", 0, 0.5f, "Attack", &kEpAttack, "Soft/Hard attack", 0},
    {EP::AttackMode, "AttackMode", 0, 0.1f, "Peak Length", &kEpPeakLength, "Peak Length", 0},
    {EP::AttackVelo, "AttackVelo", 0, 0.0f, "Velocity To Attack", &k7types::percent, "Velocity to attack", 0},
    {EP::Release, "Release", 0, 0.1f, "Release", &kEpReleaseTime, "Length of release", 0},
    {EP::BellOn, "BellOn", 0, 1.0f, "Bell On", &k7types::onOff, nullptr, 0},
    {EP::BellMix, "BellMix", 0, 0.0f, "Bell Mix", &k7types::level6dB, nullptr, 0},
    {EP::BellPUMix, "BellPUMix", 0, 0.0f, "Bell Dry/Pickup", &k7types::bipolarPercent, nullptr, 0},
    {EP::BellKeytrack, "BellKeytrack", 0, 0.5f, "Bell Keytracking", &k7types::bipolarPercent, nullptr, 0},
    {EP::BellDecay, "BellDecay", 0, 0.2f, "Bell Decay", &kEpBellDecayTime, nullptr, 0},
    {EP::BellTune, "BellTune", 0, 0.5f, "Bell Tuning", &kEpBellTune, nullptr, 0},
    {EP::BellKey2Tune, "BellKey2Tune", 0, 1.0f, "Bell Tune Keytracking", &k7types::percent, nullptr, 0},
    {EP::NoiseOn, "NoiseOn", 0, 1.0f, "Noise On", &k7types::onOff, nullptr, 0},
    {EP::NoiseMix, "NoiseMix", 0, 0.0f, "Noise Mix", &k7types::level6dB, nullptr, 0},
    {EP::NoiseDecay, "NoiseDecay", 0, 0.5f, "Noise Decay", &kEpNoiseDecayTime, nullptr, 0},
    {EP::NoiseFreq, "NoiseFreq", 0, 0.8f, "Noise Frequency", &kEpNoiseFrequency, nullptr, 0},
    {EP::NoiseRand, "NoiseRand", 0, 0.0f, "Noise Random", &k7types::percent, nullptr, 0},
    {EP::NoiseFreqKeytrack, "NoiseFreqKeytrack", 0, 0.5f, "Noise Frequency Keytrack", &k7types::percent, nullptr, 0},
    {EP::NoiseAttack, "NoiseAttack", 0, 1.0f, "Noise Attack", &kEpNoiseAttack, nullptr, 0},
    {EP::TremoloOn, "TremoloOn", 0, 1.0f, "Tremolo On", &k7types::onOff, nullptr, 0},
    {EP::TremoloDepth, "TremoloDepth", 0, 0.0f, "Tremolo Depth", &k7types::percent, nullptr, 0},
    {EP::TremoloSync, "TremoloSync", 0, 1.0f, "Tremolo Sync", &k7types::onOff, nullptr, 0},
    {EP::TremoloRate, "TremoloRate", 0, 0.78f, "Tremolo Rate", &kEpTremoloRate, nullptr, 0},
    {EP::TremoloMode, "TremoloMode", 0, 1.0f, "Tremolo Mode", &kEpTremoloMode, nullptr, 0},
    {EP::Polyphony, "Polyphony", 0, 0.25f, "Polyphony", &kEpPolyphony, nullptr, ParameterDescriptor::RoutingFlags},
};
static_assert(sizeof(kEpRows) / sizeof(kEpRows[0]) == EP::ParameterCount, "one row per parameter");

// One cycle of a sine-like wave over a phase span of 2 (-1 ... 1).
inline float epWave(float x)
{
    // The polynomial x - 1.5x^3 + 0.5x^5 is 0 at -1, 0 and 1 and has the same slope, -1, at both
    // ends, so the wrap makes no corner. Its peak is about 0.328 near x = 0.51, not 1; the gains
    // further down work with that height.
    const float x2 = x * x;
    return x + (0.5f * x2 - 1.5f) * x2 * x;
}

// Back into -1 ... 1 by whole periods, however far a step went.
inline float epWrap(float x)
{
    // 1.25 gives floor(1.125) = 1 and so -0.75; -1.5 gives floor(-0.25) = -1 and so 0.5. Exactly 1
    // becomes -1.
    return x - 2.0f * std::floor((x + 1.0f) * 0.5f);
}

// Bell level across the keyboard for k in -1 ... 1; k = 0 gives 1 for every note. A positive k
// lowers the notes above 24, a negative k those below 70, while the far side rises gently at a
// quarter of that slope.
float epBellLevel(int n, float k)
{
    // With k = 1, note 50 gives 1 - 26 * 2 / 103 = 0.495. With k = -0.5, note 35 gives 1 - 35 / 70
    // = 0.5.
    float u;
    if (k >= 0.0f)
        u = n < 25 ? 1.0f - float(n - 24) * (k * 0.5f) * 0.009708738f : 1.0f - float(n - 24) * 2.0f * k * 0.009708738f;
    else
        u = 1.0f + float(70 - n) * 0.014285714f * (n > 69 ? k * 0.5f : 2.0f * k);
    // Steep settings reach below 0 (k = 1 from note 76 up). The floor has to come before the
    // square, which would turn a negative level into an audible one. Levels of 1 and more stay
    // unsquared, and the two cases meet at 1.
    u = std::max(u, 0.0f);
    return u < 1.0f ? u * u : u;
}

} // namespace

ElectricPianoModel::ElectricPianoModel(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7VoicedInstrument(parent, streamInfo), m_tremolo(std::make_unique<VintageTremolo>(this, streamInfo)),
      m_noise(new float[std::size_t(2 * NoiseFrames * NoiseColumns)]())
{
    // Instance rows: the Rate row shows this instance's tremolo setting.
    setInstanceRows(std::vector<ParameterDescriptor>(std::begin(kEpRows), std::end(kEpRows)), ParameterCount);
    // A time constant of 1/400 s, or 2.5 ms, for the fade of stolen voices.
    m_stolenMultiplier = std::exp(-400.0f / sampleRate());
    // Needs the tremolo to exist already, because applyParameter passes the tremolo rows on to it.
    applyParameters(ParameterCount);
}

ElectricPianoModel::~ElectricPianoModel()
{
    // Has to run in this body, while the members and the base class are still alive.
    retireVoices();
}

bool ElectricPianoModel::prepare(qvStreamInfo* info)
{
    m_tremolo->prepare(info);
    // A voice's increments and coefficients are fixed at its start from the rate of that moment,
    // so voices are released before the stream info changes.
    releaseAll();
    K7Instrument::prepare(info);
    // Computed after the base class has prepared, since this multiplier and those in
    // applyParameter are per frame and depend on sampleRate().
    m_stolenMultiplier = std::exp(-400.0f / sampleRate());
    m_bend = 1.0f;
    applyParameters(ParameterCount);
    return true;
}

void ElectricPianoModel::streamInfoChanged(int flags, double value)
{
    K7VoicedInstrument::streamInfoChanged(flags, value);
    m_tremolo->streamInfoChanged(flags, value);
}

const qvParameterType* ElectricPianoModel::currentType(int index) const
{
    if (index != TremoloRate)
        return nullptr;
    // The rate shows what the tremolo's own row shows: Hz or a note value.
    const ParameterDescriptor* d = m_tremolo->getParameterDescriptor(VintageTremolo::Rate);
    return d ? d->type : nullptr;
}

void ElectricPianoModel::setBellGains()
{
    const float p = getParameter(BellPUMix);
    const float m = getParameter(BellMix);
    const float on = getParameter(BellOn);
    m_bellDryGain = (p > 0.5f ? 1.0f - 2.0f * (p - 0.5f) : 1.0f) * 2.5f * m * m * on;
    m_bellPickupGain = (p < 0.5f ? 2.0f * p : 1.0f) * m * m * on;
}

void ElectricPianoModel::applyParameter(int index, float x)
{
    const float rate = sampleRate();
    switch (index) {
    // The decay rate runs from 44 * e^2.3, about 439 per second (2.3 ms), at x = 0 to 44 per
    // second (23 ms) at x = 1. Sounding voices follow it, because renderVoice reads this member
    // for every piece.
    case AttackMode: m_peakMultiplier = std::exp(-44.0f * std::exp(2.3f - 2.3f * x) / rate); break;
    // Time constants from about 2.5 ms at x = 0 to 1 s at x = 1. A voice copies the value when it
    // is released, so later changes leave its release alone.
    case Release: m_releaseMultiplier = std::exp(-std::exp(6.0f - 6.0f * x) / rate); break;
    case BellOn:
    case BellMix:
    case BellPUMix: setBellGains(); break;
    case BellDecay: m_bellMultiplier = std::exp(-0.75f * std::exp(6.0f - 6.0f * x) / rate); break;
    case NoiseOn:
    case NoiseMix: {
        const float mix = getParameter(NoiseMix);
        m_noiseGain = 3.0f * mix * mix * getParameter(NoiseOn);
        break;
    }
    case NoiseDecay: m_noiseMultiplier = std::exp(-std::exp(5.0f - 5.0f * x) / rate); break;
    case TremoloOn:
    case TremoloDepth:
        // Off is sent as depth 0; the tremolo itself keeps being processed in render().
        m_tremolo->setParameter(VintageTremolo::Depth, getParameter(TremoloOn) * getParameter(TremoloDepth));
        break;
    case TremoloSync:
        m_tremolo->setParameter(VintageTremolo::Sync, x);
        // The rate is sent again after the sync switch because the same row value stands for Hz or
        // for a note value depending on it.
        m_tremolo->setParameter(VintageTremolo::Rate, getParameter(TremoloRate));
        break;
    case TremoloRate: m_tremolo->setParameter(VintageTremolo::Rate, x); break;
    case TremoloMode: m_tremolo->setParameter(VintageTremolo::Mode, x); break;
    // Only stored here; render() compares it with the applied count and makes the change between
    // blocks.
    case Polyphony: m_polyphony = kEpPolyphony.toStep(x); break;
    default: break; // read at a note's start
    }
}

// ---------------------------------------------------------------------------
// MIDI

bool ElectricPianoModel::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    const int type = event[0] & 0xF0;
    switch (type) {
    case 0x10:
    case 0x60:
    case 0x90: {
        const K7NoteHead head = k7ReadNote(event);
        const int n = int(head.key) + Transposition;
        // A note transposed off the keyboard is consumed without a sound.
        if (n < 0 || n > 127)
            return true;
        // A note-on with velocity 0 counts as a note-off.
        if (head.velocity == 0) {
            releaseNote(n, false);
            return true;
        }
        NoteStart s{n, head.velocity & 0x7F, 0.5f, 1.0f, 1.0f};
        if (type == 0x60) {
            float pan = 0.0f, filter = 0.0f, decay = 0.0f;
            // Copied bytewise, since a byte pointer promises no alignment for a float.
            std::memcpy(&pan, event + offsetof(K7ParamNoteEvent, pan), sizeof pan);
            std::memcpy(&filter, event + offsetof(K7ParamNoteEvent, filter), sizeof filter);
            std::memcpy(&decay, event + offsetof(K7ParamNoteEvent, decay), sizeof decay);
            // One value that is not finite discards all three, and the note plays with the
            // defaults. Only the pan is clamped.
            if (std::isfinite(pan) && std::isfinite(decay) && std::isfinite(filter)) {
                s.pan = std::clamp(pan, 0.0f, 1.0f);
                s.decay = decay;
                s.brightness = filter;
            }
        }
        start(s);
        return true;
    }
    case 0x80: {
        const int n = int(event[1]) + Transposition;
        if (n >= 0 && n <= 127)
            releaseNote(n, false);
        return true;
    }
    case 0x20: {
        float semitones = 0.0f;
        std::memcpy(&semitones, event + 4, sizeof semitones);
        const int n = int(event[1]) + Transposition;
        if (std::isfinite(semitones)) {
            // 12 semitones give a ratio of 2. The voices glide there in renderVoice, and every
            // voice on the note is bent, not just the newest.
            const float ratio = std::exp(semitones * kEpSemitone);
            forEachVoice<EPianoVoice>([&](EPianoVoice& v) {
                if (v.note == n)
                    v.pitchOffset = ratio;
            });
        }
        return true;
    }
    case 0x30: setBend(event); return true;
    case 0xB0:
        // All Notes Off and All Sound Off both let every voice ring out
        // with the release.
        if (event[1] == 120 || event[1] == 123)
            releaseNote(0, true);
        return true;
    default: return false;
    }
}

void ElectricPianoModel::setBend(const uint8_t* event)
{
    float b = 0.0f;
    float extra = 0.0f;
    if (!k7ReadPitch(event, b, extra))
        return;
    // Separate ranges for up and down: b = -0.5 with event[2] = 2 is one semitone down, a ratio of
    // about 0.944. At b = 0 the choice does not matter.
    const float range = float(b > 0.0f ? event[1] : event[2]);
    m_bend = std::exp((b * range + extra) * 0.057762265f);
}

void ElectricPianoModel::releaseNote(int note, bool all)
{
    const float multiplier = m_releaseMultiplier;
    forEachVoice<EPianoVoice>([&](EPianoVoice& v) {
        // State 0 marks a stolen voice that is already fading, which a note-off must not touch.
        // Replacing the tine's multiplier is enough to end the whole voice, since bell and noise
        // are both scaled by the tine's amplitude.
        if (v.state > 0 && (all || v.note == note)) {
            v.tineMultiplier = multiplier;
            v.state = 1;
        }
    });
}

void ElectricPianoModel::start(const NoteStart& s)
{
    K7Voice* record = startVoice(0, nullptr);
    // Without a free record the note is dropped.
    if (!record)
        return;
    EPianoVoice& v = *K7Voice::emplace<EPianoVoice>(record);
    const float rate = sampleRate();
    const int n = s.note;
    v.note = n;
    v.fadeMultiplier = 1.0f;
    v.lastLeft = v.lastRight = 0.0f;

    // 1. The tine: one period is a phase span of 2, 440 Hz at note 69.
    v.tineIncrement = 880.0f * std::exp(float(n - 69) * kEpSemitone) / rate;
    // Half way into the positive lobe, close to its peak. The pickups' input is taken 0.5 further
    // on, where the wave crosses 0, so the tine enters them from rest.
    v.tinePhase = 0.5f;
    v.pitchOffset = 1.0f;
    // Starts on the current bend, so a new note does not glide into it.
    v.pitch = m_bend;
    // A time constant of 5 ms for changes of bend and pitch offset, so they arrive without steps.
    v.pitchCoefficient = 1.0f / (rate * 0.005f);

    // 2. The bell.
    const float bellKeytrack = getParameter(BellKey2Tune);
    const float bellTuning = float(kEpBellTune.toStep(getParameter(BellTune)));
    // With a key tracking of 0 every note has the same bell pitch, 440 Hz raised by the tuning; at
    // 1 the bell follows the keys.
    v.bellIncrement = 880.0f * std::exp((float(n - 69) * bellKeytrack + bellTuning) * kEpSemitone) / rate;
    const float u = epBellLevel(n, 2.0f * getParameter(BellKeytrack) - 1.0f);
    v.bellDry = u * m_bellDryGain;
    v.bellPickup = u * m_bellPickupGain;
    // A bell too quiet on both paths is never rendered, which selects the cheaper form of
    // renderVoice.
    v.bell = v.bellDry > 0.01f || v.bellPickup > 0.01f;
    v.bellAmplitude = 1.0f;
    v.bellMultiplier = m_bellMultiplier;
    v.bellPhase = 0.5f;

    // 3. Velocity: 1.0 at 127.
    const float a = 0.0048664f * float(s.velocity) * (0.0048664f * float(s.velocity) + 1.0f);

    // 4. Attack.
    const float hardness = 1.0f - getParameter(Attack);
    // Full velocity leaves the hardness alone; softer notes lose up to the AttackVelo share. The
    // factor a is y * (y + 1) with y = 0.0048664 * velocity: 127 gives 1, 64 gives about 0.41.
    const float w = hardness - hardness * (1.0f - a) * getParameter(AttackVelo);
    v.hard = w >= 0.5f;
    if (v.hard) {
        // The gain starts at up to 5 (w = 1) and falls back to 1 during rendering. At w = 0.5 both
        // branches start at 1, so there is no jump between hard and soft.
        v.attack = 1.0f + 8.0f * (w - 0.5f);
        v.attackStep = 0.0f;
    } else {
        const float soft = 2.0f * (0.5f - w);
        // A ramp of about 0.2 s at w = 0, and 12.5 ms at w = 0.25 because of the fourth power. The
        // added frame keeps the step at 1 or below.
        v.attackStep = 1.0f / (soft * soft * soft * soft * 0.2f * rate + 1.0f);
        v.attack = v.attackStep;
    }

    // 5. The noise's attack ramp (the row stores 1 - x).
    const float na = 1.0f - getParameter(NoiseAttack);
    v.noiseRampStep = 1.0f / (na * na * na * na * 0.1f * rate + 1.0f);
    v.noiseRamp = v.noiseRampStep;

    // 6. Level and character.
    const float levelAmount = getParameter(VeloToLevel);
    const float characterAmount = getParameter(VeloToCharacter);
    // At amount 0 the level is 1 for every velocity; at amount 1 it equals a.
    const float e = a * levelAmount + (1.0f - levelAmount);
    const float character = 0.5f * (1.0f - characterAmount) + a * characterAmount;
    // The character sets how hard the tine drives the pickups; dividing by it gives soft notes
    // part of their loudness back. Velocity 64 with amounts 0.3 and 1 has e = 0.82, character =
    // 0.41 and g = 2.0.
    const float g = character > 0.0f ? e / character : 0.0f;
    v.gainLeft = s.pan * g;
    v.gainRight = (1.0f - s.pan) * g;
    // The reference keeps the starting amplitude, against which the level meter measures the
    // decay.
    v.tineAmplitude = v.tineReference = character * character;
    v.level = e;

    // 7. Decay.
    const float f = 1.0f - std::exp(-0.3f * std::exp(5.5f - 5.5f * s.decay * getParameter(Decay)) / rate);
    // f is the share lost per frame at note 60. With full key tracking, note 72 loses e^0.6 = 1.82
    // times as much.
    v.tineMultiplier = 1.0f - f * std::exp(0.05f * getParameter(DecayKeytrack) * float(n - 60));
    // A scaled share above 1 would turn the multiplier negative and flip the tine's sign on each
    // frame.
    v.tineMultiplier = std::clamp(v.tineMultiplier, 0.0f, 1.0f);

    // 8. Pickup.
    const float h = getParameter(PickupHeight);
    v.height = 0.07f * h * h;
    float j = 1.0f - (1.0f - getParameter(PickupDistance)) * s.brightness;
    // The added 0.002 keeps the distance, which is part of the pickups' denominators, above 0 when
    // j is 0. At note 48, j = 0.5 gives 0.0145.
    j = (0.1f * j * j * j + 0.002f) * std::exp(0.15f * getParameter(PickupKeytrack) * float(n - 48));
    v.distance = j;
    const float on = getParameter(PickupOn);
    const float t = getParameter(PickupType);
    // The type crossfades the two pickups: 1 is all magnetic, 0 all static. Switching the pickups
    // off silences both but not the direct bell or the noise, which bypass these gains.
    v.magneticGain = on * on * t * j;
    v.staticGain = on * on * (j + 0.01f) * 0.2f * (1.0f - t);
    v.staticOffset = 0.7f * v.height;
    v.staticWidth = 0.25f * j;
    v.dcStatic = 0.0f;
    // The magnetic formula's value at rest. Starting the tracker there avoids a thump from the
    // constant offset; the static formula rests at 0.
    v.dcMagnetic = -1.0f / (j + v.height * v.height);

    // 9. Noise.
    const float noiseGain = m_noiseGain;
    v.noise = noiseGain > 0.01f;
    v.noiseGain = noiseGain;
    v.noiseMultiplier = m_noiseMultiplier;
    // One-pole low-pass coefficient. Above 1 the filter would overshoot its input, which high
    // notes with key tracking would otherwise reach.
    v.noiseCoefficient = std::min(
        880.0f
            * std::exp(float(n - 69) * getParameter(NoiseFreqKeytrack) * kEpSemitone + 3.3f * getParameter(NoiseFreq))
            / rate,
        1.0f);
    v.noiseAmplitude = 1.0f;
    v.holdDepth = getParameter(NoiseRand);
    v.holdValue = m_random.nextUnipolar() * v.holdDepth + 1.0f - v.holdDepth;
    // Draws a new random level 20 times a second; a depth of 0 holds it at 1.
    v.holdRate = 20.0f / rate;
    v.holdPhase = 0.0f;
    v.noiseLeft = v.noiseRight = 0.0f;
}

K7Voice* ElectricPianoModel::stealVoice(K7Voice* voice, float*)
{
    // Refuses a voice that this instrument does not hold, before the cast relies on its type.
    if (!holds(voice))
        return nullptr;
    auto* v = static_cast<EPianoVoice*>(voice);
    // From the next piece on, renderPiece sends the voice to fadeVoice, and note-offs pass it by.
    v->state = 0;
    v->fadeMultiplier = m_stolenMultiplier;
    return voice;
}

const void* ElectricPianoModel::getData(int id, int& length)
{
    switch (id) {
    case int(qvFourCC("CADi")): length = int(sizeof m_displayInfo); return m_displayInfo;
    case int(qvFourCC("CADs")):
        // Rounds the meter to steps of a sixteenth: 0.5 reads as 8. The returned pointer refers to
        // a member that the next call overwrites.
        m_displayValue = int32_t(m_levelMeter * 16.0f + 0.5f);
        length = int(sizeof m_displayValue);
        return &m_displayValue;
    default: return K7VoicedInstrument::getData(id, length);
    }
}

// ---------------------------------------------------------------------------
// Rendering

void ElectricPianoModel::fillNoise(int frames, int columns)
{
    // Each frame is a row of NoiseColumns values, and the right channel's table follows the whole
    // left one. Only the columns in use are drawn.
    float* left = m_noise.get();
    float* right = left + NoiseFrames * NoiseColumns;
    for (int c = 0; c < columns; ++c) {
        for (int i = 0; i < frames; ++i) {
            left[i * NoiseColumns + c] = float(m_random.next()) * (2.0f / 32767.0f) - 1.0f;
            right[i * NoiseColumns + c] = float(m_random.next()) * (2.0f / 32767.0f) - 1.0f;
        }
    }
}

// Adds one voice into the block and answers false once it is silent. The template flags remove the
// bell and noise work from the inner loop for voices without them.
template <bool Bell, bool Noise>
bool ElectricPianoModel::renderVoice(EPianoVoice& v, float* left, float* right, int frames, int column)
{
    const float* noiseLeft = m_noise.get() + column;
    const float* noiseRight = noiseLeft + NoiseFrames * NoiseColumns;
    const float peakMultiplier = m_peakMultiplier;
    const float target = m_bend * v.pitchOffset;
    const float bellKeytrack = getParameter(BellKey2Tune);
    float lastLeft = v.lastLeft;
    float lastRight = v.lastRight;
    for (int i = 0; i < frames; ++i) {
        // 1. Pitch glides to bend x offset.
        v.pitch += (target - v.pitch) * v.pitchCoefficient;
        // 2. Bell.
        float b = 0.0f;
        if (Bell) {
            v.bellPhase = epWrap(v.bellPhase + v.bellIncrement * ((1.0f - v.pitch) * bellKeytrack + 1.0f));
            b = epWave(v.bellPhase) * v.tineAmplitude * v.bellAmplitude;
        }
        // 3, 4. Random hold and the noise's low-pass.
        float k = 0.0f;
        if (Noise) {
            v.holdPhase += v.holdRate;
            if (v.holdPhase > 1.0f) {
                v.holdPhase -= 1.0f;
                v.holdValue = m_random.nextUnipolar() * v.holdDepth + 1.0f - v.holdDepth;
            }
            v.noiseLeft += (noiseLeft[i * NoiseColumns] - v.noiseLeft) * v.noiseCoefficient;
            v.noiseRight += (noiseRight[i * NoiseColumns] - v.noiseRight) * v.noiseCoefficient;
            // The tine's amplitude is a factor here too, so a released key also ends its noise.
            k = v.noiseAmplitude * v.tineAmplitude * v.noiseRamp * v.noiseGain * v.holdValue;
        }
        // 5. Tine and the decays.
        v.tinePhase = epWrap(v.tinePhase + v.pitch * v.tineIncrement);
        const float oldAmplitude = v.tineAmplitude;
        v.tineAmplitude *= v.tineMultiplier;
        if (Bell)
            v.bellAmplitude *= v.bellMultiplier;
        if (Noise) {
            v.noiseAmplitude *= v.noiseMultiplier;
            // The cutoff falls together with the level, so the noise gets darker as it fades.
            v.noiseCoefficient *= v.noiseMultiplier;
            v.noiseRamp = std::min(1.0f, v.noiseRamp + v.noiseRampStep);
        }
        // 6. Displacement and velocity.
        const float d = oldAmplitude * epWave(v.tinePhase) + v.bellPickup * b;
        // Half a unit is a quarter of the period, which makes p the cosine-like partner of d. The
        // bell enters both with the same phase.
        const float p = v.tineAmplitude * epWave(epWrap(v.tinePhase + 0.5f)) + v.bellPickup * b;
        // 7. The two pickups, each with its DC tracker.
        const float so = v.staticOffset + d;
        const float s = p / (so * so + v.staticWidth) - v.dcStatic;
        // Follows the formula's mean by 1 % per frame, and subtracting it removes the constant
        // part. The step does not depend on the sample rate.
        v.dcStatic += 0.01f * s;
        const float mo = p + v.height;
        // At height 0, p and -p give the same value, so a tine alone would sound at twice its
        // frequency; the height tells the two swings apart and brings the fundamental back.
        const float g = -1.0f / (mo * mo + v.distance) - v.dcMagnetic;
        v.dcMagnetic += 0.01f * g;
        // 8. Attack.
        float near = 0.2f;
        float far = 0.8f;
        if (v.hard) {
            // The hard peak scales the pickups and the direct bell but not the noise; the soft
            // ramp below scales all of them.
            if (v.attack > 1.0f)
                v.attack = 1.0f + (v.attack - 1.0f) * peakMultiplier;
        } else {
            if (v.attack < 1.0f)
                v.attack = std::min(1.0f, v.attack + v.attackStep);
            near *= v.attack;
            far *= v.attack;
        }
        // 9. Mix.
        float mix = v.attack * (g * v.magneticGain + s * v.staticGain);
        if (Bell)
            mix += v.attack * b * v.bellDry;
        // Kept after the loop as the point from which a later steal fades.
        lastLeft = v.gainLeft * mix;
        lastRight = v.gainRight * mix;
        if (Noise) {
            lastLeft += v.gainLeft * (near * k * v.noiseRight + far * k * v.noiseLeft);
            lastRight += v.gainRight * (far * k * v.noiseRight + near * k * v.noiseLeft);
        }
        left[i] += lastLeft;
        right[i] += lastRight;
    }
    v.lastLeft = lastLeft;
    v.lastRight = lastRight;
    // With x the share of the starting level that is left, the meter shows 1 - (1 - x)^2, so 0.5
    // reads 0.75. The loudest voice of the block wins.
    const float meter = 1.0f - v.tineAmplitude / v.tineReference * v.attack * v.level;
    m_levelMeter = std::max(m_levelMeter, 1.0f - meter * meter);
    v.stealLevel = v.priority + v.tineAmplitude;
    // Cleared for the rest of the note, so the following pieces use a cheaper form of renderVoice.
    if (Noise && v.noiseAmplitude < kEpSilence)
        v.noise = false;
    if (Bell && v.bellAmplitude < kEpSilence)
        v.bell = false;
    // The tine alone decides, since bell and noise are scaled by its amplitude.
    return v.tineAmplitude > kEpSilence;
}

// Lets the last output frame decay towards 0 in place of the voice's sound, which avoids the click
// of a sudden stop. The voice ends when both sides are below the silence level.
bool ElectricPianoModel::fadeVoice(EPianoVoice& v, float* left, float* right, int frames)
{
    for (int i = 0; i < frames; ++i) {
        v.lastLeft *= v.fadeMultiplier;
        v.lastRight *= v.fadeMultiplier;
        left[i] += v.lastLeft;
        right[i] += v.lastRight;
    }
    return std::fabs(v.lastLeft) >= kEpSilence || std::fabs(v.lastRight) >= kEpSilence;
}

void ElectricPianoModel::renderPiece(float* left, float* right, int frames)
{
    // Counted before rendering, so that every column a noisy voice will read holds fresh values.
    // With more noisy voices than columns, some share the same noise.
    int noisy = 0;
    forEachVoice<EPianoVoice>([&](EPianoVoice& v) { noisy += v.state > 0 && v.noise ? 1 : 0; });
    fillNoise(frames, std::min(noisy, int(NoiseColumns)));
    renderVoices<EPianoVoice>([&](EPianoVoice& v) {
        if (v.state <= 0)
            return fadeVoice(v, left, right, frames);
        // A bell pitched past the rate's half would alias: it stays off.
        if (v.bell && std::fabs(v.bellIncrement * ((1.0f - v.pitch) * getParameter(BellKey2Tune) + 1.0f)) > 1.0f)
            v.bell = false;
        if (!v.noise) {
            return v.bell ? renderVoice<true, false>(v, left, right, frames, 0)
                          : renderVoice<false, false>(v, left, right, frames, 0);
        }
        // Noisy voices take the filled columns in turn.
        const int column = m_column;
        // Starts at 0 for each piece, so n noisy voices use columns 0 ... n - 1, the ones just
        // filled.
        m_column = (m_column + 1) % NoiseColumns;
        return v.bell ? renderVoice<true, true>(v, left, right, frames, column)
                      : renderVoice<false, true>(v, left, right, frames, column);
    });
}

bool ElectricPianoModel::render(const Block& block)
{
    const int polyphony = m_polyphony;
    if (polyphony != m_appliedPolyphony) {
        setPolyphony(polyphony);
        // An applied count of 0 means none has been set yet, so the first block does not release
        // voices.
        if (m_appliedPolyphony != 0)
            releaseAll();
        m_appliedPolyphony = polyphony;
    }
    m_levelMeter = 0.0f;
    // Read before rendering, because a voice that ends within this block has still sounded in it.
    const bool any = voices() != nullptr;
    // A piece never exceeds NoiseFrames, the length of the noise table; the last one takes the
    // remainder.
    for (int done = 0; done < block.frames; done += NoiseFrames) {
        m_column = 0;
        renderPiece(block.left + done, block.right + done, std::min(NoiseFrames, block.frames - done));
    }
    // The tremolo shapes the sum in place; it sees sound (or its own tail).
    float* channels[2] = {block.left, block.right};
    unsigned flags = any ? 0u : unsigned(qelPlugin::InputSilent);
    m_tremolo->process(channels, channels, block.frames, &flags, block.offset);
    return any;
}
