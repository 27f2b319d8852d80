/*
 * Renders one bass voice whose parameters, notes and sound meet in shared members. apply() turns
 * each parameter into per-sample coefficients, so prepare() must set the sample rate before it
 * runs them all. receiveMidi() makes no sound: notes, bends and controllers only move pitch
 * targets, envelope starting points and smoothing factors. render() then chases those values
 * sample by sample through oscillator, filter, amplitude, drive, DC blocker and pan, and leaves a
 * display frame for getData().
 */
#include "bass/VintageBassline.h"

#include "common/K7NoteRead.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/ParameterDescriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const qvParameterTypeExp kGlideType(0.01f, 2.0f, "s", nullptr);
const qvParameterTypeExp kCutoffType(20.0f, 20000.0f, "Hz", nullptr);
const qvParameterTypeString kDriveTypeList("Full|Bright");

// Rows stand in the order of the Parameter enum, because apply() and getParameter() use the enum
// values as indices. The assertion below checks only the number of rows, so a swapped pair would
// still compile.
const ParameterDescriptor kBasslineRows[] = {
    {0, "Wave", 0, 0.5f, "Waveform", &k7types::bipolarPercent, "Saw Octaves...Saw ... Square", 0},
    {1, "Sub", 0, 0.0f, "Sub-Octave", &k7types::percent, nullptr, 0},
    {2, "Glide", 0, 0.5f, "Glide Time", &kGlideType, nullptr, 0},
    {3, "Cutoff", 0, 0.5f, "Cutoff", &kCutoffType, nullptr, 0},
    {4, "Reso", 0, 0.5f, "Reso", &k7types::percent, nullptr, 0},
    {5, "EnvMod", 0, 0.5f, "Env Mod", &k7types::percent, nullptr, 0},
    {6, "Invert", 0, 0.0f, "Env Invert", &k7types::onOff, nullptr, 0},
    {7, "Decay", 0, 0.5f, "Decay", &k7types::percent, nullptr, 0},
    {8, "AccentDecay", 0, 0.35f, "Accent Decay", &k7types::bipolarPercent, "Accent to Filt Env Decay", 0},
    {9, "AccentLevel", 0, 0.5f, "Accent Level", &k7types::percent, "Accent to Amp Env Level", 0},
    {10, "Drive", 0, 0.0f, "Drive", &k7types::percent, nullptr, 0},
    {11, "DriveType", 0, 0.0f, "Drive Type", &kDriveTypeList, nullptr, 0},
    {12, "Level", 0, 0.7071f, "Level", &k7types::level6dB, nullptr, 0},
};
static_assert(sizeof(kBasslineRows) / sizeof(kBasslineRows[0]) == VintageBassline::ParameterCount, "one row per parameter");

// Caps the frequency before the bend factor is applied, so an upward bend can still go beyond it.
constexpr float kHighestHz = 8000.0f;
constexpr float kSilentLevel = 1e-6f;
constexpr int kNoteOnKinds[] = {0x10, 0x60, 0x90};

bool isNoteOnKind(int kind)
{
    return std::find(std::begin(kNoteOnKinds), std::end(kNoteOnKinds), kind) != std::end(kNoteOnKinds);
}

} // namespace

// ---------------------------------------------------------------------------
// Oscillator

void BasslineOscillator::reset()
{
    phase = 0.5f;
    pulsePoint = 0.5f;
    subState = 0.0f;
    edgePlaced = false;
    steps.clear();
}

// Each cycle's steps cancel the ramp, so the owner's integral does not drift: (w - 1) at the pulse
// edge, 1 at the wrap and -w from the ramp sum to 0. A square (w = 0) gets -1 and +1 and no ramp;
// w = 1.5 gets +0.5, +1 and -1.5.
float BasslineOscillator::derivative(float i)
{
    phase -= i;
    if (!edgePlaced && phase <= pulsePoint) {
        // The first argument is the part of the sample elapsed since the crossing. With i = 0.05
        // and the phase going from 0.52 to 0.47 past 0.5, it is 0.03 / 0.05 = 0.6.
        steps.addStep((pulsePoint - phase) / i, w - 1.0f);
        edgePlaced = true;
    } else if (phase < 0.0f) {
        steps.addStep(-phase / i, subState + 1.0f);
        // A new subLevel is picked up only after the negative step has been placed, so each +s is
        // followed by a -s of equal size even if the parameter moves in between.
        subState = subState > 0.0f ? -subState : subLevel;
        phase += 1.0f;
        // A plain saw has no pulse edge: its mark stays set.
        if (w != 1.0f)
            edgePlaced = false;
        // The pulse point moves only at the wrap, never in the middle of a cycle. Between saw and
        // square it dips slightly: w = 0.5 gives 0.475, while both ends give 0.5.
        pulsePoint = w >= 1.0f ? 0.5f : 0.5f - 0.1f * w * w;
    }
    return steps.take() - w * i;
}

// ---------------------------------------------------------------------------
// Module

VintageBassline::VintageBassline(qel::INode* parent, qvStreamInfo* streamInfo) : K7Instrument(parent, streamInfo)
{
    // The parameters must exist before prepare(), which derives every coefficient from
    // getParameter().
    initParameters(kBasslineRows, ParameterCount, ParameterCount);
    prepare(streamInfo);
}

VintageBassline::~VintageBassline() = default;

bool VintageBassline::prepare(qvStreamInfo* info)
{
    K7Instrument::prepare(info);
    const float fs = sampleRate();
    // Set before the apply() loop below, since apply() recovers the sample rate from this value.
    m_inverseRate = 1.0f / fs;
    m_retrigger = false;
    m_notes.clear();
    m_nrpn = -1;
    m_nrpnWritten = false;
    std::fill(std::begin(m_nrpnValues), std::end(m_nrpnValues), uint8_t(255));
    m_osc.reset();
    m_current = m_target = 261.6256f / fs;
    m_integrator = 0.0f;
    m_filterEnv = m_band = m_low = m_previous = m_smoother = 0.0f;
    m_accentDecay = false;
    m_panTarget = m_pan = 0.5f;
    m_panSpeed = 200.0f / fs;
    m_smoothedAmp = m_a = 0.0f;
    // Time constants: about 1.7 s for a plain note's amplitude, and 0.1 s for the part of an
    // accent above 1.
    m_normalDecay = std::exp(-0.583f / fs);
    m_accentAmpDecay = std::exp(-10.0f / fs);
    m_ampDecay = m_normalDecay;
    m_dc = 0.0f;
    // One coefficient serves both the oscillator's leaky integrator and the DC blocker; 440 / fs
    // puts the corner near 70 Hz.
    m_leak = 440.0f / fs;
    for (int p = 0; p < ParameterCount; ++p)
        apply(p, getParameter(p));
    const int blockSize = info && info->getBlockSize() > 0 ? info->getBlockSize() : 512;
    // Takes the smaller of 32 / fs and one over the block size. At 44100 Hz a block of 512 gives
    // 0.37, so 32 / fs stands; 2048 gives 1.49, so 1 / 2048 is used.
    m_rampRate = 32.0f / fs * float(blockSize) > 1.0f ? 1.0f / float(blockSize) : 32.0f / fs;
    // Starts the ramps at their targets, which is why this follows the apply() loop; otherwise the
    // first block would fade from old values.
    m_currentDrive = m_drive;
    m_currentLevel = m_volume * m_level;
    m_pitchFactor = 0.5f;
    m_silence = 100.0f;
    m_frame.store(0, std::memory_order_relaxed);
    return true;
}

void VintageBassline::setParameter(int index, float value)
{
    if (index < 0 || index >= ParameterCount || std::isnan(value))
        return;
    K7Instrument::setParameter(index, value);
    // Derives from the value the base class now holds rather than from the argument.
    apply(index, getParameter(index));
}

// Some coefficients depend on several parameters, so a case calls apply() again for its
// dependents: Wave for Level, EnvMod and Invert for Cutoff, Decay for AccentDecay, Drive for Reso.
// None of those calls back, so the recursion is one level deep.
void VintageBassline::apply(int index, float x)
{
    const float fs = 1.0f / m_inverseRate;
    const float envMod = getParameter(EnvMod);
    const bool inverted = getParameter(Invert) >= 0.5f;
    switch (index) {
    case Wave: {
        m_w = x < 0.5f ? 1.5f - x : 2.0f - 2.0f * x;
        const float d = 1.0f - x;
        // Used for both attack smoothing and release. The time constant grows from about 0.6 ms at
        // Wave 0 to 2.5 ms at the square.
        m_edgeFactor = std::exp(-(1200.0f * d * d + 400.0f) / fs);
        apply(Level, getParameter(Level));
        break;
    }
    case Sub:
        m_subLevel = 0.71f * x;
        break;
    case Glide:
        // Share of the remaining distance covered per sample: a time constant of about 4 ms at 0,
        // 30 ms at 0.5 and 223 ms at 1.
        m_glideFactor = 1.0f - std::exp(-std::exp(5.5f - 4.0f * x) / fs);
        break;
    case Cutoff: {
        // Env Mod shifts the resting cutoff against the sweep: down when the envelope starts above
        // it, up when inverted.
        const float e2 = 0.5f * envMod * envMod;
        m_cutoff = 220.0f * std::exp(6.0f * (x + (inverted ? e2 : -e2))) / fs;
        break;
    }
    case Reso: {
        const float r = 1.0f - (1.0f - 0.2f * getParameter(Drive)) * x;
        // This is the filter's damping, so a smaller value rings longer: 1.5 at Reso 0, 0.02 at
        // Reso 1. Full Drive holds the latter at about 0.08.
        m_resonance = 1.48f * r * r + 0.02f;
        break;
    }
    case EnvMod:
    case Invert:
        // noteOn() adds 1 and multiplies by the cutoff. Env Mod 0.5 starts the filter at 7.25
        // times the cutoff; fully inverted it starts at 0.01 times, still above zero.
        m_envAmount = inverted ? -0.99f * envMod : 100.0f * envMod * envMod * envMod * envMod;
        apply(Cutoff, getParameter(Cutoff));
        break;
    case Decay:
        m_decayFactor = 1.0f - std::exp(-std::exp(4.8f - 4.6f * x) / fs);
        apply(AccentDecay, getParameter(AccentDecay));
        break;
    case AccentDecay:
        // At 0.5 accented notes decay like the others; lower values are faster. With Decay 0.5,
        // the default 0.35 shortens the time constant from about 82 to 52 ms.
        m_accentDecayFactor =
            1.0f - std::exp(-std::exp(4.8f - 4.6f * getParameter(Decay) - 3.0f * (x - 0.5f)) / fs);
        break;
    case AccentLevel:
        m_accentLevel = 3.0f * x;
        break;
    case Drive:
        m_drive = 8.0f * x * x + 1.0f;
        // Near zero drive the limit is set high enough to keep ordinary levels out of the clipper.
        m_driveLimit = x < 0.01f ? 40.0f : 4.0f;
        apply(Reso, getParameter(Reso));
        break;
    case DriveType:
        m_driveType = int(x >= 0.5f ? DriveKind::Bright : DriveKind::Full);
        break;
    case Level:
        m_level = 0.075f * x * x * (0.2f * m_w + 0.8f);
        break;
    default:
        break;
    }
}

float VintageBassline::increment(float key) const
{
    // Key 69 gives 110 Hz here; the resting pitch factor of 0.5 then runs the oscillator at 55 Hz.
    const float hz = std::min(110.0f * std::exp2((key - 69.0f) / 12.0f), kHighestHz);
    return hz * m_inverseRate;
}

// ---------------------------------------------------------------------------
// MIDI

bool VintageBassline::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    const int kind = event[0] & 0xF0;
    if (isNoteOnKind(kind)) {
        const int key = event[1];
        const int velocity = event[2];
        // Velocity 0 counts as a release, and so do keys 0 and 1 whatever their velocity.
        if (velocity == 0 || key <= 1) {
            noteOff(key);
            return true;
        }
        if (kind == 0x60) {
            K7ParamNoteEvent values;
            std::memcpy(&values, event, sizeof values);
            if (values.lateness < -0.02f)
                return false;
            if (velocity < 2 && values.note.oneShot != 0) {
                noteOff(key);
                return true;
            }
        }
        noteOn(event, kind);
        return true;
    }
    switch (kind) {
    case 0x80:
        noteOff(event[1]);
        return true;
    case 0x30: {
        float f4;
        float f8;
        std::memcpy(&f4, event + 4, 4);
        std::memcpy(&f8, event + 8, 4);
        // A non-finite bend is consumed but leaves the last factor in place; it would otherwise
        // spread into the phase and filter state for good.
        if (!std::isfinite(f4) || !std::isfinite(f8))
            return true;
        // The two data bytes are the upward and downward ranges in semitones. With byte 1 at 2 and
        // f4 at 0.5, f8 at 0, the pitch rises one semitone.
        const float k = f4 > 0.0f ? float(event[1]) : float(event[2]);
        m_pitchFactor = 0.5f * std::exp2((k * f4 + f8) / 12.0f);
        return true;
    }
    case 0xB0:
        controller(event[1], event[2]);
        return true;
    default:
        return false;
    }
}

void VintageBassline::noteOn(const uint8_t* event, int kind)
{
    const K7NoteHead note = k7ReadNote(event);
    const int velocity = note.velocity & 0x7F;
    m_notes.push(event);
    m_target = increment(float(note.key) + float(note.keyOffset) + note.pitchOffset);
    // m_retrigger still holds the flag of an earlier note here, as this note's own flag is stored
    // only at the end. Without it, a note over a held one changes just the target and slides.
    if (m_notes.count() == 1 || m_retrigger) {
        // A fresh note starts on pitch unless controller 84 has asked for a glide into it.
        if (!m_gliding)
            m_current = m_target;
        float envelope = m_envAmount + 1.0f;
        m_ampDecay = m_normalDecay;
        if (kind == 0x60) {
            K7ParamNoteEvent values;
            std::memcpy(&values, event, sizeof values);
            const float f = std::isfinite(values.filter) ? values.filter : 1.0f;
            const float v = std::isfinite(values.decay) ? values.decay : 1.0f;
            envelope *= f * f;
            if (v < 1.0f)
                m_ampDecay = std::exp(-std::exp(-0.5396f - 4.5f * (v - 1.0f)) * m_inverseRate);
        }
        m_accentDecay = false;
        m_filterEnv = envelope * m_cutoff;
        // Only the envelope's target jumps. m_smoothedAmp keeps its value and follows, so a
        // restart does not click.
        m_a = 1.0f;
        const float edge = m_edgeFactor;
        if (velocity < 50) {
            // A soft note starts more gently.
            m_ampSmoothing = 1.0f - (1.0f - edge) * std::exp(0.07f * float(velocity - 50));
        } else {
            m_ampSmoothing = edge;
            if (velocity > AccentVelocity) {
                m_accentDecay = true;
                m_a = 1.0f + m_accentLevel;
            }
        }
    }
    if (kind == 0x60) {
        K7ParamNoteEvent values;
        std::memcpy(&values, event, sizeof values);
        if (std::isfinite(values.pan))
            m_panTarget = std::clamp(values.pan, 0.0f, 1.0f);
    } else {
        m_retrigger = note.oneShot != 0;
    }
    m_gliding = false;
}

void VintageBassline::noteOff(int key)
{
    if (const uint8_t* next = m_notes.release(key)) {
        const K7NoteHead note = k7ReadNote(next);
        m_target = increment(float(note.key) + float(note.keyOffset) + note.pitchOffset);
        return;
    }
    // Both the envelope and its smoothing switch to the short edge time, fading the note without a
    // hard cut.
    m_ampDecay = m_edgeFactor;
    m_ampSmoothing = m_edgeFactor;
}

void VintageBassline::releaseAll()
{
    m_notes.clear();
    m_ampDecay = m_edgeFactor;
    m_ampSmoothing = m_edgeFactor;
}

void VintageBassline::controller(int number, int value)
{
    switch (number) {
    case 6: {
        // Twelve consecutive numbers share a slot: 12 to 23 give slot 0, 60 to 71 slot 4. Numbers
        // below 12 give -1 and are ignored.
        const int slot = m_nrpn >= 0 ? m_nrpn / 12 - 1 : -1;
        if (slot >= 0 && slot < 5) {
            m_nrpnValues[slot] = uint8_t(value);
            m_nrpnWritten = true;
        }
        break;
    }
    case 7:
        // Square-law volume, scaled so that 127 comes out at almost exactly 1.
        m_volume = float(value * value) * 0.000062f;
        break;
    case 84:
        // Glide from the given key to the next note (a value of 128 and
        // above: from wherever the pitch is now).
        if (value < 128)
            m_target = m_current = increment(float(value));
        m_gliding = true;
        break;
    case 98:
        m_nrpn = value;
        break;
    case 100:
    case 101:
        // Selecting a registered parameter drops the NRPN, so later data entry does not land in
        // its slot.
        m_nrpn = -1;
        break;
    case 120:
    case 123:
        releaseAll();
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Rendering

bool VintageBassline::render(const Block& block)
{
    const int n = block.frames;
    const float fs = sampleRate();
    const float driveTarget = m_drive;
    const float levelTarget = m_volume * m_level;
    // Both are needed: at a note's start m_a is already 1 while the smoothed value may be near 0,
    // and after release the smoothed value lags behind.
    if (m_a + m_smoothedAmp < kSilentLevel) {
        m_currentDrive = driveTarget;
        m_currentLevel = levelTarget;
        m_silence += float(n) / fs;
        m_frame.store(0, std::memory_order_relaxed);
        return false;
    }
    m_osc.w = m_w;
    m_osc.subLevel = m_subLevel;
    const float glide = m_glideFactor;
    const float cutoff = m_cutoff;
    const float resonance = m_resonance;
    // Keeps the two-pole filter stable, which needs f below sqrt(4 + r * r) - r for damping r. At
    // r = 1.5 that bound is 1 and the limit 0.75; at 0.02 they are 1.98 and 1.934.
    const float limit = 1.95f - 0.8f * resonance;
    const float decay = m_decayFactor;
    const float accentDecay = m_accentDecayFactor;
    const float driveLimit = m_driveLimit;
    const bool bright = m_driveType == int(DriveKind::Bright);
    const bool rampDrive = std::fabs(driveTarget - m_currentDrive) >= 1e-8f;
    const bool rampLevel = std::fabs(levelTarget - m_currentLevel) >= 1e-8f;
    for (int s = 0; s < n; ++s) {
        if (rampDrive)
            m_currentDrive += (driveTarget - m_currentDrive) * m_rampRate;
        if (rampLevel)
            m_currentLevel += (levelTarget - m_currentLevel) * m_rampRate;
        m_current += (m_target - m_current) * glide;
        const float i = m_current * m_pitchFactor;
        // Integrates the steps and ramp back into a waveform; the leak lets any offset die away.
        m_integrator += m_osc.derivative(i) - m_integrator * m_leak;

        m_filterEnv += (cutoff - m_filterEnv) * (m_accentDecay ? accentDecay : decay);
        const float f = std::min(m_filterEnv, limit);
        // The oscillator averaged over half a sample feeds the filter.
        const float x = m_integrator + m_previous;
        m_band += f * (x + resonance * (x - m_band) - m_low);
        m_low += f * m_band;
        m_previous = m_integrator;
        // An extra pole that darkens low cutoffs and vanishes from f = 0.5 upwards, where the
        // factor reaches 1.
        m_smoother += (m_low - m_smoother) * (f < 0.5f ? 2.0f * f : 1.0f);

        m_smoothedAmp = m_a + (m_smoothedAmp - m_a) * m_ampSmoothing;
        float v = m_smoothedAmp * m_smoother;
        // An accent first falls at its own rate: from 2.5 it reaches 1 after about 92 ms, and only
        // then does m_ampDecay take over.
        m_a *= m_a > 1.0f ? m_accentAmpDecay : m_ampDecay;

        const float d = m_currentDrive;
        if (bright) {
            const float b = m_band * d;
            // Subtracts what the band signal has beyond the limit. Below it the result is 2v,
            // close to the 2.01v the other kind gives at drive 1 without clipping.
            v = 2.0f * v + (std::clamp(b, -driveLimit, driveLimit) - b) * m_smoothedAmp;
        } else {
            v = 0.67f * (v + 2.0f * std::clamp(d * v, -driveLimit, driveLimit));
        }
        // The tiny constant keeps the DC state from decaying into denormal numbers, which can be
        // slow to compute.
        const float y = v * m_currentLevel + 1e-8f - m_dc;
        m_dc += y * m_leak;
        m_pan += (m_panTarget - m_pan) * m_panSpeed;
        // Pan 1 is fully left and 0 fully right. The output is added to what the block already
        // holds.
        block.left[s] += m_pan * y;
        block.right[s] += (1.0f - m_pan) * y;
    }
    m_silence = m_notes.count() > 0 ? 0.0f : m_silence + float(n) / fs;
    int frame = 0;
    // The display stays lit for half a second after the last held note, then shows frame 0.
    if (m_silence < 0.5f) {
        const float inc = std::max(m_current * m_pitchFactor, 1e-9f);
        const float brightness = std::clamp(1.0f - 0.0025f * m_filterEnv / inc, 0.0f, 1.0f);
        const float wave = getParameter(Wave);
        // Frames 1 to 16 follow the filter, and Wave picks one of three such banks. Wave 0.5 with
        // brightness 0.8 gives 12 + 1 + 16 = 29.
        frame = int(std::lround(15.0f * brightness)) + 1 + (wave > 0.33f ? 16 : 0) + (wave > 0.66f ? 16 : 0);
    }
    m_frame.store(frame, std::memory_order_relaxed);
    return true;
}

const void* VintageBassline::getData(int id, int& length)
{
    length = 0;
    if (uint32_t(id) == qvFourCC("CADi")) {
        length = int(sizeof m_display);
        return m_display;
    }
    if (uint32_t(id) == qvFourCC("CADs")) {
        // Copied into a member because the caller receives a pointer; the next such request
        // overwrites it.
        m_frameAnswer = m_frame.load(std::memory_order_relaxed);
        length = int(sizeof m_frameAnswer);
        return &m_frameAnswer;
    }
    // 'rand' and the rest: no randomizer model yet, so nothing.
    return nullptr;
}
