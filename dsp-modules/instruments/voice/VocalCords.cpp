/*
 * Turns MIDI events into voices and renders each as a pulse-driven glottal source. applyParameter
 * stores ready-to-use values and raises a change count; a voice whose own count differs copies
 * them in follow() before its next frame. Note handling sets targets, such as base pitch and
 * amplitude, and renderVoice moves the sound towards them. A voice's state is 4 while its key is
 * held, 2 when only the pedal holds it and 1 once released.
 */
#include "voice/VocalCords.h"

#include "common/K7NoteRead.h"

#include "K7Engine/EngineParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kCordsSemitone = 0.057762265f; // ln 2 / 12
// A voice counts as finished when its level and target together are no higher than this.
constexpr float kCordsSilence = 1e-6f;
constexpr float kCordsTwoPi = 6.2831855f;
constexpr float kCordsPi = 3.14159265f;
// A fast release falls by this share of the gap each frame.
constexpr float kCordsFastRelease = 0.01f;

const qvParameterTypeString kCordsMode("Poly|Mono");
const qvParameterTypeInt kCordsOctave(-2, 2, nullptr, nullptr);
const qvParameterTypeExp kCordsVibratoRate(2.75f, 11.0f, "Hz", nullptr);

using VC = VocalCords;
const ParameterDescriptor kCordsRows[] = {
    {VC::Mono, "Mono", 0, 0.0f, "Mode", &kCordsMode, nullptr, 0},
    {VC::Octave, "Octave", 0, 0.5f, "Octave", &kCordsOctave, nullptr, 0},
    {VC::Scoop, "Scoop", 0, 0.5f, "Pitch Scoop", &k7types::percent, nullptr, 0},
    {VC::Jitter, "Jitter", 0, 0.5f, "Pitch Jitter", &k7types::percent, nullptr, 0},
    {VC::VibRate, "VibRate", 0, 0.5f, "Vib Rate", &kCordsVibratoRate, nullptr, 0},
    {VC::VibDepth, "VibDepth", 0, 0.2f, "Vib Depth", &k7types::percent, nullptr, 0},
    {VC::VibAT, "VibAT", 0, 0.4f, "AT>Vib", &k7types::percent, nullptr, 0},
    {VC::Bright, "Bright", 0, 0.5f, "Bright", &k7types::percent, nullptr, 0},
    {VC::KeyBright, "KeyBright", 0, 0.5f, "Key>Bright", &k7types::bipolarPercent, nullptr, 0},
    {VC::VelBright, "VelBright", 0, 1.0f, "Vel>Bright", &k7types::percent, nullptr, 0},
    {VC::VelLevel, "VelLevel", 0, 0.25f, "Vel>Level", &k7types::percent, nullptr, 0},
    {VC::Breath, "Breath", 0, 0.5f, "Breath", &k7types::percent, nullptr, 0},
    {VC::Buzz, "Buzz", 0, 0.5f, "Buzz", &k7types::percent, nullptr, 0},
    {VC::Nose, "Nose", 0, 0.5f, "Nose", &k7types::bipolarPercent, nullptr, 0},
    {VC::Body, "Body", 0, 0.5f, "Body", &k7types::bipolarPercent, nullptr, 0},
};
static_assert(sizeof(kCordsRows) / sizeof(kCordsRows[0]) == VC::ParameterCount, "one row per parameter");

} // namespace

// The rows have to be set up before applyParameters turns their values into the members that
// rendering uses.
VocalCords::VocalCords(qel::INode* parent, qvStreamInfo* streamInfo) : K7VoicedInstrument(parent, streamInfo)
{
    initParameters(kCordsRows, ParameterCount, ParameterCount);
    m_noiseCoefficient = onePole(2800.0f / sampleRate());
    applyParameters(ParameterCount);
}

VocalCords::~VocalCords()
{
    retireVoices();
}

// Precomputes what the audio loop needs, so a voice pays for the exponentials only once per
// change. Several results depend on the sample rate, which is why prepare applies the parameters
// again.
void VocalCords::applyParameter(int index, float x)
{
    const float rate = sampleRate();
    switch (index) {
    case Mono: m_mono = x > 0.5f; break;
    case Octave: m_octave = kCordsOctave.toStep(x); break;
    // A pitch factor: 1 gives 0.970, about half a semitone down. A new voice starts at its square,
    // twice as far below, and a release applies it once.
    case Scoop: m_scoop = std::exp(-0.03f * x); break;
    case Jitter: m_jitter = 0.7f * x * x * x; break;
    // Radians of vibrato per contour update, not per frame: 5.5 Hz at 48 kHz gives about 0.023.
    case VibRate:
        m_vibratoIncrement = kCordsVibratoRate.toValue(x) * kCordsTwoPi * float(TickFrames) / rate;
        break;
    case VibDepth: m_vibratoDepth = x; break;
    case VibAT: m_aftertouchVibrato = x; break;
    case Bright: m_bright = 2.0f * x; break;
    // 0.1155 is twice ln 2 / 12. At 0.5 the factor is therefore minus one semitone per key, which
    // cancels the pitch in follow() and leaves the cutoff the same for every key. At 1 the cutoff
    // follows the pitch fully.
    case KeyBright: m_keyBright = (x - 1.0f) * 0.1155f; break;
    case VelBright: m_velocityBright = 3.0f * x; break;
    // Runs from -0.3 to 1. Below about 0.23 the result is negative, and soft notes come out
    // slightly louder than hard ones.
    case VelLevel: m_velocityLevel = 1.3f * x - 0.3f; break;
    // The division is done here because renderVoice multiplies by the generator's raw integers,
    // not by a unit range.
    case Breath: m_breath = (0.06f * x * x + 0.000001f) / 32767.0f; break;
    case Buzz: m_buzz = (0.12f * x * x + 0.000001f) / 32767.0f; break;
    case Nose: m_nose = 0.7f * x - 0.5f; break;
    // The corner falls as the parameter rises: about 602 Hz at 0, 200 Hz at 0.5 and 67 Hz at 1.
    case Body: m_bodyCoefficient = onePole(std::exp(6.4f - 2.2f * x) / rate); break;
    default: break;
    }
    // Must stay after the stores. The release pairs with the acquire in follow(), so a voice that
    // sees the new count also sees the value behind it.
    m_changes.fetch_add(1, std::memory_order_release);
}

bool VocalCords::prepare(qvStreamInfo* info)
{
    K7Instrument::prepare(info);
    releaseAll();
    m_stack.clear();
    // Centred: a module prepared before any bend event plays in tune.
    m_bend = 1.0f;
    m_aftertouch = 0.0f;
    m_pedal = false;
    m_noiseCoefficient = onePole(2800.0f / sampleRate());
    applyParameters(ParameterCount);
    return true;
}

// ---------------------------------------------------------------------------
// MIDI

bool VocalCords::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    const int type = event[0] & 0xF0;
    if (type < 0x10 || type >= 0xE0)
        return false;
    const int note = event[1] & 0x7F;
    switch (type) {
    case 0x10:
    case 0x60:
    case 0x90:
        // Only status 0x90 treats velocity 0 as a note-off; 0x10 and 0x60 start a note even then.
        if (event[2] == 0 && type == 0x90) {
            noteOff(note, event[2]);
            return true;
        }
        if (m_mono) {
            m_stack.push(event);
            // A voice that is still fading counts too: retune gives it a new target and state 4,
            // so it comes back without restarting its phase or filters.
            if (K7Voice* newest = voices()) {
                retune(*static_cast<VocalCordsVoice*>(newest), note, event[2] & 0x7F);
                return true;
            }
        }
        // The flag is true when this note is the only one on the stack, which is the first key in
        // mono mode. start() then uses the quicker attack.
        start(note, event[2] & 0x7F, m_stack.count() == 1);
        return true;
    // The velocity byte goes through unmasked, since masking with 0x7F would turn the fast-release
    // value 128 into 0.
    case 0x80: noteOff(note, event[2]); return true;
    case 0x30: {
        float b = 0.0f;
        float e = 0.0f;
        if (k7ReadPitch(event, b, e)) {
            // Up and down bends have separate ranges in semitones: event[1] for up, event[2] for
            // down. A bend of -0.5 with a down range of 12 and no extra offset is -6 semitones, a
            // factor of 0.707.
            const float range = float(b > 0.0f ? event[1] : event[2]);
            m_bend = std::exp((range * b + e) * kCordsSemitone);
        }
        return true;
    }
    case 0xB0:
        switch (event[1]) {
        case 64: setPedal(event[2] > 63); break;
        case 120:
        case 123:
            releaseAllVoices(true);
            m_stack.clear();
            break;
        case 121:
            m_aftertouch = 0.0f;
            setPedal(false);
            // Aftertouch reaches a voice through the vibrato depth copied in follow(), so the
            // voices must be told to copy again. The bend needs no such notice, as the contour
            // reads it directly.
            m_changes.fetch_add(1, std::memory_order_release);
            break;
        default: break;
        }
        return true;
    case 0xD0:
        m_aftertouch = float(event[1] & 0x7F) / 127.0f;
        m_changes.fetch_add(1, std::memory_order_release);
        return true;
    default: return true;
    }
}

// The order of the tests is the rule: a fast release overrides the pedal, the pedal overrides the
// return to an earlier mono key, and a plain release comes last. The stack is updated first, even
// if no voice matches, so that a released key cannot be returned to later.
void VocalCords::noteOff(int note, int velocity)
{
    const uint8_t* next = m_stack.release(note);
    forEachVoice<VocalCordsVoice>([&](VocalCordsVoice& v) {
        if (v.note != note || v.state <= 1)
            return;
        if (velocity == FastReleaseVelocity)
            release(v, true);
        else if (m_pedal)
            v.state = 2;
        else if (m_mono && next)
            retune(v, next[1] & 0x7F, next[2] & 0x7F);
        else
            release(v, false);
    });
}

void VocalCords::setPedal(bool down)
{
    const bool wasDown = m_pedal;
    m_pedal = down;
    // Acts on the change from down to up alone. Voices in state 4 still have their key down and
    // play on.
    if (wasDown && !down) {
        forEachVoice<VocalCordsVoice>([&](VocalCordsVoice& v) {
            if (v.state == 2)
                release(v, true);
        });
    }
}

void VocalCords::releaseAllVoices(bool fast)
{
    forEachVoice<VocalCordsVoice>([&](VocalCordsVoice& v) {
        // A voice already in state 1 must not go through release() again, which would lower its
        // pitch a second time. It only has its fade sped up, and max keeps a rate that is already
        // quicker.
        if (v.state > 1)
            release(v, fast);
        else if (fast)
            v.amplitudeRate = std::max(v.amplitudeRate, kCordsFastRelease);
    });
}

void VocalCords::release(VocalCordsVoice& v, bool fast)
{
    v.state = 1;
    // The pitch falls slightly as the voice lets go.
    v.base *= m_scoop;
    v.amplitudeTarget = 0.0f;
    if (fast)
        v.amplitudeRate = kCordsFastRelease;
}

// Sets targets and leaves phase, current frequency and filters alone, so a sounding voice glides
// to the new note. Note 60 at octave 0 gives 0 semitones and 261.63 Hz, stored as cycles per
// sample.
void VocalCords::retune(VocalCordsVoice& v, int note, int velocity)
{
    v.note = note;
    v.semitones = float(note + 12 * m_octave - 60);
    const float w = float(velocity) / 127.0f;
    v.velocitySquared = w * w;
    v.base = 261.62558f * std::exp(v.semitones * kCordsSemitone) / sampleRate();
    const float level = m_velocityLevel;
    v.amplitudeTarget = ((v.velocitySquared - 1.0f) * level + 1.0f) * (0.2f * level + 0.3f);
    v.state = 4;
    // One behind the current count, which forces follow() before the next frame; the brightness
    // depends on the new key and velocity.
    v.changesSeen = m_changes.load(std::memory_order_relaxed) - 1;
}

void VocalCords::start(int note, int velocity, bool legato)
{
    K7Voice* record = startVoice(0, nullptr);
    if (!record)
        return;
    VocalCordsVoice& v = *K7Voice::emplace<VocalCordsVoice>(record);
    const float rate = sampleRate();
    retune(v, note, velocity);
    v.steps.clear();
    v.phase = 0.0f;
    // The voice starts below pitch and glides up (the scoop).
    const float scoop = m_scoop;
    v.frequency = scoop * scoop * v.base;
    v.glide = 0.0f;
    // A random start between about -3 and 3 radians, inside the ±pi range, so that voices struck
    // together do not waver in step.
    v.vibratoPhase = float(m_random.next()) * 6.0f / 32767.0f - 3.0f;
    v.glottis = v.lowpass = v.noiseFilter = 0.0f;
    v.resonator1 = v.resonator2 = v.previous = v.body = 0.0f;
    // Zero marks the coefficient as unset: follow() then jumps to the target instead of gliding up
    // from a dull sound.
    v.lowpassCoefficient = 0.0f;
    v.amplitude = 0.0f;
    // The amplitude closes this share of the gap each frame, a time constant of 0.5 ms or 10 ms.
    v.amplitudeRate = (legato ? 2000.0f : 100.0f) / rate;
    v.tick = 1;
}

// ---------------------------------------------------------------------------
// Rendering

void VocalCords::follow(VocalCordsVoice& v)
{
    // The count is read before the values. A change that lands during the copying raises it again,
    // so the voice copies once more on a later frame.
    v.changesSeen = m_changes.load(std::memory_order_acquire);
    v.bodyCoefficient = m_bodyCoefficient;
    v.nose = m_nose;
    v.breath = m_breath;
    v.buzz = m_buzz;
    v.vibratoIncrement = m_vibratoIncrement;
    v.jitter = m_jitter;
    const float depth = m_vibratoDepth;
    // Aftertouch blends from the plain depth to VibAT: depths 0.2 and 0.4 at half pressure give
    // 0.3. With VibAT below the plain depth, pressure reduces the vibrato.
    v.vibratoDepth = depth + (float(m_aftertouchVibrato) - depth) * m_aftertouch;
    float k = std::exp(m_keyBright * v.semitones + m_bright + (v.velocitySquared - 1.0f) * m_velocityBright);
    // The cutoff stays at or above half the note's frequency. From 0.5 cycles per sample upwards
    // the coefficient is held at 0.929, the value onePole(0.5) gives, so there is no jump at the
    // limit.
    k = v.base * std::max(k, 0.5f);
    v.brightnessTarget = k < 0.5f ? onePole(k) : 0.929f;
    if (v.lowpassCoefficient == 0.0f)
        v.lowpassCoefficient = v.brightnessTarget;
}

bool VocalCords::renderVoice(VocalCordsVoice& v, float* left, float* right, int frames)
{
    // 0.25 at 48 kHz; the cap takes effect at rates below 12 kHz.
    const float q = 12000.0f / sampleRate();
    const float resonator = std::min(q, 1.0f);
    for (int i = 0; i < frames; ++i) {
        // 1. Parameters the module changed.
        if (v.changesSeen != m_changes.load(std::memory_order_relaxed))
            follow(v);
        // 2. The pitch contour, every 32 frames.
        if (--v.tick <= 0) {
            v.tick = TickFrames;
            const float inc = v.vibratoIncrement;
            const float target = m_bend * v.base;
            const float jitter = (float(m_random.next()) / 32767.0f - 0.5f) * v.jitter * target;
            v.vibratoPhase += inc;
            if (v.vibratoPhase > kCordsPi)
                v.vibratoPhase -= 2.0f * kCordsPi;
            const float p = v.vibratoPhase;
            // A cheap sine shape: 0.101324 is 1 / pi², so the cubic is zero at 0 and ±pi and joins
            // smoothly when the phase wraps. Its peak is about 1.21.
            const float u = p - 0.101324f * p * p * p;
            // A damped spring: the gap to the target drives the glide, and 0.7 is the damping.
            // Because `inc` is also the vibrato step, a faster vibrato makes the scoop and note
            // changes quicker as well.
            v.glide += inc * (target + jitter + u * target * v.vibratoDepth - 0.7f * v.glide - v.frequency);
            v.frequency += inc * v.glide;
            // Beyond half the rate the pulse would alias without end.
            v.frequency = std::clamp(v.frequency, 0.0f, 0.45f);
            v.lowpassCoefficient += (v.brightnessTarget - v.lowpassCoefficient) * inc;
        }
        // 3. The pulse, band-limited at its fractional instant.
        v.phase -= v.frequency;
        if (v.phase < 0.0f) {
            // The phase counts down, so its overshoot tells how long ago within this frame it
            // crossed zero. With frequency 0.01 and phase -0.004 that is 0.4 of a frame, and the
            // step is placed at 0.6.
            const float ago = v.frequency > 0.0f ? std::min(-v.phase / v.frequency, 1.0f) : 0.0f;
            v.steps.addStep(1.0f - ago, 1.0f);
            v.phase += 1.0f;
        }
        // 4. Glottal flow and brightness.
        const float e = v.steps.next();
        // Taking off the frequency each frame removes one unit per cycle, balancing the unit added
        // at each wrap. The last term is a leak that grows with pitch and keeps the integrator
        // from drifting.
        v.glottis += e - v.frequency - v.frequency * v.glottis;
        v.lowpass += (v.glottis - v.lowpass) * v.lowpassCoefficient;
        // 5. Breath, and buzz in the pulse's first quarter.
        const float noiseAmplitude = v.phase < 0.25f ? v.breath + v.buzz : v.breath;
        const float noise = float(m_random.next()) * noiseAmplitude;
        // This tracks the noise minus the voiced signal. Subtracting it from the noise below
        // strips the noise's low end and mean, and also adds a smoothed copy of the voiced signal
        // that does not pass through the resonator.
        v.noiseFilter += (noise - v.noiseFilter - v.lowpass) * m_noiseCoefficient;
        // 6. The nasal resonator.
        v.resonator1 += resonator * v.resonator2;
        v.resonator2 += resonator * (v.lowpass + v.previous - v.resonator1 - v.resonator2);
        v.previous = v.lowpass;
        // 7. The body high-pass.
        const float y = v.resonator2 * v.nose - v.body + (noise - v.noiseFilter);
        // The body state sums the output and is subtracted from it on the next frame, which
        // removes slow content and offset.
        v.body += y * v.bodyCoefficient;
        // 8. Level.
        v.amplitude += (v.amplitudeTarget - v.amplitude) * v.amplitudeRate;
        left[i] += y * v.amplitude;
        right[i] += y * v.amplitude;
    }
    // State outweighs loudness here: amplitude targets do not exceed 0.5, while the states are at
    // least 1 apart.
    v.stealLevel = float(v.state) + v.priority + v.amplitude;
    // The target is included so that a voice that has just started, with amplitude still near 0,
    // is not taken for a finished one.
    return v.amplitude + v.amplitudeTarget > kCordsSilence;
}

bool VocalCords::render(const Block& block)
{
    return renderVoices<VocalCordsVoice>(
        [&](VocalCordsVoice& v) { return renderVoice(v, block.left, block.right, block.frames); });
}
