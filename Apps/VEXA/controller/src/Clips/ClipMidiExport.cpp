#include "Clips/ClipMidiExport.h"

#include "dsp/ClipEvent.h"

#include <K7Base/K7MidiFileWriter.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>

namespace clipmidi {

namespace {

/// Nothing at or after this time is ever written.
constexpr double kNever = 9000000.0;
constexpr int32_t kAllNotesOff = 123;
/// The most a channel message takes: a four-byte delta, status, two data.
constexpr long long kMessageBytes = 7;
/// Header, first track with its texts, tempo and signature, end of file.
constexpr long long kFileOpeningBytes = 128;
constexpr long long kTrackBytes = 48;

/// One record waiting to be written at `time`; `index` is its place in
/// the clip's list, which decides between equal times.
struct Pending
{
    double time;
    size_t index;
    bool operator>(const Pending& other) const
    {
        return time > other.time || (time == other.time && index > other.index);
    }
    bool operator<(const Pending& other) const { return other > *this; }
};

/// The records of one kind, ordered as they are taken (below the window end).
struct SortedKind
{
    std::vector<Pending> items;
    void sortWithin(double windowEnd)
    {
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [windowEnd](const Pending& p) { return !(p.time < windowEnd); }),
                    items.end());
        std::sort(items.begin(), items.end());
    }
};

/// The order of kinds at one instant.
enum class Group { Bend, Controller, NoteOff, NoteOn };

} // namespace

int pitchedChannel(int index)
{
    const int channel = std::max(0, index) % 15;
    return channel < kDrumChannel ? channel : channel + 1;
}

double ClipWindow::passes() const
{
    if (!(length > 0.0) || !(loopedLength > 0.0))
        return 0.0;
    return std::ceil(loopedLength / length);
}

double swingOffset(double beats, double swing)
{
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
    writer.beginFile(kFileName, kNoticeText, kTicksPerQuarter);
    writer.addTempo(tempo, int(numerator), int(denominator));
}

void writeEventsToTrack(K7MidiFileWriter& writer, const std::vector<ClipEvent>& events, const ClipWindow& window,
                        int channel, double offsetBeats, double swing)
{
    const double passes = window.passes();
    if (passes <= 0.0)
        return;
    const double start = window.start;
    const double windowEnd = window.start + window.length;

    // The same order serves every pass: sort once.
    SortedKind bends, controllers, noteOns;
    for (size_t i = 0; i < events.size(); ++i) {
        const ClipEvent& e = events[i];
        switch (e.kind) {
        case ClipEvent::PitchBend:
            bends.items.push_back({std::max(e.time, 0.0), i});
            break;
        case ClipEvent::ControlChange:
            if (e.controller() != kAllNotesOff)
                controllers.items.push_back({std::max(e.time, 0.0), i});
            break;
        case ClipEvent::Note:
            noteOns.items.push_back({e.time + swingOffset(e.time, swing), i});
            break;
        default:
            break;
        }
    }
    bends.sortWithin(windowEnd);
    controllers.sortWithin(windowEnd);
    noteOns.sortWithin(windowEnd);

    const int ch = channel & 0x0F;
    double passOffset = 0.0;
    for (double pass = 0; pass < passes; ++pass, passOffset += window.length) {
        size_t nextBend = 0, nextController = 0, nextNoteOn = 0;
        // A note's end becomes due once its start was taken.
        std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> noteOffs;
        double previous = writer.positionBeats;
        for (;;) {
            Pending best{kNever, 0};
            Group group = Group::Bend;
            bool found = false;
            auto consider = [&](const Pending* candidate, Group g) {
                if (candidate && candidate->time < best.time) {
                    best = *candidate;
                    group = g;
                    found = true;
                }
            };
            consider(nextBend < bends.items.size() ? &bends.items[nextBend] : nullptr, Group::Bend);
            consider(nextController < controllers.items.size() ? &controllers.items[nextController] : nullptr,
                     Group::Controller);
            consider(noteOffs.empty() ? nullptr : &noteOffs.top(), Group::NoteOff);
            consider(nextNoteOn < noteOns.items.size() ? &noteOns.items[nextNoteOn] : nullptr, Group::NoteOn);
            if (!found)
                break;

            const ClipEvent& e = events[best.index];
            switch (group) {
            case Group::Bend: ++nextBend; break;
            case Group::Controller: ++nextController; break;
            case Group::NoteOff: noteOffs.pop(); break;
            case Group::NoteOn:
                ++nextNoteOn;
                noteOffs.push({e.endTime + swingOffset(e.endTime, swing), best.index});
                break;
            }
            if (best.time < start)
                continue;
            const double position = passOffset + (best.time - start) + offsetBeats;
            if (position > previous) {
                writer.advance(position - previous);
                previous = position;
            }
            switch (group) {
            case Group::Bend: writer.addEvent(0xE0 | ch, e.bendLsb(), e.bendMsb()); break;
            case Group::Controller: writer.addEvent(0xB0 | ch, e.controller() & 0xFF, e.value() & 0xFF); break;
            case Group::NoteOff: writer.addEvent(0x80 | ch, e.note & 0xFF, 0); break;
            case Group::NoteOn: writer.addEvent(0x90 | ch, e.note & 0xFF, e.velocity & 0xFF); break;
            }
        }
    }
}

long long bytesNeeded(const std::vector<ClipEvent>& events, const ClipWindow& window)
{
    const double passes = window.passes();
    long long messages = 0;
    for (const ClipEvent& e : events)
        messages += e.kind == ClipEvent::Note ? 2 : 1;
    const double bytes = passes * double(messages) * double(kMessageBytes);
    return bytes > double(INT_MAX) ? -1 : (long long)bytes;
}

int writerCapacity(int minimum, long long needed, int tracks)
{
    if (needed < 0)
        return 0;
    const long long total = kFileOpeningBytes + (long long)tracks * kTrackBytes + needed;
    if (total > INT_MAX / 2)
        return 0;
    return std::max(minimum, int(total));
}

const uint8_t* finishFile(K7MidiFileWriter* writer, bool* ok, int* size)
{
    int bytes = 0;
    const uint8_t* data = writer ? writer->finish(&bytes) : nullptr;
    const bool done = data && bytes > 0;
    if (ok)
        *ok = done;
    if (size)
        *size = done ? bytes : 0;
    return done ? data : nullptr;
}

} // namespace clipmidi
