#pragma once
// Standard MIDI Files for the phrase players' tests and benchmark: timed
// channel messages written as a format 0 file at 480 ticks per quarter note.

#include <cstdint>
#include <vector>

namespace miditest {

/// One channel message at a time in beats.
struct TimedMessage
{
    double beats;
    uint8_t status;
    uint8_t data1;
    uint8_t data2 = 0;
};

/// A note as tests write it: key from `beats` for `length` beats.
struct PhraseNote
{
    double beats;
    int key;
    double length;
    int velocity = 100;
};

/// The messages, sorted by time (a stable sort), in one track ended by its
/// end-of-track event at the last message.
std::vector<uint8_t> messageFile(std::vector<TimedMessage> messages);
/// Note-ons and note-offs of the notes, and `extra` messages, as a file.
std::vector<uint8_t> phraseFile(const std::vector<PhraseNote>& notes, std::vector<TimedMessage> extra = {});

} // namespace miditest
