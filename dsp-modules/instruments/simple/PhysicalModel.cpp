/*
 * Plays plucked-string notes by sending a sample through a tuned feedback loop of delay line,
 * allpass and low-pass. start picks the zone and sets up the reader, but the voice takes its delay
 * line from the cache only when it is first rendered, and tune then sets the loop's length and
 * coefficients. Parameter changes raise a count that makes sounding voices tune again. A line
 * belongs to one voice at a time and must go back to the cache before the voice's record is freed
 * or reclaimed.
 */
#include "simple/PhysicalModel.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Samples/Sample.h"

#include <algorithm>
#include <cmath>

namespace {

const ParameterDescriptor kPluckRows[] = {
    {PhysicalModel::Formant, "Formant", 0, 0.5f, "Formant", &k7types::percent, "e.g. Body size", 0},
    {PhysicalModel::Damping, "Damping", 0, 0.95f, "Damping", &k7types::percent, "e.g. String thickness", 0},
    {PhysicalModel::Inharmonic, "Inharmonic", 0, 0.0f, "Inharmonic", &k7types::percent, "Harmonic stretch amount", 0},
    {PhysicalModel::Content, "Content", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
};
static_assert(sizeof(kPluckRows) / sizeof(kPluckRows[0]) == PhysicalModel::ParameterCount, "one row per parameter");

constexpr float kPluckPi = 3.14159265f;
// Even a held note fades: this factor halves the level about every 69300 samples, while
// kPluckRelease needs about 690 and kPluckFastRelease about 69.
constexpr float kPluckHeld = 0.99999f;
constexpr float kPluckRelease = 0.999f;
constexpr float kPluckFastRelease = 0.99f;
constexpr float kPluckSilence = 1e-6f;
// Scales a 15-bit random number to 0 ... 1.
constexpr float kPluckNoise = 3.05185e-5f;
// Zones quieter than this (-60 dB) play nothing.
constexpr float kPluckQuietestZone = 0.001f;
// A coefficient of magnitude 1 or more would make the allpass unstable.
constexpr float kLargestAllpass = 0.9999f;

} // namespace

PhysicalModel::PhysicalModel(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7VoicedInstrument(parent, streamInfo), m_maps(SampleMapSlot::managerOf(parent))
{
    // Content is text that arrives through setData, so it is counted as a row but left out of the
    // applied parameters.
    initParameters(kPluckRows, AutomatableCount, ParameterCount);
    applyParameters(AutomatableCount);
}

PhysicalModel::~PhysicalModel()
{
    // Before the lines and the maps go.
    retireVoices();
}

void PhysicalModel::applyParameter(int index, float x)
{
    switch (index) {
    // Semitones from -24 to 24; 0.5 leaves the sample's pitch alone.
    case Formant: m_formant = 48.0f * x - 24.0f; break;
    // Kept at 0.1 or more because tune divides by it; at 1 the low-pass lets its input through
    // unchanged.
    case Damping: m_damping = 0.9f * x + 0.1f; break;
    case Inharmonic: m_inharmonicity = 0.5f * x; break;
    default: break;
    }
    m_changes.fetch_add(1, std::memory_order_release);
}

bool PhysicalModel::prepare(qvStreamInfo* info)
{
    // The order matters: voices return their lines first so that configure can free them, and the
    // base must take the new rate before the line length is computed from it (2400 samples at
    // 48000).
    releaseAll();
    K7Instrument::prepare(info);
    applyParameters(AutomatableCount);
    m_cache.configure(int(sampleRate() * LineSeconds), FirstLines);
    return true;
}

bool PhysicalModel::setData(int id, const void* data, int length)
{
    if (id != Content)
        return K7VoicedInstrument::setData(id, data, length);
    return m_maps.loadData(data, length);
}

const void* PhysicalModel::getData(int id, int& length)
{
    if (id != Content)
        return K7VoicedInstrument::getData(id, length);
    return m_maps.pathData(length);
}

void PhysicalModel::idle()
{
    m_cache.refill();
    K7VoicedInstrument::idle();
}

bool PhysicalModel::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    const int note = event[1] & 0x7F;
    const int velocity = event[2] & 0x7F;
    switch (event[0] & 0xF0) {
    case 0x10:
        start(note, velocity);
        return true;
    case 0x90:
        if (velocity > 0)
            start(note, velocity);
        else
            releaseNotes(note, false, false);
        return true;
    case 0x80:
        // Tests the raw byte, since the masked velocity would be 0: 0x80 lies above the 7-bit MIDI
        // data range and marks a fast release.
        releaseNotes(note, false, event[2] == 0x80);
        return true;
    case 0xB0:
        if (event[1] != 120 && event[1] != 123)
            return false;
        releaseNotes(0, true, event[1] == 120);
        return true;
    default:
        return false;
    }
}

void PhysicalModel::releaseNotes(int note, bool all, bool fast)
{
    forEachVoice<PhysicalModelVoice>([&](PhysicalModelVoice& v) {
        // A voice already released is skipped, so a repeated note-off cannot slow down a fast
        // fade; only a fast release of all voices touches it again.
        if (v.held && (all || v.note == note)) {
            v.held = false;
            v.state = fast ? 0 : 1;
            v.multiplier = fast ? kPluckFastRelease : kPluckRelease;
        } else if (all && fast) {
            v.state = 0;
            v.multiplier = kPluckFastRelease;
        }
    });
}

void PhysicalModel::start(int note, int velocity)
{
    SampleMap* map = m_maps.current();
    if (!map)
        return;
    const SampleZone* zone = map->zoneFor(note, velocity);
    // Checked before a voice is requested, so a note without a usable zone takes none. The negated
    // comparison also turns away a NaN gain.
    if (!zone || !zone->sample || !zone->sample->isSample || !(zone->gain >= kPluckQuietestZone))
        return;
    K7Voice* record = startVoice(0, nullptr);
    if (!record)
        return;
    PhysicalModelVoice& v = *K7Voice::emplace<PhysicalModelVoice>(record);
    v.note = note;
    v.held = true;
    v.map = map;
    // The note plays no part in the sample's pitch, only in the loop's. Formant is read here once,
    // so a later change affects new notes only.
    v.reader.start(static_cast<const Sample*>(zone->sample), m_formant + zone->tune, 1.0f / sampleRate());
    v.frequency = std::exp2(float(note - 69) / 12.0f) * 440.0f / sampleRate();
    v.noise = kPluckNoise;
    // The added 127 keeps soft notes above zero: with gain 1, velocity 1 gives 0.00256 and
    // velocity 127 about 0.325.
    v.amplitude = float(velocity * velocity + 127) * zone->gain * 0.00002f;
    v.multiplier = kPluckHeld;
}

void PhysicalModel::tune(PhysicalModelVoice& v)
{
    // Needs v.buffer to be set, as the line's length bounds the result. The count is read before
    // the parameters, so a change during the tuning brings another one.
    v.changesSeen = m_changes.load(std::memory_order_acquire);
    v.tuned = true;
    const float d = v.frequency;
    const float w = m_damping;
    const float h = m_inharmonicity;
    const int length = v.buffer->length;
    // The period less the low-pass's delay; the line takes the whole
    // samples, the allpass the rest, inharmonicity shortens the line.
    const float a = 1.0f / d - (1.0f / w - 1.0f);
    // Note 69 at 44100 with w = 0.955 and h = 0: the period is 100.23, a is 100.18 and l becomes
    // 99, which leaves 1.18 samples to the allpass. With h = 0.25, l drops to 74 and the allpass
    // is asked for 25 more at the fundamental; it delays higher partials less, which stretches
    // them.
    const float whole = a - 0.5f - std::floor(h / d);
    const int l = whole < 1.0f ? 1 : (whole > float(length) ? length : int(whole));
    // Only the read position moves, so retuning keeps what the line holds. With l equal to length,
    // read meets write, which still gives a full length of delay because renderVoice reads before
    // it writes.
    v.read = v.write - l;
    if (v.read < 0)
        v.read += length;
    const float theta = kPluckPi * d;
    // Solves for the coefficient that gives the remaining delay at the note's own frequency; the
    // 1.18 samples above give about -0.083.
    const float t = std::tan(theta * (a - float(l)) - theta);
    const float divisor = t * std::cos(2.0f * theta) + std::sin(2.0f * theta);
    float coefficient = divisor != 0.0f ? -t / divisor : 0.0f;
    if (!std::isfinite(coefficient))
        coefficient = 0.0f;
    v.allpass = std::clamp(coefficient, -kLargestAllpass, kLargestAllpass);
    v.damping = w;
}

bool PhysicalModel::renderVoice(PhysicalModelVoice& v, float* left, float* right, int frames)
{
    // With an empty cache this is tried again at each block. tuned is cleared because the read
    // position must be worked out from the new line's write position.
    if (!v.buffer) {
        v.buffer = m_cache.pop();
        v.write = 0;
        v.feedback = false;
        v.tuned = false;
    }
    if (!v.buffer) {
        // No line yet: the voice waits, and fades as it would.
        for (int i = 0; i < frames; ++i)
            v.amplitude *= v.multiplier;
    } else {
        if (!v.tuned || v.changesSeen != m_changes.load(std::memory_order_relaxed))
            tune(v);
        float* line = v.buffer->data;
        const int length = v.buffer->length;
        for (int i = 0; i < frames; ++i) {
            float e = 0.0f;
            float e2 = 0.0f;
            v.reader.read(e, e2);
            const float r = float(m_random.next());
            // The random part is scaled by e itself, so the gain varies between 2 and 3 and the
            // noise stops with the excitation.
            float x = 2.0f * e + r * v.noise * e;
            if (v.feedback)
                x += line[v.read];
            if (++v.read >= length) {
                // A reused line still holds an earlier note's samples. With length 2205 and l =
                // 99, read starts at 2106 and wraps after 99 samples, just when line[0] holds this
                // note's first output.
                v.read = 0;
                v.feedback = true;
            }
            const float y = (x - v.allpassOut) * v.allpass + v.allpassIn;
            v.allpassOut = y;
            v.allpassIn = x;
            v.lowpass += (y - v.lowpass) * v.damping;
            // Stored after the filters, so each trip round the loop is damped once more.
            line[v.write] = v.lowpass;
            if (++v.write >= length)
                v.write = 0;
            // The amplitude shapes the output, not the loop. e2 bypasses the string and is scaled
            // twice, so it fades faster.
            const float s = (v.lowpass + v.amplitude * e2) * v.amplitude;
            left[i] += s;
            right[i] += s;
            v.amplitude *= v.multiplier;
        }
    }
    v.stealLevel = v.priority + v.amplitude + (v.held ? 1.0f : 0.0f);
    // A held voice stays however quiet it gets; the silence limit counts only after release.
    return v.held || v.amplitude > kPluckSilence;
}

bool PhysicalModel::render(const Block& block)
{
    m_maps.dropUnplayed([this](const K7ContentItem* map) {
        bool plays = false;
        // A map counts as played while a voice still holds the pointer that start gave it.
        forEachVoice<PhysicalModelVoice>([&](PhysicalModelVoice& v) { plays = plays || v.map == map; });
        return plays;
    });
    return renderVoices<PhysicalModelVoice>(
        [&](PhysicalModelVoice& v) { return renderVoice(v, block.left, block.right, block.frames); });
}

void PhysicalModel::giveLineBack(K7Voice* voice)
{
    auto* v = static_cast<PhysicalModelVoice*>(voice);
    if (v && v->buffer) {
        m_cache.push(v->buffer);
        // Cleared so that a second call does nothing; pushing one buffer twice would link the free
        // list to itself.
        v->buffer = nullptr;
    }
}

K7Voice* PhysicalModel::stealVoice(K7Voice* voice, float* out)
{
    return stealFading<PhysicalModelVoice>(voice, out, [](PhysicalModelVoice& v) {
        v.held = false;
        v.state = 0;
        v.multiplier = kPluckFastRelease;
    });
}

void PhysicalModel::voiceReclaimed(K7Voice* voice)
{
    // giveLineBack casts without a check, so a voice this module does not hold must not reach it.
    if (holds(voice))
        giveLineBack(voice);
    K7VoicedInstrument::voiceReclaimed(voice);
}

K7Voice* PhysicalModel::freeVoice(K7Voice* voice)
{
    // Comes before the base call, while the record still holds the pointer to its line.
    giveLineBack(voice);
    return K7VoicedInstrument::freeVoice(voice);
}
