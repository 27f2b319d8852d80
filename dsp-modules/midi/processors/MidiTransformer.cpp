/*
 * Reads a value 0..1 from events of the chosen input kind, bends it through a four-point curve,
 * adds a random offset and puts the result back into events. handleMidi sets m_target; m_current
 * follows at once, or glides there block by block in render when smoothing is on. Depending on
 * m_convert, the result rewrites the input event, is made into a new event of the output kind, or
 * changes output events as they pass. rewrite and make do the sending, both from m_current. The
 * control thread sees the last event and values through atomics.
 */
#include "processors/MidiTransformer.h"

#include "processors/MidiProcessing.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/PitchBend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The place in this list is the index into kTransformerCodes, so both must keep the same order and
// the same nine entries.
const qvParameterTypeString kTransformerKindType(
    "Note Pitch|Note Vel|Pitch Bend|Aftertouch|Mod Wheel|Expression|Sustain|Sostenuto|Soft Pedal");
// The codes of the list above.
constexpr int kTransformerCodes[] = {MidiTransformer::NotePitch,     MidiTransformer::NoteVelocity,
                                     MidiTransformer::PitchBendCode, MidiTransformer::AftertouchCode,
                                     1,
                                     7,
                                     64,
                                     66,
                                     67};
const qvParameterTypeSquared kTransformerSmoothType(0.0f, 100.0f, "s", "%.2f");
const qvParameterTypeString kTransformerConvertType("Off|On|Replace|Offset");

#define TRANSFORMER_ROW(i, id, def, type, tip) {i, id, ParameterDescriptor::Ordinary, def, id, type, tip, 0}

const ParameterDescriptor kTransformerTable[] = {
    TRANSFORMER_ROW(0, "Input", 0.13f, &kTransformerKindType, "Type of event to transform"),
    TRANSFORMER_ROW(1, "Random", 0.0f, &k7types::percent, "Random offset added to each event"),
    TRANSFORMER_ROW(2, "Smooth", 0.0f, &kTransformerSmoothType, "Smoothing of output values"),
    TRANSFORMER_ROW(3, "Convert", 0.0f, &kTransformerConvertType, "Output or modify a different event type"),
    TRANSFORMER_ROW(4, "Output", 0.5f, &kTransformerKindType, "Output event type"),
    TRANSFORMER_ROW(5, "X0", 0.0f, &k7types::percent, nullptr),
    TRANSFORMER_ROW(6, "Y0", 0.0f, &k7types::percent, nullptr),
    TRANSFORMER_ROW(7, "X1", 0.3f, &k7types::percent, nullptr),
    TRANSFORMER_ROW(8, "Y1", 0.3f, &k7types::percent, nullptr),
    TRANSFORMER_ROW(9, "X2", 0.7f, &k7types::percent, nullptr),
    TRANSFORMER_ROW(10, "Y2", 0.7f, &k7types::percent, nullptr),
    TRANSFORMER_ROW(11, "X3", 1.0f, &k7types::percent, nullptr),
    TRANSFORMER_ROW(12, "Y3", 1.0f, &k7types::percent, nullptr),
};
static_assert(sizeof(kTransformerTable) / sizeof(kTransformerTable[0]) == MidiTransformer::ParameterCount,
              "one row per parameter");

#undef TRANSFORMER_ROW

// Rounds to the nearest step: 0.5 gives 64. There is no clamp here, so v must already lie in 0..1.
int toByte(float v)
{
    return int(v * 127.0f + 0.5f);
}

} // namespace

MidiTransformer::MidiTransformer(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
{
    initParameters(kTransformerTable, ParameterCount, ParameterCount);
}

MidiTransformer::~MidiTransformer() = default;

// ---------------------------------------------------------------------------
// Control thread

const void* MidiTransformer::getData(int id, int& length)
{
    if (id == ValuesData) {
        m_valuesAnswer[0] = m_lastInput.load(std::memory_order_relaxed);
        m_valuesAnswer[1] = m_lastOutput.load(std::memory_order_relaxed);
        length = int(sizeof m_valuesAnswer);
        return m_valuesAnswer;
    }
    if (id == LastEventData) {
        // One 64-bit word holds the whole event, so status and data always belong together: status
        // in the low byte, data2 in the next, data1 in the upper half. data1 is read back as
        // signed, because a key plus its offset can be negative.
        const uint64_t last = m_lastEvent.load(std::memory_order_relaxed);
        const uint8_t status = uint8_t(last & 0xF0);
        const int data2 = int((last >> 8) & 0xFF);
        const int data1 = int(int32_t(uint32_t(last >> 32)));
        char* t = m_textAnswer;
        const std::size_t n = sizeof m_textAnswer;
        t[0] = 0;
        if (status == uint8_t(K7MidiKind::Note) || status == midibyte::NoteOn || status == midibyte::NoteOff) {
            if (status != midibyte::NoteOff && data2 > 0)
                std::snprintf(t, n, "Note %d, vel = %d", data1, data2);
            else
                std::snprintf(t, n, "Note Off %d", data1);
        } else if (status == uint8_t(K7MidiKind::Pitch)) {
            // The bend comes from its own atomic and may be newer than the event; 0.5 shows as 0.
            std::snprintf(t, n, "Pitch Bend = %d",
                          int(m_shownBend.load(std::memory_order_relaxed) * 16383.0f - 8191.5f));
        } else if (status == midibyte::PitchBend) {
            std::snprintf(t, n, "Pitch Bend = %d", data1 + data2 * 128 - 8192);
        } else if (status == midibyte::Controller) {
            std::snprintf(t, n, "Controller %d = %d", data1, data2);
        } else if (status == midibyte::ChannelPressure) {
            std::snprintf(t, n, "Aftertouch = %d", data1);
        }
        length = int(std::strlen(t)) + 1;
        return t;
    }
    return K7MidiPart::getData(id, length);
}

// ---------------------------------------------------------------------------
// Audio thread

void MidiTransformer::applyParameter(int index, float value)
{
    switch (index) {
    case Input:
    case Output: {
        const int step = std::clamp(kTransformerKindType.toStep(value), 0, 8);
        (index == Input ? m_input : m_output) = kTransformerCodes[step];
        break;
    }
    case Random:
        m_randomAmount = value * 0.5f;
        break;
    case Smooth: {
        m_smoothing = value >= 0.01f;
        const qvStreamInfo* info = streamInfo();
        const double rate = info && info->getSampleRate() > 0.0f ? info->getSampleRate() : 44100.0;
        // The change per sample for a full travel in 100 x value² seconds, matching the row's
        // display: 0.1 at 44100 Hz means 1 second and a step of 1/44101. The added 1 keeps the
        // divisor above 0 when value is 0.
        m_step = 1.0 / (100.0 * double(value) * double(value) * rate + 1.0);
        // Ends a glide that was under way, since render no longer moves m_current once smoothing
        // is off.
        if (!m_smoothing)
            m_current = m_target;
        break;
    }
    case Convert:
        m_convert = ConvertMode(std::clamp(kTransformerConvertType.toStep(value), 0, 3));
        break;
    default:
        if (index >= X0 && index <= Y3) {
            // The rows alternate X and Y: Y2 is 5 rows after X0, so 5 / 2 = 2 is the point and the
            // odd remainder picks m_y.
            const int point = (index - X0) / 2;
            ((index - X0) % 2 == 0 ? m_x : m_y)[point] = value;
        }
        break;
    }
}

void MidiTransformer::publishEvent(uint8_t status, int data1, int data2)
{
    m_lastEvent.store(uint64_t(status) | (uint64_t(uint8_t(data2)) << 8) | (uint64_t(uint32_t(data1)) << 32),
                      std::memory_order_relaxed);
}

bool MidiTransformer::curve(float v, float& y) const
{
    if (v < m_x[0] || v > m_x[3])
        return false;
    const int seg = v < m_x[1] ? 0 : (v < m_x[2] ? 1 : 2);
    const float width = m_x[seg + 1] - m_x[seg];
    const float t = width > 0.0f ? (v - m_x[seg]) / width : 0.0f;
    y = m_y[seg] + (m_y[seg + 1] - m_y[seg]) * t;
    return true;
}

bool MidiTransformer::handleMidi(const uint8_t* event)
{
    const uint8_t status = midibyte::kindOf(event);
    if (status < 0x10 || status >= 0xF0) {
        publishEvent(status, event[1], event[2]);
        return send(event);
    }
    bool isInput = false;
    bool isOutput = false;
    float v = 0.0f;
    int data1 = event[1];
    switch (status) {
    case uint8_t(K7MidiKind::Note): {
        K7NoteHead note;
        std::memcpy(&note, event, sizeof note);
        isInput = isNoteCode(m_input);
        isOutput = isNoteCode(m_output);
        // Velocities 1..127 spread over 0..1; make turns them back with the same scale.
        v = (float(note.velocity) - 1.0f) / 126.0f;
        data1 = int(note.key) + note.keyOffset;
        break;
    }
    case uint8_t(K7MidiKind::Pitch): {
        K7PitchEvent pitch;
        std::memcpy(static_cast<void*>(&pitch), event, 12);
        isInput = m_input == PitchBendCode;
        isOutput = m_output == PitchBendCode;
        // Ranges and value are remembered, because a pitch event built later by make has no source
        // to copy them from.
        m_rangeUp = pitch.rangeUp;
        m_rangeDown = pitch.rangeDown;
        m_pitchValue = pitch.value;
        v = (pitch.bend + 1.0f) * 0.5f;
        m_bend = v;
        m_shownBend.store(v, std::memory_order_relaxed);
        break;
    }
    case midibyte::Controller:
        isInput = m_input == event[1];
        isOutput = m_output == event[1];
        v = float(event[2]) / 127.0f;
        break;
    case midibyte::ChannelPressure:
        isInput = m_input == AftertouchCode;
        isOutput = m_output == AftertouchCode;
        v = float(event[1]) / 127.0f;
        break;
    case midibyte::PitchBend: {
        isInput = m_input == PitchBendCode;
        isOutput = m_output == PitchBendCode;
        v = 0.5f + 0.5f * pitchBendOf(event[1], event[2]);
        break;
    }
    default:
        publishEvent(status, event[1], event[2]);
        return send(event);
    }
    publishEvent(status, data1, event[2]);

    if (isInput) {
        if (m_input == NotePitch && status == uint8_t(K7MidiKind::Note))
            v = float(data1) / 127.0f;
        m_lastInput.store(v, std::memory_order_relaxed);
        float y = 0.0f;
        if (!curve(v, y))
            return true; // outside the curve: dropped
        const float bipolar = m_random.nextUnipolar() * 2.0f - 1.0f;
        // The offset can push the curve's result past either end, and toByte relies on 0..1.
        m_target = std::clamp(y + bipolar * m_randomAmount, 0.0f, 1.0f);
        if (!m_smoothing)
            m_current = m_target;
        if (m_convert == ConvertMode::On) {
            make(m_output, m_current);
            return true;
        }
        if (m_convert == ConvertMode::Off) {
            rewrite(event, m_input, v);
            return true;
        }
    }
    // An event can be input and output at once: it has then set m_target above and is rewritten
    // here. An input event of another kind than the output goes on unchanged in these two modes.
    if (isOutput && (m_convert == ConvertMode::Replace || m_convert == ConvertMode::Offset)) {
        if (m_output == NotePitch && status == uint8_t(K7MidiKind::Note))
            v = float(data1) / 127.0f;
        rewrite(event, m_output, v);
        return true;
    }
    return send(event);
}

void MidiTransformer::rewrite(const uint8_t* event, int code, float ownValue)
{
    float value = m_current;
    // m_current works as an offset around 0.5: 0.75 adds 0.5, so an event's own 0.4 becomes 0.9.
    if (m_convert == ConvertMode::Offset)
        value = std::clamp(ownValue + (m_current * 2.0f - 1.0f), 0.0f, 1.0f);
    m_lastOutput.store(value, std::memory_order_relaxed);
    MidiEventCopy copy(event);
    const uint8_t status = midibyte::kindOf(event);
    if (code == NotePitch && status == uint8_t(K7MidiKind::Note)) {
        K7NoteHead note = copy.note();
        // The key byte stays as played and the offset carries the change, so a note-off for the
        // played key still fits. Value 0.5 on key 60 gives 64 - 60 = 4, replacing any earlier
        // offset.
        note.keyOffset = toByte(value) - int(note.key);
        copy.setNote(note);
    } else if (code == PitchBendCode && status == uint8_t(K7MidiKind::Pitch)) {
        const float bend = value * 2.0f - 1.0f;
        std::memcpy(copy.bytes + 4, &bend, sizeof bend);
    } else if (code == PitchBendCode && status == midibyte::PitchBend) {
        // A raw bend carries its 14-bit value, centre 8192.
        const int p = std::clamp(int(value * 16383.0f + 0.5f), 0, 16383);
        copy.bytes[1] = uint8_t(p & 0x7F);
        copy.bytes[2] = uint8_t(p >> 7);
    } else if (code == AftertouchCode) {
        copy.bytes[1] = uint8_t(toByte(value));
    } else {
        copy.bytes[2] = uint8_t(toByte(value));
    }
    send(copy.bytes);
}

void MidiTransformer::make(int code, float c)
{
    if (isNoteCode(code)) {
        K7NoteHead note;
        note.key = uint8_t(code == NotePitch ? toByte(c) : 60);
        // The 1.5 is the lowest velocity, 1, plus 0.5 for rounding: c = 0 gives 1 and c = 1 gives
        // 127.
        note.velocity = uint8_t(code == NotePitch ? 80 : int(c * 126.0f + 1.5f));
        note.oneShot = 1;
        send(reinterpret_cast<const uint8_t*>(&note));
        return;
    }
    if (code == PitchBendCode) {
        K7PitchEvent pitch;
        pitch.rangeUp = m_rangeUp;
        pitch.rangeDown = m_rangeDown;
        pitch.bend = c * 2.0f - 1.0f;
        pitch.value = m_pitchValue;
        // Receivers may read 32 bytes of such a record, as MidiEventCopy does, so the event
        // travels in a zeroed buffer of that size.
        uint8_t bytes[32] = {};
        std::memcpy(bytes, &pitch, sizeof pitch);
        send(bytes);
        return;
    }
    const K7EngineEvent message = code == AftertouchCode
                                      ? K7EngineEvent(midibyte::ChannelPressure, uint8_t(toByte(c)), 0)
                                      : K7EngineEvent(midibyte::Controller, uint8_t(code), uint8_t(toByte(c)));
    send(message.bytes);
}

void MidiTransformer::render(const K7MidiBlock& block)
{
    renderNested(block, 0, block.frames);
    if (!m_smoothing || m_current == m_target)
        return;
    // The furthest the value may move in this block. A smaller distance lands exactly on the
    // target, so the glide neither overshoots nor runs on, and the early return above takes over.
    const float most = float(block.frames * m_step);
    if (std::fabs(m_target - m_current) <= most)
        m_current = m_target;
    else
        m_current += m_target > m_current ? most : -most;
    // What follows the smoothed value: the input kind rewritten in place,
    // or the kind made from it.
    const int code = m_convert == ConvertMode::Off ? m_input : (m_convert == ConvertMode::On ? m_output : 0);
    // Code 0 stands for Replace and Offset, where a glide shows only in the next event of the
    // output kind. Note codes are left out, since each block of a glide would strike another note.
    if (code != 0 && !isNoteCode(code))
        make(code, m_current);
}
