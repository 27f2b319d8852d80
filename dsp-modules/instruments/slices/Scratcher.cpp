/*
 * Turns a stored movement into sample playback. receiveMidi picks the slot's two curves and a
 * starting frame; render then advances a clock in beats, takes the change of the position curve
 * since the last frame, scales it to sample frames and adds it to the read position. Parameter
 * changes reach rendering as derived factors that applyParameter recomputes. Curve edits on the
 * control thread copy the newest table, replace an entry and publish the copy; startNote and
 * render adopt the newest table before using it, and follow re-points the pattern in progress.
 */
#include "slices/Scratcher.h"

#include "common/K7InstrumentPausePoint.h"
#include "common/K7NoteRead.h"
#include "slices/SamplePlayerSupport.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/k7CLocale.h"
#include "K7Samples/Sample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The speed factor 2^(3 (x - 0.5)) runs from 2^-1.5 to 2^1.5: shown as the
// percentage it plays at.
const qvParameterTypeExp kScratchSpeed(35.3553f, 282.8427f, "%", "%.0f");
const qvParameterTypeFloat kScratchPitch(-24.0f, 24.0f, "semi", "%+.2f");

const ParameterDescriptor kScratchRows[] = {
    {Scratcher::Level, "Level", 0, 0.5f, "Level", &k7types::level12dB, nullptr, 0},
    {Scratcher::Start, "Start", 0, 0.0f, "Start", &k7types::percent, nullptr, 0},
    {Scratcher::Speed, "Speed", 0, 0.5f, "Speed", &kScratchSpeed, nullptr, 0},
    {Scratcher::Pitch, "Pitch", 0, 0.5f, "Pitch", &kScratchPitch, nullptr, 0},
    {Scratcher::VelPitch, "VelPitch", 0, 0.5f, "Velocity To Pitch", &k7types::percent, nullptr, 0},
    {Scratcher::Content, "Content", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
};

constexpr float kScratchSilence = 1e-6f;

} // namespace

Scratcher::Scratcher(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7Instrument(parent, streamInfo), m_sample(SampleMapSlot::managerOf(parent))
{
    setInstanceRows(buildRows(), AutomatableCount);
    for (int i = 0; i < AutomatableCount; ++i)
        applyParameter(i);
    // installCurve copies the latest table, so an empty one has to exist before the presets go in.
    m_slots.publish(std::make_unique<ScratchSlots>());
    for (const ScratchPreset& p : kScratchPresets) {
        installCurve(p.slot, ScratchSlots::Position,
                     ScratchCurve::fromPoints(p.position.points, p.position.count));
        installCurve(p.slot, ScratchSlots::Fade, ScratchCurve::fromPoints(p.fade.points, p.fade.count));
        m_names[p.slot] = p.name;
    }
}

Scratcher::~Scratcher() = default;

std::vector<ParameterDescriptor> Scratcher::buildRows()
{
    std::vector<ParameterDescriptor> rows(std::begin(kScratchRows), std::end(kScratchRows));
    // The identifiers live as long as the instance: "Pos_000", "Fade000",
    // "Name000" ... for every slot.
    m_ids.reserve(std::size_t(RowsPerSlot * ScratchSlots::Count));
    for (int k = 0; k < ScratchSlots::Count; ++k) {
        // The order position, fade, name is what setData and getData rely on when they take the
        // remainder of an id by 3.
        for (const char* format : {"Pos_%.3d", "Fade%.3d", "Name%.3d"}) {
            char id[16];
            k7FormatC(id, sizeof id, format, k);
            m_ids.emplace_back(id);
        }
    }
    // The rows keep raw pointers into m_ids, so they are made after the last string is added; a
    // reallocation could move the characters, and later changes to m_ids would leave the rows
    // dangling.
    for (std::size_t i = 0; i < m_ids.size(); ++i)
        rows.push_back({int32_t(FirstSlotRow + i), m_ids[i].c_str(), ParameterDescriptor::Text, 0.0f, nullptr,
                        nullptr, nullptr, 0});
    return rows;
}

void Scratcher::setParameter(int index, float value)
{
    if (index < 0 || index >= AutomatableCount || std::isnan(value))
        return;
    // Stored first, because applyParameter reads the value back through getParameter.
    K7Instrument::setParameter(index, value);
    applyParameter(index);
}

void Scratcher::applyParameter(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Level: m_levelGain = 4.0f * x * x; break;
    case Start: m_start = x; break;
    case Speed:
    case Pitch: {
        // Speed scales the pattern's clock and divides the pitch factor by the same amount. At
        // Speed 1 the platter's curve runs 2.83 times as fast, so its change per frame grows 2.83
        // times; the division cancels that and the pitch stays put.
        const float speed = std::exp2(3.0f * (getParameter(Speed) - 0.5f));
        m_speedStep = speed / sampleRate();
        m_pitchFactor = std::exp2(4.0f * (getParameter(Pitch) - 0.5f)) / speed;
        break;
    }
    // 1.3862944 is ln 4: at full depth, velocity 96 is 32 steps above the neutral 64 and gives ln
    // 2, one octave up.
    case VelPitch: m_velocityToPitch = x * 1.3862944f / 64.0f; break;
    default: break;
    }
}

bool Scratcher::prepare(qvStreamInfo* info)
{
    K7Instrument::prepare(info);
    streamInfoChanged(0, 0.0);
    // One-pole coefficient with a time constant of 10 ms, 0.0021 at 48 kHz; it smooths the level
    // and sets the high-pass.
    m_smoothing = 100.0f / sampleRate();
    for (int c = 0; c < 2; ++c)
        m_band[c] = m_low[c] = m_high[c] = 0.0f;
    m_level = 0.0f;
    m_patternTime = 0.0;
    m_bend = 1.0f;
    for (int i = 0; i < AutomatableCount; ++i)
        applyParameter(i);
    return true;
}

void Scratcher::streamInfoChanged(int flags, double value)
{
    K7Instrument::streamInfoChanged(flags, value);
    const double tempo = streamInfo() ? streamInfo()->getTempo() : 120.0;
    // A zero, negative or non-finite tempo leaves the last usable one in force; 120 gives 2 beats
    // per second and 0.5 seconds per beat.
    if (tempo > 0.0 && std::isfinite(tempo)) {
        m_beatsPerSecond = tempo / 60.0;
        m_secondsPerBeat = 60.0 / tempo;
    }
}

// ---------------------------------------------------------------------------
// Data

bool Scratcher::installCurve(int slot, int which, std::shared_ptr<const ScratchCurve> curve)
{
    if (slot < 0 || slot >= ScratchSlots::Count || (which != ScratchSlots::Position && which != ScratchSlots::Fade)
        || !curve)
        return false;
    // The audio thread may be reading the published table, so the change goes into a copy. The
    // copy shares the other curves by pointer; slot 60's fade lands at index 121.
    auto next = std::make_unique<ScratchSlots>(*m_slots.latest());
    next->curves[std::size_t(slot * 2 + which)] = std::move(curve);
    m_slots.publish(std::move(next));
    return true;
}

bool Scratcher::setData(int id, const void* data, int length)
{
    if (id == Content)
        return m_sample.loadData(data, length);
    if (id == InstallCurveId) {
        if (!data || length < int(sizeof(InstallCurve)))
            return false;
        InstallCurve record;
        std::memcpy(&record, data, sizeof record);
        // Checked in full before the shared pointer is made: from then on the module owns the
        // curve, while a refusal must leave it with the caller.
        if (record.slot < 0 || record.slot >= ScratchSlots::Count || record.which < 0 || record.which > 1
            || !record.curve || record.curve->count() < 1)
            return false;
        return installCurve(record.slot, record.which, std::shared_ptr<const ScratchCurve>(record.curve));
    }
    if (id < FirstSlotRow || id >= ParameterCount)
        return K7Instrument::setData(id, data, length);
    // Id 187 is 181 past the first slot row: slot 60, remainder 1, the fade curve. Remainders 0
    // and 1 equal the Curve values, so row is passed on as the curve's kind.
    const int slot = (id - FirstSlotRow) / RowsPerSlot;
    const int row = (id - FirstSlotRow) % RowsPerSlot;
    if (row == 2) {
        m_names[slot] = k7DataText(data, length);
        return true;
    }
    const std::string text = k7DataText(data, length);
    std::unique_ptr<ScratchCurve> curve = ScratchCurve::parse(text.c_str(), int(text.size()));
    return curve && installCurve(slot, row, std::move(curve));
}

const void* Scratcher::getData(int id, int& length)
{
    if (id == Content)
        return m_sample.pathData(length);
    if (id == SlotTableId) {
        // Raw pointers without ownership, in table order: slot 60 answers at 120 and 121, null
        // where no curve is set.
        const ScratchSlots& slots = *m_slots.latest();
        for (std::size_t i = 0; i < m_pointerTable.size(); ++i)
            m_pointerTable[i] = slots.curves[i].get();
        length = int(sizeof m_pointerTable);
        return m_pointerTable.data();
    }
    if (id < FirstSlotRow || id >= ParameterCount)
        return K7Instrument::getData(id, length);
    const int slot = (id - FirstSlotRow) / RowsPerSlot;
    const int row = (id - FirstSlotRow) % RowsPerSlot;
    if (row == 2) {
        m_answer = m_names[slot];
    } else {
        const ScratchCurve* curve = m_slots.latest()->curve(slot, row);
        if (!curve) {
            length = 0;
            return nullptr;
        }
        m_answer = curve->text();
    }
    length = int(m_answer.size()) + 1;
    return m_answer.c_str();
}

void Scratcher::idle()
{
    K7Instrument::idle();
    m_slots.reclaim();
}

// ---------------------------------------------------------------------------
// MIDI

void Scratcher::startNote(int note, int velocity, float semitones, float gain)
{
    m_slots.adopt([&](const ScratchSlots& slots) { follow(slots); });
    const Sample* sample = sampleplayer::sampleOf(m_sample);
    if (!sample || !sampleplayer::playable(*sample) || !m_table || note < 0 || note >= ScratchSlots::Count)
        return;
    const ScratchCurve* position = m_table->curve(note, ScratchSlots::Position);
    const ScratchCurve* fade = m_table->curve(note, ScratchSlots::Fade);
    if (!position || !fade)
        return;
    // Replaces the pattern in progress; m_level is left alone, so the sound glides from its
    // present level to the new one.
    m_playing = Playing{note, position, fade, 0, 0};
    // The first lookup is measured from 0, so a position curve starting at another value makes the
    // read position jump by that much.
    m_lastPosition = 0.0f;
    // Includes the sample's rate, so the ratio is in sample frames per second; 0.057762265 is ln 2
    // / 12 per semitone.
    m_noteRatio = std::exp(float(velocity - 64) * m_velocityToPitch + semitones * 0.057762265f) * sample->sampleRate;
    m_patternTime = 0.0;
    m_read = double(sample->frames) * double(m_start);
    m_levelTarget = gain * 0.5f;
}

bool Scratcher::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    const int type = event[0] & 0xF0;
    switch (type) {
    case 0x10:
    case 0x60:
    case 0x90: {
        const K7NoteHead head = k7ReadNote(event);
        if (head.velocity == 0) {
            m_levelTarget = 0.0f;
            return true;
        }
        // A plain MIDI note carries no gain and no transposition.
        const float semitones = type == 0x90 ? 0.0f : float(head.keyOffset) + head.pitchOffset;
        const float gain = type == 0x90 ? 1.0f : head.gain;
        startNote(head.key, head.velocity & 0x7F, semitones, gain);
        return true;
    }
    case 0x80: m_levelTarget = 0.0f; return true;
    case 0x30: {
        float b = 0.0f;
        float e = 0.0f;
        // b counts octaves and e semitones: b = 0.5 and e = 1 give 7 semitones, a factor of 1.498.
        // An unreadable event keeps the bend.
        if (k7ReadPitch(event, b, e))
            m_bend = std::exp2((12.0f * b + e) / 12.0f);
        return true;
    }
    case 0xB0:
        if (event[1] == 120 || event[1] == 123)
            m_levelTarget = 0.0f;
        return true;
    default: return false;
    }
}

// ---------------------------------------------------------------------------
// Rendering

void Scratcher::follow(const ScratchSlots& slots)
{
    m_table = &slots;
    // The playing pattern reads its slot's curves from the new table (the
    // old table's may go); a cursor restarts and finds its segment again.
    if (m_playing.slot >= 0) {
        m_playing.position = slots.curve(m_playing.slot, ScratchSlots::Position);
        m_playing.fade = slots.curve(m_playing.slot, ScratchSlots::Fade);
        m_playing.positionCursor = m_playing.fadeCursor = 0;
        if (!m_playing.position || !m_playing.fade) {
            m_playing = Playing{};
            m_levelTarget = 0.0f;
        }
    }
}

bool Scratcher::render(const Block& block)
{
    m_slots.adopt([&](const ScratchSlots& slots) { follow(slots); });
    const Sample* sample = sampleplayer::sampleOf(m_sample);
    m_sample.dropUnplayed([](const K7ContentItem*) { return false; });
    if (m_levelTarget + m_level < kScratchSilence)
        return false;
    if (!sample || !sampleplayer::playable(*sample) || !m_playing.position) {
        m_level = 0.0f;
        return false;
    }
    const int frames = sample->frames;
    const int channels = sample->channels;
    const bool floats = sample->bits == 32;
    const float scale16 = 1.0f / 32768.0f;
    const float rateRatio = sample->sampleRate / sampleRate();
    const float beatStep = float(m_beatsPerSecond) * m_speedStep;
    // Sample frames per beat of platter travel: at 120 bpm, velocity 64, neutral Pitch and Speed
    // and a 44.1 kHz sample, moving by 1 beat advances 22050 frames.
    const float move = m_pitchFactor * m_noteRatio * m_bend * float(m_secondsPerBeat);
    const float target = m_levelGain * m_levelTarget;
    qel::PauseHook<K7InstrumentPausePoint>::pass(K7InstrumentPausePoint::ScratchCurvesTaken, this);
    for (int i = 0; i < block.frames; ++i) {
        // 1, 2. The pattern's time, the platter's move and the crossfader.
        m_patternTime += beatStep;
        const float t = float(m_patternTime);
        float value = 0.0f;
        float change = 0.0f;
        if (m_playing.position->valueAt(t, m_playing.positionCursor, value)) {
            change = value - m_lastPosition;
            m_lastPosition = value;
        }
        float fade = 0.0f;
        // Holds the last value past the end, and also before the first point; a one-point fade
        // curve has no segment and so acts as a constant.
        if (!m_playing.fade->valueAt(t, m_playing.fadeCursor, fade))
            fade = m_playing.fade->lastValue();
        // 3, 4. The read position, and a low-pass as open as the platter is
        // fast.
        const double old = m_read;
        m_read += double(move * change);
        // At u = 1 the filter below passes the sample through; at u = 0 its states freeze, and
        // m_high catches up with m_low until their difference is silence.
        const float u = std::min(1.0f, float(std::fabs(m_read - old)) * rateRatio);
        // 5. The sample, silent outside.
        float s[2] = {0.0f, 0.0f};
        // Stops one frame short of the end because the interpolation reads f + 1. The position
        // itself isn't clamped, so a platter moved outside returns by the same way.
        if (m_read >= 0.0 && m_read < double(frames - 1)) {
            const int f = int(m_read);
            const float d = float(m_read - f);
            for (int c = 0; c < 2; ++c) {
                const int ch = std::min(c, channels - 1);
                float a;
                float b;
                if (floats) {
                    const float* p = reinterpret_cast<const float*>(sample->data);
                    a = p[std::size_t(f) * channels + ch];
                    b = p[std::size_t(f + 1) * channels + ch];
                } else {
                    const int16_t* p = reinterpret_cast<const int16_t*>(sample->data);
                    a = float(p[std::size_t(f) * channels + ch]) * scale16;
                    b = float(p[std::size_t(f + 1) * channels + ch]) * scale16;
                }
                s[c] = a + d * (b - a);
            }
        }
        // 6, 7. Filters and the level.
        m_level += (target * fade - m_level) * m_smoothing;
        float out[2];
        for (int c = 0; c < 2; ++c) {
            // The tiny offset keeps the filter states off denormals during silence; the
            // subtraction of m_high removes it again.
            const float x = s[c] + 1e-8f;
            // The order matters: the band takes the previous low value, then the low takes the new
            // band.
            m_band[c] += (x - m_band[c] - m_low[c]) * u;
            m_low[c] += u * m_band[c];
            m_high[c] += (m_low[c] - m_high[c]) * m_smoothing;
            out[c] = (m_low[c] - m_high[c]) * m_level;
        }
        block.left[i] += out[0];
        block.right[i] += out[1];
    }
    return true;
}
