/*
 * Turns note events into drum voices and mixes them pad by pad, while parameter rows are converted
 * once, when they change, into the values the voices and the mixer read. prepare() has to come
 * before rendering, as it sets the ramp step, the tail length and the mix buffer. In a block each
 * pad's voices go into the shared mix buffer, through the pad's slots, then to the sends and an
 * output, and the buffer is cleared for the next pad. Auditions, lights, play positions and the
 * mute and solo masks pass between the threads as atomics.
 */
#include "drums/DrumModule.h"

#include "common/K7EnvelopeTime.h"
#include "common/K7NoteRead.h"
#include "randomizer/PatchRandomizers.h"

#include "K7Engine/K7Patch.h"
#include "K7Engine/K7PatchState.h"
#include "K7Engine/K7StreamManager.h"
#include "K7Engine/qvParameterType.h"
#include "K7Samples/Sample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace drumrows;

namespace {

constexpr float kBiSquaredPitch = 5.5452f;   // 4 ln 4: +-24 semitones
constexpr float kPitchEnvSpan = 11.0904f;    // twice that
constexpr float kCutoffSpan = 7.6009f;       // ln 2000
constexpr float kSnap = 0.0001f;
// A pad is still processed this long after its last voice, so that its slots can ring out.
constexpr float kTailSeconds = 0.5f;
constexpr int32_t kLayout[5] = {4, 2, 3, 4, 3};

bool on(float x)
{
    return x >= 0.5f;
}

// A square that keeps its sign, with 0 at the centre and fine steps around it. With
// kBiSquaredPitch, 1.0 gives 5.5452 * 0.25 = ln 4, two octaves up, and 0.75 gives 0.3466, six
// semitones.
float biSquared(float x, float span)
{
    return span * (x - 0.5f) * std::fabs(x - 0.5f);
}

// A row without a type has no steps and reads as 0.
int stepOf(int index, float x)
{
    const ParameterDescriptor& row = drumrows::table()[std::size_t(index)];
    return row.type ? row.type->toStep(x) : 0;
}

/// A gain this close to its target is at it.
float settle(float current, float target)
{
    // The gain ramps cover a fraction of the remaining distance per frame, so they only come near
    // their target. Snapping is what makes the equality tests in renderPad succeed.
    return std::fabs(target - current) < kSnap ? target : current;
}

} // namespace

DrumModule::DrumModule(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7VoicedInstrument(parent, streamInfo),
      m_patch(k7PatchOf(parent)),
      m_kit(m_pads, SampleMapSlot::managerOf(parent), *this)
{
    m_randomizer = std::make_unique<DrumModuleRandomizer>(*this);
    // noteOn constructs the voice inside a pool record, so a DrumVoice that outgrows the record
    // must fail to build.
    static_assert(K7VoiceManager::voiceSizeAtLeast(sizeof(DrumVoice)), "a drum voice fits a pool record");
    content* manager = SampleMapSlot::managerOf(parent);
    // The kit was given only a reference to the pads; they must exist before prepare() below,
    // which goes through them.
    for (auto& p : m_pads)
        p = std::make_unique<DrumPad>(manager);
    for (auto& p : m_positions)
        p.store(-1.0f, std::memory_order_relaxed);
    setInstanceRows(drumrows::table(), AutomatableCount);
    prepare(streamInfo);
}

DrumModule::~DrumModule()
{
    // The voices read the pads: they go first.
    retireVoices();
}

// ---------------------------------------------------------------------------
// Parameters

bool DrumModule::prepare(qvStreamInfo* info)
{
    K7VoicedInstrument::prepare(info);
    const float fs = sampleRate();
    const int blockSize = info && info->getBlockSize() > 0 ? info->getBlockSize() : 512;
    // The smaller of 32 / rate and 1 / block size. At 48000 Hz a block of 512 gives 32 / 48000 =
    // 0.00067; a block of 2048 would exceed the limit (1.37 > 1) and gives 1 / 2048 = 0.00049.
    m_rampStep = 32.0f * float(blockSize) / fs > 1.0f ? 1.0f / float(blockSize) : 32.0f / fs;
    m_tail = int32_t(fs * kTailSeconds);
    releaseAll();
    for (auto& p : m_positions)
        p.store(-1.0f, std::memory_order_relaxed);
    m_pendingAudition.store(0, std::memory_order_relaxed);
    for (int i = 0; i < LightCount; ++i) {
        m_padLights[i].store(0, std::memory_order_relaxed);
        m_controllerLights[i].store(0, std::memory_order_relaxed);
    }
    // Two floats per frame, left and right interleaved. render() takes its piece length from this
    // size, and renderPad expects the buffer to be all zero on entry.
    m_mix.assign(std::size_t(2 * blockSize), 0.0f);
    prepareSlots(blockSize);
    // Applied ahead of the loop below, because the pads' Length rows read m_lengthOn.
    applyParameter(LengthOn, getParameter(LengthOn));
    applyParameter(DeGlitch, getParameter(DeGlitch));
    for (int i = 0; i < AutomatableCount; ++i)
        applyParameter(i, getParameter(i));
    const K7PatchState* state = m_patchState;
    // Until a patch state has been handed in, outputs and sends count as switched on.
    const bool outputs = !state || on(state->partOutputs);
    const bool sends = !state || on(state->partSends);
    for (auto& p : m_pads) {
        p->activity = 0;
        p->currentLevel = outputs ? p->level.get() : 0.0f;
        // The sends start at their targets, so the first hit is not faded in.
        for (int s = 0; s < 2; ++s)
            p->currentSend[s] = sends ? p->send[s].get() : 0.0f;
    }
    return true;
}

void DrumModule::prepareSlots(int blockSize)
{
    const float inverse = 1.0f / sampleRate();
    for (int p = 0; p < Pads; ++p) {
        for (int s = 0; s < SlotCount; ++s) {
            DrumSlot& slot = m_pads[std::size_t(p)]->slots[s];
            slot.params.prepare(inverse, blockSize, m_values + slotRow(p, s, SlotFirstValue));
            slot.params.setType(PerVoiceFxType(stepOf(slotRow(p, s, SlotType), getParameter(slotRow(p, s, SlotType)))));
            // Reset last, when the parameters already hold the rate and the type it is given.
            slot.state.reset(&slot.params);
            slot.running = false;
        }
    }
}

// For values shared by the whole kit: every pad's count has to rise, since no single pad row
// changed.
void DrumModule::touchAll()
{
    for (auto& p : m_pads)
        p->changes.increment();
}

void DrumModule::applyParameter(int index, float x)
{
    switch (index) {
    case BaseKey:
        m_baseKey = stepOf(index, x);
        touchAll();
        return;
    case PadSolo:
        touchAll();
        return;
    case Pitch:
        m_globalPitch = biSquared(x, kBiSquaredPitch);
        touchAll();
        return;
    case Cutoff:
        // Can only lower the cutoff: 1.0 adds 0 in log terms, and 0.0 divides the frequency by
        // 2000.
        m_globalCutoff = kCutoffSpan * (x - 1.0f);
        touchAll();
        return;
    case Decay:
        // Bends the control downwards between fixed ends: 0.5 gives 0.375, while 0 and 1 stay as
        // they are. noteOn uses the same curve for a note's own decay value.
        m_globalDecay = x * (x + 1.0f) / 2.0f;
        touchAll();
        return;
    case DeGlitch:
        m_deGlitch = on(x);
        return;
    case LengthOn:
        m_lengthOn = on(x);
        // pad.length holds either the row's value or 1, depending on this switch, so each pad is
        // converted again when the switch moves.
        for (int p = 0; p < Pads; ++p)
            applyPadRow(p, Length, getParameter(padRow(p, Length)));
        return;
    default:
        break;
    }
    const Place place = placeOf(index);
    if (place.kind != Place::Pad)
        return;
    applyPadRow(place.pad, place.row, x);
}

// Converts a pad row into the unit the audio side works in and raises the pad's change count,
// whatever the row. Rows outside the named cases belong to a slot or a layer and are passed on.
void DrumModule::applyPadRow(int p, int row, float x)
{
    DrumPad& pad = *m_pads[std::size_t(p)];
    const float fs = sampleRate();
    // Mute and solo are one bit per pad in shared masks, changed by atomic or/and so that other
    // pads' bits are never lost.
    const uint32_t bit = 1u << p;
    switch (row) {
    case Poly:
        pad.poly = stepOf(padRow(p, row), x);
        break;
    case Group:
        pad.group = stepOf(padRow(p, row), x);
        break;
    case Mute:
        if (on(x))
            m_muteMask.fetch_or(bit, std::memory_order_relaxed);
        else
            m_muteMask.fetch_and(~bit, std::memory_order_relaxed);
        break;
    case Solo:
        if (on(x))
            m_soloMask.fetch_or(bit, std::memory_order_relaxed);
        else
            m_soloMask.fetch_and(~bit, std::memory_order_relaxed);
        break;
    case PadPitch:
        // Pitch is kept as a natural log, so offsets add instead of multiplying. The centre gives
        // ln(1 / rate).
        pad.pitch = std::log(1.0f / fs) + biSquared(x, kBiSquaredPitch);
        break;
    case PadCutoff:
        // The log of the cutoff in radians per frame: 20 Hz at 0.0, and 2000 times that, 40 kHz,
        // at 1.0.
        pad.cutoff = std::log(2.0f * float(M_PI) * 20.0f / fs) + kCutoffSpan * x;
        break;
    case Reso:
        pad.reso = x;
        break;
    case Hold:
        // Kept in frames, so it depends on the sample rate; prepare() applies the rows again for
        // that reason.
        pad.hold = K7EnvelopeTime::seconds(x, 32.0f) * fs;
        break;
    case Release:
        pad.release = x;
        break;
    case EnvRateVel:
        pad.envRateVel = 2.0f * x - 1.0f;
        break;
    case Level:
        // Unity lies at the middle: 0.5 gives 1, and 1.0 gives 4, about 12 dB up.
        pad.level = 4.0f * x * x;
        break;
    case Pan:
        pad.pan = 2.0f * x - 1.0f;
        break;
    case Output:
        pad.output = stepOf(padRow(p, row), x);
        break;
    case Send1:
    case Send2:
        // Relies on Send2 following Send1 directly.
        pad.send[row - Send1] = x * x;
        break;
    case Length:
        pad.length = m_lengthOn ? x : 1.0f;
        break;
    default:
        if (row >= FirstSlot && row < Level) {
            // The quotient names the slot and the remainder the row inside it; the layers below
            // are split the same way.
            applySlot(p, (row - FirstSlot) / SlotRows, (row - FirstSlot) % SlotRows, x);
        } else if (row >= FirstLayer) {
            applyLayerRow(pad.layers[(row - FirstLayer) / LayerRows], (row - FirstLayer) % LayerRows, x);
        }
        break;
    }
    pad.changes.increment();
}

void DrumModule::applySlot(int p, int s, int row, float x)
{
    DrumSlot& slot = m_pads[std::size_t(p)]->slots[s];
    if (row == SlotOn) {
        slot.on = on(x);
    } else if (row == SlotType) {
        slot.params.setType(PerVoiceFxType(stepOf(slotRow(p, s, SlotType), x)));
        // The new type's coefficients from the slot's values as they are.
        for (int v = 0; v < 4; ++v)
            slot.params.setParameter(v, getParameter(slotRow(p, s, SlotFirstValue + v)));
    } else {
        slot.params.setParameter(row - SlotFirstValue, x);
    }
}

void DrumModule::applyLayerRow(DrumLayer& layer, int row, float x)
{
    switch (row) {
    case Start:
        layer.start = x;
        break;
    case StartVel:
        layer.startVel = x;
        break;
    case StartRnd:
        layer.startRandom = on(x);
        break;
    case End:
        layer.end = x;
        break;
    case Reverse:
        layer.reverse = on(x);
        break;
    case LayerPitch:
        layer.pitch = biSquared(x, kBiSquaredPitch);
        break;
    case PitchEnvDepth:
        // Twice the reach of the plain pitch row: 1.0 gives 2.7726 = 4 ln 2, four octaves up.
        layer.pitchEnvDepth = biSquared(x, kPitchEnvSpan);
        break;
    case PitchEnvVel:
        layer.pitchEnvVel = x;
        break;
    case LayerCutoff:
        // An offset around the pad's cutoff, at most a factor of about 44.7 (the root of 2000)
        // either way.
        layer.cutoff = kCutoffSpan * (x - 0.5f);
        break;
    case FiltEnvDepth:
        layer.filtEnvDepth = kCutoffSpan * (2.0f * x - 1.0f);
        break;
    case FiltEnvVel:
        layer.filtEnvVel = x;
        break;
    case FilterOn:
        layer.filterOn = on(x);
        break;
    case FilterMode:
        // Four modes on an even grid, halves rounding away from zero: 0.5 becomes 1.5 and so mode
        // 2. The clamp keeps the mode in range for values outside 0 ... 1.
        layer.filterMode = std::clamp(int(std::lround(3.0f * x)), 0, 3);
        break;
    case LayerLevel:
        // Unity is near 0.71, and 1.0 doubles the layer.
        layer.level = 2.0f * x * x;
        break;
    case LevelVel:
        layer.levelVel = 2.0f * x - 1.0f;
        break;
    case LayerPan:
        layer.pan = 2.0f * x - 1.0f;
        break;
    default:
        break;
    }
}

void DrumModule::currentRow(int index, ParameterDescriptor& row) const
{
    const Place place = placeOf(index);
    // Only a slot's value rows change their label, default and type with the slot's current
    // effect; the descriptor of any other row is left as it came.
    if (place.kind != Place::Pad || place.slot < 0 || place.within < SlotFirstValue)
        return;
    const PerVoiceFxParams& params = m_pads[std::size_t(place.pad)]->slots[place.slot].params;
    const PerVoiceFxParams::ParameterInfo info = params.parameterInfo(place.within - SlotFirstValue);
    row.label = info.label;
    row.defaultValue = info.defaultValue;
    row.type = info.type;
}

// ---------------------------------------------------------------------------
// MIDI (audio thread)

bool DrumModule::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    const int kind = event[0] & 0xF0;
    const int note = event[1];
    const int velocity = event[2];
    switch (kind) {
    // Three kinds of note-on; only 0x60 carries the extra per-note values. Velocity 0 counts as an
    // ordinary note-off for all three.
    case 0x10:
    case 0x60:
    case 0x90:
        if (velocity == 0) {
            noteOff(note, false);
            return true;
        }
        // noteOn indexes the pads and shifts the mask bit without testing again, so this range
        // check has to stay in front of it.
        if (note - m_baseKey < 0 || note - m_baseKey >= Pads)
            return false;
        return noteOn(event, kind == 0x60);
    case 0x80:
        // A note-off with the velocity byte 128 cuts the hit short.
        noteOff(note, velocity == 128);
        return true;
    case 0x30: {
        float bend;
        float semitones;
        // A full bend is an octave and the semitones come on top: a bend of 0.5 with 1 semitone
        // makes 7, scaled to the log unit of the pitch.
        if (k7ReadPitch(event, bend, semitones))
            m_bend = (bend * 12.0f + semitones) * DrumLayerVoice::Semitone;
        return true;
    }
    case 0xB0:
        // All sound off and all notes off are treated alike. Other controllers are accepted and
        // ignored.
        if (note == 120 || note == 123) {
            forEachVoice<DrumVoice>([](DrumVoice& v) { v.fadeFast(); });
        }
        return true;
    default:
        return false;
    }
}

// Expects a note inside the pad range. The result says whether the event was taken, not whether it
// sounds: a muted pad or a pool without a free voice still answers true.
bool DrumModule::noteOn(const uint8_t* event, bool values)
{
    const K7NoteHead head = k7ReadNote(event);
    const int note = head.key;
    const int p = note - m_baseKey;
    // Stored ahead of the mute and solo tests, so a silenced pad still reports that it was hit.
    m_lastPadHit.store(p, std::memory_order_relaxed);
    K7ParamNoteEvent extra;
    if (values) {
        std::memcpy(&extra, event, sizeof extra);
        // A negative value asks to skip the note.
        if (extra.lateness < 0.0f)
            return false;
    }
    const uint32_t bit = 1u << p;
    const uint32_t solo = m_soloMask.load(std::memory_order_relaxed);
    // Mute wins over solo, and one soloed pad silences all pads without a solo bit: with mask
    // 0100, pad 2 sounds and pad 0 doesn't.
    if ((m_muteMask.load(std::memory_order_relaxed) & bit) || (solo && !(solo & bit)))
        return true;
    const int velocity = head.velocity & 0x7F;
    light(p, velocity);

    DrumPad& pad = *m_pads[std::size_t(p)];
    // Makes room for the new hit by leaving at most poly - 1 voices of the note. With poly 3 the
    // first two voices visited stay (2 and 1 left) and the third fades; with poly 1 all of them
    // fade. Voices whose state is 0 or below don't count.
    int left = pad.poly;
    forEachVoice<DrumVoice>([&](DrumVoice& v) {
        if (v.note != note || v.state <= 0)
            return;
        if (--left <= 0)
            v.fadeFast();
    });

    K7Voice* record = startVoice(pad.group, nullptr);
    if (!record)
        return true;
    DrumVoice& v = *K7Voice::emplace<DrumVoice>(record);
    DrumNote n;
    n.velocity = velocity;
    float levelFactor = 1.0f;
    if (values) {
        n.hasValues = true;
        n.pitch = float(head.keyOffset) + head.pitchOffset;
        n.gain = head.gain;
        // Values that are not finite fall back to neutral ones: centre pan, open filter, full
        // decay. The rest are limited to 0 ... 1.
        n.pan = std::isfinite(extra.pan) ? std::clamp(extra.pan, 0.0f, 1.0f) : 0.5f;
        n.cutoff = std::isfinite(extra.filter) ? std::clamp(extra.filter, 0.0f, 1.0f) : 1.0f;
        // Negative values have returned above, but NaN passes that comparison and is caught here.
        n.reverse = std::isfinite(extra.lateness) ? extra.lateness : 0.0f;
        const float a = std::isfinite(extra.decay) ? std::clamp(extra.decay, 0.0f, 1.0f) : 1.0f;
        levelFactor = a * (a + 1.0f) / 2.0f;
    }
    n.random = m_random.nextUnipolar();
    v.start(n, levelFactor, context(), pad);
    // The pad number decides which renderPad call renders the voice; the note is what noteOff and
    // the poly count search by.
    v.pad = p;
    v.note = note;
    return true;
}

// Matches by note and not by pad, so a voice is still found if the base key has moved since it
// started.
void DrumModule::noteOff(int note, bool fast)
{
    forEachVoice<DrumVoice>([&](DrumVoice& v) {
        if (v.note != note)
            return;
        if (fast)
            v.fadeFast();
        else
            v.endHold();
    });
}

K7Voice* DrumModule::stealVoice(K7Voice* voice, float* out)
{
    return stealFading<DrumVoice>(voice, out, [](DrumVoice& v) { v.fadeFast(); });
}

// Velocity 1 ... 127 becomes 2 ... 9. Queries count the value down and show one less than they
// found, so even the softest hit shows once. Controller cells run through the pads' rows of four
// in reverse: pad 0 is cell 8, pad 11 is cell 3.
void DrumModule::light(int p, int velocity)
{
    const int value = velocity / 16 + 2;
    m_padLights[p].store(value, std::memory_order_relaxed);
    // Pads 12 ... 15 have no controller cell.
    if (p < 12)
        m_controllerLights[(p % 4) + 4 * (2 - p / 4)].store(value, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Rendering (audio thread)

void DrumModule::releaseOneSample()
{
    // Looks through the layers in turn and attends to at most one slot per render call, which
    // bounds the work in a block.
    const int layers = Pads * 2;
    for (int i = 0; i < layers; ++i) {
        const int n = (m_nextRelease + i) % layers;
        SampleMapSlot& slot = m_pads[std::size_t(n / 2)]->layers[n % 2].sample;
        if (!slot.hasReplaced())
            continue;
        // A replaced sample may still be read by a voice that started before the change; the
        // callback reports such an item as playing, so that it is kept.
        slot.dropUnplayed([&](const K7ContentItem* item) {
            bool plays = false;
            forEachVoice<DrumVoice>([&](DrumVoice& v) {
                for (const DrumLayerVoice& l : v.layers)
                    plays = plays || static_cast<const K7ContentItem*>(l.sample()) == item;
            });
            return plays;
        });
        // The search moves on even if nothing could be dropped, so one long-playing sample doesn't
        // hold up the other layers.
        m_nextRelease = (n + 1) % layers;
        return;
    }
}

bool DrumModule::render(const Block& block)
{
    releaseOneSample();
    // Taken and cleared in one step, so an audition plays once. The note sits above bit 8 and the
    // velocity below: 9316 is note 36, velocity 100.
    if (const int32_t word = m_pendingAudition.exchange(0, std::memory_order_relaxed)) {
        const uint8_t event[32] = {0x90, uint8_t((word >> 8) & 0x7F), uint8_t(word & 0x7F)};
        receiveMidi(event);
    }
    // A block longer than the prepared size is rendered in pieces of this length. prepare() keeps
    // it above 0, without which the loop would not advance.
    const int capacity = int(m_mix.size() / 2);
    const DrumContext c = context();
    bool audible = false;
    for (int from = 0; from < block.frames; from += capacity) {
        const int frames = std::min(capacity, block.frames - from);
        for (int p = 0; p < Pads; ++p)
            renderPad(p, c, block, from, frames, audible);
    }
    return audible;
}

// A snapshot of the kit-wide values, taken once per render call and once per note, so all pads of
// a block work on the same figures.
DrumContext DrumModule::context() const
{
    DrumContext c;
    c.rate = sampleRate();
    c.globalPitch = m_globalPitch;
    c.globalCutoff = m_globalCutoff;
    c.globalDecay = m_globalDecay;
    c.bend = m_bend;
    c.releaseBase = -32000.0f / c.rate;
    c.cutoffGlide = 1024.0f / c.rate;
    c.lengthOn = m_lengthOn;
    return c;
}

// Order matters here: voices add into the mix buffer, the slots process it in place, the sends tap
// it after the slots but before the pad level, and the output loop clears it. `audible` is only
// ever raised, since all pads share it.
void DrumModule::renderPad(int p, const DrumContext& c, const Block& block, int from, int frames, bool& audible)
{
    DrumPad& pad = *m_pads[std::size_t(p)];
    float* mix = m_mix.data();

    const bool monitored = m_editor[0].load(std::memory_order_relaxed) == p;
    float positions[2] = {-1.0f, -1.0f};
    renderVoices<DrumVoice>([&](DrumVoice& d) {
        // Voices of other pads are passed over and answered with true, so that they go on.
        if (d.pad != p)
            return true;
        // Every rendered voice winds the tail up to its full length again.
        pad.activity = m_tail;
        const bool sounding = d.render(mix, frames, c, pad);
        if (monitored) {
            for (int l = 0; l < 2; ++l) {
                const float at = d.layers[l].position();
                // Of several voices the smallest position above 0 is shown: 0.6 and 0.2 give 0.2.
                // Without one the layer stays at -1.
                if (at > 0.0f && (positions[l] < 0.0f || at < positions[l]))
                    positions[l] = at;
            }
        }
        return sounding;
    });
    if (monitored) {
        m_positions[0].store(positions[0], std::memory_order_relaxed);
        m_positions[1].store(positions[1], std::memory_order_relaxed);
    }

    const K7PatchState* state = m_patchState;
    const bool sendsOn = !state || on(state->partSends);
    const bool outputsOn = !state || on(state->partOutputs);
    // Nothing sounds and nothing was written to the mix buffer, so the gains can jump without a
    // click and the buffer needs no clearing.
    if (pad.activity == 0) {
        pad.currentLevel = outputsOn ? pad.level.get() : 0.0f;
        for (int s = 0; s < 2; ++s)
            pad.currentSend[s] = sendsOn ? pad.send[s].get() : 0.0f;
        return;
    }
    // At 48000 Hz the tail is 24000 frames, so blocks of 512 keep the pad going for 47 blocks,
    // counting the last one with a voice in it.
    pad.activity = std::max(0, pad.activity - frames);

    for (DrumSlot& slot : pad.slots) {
        if (slot.params.type() != PerVoiceFxType::None && slot.on) {
            slot.running = true;
            slot.state.process(mix, frames);
        } else if (slot.running) {
            // Reset once on being switched off, so the slot doesn't bring back old sound when it
            // is switched on again.
            slot.running = false;
            slot.state.reset(&slot.params);
        }
    }

    K7StreamManager* streams = m_patch ? m_patch->streamManager() : nullptr;
    for (int s = 0; s < 2; ++s) {
        const float target = sendsOn ? pad.send[s].get() : 0.0f;
        float current = settle(pad.currentSend[s], target);
        // A send that is closed and has finished its ramp costs nothing more; one still closing
        // goes on until it settles.
        if (target <= 0.0f && current == target) {
            pad.currentSend[s] = current;
            continue;
        }
        float** bus = streams ? streams->bus(s, 2) : nullptr;
        for (int i = 0; i < frames; ++i) {
            // Advances even without a bus, so the gain is where it should be once one appears.
            // With a step of 32 / 48000 about 63% of the way is covered in 1500 frames.
            current += (target - current) * m_rampStep;
            if (bus && bus[0] && bus[1]) {
                // Buses and separate outputs are indexed from the start of the stream's buffers,
                // hence block.offset; block.left and block.right are used without it.
                bus[0][block.offset + from + i] += mix[2 * i] * current;
                bus[1][block.offset + from + i] += mix[2 * i + 1] * current;
            }
        }
        pad.currentSend[s] = settle(current, target);
    }

    const int output = pad.output;
    float* left = block.left + from;
    float* right = block.right + from;
    if (output > 0) {
        float** pair = streams ? streams->outputBuffers(output, 2) : nullptr;
        if (pair && pair[0] && pair[1]) {
            left = pair[0] + block.offset + from;
            right = pair[1] + block.offset + from;
        } else {
            // Without buffers for its output the pad is not heard, but the loop below still moves
            // the gain and clears the mix.
            left = right = nullptr;
        }
    } else {
        // Only pads on the main output count, since only they write to the block's own buffers.
        audible = true;
    }
    // The patch's switch for separate outputs doesn't affect a pad on the main output.
    const float target = output == 0 || outputsOn ? pad.level.get() : 0.0f;
    float current = settle(pad.currentLevel, target);
    for (int i = 0; i < frames; ++i) {
        if (current != target)
            current += (target - current) * m_rampStep;
        if (left) {
            left[i] += mix[2 * i] * current;
            right[i] += mix[2 * i + 1] * current;
        }
        // The next pad adds into the same buffer and would otherwise repeat this one's sound.
        mix[2 * i] = 0.0f;
        mix[2 * i + 1] = 0.0f;
    }
    pad.currentLevel = settle(current, target);
}

// ---------------------------------------------------------------------------
// Data (control thread)

bool DrumModule::setData(int id, const void* data, int length)
{
    const uint32_t code = uint32_t(id);
    switch (id) {
    case Audition:
        if (!data || length < 4)
            return false;
        {
            uint8_t bytes[4];
            std::memcpy(bytes, data, 4);
            int32_t expected = 0;
            // Stored only when no audition is waiting, so of several sent before the next block
            // the first one plays. render() unpacks the same layout.
            m_pendingAudition.compare_exchange_strong(expected, int32_t(bytes[1]) * 256 + bytes[2],
                                                      std::memory_order_relaxed);
            // The patch gets the event in any case, under its own leading byte, whether or not the
            // audition was stored.
            bytes[0] = 0x70;
            if (m_patch)
                m_patch->setData(K7Patch::QueueEvent, bytes, 4);
        }
        return true;
    case FillSlotValues:
        return fillSlotValues(data, length);
    case ResetKit:
        resetKit();
        return true;
    case MonitoredPad:
    case EditorValue19:
    case EditorValue20:
        if (!data || length < 4)
            return false;
        {
            int32_t v;
            std::memcpy(&v, data, 4);
            // Relies on the three ids being consecutive. The first word is the pad whose positions
            // renderPad reports.
            m_editor[id - MonitoredPad].store(v, std::memory_order_relaxed);
        }
        return true;
    default:
        break;
    }
    if (code == qvFourCC("K7ps")) {
        if (!data || length != int(sizeof(K7PatchState)))
            return false;
        // The pointer is kept, not a copy: the caller's record must stay alive while the module
        // uses it, and later changes to it take effect in the next block.
        m_patchState = static_cast<const K7PatchState*>(data);
        return true;
    }
    if (code == qvFourCC("PADs")) {
        // Clears the pad lights only; the controller's fade out by themselves as they are queried.
        for (auto& l : m_padLights)
            l.store(0, std::memory_order_relaxed);
        return true;
    }
    return DrumKitData::handles(id) && m_kit.set(id, data, length);
}

bool DrumModule::fillSlotValues(const void* data, int length)
{
    if (!data || length < int(sizeof(SlotValuesRequest)))
        return false;
    SlotValuesRequest r;
    std::memcpy(&r, data, sizeof r);
    // The array is the caller's: nothing is written unless pad, slot and
    // count name a slot's values.
    if (r.pad < 0 || r.pad >= Pads || r.slot < 0 || r.slot >= SlotCount || !r.values || r.count < 0
        || r.count > SlotValues)
        return false;
    std::fill(r.values, r.values + r.count, 0.5f);
    return true;
}

void DrumModule::resetKit()
{
    const std::vector<ParameterDescriptor>& rows = drumrows::table();
    // Starts at the first pad row, so the kit-wide parameters before it keep their values.
    for (int i = FirstPadRow; i < AutomatableCount; ++i)
        setParameter(i, rows[std::size_t(i)].defaultValue);
    m_kit.clear();
}

// Each query is one step of the fade: a value of 8 answers 7 and leaves 7 behind, and 1 answers 0.
// If a new hit is stored between the load and the exchange, the exchange fails, reloads and tries
// again, so the hit isn't lost.
const void* DrumModule::lightsAnswer(std::atomic<int32_t>* lights, int& length)
{
    for (int i = 0; i < LightCount; ++i) {
        int32_t v = lights[i].load(std::memory_order_relaxed);
        // A hit fades over the queries that follow it.
        while (v > 0 && !lights[i].compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
        }
        m_lightAnswer[i] = std::max(0, v - 1);
    }
    length = int(sizeof m_lightAnswer);
    return m_lightAnswer;
}

const void* DrumModule::getSavedData(int id, int& length)
{
    // A view is saved as its plain record, because the live answer contains a pointer that means
    // nothing outside the running program.
    if (const void* record = m_kit.savedView(id, length))
        return record;
    return getData(id, length);
}

const void* DrumModule::getData(int id, int& length)
{
    length = 0;
    const uint32_t code = uint32_t(id);
    switch (id) {
    case LastPadHit:
        // Swapped for -1, so each hit is reported once.
        m_answerWord = m_lastPadHit.exchange(-1, std::memory_order_relaxed);
        length = 4;
        return &m_answerWord;
    case MonitoredPad:
    case EditorValue19:
    case EditorValue20:
        m_answerWord = m_editor[id - MonitoredPad].load(std::memory_order_relaxed);
        length = 4;
        return &m_answerWord;
    case EditorConstant:
        m_answerFloat = 10.0f;
        length = 4;
        return &m_answerFloat;
    case MonitoredPositions:
        m_positionAnswer[0] = m_positions[0].load(std::memory_order_relaxed);
        m_positionAnswer[1] = m_positions[1].load(std::memory_order_relaxed);
        length = int(sizeof m_positionAnswer);
        return m_positionAnswer;
    default:
        break;
    }
    if (code == qvFourCC("CADi")) {
        length = int(sizeof kLayout);
        return kLayout;
    }
    if (code == qvFourCC("CADs"))
        return lightsAnswer(m_controllerLights, length);
    if (code == qvFourCC("PADs"))
        return lightsAnswer(m_padLights, length);
    if (code == qvFourCC("rand")) {
        length = int(sizeof(DrumModuleRandomizer));
        // Hands out the object itself, which the module goes on owning.
        return m_randomizer.get();
    }
    return DrumKitData::handles(id) ? m_kit.get(id, length) : nullptr;
}
