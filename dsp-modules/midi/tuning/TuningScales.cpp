/*
 * Retunes passing notes by a per-degree deviation looked up in one of two scales. On the control
 * thread, rows, files and rotations each copy the newest pair of scales, change the copy and
 * publish it whole; the audio thread adopts the newest pair at the start of a block and again at
 * each note. handleMidi then picks a scale, finds the note's degree from the root, and sends on a
 * changed copy of the event. Parameter values reach the audio thread through applyParameter, while
 * control-thread edits read the stored Length instead.
 */
#include "tuning/TuningScales.h"

#include "processors/MidiProcessing.h"

#include "K7ContentManager/ContentManager.h"
#include "K7ContentManager/TuningTable.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const qvParameterTypeInt kScaleLengthType(1, TuningScales::MaxDegrees, "Notes", "%d");
const qvParameterTypeFloat kScaleDepthType(0.0f, 200.0f, "%", "%.1f");
// The order of the options is their encoding: applyParameter compares the step with 1 here and
// casts the step of the selection type below straight to Selection.
const qvParameterTypeString kScaleModeType("Transpose|Re-pitch only");
const qvParameterTypeString kScaleSelectType("Scale A|Scale B|Playing Direction");

// Rows follow the Parameter enum, because the constructor indexes the table by id. The first five,
// up to Select, are the automatable ones.
const ParameterDescriptor kTuningScalesTable[] = {
    {TuningScales::Length, "Length", ParameterDescriptor::Ordinary, 0.086f, "Length", &kScaleLengthType, nullptr,
     0},
    {TuningScales::Root, "Root", ParameterDescriptor::Ordinary, 0.0f, "Root", &k7types::note, nullptr, 0},
    {TuningScales::Depth, "Depth", ParameterDescriptor::Ordinary, 0.5f, "Depth", &kScaleDepthType, nullptr, 0},
    {TuningScales::Mode, "Mode", ParameterDescriptor::Ordinary, 0.0f, "Mode", &kScaleModeType, nullptr, 0},
    {TuningScales::Select, "Select", ParameterDescriptor::Ordinary, 0.0f, "Select Scale", &kScaleSelectType, nullptr,
     0},
    {TuningScales::ScaleA, "ScaleA", ParameterDescriptor::Ordinary, 0.0f, nullptr, nullptr, nullptr, 0},
    {TuningScales::ScaleB, "ScaleB", ParameterDescriptor::Ordinary, 0.0f, nullptr, nullptr, nullptr, 0},
    {TuningScales::CommentA, "CommentA", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
    {TuningScales::CommentB, "CommentB", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
};
static_assert(sizeof(kTuningScalesTable) / sizeof(kTuningScalesTable[0]) == TuningScales::ParameterCount,
              "one row per parameter");

// Deviations beyond this many semitones (twice the largest scale) are
// limited: a key offset stays an integer far from overflow.
constexpr float kLargestShift = 256.0f;

float reversedFloat(const uint8_t* bytes)
{
    const uint8_t r[4] = {bytes[3], bytes[2], bytes[1], bytes[0]};
    float f;
    std::memcpy(&f, r, sizeof f);
    return f;
}

} // namespace

// Publishes a first pair of scales, which newestCopy and getData rely on when they dereference the
// latest one. Slot 0 of a scale is its header, so degree d lives in slot 1 + d; scale B starts
// with zero deviations and leaves notes as they are.
TuningScales::TuningScales(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
{
    initParameters(kTuningScalesTable, AutomatableCount, ParameterCount);
    m_suggestedLength = kTuningScalesTable[Length].defaultValue;
    Scales defaults{};
    for (auto& scale : defaults.scale)
        scale[0] = 1.0f;
    // Scale A: a note on a black key of C plays the white key below.
    for (int degree : {1, 3, 6, 8, 10})
        defaults.scale[0][1 + degree] = -1.0f;
    publish(defaults);
}

TuningScales::~TuningScales() = default;

// ---------------------------------------------------------------------------
// Control thread

int TuningScales::storedLength() const
{
    return std::clamp(kScaleLengthType.toStep(getParameter(Length)), 1, MaxDegrees);
}

TuningScales::Scales TuningScales::newestCopy() const
{
    return *m_scales.latest();
}

void TuningScales::publish(const Scales& scales)
{
    m_scales.publish(std::make_unique<Scales>(scales));
}

// The answers are pointers into the module's own storage, not copies for the caller. A scale's
// length covers the header and the stored Length, so 12 degrees answer 13 floats, or 52 bytes.
const void* TuningScales::getData(int id, int& length)
{
    length = 0;
    switch (id) {
    case ScaleA:
    case ScaleB:
        length = (storedLength() + 1) * int(sizeof(float));
        return m_scales.latest()->scale[id - ScaleA];
    case CommentA:
    case CommentB: {
        const int which = id - CommentA;
        if (!m_hasComment[which])
            return nullptr;
        length = int(m_comment[which].size()) + 1;
        return m_comment[which].c_str();
    }
    case SuggestedLengthData:
        length = int(sizeof m_suggestedLength);
        return &m_suggestedLength;
    case DegreeData:
        // The audio thread may change the atomic at any time, so the caller gets a pointer to a
        // snapshot that only this thread writes.
        m_degreeAnswer = m_degree.load(std::memory_order_relaxed);
        length = int(sizeof m_degreeAnswer);
        return &m_degreeAnswer;
    default:
        return K7MidiPart::getData(id, length);
    }
}

bool TuningScales::handleData(int id, const void* data, int length)
{
    switch (id) {
    case ScaleA:
    case ScaleB:
        return setScale(id - ScaleA, data, length);
    case CommentA:
    case CommentB:
        return setComment(id - CommentA, data, length);
    case LoadFileA:
    case LoadFileB:
        return loadFile(id - LoadFileA, data, length);
    case RotateDown:
    case RotateUp:
        rotate(id == RotateDown);
        return true;
    default:
        return false;
    }
}

// Edits a copy and publishes it only after the last float has passed, so a refused block changes
// nothing. A block shorter than the full scale replaces just the degrees it brings; the later ones
// keep their values.
bool TuningScales::setScale(int which, const void* data, int length)
{
    // Whole floats only, the header and at least one degree, and no more
    // than the scale holds.
    if (!data || length % 4 != 0)
        return false;
    const int count = length / 4;
    if (count < 2 || count > BlockFloats)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    float header;
    std::memcpy(&header, bytes, sizeof header);
    bool reversed = false;
    // The header doubles as a byte-order mark: if it reads 1.0 only with its four bytes swapped,
    // every float in the block is swapped too.
    if (header != 1.0f) {
        if (reversedFloat(bytes) != 1.0f)
            return false;
        reversed = true;
    }
    Scales next = newestCopy();
    float* scale = next.scale[which];
    for (int i = 0; i < count; ++i) {
        float f;
        if (reversed)
            f = reversedFloat(bytes + 4 * i);
        else
            std::memcpy(&f, bytes + 4 * i, sizeof f);
        if (!std::isfinite(f))
            return false;
        scale[i] = f;
    }
    publish(next);
    return true;
}

// An empty, missing or one-byte text clears the comment, after which getData answers null for it.
// This counts as success, so the call has no failing case.
bool TuningScales::setComment(int which, const void* data, int length)
{
    // The text ends at its terminator or at the given length.
    const std::size_t n = data && length >= 2 ? strnlen(static_cast<const char*>(data), std::size_t(length)) : 0;
    m_hasComment[which] = n > 0;
    m_comment[which].assign(n > 0 ? static_cast<const char*>(data) : "", n);
    return true;
}

// Replaces as many degrees as the table has, names the scale's comment after the table and records
// the count as the suggested length. The Length parameter itself is not changed here; the
// suggestion is there to be read through getData.
bool TuningScales::loadFile(int which, const void* data, int length)
{
    if (!data || length <= 0)
        return false;
    const std::string path(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), std::size_t(length)));
    content* manager = patch() ? patch()->contentManager() : nullptr;
    if (path.empty() || !manager)
        return false;
    K7ContentItem* item = manager->load(path.c_str(), K7Sharing::Private, K7LoadMode::Normal);
    if (!item)
        return false;
    // Only a non-sample item of exactly the table's size may be copied into the struct below. Once
    // loaded, the item must be released on every way out.
    if (item->isSample || !item->data || item->size != int32_t(sizeof(K7TuningTable))) {
        item->release();
        return false;
    }
    K7TuningTable table;
    std::memcpy(&table, item->data, sizeof table);
    item->release();
    if (table.count < 1 || table.count > MaxDegrees)
        return true; // a table this module cannot hold changes nothing
    Scales next = newestCopy();
    for (int d = 0; d < table.count; ++d) {
        if (!std::isfinite(table.entries[d]))
            return false;
        next.scale[which][1 + d] = table.entries[d];
    }
    publish(next);
    // The name comes from file data and may fill its array without a terminator, so one is forced
    // before strlen runs.
    table.name[sizeof table.name - 1] = 0;
    const std::size_t nameLength = std::strlen(table.name);
    setComment(which, table.name, int(nameLength) + 1);
    m_suggestedLength = kScaleLengthType.fromStep(table.count);
    return true;
}

// Turns the first Length degrees of both scales by one place and leaves the header and the degrees
// beyond alone. With three degrees a, b, c, down gives b, c, a and up gives c, a, b.
void TuningScales::rotate(bool down)
{
    const int length = storedLength();
    Scales next = newestCopy();
    for (float* scale : {next.scale[0], next.scale[1]}) {
        float* first = scale + 1;
        if (down)
            std::rotate(first, first + 1, first + length);
        else
            std::rotate(first, first + length - 1, first + length);
    }
    publish(next);
}

// ---------------------------------------------------------------------------
// Audio thread

void TuningScales::applyParameter(int index, float value)
{
    switch (index) {
    case Length:
        // The lower limit keeps the modulo in handleMidi from dividing by zero; the upper one
        // keeps 1 + degree inside the scale block.
        m_length = std::clamp(kScaleLengthType.toStep(value), 1, MaxDegrees);
        break;
    case Root:
        m_root = k7types::note.toStep(value);
        break;
    case Depth:
        // The normalised value spans 0 to 200 percent, so 0.5 applies the deviations as written.
        m_depth = 2.0f * value;
        break;
    case Mode:
        m_mode = kScaleModeType.toStep(value) == 1 ? ScaleMode::RepitchOnly : ScaleMode::Transpose;
        break;
    case Select:
        m_select = Selection(std::clamp(kScaleSelectType.toStep(value), 0, 2));
        break;
    default:
        break;
    }
}

void TuningScales::onPrepare()
{
    m_lastKey = 0;
    m_degree.store(0, std::memory_order_relaxed);
    m_current = 0;
}

void TuningScales::render(const K7MidiBlock& block)
{
    // Taking new scales here as well as in handleMidi means an edit is picked up even while no
    // notes arrive.
    m_scales.adopt([](const Scales&) {});
    renderNested(block, 0, block.frames);
}

bool TuningScales::handleMidi(const uint8_t* event)
{
    if (midibyte::kindOf(event) != uint8_t(K7MidiKind::Note))
        return send(event);
    m_scales.adopt([](const Scales&) {});
    const Scales* scales = m_scales.audioList();
    if (!scales)
        return send(event);

    MidiEventCopy copy(event);
    K7NoteHead note = copy.note();
    switch (m_select) {
    case Selection::ScaleA: m_current = 0; break;
    case Selection::ScaleB: m_current = 1; break;
    case Selection::PlayingDirection:
        // A repeated key keeps the scale in use. The comparison uses keys as they arrive, before
        // retuning, and the last key is recorded in the fixed selections too, so a change to this
        // one continues from the note before.
        if (note.key < m_lastKey)
            m_current = 1;
        else if (note.key > m_lastKey)
            m_current = 0;
        break;
    }
    m_lastKey = note.key;

    // The degree counts from the root, never below 0 (a large negative key
    // offset included).
    const int64_t position = int64_t(note.key) + int64_t(m_length) * 256 + note.keyOffset - m_root;
    int degree = int(position % m_length);
    if (degree < 0)
        degree += m_length;
    m_degree.store(m_current == 0 ? degree + 1 : -(degree + 1), std::memory_order_relaxed);

    const float shift = std::clamp(m_depth * scales->scale[m_current][1 + degree], -kLargestShift, kLargestShift);
    if (m_mode == ScaleMode::Transpose) {
        // The nearest key (halves upward), the rest as a fine offset.
        const int keys = int(double(shift) + 1000.5) - 1000;
        note.keyOffset += keys;
        note.pitchOffset += shift - float(keys);
    } else {
        note.pitchOffset += shift;
    }
    copy.setNote(note);
    return send(copy.bytes);
}
