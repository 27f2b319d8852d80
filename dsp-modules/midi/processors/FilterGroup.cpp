/*
 * Lets notes through to the nested parts, reshaped, while the active ones of three measured
 * conditions are above 0, and runs what those parts play through an output stage of its own. An
 * event enters receive, which classifies it, lets the conditions measure it, updates the tracked
 * and held notes, and then has generate build the notes to send. Conditions thus see the state
 * before the event, generated notes the state after it. Levels last from one event to the next, so
 * a wheel moved earlier still counts. render feeds events of its own into the same path before the
 * nested parts play.
 */
#include "processors/FilterGroup.h"

#include "processors/MidiProcessing.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModulationTypes.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/K7PatchState.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using filtergroup::Condition;
using filtergroup::Quantity;

namespace {

// Events the group makes for itself in pollPatchState. They carry no value: measure reads the knob
// or keyswitch from the patch state when one arrives.
constexpr uint8_t kKnobEvent = 0x50;
constexpr uint8_t kKeyswitchEvent = 0x51;
// Per-key timers stop counting here (seconds).
constexpr double kTimerLimit = 50.0;
// Bit 0x20 of the caller's flags is passed on to the nested parts.
constexpr unsigned kPassedFlag = 0x20;
constexpr unsigned kLayoutBits = 0xF00000;

const qvParameterTypeString kConditionType(
    "Key|Velocity|ModWheel|Sustain Pedal|Soft Pedal|Playing Speed|Legato Interval|Held Notes|Random Value"
    "|Smart Knob 1|Smart Knob 2|Smart Knob 3|Smart Knob 4|Smart Knob 5|Smart Knob 6|Keyswitch");
const qvParameterTypeString kTriggerType("Note On|Note Off|Key Up|Condition A True");
const qvParameterTypeString kVelocitySourceType("Note-on|Note-off");
const qvParameterTypeExp kSecondsType(0.01f, 100.0f, "s", "%.2f");
const qvParameterTypeString kBendOverrideType(
    "-|0|1|2|3|4|5|6|7|8|9|10|11|12|13|14|15|16|17|18|19|20|21|22|23|24");
const qvParameterTypeInt kCustomCCType(0, 127, nullptr, nullptr);
// How each quantity's bounds are shown.
const qvParameterTypeInt kValue127Type(0, 127, nullptr, nullptr);
const qvParameterTypeInt kIntervalType(-24, 24, nullptr, nullptr);
const qvParameterTypeInt kHeldNotesType(0, 10, nullptr, nullptr);
const qvParameterTypeInt kKeyswitchBoundType(1, 32, nullptr, nullptr);

const qvParameterType* boundDisplay(Quantity q)
{
    switch (q) {
    case Quantity::Key: return &k7types::note;
    case Quantity::Velocity:
    case Quantity::ModWheel:
    case Quantity::SustainPedal:
    case Quantity::SoftPedal: return &kValue127Type;
    case Quantity::PlayingSpeed: return &kSecondsType;
    case Quantity::LegatoInterval: return &kIntervalType;
    case Quantity::HeldNotes: return &kHeldNotesType;
    case Quantity::Keyswitch: return &kKeyswitchBoundType;
    default: return &k7types::percent;
    }
}

#define FG_ROW(i, id, def, label, type) {i, id, ParameterDescriptor::Ordinary, def, label, type, nullptr, 0}
// c counts the conditions from 0 and places the rows, seven to a condition from row 1 on; n counts
// from 1 and goes into the ids. Row 9 is thus 2 + 7 * 1, "RangeLow2".
#define FG_CONDITION(c, n, letter, type, active, cc)                                                    \
    FG_ROW(1 + 7 * c, "Condition" #n, type, "Condition " letter, &kConditionType),                   \
        FG_ROW(2 + 7 * c, "RangeLow" #n, 0.0f, "Range " letter " Low", &k7types::percent),           \
        FG_ROW(3 + 7 * c, "RangeHigh" #n, 1.0f, "Range " letter " High", &k7types::percent),         \
        FG_ROW(4 + 7 * c, "FadeLow" #n, 0.0f, "Range " letter " Fade Low", &k7types::percent),       \
        FG_ROW(5 + 7 * c, "FadeHigh" #n, 0.0f, "Range " letter " Fade High", &k7types::percent),     \
        FG_ROW(6 + 7 * c, "Active" #n, active, "Range " letter " Active", &k7types::onOff),          \
        FG_ROW(7 + 7 * c, "CustomCC" #n, cc, "Range " letter " MIDI CC", &kCustomCCType)
#define FG_SEND(i, n)                                                                   \
    FG_ROW(i, "Send" #n "On", 0.0f, "Send " #n, &k7types::onOff),                       \
        FG_ROW(i + 1, "Send" #n "Pre", 0.0f, "Send " #n " Pre", &k7types::onOff),       \
        FG_ROW(i + 2, "Send" #n "Level", 0.0f, "Send " #n " Level", &k7types::sendLevel)

// Kept in the order of the parameter numbers, because m_rows is indexed by them. applyImport and
// applyParameter also rely on runs of neighbours: Octave to BendRangeDown, and Level to the last
// send.
const ParameterDescriptor kFilterGroupTable[] = {
    FG_ROW(0, "Filtering", 0.0f, "Filtering Active", &k7types::onOff),
    FG_CONDITION(0, 1, "A", 0.0f, 1.0f, 0.127f),
    FG_CONDITION(1, 2, "B", 0.07f, 1.0f, 0.15f),
    FG_CONDITION(2, 3, "C", 0.0f, 0.0f, 0.537f),
    FG_ROW(22, "SendNoteOn", 0.0f, "Trigger On", &kTriggerType),
    FG_ROW(23, "NoteOnVelocity", 0.0f, "Velocity Source", &kVelocitySourceType),
    FG_ROW(24, "HoldTimeToLevel", 1.0f, "Level Decay", &kSecondsType),
    FG_ROW(25, "HoldTimeToVelocity", 1.0f, "Velocity Decay", &kSecondsType),
    FG_ROW(26, "HoldTimeKeytrack", 0.0f, "Decay Keytrack", &k7types::percent),
    FG_ROW(27, "Octave", 0.5f, "Octave", &k7types::octave),
    FG_ROW(28, "Transpose", 0.5f, "Semi", &k7types::semitones12),
    FG_ROW(29, "FineTune", 0.5f, "Fine Tune", &k7types::fineTune),
    FG_ROW(30, "BendRangeUp", 0.0f, "Pitch Bend Up", &kBendOverrideType),
    FG_ROW(31, "BendRangeDown", 0.0f, "Pitch Bend Down", &kBendOverrideType),
    FG_ROW(32, "Level", 0.5f, "Level", &k7types::level12dB),
    FG_ROW(33, "Pan", 0.5f, "Pan", &k7types::pan),
    FG_ROW(34, "OutputBus", 0.0f, "Output", &k7types::groupOutputBus),
    FG_SEND(35, 1),
    FG_SEND(38, 2),
    FG_SEND(41, 3),
    FG_SEND(44, 4),
};
static_assert(sizeof(kFilterGroupTable) / sizeof(kFilterGroupTable[0]) == FilterGroup::ParameterCount,
              "one row per parameter");

#undef FG_SEND
#undef FG_CONDITION
#undef FG_ROW

Quantity quantityOfStep(int step)
{
    return Quantity(std::clamp(step, 0, filtergroup::QuantityCount - 1));
}

} // namespace

FilterGroup::FilterGroup(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
{
    // The instance needs its own rows, since updateRows changes the type of the range rows to suit
    // its conditions.
    std::copy(std::begin(kFilterGroupTable), std::end(kFilterGroupTable), m_rows);
    initParameters(m_rows, ParameterCount, ParameterCount);
    // -1 lies outside the reported 0..1 and stands for nothing measured yet.
    for (int c = 0; c < Conditions; ++c)
        m_shownValue[c].store(-1.0f, std::memory_order_relaxed);
    // A key never struck counts as struck long ago, which a playing-speed condition reads as slow
    // playing.
    std::fill(std::begin(m_keyTimers), std::end(m_keyTimers), kTimerLimit);
    if (K7Patch* p = patch())
        m_state.store(p->patchState(), std::memory_order_relaxed);
}

FilterGroup::~FilterGroup() = default;

// ---------------------------------------------------------------------------
// Control thread

const ParameterDescriptor* FilterGroup::getParameterDescriptor(int index) const
{
    if (index < 0 || index >= ParameterCount)
        return K7MidiPart::getParameterDescriptor(index);
    updateRows(index);
    return &m_rows[index];
}

// A range row is shown in the units of its condition's current quantity, so the type is looked up
// at each request and a changed quantity shows at the next one.
void FilterGroup::updateRows(int index) const
{
    if (index < FirstCondition || index >= FirstCondition + Conditions * ConditionRows)
        return;
    const int c = (index - FirstCondition) / ConditionRows;
    const int row = (index - FirstCondition) % ConditionRows;
    if (row == Type) {
        m_rows[index].type = &kConditionType;
    } else if (row == RangeLow || row == RangeHigh) {
        const Quantity q = quantityOfStep(kConditionType.toStep(getParameter(conditionParameter(c, Type))));
        m_rows[index].type = boundDisplay(q);
    }
}

const void* FilterGroup::getData(int id, int& length)
{
    if (id == CurrentValuesData) {
        for (int c = 0; c < Conditions; ++c)
            m_valuesAnswer[c] = m_shownValue[c].load(std::memory_order_relaxed);
        length = int(sizeof m_valuesAnswer);
        return m_valuesAnswer;
    }
    return K7MidiPart::getData(id, length);
}

bool FilterGroup::handleData(int id, const void* data, int length)
{
    if (uint32_t(id) == qvFourCC("K7ps")) {
        if (!data || length < int(sizeof(K7PatchState)))
            return false;
        auto* state = static_cast<K7PatchState*>(const_cast<void*>(data));
        // The pointer is kept, not the contents: the record must live as long as the group uses
        // it. The release store pairs with the acquire loads on the audio thread.
        m_state.store(state, std::memory_order_release);
        m_output.setParameter(K7SendAndOutput::SendsEnabled, state->partSends);
        m_output.setParameter(K7SendAndOutput::OutputsEnabled, state->partOutputs);
        m_output.setParameter(K7SendAndOutput::PartLevelGain, state->levelGain);
        m_output.setParameter(K7SendAndOutput::MasterGain, state->masterGain);
        return true;
    }
    if (id == ImportData || uint32_t(id) == qvFourCC("reci")) {
        // Only a patch handed over in-process: a message of exactly this
        // form, never the bytes of a data row (the group has none).
        if (!data || length != int(sizeof(ImportSource)))
            return false;
        // A module that is not a patch fails the cast and is refused before its parameters are
        // read by a patch's numbers.
        const auto* source = dynamic_cast<const K7Patch*>(static_cast<const ImportSource*>(data)->module);
        if (!source)
            return false;
        // The patch is read here, on the control thread, and the values go over as one block,
        // which render applies at the start of a later call. Their order is the one applyImport
        // writes them in: six from Octave on, fifteen from Level on.
        auto values = std::make_unique<ImportValues>();
        for (int i = 0; i < 6; ++i)
            values->six[i] = source->getParameter(22 + i);
        for (int i = 0; i < 15; ++i)
            values->fifteen[i] = source->getParameter(3 + i);
        // The patch's own output goes to its bus; the group's to the patch.
        values->fifteen[2] = 0.0f;
        for (int i = 0; i < 4; ++i) {
            values->keyZone[i] = source->getParameter(28 + i);
            values->velocityZone[i] = source->getParameter(32 + i);
        }
        m_imports.publish(std::move(values));
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Audio thread: settings

void FilterGroup::applyParameter(int index, float value)
{
    if (index >= FirstCondition && index < FirstCondition + Conditions * ConditionRows) {
        Condition& c = m_conditions[(index - FirstCondition) / ConditionRows];
        switch (ConditionRow((index - FirstCondition) % ConditionRows)) {
        case Type:
            c.type = quantityOfStep(kConditionType.toStep(value));
            recomputeSpeedSwitches();
            // A new type needs its level measured afresh. A controller type gets that by having
            // the stored controller value played again in the next block; other types wait for
            // their next event.
            markController(c.type);
            break;
        case RangeLow:
            c.setLow(value);
            break;
        case RangeHigh:
            c.setHigh(value);
            break;
        case FadeLow:
            c.setFadeLow(value);
            break;
        case FadeHigh:
            c.setFadeHigh(value);
            break;
        case Active:
            c.active = value > 0.5f;
            recomputeSpeedSwitches();
            markController(c.type);
            break;
        case CustomCC:
            c.controller = kCustomCCType.toStep(value);
            markController(c.type);
            break;
        default:
            break;
        }
        return;
    }
    switch (index) {
    case Filtering: {
        const bool was = m_filtering;
        m_filtering = value > 0.5f;
        // Switching on, not merely being on, replays the stored controller values, so that
        // conditions on the wheel and the pedals have a level to work with.
        if (m_filtering && !was) {
            for (const Condition& c : m_conditions)
                markController(c.type);
        }
        break;
    }
    case SendNoteOn:
        m_trigger = Trigger(std::clamp(kTriggerType.toStep(value), 0, 3));
        break;
    case NoteOnVelocity:
        m_velocitySource = VelocitySource(std::clamp(kVelocitySourceType.toStep(value), 0, 1));
        break;
    case HoldTimeToLevel:
        m_levelDecay = kSecondsType.toValue(value);
        break;
    case HoldTimeToVelocity:
        m_velocityDecay = kSecondsType.toValue(value);
        break;
    case HoldTimeKeytrack:
        m_keytrack = value;
        break;
    case Octave:
    case Transpose:
        // Both rows make one offset, so both are read again whichever changed: octave 1 and -5
        // semitones give 7.
        m_transposition = 12 * k7types::octave.toStep(getParameter(Octave))
                          + k7types::semitones12.toStep(getParameter(Transpose));
        break;
    case FineTune:
        m_fineTune = k7types::fineTune.toValue(value) * 0.01f;
        // Fine tune and both bend ranges travel in pitch events, so a change must send one even
        // while the wheel rests.
        m_resendPitch = true;
        break;
    case BendRangeUp:
        m_bendUpOverride = kBendOverrideType.toStep(value);
        m_resendPitch = true;
        break;
    case BendRangeDown:
        m_bendDownOverride = kBendOverrideType.toStep(value);
        m_resendPitch = true;
        break;
    case Level:
        // 0.5 is unity, 1.0 four times (+12 dB).
        m_output.setParameter(K7SendAndOutput::Level, 4.0f * value * value);
        break;
    case Pan:
        m_output.setParameter(K7SendAndOutput::Pan, value);
        break;
    case OutputBus:
        // Step 0 mixes into the caller's buffers; for any other step render hands the output stage
        // no buffers to mix into.
        m_toPatch = k7types::groupOutputBus.toStep(value) == 0;
        m_output.setParameter(K7SendAndOutput::OutputBus, value);
        break;
    default:
        // The output stage's numbers are these rows counted from Level: Send1On, row 35, becomes
        // 35 - 32 = 3.
        if (index >= Send1On && index < ParameterCount)
            m_output.setParameter(index - Level, value);
        break;
    }
}

void FilterGroup::markController(Quantity type)
{
    if (type == Quantity::ModWheel)
        m_resend[ModWheelValue] = true;
    else if (type == Quantity::SustainPedal)
        m_resend[SustainValue] = true;
    else if (type == Quantity::SoftPedal)
        m_resend[SoftPedalValue] = true;
}

// The timers run as soon as a condition measures playing speed, even an inactive one, so that
// switching it on finds them running; the refresh in each block is needed only for an active one.
void FilterGroup::recomputeSpeedSwitches()
{
    m_speedTracking = false;
    m_speedRefresh = false;
    for (const Condition& c : m_conditions) {
        if (c.type != Quantity::PlayingSpeed)
            continue;
        m_speedTracking = true;
        if (c.active)
            m_speedRefresh = true;
    }
}

void FilterGroup::onPrepare()
{
    const qvStreamInfo* info = streamInfo();
    const double rate = info && info->getSampleRate() > 0.0f ? info->getSampleRate() : 44100.0;
    const int block = info && info->getBlockSize() > 0 ? info->getBlockSize() : 1024;
    m_secondsPerSample = 1.0 / rate;
    for (std::atomic<float>& shown : m_shownValue)
        shown.store(-1.0f, std::memory_order_relaxed);
    m_capacity = block;
    for (int c = 0; c < 8; ++c) {
        m_buffers[c].assign(std::size_t(block), 0.0f);
        m_pointers[c] = m_buffers[c].data();
    }
    // Gains move a 32-sample step per sample, or across one block when a
    // block is shorter than 32 samples per second of audio.
    const float step = 32.0 * block > rate ? 1.0f / float(block) : float(32.0 * m_secondsPerSample);
    K7Patch* p = patch();
    K7PatchState* state = m_state.load(std::memory_order_acquire);
    m_output.prepare(p ? p->streamManager() : nullptr, step, state ? &state->partOutputUsed : nullptr);
    m_held.clear();
    m_heldBack.clear();
}

void FilterGroup::applyImport(const ImportValues& values)
{
    K7Patch* p = patch();
    const K7PartEntry* self = entry();
    K7PartRecord* record = self ? self->record : nullptr;
    if (!p || !record)
        return;
    // Filtering is first switched off, and then on again only by a zone that limits something, so
    // importing two whole ranges leaves the group open.
    auto set = [&](int parameter, float value) { p->setPartParameter(record, parameter, value); };
    set(Filtering, 0.0f);
    for (int i = 0; i < 6; ++i)
        set(Octave + i, values.six[i]);
    for (int i = 0; i < 15; ++i)
        set(Level + i, values.fifteen[i]);
    // A zone of {0, 0, 1, 0} is the whole range: no condition.
    auto wholeRange = [](const float* zone) {
        return zone[0] == 0.0f && zone[1] == 0.0f && zone[2] == 1.0f && zone[3] == 0.0f;
    };
    // Each zone holds low, fade low, high and fade high, in that order. The key zone becomes
    // condition A and the velocity zone condition B; condition C stays as it is, and so do the
    // other rows of a condition whose zone is the whole range.
    const float* keyZone = values.keyZone;
    const float* velocityZone = values.velocityZone;
    if (wholeRange(keyZone)) {
        set(conditionParameter(0, Active), 0.0f);
    } else {
        set(Filtering, 1.0f);
        set(conditionParameter(0, Active), 1.0f);
        set(conditionParameter(0, Type), 0.0f);
        set(conditionParameter(0, RangeLow), keyZone[0]);
        set(conditionParameter(0, RangeHigh), keyZone[2]);
        set(conditionParameter(0, FadeLow), keyZone[1]);
        set(conditionParameter(0, FadeHigh), keyZone[3]);
    }
    if (wholeRange(velocityZone)) {
        set(conditionParameter(1, Active), 0.0f);
    } else {
        set(Filtering, 1.0f);
        set(conditionParameter(1, Type), kConditionType.fromStep(int(Quantity::Velocity)));
        set(conditionParameter(1, Active), 1.0f);
        set(conditionParameter(1, RangeLow), velocityZone[0]);
        set(conditionParameter(1, RangeHigh), velocityZone[2]);
        set(conditionParameter(1, FadeLow), velocityZone[1]);
        set(conditionParameter(1, FadeHigh), velocityZone[3]);
    }
}

// ---------------------------------------------------------------------------
// Audio thread: MIDI

bool FilterGroup::handleMidi(const uint8_t* event)
{
    return receive(event);
}

bool FilterGroup::receive(const uint8_t* event)
{
    // Releases that wait for the sustain pedal, or that Key Up mode cannot
    // match to a note it struck.
    if ((m_trigger == Trigger::NoteOff || m_trigger == Trigger::KeyUp) && midibyte::isNoteOff(event)) {
        const int key = event[1];
        // A release of an untracked key has no note to answer. The conditions are still measured,
        // so that their levels and shown values follow, but the event goes no further.
        if (m_trigger == Trigger::KeyUp && trackedIndex(key) < 0) {
            const Classified e = classify(event);
            float g = 1.0f;
            for (int c = 0; c < Conditions; ++c)
                evaluate(c, e, g);
            return false;
        }
        // The pedal is down, so the key is only noted; bookkeeping sends the release through
        // receive again when the pedal comes up.
        if (m_trigger == Trigger::NoteOff && m_sustain) {
            const Classified e = classify(event);
            float g = 1.0f;
            for (int c = 0; c < Conditions; ++c)
                evaluate(c, e, g);
            m_heldBack.add(key);
            return true;
        }
    }
    // Taken before the conditions are measured, so that generate can tell condition A becoming 1
    // from its staying 1.
    const float previousA = m_conditions[0].level;
    if (event[0] == uint8_t(K7MidiKind::Pitch))
        std::memcpy(m_lastPitch, event, sizeof m_lastPitch);
    if (!m_filtering) {
        passOn(event);
        return true;
    }
    const Classified e = classify(event);
    // g collects the levels of only those conditions that this event measures; for the gain of a
    // new note generate uses levelsProduct, over all active ones.
    float g = 1.0f;
    for (int c = 0; c < Conditions; ++c)
        evaluate(c, e, g);
    if (e.passedOn)
        passOn(event);
    // Must follow the conditions and precede generate: a held-notes or playing-speed condition has
    // to see the state without this note, while generate needs the note tracked.
    const bool releaseFound = bookkeeping(e, g);

    int result = -1;
    if (allActiveAbove0()) {
        // generate returns how many more notes follow, 0 for the last and -1 for none. Only
        // Condition A True makes several: with three tracked notes the calls return 2, 1 and 0.
        result = generate(0, e, releaseFound, previousA);
        for (int i = 1; result >= 0; ++i) {
            if (m_generated.gain > 0.0f)
                send(reinterpret_cast<const uint8_t*>(&m_generated));
            if (result < 1)
                return true;
            result = generate(i, e, releaseFound, previousA);
        }
    }
    // The note-off goes out even when a condition has closed by now; otherwise a note started
    // while it was open could hang.
    if (m_trigger == Trigger::NoteOn && e.kind == EventKind::NoteOff) {
        const K7EngineEvent off(midibyte::NoteOff, uint8_t(e.first), uint8_t(e.second));
        send(off.bytes);
    }
    return true;
}

FilterGroup::Classified FilterGroup::classify(const uint8_t* event)
{
    Classified e;
    const uint8_t status = event[0];
    if (status == uint8_t(K7MidiKind::Note)) {
        e = {EventKind::NoteOn, event[1], event[2], event, false};
    } else if (status == midibyte::NoteOn && event[2] > 0) {
        e = {EventKind::NoteOn, event[1], event[2], nullptr, false};
    } else if (status == midibyte::NoteOn || status == midibyte::NoteOff) {
        // A note-on with velocity 0 is a release, and its release velocity counts as 0, which
        // releaseValues takes for none given.
        e = {EventKind::NoteOff, event[1], status == midibyte::NoteOn ? 0 : event[2], nullptr, false};
    } else if (status == midibyte::Controller) {
        e.first = event[2];
        e.controller = event[1];
        switch (event[1]) {
        case midibyte::ModWheel:
            e.kind = EventKind::ModWheel;
            m_storedValue[ModWheelValue] = event[2];
            break;
        case midibyte::Sustain:
            e.kind = EventKind::Sustain;
            m_storedValue[SustainValue] = event[2];
            break;
        case midibyte::SoftPedal:
            e.kind = EventKind::SoftPedal;
            m_storedValue[SoftPedalValue] = event[2];
            break;
        default:
            break;
        }
    } else if (status == kKnobEvent) {
        e = {EventKind::Knob, 0, 0, nullptr, false};
    } else if (status == kKeyswitchEvent) {
        e = {EventKind::Keyswitch, 0, 0, nullptr, false};
    }
    return e;
}

// Returns whether this event tells something new about the quantity, with the measured value in x.
// On false the condition keeps its level, except where the level is set here directly.
bool FilterGroup::measure(Condition& c, const Classified& e, double& x)
{
    const bool noteOn = e.kind == EventKind::NoteOn;
    switch (c.type) {
    case Quantity::Key:
        x = e.first;
        return noteOn || e.kind == EventKind::NoteOff;
    case Quantity::Velocity:
        x = e.second;
        return noteOn;
    case Quantity::ModWheel:
        x = e.first;
        return e.kind == EventKind::ModWheel;
    case Quantity::SustainPedal:
        x = e.first;
        return e.kind == EventKind::Sustain;
    case Quantity::SoftPedal:
        x = e.first;
        return e.kind == EventKind::SoftPedal;
    case Quantity::PlayingSpeed: {
        // Remembers the key so that later events of other kinds measure its timer too. On a
        // note-on the timer still holds the time since the key's previous strike, since
        // bookkeeping sets it to 0 afterwards.
        if ((noteOn || e.kind == EventKind::NoteOff) && e.first < 128)
            c.lastKey = e.first;
        if (c.lastKey < 0) {
            x = kTimerLimit;
            return true;
        }
        double& timer = m_keyTimers[c.lastKey];
        timer = std::min(timer, kTimerLimit);
        x = timer;
        return true;
    }
    case Quantity::LegatoInterval:
        if (!noteOn)
            return false;
        // With no note to measure from, or the same key again, there is no interval, so the
        // condition is closed without reporting a value.
        if (m_lastTrackedKey < 0 || m_lastTrackedKey == e.first) {
            c.level = 0.0f;
            return false;
        }
        x = std::clamp(e.first - m_lastTrackedKey, -24, 24);
        return true;
    case Quantity::HeldNotes:
        // The new note is not yet in m_held, so the first note of a chord measures 0 and the
        // second 1.
        x = m_held.count;
        return noteOn;
    case Quantity::RandomValue: {
        bool measured = false;
        // A new number is drawn only for the events the trigger mode acts on; others leave the
        // last level standing.
        switch (m_trigger) {
        case Trigger::NoteOn: measured = noteOn; break;
        case Trigger::NoteOff:
        case Trigger::KeyUp: measured = e.kind == EventKind::NoteOff; break;
        case Trigger::ConditionATrue: measured = true; break;
        }
        if (measured)
            x = m_random.nextUnipolar();
        return measured;
    }
    case Quantity::Keyswitch: {
        if (e.kind != EventKind::Keyswitch)
            return false;
        const K7PatchState* state = m_state.load(std::memory_order_acquire);
        const int keyswitch = state ? int(state->currentKeyswitch) : -1;
        // While no keyswitch is chosen the condition stands open.
        if (keyswitch < 0) {
            c.level = 1.0f;
            return false;
        }
        x = keyswitch;
        return true;
    }
    default: { // the smart knobs
        if (e.kind != EventKind::Knob)
            return false;
        const K7PatchState* state = m_state.load(std::memory_order_acquire);
        const int knob = int(c.type) - int(Quantity::SmartKnob1);
        x = state ? double(state->knobValues[knob]) : 0.5;
        return true;
    }
    }
}

void FilterGroup::evaluate(int index, const Classified& e, float& gain)
{
    Condition& c = m_conditions[index];
    if (!c.active)
        return;
    double x = 0.0;
    if (!measure(c, e, x))
        return;
    c.level = c.levelAt(x);
    m_shownValue[index].store(filtergroup::reportedValue(c.type, x), std::memory_order_relaxed);
    // In this mode condition A decides when notes play, not how loud they are, so it stays out of
    // the gain.
    if (!(index == 0 && m_trigger == Trigger::ConditionATrue))
        gain *= c.level;
}

void FilterGroup::pitchEventOut(uint8_t* bytes) const
{
    K7PitchEvent pitch;
    std::memcpy(static_cast<void*>(&pitch), bytes, 12);
    pitch.value += m_fineTune;
    // Step 0 keeps the event's own range. Step 1 is labelled "0", so the range is the step less
    // one: step 3 gives 2.
    if (m_bendUpOverride > 0)
        pitch.rangeUp = uint8_t(m_bendUpOverride - 1);
    if (m_bendDownOverride > 0)
        pitch.rangeDown = uint8_t(m_bendDownOverride - 1);
    std::memcpy(bytes, &pitch, 12);
}

void FilterGroup::passOn(const uint8_t* event)
{
    if (event[0] != uint8_t(K7MidiKind::Note) && event[0] != uint8_t(K7MidiKind::Pitch)) {
        send(event);
        return;
    }
    MidiEventCopy copy(event);
    if (event[0] == uint8_t(K7MidiKind::Note)) {
        K7NoteHead note = copy.note();
        // The key stays as it was and the offset alone transposes, so a later note-off with the
        // plain key still names the same note.
        note.keyOffset += m_transposition;
        copy.setNote(note);
    } else {
        pitchEventOut(copy.bytes);
    }
    send(copy.bytes);
}

int FilterGroup::trackedIndex(int key) const
{
    for (int i = 0; i < m_trackedCount; ++i) {
        if (m_tracked[i].key == key)
            return i;
    }
    return -1;
}

double FilterGroup::secondsSince(int64_t sample) const
{
    return double(m_now - sample) * m_secondsPerSample;
}

bool FilterGroup::bookkeeping(const Classified& e, float gain)
{
    switch (e.kind) {
    case EventKind::NoteOn: {
        const int key = e.first;
        // A note is tracked only if the conditions it measured let it through. A key struck again
        // keeps its entry and its place; once MaxTracked entries are taken, a further key is not
        // tracked.
        if (gain > 0.0f) {
            const int i = trackedIndex(key);
            if (i >= 0) {
                m_tracked[i].velocity = uint8_t(e.second);
                m_tracked[i].struckAt = m_now;
            } else if (m_trackedCount < MaxTracked) {
                TrackedNote& t = m_tracked[m_trackedCount++];
                t.key = uint8_t(key);
                t.velocity = uint8_t(e.second);
                t.struckAt = m_now;
                t.gain = gain;
                t.hasSource = e.source != nullptr;
                if (e.source)
                    std::memcpy(&t.source, e.source, sizeof t.source);
            }
            m_lastTrackedKey = key;
        }
        // Set back even for a note that was not let through, as the timer follows the playing, not
        // the notes heard.
        if (key < 128)
            m_keyTimers[key] = 0.0;
        m_held.add(key);
        return false;
    }
    case EventKind::NoteOff: {
        const int i = trackedIndex(e.first);
        if (i >= 0) {
            // Copied before the entry is removed, because generate works out the release note from
            // it afterwards. Closing the gap keeps the notes in the order in which they were first
            // struck.
            m_lastReleased = m_tracked[i];
            std::copy(m_tracked + i + 1, m_tracked + m_trackedCount, m_tracked + i);
            // With the last tracked note gone the next one has no interval, and a legato condition
            // closes for it.
            if (--m_trackedCount == 0)
                m_lastTrackedKey = -1;
        }
        m_held.remove(e.first);
        return i >= 0;
    }
    case EventKind::Sustain: {
        const bool down = e.first > 63;
        if (down == m_sustain)
            return false;
        // Changed before the loop below, since receive would otherwise hold the same releases back
        // again.
        m_sustain = down;
        if (down)
            return false;
        if (m_trigger == Trigger::NoteOff) {
            // The most recent release first; each now makes its release note.
            while (m_heldBack.count > 0) {
                const int key = m_heldBack.lastNote();
                m_heldBack.remove(key);
                const K7EngineEvent off(midibyte::NoteOn, uint8_t(key), 0);
                receive(off.bytes);
            }
        } else {
            m_heldBack.clear();
        }
        return false;
    }
    default:
        break;
    }
    if (e.controller == midibyte::AllSoundOff || e.controller == midibyte::AllNotesOff) {
        // The last tracked key stays: a legato interval still measures from it.
        m_trackedCount = 0;
        m_held.clear();
        m_heldBack.clear();
    }
    return false;
}

// Uses the last levels, whichever event measured them; with no active condition the answer is
// true.
bool FilterGroup::allActiveAbove0() const
{
    for (const Condition& c : m_conditions) {
        if (c.active && !(c.level > 0.0f))
            return false;
    }
    return true;
}

float FilterGroup::levelsProduct() const
{
    float product = 1.0f;
    for (const Condition& c : m_conditions) {
        if (c.active)
            product *= c.level;
    }
    return product;
}

// Gives the velocity and gain of a note t seconds after its strike. At key 60 the gain falls by a
// factor of 5 in each level decay time, to 0.2 and then 0.04; the velocity falls in a straight
// line to 0, so 100 is 75 after a quarter of the velocity decay.
void FilterGroup::decayed(int key, double t, int velocity, int& outVelocity, float& decayGain) const
{
    // Keytracking shortens the decays of higher keys: with full keytrack a
    // key an octave up decays in half the time.
    const double p = std::pow(1.0 - 0.5 * m_keytrack, (key - 60) / 12.0);
    decayGain = float(std::exp(-std::log(5.0) * t / (m_levelDecay * p)));
    // The decay times come from float parameters: a velocity the exact
    // times put on a whole step stays on it.
    outVelocity = int(std::max(0.0, 1.0 - t / (m_velocityDecay * p)) * velocity + 1e-3);
}

void FilterGroup::strikeValues(int key, int& velocity, float& decayGain) const
{
    const int i = trackedIndex(key);
    // An untracked key counts as just struck with velocity 100. For a key bookkeeping has just
    // entered the age is 0, so nothing has decayed yet; the decay shows when Condition A True
    // replays older notes.
    if (i < 0) {
        decayed(key, 0.0, 100, velocity, decayGain);
        return;
    }
    decayed(key, secondsSince(m_tracked[i].struckAt), m_tracked[i].velocity, velocity, decayGain);
}

void FilterGroup::releaseValues(int key, int offVelocity, int& velocity, float& decayGain) const
{
    // Valid only after bookkeeping has found the key of this release, because m_lastReleased
    // otherwise holds an earlier one. A release velocity of 0 falls back to the strike velocity.
    int v = m_lastReleased.velocity;
    if (m_velocitySource == VelocitySource::NoteOff && offVelocity > 0)
        v = offVelocity;
    decayed(key, secondsSince(m_lastReleased.struckAt), v, velocity, decayGain);
}

// Makes a one-shot copy of a tracked note, aged to the present moment: its gain is the one kept at
// the strike, times the decay, times the gain of the note head that started it, if there was one.
void FilterGroup::fillFromTracked(int j)
{
    const TrackedNote& t = m_tracked[j];
    int velocity = 0;
    float decayGain = 1.0f;
    strikeValues(t.key, velocity, decayGain);
    K7NoteHead& n = m_generated;
    n = K7NoteHead();
    n.key = t.key;
    n.velocity = uint8_t(velocity);
    n.keyOffset = m_transposition;
    n.gain = t.gain * decayGain;
    n.oneShot = 1;
    if (t.hasSource) {
        n.keyOffset += t.source.keyOffset;
        n.gain *= t.source.gain;
        n.pitchOffset = t.source.pitchOffset;
        n.moduleWord1 = t.source.moduleWord1;
    }
}

int FilterGroup::generate(int i, const Classified& e, bool releaseFound, float previousA)
{
    // Only Condition A True leads to a second call, so i walks through the remaining tracked
    // notes.
    if (i > 0) {
        if (i >= m_trackedCount)
            return -1;
        fillFromTracked(i);
        return m_trackedCount - i - 1;
    }
    int velocity = 0;
    float decayGain = 1.0f;
    switch (m_trigger) {
    case Trigger::NoteOn:
        if (e.kind != EventKind::NoteOn)
            return -1;
        strikeValues(e.first, velocity, decayGain);
        break;
    case Trigger::NoteOff:
        // Releases are held back under the pedal and come again when it rises. The rest is shared
        // with Key Up, which ignores the pedal.
        if (e.kind != EventKind::NoteOff || m_sustain)
            return -1;
        [[fallthrough]];
    case Trigger::KeyUp:
        // A release note needs the note it releases: a key this group never
        // struck makes none (its last released note is another key's).
        if (e.kind != EventKind::NoteOff || !releaseFound)
            return -1;
        releaseValues(e.first, e.second, velocity, decayGain);
        break;
    case Trigger::ConditionATrue:
        // Fires once when condition A reaches full level. While it stays at 1 nothing more plays,
        // and it must fall below 1 before it can fire again.
        if (!(m_conditions[0].level >= 1.0f) || previousA == 1.0f || m_trackedCount == 0)
            return -1;
        fillFromTracked(0);
        return m_trackedCount - 1;
    }
    K7NoteHead& n = m_generated;
    n = K7NoteHead();
    n.key = uint8_t(e.first);
    n.velocity = uint8_t(std::clamp(velocity, 0, 127));
    n.keyOffset = m_transposition;
    n.gain = levelsProduct() * decayGain;
    // A struck note lasts until its note-off; a release note has none coming and must play out by
    // itself.
    n.oneShot = m_trigger == Trigger::NoteOn ? 0 : 1;
    // An incoming note head adds its own offset and gain and decides on one-shot; plain MIDI notes
    // have no such source.
    if (e.source) {
        K7NoteHead source;
        std::memcpy(&source, e.source, sizeof source);
        n.keyOffset += source.keyOffset;
        n.gain *= source.gain;
        n.pitchOffset = source.pitchOffset;
        n.moduleWord1 = source.moduleWord1;
        n.oneShot = source.oneShot;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Audio thread: blocks

void FilterGroup::pollPatchState()
{
    const K7PatchState* state = m_state.load(std::memory_order_acquire);
    if (!state)
        return;
    const int32_t counter = state->knobChangeCounter;
    if (counter != m_lastKnobCounter) {
        m_lastKnobCounter = counter;
        const K7EngineEvent knob(kKnobEvent, 0, 0);
        receive(knob.bytes);
    }
    const int32_t keyswitch = state->currentKeyswitch;
    if (keyswitch != m_lastKeyswitch) {
        m_lastKeyswitch = keyswitch;
        if (keyswitch >= 0) {
            const K7EngineEvent event(kKeyswitchEvent, 0, 0);
            receive(event.bytes);
        }
    }
    // Playing-speed conditions follow their running timers.
    if (m_speedRefresh) {
        // A playing-speed condition measures at any event; this one lets Condition A True fire as
        // time passes without a note arriving.
        const K7EngineEvent event(kKeyswitchEvent, 0, 0);
        receive(event.bytes);
    }
}

void FilterGroup::render(const K7MidiBlock& block)
{
    // An import waiting since the last block (the newest of them).
    m_imports.adopt([this](const ImportValues& values) { applyImport(values); });
    if (m_filtering)
        pollPatchState();
    if (m_resendPitch) {
        m_resendPitch = false;
        // Starts from the last pitch event as it came in, so fine tune and ranges are applied
        // once. It is sent directly, as receive would apply them again through passOn.
        uint8_t bytes[32] = {};
        std::memcpy(bytes, m_lastPitch, sizeof m_lastPitch);
        pitchEventOut(bytes);
        send(bytes);
    }
    static constexpr int kControllers[StoredControllers] = {midibyte::ModWheel, midibyte::Sustain,
                                                            midibyte::SoftPedal};
    for (int i = 0; i < StoredControllers; ++i) {
        if (!m_resend[i])
            continue;
        m_resend[i] = false;
        const K7EngineEvent message(midibyte::Controller, uint8_t(kControllers[i]), uint8_t(m_storedValue[i]));
        // Goes through receive, not send, so that the conditions measure the value as well.
        receive(message.bytes);
    }

    unsigned& flags = *block.flags;
    const int end = block.offset + block.frames;
    if (end > m_capacity || block.offset < 0) {
        // A piece beyond the prepared block: the nested parts play straight
        // into the caller's buffers, without the group's output stage.
        renderNested(block, 0, block.frames);
    } else {
        // The group clears the caller's piece itself, before its own output goes in, and takes the
        // flag down because the request is done.
        if (flags & qelPlugin::ClearOutputs) {
            const int channels = std::min(qelPlugin::channelsOfLayout(flags), 8);
            for (int c = 0; c < channels; ++c) {
                if (block.buffers[c])
                    std::fill(block.buffers[c] + block.offset, block.buffers[c] + end, 0.0f);
            }
            flags &= ~unsigned(qelPlugin::ClearOutputs);
        }
        // The nested parts are given silence as the starting state; whether OutputSilent is still
        // set afterwards decides if there is anything to mix.
        unsigned nested = (flags & kPassedFlag) | qelPlugin::InputSilent | qelPlugin::OutputSilent;
        renderNested(K7MidiBlock{m_pointers, block.frames, &nested, block.offset}, 0, block.frames);
        if (!(nested & qelPlugin::OutputSilent)) {
            const int channels = qelPlugin::channelsOfLayout(nested);
            m_output.process(m_pointers, block.frames, block.offset, channels, m_toPatch ? block.buffers : nullptr);
            if (m_toPatch) {
                flags &= ~unsigned(qelPlugin::OutputSilent);
                flags |= nested & kLayoutBits;
            }
            // The group's own buffers must hold zeros again before the nested parts play into them
            // the next time.
            for (int c = 0; c < channels; ++c)
                std::fill(m_pointers[c] + block.offset, m_pointers[c] + end, 0.0f);
        } else {
            m_output.process(m_pointers, block.frames, block.offset, 0, nullptr);
        }
    }

    // Moved on at the end, so events that arrive before the next call carry the time at which the
    // next block starts.
    m_now += block.frames;
    if (m_speedTracking) {
        const double seconds = block.frames * m_secondsPerSample;
        for (double& timer : m_keyTimers)
            timer += seconds;
    }
}
