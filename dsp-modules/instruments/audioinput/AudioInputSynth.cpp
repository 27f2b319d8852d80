/*
 * Plays the live device input, or generated noise, as a polyphonic instrument: a held key opens an
 * envelope over the signal, multiplies it with a sine at the key's pitch or feeds it into a filter
 * tuned to that key. Events enter through receiveMidi, which starts, releases or bends voices;
 * render cuts the block into segments, and renderSegment picks the source, mixes the thru signal,
 * adds the voices and meters the result. Parameter changes bump a counter that the voices compare
 * at the start of each segment. The meter values are atomics that getData reads. prepare has to
 * run before render, since it sizes the noise buffer that limits a segment.
 */
#include "audioinput/AudioInputSynth.h"

#include "common/K7EnvelopeTime.h"
#include "common/K7NoteRead.h"
#include "common/VoiceControlLoop.h"

#include "K7Base/k7Random.h"
#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/K7StreamManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const qvParameterTypeInt kInputPitch(-24, 24, "semi", nullptr);
const qvParameterTypeFloat kInputFine(-100.0f, 100.0f, "cents", "%+.0f");
const qvParameterTypeInt kInputPolyphony(1, 8, "voices", nullptr);
const qvParameterTypeString kInputChoices("Stereo|Left|Right|Noise");
const qvParameterTypeString kInputModes("Gate|Ring|Reso");
const qvParameterTypeFloat kInputHold(0.0f, 500.0f, "ms", "%.1f");
const qvParameterTypePercent kInputPercent("%.0f");

using P = AudioInputSynth;
const ParameterDescriptor kInputSynthRows[] = {
    {P::Pitch, "Pitch", 0, 0.5f, "Pitch", &kInputPitch, nullptr, 0},
    {P::Fine, "Fine", 0, 0.5f, "Fine Tune", &kInputFine, nullptr, 0},
    {P::Polyphony, "Polyphony", 0, 0.44f, "Polyphony", &kInputPolyphony, nullptr, 0},
    {P::Input, "Input", 0, 0.0f, "Input", &kInputChoices, nullptr, ParameterDescriptor::StructureFlags},
    {P::Mode, "Mode", 0, 0.0f, "Mode", &kInputModes, nullptr, 0},
    {P::Thru, "Thru", 0, 0.5f, "Thru", &k7types::level12dB, nullptr, 0},
    {P::Attack, "Attack", 0, 0.0f, "Attack", &k7types::envelopeTime, nullptr, 0},
    {P::Hold, "Hold", 0, 0.1f, "Hold", &kInputHold, nullptr, 0},
    {P::Decay, "Decay", 0, 0.5f, "Decay", &k7types::envelopeTime30, nullptr, 0},
    {P::Sustain, "Sustain", 0, 1.0f, "Sustain", &kInputPercent, nullptr, 0},
    {P::Release, "Release", 0, 0.1f, "Release", &k7types::envelopeTime30, nullptr, 0},
    {P::Level, "Level", 0, 0.5f, "Level", &k7types::level12dB, nullptr, 0},
    {P::VelSens, "VelSens", 0, 0.5f, "Vel Sens", &kInputPercent, nullptr, 0},
};
static_assert(sizeof(kInputSynthRows) / sizeof(kInputSynthRows[0]) == P::ParameterCount, "one row per parameter");

// The natural logarithm of 2 divided by 12, so exp(n * kInputSemitone) is the ratio of n
// semitones: 12 give 2.
constexpr float kInputSemitone = 0.057762265f;
constexpr float kInputTwoPi = 6.2831853f;
// The voices' and the thru path's high-pass and smoothing: 125 / rate per
// sample (about 20 Hz).
constexpr float kHighPassRate = 125.0f;
// Added to every input sample so that the recursive filters don't decay into slow denormal numbers
// when the input falls silent.
constexpr float kInputDenormalGuard = 1e-8f;
// The meter's floor: -87 dB.
constexpr float kMeterFloor = 4.5e-5f;
// The hold row's value on the envelope's time curve: 0.5 x^2 seconds.
constexpr float kHoldScale = 0.35356f;
// The envelope's fast release: 10 ms on its time curve (4 x^2 seconds).
constexpr float kFastReleaseTime = 0.05f;
// The velocity curve "Squared" among the envelope's six.
constexpr float kSquaredCurve = 0.6f;
constexpr uint32_t kMute = qvFourCC("K7zz");
constexpr uint32_t kDisplay = qvFourCC("CADi");
constexpr uint32_t kDisplayValue = qvFourCC("CADs");
constexpr int32_t kDisplayRecord[5] = {0, 0, 1, 1, 1};

} // namespace

AudioInputSynth::AudioInputSynth(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7VoicedInstrument(parent, streamInfo)
{
    if (K7Patch* patch = k7PatchOf(parent))
        m_streams = patch->streamManager();
    initParameters(kInputSynthRows, ParameterCount, ParameterCount);
    // The envelope is ticked once per control period and not per sample, so its rate is the sample
    // rate divided by that period.
    m_envelope.setSampleRate(sampleRate() / float(ControlPeriod));
    m_envelope.setParameter(EnvelopeParams::VelocityCurveIndex, kSquaredCurve);
    m_envelope.setParameter(EnvelopeParams::FastReleaseTime, kFastReleaseTime);
    applyParameters(ParameterCount);
    m_rateReciprocal = 1.0f / sampleRate();
}

AudioInputSynth::~AudioInputSynth()
{
    // The voices' envelopes were triggered with the address of m_envelope, so the voices have to
    // go while that member still exists.
    retireVoices();
}

// Stores the derived form of a knob value x and then bumps the change counter. Pitch and the thru
// target are read from the module directly; a voice refreshes its level gain and envelope settings
// when it sees the new count.
void AudioInputSynth::applyParameter(int index, float x)
{
    using E = EnvelopeParams;
    switch (index) {
    case Pitch:
    case Fine:
        // Both rows are read again whichever of them changed, as m_pitch is their sum in
        // semitones. Fine spans -1 to 1 around 0.5: seven semitones with Fine at 0.75 give 7.5.
        m_pitch = float(kInputPitch.toStep(getParameter(Pitch))) + 2.0f * getParameter(Fine) - 1.0f;
        updatePitchRatio();
        break;
    case Polyphony: m_polyphony = kInputPolyphony.toStep(x); break;
    case Input: m_input = kInputChoices.toStep(x); break;
    case Mode: m_mode = kInputModes.toStep(x); break;
    // The square law gives a gain of 1 at 0.5 and 4 (12 dB) at the top. While the mute flag is set
    // the target stays 0, so moving the knob can't bring the thru signal back.
    case Thru: m_thruTarget = m_thruMuted.load(std::memory_order_relaxed) ? 0.0f : 4.0f * x * x; break;
    case Attack: m_envelope.setParameter(E::AttackTime, x); break;
    case Hold: m_envelope.setParameter(E::HoldTime, kHoldScale * x); break;
    case Decay: m_envelope.setParameter(E::DecayTime, x); break;
    case Sustain: m_envelope.setParameter(E::SustainLevel, x); break;
    case Release: m_envelope.setParameter(E::ReleaseTime, x); break;
    case Level: m_levelGain = 4.0f * x * x; break;
    case VelSens: m_envelope.setParameter(E::VelocitySensitivity, x); break;
    default: break;
    }
    // The release order pairs with the acquire load in renderVoice: a voice that sees the new
    // count also sees the values stored before it.
    m_changes.fetch_add(1, std::memory_order_release);
}

// Must follow each change of m_pitch or m_bend; the voices take the new ratio at their next
// control tick, so held notes bend too.
void AudioInputSynth::updatePitchRatio()
{
    m_pitchRatio = std::exp((m_pitch + m_bend) * kInputSemitone);
}

bool AudioInputSynth::prepare(qvStreamInfo* info)
{
    releaseAll();
    K7Instrument::prepare(info);
    m_rateReciprocal = 1.0f / sampleRate();
    const qvStreamInfo* stream = streamInfo();
    const int block = stream && stream->getBlockSize() > 0 ? stream->getBlockSize() : 1024;
    // The length of this buffer is also the longest segment render passes on, so the noise loop
    // can't write past its end.
    m_noise.assign(std::size_t(block), 0.0f);
    m_logLevel.store(0.0f, std::memory_order_relaxed);
    m_voiceGain.store(0.0f, std::memory_order_relaxed);
    m_heldPeak.store(0.0f, std::memory_order_relaxed);
    m_meter.store(0, std::memory_order_relaxed);
    m_envelope.setSampleRate(sampleRate() / float(ControlPeriod));
    m_envelope.setParameter(EnvelopeParams::VelocityCurveIndex, kSquaredCurve);
    m_envelope.setParameter(EnvelopeParams::FastReleaseTime, kFastReleaseTime);
    // Set before the parameters are applied, because applying Pitch computes the ratio from
    // m_bend.
    m_bend = m_pitchEventOffset;
    applyParameters(ParameterCount);
    // Starts the thru gain at its target, so playback doesn't open with a fade.
    m_thru = m_thruTarget;
    return true;
}

bool AudioInputSynth::setData(int id, const void*, int)
{
    if (uint32_t(id) != kMute)
        return false;
    m_thruMuted.store(true, std::memory_order_relaxed);
    m_thruTarget = 0.0f;
    return true;
}

// Lets the meter fall a step with each reading, so its decay follows how often it is polled. The
// exchange loop matters because meter() may raise the peak meanwhile: a failed exchange reloads
// the value, and the newer peak is halved instead of overwritten.
void AudioInputSynth::halveHeldPeak()
{
    float peak = m_heldPeak.load(std::memory_order_relaxed);
    while (!m_heldPeak.compare_exchange_weak(peak, peak * 0.5f, std::memory_order_relaxed)) {
    }
}

// The answers live in members so that the returned pointer outlasts the call; the next query of
// the same type overwrites them. Only the two meter queries lower the held peak.
const void* AudioInputSynth::getData(int id, int& length)
{
    switch (uint32_t(id)) {
    case MeterLevel:
        m_answerFloat = m_logLevel.load(std::memory_order_relaxed);
        halveHeldPeak();
        length = int(sizeof m_answerFloat);
        return &m_answerFloat;
    case FirstVoiceGain:
        m_answerFloat = m_voiceGain.load(std::memory_order_relaxed);
        length = int(sizeof m_answerFloat);
        return &m_answerFloat;
    case kDisplay:
        length = int(sizeof kDisplayRecord);
        return kDisplayRecord;
    case kDisplayValue:
        m_answerInt = m_meter.load(std::memory_order_relaxed);
        halveHeldPeak();
        length = int(sizeof m_answerInt);
        return &m_answerInt;
    default:
        length = 0;
        return nullptr;
    }
}

bool AudioInputSynth::receiveMidi(const uint8_t* event)
{
    if (!event || event[0] < 0x10 || event[0] > 0xBF)
        return false;
    switch (event[0] & 0xF0) {
    case 0x10:
    case 0x60:
        startNote(event);
        return true;
    case 0x90: {
        // A note-on with velocity 0 is a note-off by MIDI convention.
        if ((event[2] & 0x7F) == 0) {
            releaseVoices(event[1] & 0x7F, false, false);
            return true;
        }
        // A plain MIDI note is turned into the engine's note record and dispatched again by that
        // record's own first byte.
        const K7NoteHead note = k7NoteOfMidi(event);
        return receiveMidi(reinterpret_cast<const uint8_t*>(&note));
    }
    case 0x80:
        // A MIDI data byte ends at 0x7F, so the value 0x80 can't be a normal release velocity; it
        // asks for the fast release.
        releaseVoices(event[1] & 0x7F, false, event[2] == 0x80);
        return true;
    case 0x30: {
        float bend = 0.0f;
        float offset = 0.0f;
        std::memcpy(&bend, event + 4, 4);
        std::memcpy(&offset, event + 8, 4);
        // A NaN or infinity would otherwise go through the pitch ratio into the phases and filter
        // states of the voices, where it would stay.
        if (!std::isfinite(bend))
            bend = 0.0f;
        if (!std::isfinite(offset))
            offset = 0.0f;
        m_pitchEventOffset = offset;
        // Upward and downward bends have their own ranges in semitones: a bend of -0.5 with
        // event[2] at 2 and no offset gives -1. The offset is also kept by itself, so that a
        // controller reset returns to it and not to 0.
        m_bend = offset + bend * float(bend > 0.0f ? event[1] : event[2]);
        updatePitchRatio();
        return true;
    }
    case 0xB0:
        // Controllers 120 (all sound off) and 123 (all notes off) both use the normal release; 121
        // resets the controllers.
        if (event[1] == 120 || event[1] == 123) {
            releaseVoices(0, true, false);
        } else if (event[1] == 121) {
            m_bend = m_pitchEventOffset;
            updatePitchRatio();
        }
        return true;
    default:
        return false;
    }
}

// Releases every voice on the note, or all voices regardless of it. State 0 marks a fast release
// and 1 a normal one; values above 1 belong to voices still held.
void AudioInputSynth::releaseVoices(int note, bool all, bool fast)
{
    forEachVoice<AudioInputVoice>([&](AudioInputVoice& v) {
        if (all || v.note == note) {
            v.state = fast ? 0 : 1;
            v.envelope.release(fast);
        }
    });
}

void AudioInputSynth::startNote(const uint8_t* event)
{
    const K7NoteHead note = k7ReadNote(event);
    if (note.oneShot) {
        // A flagged note chokes the sounding voices that a flagged note
        // started.
        forEachVoice<AudioInputVoice>([](AudioInputVoice& v) {
            // chokable is set only after a voice has rendered, so flagged notes that arrive
            // together, before any rendering, don't cut each other off.
            if (v.state > 1 && v.chokable) {
                v.state = 1;
                v.envelope.release(false);
            }
        });
    }
    K7Voice* record = startVoice(0, nullptr);
    // With no voice to be had the note is dropped, though the choke above has already taken
    // effect.
    if (!record)
        return;
    AudioInputVoice& v = *K7Voice::emplace<AudioInputVoice>(record);
    v.note = note.key & 0x7F;
    v.flagged = note.oneShot != 0;
    v.chokable = false;
    // Held in cycles per sample: key 69 without an offset is 440 Hz, about 0.00998 at 44100 Hz.
    // Transposition and bend are applied later, in controlTick.
    v.frequency = std::exp2(float(v.note + note.keyOffset - 69) / 12.0f) * 440.0f * m_rateReciprocal;
    v.currentFrequency = v.frequency;
    v.damping = 0.01f;
    v.highPassCoefficient = kHighPassRate * m_rateReciprocal;
    // One behind the current count, so the voice's first render finds a difference and loads the
    // settings.
    v.changesSeen = m_changes.load(std::memory_order_acquire) - 1;
    v.pan = 0.5f;
    for (int s : {EnvelopeParams::Attack, EnvelopeParams::Hold, EnvelopeParams::Decay, EnvelopeParams::Release})
        v.envelope.stageTimeOffset[s] = 0.0f;
    // Only this event kind carries the longer record with pan and decay, so the bytes at 32 and 40
    // may not be read for the other.
    if ((event[0] & 0xF0) == 0x60) {
        float pan = 0.5f;
        float decay = 1.0f;
        std::memcpy(&pan, event + 32, 4);
        std::memcpy(&decay, event + 40, 4);
        v.pan = std::isfinite(pan) ? std::clamp(pan, 0.0f, 1.0f) : 0.5f;
        // The offset is in knob units and scales with the Decay knob: a decay of 1.2 with the knob
        // at 0.5 adds 0.1, and 1 adds nothing.
        if (std::isfinite(decay))
            v.envelope.stageTimeOffset[EnvelopeParams::Decay] = (decay - 1.0f) * getParameter(Decay);
    }
    // The note's own gain is kept apart from the product, so a later Level change can recompute
    // the product for a sounding voice.
    v.eventGain = note.gain;
    v.gain = v.eventGain * m_levelGain;
    v.controlCountdown = 0;
    v.envelope.trigger(&m_envelope, float(note.velocity & 0x7F) / 127.0f, 0.0f);
    // From silence: the control tick at the voice's first frame ramps the
    // gains to the envelope's level over one control period (the live input
    // is anywhere in its swing when a key goes down).
    v.leftGain = v.rightGain = 0.0f;
    v.leftStep = v.rightStep = 0.0f;
}

K7Voice* AudioInputSynth::stealVoice(K7Voice* voice, float* out)
{
    return stealFading<AudioInputVoice>(voice, out, [](AudioInputVoice& v) {
        v.state = 0;
        v.envelope.release(true);
    });
}

// Runs once per control period: takes over the current pitch ratio, advances the envelope and sets
// the per-sample steps that bring both gains to the new level by the next tick. The steps start
// from the gains actually reached, so rounding errors don't pile up.
void AudioInputSynth::controlTick(AudioInputVoice& v)
{
    v.currentFrequency = m_pitchRatio * v.frequency;
    // The limit keeps the filter coefficient in a stable range. At 44100 Hz it is reached near 7
    // kHz, above which the Reso pitch no longer rises.
    float w = std::min(kInputTwoPi * v.currentFrequency, 1.0f);
    // The first two terms of the series for 2 sin(w / 2), the tuning coefficient of this filter
    // form.
    v.resonance = w - 0.0416f * w * w * w;
    const float level = v.envelope.tick() * v.gain * (m_mode == int(VoiceMode::Reso) ? 0.5f : 1.0f);
    // Panning is linear and the two gains add up to the level: a level of 0.8 at pan 0.25 gives
    // 0.6 left and 0.2 right.
    v.leftStep = (level * (1.0f - v.pan) - v.leftGain) * (1.0f / float(ControlPeriod));
    v.rightStep = (level * v.pan - v.rightGain) * (1.0f / float(ControlPeriod));
}

void AudioInputSynth::renderVoice(AudioInputVoice& v, const float* a, const float* b, float* left, float* right,
                                  int frames)
{
    if (v.changesSeen != m_changes.load(std::memory_order_acquire)) {
        // The count is stored before the settings are read, so a change that lands in between is
        // picked up at the next segment.
        v.changesSeen = m_changes.load(std::memory_order_acquire);
        v.gain = m_levelGain * v.eventGain;
        v.envelope.update();
    }
    const auto mode = VoiceMode(int(m_mode));
    const auto tick = [&] { controlTick(v); };
    k7voice::renderControlPeriods(v.controlCountdown, ControlPeriod, 0, frames, tick, [&](int at, int n) {
        for (int i = at; i < at + n; ++i) {
            const float x = a[i] + kInputDenormalGuard;
            const float y = b[i] + kInputDenormalGuard;
            switch (mode) {
            case VoiceMode::Gate:
                // highPass holds the slowly moving part of the signal; subtracting it below is
                // what makes the high-pass.
                v.highPass[0] += (x - v.highPass[0]) * v.highPassCoefficient;
                v.highPass[1] += (y - v.highPass[1]) * v.highPassCoefficient;
                left[i] += (x - v.highPass[0]) * v.leftGain;
                right[i] += (y - v.highPass[1]) * v.rightGain;
                break;
            case VoiceMode::Ring: {
                // The phase runs from -1 to 1, two units to a cycle, hence the factor 2. Both
                // channels share it.
                float p = v.ringPhase + 2.0f * v.currentFrequency;
                if (p > 1.0f)
                    p -= 2.0f;
                v.ringPhase = p;
                const float p2 = p * p;
                // A polynomial close to sin(pi p): at p = 0.5 it gives 0.984. It is zero at -1 and
                // 1, so the wrap makes no jump.
                const float s = 3.0f * p * (1.0f - 1.5f * p2 + 0.5f * p2 * p2);
                left[i] += x * s * v.leftGain;
                right[i] += y * s * v.rightGain;
                break;
            }
            case VoiceMode::Reso:
                // A state-variable filter per channel, heard at its band output. The low state has
                // to be updated from the new band value, not the old one, or the filter loses its
                // stability. The small damping lets it ring on at the key's pitch.
                v.band[0] += (x - v.damping * v.band[0] - v.low[0]) * v.resonance;
                v.low[0] += v.resonance * v.band[0];
                v.band[1] += (y - v.damping * v.band[1] - v.low[1]) * v.resonance;
                v.low[1] += v.resonance * v.band[1];
                left[i] += v.band[0] * v.leftGain;
                right[i] += v.band[1] * v.rightGain;
                break;
            }
            v.leftGain += v.leftStep;
            v.rightGain += v.rightStep;
        }
        return true;
    });
    v.chokable = v.flagged;
    // The two gains sum to the voice's level whatever its pan, so panning has no effect on this
    // value; a held voice counts higher than a released one with the same priority and gains.
    v.stealLevel = float(v.state) + v.priority + v.leftGain + v.rightGain;
}

bool AudioInputSynth::render(const Block& block)
{
    // The parameter change only stores the number; the voice pool is resized here, at the start of
    // a block.
    if (m_polyphony != m_appliedPolyphony) {
        m_appliedPolyphony = m_polyphony;
        setPolyphony(m_appliedPolyphony);
    }
    const int most = int(m_noise.size());
    if (most <= 0)
        return false;
    bool sound = false;
    // A block longer than the noise buffer is cut up: 2500 frames with a buffer of 1024 become
    // 1024, 1024 and 452. The input offset moves along, so the live input stays in step with the
    // output.
    for (int at = 0; at < block.frames; at += most) {
        const int n = std::min(most, block.frames - at);
        // Checked before the segment is rendered, so a voice that ends within it still counts as
        // sound.
        sound = voices() != nullptr || sound;
        renderSegment(block.left + at, block.right + at, n, block.offset + at);
    }
    const bool thru = m_thruTarget + m_thru > 0.0f;
    return sound || voices() != nullptr || thru;
}

void AudioInputSynth::renderSegment(float* left, float* right, int frames, int inputOffset)
{
    const float k = float(ControlPeriod) * m_rateReciprocal;
    const float target = m_thruTarget;
    // The smoothing only approaches its target. Snapping to it lets a closed thru reach exactly 0,
    // without which render would go on reporting sound.
    if (std::fabs(m_thru - target) < 1e-8f)
        m_thru = target;
    const float* first = m_noise.data();
    const float* second = m_noise.data();
    const auto input = InputChoice(int(m_input));
    if (input == InputChoice::Noise) {
        for (int i = 0; i < frames; ++i) {
            const float noise = k7RandomBipolar() * 0.25f;
            // Kept in the buffer because the voices read the same noise after this loop; it is
            // mono, one value for both channels.
            m_noise[std::size_t(i)] = noise;
            left[i] += noise * m_thru;
            right[i] += noise * m_thru;
            m_thru += (target - m_thru) * k;
        }
    } else {
        const int channels = m_streams ? m_streams->deviceInputChannels() : 0;
        if (channels > 0) {
            int count = 0;
            float** live = m_streams->channelPointers(count);
            const int l = 0;
            // With a single input channel the right side falls back to channel 0, so Stereo and
            // Right still get a signal. Left and Right feed one channel to both sides.
            const int r = channels > 1 && count > 1 ? 1 : 0;
            const int a = input == InputChoice::Right ? r : l;
            const int b = input == InputChoice::Left ? l : r;
            first = live[a] + inputOffset;
            second = live[b] + inputOffset;
        }
        for (int i = 0; i < frames; ++i) {
            m_thru += (target - m_thru) * k;
            left[i] += first[i] * m_thru;
            right[i] += second[i] * m_thru;
        }
    }
    renderVoices<AudioInputVoice>([&](AudioInputVoice& v) {
        renderVoice(v, first, second, left, right, frames);
        // A voice stays as long as its envelope runs.
        return !v.envelope.isFinished();
    });
    meter(left, right, frames);
}

// Measures the buffers after thru and voices have been added, raises the held peak and publishes
// the level, the first voice's gain and a combined display value.
void AudioInputSynth::meter(const float* left, const float* right, int frames)
{
    const float k = float(ControlPeriod) * m_rateReciprocal;
    const float target = m_thruTarget;
    float peak = kMeterFloor;
    for (int i = 0; i < frames; ++i) {
        peak = std::max(peak, std::max(std::fabs(left[i]), std::fabs(right[i])));
        m_thru += (target - m_thru) * k;
    }
    float held = m_heldPeak.load(std::memory_order_relaxed);
    // The exchange only ever raises the peak, and repeats if halveHeldPeak changed it in between.
    while (peak > held && !m_heldPeak.compare_exchange_weak(held, peak, std::memory_order_relaxed)) {
    }
    // After a successful exchange held still has the old value, so the new peak is taken here.
    held = std::max(held, peak);
    // Full scale gives 1, a peak of 0.1 gives 0.77 and the floor comes out just below 0; the floor
    // also keeps the logarithm away from zero.
    const float log = std::min(1.0f, 1.0f + 0.1f * std::log(held));
    m_logLevel.store(log, std::memory_order_relaxed);
    float gain = 0.0f;
    if (const K7Voice* first = voices())
        gain = static_cast<const AudioInputVoice*>(first)->leftGain + static_cast<const AudioInputVoice*>(first)->rightGain;
    m_voiceGain.store(gain, std::memory_order_relaxed);
    // Scaled to whole steps from 0 to 31, with a tenth of the voice gain added: a level of 0.77
    // and a gain of 0.5 give 25.
    m_meter.store(std::max(0, int32_t(31.0f * std::min(1.0f, log + 0.1f * gain))), std::memory_order_relaxed);
}
