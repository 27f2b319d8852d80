/*
 * Counts the frames since the alternation last changed and, for a note in the key range, decides
 * from that count whether to keep the alternation, step it or go back to the first. render
 * advances the count, handleMidi compares it with two thresholds that applyParameter has turned
 * into samples, and resetAlternation goes back on a timeout, a reset or a changed setting. The
 * number is either written into the note or picks the nested part that receives it. The control
 * thread sees it only through an atomic copy.
 */
#include "processors/AlternationControl.h"

#include "processors/MidiProcessing.h"

#include "K7Engine/EngineParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

const qvParameterTypeExp kAltMinTimeType(0.001f, 1.0f, "s", nullptr);
const qvParameterTypeExp kAltMaxTimeType(0.3f, 30.0f, "s", nullptr);
const qvParameterTypeString kAltFirstType("1|2|3|4|5|6|7|8|Random");
const qvParameterTypeOff123 kAltResetAfterType(AlternationControl::Alternations, "-");
const qvParameterTypeString kAltResetType("-|RESET");
const qvParameterTypeString kAltDestinationType("Zones|Parts");
// While synced the time rows choose a note length.
const qvParameterTypeString kAltNoteLengthType("64|32T|64D|32|16T|32D|16|8T|16D|8|4T|8D|4|2T|4D|2|1T|3/4|4/4");
// Quarter notes, in the order of the note-length list.
constexpr double kAltNoteLengths[] = {0.0625,   0.083333, 0.09375, 0.125, 0.166667, 0.1875, 0.25,
                                      0.333333, 0.375,    0.5,     0.666667, 0.75,  1.0,    1.333333,
                                      1.5,      2.0,      2.666667, 3.0,   4.0};

// The rows stand in the order of the Parameter enum, since getParameterDescriptor indexes the
// copied rows by parameter number; the assertion below checks their count, not their order.
const ParameterDescriptor kAlternationTable[] = {
    {AlternationControl::MinTime, "MinTime", ParameterDescriptor::Ordinary, 0.5f, "Min Time", &kAltMinTimeType,
     "Minimum time between alternation changes", 0},
    {AlternationControl::MaxTime, "MaxTime", ParameterDescriptor::Ordinary, 0.5f, "Max Time", &kAltMaxTimeType,
     "Timeout for reverting to first alternation", 0},
    {AlternationControl::FirstAlt, "FirstAlt", ParameterDescriptor::Ordinary, 0.0f, "First Alternate",
     &kAltFirstType, nullptr, 0},
    {AlternationControl::NumAlt, "NumAlt", ParameterDescriptor::Ordinary, 0.0f, "Reset After", &kAltResetAfterType,
     nullptr, 0},
    {AlternationControl::Reset, "Reset", ParameterDescriptor::Ordinary, 0.0f, "Reset", &kAltResetType,
     "Manually reset to first alternation", 0},
    {AlternationControl::Dest, "Dest", ParameterDescriptor::Ordinary, 0.0f, "Destination", &kAltDestinationType,
     "Alternate between sample layers or parts", 0},
    {AlternationControl::LoKey, "LoKey", ParameterDescriptor::Ordinary, 0.0f, "Low Key", &k7types::note, nullptr, 0},
    {AlternationControl::HiKey, "HiKey", ParameterDescriptor::Ordinary, 1.0f, "High Key", &k7types::note, nullptr,
     0},
    {AlternationControl::SyncMinTime, "SyncMinTime", ParameterDescriptor::Ordinary, 0.0f, "Sync Min Time",
     &k7types::onOff, "Sync minimum time to host tempo", 0},
    {AlternationControl::SyncMaxTime, "SyncMaxTime", ParameterDescriptor::Ordinary, 0.0f, "Sync Max Time",
     &k7types::onOff, "Sync timeout to host tempo", 0},
};
static_assert(sizeof(kAlternationTable) / sizeof(kAlternationTable[0]) == AlternationControl::ParameterCount,
              "one row per parameter");

} // namespace

AlternationControl::AlternationControl(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
{
    // Each instance needs rows of its own, because getParameterDescriptor rewrites the type of the
    // time rows to follow this instance's sync switches.
    std::copy(std::begin(kAlternationTable), std::end(kAlternationTable), m_rows);
    initParameters(m_rows, ParameterCount, ParameterCount);
}

AlternationControl::~AlternationControl() = default;

// ---------------------------------------------------------------------------
// Control thread

const ParameterDescriptor* AlternationControl::getParameterDescriptor(int index) const
{
    if (index == MinTime || index == MaxTime) {
        const bool synced = getParameter(index == MinTime ? SyncMinTime : SyncMaxTime) >= 0.5f;
        m_rows[index].type = synced ? &kAltNoteLengthType
                                    : static_cast<const qvParameterType*>(index == MinTime ? &kAltMinTimeType
                                                                                           : &kAltMaxTimeType);
        return &m_rows[index];
    }
    return K7MidiPart::getParameterDescriptor(index);
}

void AlternationControl::parameterStored(int index, float)
{
    // The time row's presentation changes with its sync switch.
    if (index == SyncMinTime)
        notify(qvObserver::ParameterChanged, MinTime, getParameter(MinTime));
    else if (index == SyncMaxTime)
        notify(qvObserver::ParameterChanged, MaxTime, getParameter(MaxTime));
}

const void* AlternationControl::getData(int id, int& length)
{
    if (id == CurrentAlternationData) {
        // Copied into a member, because the caller gets a pointer that must outlive this call; the
        // next request overwrites it.
        m_alternationAnswer = m_shownAlternation.load(std::memory_order_relaxed);
        length = int(sizeof m_alternationAnswer);
        return &m_alternationAnswer;
    }
    return K7MidiPart::getData(id, length);
}

// ---------------------------------------------------------------------------
// Audio thread

int64_t AlternationControl::timeInSamples(int index, float value, bool floor) const
{
    const qvStreamInfo* info = streamInfo();
    const double rate = info && info->getSampleRate() > 0.0f ? info->getSampleRate() : 44100.0;
    const bool synced = index == MinTime ? m_syncMin : m_syncMax;
    if (synced) {
        // Without a known tempo a beat lasts half a second, as at 120 beats per minute. At 44100
        // Hz that is 22050 samples, so step 9 (an eighth, 0.5) gives 11025.
        const double samplesPerBeat = info && info->getSamplesPerBeat() > 0.0 ? info->getSamplesPerBeat()
                                                                              : rate / 2.0;
        const int step = std::clamp(kAltNoteLengthType.toStep(value), 0, 18);
        return int64_t(samplesPerBeat * kAltNoteLengths[step]);
    }
    // Below 0.01 an unsynced minimum time becomes 0 instead of the type's lowest time, so the
    // minimum holds no note back. The maximum time has no such zero.
    if (floor && value < 0.01f)
        return 0;
    const qvParameterTypeExp& type = index == MinTime ? kAltMinTimeType : kAltMaxTimeType;
    return int64_t(type.toValue(value) * rate);
}

void AlternationControl::applyParameter(int index, float value)
{
    switch (index) {
    case MinTime:
        m_minSamples = timeInSamples(MinTime, value, true);
        break;
    case MaxTime:
        m_maxSamples = timeInSamples(MaxTime, value, false);
        break;
    case FirstAlt:
        m_first = std::clamp(kAltFirstType.toStep(value), 0, RandomFirst);
        resetAlternation(m_maxSamples);
        break;
    case NumAlt:
        m_resetAfter = std::clamp(kAltResetAfterType.toStep(value), 0, Alternations);
        resetAlternation(m_maxSamples);
        break;
    case Reset:
        if (kAltResetType.toStep(value) == 1)
            resetAlternation(m_maxSamples);
        break;
    case Dest:
        m_destination = kAltDestinationType.toStep(value) == 1 ? Destination::Parts : Destination::Zones;
        break;
    case LoKey:
        // The limits are kept one key outside the range and compared strictly in handleMidi, so a
        // low key of 60 is stored as 59 and key 60 itself still counts.
        m_lowKey = k7types::note.toStep(value) - 1;
        break;
    case HiKey:
        m_highKey = k7types::note.toStep(value) + 1;
        break;
    case SyncMinTime:
        m_syncMin = value >= 0.5f;
        // The same stored value means seconds or a note length depending on the switch, so the
        // threshold must be worked out again.
        applyParameter(MinTime, getParameter(MinTime));
        break;
    case SyncMaxTime:
        m_syncMax = value >= 0.5f;
        applyParameter(MaxTime, getParameter(MaxTime));
        break;
    default:
        break;
    }
}

// The caller chooses how long ago the last change seems to be: m_maxSamples makes the next note in
// range count as a timeout and start at the first alternation, while 0 is for a note that has just
// done so.
void AlternationControl::resetAlternation(int64_t counter)
{
    m_counter = counter;
    // "Random" starts anywhere among the alternations there are.
    m_alternation = m_first == RandomFirst ? m_random.next() % Alternations : m_first;
    m_shownAlternation.store(m_alternation, std::memory_order_relaxed);
}

void AlternationControl::onPrepare()
{
    resetAlternation(m_maxSamples);
    m_partCount = 0;
    m_countedFor = nullptr;
}

void AlternationControl::render(const K7MidiBlock& block)
{
    // Time moves only here, so notes that arrive between two calls see the same count: once the
    // first has set it to 0, the others of a chord keep its alternation if the minimum is above 0.
    m_counter += block.frames;
    renderNested(block, 0, block.frames);
}

bool AlternationControl::handleMidi(const uint8_t* event)
{
    if (midibyte::kindOf(event) != uint8_t(K7MidiKind::Note))
        return send(event);
    MidiEventCopy copy(event);
    K7NoteHead note = copy.note();
    const int key = int(note.key) + note.keyOffset;
    if (key > m_lowKey && key < m_highKey) {
        // The count runs from the last change, not from the last note. With a minimum of 1000 and
        // a maximum of 5000 samples, a note 600 after a change keeps the alternation and one at
        // 1200 steps it. The timeout is tested first, so it wins when the maximum is not above the
        // minimum.
        if (m_counter >= m_maxSamples) {
            resetAlternation(0);
        } else if (m_counter >= m_minSamples) {
            ++m_alternation;
            // With m_first 2 and m_resetAfter 3 the notes run 2, 3, 4 and then 2 again. With
            // m_resetAfter 0 the number grows until a reset or a timeout.
            if (m_resetAfter != 0 && m_alternation >= m_first + m_resetAfter)
                m_alternation = m_first;
            m_counter = 0;
            m_shownAlternation.store(m_alternation, std::memory_order_relaxed);
        }
    }
    if (m_destination == Destination::Zones) {
        note.alternation = m_alternation + 1;
        copy.setNote(note);
        return send(copy.bytes);
    }
    // A new part list (after 'K7pc') is counted again.
    const K7PartEntry* self = entry();
    if (self != m_countedFor || m_partCount == 0) {
        m_countedFor = self;
        m_partCount = nestedparts::count(self);
    }
    if (m_partCount == 0)
        return true;
    // More alternations than parts wrap around: alternation 5 with 3 parts goes to part index 2.
    // The event is passed on as received, since here the number shows only in the choice of part.
    nestedparts::sendTo(self, m_alternation % m_partCount, event);
    return true;
}
