/*
 * Turns lyrics text and high notes into timed phonemes and filters the nested parts so that they
 * sing them. The control thread parses and publishes a sequence; the first held key makes the
 * audio thread queue its entries in a ring, where a wait counts from the start of the entry
 * before. Rendering cuts the block where a phoneme falls due. That phoneme sets new filter targets
 * and sends a note to the first nested part, and the lattices glide to the targets as sound runs
 * through them. Preparing comes first: it sizes the buffers and sets the rate behind all waits and
 * filter updates.
 */
#include "voice/VocalSynth.h"

#include "common/K7DataText.h"
#include "common/K7InstrumentPausePoint.h"
#include "voice/Phonemes.h"
#include "voice/VocalCords.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/K7PartEntry.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const qvParameterTypeFloat kSynthFormant(-12.0f, 12.0f, nullptr, "%.2f");

using VS = VocalSynth;
const ParameterDescriptor kSynthRows[] = {
    {VS::Stereo, "Stereo", 0, 0.0f, "Stereo", &k7types::onOff, nullptr, 0},
    {VS::Body, "Body", 0, 0.5f, "Body", &k7types::bipolarPercent, nullptr, 0},
    {VS::Formant, "Formant", 0, 0.5f, "Formant", &kSynthFormant, nullptr, 0},
    {VS::Fricatives, "Fricatives", 0, 0.5f, "Fricatives", &k7types::level12dB, nullptr, 0},
    {VS::StopLength, "StopLength", 0, 0.0f, "Stop Length", &k7types::percent, nullptr, 0},
    {VS::Test1, "Test1", 0, 0.25f, "a", &k7types::percent, nullptr, 0},
    {VS::Test2, "Test2", 0, 0.25f, "b", &k7types::percent, nullptr, 0},
    {VS::Test3, "Test3", 0, 0.25f, "fric filt", &k7types::percent, nullptr, 0},
    {VS::PhonemeSequenceRow, "PhonemeSequence", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
};
static_assert(sizeof(kSynthRows) / sizeof(kSynthRows[0]) == VS::ParameterCount, "one row per parameter");

const char kDefaultSequence[] = "l 10 80 ah 25";
// Glide of the filter from the end of a vowel into the word's "STOP", and
// from a consonant.
constexpr int kAfterVowelGlide = 120;
constexpr int kAfterConsonantGlide = 20;
// The voiced sound's gain moves this share of the way each millisecond.
constexpr float kVoicedStep = 0.1f;

} // namespace

// ---------------------------------------------------------------------------
// Sequence texts

PhonemeSequence PhonemeSequence::parse(const std::string& text)
{
    // With "l 10 80 ah 25", l is stored with wait 0 and glide 10, then 80 is kept in wait until ah
    // is stored with wait 80 and glide 25. A wait after the last name is dropped.
    PhonemeSequence s;
    // Numbers after a name: its glide, then the wait before the next name.
    int numbers = 0;
    int wait = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Without the cast, bytes above 127 would be negative where char is signed, and would
        // count as separators.
        while (i < text.size() && static_cast<unsigned char>(text[i]) < '!')
            ++i;
        const std::size_t start = i;
        while (i < text.size() && static_cast<unsigned char>(text[i]) >= '!')
            ++i;
        if (i == start)
            break;
        const std::string token = text.substr(start, i - start);
        // Only plain digits make a number; "-5" or "1.5" is looked up as a name and starts an
        // entry.
        const bool number = std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!number) {
            // One name too many ends the parse, so the numbers after it cannot alter the last
            // entry kept.
            if (int(s.entries.size()) == MaxEntries)
                break;
            s.entries.push_back({wait, 0, Phonemes::find(token.c_str(), int(token.size()))});
            numbers = 0;
            wait = 0;
            continue;
        }
        if (s.entries.empty())
            continue;
        // At most a day of milliseconds.
        const int value = token.size() > 8 ? 86400000 : std::min(std::atoi(token.c_str()), 86400000);
        if (numbers == 0)
            s.entries.back().glide = value;
        else if (numbers == 1)
            wait = value;
        ++numbers;
    }
    return s;
}

// ---------------------------------------------------------------------------
// Module

VocalSynth::VocalSynth(qel::INode* parent, qvStreamInfo* streamInfo) : K7MidiPart(parent, streamInfo)
{
    initParameters(kSynthRows, AutomatableCount, ParameterCount);
    m_text = kDefaultSequence;
    m_sequences.publish(std::make_unique<PhonemeSequence>(PhonemeSequence::parse(m_text)));
    // The lattices read gain and coefficients straight from m_values, so the glide in renderRun
    // changes the running filters without another call.
    for (LatticeFilter& l : m_lattice)
        l.configure(m_values + 1, Phonemes::Order, m_values, 3);
}

VocalSynth::~VocalSynth() = default;

void VocalSynth::applyParameter(int index, float x)
{
    switch (index) {
    case Stereo: setStereo(x > 0.5f); break;
    case Body: m_bodyCoefficient = VocalCords::onePole(std::exp(6.4f - 2.2f * x) / m_rate); break;
    // Before the rate factor, Formant 0 gives 0.67, the default 0.5 gives 1.0 and 1 gives 1.33.
    case Formant: m_stretch = (0.66f * x + 0.67f) * m_rateFactor; break;
    case Fricatives: m_fricatives = x; break;
    case StopLength: m_stopLength = x; break;
    case Test3: m_fricativeFilter = x; break;
    default: break; // Test1 and Test2 have no effect
    }
}

// The right lattice does not run in mono, so its state is stale by the time stereo is switched on;
// clearing it keeps old sound out.
void VocalSynth::setStereo(bool on)
{
    if (on == m_stereo)
        return;
    m_stereo = on;
    m_lattice[1].clear();
    m_dc[1] = 0.0f;
}

void VocalSynth::onPrepare()
{
    const qvStreamInfo* info = streamInfo();
    m_rate = info && info->getSampleRate() > 0.0f ? info->getSampleRate() : 44100.0f;
    // At least one frame, since render gives up when the buffers are empty.
    const int block = std::max(info ? info->getBlockSize() : 0, 1);
    m_held.clear();
    for (std::vector<float>& b : m_buffers)
        b.assign(std::size_t(block), 0.0f);
    // Halve the rate until it is at most 64 kHz: each halving doubles the
    // lattice's interleaved state sets.
    float r = m_rate;
    int rows = 3;
    // 96 kHz is halved once to 48 kHz and gets 6 rows; 192 kHz is halved twice and gets 12.
    while (r > 64000.0f) {
        r *= 0.5f;
        rows *= 2;
    }
    // 0.91875 is 44100 / 48000. It scales the formant stretch for rates that come down to 48 kHz,
    // while 88.2 kHz comes down to 44.1 kHz and keeps 1.
    m_rateFactor = r > 46000.0f ? 0.91875f : 1.0f;
    for (LatticeFilter& l : m_lattice) {
        l.configure(m_values + 1, Phonemes::Order, m_values, rows);
        l.clear();
    }
    m_glide = 0.05f;
    m_updateFrames = std::max(int(m_rate * 0.001f), 1);
    m_updateCountdown = m_updateFrames;
    m_voicedGain = 1.0f;
    m_silence = false;
    m_filteredShare = m_dryShare = 1.0f;
    m_dc[0] = m_dc[1] = 0.0f;
    m_activity = int(m_rate * 0.1f);
    m_stereo = false;
    // Needs the rate and the rate factor set above, and must run before the schedule calls below,
    // which read m_stopLength.
    for (int i = 0; i < AutomatableCount; ++i)
        applyParameter(i, getParameter(i));
    clearRing();
    m_last = 0;
    stopConsonantNote();
    schedule(0, 0, Phonemes::Stop);
    schedule(m_stopLength < 0.01f ? 50 : int(m_stopLength * 200.0f), 0, Phonemes::Stop);
}

// ---------------------------------------------------------------------------
// Data

bool VocalSynth::handleData(int id, const void* data, int length)
{
    if (id != PhonemeSequenceRow)
        return K7MidiPart::handleData(id, data, length);
    std::string s = k7DataText(data, length);
    // Empty text is refused and leaves both the published sequence and m_text as they were.
    if (s.empty())
        return false;
    m_sequences.publish(std::make_unique<PhonemeSequence>(PhonemeSequence::parse(s)));
    m_text = std::move(s);
    return true;
}

const void* VocalSynth::getData(int id, int& length)
{
    if (id != PhonemeSequenceRow)
        return K7MidiPart::getData(id, length);
    // The length counts the terminating zero. The pointer leads into m_text, so it holds only
    // until the next text is accepted.
    length = int(m_text.size()) + 1;
    return m_text.c_str();
}

void VocalSynth::idle()
{
    K7MidiPart::idle();
    m_sequences.reclaim();
}

// ---------------------------------------------------------------------------
// Scheduling

void VocalSynth::schedule(int waitMs, int glideMs, int phoneme)
{
    // A full ring gives up its oldest entry.
    if (m_count == RingSize) {
        m_read = (m_read + 1) % RingSize;
        --m_count;
    }
    // Waits come from lyrics data: a longer one than a minute is taken as a
    // minute rather than overflow the frame count.
    const int frames = int(double(m_rate) * 0.001 * double(std::clamp(waitMs, 0, kMaxWaitMs)));
    m_ring[(m_read + m_count) % RingSize] = {frames, glideMs, phoneme};
    ++m_count;
}

// Turns one phoneme (wait a, glide b, phoneme p) into one or more ring entries, depending on the
// one queued before it. An m_last of 0 means that no word is in progress. Phonemes outside the
// range are dropped.
void VocalSynth::queue(int a, int b, int p)
{
    if (p < 0 || p >= Phonemes::Start)
        return;
    const Phoneme& ph = Phonemes::at(p);
    // A phoneme with a length is entered twice: once now, and again after its length with glide 0.
    if (ph.length > 0) {
        // After a phoneme without a length the sound is stopped first: Stop takes over the
        // requested wait and the new phoneme follows 50 ms later.
        if (m_last != 0 && Phonemes::at(m_last).length == 0) {
            schedule(a, kAfterVowelGlide, Phonemes::Stop);
            if (p == Phonemes::Stop) {
                m_last = 0;
                return;
            }
            a = 50;
        }
        // Onset and phoneme fall due on the same frame. If the phoneme has no gain or coefficients
        // of its own, startPhoneme leaves the onset's filter targets in place.
        if (ph.onset != 0) {
            schedule(a, 0, ph.onset == Phonemes::OnsetFromY ? Phonemes::Y : Phonemes::Oo);
            a = 0;
        }
        schedule(a, b, p);
        // Below 0.01 the table's length applies; above, the parameter replaces it for every
        // phoneme, so 0.5 gives 100 ms.
        a = m_stopLength < 0.01f ? ph.length : int(m_stopLength * 200.0f);
        b = 0;
    } else if (m_last == 0) {
        b = 0;
    } else if (p >= Phonemes::M && p <= Phonemes::Ng) {
        b = p == Phonemes::L || p == Phonemes::R ? 30 : 10;
    }
    schedule(a, b, p);
    m_last = p;
    if (p >= Phonemes::FirstVowel && p <= Phonemes::LastVowel)
        m_lastVowel = p;
}

void VocalSynth::queueSequence()
{
    // Adopting here lets a text set since the last block take effect with this very key.
    m_sequences.adopt([&](const PhonemeSequence& s) { m_sequence = &s; });
    if (!m_sequence)
        return;
    qel::PauseHook<K7InstrumentPausePoint>::pass(K7InstrumentPausePoint::PhonemeSequenceTaken, this);
    for (const PhonemeSequence::Entry& e : m_sequence->entries)
        queue(e.wait, e.glide, e.phoneme);
}

// Drops the phonemes that have not started yet, so an early release cuts the word short. Stop is
// then entered twice after a phoneme with a length, as queue does, and once after one without.
void VocalSynth::endWord()
{
    clearRing();
    const bool afterConsonant = m_last == 0 || Phonemes::at(m_last).length > 0;
    if (afterConsonant) {
        schedule(0, kAfterConsonantGlide, Phonemes::Stop);
        schedule(m_stopLength < 0.01f ? 50 : int(m_stopLength * 200.0f), 0, Phonemes::Stop);
    } else {
        schedule(0, kAfterVowelGlide, Phonemes::Stop);
    }
    m_last = 0;
}

// Nested parts lie right behind this module's own entry, so the next entry is the first of them.
// The event is dropped if there is none, or if that part has no module or is muted.
void VocalSynth::sendToConsonantPart(const uint8_t* event)
{
    const K7PartEntry* self = entry();
    if (!self || self->children <= 0)
        return;
    const K7PartEntry* first = self + 1;
    if (!first->record || !first->record->module || first->record->mute)
        return;
    first->record->module->receiveMidi(event);
}

void VocalSynth::stopConsonantNote()
{
    if (m_consonantNote < 0)
        return;
    const K7EngineEvent off(0x80, uint8_t(m_consonantNote), 0);
    m_consonantNote = -1;
    sendToConsonantPart(off.data());
}

void VocalSynth::startPhoneme(int g, int p)
{
    m_current = p;
    stopConsonantNote();
    if (p == Phonemes::Stop) {
        // Only the voiced sound fades out; the filter targets stay, so the tail keeps its last
        // shape.
        m_silence = true;
        return;
    }
    const Phoneme& ph = Phonemes::at(p);
    // A phoneme without gain or coefficients leaves m_silence alone too, so a voiced sound
    // silenced by Stop stays silent under it.
    if (ph.gain > 0.0f && ph.coefficients) {
        m_targets[0] = ph.gain;
        // After g updates exp(-1.7), about 18 percent, of the distance is left. A glide of 10
        // moves 0.156 of the way per update; 0 reaches the target at the next one.
        m_glide = g < 1 ? 1.0f : 1.0f - std::exp(-1.7f / float(g));
        for (int i = 0; i < Phonemes::Order; ++i) {
            // Reads the table at stretched positions: with a stretch of 1.33, index 10 lands on
            // 13.3 and mixes 70 percent of entry 13 with 30 percent of entry 14. Past the end the
            // last entry is held, so f + 1 stays inside the table.
            const float e = float(i) * m_stretch;
            const int f = int(e);
            m_targets[1 + i] = f < Phonemes::Order - 1
                ? ph.coefficients[f] + (e - float(f)) * (ph.coefficients[f + 1] - ph.coefficients[f])
                : ph.coefficients[Phonemes::Order - 1];
        }
        m_silence = false;
    }
    // The square gives 1 at the default 0.5 and 4, about 12 dB, at 1. The two shares are set only
    // here, so a parameter change is heard from the next phoneme on.
    const float d = 4.0f * m_fricatives * m_fricatives;
    m_filteredShare = d * m_fricativeFilter;
    m_dryShare = d * (1.0f - m_fricativeFilter);
    const int note = ConsonantNoteBase + p;
    const K7EngineEvent on(0x90, uint8_t(note), 64);
    m_consonantNote = note;
    sendToConsonantPart(on.data());
}

// ---------------------------------------------------------------------------
// MIDI

bool VocalSynth::handleMidi(const uint8_t* event)
{
    const int type = event[0] & 0xF0;
    if (type == 0xB0 && (event[1] == 120 || event[1] == 123) && m_held.count > 0) {
        // The held keys are gone: the word ends, and the next key sings
        // the sequence again.
        m_held.clear();
        endWord();
    }
    if (type != 0x10 && type != 0x80 && type != 0x90)
        return K7MidiPart::handleMidi(event);
    const int note = event[1] & 0x7F;
    const int velocity = event[2] & 0x7F;
    const bool on = type != 0x80 && velocity > 0;
    if (on) {
        if (note >= FirstPhonemeNote) {
            // Harder notes glide faster: velocity 1 gives 290 ms, 64 gives 43 and 127 gives 6.
            queue(0, int(std::exp(5.7f - 0.03f * float(velocity))), note - FirstPhonemeNote);
            return true;
        }
        // Tested before the key is added, so further overlapping keys do not start the word again.
        if (m_held.count == 0)
            queueSequence();
        m_held.add(note);
        return K7MidiPart::handleMidi(event);
    }
    if (note >= FirstPhonemeNote)
        return true;
    m_held.remove(note);
    if (m_held.count == 0)
        endWord();
    return K7MidiPart::handleMidi(event);
}

// ---------------------------------------------------------------------------
// Rendering

void VocalSynth::renderRun(float* left, float* right, int frames, unsigned* flags, int offset)
{
    float* consonant[2] = {m_buffers[0].data(), m_buffers[1].data()};
    float* voiced[2] = {m_buffers[2].data(), m_buffers[3].data()};
    // 1. The first nested part is the consonant sound, the others the
    // voiced one.
    const K7PartEntry* self = entry();
    K7Patch* owner = patch();
    if (self && owner) {
        const K7PartEntry* child = self + 1;
        const K7PartEntry* end = child + std::max(0, self->children);
        bool first = true;
        while (child < end && child->record) {
            unsigned childFlags = qelPlugin::InputSilent | qelPlugin::OutputSilent;
            owner->processPart(first ? consonant : voiced, frames, &childFlags, offset, child);
            if (!(childFlags & qelPlugin::OutputSilent))
                *flags &= ~unsigned(qelPlugin::OutputSilent);
            first = false;
            // A part's own nested parts follow it in the array, so the step skips them as well and
            // only direct children are processed here.
            child += std::max(0, child->children) + 1;
        }
    }
    for (int i = 0; i < frames; ++i) {
        // 2. Every millisecond the filter glides and the voiced gain moves.
        if (--m_updateCountdown <= 0) {
            m_updateCountdown = m_updateFrames;
            for (int v = 0; v < 1 + Phonemes::Order; ++v)
                m_values[v] += (m_targets[v] - m_values[v]) * m_glide;
            // About 35 percent of a fade is left after 10 updates. Aiming at 1e-8 instead of 0
            // keeps the gain out of the denormal range.
            m_voicedGain += ((m_silence ? 1e-8f : 1.0f) - m_voicedGain) * kVoicedStep;
        }
        // 3. The lattices and the body's DC trackers.
        const float l = m_lattice[0].processSample(consonant[0][i] * m_filteredShare + m_voicedGain * voiced[0][i] + 1e-8f)
            - m_dc[0];
        m_dc[0] += l * m_bodyCoefficient;
        left[i] += l + m_dryShare * consonant[0][i];
        if (m_stereo) {
            const float r = m_lattice[1].processSample(consonant[1][i] * m_filteredShare
                                                       + m_voicedGain * voiced[1][i] + 1e-8f)
                - m_dc[1];
            m_dc[1] += r * m_bodyCoefficient;
            right[i] += r + m_dryShare * consonant[1][i];
        } else {
            // In mono the right side repeats the left lattice, but the unfiltered consonant share
            // stays stereo.
            right[i] += l + m_dryShare * consonant[1][i];
        }
        // The next run mixes its parts into the same buffers, so they must be zero again.
        consonant[0][i] = consonant[1][i] = voiced[0][i] = voiced[1][i] = 0.0f;
    }
    // 4. Sound for a while after prepare, and while the filter rings.
    if (m_activity > 0) {
        m_activity -= frames;
        *flags &= ~unsigned(qelPlugin::OutputSilent);
    }
    // After Stop the gain takes about 88 updates to fall from 1 to this limit, and the output
    // counts as sounding until then.
    if (m_voicedGain > 1e-4f)
        *flags &= ~unsigned(qelPlugin::OutputSilent);
}

void VocalSynth::render(const K7MidiBlock& block)
{
    if (!block.buffers || !block.buffers[0] || !block.buffers[1] || m_buffers[0].empty())
        return;
    // Adopted even with no key down, so that idle can free the older sequence.
    m_sequences.adopt([&](const PhonemeSequence& s) { m_sequence = &s; });
    float* left = block.buffers[0];
    float* right = block.buffers[1];
    const int capacity = int(m_buffers[0].size());
    int done = 0;
    while (done < block.frames) {
        // Phonemes due now start before the run.
        while (m_count > 0 && m_ring[m_read].frames <= 0) {
            const Scheduled s = m_ring[m_read];
            m_read = (m_read + 1) % RingSize;
            --m_count;
            startPhoneme(s.glide, s.phoneme);
        }
        int run = std::min(block.frames - done, capacity);
        // The front entry is at least one frame away now, so each run makes progress. A wait of
        // 2400 frames passes four blocks of 512 and cuts the fifth after 352.
        if (m_count > 0)
            run = std::min(run, m_ring[m_read].frames);
        renderRun(left + done, right + done, run, block.flags, block.offset + done);
        if (m_count > 0)
            m_ring[m_read].frames -= run;
        done += run;
    }
}
