/*
 * Sends each new note to one nested part chosen by its distance from the key before it, while the
 * key left behind gets its note-off later, from render. handleMidi keeps the held notes in
 * m_stack, asks intervalPart for the target and files the old key with schedule; render splits the
 * block wherever such a wait runs out. Routing depends on the part count, so both call countParts
 * first, and updateLayout compares that count with the settings. publish leaves the current name
 * index and the layout's state in two atomics for getData.
 */
#include "processors/LegatoIntervalControl.h"

#include "processors/MidiProcessing.h"

#include "K7Engine/EngineParameterTypes.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

const qvParameterTypeInt kLegatoWaitType(0, 1000, "ms", nullptr);
const qvParameterTypeInt kLegatoDownType(-12, 0, nullptr, "%+d");
const qvParameterTypeInt kLegatoUpType(0, 12, nullptr, "%+d");

const ParameterDescriptor kLegatoTable[] = {
    {LegatoIntervalControl::NoteChokeTime, "NoteChokeTime", ParameterDescriptor::Ordinary, 0.0f,
     "Note-Off Wait Time", &kLegatoWaitType, "Time to wait until previous note gets turned off", 0},
    {LegatoIntervalControl::HasExtraLowPart, "HasExtraLowPart", ParameterDescriptor::Ordinary, 1.0f,
     "Has Extra Down Part", &k7types::onOff, "Has a part for bigger downwards intervals", 0},
    {LegatoIntervalControl::HasExtraHighPart, "HasExtraHighPart", ParameterDescriptor::Ordinary, 1.0f,
     "Has Extra High Part", &k7types::onOff, "Has a part for bigger upwards intervals", 0},
    {LegatoIntervalControl::DownIntervals, "DownIntervals", ParameterDescriptor::Ordinary, 0.58f, "Down Intervals",
     &kLegatoDownType, "Biggest downward interval step available", 0},
    {LegatoIntervalControl::UpIntervals, "UpIntervals", ParameterDescriptor::Ordinary, 0.42f, "Up Intervals",
     &kLegatoUpType, "Biggest upward interval step available", 0},
};
static_assert(sizeof(kLegatoTable) / sizeof(kLegatoTable[0]) == LegatoIntervalControl::ParameterCount,
              "one row per parameter");

// Name index of the parts: 0 "Normal", 1 "Extra Down Interv.", 2..13
// "Interval -12".."Interval -1", 14..25 "Interval +1".."Interval +12", 26
// "Extra Up Interv.".
constexpr int kLegatoExtraDownName = 1;
constexpr int kLegatoExtraUpName = 26;

void legatoPartName(int index, char* out, int size)
{
    if (index == 0)
        std::snprintf(out, std::size_t(size), "Normal");
    else if (index == kLegatoExtraDownName)
        std::snprintf(out, std::size_t(size), "Extra Down Interv.");
    else if (index == kLegatoExtraUpName)
        std::snprintf(out, std::size_t(size), "Extra Up Interv.");
    else if (index >= 2 && index <= 13)
        std::snprintf(out, std::size_t(size), "Interval -%d", 14 - index);
    else if (index >= 14 && index <= 25)
        std::snprintf(out, std::size_t(size), "Interval +%d", index - 13);
    else
        out[0] = 0;
}

} // namespace

LegatoIntervalControl::LegatoIntervalControl(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
{
    initParameters(kLegatoTable, ParameterCount, ParameterCount);
    std::fill(std::begin(m_partForKey), std::end(m_partForKey), -1);
}

LegatoIntervalControl::~LegatoIntervalControl() = default;

// The answers lie in members, so the pointer outlives the call until the next call for the same id
// overwrites them.
const void* LegatoIntervalControl::getData(int id, int& length)
{
    if (id == CurrentPartNameData) {
        // Cleared first, so that the text is empty when there is no current part (-1).
        std::memset(m_nameAnswer, 0, sizeof m_nameAnswer);
        const int name = m_shownName.load(std::memory_order_relaxed);
        if (name >= 0)
            legatoPartName(name, m_nameAnswer, NameLength);
        length = NameLength;
        return m_nameAnswer;
    }
    if (id == LayoutValidData) {
        m_validAnswer = m_shownValid.load(std::memory_order_relaxed) ? 1 : 0;
        length = 1;
        return &m_validAnswer;
    }
    return K7MidiPart::getData(id, length);
}

// ---------------------------------------------------------------------------
// Audio thread

void LegatoIntervalControl::applyParameter(int index, float value)
{
    switch (index) {
    case NoteChokeTime:
        m_waitMs = float(kLegatoWaitType.toStep(value));
        return;
    case HasExtraLowPart:
        m_extraDown = value > 0.5f;
        break;
    case HasExtraHighPart:
        m_extraUp = value > 0.5f;
        break;
    case DownIntervals:
        m_down = std::clamp(kLegatoDownType.toStep(value), -12, 0);
        break;
    case UpIntervals:
        m_up = std::clamp(kLegatoUpType.toStep(value), 0, 12);
        break;
    default:
        return;
    }
    updateLayout();
}

void LegatoIntervalControl::updateLayout()
{
    // m_down is 0 or negative, so subtracting it adds its parts. With limits -5 and 5 and both
    // extra parts the sum is 1 + 1 + 5 + 5 + 1 = 13; on any other count intervalPart answers 0 for
    // every note.
    m_layoutValid = m_partCount == 1 + int(m_extraDown) - m_down + m_up + int(m_extraUp);
    publish();
}

void LegatoIntervalControl::countParts()
{
    const K7PartEntry* self = entry();
    // A count of 0 is not kept but taken again at each call until parts appear. Otherwise a
    // recount needs a new entry pointer, or onPrepare clearing m_countedFor.
    if (self == m_countedFor && m_partCount > 0)
        return;
    m_countedFor = self;
    m_partCount = nestedparts::count(self);
    updateLayout();
}

void LegatoIntervalControl::onPrepare()
{
    m_stack.clear();
    m_currentKey = -1;
    m_currentKeyByte = -1;
    m_currentPart = -1;
    std::fill(std::begin(m_partForKey), std::end(m_partForKey), -1);
    for (Pending& p : m_pending)
        p = Pending();
    m_pendingCount = 0;
    const qvStreamInfo* info = streamInfo();
    if (info && info->getSampleRate() > 0.0f)
        m_sampleRate = info->getSampleRate();
    m_countedFor = nullptr;
    publish();
}

// Turns intervalPart's numbering back into a name. With limits -5 and 5 and an extra down part,
// part 2 leaves p = 0 and gives index 9 ("Interval -5"); part 7 leaves p = 0 after the downward
// parts are taken off and gives 14 ("Interval +1").
int LegatoIntervalControl::nameIndexOf(int part) const
{
    if (part < 0)
        return -1;
    if (part == 0 || !m_layoutValid)
        return 0;
    int p = part - 1;
    if (m_extraDown) {
        if (p == 0)
            return kLegatoExtraDownName;
        --p;
    }
    // Downward intervals m_down .. -1, then upward ones 1 .. m_up.
    if (p < -m_down)
        return 14 + (m_down + p);
    p -= -m_down;
    if (p < m_up)
        return 14 + p;
    return kLegatoExtraUpName;
}

void LegatoIntervalControl::publish()
{
    m_shownName.store(nameIndexOf(m_currentPart), std::memory_order_relaxed);
    m_shownValid.store(m_layoutValid, std::memory_order_relaxed);
}

// With limits -5 and 5 and both extra parts, d = -7 gives 1, -5 gives 2, -1 gives 6, +1 gives 7,
// +5 gives 11 and +8 gives 12. A repeated key (d = 0), or an interval past a limit that has no
// extra part, falls back to part 0.
int LegatoIntervalControl::intervalPart(int key, int previous) const
{
    const int d = key - previous;
    const int extraDown = m_extraDown ? 1 : 0;
    if (!m_layoutValid || d == 0)
        return 0;
    if (d < m_down)
        return m_extraDown ? 1 : 0;
    if (d < 0)
        return (d - m_down) + 1 + extraDown;
    // No 1 is added as for downward intervals: d = 0 has no part of its own, so +1 follows
    // directly on -1.
    if (d <= m_up)
        return (d - m_down) + extraDown;
    return m_extraUp ? 1 + extraDown - m_down + m_up : 0;
}

// The wait becomes samples, for example 20 ms at 44100 Hz gives 882. The early return keeps each
// key in m_pendingKeys at most once, so the list never outgrows its Keys places. The key must lie
// in 0..127, which handleMidi checks before a note enters the stack.
void LegatoIntervalControl::schedule(int part, int key)
{
    Pending& p = m_pending[key];
    if (p.active)
        return;
    p.active = true;
    p.part = part;
    p.countdown = int(m_sampleRate * m_waitMs * 0.001f);
    m_pendingKeys[m_pendingCount++] = uint8_t(key);
}

void LegatoIntervalControl::cancel(int key)
{
    if (!m_pending[key].active)
        return;
    m_pending[key].active = false;
    for (int i = 0; i < m_pendingCount; ++i) {
        if (m_pendingKeys[i] == key) {
            std::copy(m_pendingKeys + i + 1, m_pendingKeys + m_pendingCount, m_pendingKeys + i);
            --m_pendingCount;
            break;
        }
    }
}

void LegatoIntervalControl::sendToPart(int part, const uint8_t* event)
{
    nestedparts::sendTo(entry(), part, event);
}

void LegatoIntervalControl::sendPending(int key)
{
    // Once the layout no longer matches, the stored index means nothing, and the note-off goes to
    // part 0, where intervalPart then sends the notes too.
    const int part = m_layoutValid ? m_pending[key].part : 0;
    cancel(key);
    const K7EngineEvent off(midibyte::NoteOff, uint8_t(key), 0);
    sendToPart(part, off.bytes);
}

bool LegatoIntervalControl::handleMidi(const uint8_t* event)
{
    countParts();
    if (m_partCount == 0)
        return true;
    const uint8_t kind = midibyte::kindOf(event);
    if (kind == uint8_t(K7MidiKind::Note)) {
        K7NoteHead note;
        std::memcpy(&note, event, sizeof note);
        // Added in 64 bits, since a large offset could overflow an int before the range check.
        const int64_t key64 = int64_t(note.key) + note.keyOffset;
        if (key64 < 0 || key64 >= Keys)
            return true;
        const int key = int(key64);
        m_stack.push(event);
        // The key left behind loses its m_partForKey entry at once, so that it is not scheduled a
        // second time.
        if (m_currentKey >= 0 && m_currentKey != key && m_partForKey[m_currentKey] >= 0) {
            schedule(m_partForKey[m_currentKey], m_currentKey);
            m_partForKey[m_currentKey] = -1;
        }
        m_currentPart = m_currentKey < 0 ? 0 : intervalPart(key, m_currentKey);
        m_currentKey = key;
        m_currentKeyByte = note.key;
        m_partForKey[key] = m_currentPart;
        if (m_pending[key].active && m_pending[key].part == m_currentPart)
            cancel(key); // the note goes on sounding
        else
            sendToPart(m_currentPart, event);
        publish();
        return true;
    }
    if (kind != midibyte::NoteOff && kind != midibyte::NoteOn)
        return send(event);

    const int released = event[1];
    // The note answered here is the one to sound now. If its key is already the current one, no
    // part changes; otherwise playing falls back to it as a fresh interval, measured from the key
    // that was sounding.
    const uint8_t* next = m_stack.release(released);
    if (next) {
        // The stack keeps 32 bytes of each note: the copy reads no further.
        const MidiEventCopy sounding(next, MonoNoteStack::EventSize);
        const K7NoteHead n = sounding.note();
        const int key = int(n.key) + n.keyOffset;
        if (m_currentKey >= 0 && m_currentKey != key && m_partForKey[m_currentKey] >= 0) {
            schedule(m_partForKey[m_currentKey], m_currentKey);
            m_partForKey[m_currentKey] = -1;
        }
        if (key != m_currentKey) {
            m_currentPart = intervalPart(key, m_currentKey);
            m_currentKey = key;
            m_currentKeyByte = n.key;
            m_partForKey[key] = m_currentPart;
            if (m_pending[key].active && m_pending[key].part == m_currentPart)
                cancel(key);
            else
                sendToPart(m_currentPart, sounding.bytes);
        }
    } else if (m_currentKey >= 0 && released == m_currentKeyByte) {
        const int part = m_partForKey[m_currentKey];
        m_partForKey[m_currentKey] = -1;
        cancel(m_currentKey);
        m_currentKey = -1;
        m_currentKeyByte = -1;
        m_currentPart = -1;
        if (part >= 0)
            sendToPart(part, event);
    }
    publish();
    // Every part hears the release at once.
    return send(event);
}

// With a wait of 882 samples and blocks of 512, the first block renders whole and leaves 370; the
// second renders 370 samples, sends the note-off and renders the other 142. Each pass takes one
// key off the list, so the loop ends.
void LegatoIntervalControl::render(const K7MidiBlock& block)
{
    countParts();
    int done = 0;
    for (;;) {
        int at = INT_MAX;
        int key = -1;
        for (int i = 0; i < m_pendingCount; ++i) {
            const Pending& p = m_pending[m_pendingKeys[i]];
            if (p.countdown < at) {
                at = p.countdown;
                key = m_pendingKeys[i];
            }
        }
        // A countdown of the block's length waits for the next block.
        if (key < 0 || at >= block.frames) {
            renderNested(block, done, block.frames - done);
            break;
        }
        at = std::max(at, done);
        if (at > done)
            renderNested(block, done, at - done);
        done = at;
        sendPending(key);
    }
    // The keys still listed had at least a whole block to go, so no countdown falls below 0.
    for (int i = 0; i < m_pendingCount; ++i)
        m_pending[m_pendingKeys[i]].countdown -= block.frames;
}
