/*
 * Turns four kinds of input (a stored row, a preset, an edit, a loop's slice timing) into sixteen
 * step offsets and publishes them for other threads. Each path in setData checks its input and
 * builds the steps in a local array, so a refusal leaves the template as it was. storeTemplate
 * then writes them under a version counter and announces the change. scaledGroove copies them
 * under the same counter and applies the depth, which is why a depth change is announced too.
 */
#include "groove/KillerMasterGroove.h"

#include "K7Midi/K7MidiPausePoint.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/ParameterDescriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The constructor indexes this table with the Parameter enum, so a row's position, its first field
// and its enum value have to agree.
const ParameterDescriptor kGrooveRows[] = {
    {0, "AccentDepth", ParameterDescriptor::Ordinary, 1.0f, "Accent Depth", &k7types::percent, nullptr, 0},
    {1, "GrooveDepth", ParameterDescriptor::Ordinary, 0.5f, "Groove Depth", &k7types::percent, nullptr, 0},
    {2, "DUMMY1", ParameterDescriptor::Ordinary, 0.0f, nullptr, nullptr, nullptr, 0},
    {3, "DUMMY2", ParameterDescriptor::Ordinary, 0.0f, nullptr, nullptr, nullptr, 0},
    {4, "ACCENTPATT", ParameterDescriptor::Ordinary, 0.0f, "Accent Pattern", nullptr, nullptr, 0},
    {5, "GROOVEPATT", ParameterDescriptor::Ordinary, 0.0f, "Groove Pattern", nullptr, nullptr, 0},
    {6, "ACCENTNAME", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
    {7, "GROOVENAME", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
};

struct PresetRow
{
    const char* name;
    // Multiplies each entry of steps to give beats: the third step of "1/8 Swing" is 0.55 x 0.333
    // = 0.183.
    float factor;
    float steps[KillerMasterGroove::Steps];
};

// Indexed by the number in a Preset message, so the order must follow PresetId. The products are
// stored without a range check or neighbour push; a new row has to stay within MaxOffset by
// itself.
const PresetRow kPresets[KillerMasterGroove::PresetCount] = {
    {"1/16 Swing", 0.25f, {0, 0.333f, 0, 0.333f, 0, 0.333f, 0, 0.333f, 0, 0.333f, 0, 0.333f, 0, 0.333f, 0, 0.333f}},
    {"1/8 Swing", 0.55f,
     {0, 0.167f, 0.333f, 0.167f, 0, 0.167f, 0.333f, 0.167f, 0, 0.167f, 0.333f, 0.167f, 0, 0.167f, 0.333f, 0.167f}},
    {"1/4 Swing", 1.0f,
     {0, 0.082f, 0.167f, 0.247f, 0.333f, 0.247f, 0.167f, 0.082f, 0, 0.082f, 0.167f, 0.247f, 0.333f, 0.247f, 0.167f,
      0.082f}},
    {"Laid Back", 0.25f,
     {0.4f, 0.35f, 0.1f, 0.3f, 0.3f, 0.3f, 0.2f, 0.3f, 0.2f, 0.3f, 0.1f, 0.3f, 0.3f, 0.35f, 0.2f, 0.3f}},
    {"Ahead", 0.25f,
     {-0.4f, -0.3f, -0.15f, -0.25f, -0.3f, -0.2f, 0, -0.2f, -0.4f, -0.3f, -0.15f, -0.25f, -0.3f, -0.2f, 0, -0.2f}},
};

/// The name the part starts with, and the template it starts with: the
/// 1/16 swing at a twelfth of a beat.
const char* const kInitialName = "1/16 Swing";
constexpr float kInitialSwing = 0.083333f;

/// Reads of the template that overlapped an edit are tried again this often.
constexpr int kReadAttempts = 4;

// The answer of ScaledGroove: one buffer per thread that asks, so the audio
// thread and the control thread never share one.
thread_local float t_scaledAnswer[KillerMasterGroove::Steps];

float byteReversed(float value)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    std::reverse(bytes, bytes + 4);
    std::memcpy(&value, bytes, 4);
    return value;
}

bool allStepsWithin(const float* steps, float limit)
{
    // Written so that a NaN fails.
    return std::all_of(steps, steps + KillerMasterGroove::Steps,
                       [limit](float v) { return v >= -limit && v <= limit; });
}

// Builds the value byte by byte, so neither the alignment of the block nor the host's byte order
// matters. The bytes 00 00 01 02 give 258 when read big-endian.
int32_t readSliceInt(const uint8_t* at, bool bigEndian)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(at[bigEndian ? 3 - i : i]) << (8 * i);
    return int32_t(v);
}

} // namespace

void k7PushGrooveNeighbours(float* steps, int spared)
{
    constexpr int n = KillerMasterGroove::Steps;
    for (int i = 0; i < n; ++i) {
        // Read after earlier turns may have raised this step, so a push carries on along the bar.
        // The inner loop reaches at most four steps away and cannot change it.
        const float c = steps[i];
        for (int k = 1; k <= 4; ++k) {
            if (c > 0.0f) {
                const int j = (i + k) % n;
                // A sixteenth is 0.25 beat, so the floor puts step j exactly at the moment of step
                // i. With c = 0.3 the next step is raised to at least 0.05 and the one after to at
                // least -0.2.
                const float floor = c - 0.25f * float(k);
                if (j != spared && steps[j] <= floor)
                    steps[j] = floor;
            } else if (c < 0.0f) {
                // Adding n keeps the index from going negative: i = 1 and k = 4 give 13, in the
                // bar before.
                const int j = (i - k + n) % n;
                const float ceiling = c + 0.25f * float(k);
                if (j != spared && steps[j] >= ceiling)
                    steps[j] = ceiling;
            }
        }
    }
}

KillerMasterGroove::KillerMasterGroove(qel::INode* parent, qvStreamInfo* info)
    : K7Part(parent, info), m_patch(k7PatchOf(parent)), m_grooveName(kInitialName)
{
    initParameters(kGrooveRows, 2, ParameterCount);
    for (int i = 0; i < Steps; ++i) {
        m_template[i].store(i % 2 ? kInitialSwing : 0.0f, std::memory_order_relaxed);
        // Gives drags a base before any single step has been set.
        m_editBase[i] = m_template[i].load(std::memory_order_relaxed);
    }
    setParameter(AccentDepth, kGrooveRows[AccentDepth].defaultValue);
    setParameter(GrooveDepth, kGrooveRows[GrooveDepth].defaultValue);
}

KillerMasterGroove::~KillerMasterGroove() = default;

void KillerMasterGroove::setParameter(int index, float value)
{
    K7Part::setParameter(index, value);
    if (index == GrooveDepth)
        announce();
}

void KillerMasterGroove::announce()
{
    notify(qvObserver::ModuleEvent, int(qvFourCC("updt")), 0.0f);
    // Without a patch or an instance the listener is still told, but no sequencer is.
    if (qvDSP* instance = m_patch ? m_patch->instance() : nullptr)
        instance->setData(int(qvFourCC("nwgr")), nullptr, 0);
}

void KillerMasterGroove::scaledGroove(float* steps) const
{
    // Maps depth 0..1 to -1..1: 0.75 halves the offsets, 0.5 cancels them, and 0 turns late steps
    // into equally early ones.
    const float scale = (getParameter(GrooveDepth) - 0.5f) * 2.0f;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        // Pairs with the release store that ends storeTemplate: whoever reads the new even count
        // also sees all the values written before it.
        const uint32_t before = m_version.load(std::memory_order_acquire);
        for (int i = 0; i < Steps; ++i)
            steps[i] = m_template[i].load(std::memory_order_relaxed);
        // Orders the template's loads before the second look at the counter.
        std::atomic_thread_fence(std::memory_order_acquire);
        // An odd count means a write was under way, a changed one that a write began during the
        // copy. After the last attempt the copy is used as it is, so the audio thread does not
        // wait.
        if (before % 2 == 0 && m_version.load(std::memory_order_relaxed) == before)
            break;
    }
    for (int i = 0; i < Steps; ++i)
        steps[i] *= scale;
}

void KillerMasterGroove::grooveTemplate(float* steps) const
{
    // Needs no version check, because the template is written on this same control thread.
    for (int i = 0; i < Steps; ++i)
        steps[i] = m_template[i].load(std::memory_order_relaxed);
}

void KillerMasterGroove::storeTemplate(const float* steps)
{
    // A plain load and two stores are enough with a single writer. Two threads writing at once
    // could leave the count even in the middle of a write.
    const uint32_t version = m_version.load(std::memory_order_relaxed);
    m_version.store(version + 1, std::memory_order_relaxed);
    // The odd count is visible before any of the new values.
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < Steps; ++i) {
        if (i == Steps / 2)
            K7MidiPause::pass(K7MidiPausePoint::GrooveTemplateHalfWritten, this);
        m_template[i].store(steps[i], std::memory_order_relaxed);
    }
    m_version.store(version + 2, std::memory_order_release);
    // Comes after the count is even again, so a listener that asks for the groove at once gets the
    // finished template.
    announce();
}

void KillerMasterGroove::markModified()
{
    // Keeps repeated edits from adding more than one star: "1/16 Swing" becomes "1/16 Swing*" and
    // stays so.
    if (m_modified)
        return;
    m_modified = true;
    m_grooveName += '*';
}

bool KillerMasterGroove::setData(int id, const void* data, int length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (!bytes && length > 0)
        return false;
    switch (id) {
    case GroovePattern: {
        float steps[Steps];
        if (length != int(sizeof steps))
            return false;
        std::memcpy(steps, bytes, sizeof steps);
        // A template stored with the other byte order shows as values out
        // of any groove's range.
        if (!allStepsWithin(steps, 1.0f))
            std::transform(steps, steps + Steps, steps, byteReversed);
        // A value such as 0.5 passes the wider check above without reversal and is refused here.
        if (!allStepsWithin(steps, MaxOffset))
            return false;
        storeTemplate(steps);
        return true;
    }
    case AccentName:
    case GrooveName: {
        // Measured within the given bytes; a patch stores no empty row.
        if (!bytes || length <= 0)
            return false;
        const auto* chars = reinterpret_cast<const char*>(bytes);
        const std::string text(chars, strnlen(chars, std::size_t(length)));
        if (id == AccentName) {
            m_accentName = text;
            return true;
        }
        m_grooveName = text;
        // A stored name that already ends in a star counts as modified, so the next edit adds no
        // second one.
        m_modified = !text.empty() && text.back() == '*';
        // The name does not alter the offsets, so the sequencers are not told.
        notify(qvObserver::ModuleEvent, int(qvFourCC("updt")), 0.0f);
        return true;
    }
    case SliceTiming:
        return applySliceTiming(bytes, length);
    case Preset: {
        int32_t preset = -1;
        if (length != 4)
            return false;
        std::memcpy(&preset, bytes, 4);
        if (preset < 0 || preset >= PresetCount)
            return false;
        float steps[Steps];
        for (int i = 0; i < Steps; ++i)
            steps[i] = kPresets[preset].factor * kPresets[preset].steps[i];
        // The name and flag are set before storeTemplate because its announcement may make the
        // listener read them.
        m_grooveName = kPresets[preset].name;
        m_modified = false;
        storeTemplate(steps);
        return true;
    }
    case Edit: {
        EditCommand edit;
        if (length != int(sizeof edit))
            return false;
        std::memcpy(&edit, bytes, sizeof edit);
        return applyEdit(edit);
    }
    default:
        return K7Part::setData(id, data, length);
    }
}

// Set places one step at an absolute value; Drag moves one step or all of them by a distance from
// m_editBase. Both then push the neighbours and publish.
bool KillerMasterGroove::applyEdit(const EditCommand& edit)
{
    // std::clamp lets a NaN through, so the value has to be finite before it gets near the
    // template.
    if ((edit.mode != EditCommand::Set && edit.mode != EditCommand::Drag) || edit.step < 0 || edit.step >= Steps
        || !std::isfinite(edit.value))
        return false;
    float steps[Steps];
    grooveTemplate(steps);
    const bool toZero = (edit.flags & EditCommand::ToZero) != 0;
    if (edit.mode == EditCommand::Set) {
        steps[edit.step] = toZero ? 0.0f : std::clamp(edit.value, -MaxOffset, MaxOffset);
        // Sparing the edited step keeps it where the user put it, even when a late step before it
        // would push it on.
        k7PushGrooveNeighbours(steps, edit.step);
    } else {
        const float amount = edit.flags & EditCommand::Fine ? edit.value * 0.2f : edit.value;
        for (int i = 0; i < Steps; ++i) {
            if (!(edit.flags & EditCommand::AllSteps) && i != edit.step)
                continue;
            // Measured from the base and not from the current template, so a drag sends its total
            // distance: base 0.1 with 0.05 and then 0.08 gives 0.15 and then 0.18.
            steps[i] = toZero ? 0.0f : std::clamp(m_editBase[i] + amount, -MaxOffset, MaxOffset);
        }
        k7PushGrooveNeighbours(steps, edit.step);
    }
    markModified();
    storeTemplate(steps);
    // Taken after the push, so later drags start from the neighbours' new places as well.
    if (edit.mode == EditCommand::Set)
        std::copy(steps, steps + Steps, m_editBase);
    return true;
}

// Finds, for each grid position of the bar, the slice that covers it, and takes the distance from
// there to the slice's onset as the step's offset.
bool KillerMasterGroove::applySliceTiming(const uint8_t* block, int length)
{
    // The header's fields, then the slices from byte 86 plus the extra
    // header. Times are in units of 1/960000 quarter note.
    constexpr int HeaderBytes = 86;
    constexpr int SliceBytes = 43;
    constexpr double Unit = 1.0 / 960000.0;
    if (!block || length < HeaderBytes)
        return false;
    // A non-zero number here marks the big-endian layout, where it is also the slice count. The
    // little-endian layout keeps its count and loop length at other places.
    const bool bigEndian = readSliceInt(block + 68, true) != 0;
    const int32_t count = bigEndian ? readSliceInt(block + 68, true) : readSliceInt(block + 61, false);
    const int32_t extra = readSliceInt(block + 72, bigEndian);
    const int32_t loopUnits = bigEndian ? readSliceInt(block + 57, true) : readSliceInt(block + 53, false);
    // A loop length of zero would break the division and the fmod below, and a negative extra
    // header would move the slices back into the header.
    if (count < 0 || extra < 0 || extra > length || loopUnits <= 0)
        return false;
    // Computed in 64 bits because a large count times 43 overflows an int. Once this holds, every
    // slice read below lies inside the block, and the vector's size is bounded by it.
    if (int64_t(HeaderBytes) + extra + int64_t(count) * SliceBytes > length)
        return false;
    // A block without slices is accepted but leaves the template alone and announces nothing.
    if (count == 0)
        return true;

    struct Slice
    {
        double start, onset, end;
    };
    std::vector<Slice> slices(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
        const uint8_t* s = block + HeaderBytes + extra + r * SliceBytes;
        const int shift = bigEndian ? 4 : 0;
        slices[std::size_t(r)] = {readSliceInt(s + shift, bigEndian) * Unit, readSliceInt(s + 16 + shift, bigEndian) * Unit,
                                  readSliceInt(s + 8 + shift, bigEndian) * Unit};
    }
    const double loop = loopUnits * Unit;
    // More than three slices per beat are taken as sixteenths: 16 slices in 4 beats give 4, while
    // 8 give 2 and set the even steps alone.
    const bool everySixteenth = double(count) / loop > 3.0;
    float steps[Steps] = {};
    for (int s = 0; s < Steps; s += everySixteenth ? 1 : 2) {
        // Repeats a loop shorter than the bar: with 2 beats, step 9 at 2.25 looks at 0.25.
        const double a = std::fmod(s * 0.25, loop);
        for (const Slice& slice : slices) {
            if (slice.start <= a && a < slice.end) {
                const double offset = slice.onset - a;
                // An onset at 1.30 makes step 5, due at 1.25, 0.05 late. A distance of 0.24 or
                // more, nearly a whole sixteenth, counts as no offset.
                steps[s] = std::fabs(offset) < 0.24 ? float(offset) : 0.0f;
                break;
            }
        }
    }
    if (!everySixteenth) {
        // Each odd step takes the mean of the eighths around it, 0.04 and 0.08 giving 0.06; step
        // 15 uses step 14 and, around the bar, step 0.
        for (int s = 1; s < Steps; s += 2)
            steps[s] = 0.5f * (steps[s - 1] + steps[(s + 1) % Steps]);
    }
    k7PushGrooveNeighbours(steps, -1);
    storeTemplate(steps);
    return true;
}

const void* KillerMasterGroove::getData(int id, int& length)
{
    length = 0;
    switch (id) {
    case GroovePattern:
    case Template:
        grooveTemplate(m_answer);
        length = int(sizeof m_answer);
        return m_answer;
    case ScaledGroove:
        // The buffer is shared by all parts asked on this thread, so the answer holds until the
        // thread next asks any of them.
        scaledGroove(t_scaledAnswer);
        length = int(sizeof t_scaledAnswer);
        return t_scaledAnswer;
    case AccentName:
    case GrooveName: {
        const std::string& text = id == AccentName ? m_accentName : m_grooveName;
        if (text.empty())
            return nullptr;
        // Counts the terminating zero, so "1/16 Swing" answers 11 bytes; setData stops at that
        // zero when the row comes back.
        length = int(text.size()) + 1;
        return text.c_str();
    }
    default:
        return K7Part::getData(id, length);
    }
}
