/*
 * Turns beat-timed notes and channel messages into the bytes of a one-track file. phraseFile
 * expands each note into a note-on and a note-off; messageFile sorts everything by time and writes
 * each message after its distance in ticks from the one before.
 */
#include "PhraseFiles.h"

#include "MidiTestRig.h"

#include <algorithm>
#include <cmath>

namespace miditest {

namespace {

constexpr int kTicksPerBeat = 480;

// Emits 7-bit groups, highest first, with the top bit set on all but the last: 480 becomes 0x83
// 0x60, and 0 still gives one byte.
void writeVariable(std::vector<uint8_t>& out, uint32_t value)
{
    uint8_t bytes[5];
    int n = 0;
    do {
        bytes[n++] = uint8_t(value & 0x7F);
        value >>= 7;
    } while (value);
    while (n > 0) {
        --n;
        out.push_back(uint8_t(bytes[n] | (n > 0 ? 0x80 : 0)));
    }
}

} // namespace

std::vector<uint8_t> messageFile(std::vector<TimedMessage> messages)
{
    std::stable_sort(messages.begin(), messages.end(),
                     [](const TimedMessage& a, const TimedMessage& b) { return a.beats < b.beats; });
    std::vector<uint8_t> track;
    long previous = 0;
    for (const TimedMessage& m : messages) {
        // Rounding the absolute time, not the gap, keeps errors from adding up: 1/7, 2/7 and 3/7
        // beat fall on ticks 69, 137 and 206.
        const long ticks = std::lround(m.beats * kTicksPerBeat);
        writeVariable(track, uint32_t(ticks - previous));
        previous = ticks;
        track.push_back(m.status);
        track.push_back(m.data1);
        if ((m.status & 0xF0) != 0xC0 && (m.status & 0xF0) != 0xD0)
            track.push_back(m.data2);
    }
    const uint8_t end[] = {0x00, 0xFF, 0x2F, 0x00};
    track.insert(track.end(), std::begin(end), std::end(end));
    SmfBuilder file;
    file.header(0, 1, uint8_t(kTicksPerBeat >> 8), uint8_t(kTicksPerBeat & 0xFF)).track(track);
    return file.bytes;
}

std::vector<uint8_t> phraseFile(const std::vector<PhraseNote>& notes, std::vector<TimedMessage> extra)
{
    std::vector<TimedMessage> messages;
    for (const PhraseNote& n : notes) {
        messages.push_back({n.beats, 0x90, uint8_t(n.key), uint8_t(n.velocity)});
        // At equal times the stable sort keeps this order, so a note listed earlier ends before a
        // later one starts on the same beat.
        messages.push_back({n.beats + n.length, 0x80, uint8_t(n.key), 64});
    }
    messages.insert(messages.end(), extra.begin(), extra.end());
    return messageFile(std::move(messages));
}

} // namespace miditest
