#pragma once
// What the phrase sequencer's tests share: patterns written as data rows,
// the sequencer under a rig, and its output read as a time line.

#include "MidiTestRig.h"

#include "phrase/PhrasePattern.h"
#include "phrase/PolyPhraseSeq.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace phrasetest {

/// Frames per beat at the rig's 120 BPM and 44.1 kHz.
constexpr int kBeat = 22050;

struct Event
{
    float start;
    float length;
    int pitch;
    float velocity = 0.8f;
    int flags = 0;
    float pan = 0.5f;
    float cutoff = 1.0f;
    float decay = 1.0f;
};

inline std::vector<uint8_t> patternRow(float loopStart, float loopEnd, const std::vector<Event>& events)
{
    PhrasePattern p;
    p.count = 0;
    p.loopStart = loopStart;
    p.loopEnd = loopEnd;
    for (const Event& e : events) {
        PhraseEvent& out = p.events[p.count++];
        out.start = e.start;
        out.length = e.length;
        out.pitch = e.pitch;
        out.velocity = e.velocity;
        out.flags = e.flags;
        out.pan = e.pan;
        out.cutoff = e.cutoff;
        out.decay = e.decay;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
    return std::vector<uint8_t>(bytes, bytes + p.usedBytes());
}

inline PolyPhraseSeq& sequencer(miditest::MidiRig& rig)
{
    return *rig.as<PolyPhraseSeq>();
}

inline bool setPattern(miditest::MidiRig& rig, int pattern, float loopStart, float loopEnd,
                       const std::vector<Event>& events)
{
    const std::vector<uint8_t> row = patternRow(loopStart, loopEnd, events);
    return rig.module().setData(PolyPhraseSeq::FirstPatternRow + pattern, row.data(), int(row.size()));
}

inline void setStep(miditest::MidiRig& rig, int parameter, int step, int steps)
{
    rig.module().setParameter(parameter, float(step) / float(steps));
}

/// The output as "frame what key [velocity]" lines: notes ("on"), note-offs
/// ("off", and "retrig" for a note-off marking a retrigger), the glide
/// message, transpositions ("bend" with the semitones) and All Notes Off.
/// Controller chases are left out.
inline std::vector<std::string> timeline(const miditest::MidiRig& rig, int64_t from = 0, bool velocities = false)
{
    std::vector<std::string> out;
    for (const miditest::Captured& c : rig.capture().events()) {
        if (c.frame < from)
            continue;
        const std::string at = std::to_string(c.frame) + " ";
        const uint8_t status = c.bytes[0];
        if (status == 0x60) {
            out.push_back(at + "on " + std::to_string(c.key())
                          + (velocities ? " " + std::to_string(c.bytes[2]) : std::string()));
        } else if (status == 0x80) {
            out.push_back(at + (c.bytes[2] == 0x80 ? "retrig " : "off ") + std::to_string(c.key()));
        } else if (status == 0xB0 && c.bytes[1] == 0x54) {
            out.push_back(at + "glide");
        } else if (status == 0xB0 && c.bytes[1] == 123) {
            out.push_back(at + "all off");
        } else if (status == 0x20) {
            float semitones = 0.0f;
            std::memcpy(&semitones, c.bytes + 4, 4);
            out.push_back(at + "bend " + std::to_string(int(semitones)));
        }
    }
    return out;
}

/// The note starts only, as (frame, key).
inline std::vector<std::pair<int64_t, int>> noteStarts(const miditest::MidiRig& rig, int64_t from = 0)
{
    std::vector<std::pair<int64_t, int>> out;
    for (const miditest::Captured& c : rig.capture().events()) {
        if (c.frame >= from && c.bytes[0] == 0x60)
            out.push_back({c.frame, c.key()});
    }
    return out;
}

/// A four-character code's data sent to the instance, in order.
inline std::vector<miditest::RecordingInstance::Message> instanceMessages(miditest::MidiRig& rig,
                                                                          const char (&code)[5])
{
    std::vector<miditest::RecordingInstance::Message> out;
    for (const auto& m : rig.instance().messages) {
        if (m.code == qvFourCC(code))
            out.push_back(m);
    }
    return out;
}

template <class T>
T answer(qvDSP& module, int id)
{
    int length = 0;
    const void* data = module.getData(id, length);
    T value{};
    if (data && length >= int(sizeof(T)))
        std::memcpy(&value, data, sizeof(T));
    return value;
}

inline int code(const char (&c)[5])
{
    return int(qvFourCC(c));
}

} // namespace phrasetest
