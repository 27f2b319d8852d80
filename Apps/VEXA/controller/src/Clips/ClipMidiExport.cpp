/*
 * Turns clip events into MIDI channel messages and hands them to a K7MidiFileWriter. ClipContent
 * keeps the events that play inside a window and counts their messages per pass;
 * TrackMessages::add repeats them for each pass of the loop, at ticks from the track's start.
 * Since several clips can be added to one TrackMessages, the messages stay unsorted until writeTo
 * orders them and writes deltas. The byte estimates are for sizing the writer before anything is
 * written, and finishFile comes last.
 */
#include "Clips/ClipMidiExport.h"

#include "dsp/ClipEvent.h"

#include <K7Base/K7MidiFileWriter.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

namespace clipmidi {

namespace {

/// Nothing at or after this time is ever written.
constexpr double kNever = 9000000.0;
/// The most a channel message takes: a four-byte delta, status, two data.
constexpr long long kMessageBytes = 7;
/// Header, first track with its texts, tempo and signature, end of file.
constexpr long long kFileOpeningBytes = 128;
constexpr long long kTrackBytes = 48;

/// The order of kinds at one instant.
enum Kind { kBend = 0, kController = 1, kNoteOff = 2, kNoteOn = 3 };

/// The tick of `beats` after the track's start, as the writer rounds them.
long long tickOf(double beats)
{
    // Halves round up below zero too, where a plain cast would truncate towards zero.
    return (long long)std::floor(beats * kTicksPerQuarter + 0.5);
}

} // namespace

int pitchedChannel(int index)
{
    // The remainder leaves 15 values, and those from kDrumChannel on move up by one, so the drum
    // channel is never returned. Index 15 starts over at channel 0, as does a negative index.
    const int channel = std::max(0, index) % 15;
    return channel < kDrumChannel ? channel : channel + 1;
}

double ClipWindow::passes() const
{
    // Written as negated comparisons so that a NaN length also gives no passes.
    if (!(length > 0.0) || !(loopedLength > 0.0))
        return 0.0;
    // A last, partial pass counts as a whole one: a length of 4 looped for 10 beats gives 3
    // passes.
    return std::ceil(loopedLength / length);
}

double swingOffset(double beats, double swing)
{
    // The shift repeats every half beat: it grows from 0 to swing / 12 at the quarter beat, then
    // falls back to 0. With swing 1, beat 1.125 moves by 1/24 and beat 1.25 by 1/12.
    const double w = std::fmod(beats, 0.5);
    const int k = int(4.0 * w);
    if (k == 0)
        return w / 3.0 * swing;
    if (k == 1)
        return (1.0 - 4.0 * (w - 0.25)) / 12.0 * swing;
    return 0.0;
}

void beginFile(K7MidiFileWriter& writer, double tempo, double numerator, double denominator)
{
    // The resolution must be the one tickOf uses, or every message would land at the wrong time.
    writer.beginFile(kFileName, kNoticeText, kTicksPerQuarter);
    writer.addTempo(tempo, int(numerator), int(denominator));
}

bool TrackMessages::Message::operator<(const Message& other) const
{
    if (tick != other.tick)
        return tick < other.tick;
    // At one tick, bends and controllers come before the notes they affect, and a note-off before
    // a note-on, so a repeated pitch isn't silenced as it starts.
    if (kind != other.kind)
        return kind < other.kind;
    // std::sort isn't stable; the order of gathering settles what is left.
    return order < other.order;
}

void TrackMessages::push(long long tick, int kind, int status, int data1, int data2)
{
    // The size before the push serves as the message's order. Data is cut to seven bits, so 200
    // becomes 72.
    m_messages.push_back({tick, uint32_t(m_messages.size()), uint8_t(kind), uint8_t(status), uint8_t(data1 & 0x7F),
                          uint8_t(data2 & 0x7F)});
}

namespace {
/// Where `e` plays in its window's pass, in beats from the pass's start.
double placeInPass(const ClipEvent& e, const ClipWindow& window)
{
    // A bend or controller before time 0 counts as at 0, so a window starting there still gets it;
    // a note keeps its negative time and falls outside.
    return (e.kind == ClipEvent::Note ? e.time : std::max(e.time, 0.0)) - window.start;
}
} // namespace

ClipContent::ClipContent(const std::vector<ClipEvent>& events, const ClipWindow& window) : m_window(window)
{
    if (window.passes() <= 0.0)
        return;
    m_played.reserve(events.size());
    for (const ClipEvent& e : events) {
        const double at = placeInPass(e, window);
        // The window is half open: an event exactly at its end belongs to no pass.
        if (!e.isPlayed() || !(at >= 0.0 && at < window.length))
            continue;
        m_played.push_back(e);
        m_messagesPerPass += e.kind == ClipEvent::Note ? 2 : 1;
    }
}

double ClipContent::passesBefore(double offsetBeats, double endBeats) const
{
    // The clip ends where it stops looping, or earlier where the caller's
    // end comes; nothing is written from kNever on.
    const double end = std::min({endBeats, offsetBeats + m_window.loopedLength, kNever});
    const double passes = m_window.passes();
    if (passes <= 0.0 || !std::isfinite(offsetBeats) || !(end > offsetBeats))
        return 0.0;
    // With offset 2, length 4, loopedLength 10 and endBeats 9, the end is 9 and ceil(7 / 4) = 2 of
    // the 3 passes begin before it.
    return std::min(passes, std::ceil((end - offsetBeats) / m_window.length));
}

double ClipContent::messagesBefore(double offsetBeats, double endBeats) const
{
    // An upper bound, as a cut pass counts in full. The test for zero avoids multiplying it by a
    // pass count that a tiny length can make infinite, which would give NaN.
    return m_messagesPerPass == 0 ? 0.0 : passesBefore(offsetBeats, endBeats) * double(m_messagesPerPass);
}

void TrackMessages::reserve(long long messages)
{
    if (messages > 0 && messages <= kMostMessages)
        m_messages.reserve(size_t(messages));
}

bool TrackMessages::add(const std::vector<ClipEvent>& events, const ClipWindow& window, int channel,
                        double offsetBeats, double swing, double endBeats)
{
    return add(ClipContent(events, window), channel, offsetBeats, swing, endBeats);
}

bool TrackMessages::add(const ClipContent& clip, int channel, double offsetBeats, double swing, double endBeats)
{
    // Counted before a message is gathered.
    const double messages = clip.messagesBefore(offsetBeats, endBeats);
    // The limit covers all clips added to this track so far. A refused clip leaves the messages
    // already gathered untouched.
    if (messages > double(kMostMessages - (long long)m_messages.size()))
        return false;
    const double passes = clip.passesBefore(offsetBeats, endBeats);
    if (passes <= 0.0 || clip.m_played.empty())
        return true;
    // Room for them at once (a track's clips counted together get theirs
    // from reserve).
    const size_t needed = m_messages.size() + size_t(messages);
    // Growing at least twofold keeps many small clips from reallocating the whole list each time.
    if (needed > m_messages.capacity())
        m_messages.reserve(std::max(needed, 2 * m_messages.capacity()));
    const ClipWindow& window = clip.m_window;
    const double start = window.start;
    const double length = window.length;
    // Must stay the same end as in passesBefore, on which the count and the reservation rest.
    const double end = std::min({endBeats, offsetBeats + window.loopedLength, kNever});
    const long long endTick = tickOf(end);
    const int ch = channel & 0x0F;
    for (double pass = 0; pass < passes; ++pass) {
        // Multiplied rather than summed, so rounding errors don't build up over many passes.
        const double passStart = offsetBeats + pass * length;
        if (!(passStart < end))
            break;
        // The content wraps at the pass's end and silences what sounds.
        const double passEnd = std::min(passStart + length, end);
        const long long passEndTick = std::min(tickOf(passEnd), endTick);
        for (const ClipEvent& e : clip.m_played) {
            const double at = placeInPass(e, window);
            switch (e.kind) {
            case ClipEvent::Note: {
                // Swing follows the event's time in the clip, not its place in the song, so every
                // pass swings alike.
                const double on = passStart + at + swingOffset(e.time, swing);
                const long long onTick = tickOf(on);
                // A note that swing or rounding carries to the pass's end is dropped whole, with
                // no stray note-off. It also leaves room for the one-tick minimum below.
                if (!(on < passEnd) || onTick >= passEndTick)
                    break;
                const double off = passStart + (e.endTime - start) + swingOffset(e.endTime, swing);
                // At least a tick long, and over where the pass ends.
                const long long offTick =
                    std::min(std::max(std::isfinite(off) ? tickOf(std::min(off, passEnd)) : passEndTick, onTick + 1),
                             passEndTick);
                push(onTick, kNoteOn, 0x90 | ch, e.note, e.velocity);
                push(offTick, kNoteOff, 0x80 | ch, e.note, 0);
                break;
            }
            case ClipEvent::PitchBend:
                // Bends and controllers aren't swung.
                if (tickOf(passStart + at) < passEndTick)
                    push(tickOf(passStart + at), kBend, 0xE0 | ch, e.bendLsb(), e.bendMsb());
                break;
            case ClipEvent::ControlChange:
                if (tickOf(passStart + at) < passEndTick)
                    push(tickOf(passStart + at), kController, 0xB0 | ch, e.controller(), e.value());
                break;
            default:
                break;
            }
        }
    }
    return true;
}

void TrackMessages::writeTo(K7MidiFileWriter& writer)
{
    std::sort(m_messages.begin(), m_messages.end());
    // Ticks count from the track's start, so the writer has to be there when this begins.
    long long previous = 0;
    for (const Message& m : m_messages) {
        // Ticks stay below kNever's; the writer caps what a delta holds.
        const long long delta = std::min<long long>(std::max<long long>(m.tick, 0) - previous, INT_MAX / 2);
        // Ticks 0, 480, 480 give deltas 0, 480, 0. Only what was really added goes into previous,
        // so the rest of a capped delta carries over to the next message.
        if (delta > 0) {
            writer.pendingTicks += int(delta);
            writer.positionBeats += double(delta) / kTicksPerQuarter;
            previous += delta;
        }
        writer.addEvent(m.status, m.data1, m.data2);
    }
}

bool writeEventsToTrack(K7MidiFileWriter& writer, const std::vector<ClipEvent>& events, const ClipWindow& window,
                        int channel, double offsetBeats, double swing)
{
    TrackMessages track;
    // Everything is gathered before the first write, so a refusal leaves the writer untouched.
    if (!track.add(events, window, channel, offsetBeats, swing))
        return false;
    track.writeTo(writer);
    return true;
}

long long messageCount(double messages)
{
    // Capped one above the limit: the conversion can't overflow, and the result still reads as too
    // many.
    return (long long)std::min(messages, double(kMostMessages + 1));
}

long long bytesFor(double messages)
{
    // -1 stands for too many messages; writerCapacity turns it into 0.
    return messages > double(kMostMessages) ? -1 : (long long)messages * kMessageBytes;
}

long long bytesNeeded(const std::vector<ClipEvent>& events, const ClipWindow& window)
{
    return bytesFor(ClipContent(events, window).messagesBefore(0.0, kNoEnd));
}

int writerCapacity(int minimum, long long needed, int tracks)
{
    if (needed < 0)
        return 0;
    const long long total = kFileOpeningBytes + (long long)tracks * kTrackBytes + needed;
    if (total > INT_MAX / 2)
        return 0;
    // With two tracks and 1400 bytes needed, the total is 128 + 96 + 1400 = 1624, used unless the
    // minimum is larger. A result of 0 above means the file is too large to write.
    return std::max(minimum, int(total));
}

const uint8_t* finishFile(K7MidiFileWriter* writer, bool* ok, int* size)
{
    int bytes = 0;
    const uint8_t* data = writer ? writer->finish(&bytes) : nullptr;
    // An empty result counts as a failure, so the pointer, ok and size always agree.
    const bool done = data && bytes > 0;
    if (ok)
        *ok = done;
    if (size)
        *size = done ? bytes : 0;
    return done ? data : nullptr;
}

} // namespace clipmidi
