/*
 * Holds the settings shared by the voices of a synth module and drives those voices block by
 * block. A parameter change is stored, turned into derived values such as pitch offset, log cutoff
 * and gain, and then announced through changed(). On the audio thread render first runs
 * beginBlock, which updates the voice pool, copies the patch's knobs, moves the smoothed values
 * one step and advances the LFOs, and only then renders the voices. Settings of the patch can
 * override the module's own rows, so those rows are worked out again whenever the patch state is
 * replaced.
 */
#include "K7Synth.h"

#include "K7EnvelopeTime.h"

#include "K7Engine/K7Patch.h"
#include "K7Engine/k7Envelope.h"
#include "K7Engine/qvStreamInfo.h"
#include "qelBase/Clamp.h"

#include <cmath>
#include <cstring>

namespace {

using namespace K7SynthParameter;

// 2 pi x 20 Hz: the cutoff knob's bottom, as a frequency over the rate.
constexpr float kCutoffBottom = 125.66371f;
// The cutoff knob spans 7.6 natural-log units: 20 Hz x e^7.6 = 40 kHz.
constexpr float kCutoffRange = 7.6f;

// The ids of the text rows, in the order m_texts keeps them.
constexpr int kTextRows[4] = {Mod3Name, Mod4Name, FiltEnvName, AmpEnvName};

} // namespace

K7Synth::K7Synth(qel::INode* parent, qvStreamInfo* streamInfo) : K7Instrument(parent, streamInfo)
{
    if (K7Patch* patch = k7PatchOf(parent)) {
        m_patchState = patch->patchState();
        m_patchLfos[0] = &patch->lfo(0);
        m_patchLfos[1] = &patch->lfo(1);
        init(patch);
    }
    m_sampleRate = sampleRate();
    // Cutoff is kept as the natural log of 2 pi f over the rate, so knob, key tracking and
    // envelope depth simply add. At 44.1 kHz the base is about -5.86; the knob's full 7.6 brings
    // it to about 1.74, which is 40 kHz.
    m_cutoffLogBase = std::log(kCutoffBottom / sampleRate());
    // Envelopes and LFOs tick once per ControlPeriod frames, so they are given that lower rate and
    // not the sample rate.
    const float controlRate = sampleRate() / float(ControlPeriod);
    m_filterEnvelope.setSampleRate(controlRate);
    m_ampEnvelope.setSampleRate(controlRate);
    for (ModulatorParams& lfo : m_lfos)
        lfo.prepare(controlRate, streamInfo);
}

K7Synth::~K7Synth()
{
    // The pool calls this class's operations for the voices it still holds.
    retireVoices();
}

// Builds one table from three stretches: the first ownBefore rows of the module, the Count rows
// every synth has, then the module's remaining rows. ownTable is continuous and knows nothing of
// the gap: with ownBefore = 2, row 1 comes from ownTable[1] and row 2 + Count from ownTable[2]. It
// must therefore hold total - Count rows. A null ownTable leaves the module's rows as default
// descriptors.
void K7Synth::setupParameters(const ParameterDescriptor* ownTable, int ownBefore, int total)
{
    m_ownBefore = ownBefore < 0 ? 0 : ownBefore;
    if (total < m_ownBefore + Count)
        total = m_ownBefore + Count;
    std::vector<ParameterDescriptor> rows(static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) {
        const int rel = i - m_ownBefore;
        const ParameterDescriptor* source = nullptr;
        if (rel < 0)
            source = ownTable ? &ownTable[i] : nullptr;
        else if (rel < Count)
            source = row(rel);
        else
            source = ownTable ? &ownTable[i - Count] : nullptr;
        if (source)
            rows[std::size_t(i)] = *source;
    }
    // The assignable rows are a prefix of the table, so module rows placed behind the synth's are
    // not assignable.
    setInstanceRows(std::move(rows), m_ownBefore + AutomatableCount);
    // Setting up the table gives the rows their defaults but not the values derived from them, so
    // each row is applied once here.
    for (int i = 0; i < total; ++i)
        applyParameter(i, getParameter(i));
    changed();
    smoothingNeeded();
}

// ---------------------------------------------------------------------------
// Parameters

void K7Synth::setParameter(int index, float value)
{
    // A NaN is dropped here and leaves the stored value as it was.
    if (!isValidIndex(index) || std::isnan(value))
        return;
    value = qel::clamp01(value);
    // The value must be stored before it is applied: many rows, such as Octave, Cutoff and Pan,
    // are worked out by reading the store again and would otherwise use the old value. changed()
    // comes last, when the derived values are in place.
    qvDSP::setParameter(index, value);
    applyParameter(index, value);
    changed();
}

void K7Synth::applyParameter(int index, float x)
{
    const int rel = index - m_ownBefore;
    if (rel >= 0 && rel < Count)
        applySynthParameter(rel, x);
}

int K7Synth::stepOf(int rel, float x) const
{
    const ParameterDescriptor* d = row(rel);
    return d && d->type ? d->type->toStep(x) : 0;
}

K7PatchState& K7Synth::patchState() const
{
    // setData can put another state in place of this one, so the reference should not be kept
    // beyond the call that asked for it.
    return *m_patchState.get();
}

void K7Synth::applySynthParameter(int rel, float x)
{
    const int a = stepOf(rel, x);
    // Envelopes, LFOs and the matrix take rows numbered from the start of their own stretch, so
    // each range subtracts its first row and returns before the switch.
    if (rel >= FilterEnvelope && rel < FilterEnvelope + EnvelopeRows) {
        m_filterEnvelope.setParameter(rel - FilterEnvelope, x);
        return;
    }
    if (rel >= AmpEnvelope && rel < AmpEnvelope + EnvelopeRows) {
        m_ampEnvelope.setParameter(rel - AmpEnvelope, x);
        return;
    }
    // One range test covers both LFOs, so the rows of Lfo4 must follow those of Lfo3 directly.
    if (rel >= Lfo3 && rel < Lfo4 + LfoRows) {
        const int lfo = rel < Lfo4 ? 0 : 1;
        const int own = rel - (lfo == 0 ? Lfo3 : Lfo4);
        m_lfos[lfo].setParameter(own, x);
        // A synced rate reads the same knob on another scale.
        if (own == ModulatorParams::Sync)
            m_lfos[lfo].setParameter(ModulatorParams::Rate, getParameter(synthIndex(rel - own + ModulatorParams::Rate)));
        return;
    }
    if (rel >= Matrix && rel < Matrix + K7ModMatrix::ParameterCount) {
        // The module's list may be longer than the base's: its type gives
        // the step.
        const qvParameterType* type = modulationParameterType(rel - Matrix);
        m_matrix.setParameter(rel - Matrix, x, type ? type->toStep(x) : a);
        modulationChanged();
        return;
    }
    switch (rel) {
    case MidiMute: m_midiMute = a != 0; break;
    case KeyLow: m_keyZone.setLow(a); break;
    case KeyLowFade: m_keyZone.setLowFade(a); break;
    case KeyHigh: m_keyZone.setHigh(a); break;
    case KeyHighFade: m_keyZone.setHighFade(a); break;
    case VelLow: m_velocityZone.setLow(a); break;
    case VelLowFade: m_velocityZone.setLowFade(a); break;
    case VelHigh: m_velocityZone.setHigh(a); break;
    case VelHighFade: m_velocityZone.setHighFade(a); break;
    case Mono: applyMono(); break;
    case MonoMode: m_monoMode = a; break;
    case Legato: m_legato = a != 0; break;
    case KeyPoly: m_keyPoly = a; break;
    case MaxPoly: m_polyphony = a; break;
    case Priority: m_priority = a; break;
    case DelaySync: m_delaySync = a != 0; break;
    case Delay: m_delay = x; break;
    case Octave:
    case Semitones:
        // Either row changes the sum, so both are read from the store whichever was set: octave
        // step 1 with semitone step -5 gives 7.
        m_transpose = 12 * stepOf(Octave, getParameter(synthIndex(Octave)))
                      + stepOf(Semitones, getParameter(synthIndex(Semitones)));
        updatePitchOffset();
        break;
    case Cents:
        // The row shows cents.
        m_fine = row(Cents)->type->toValue(x) * 0.01f;
        updatePitchOffset();
        break;
    case PitchKeytrack:
        // -100 ... 300 % in steps of 0.01 %.
        m_keytrack = std::floor(40000.0f * x + 1.0f) * 0.0001f - 1.0f;
        updatePitchOffset();
        break;
    case PitchBend:
        m_bendReceive = a != 0;
        updatePitchOffset();
        break;
    case GlideMode: applyGlideMode(); break;
    case GlideTime: updateGlideCoefficient(); break;
    case Cutoff: updateCutoff(); break;
    case Resonance: m_resonance = x; break;
    case FilterKeytrack:
        m_filterKeytrack = 2.0f * x;
        updateCutoff();
        break;
    case FilterRootKey:
        // A root key of 60 gives no offset, 48 gives 12 semitones. The offset counts only in
        // proportion to the filter key tracking, see updateCutoff.
        m_rootOffset = float(60 - a) * Semitone;
        updateCutoff();
        break;
    case FilterVelSens: {
        // +-7.6 natural-log units at the ends, fine near the middle.
        const float b = 2.0f * x - 1.0f;
        // b times its absolute value squares the knob and keeps its sign: x = 0.75 gives b = 0.5
        // and about 1.9, x = 0.25 gives about -1.9.
        m_velocityToCutoff = 7.6009f * b * std::fabs(b);
        break;
    }
    case FiltEnvOn:
        m_filterEnvelopeOn = a != 0;
        updateFilterEnvelopeDepth();
        break;
    case FilterEnvDepth:
    case FilterEnvInvert:
        updateFilterEnvelopeDepth();
        break;
    case Level:
        m_level = x;
        // Knob and expression both act squared: a level of 0.5 at full expression gives a gain of
        // 0.25, about -12 dB.
        m_gain = x * x * m_expression * m_expression;
        smoothingNeeded();
        break;
    case Pan: applyPan(); break;
    case Overlap: m_ampEnvelope.setParameter(EnvelopeParams::FastReleaseTime, x); break;
    case OneShot:
    case OneShotAbove:
        // With the switch off the key is 999, above the MIDI range of 0 to 127, so no MIDI key
        // reaches it.
        m_oneShotKey = getParameter(synthIndex(OneShot)) < 0.5f
                           ? 999
                           : stepOf(OneShotAbove, getParameter(synthIndex(OneShotAbove)));
        break;
    default:
        // The unison rows, the filter mode and the re-damper are kept with
        // the patch only.
        break;
    }
}

void K7Synth::updatePitchOffset()
{
    const float bend = m_bendReceive ? m_bend.get() : 0.0f;
    // The terms are summed in semitones and converted once. Key tracking scales only the pitch
    // event's offset, not the transposition, the fine tune or the bend: a transposition of -5 with
    // a fine tune of 0.25, no event offset and no bend gives -4.75 semitones.
    m_pitchOffset = (float(m_transpose) + m_fine + m_keytrack * m_pitchEventOffset + bend) * Semitone;
}

void K7Synth::updateCutoff()
{
    m_cutoff = m_filterKeytrack * m_rootOffset + kCutoffRange * getParameter(synthIndex(Cutoff))
               + m_cutoffLogBase;
    smoothingNeeded();
}

void K7Synth::updateFilterEnvelopeDepth()
{
    const float d = m_filterEnvelopeOn ? getParameter(synthIndex(FilterEnvDepth)) : 0.0f;
    // 3.80045 = ln(2000) / 2: full depth opens the cutoff 2000-fold.
    float depth = 3.80045f * (d * d * d * d + d);
    if (getParameter(synthIndex(FilterEnvInvert)) >= 0.5f)
        depth = -depth;
    m_filterEnvelopeDepth = depth;
    smoothingNeeded();
}

void K7Synth::updateGlideCoefficient()
{
    // The knob's middle is 1 second on the 100-second curve, before the patch's scale.
    const float t = K7EnvelopeTime::seconds(getParameter(synthIndex(GlideTime)), 100.0f)
                    * patchState().glideTimeScale().get();
    // 3.5 time constants over the glide time: within 3 % of the target.
    m_glideCoefficient = t > 0.0f ? 1.0f - std::exp(-3.5f * float(ControlPeriod) / (m_sampleRate * t)) : 1.0f;
}

void K7Synth::applyMono()
{
    const int patchMode = patchState().voiceModeOverride().get();
    // A patch mode of 0 leaves the choice to the module's row, 1 forces polyphonic and other
    // values force mono.
    m_mono = patchMode != 0 ? patchMode != 1 : stepOf(Mono, getParameter(synthIndex(Mono))) != 0;
}

void K7Synth::applyGlideMode()
{
    const int patchMode = patchState().glideModeOverride().get();
    // The patch's modes are shifted by one to leave 0 for "no override": 1 selects glide mode 0, 2
    // selects mode 1.
    m_glideMode = patchMode != 0 ? patchMode - 1 : stepOf(GlideMode, getParameter(synthIndex(GlideMode)));
}

void K7Synth::applyPan()
{
    // The row is centred, so 0.5 is the middle and reads 0; the patch's offset is added on top.
    m_pan = getParameter(synthIndex(Pan)) - 0.5f + patchState().panOffset.get();
    smoothingNeeded();
}

const qvParameterType* K7Synth::modulationParameterType(int matrixIndex) const
{
    return m_matrix.parameterType(matrixIndex);
}

float* K7Synth::modulationDestination(K7SynthVoice&, int)
{
    // The base offers no destinations. A route set up with a null destination does nothing when
    // run.
    return nullptr;
}

// A null answer keeps the type the row was built with, which is also what the module's own rows
// get here. Types follow stored values, so switching a sync row changes how its time rows read the
// next time they are asked for.
const qvParameterType* K7Synth::currentType(int index) const
{
    const int rel = index - m_ownBefore;
    if (rel < 0 || rel >= Count)
        return nullptr;
    auto value = [this](int r) { return getParameter(synthIndex(r)); };
    if (rel == Delay)
        return value(DelaySync) >= 0.5f ? static_cast<const qvParameterType*>(&k7types::envelopeTimeSync)
                                        : &k7types::envelopeTime;
    for (int envelope : {FilterEnvelope, AmpEnvelope}) {
        const int k = rel - envelope;
        if (k < 0 || k >= EnvelopeRows)
            continue;
        using P = EnvelopeParams;
        switch (k) {
        case P::AttackTime:
        case P::HoldTime:
        case P::DecayTime:
        case P::ReleaseTime:
            return value(envelope + P::TempoSync) >= 0.5f
                       ? static_cast<const qvParameterType*>(&k7types::envelopeTimeSync)
                       : &k7types::envelopeTime;
        case P::AttackCurve:
        case P::HoldCurve:
        case P::DecayCurve: {
            // The level the segment starts from and the one it moves to: a
            // rising segment shows its curve with the sign reversed, so that
            // a positive curve bows the same way whichever way it goes.
            const int from = k == P::AttackCurve ? P::StartLevel : (k == P::HoldCurve ? P::AttackLevel : P::HoldLevel);
            const int to = k == P::AttackCurve ? P::AttackLevel : (k == P::HoldCurve ? P::HoldLevel : P::SustainLevel);
            // An attack from level 0 to 1 rises and gets the reversed type; a decay from 1 to 0.5
            // gets the plain one, as do equal levels.
            return value(envelope + to) > value(envelope + from) ? &reversedCurvePercent() : &curvePercent();
        }
        default:
            return nullptr;
        }
    }
    if (rel == Lfo3 + ModulatorParams::Rate)
        return m_lfos[0].rateType();
    if (rel == Lfo4 + ModulatorParams::Rate)
        return m_lfos[1].rateType();
    if (rel >= Matrix && rel < Matrix + K7ModMatrix::ParameterCount)
        return modulationParameterType(rel - Matrix);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Data

bool K7Synth::setData(int id, const void* data, int length)
{
    if (id == int(qvFourCC("K7ps"))) {
        // A null or wrongly sized block is refused before anything is replaced.
        if (!data || length != int(sizeof(K7PatchState)))
            return false;
        m_patchState = static_cast<K7PatchState*>(const_cast<void*>(data));
        // These are the values that mix patch settings with rows. They were derived from the
        // previous state, so each is worked out again before changed() announces them.
        applyMono();
        applyGlideMode();
        updateGlideCoefficient();
        applyPan();
        modulationChanged();
        changed();
        return true;
    }
    for (int i = 0; i < 4; ++i) {
        if (id != synthIndex(kTextRows[i]))
            continue;
        std::vector<char>& text = m_texts[i];
        // Clearing first means that null or too short data removes an earlier text.
        text.clear();
        // Less than two bytes, or an empty text (a NUL first), keeps no
        // text: both are saved as an empty row, which reads back as none.
        if (data && length >= 2 && static_cast<const char*>(data)[0] != '\0') {
            const char* bytes = static_cast<const char*>(data);
            text.assign(bytes, bytes + length);
            // A stored text always ends in a NUL, and getData counts it: two bytes without one
            // come back as three.
            if (text.back() != '\0')
                text.push_back('\0');
        }
        return true;
    }
    if (id == synthIndex(Mod3Data))
        return m_lfos[0].setData(data, length);
    if (id == synthIndex(Mod4Data))
        return m_lfos[1].setData(data, length);
    return K7Instrument::setData(id, data, length);
}

const void* K7Synth::getData(int id, int& length)
{
    for (int i = 0; i < 4; ++i) {
        if (id != synthIndex(kTextRows[i]))
            continue;
        const std::vector<char>& text = m_texts[i];
        length = int(text.size());
        // The pointer leads into the synth's own buffer and holds only until this text is set
        // again.
        return text.empty() ? nullptr : text.data();
    }
    if (id == synthIndex(Mod3Data))
        return m_lfos[0].getData(length);
    if (id == synthIndex(Mod4Data))
        return m_lfos[1].getData(length);
    return K7Instrument::getData(id, length);
}

// ---------------------------------------------------------------------------
// Stream

bool K7Synth::prepare(qvStreamInfo* info)
{
    // The base must take the new rate first, since everything below reads it through sampleRate().
    K7Instrument::prepare(info);
    releaseAll();
    m_notes.clear();
    m_sostenutoNotes[0] = m_sostenutoNotes[1] = 0;
    m_alternation = 0;
    m_lastPitch = 0.0f;

    const float rate = sampleRate();
    m_sampleRate = rate;
    m_cutoffLogBase = std::log(kCutoffBottom / rate);
    const float controlRate = rate / float(ControlPeriod);
    // The modulation routes' time coefficients are per control tick.
    k7SetEnvelopeRate(controlRate);
    m_filterEnvelope.setSampleRate(controlRate);
    m_ampEnvelope.setSampleRate(controlRate);
    for (ModulatorParams& lfo : m_lfos)
        lfo.prepare(controlRate, streamInfo());
    // The tempo factor divides by the sample rate, so it is worked out again here even when the
    // tempo has not changed.
    streamInfoChanged(qelPlugin::TempoChanged, 0.0);

    // Cutoff and glide coefficient depend on the rate, so the rows are applied again. This has to
    // follow the new m_sampleRate and m_cutoffLogBase.
    for (int i = 0; i < getParameterCount(true); ++i)
        applyParameter(i, getParameter(i));
    // Smoothed values jump to their targets so that playback does not begin with a sweep from old
    // settings. The flag is cleared after that, because applying the rows has just asked for
    // smoothing.
    m_smoothCutoff.snap(m_cutoff);
    m_smoothDepth.snap(m_filterEnvelopeDepth);
    m_smoothGain.snap(m_gain);
    m_smoothPan.snap(m_pan);
    m_smoothModWheel.snap(m_modWheel);
    m_smoothAftertouch.snap(m_aftertouch);
    m_smoothing.store(false, std::memory_order_relaxed);
    changed();
    return true;
}

void K7Synth::streamInfoChanged(int flags, double)
{
    const qvStreamInfo* info = streamInfo();
    // Without stream information or a positive beat length the envelopes keep their last factor.
    if ((flags & qelPlugin::TempoChanged) && info && info->getSamplesPerBeat() > 0.0) {
        // A synced time reads the 100-second curve in sixteenths: one
        // second of the curve is a sixteenth note, an eighth of two beats.
        const float factor = float(2.0 * info->getSamplesPerBeat() / double(sampleRate()));
        m_filterEnvelope.setTempoFactor(factor);
        m_ampEnvelope.setTempoFactor(factor);
    }
    for (ModulatorParams& lfo : m_lfos)
        lfo.streamInfoChanged(flags);
}

// ---------------------------------------------------------------------------
// Processing

void K7Synth::beginBlock(int frames)
{
    // Voice-pool settings reach the pool on the audio thread.
    const int polyphony = m_polyphony;
    // The setting is read once into a local, so the value compared, applied and remembered is the
    // same even if the control changes meanwhile. The pool is called only on a difference.
    if (polyphony != m_appliedPolyphony) {
        setPolyphony(polyphony);
        m_appliedPolyphony = polyphony;
    }
    const int priority = m_priority;
    if (priority != m_appliedPriority) {
        setPriority(priority);
        m_appliedPriority = priority;
    }
    // The knobs are copied once per block, so the voices of a block share one set of values.
    const K7PatchState& settings = patchState();
    for (int k = 0; k < K7PatchState::KnobCount; ++k)
        m_knobs[k] = settings.knobValues[k].get();
    smooth();
    const qvStreamInfo* info = streamInfo();
    const double beats = info ? info->getPosition() - info->getBarOrigin() : 0.0;
    for (ModulatorParams& lfo : m_lfos)
        lfo.advance(frames, beats);
}

void K7Synth::smooth()
{
    // The flag is cleared before the targets are read. A change that arrives during this step
    // raises it again and is picked up in the next block; clearing it afterwards could lose that
    // change.
    if (!m_smoothing.exchange(false, std::memory_order_acq_rel))
        return;
    const float cutoff = m_cutoff;
    const float depth = m_filterEnvelopeDepth;
    const float gain = m_gain;
    const float pan = m_pan;
    float distance = m_smoothCutoff.approach(cutoff) + m_smoothDepth.approach(depth)
                     + m_smoothGain.approach(gain) + m_smoothPan.approach(pan)
                     + m_smoothModWheel.approach(m_modWheel) + m_smoothAftertouch.approach(m_aftertouch);
    // The six distances are summed, so smoothing goes on until all are close together: three of
    // 0.004 make 0.012 and still take another step. Below the limit the values land exactly on
    // their targets and the work stops.
    if (distance > 0.01f) {
        m_smoothing.store(true, std::memory_order_relaxed);
    } else {
        m_smoothCutoff.snap(cutoff);
        m_smoothDepth.snap(depth);
        m_smoothGain.snap(gain);
        m_smoothPan.snap(pan);
        m_smoothModWheel.snap(m_modWheel);
        m_smoothAftertouch.snap(m_aftertouch);
    }
    // The smoothed values moved, so voices have to fetch them again even though no parameter was
    // set.
    changed();
}

bool K7Synth::render(const Block& block)
{
    beginBlock(block.frames);
    bool sound = false;
    renderVoices<K7SynthVoice>([&](K7SynthVoice& voice) {
        // A voice that waits out its delay through the whole block makes no
        // sound in it yet.
        sound = sound || voice.delayCountdown < block.frames;
        if (!renderBlock(voice, block.left, block.right, block.frames))
            return false;
        // Refreshed after rendering, and only for a voice that goes on, so the level is the one it
        // has after this block.
        voice.stealLevel = float(voice.state) + voice.priority + voice.level;
        return true;
    });
    return sound;
}
