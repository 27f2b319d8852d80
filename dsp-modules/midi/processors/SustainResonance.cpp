/*
 * Turns held keys into resonance notes for the nested parts. Each engine note is stamped with a
 * running sample counter and its own values; when the pedal goes down, resonateHeldKeys works out
 * from that stamp how far each held key has faded and sends it as a fresh note. Note-offs only
 * update the held list, so the layer goes on sounding until the pedal comes up and all notes off
 * is sent.
 */
#include "processors/SustainResonance.h"

#include "processors/MidiProcessing.h"

#include "K7Engine/EngineParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Two decimals: with one, the rates below 0.05 would all show "0.0", a text
// that names no rate.
const qvParameterTypeExp kResonanceLevelRateType(0.01f, 100.0f, "dB/sec", "%.2f");
// applyParameter works out both rates with its own exponentials, which run from about 0.01 to 100
// over 0..1, so a change to these limits has to be made there as well.
const qvParameterTypeExp kResonanceVelocityRateType(0.01f, 100.0f, "/sec", "%.2f");

const ParameterDescriptor kSustainResonanceTable[] = {
    {SustainResonance::TimeToLevel, "TimeToLevel", ParameterDescriptor::Ordinary, 0.5f, "Time To Level",
     &kResonanceLevelRateType, nullptr, 0},
    {SustainResonance::TimeToVelocity, "TimeToVelocity", ParameterDescriptor::Ordinary, 0.5f, "Time To Velocity",
     &kResonanceVelocityRateType, nullptr, 0},
    {SustainResonance::TimeKeytrack, "TimeKeytrack", ParameterDescriptor::Ordinary, 0.5f, "Time Keytrack",
     &k7types::percent, nullptr, 0},
    {SustainResonance::SlowDelay, "SlowDelay", ParameterDescriptor::Ordinary, 0.5f, "Slow Delay", &k7types::percent,
     nullptr, 0},
    {SustainResonance::SlowDecay, "SlowDecay", ParameterDescriptor::Ordinary, 0.5f, "Slow Decay", &k7types::percent,
     nullptr, 0},
};
static_assert(sizeof(kSustainResonanceTable) / sizeof(kSustainResonanceTable[0])
                  == SustainResonance::ParameterCount,
              "one row per parameter");

} // namespace

SustainResonance::SustainResonance(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
{
    initParameters(kSustainResonanceTable, ParameterCount, ParameterCount);
}

SustainResonance::~SustainResonance() = default;

void SustainResonance::applyParameter(int index, float v)
{
    switch (index) {
    case TimeToLevel:
        // 0.5: -0.114 per second, about 1 dB a second.
        m_levelRate = -std::exp(9.22 * v - 6.78);
        break;
    case TimeToVelocity:
        // 0.5: one velocity step a second.
        m_velocityRate = -std::exp(9.22 * v - 4.61);
        break;
    case TimeKeytrack:
        // At 1 the factor per octave is exp(12 * 0.05775), about 2: key 72 fades twice as fast as
        // key 60, and key 48 half as fast.
        m_keytrack = v * 0.05775;
        break;
    case SlowDelay:
        // Squared for finer control of short times: 0.5 gives 2.5 seconds, 1 gives 10.
        m_slowDelay = 10.0 * v * v;
        break;
    case SlowDecay:
        // 0.5 lets time run at a quarter of its speed after the delay; 1 leaves it unchanged and 0
        // stops the level's fall.
        m_slowSlope = double(v) * v;
        break;
    default:
        break;
    }
}

void SustainResonance::onPrepare()
{
    // The counter restarts at 0, so no key may stay held with an older stamp: the unsigned
    // difference in resonateHeldKeys would wrap to a huge age.
    m_held.clear();
    m_pedal = false;
    m_counter = 0;
    const qvStreamInfo* info = streamInfo();
    m_secondsPerSample = 1.0 / (info && info->getSampleRate() > 0.0f ? info->getSampleRate() : 44100.0);
}

void SustainResonance::render(const K7MidiBlock& block)
{
    // The counter moves by whole blocks, so strike times and ages are only as fine as the block
    // length.
    m_counter += uint64_t(block.frames);
    renderNested(block, 0, block.frames);
}

void SustainResonance::resonateHeldKeys()
{
    for (int i = 0; i < m_held.count; ++i) {
        const int h = m_held.notes[i];
        const Struck& s = m_struck[h];
        double t = double(m_counter - s.at) * m_secondsPerSample * std::exp((h - 60) * m_keytrack);
        // The velocity falls with the time before slowing; only the level below uses the slowed
        // time. Velocity 100 at key 60 and one step a second leaves 60 after 40 seconds.
        const int velocity = int(t * m_velocityRate + s.velocity);
        // The cast cuts off fractions, so a key with less than one velocity step left stays
        // silent.
        if (velocity <= 0)
            continue;
        // With a delay of 2.5 and a slope of 0.25, 10 seconds count as 2.5 + 7.5 * 0.25 = 4.375.
        if (t > m_slowDelay)
            t = m_slowDelay + (t - m_slowDelay) * m_slowSlope;
        K7NoteHead note;
        note.key = uint8_t(h);
        note.velocity = uint8_t(std::min(velocity, 127));
        note.keyOffset = s.keyOffset;
        note.pitchOffset = s.pitchOffset;
        note.gain = float(std::exp(t * m_levelRate)) * s.gain;
        send(reinterpret_cast<const uint8_t*>(&note));
    }
}

bool SustainResonance::handleMidi(const uint8_t* event)
{
    const uint8_t kind = midibyte::kindOf(event);
    if (kind == uint8_t(K7MidiKind::Note) || kind == uint8_t(K7MidiKind::ParamNote)) {
        K7NoteHead note;
        std::memcpy(&note, event, sizeof note);
        // The key indexes m_struck, which has 128 entries.
        if (note.key < 128) {
            Struck& s = m_struck[note.key];
            s.at = m_counter;
            s.velocity = note.velocity;
            s.keyOffset = note.keyOffset;
            s.pitchOffset = note.pitchOffset;
            s.gain = note.gain;
            m_held.add(note.key);
        }
        // The layer sounds only while the pedal holds the strings free.
        return m_pedal ? send(event) : true;
    }
    if (kind == midibyte::NoteOff || kind == midibyte::NoteOn) {
        m_held.remove(event[1]);
        return true;
    }
    if (kind == midibyte::Controller) {
        // Only a change across 63/64 counts, so a pedal sending 70 and then 100 does not strike
        // the held keys twice.
        if (event[1] == midibyte::Sustain && (event[2] > 63) != m_pedal) {
            m_pedal = !m_pedal;
            if (m_pedal) {
                resonateHeldKeys();
            } else {
                const K7EngineEvent allNotesOff(midibyte::Controller, midibyte::AllNotesOff, 0);
                send(allNotesOff.bytes);
            }
        } else if (event[1] == midibyte::AllSoundOff || event[1] == midibyte::AllNotesOff) {
            m_held.clear();
        }
    }
    return send(event);
}
