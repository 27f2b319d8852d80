/*
 * Plays held keys by mixing looping wheel tables into a ring at the content's own rate and reading
 * that ring at the output rate. MIDI changes only the held notes, the bend and the click; each
 * render turns the held notes into target levels, and renderPiece has mixClasses fill the ring
 * just far enough for its reads. Content comes from setData on the control thread and is adopted
 * at the start of a render, so nothing sounds before the first adoption. The ring is sized for the
 * largest ratio and block, and both limits are enforced while rendering.
 */
#include "keys/TonewheelOrgan.h"

#include "common/K7DataText.h"
#include "common/K7InstrumentPausePoint.h"
#include "common/K7NoteRead.h"
#include "common/SampleMapSlot.h"

#include "K7ContentManager/ContentManager.h"
#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Content.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const qvParameterTypeInt kOrganDrawbar(0, 8, nullptr, nullptr);

using TO = TonewheelOrgan;
const ParameterDescriptor kOrganRows[] = {
    {TO::Drawbar1, "Drawbar1", 0, 0.0f, "16'", &kOrganDrawbar, nullptr, 0},
    {TO::Drawbar2, "Drawbar2", 0, 0.0f, "5 1/3'", &kOrganDrawbar, nullptr, 0},
    {TO::Drawbar3, "Drawbar3", 0, 1.0f, "8'", &kOrganDrawbar, nullptr, 0},
    {TO::Drawbar4, "Drawbar4", 0, 0.0f, "4'", &kOrganDrawbar, nullptr, 0},
    {TO::Drawbar5, "Drawbar5", 0, 0.0f, "2 2/3'", &kOrganDrawbar, nullptr, 0},
    {TO::Drawbar6, "Drawbar6", 0, 0.0f, "2'", &kOrganDrawbar, nullptr, 0},
    {TO::Drawbar7, "Drawbar7", 0, 0.0f, "1 3/5'", &kOrganDrawbar, nullptr, 0},
    {TO::Drawbar8, "Drawbar8", 0, 0.0f, "1 1/3'", &kOrganDrawbar, nullptr, 0},
    {TO::Drawbar9, "Drawbar9", 0, 0.0f, "1'", &kOrganDrawbar, nullptr, 0},
    {TO::Leakage, "Leakage", 0, 0.0f, "Leakage", &k7types::percent, nullptr, 0},
    {TO::KeyClick, "KeyClick", 0, 0.0f, "Key Click", &k7types::onOff, nullptr, 0},
    {TO::Content, "Content", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
};
static_assert(sizeof(kOrganRows) / sizeof(kOrganRows[0]) == TO::ParameterCount, "one row per parameter");

// Brings level times 16-bit sample to output range: 1120 * 32767 * 1e-9 is about 0.037, and
// renderPiece adds two such reads per output frame.
constexpr float kOrganScale = 1e-9f;
// Levels glide with this time constant, so keys start and stop without a
// step.
constexpr float kOrganGlideSeconds = 0.003f;
// A key's click decays with this time constant.
constexpr float kOrganClickSeconds = 0.002f;
// A glide this close to its target has arrived.
constexpr float kOrganLevelFloor = 0.01f;

// Copies the word out, so `data` need not be aligned for a 32-bit read.
int32_t wordAt(const char* data, int i)
{
    int32_t w;
    std::memcpy(&w, data + 4 * i, 4);
    return w;
}

} // namespace

constexpr int TonewheelOrgan::PositionLevel[9];
constexpr int TonewheelOrgan::FootageOffset[Drawbars];

// ---------------------------------------------------------------------------
// Content

TonewheelContent::~TonewheelContent()
{
    // Also runs when setData drops a content that read has refused.
    if (item)
        item->release();
}

bool TonewheelContent::read(const char* data, int32_t size, TonewheelContent& out)
{
    // Guarantees that words 0 to 27 can be read below.
    if (!data || size < HeaderBytes)
        return false;
    float h = 0.0f;
    std::memcpy(&h, data + 4, 4);
    // NaN would pass the range comparison, hence the finite test. The limit is log(4), about
    // 1.386, on either side of 0.
    if (!std::isfinite(h) || std::fabs(double(h)) > std::log(MaxRateFactor))
        return false;
    // 64-bit sums keep a huge start plus length from wrapping round and passing the check.
    const int64_t units = size / 2;
    for (int c = 0; c < Classes; ++c) {
        const int64_t start = wordAt(data, 4 + c);
        const int64_t length = wordAt(data, 16 + c);
        // A table must start at unit 56 or later, after the header. Whole frames of 8 matter
        // because mixClasses steps by 8 and wraps exactly at the length.
        if (start * 2 < HeaderBytes || length < Partials || length % Partials != 0 || start + length > units)
            return false;
        out.start[c] = int32_t(start);
        out.length[c] = int32_t(length);
    }
    // Points into the item's memory, so the item must outlive these tables.
    out.samples = reinterpret_cast<const int16_t*>(data);
    out.rateFactor = std::exp(double(h));
    return true;
}

// ---------------------------------------------------------------------------
// Module

TonewheelOrgan::TonewheelOrgan(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7Instrument(parent, streamInfo), m_manager(SampleMapSlot::managerOf(parent))
{
    initParameters(kOrganRows, AutomatableCount, ParameterCount);
    m_ring.assign(std::size_t(std::ceil(m_maxRatio * m_maxBlock)) + 8, 0.0f);
    for (int i = 0; i < AutomatableCount; ++i)
        applyParameter(i, getParameter(i));
    // The glide advances once per content frame, not per output frame, so it does not depend on
    // the output rate. At 44.1 kHz content the step is about 0.0075.
    m_glide = 1.0f - std::exp(-1.0f / (kOrganGlideSeconds * 44100.0f));
}

TonewheelOrgan::~TonewheelOrgan() = default;

void TonewheelOrgan::setParameter(int index, float value)
{
    // Content is refused here because it is text and arrives through setData.
    if (index < 0 || index >= AutomatableCount || std::isnan(value))
        return;
    K7Instrument::setParameter(index, value);
    applyParameter(index, getParameter(index));
}

void TonewheelOrgan::applyParameter(int index, float x)
{
    if (index < Drawbars)
        m_drawbarLevel[index] = PositionLevel[kOrganDrawbar.toStep(x)];
    else if (index == Leakage)
        m_leakage = int(50.0f * x * x + 0.95f);
    else if (index == KeyClick)
        m_keyClick = 4.0f * x * x / 32767.0f;
}

// Key 60 on the 16' drawbar is wheel 48: class 0, partial 2. Key 100 on the 1' drawbar is wheel
// 136: class 4, partial 9, folded down to 7. The double modulo keeps the class in 0..11 for
// negative wheels too.
void TonewheelOrgan::wheelOf(int key, int drawbar, int& pitchClass, int& partial)
{
    const int wheel = key + FootageOffset[drawbar];
    pitchClass = ((wheel % 12) + 12) % 12;
    partial = (wheel - pitchClass) / 12 - FirstOctave;
    while (partial >= TonewheelContent::Partials)
        --partial;
    while (partial < 0)
        ++partial;
}

bool TonewheelOrgan::prepare(qvStreamInfo* info)
{
    K7Instrument::prepare(info);
    m_maxBlock = std::max(info && info->getBlockSize() > 0 ? info->getBlockSize() : 512, 1);
    // The most content frames a block can ask for: the fastest content at
    // the largest bend.
    m_maxRatio = TonewheelContent::MaxRateFactor * 44100.0 / sampleRate() * MaxBend;
    // At 44.1 kHz the ratio limit is 16, so a 512-frame block needs 8192 frames; the 8 extra cover
    // the read-ahead and the slot that stays empty.
    m_ring.assign(std::size_t(std::ceil(m_maxRatio * m_maxBlock)) + 8, 0.0f);
    m_write = m_read = 0;
    m_fraction = 0.0;
    m_previous = 0.0f;
    m_held.clear();
    std::memset(m_targets, 0, sizeof m_targets);
    std::memset(m_levels, 0, sizeof m_levels);
    std::memset(m_position, 0, sizeof m_position);
    m_bend = 1.0;
    m_click = 0.0f;
    m_clickDecay = std::exp(-1.0f / (kOrganClickSeconds * sampleRate()));
    for (int i = 0; i < AutomatableCount; ++i)
        applyParameter(i, getParameter(i));
    return true;
}

bool TonewheelOrgan::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    switch (event[0] & 0xF0) {
    case 0x10:
    case 0x60:
    case 0x90:
        // A start event with zero velocity counts as a release.
        if (event[2] == 0) {
            m_held.remove(event[1]);
        } else {
            m_held.add(event[1]);
            m_click = 1.0f;
        }
        return true;
    case 0x80: m_held.remove(event[1]); return true;
    case 0x30: {
        float b = 0.0f;
        float e = 0.0f;
        if (!k7ReadPitch(event, b, e))
            return true;
        // The factor is ln 2 / 12, so b = 1 bends up two semitones and e adds in semitones.
        double ratio = std::exp((2.0 * b + e) * 0.057762265);
        // A bend fully down slows the wheels to 1 %.
        if (b < 0.0f)
            ratio *= (double(b) + 1.0) * 0.99 + 0.01;
        m_bend = std::clamp(ratio, 0.0, MaxBend);
        return true;
    }
    case 0xB0:
        // Only the held notes go; the next updateTargets drops their targets and the levels glide
        // out.
        if (event[1] == 120 || event[1] == 123)
            m_held.clear();
        return true;
    default: return false;
    }
}

bool TonewheelOrgan::setData(int id, const void* data, int length)
{
    if (id != Content)
        return K7Instrument::setData(id, data, length);
    if (!m_manager)
        return false;
    const std::string path = k7DataText(data, length);
    if (path.empty())
        return false;
    K7ContentItem* item = m_manager->load(path.c_str(), true, false);
    if (!item)
        return false;
    auto loaded = std::make_unique<TonewheelContent>();
    // Ownership passes before the check, so a refused content releases its item on return.
    loaded->item = item;
    if (!TonewheelContent::read(item->data, item->size, *loaded))
        return false; // the item goes back with `loaded`
    m_contents.publish(std::move(loaded));
    // Set only after success, so getData keeps naming the last accepted content.
    m_path = path;
    return true;
}

const void* TonewheelOrgan::getData(int id, int& length)
{
    if (id != Content)
        return K7Instrument::getData(id, length);
    if (m_path.empty()) {
        length = 0;
        return nullptr;
    }
    length = int(m_path.size()) + 1;
    return m_path.c_str();
}

void TonewheelOrgan::idle()
{
    K7Instrument::idle();
    m_contents.reclaim();
}

// ---------------------------------------------------------------------------
// Rendering

void TonewheelOrgan::updateTargets()
{
    // Targets are rebuilt from the held notes on every render, so a released key needs no
    // subtraction.
    std::memset(m_targets, 0, sizeof m_targets);
    int levels[Drawbars];
    for (int d = 0; d < Drawbars; ++d)
        levels[d] = m_drawbarLevel[d];
    for (int i = 0; i < m_held.count; ++i) {
        for (int d = 0; d < Drawbars; ++d) {
            if (levels[d] == 0)
                continue;
            int c = 0;
            int k = 0;
            wheelOf(m_held.notes[i], d, c, k);
            // Keys sharing a wheel add up: the 8' of key 60 and the 16' of key 72 both feed class
            // 0, partial 3.
            m_targets[c][k] += levels[d];
        }
    }
}

int TonewheelOrgan::mixClasses(float* target, int frames)
{
    const TonewheelContent& t = *m_playing;
    const float leakage = float(int(m_leakage));
    int sounding = 0;
    for (int c = 0; c < TonewheelContent::Classes; ++c) {
        const int32_t length = t.length[c];
        float* levels = m_levels[c];
        float goal[TonewheelContent::Partials];
        bool quiet = true;
        for (int k = 0; k < TonewheelContent::Partials; ++k) {
            goal[k] = float(m_targets[c][k]) + leakage;
            // The glide only approaches its goal; snapping lets a fading level reach exactly 0,
            // which the quiet test needs.
            if (std::fabs(levels[k] - goal[k]) < kOrganLevelFloor)
                levels[k] = goal[k];
            quiet = quiet && levels[k] == 0.0f && goal[k] == 0.0f;
        }
        if (quiet) {
            // A silent class still moves on, so it stays in step with the sounding ones when it
            // returns.
            m_position[c] = int32_t((int64_t(m_position[c]) + int64_t(frames) * TonewheelContent::Partials) % length);
            continue;
        }
        ++sounding;
        const int16_t* table = t.samples + t.start[c];
        int32_t position = m_position[c];
        for (int i = 0; i < frames; ++i) {
            const int16_t* p = table + position;
            float sum = 0.0f;
            for (int k = 0; k < TonewheelContent::Partials; ++k) {
                levels[k] += (goal[k] - levels[k]) * m_glide;
                sum += levels[k] * float(p[k]);
            }
            // Adds to what is there, so ring slots must be zero before they are filled.
            target[i] += kOrganScale * sum;
            position += TonewheelContent::Partials;
            if (position >= length)
                position = 0;
        }
        m_position[c] = position;
    }
    return sounding;
}

void TonewheelOrgan::renderPiece(float* left, float* right, int frames, double ratio, bool& sounded)
{
    const int size = int(m_ring.size());
    float* ring = m_ring.data();
    // New content frames to make the block's reads possible.
    const int available = ((m_write - m_read) % size + size) % size;
    // The carried fraction can consume one frame beyond int(ratio * frames), and interpolation
    // looks at one more, hence the 2.
    int wanted = int(ratio * frames) + 2 - available;
    // One slot stays free, because equal read and write positions mean an empty ring.
    wanted = std::min(wanted, size - 1 - available);
    if (wanted > 0) {
        const int first = std::min(wanted, size - m_write);
        // mixClasses stands first so that the || cannot skip it once something has sounded.
        sounded = mixClasses(ring + m_write, first) > 0 || sounded;
        if (wanted > first)
            sounded = mixClasses(ring, wanted - first) > 0 || sounded;
        m_write = (m_write + wanted) % size;
    }
    // Two half steps per output frame, each a linear interpolation.
    const double half = ratio * 0.5;
    const float clickScale = m_keyClick;
    for (int i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int h = 0; h < 2; ++h) {
            m_fraction += half;
            while (m_fraction >= 1.0 && m_read != m_write) {
                m_fraction -= 1.0;
                m_previous = ring[m_read];
                // Clears the slot for the next mixClasses pass.
                ring[m_read] = 0.0f;
                m_read = m_read + 1 == size ? 0 : m_read + 1;
            }
            sum += m_previous + float(m_fraction) * (ring[m_read] - m_previous);
        }
        // From 1 the click takes about 18 ms to fall to this limit.
        if (m_click > 1e-4f) {
            sum += m_click * float(m_random.next() * 2 - 32767) * clickScale;
            m_click *= m_clickDecay;
        }
        left[i] += sum;
        right[i] += sum;
    }
}

bool TonewheelOrgan::render(const Block& block)
{
    m_contents.adopt([&](const TonewheelContent& content) {
        m_playing = &content;
        // Old positions could lie beyond the new content's shorter tables.
        std::memset(m_position, 0, sizeof m_position);
    });
    if (!m_playing)
        return false;
    qel::PauseHook<K7InstrumentPausePoint>::pass(K7InstrumentPausePoint::ToneContentTaken, this);
    updateTargets();
    const double ratio = std::min(m_playing->rateFactor * 44100.0 / sampleRate() * m_bend, m_maxRatio);
    bool sounded = m_click > 1e-4f && float(m_keyClick) > 0.0f;
    // Pieces keep within the ring's size: 1200 frames at a limit of 512 render as 512, 512 and
    // 176.
    for (int done = 0; done < block.frames; done += m_maxBlock)
        renderPiece(block.left + done, block.right + done, std::min(m_maxBlock, block.frames - done), ratio, sounded);
    return sounded;
}
