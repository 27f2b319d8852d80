/*
 * Reads a standard MIDI file, from a path or from memory, into one event list per track with times
 * in quarter notes. Track bytes are copied into buffers the reader owns; event data and the first
 * track name point into them, so those pointers last only until clear or the reader's end. A later
 * merge can turn the lists into one, ordered by time, and leaves the buffers as they are.
 */
#include "K7Midi/MidiTrackReader.h"

#include "K7Base/K7File.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint8_t kMeta = 0xFF;
constexpr uint8_t kSysEx = 0xF0;
constexpr uint8_t kEndOfTrack = 0x2F;
constexpr uint8_t kTrackName = 0x03;
constexpr uint8_t kTempo = 0x51;
constexpr uint8_t kTimeSignature = 0x58;
// Every real time lies below this; merging stops at it.
constexpr double kNoTime = 99999999.9;

/// Reads the bytes [p, end) as a chunk-bounded cursor.
struct Cursor
{
    uint8_t* p;
    uint8_t* end;

    bool has(int n) const { return n >= 0 && end - p >= n; }
    /// A variable-length value of at most four bytes (so below 2^28),
    /// within the chunk.
    bool readVariable(uint32_t& value)
    {
        // Seven bits per byte, high ones first, with the top bit set on all but the last: 0x81
        // 0x48 gives 1 x 128 + 72 = 200. A fourth byte that still asks for more is refused.
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (p >= end)
                return false;
            const uint8_t b = *p++;
            value = (value << 7) | (b & 0x7F);
            if (!(b & 0x80))
                return true;
        }
        return false;
    }
};

// The answer for status 0 is -1 too, so a track whose first channel event has no status byte is
// refused.
int dataBytesOf(uint8_t status)
{
    switch (status & 0xF0) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
    case 0xE0:
        return 2;
    case 0xC0:
    case 0xD0:
        return 1;
    default:
        return -1;
    }
}

} // namespace

// The file image can go once this returns, since parse copies the tracks it reads. The length is
// capped at INT32_MAX because parse counts in int. Tracks read before a failing one are kept here,
// unlike in the memory constructor.
MidiTrackReader::MidiTrackReader(const char* path)
{
    if (!path)
        return;
    std::unique_ptr<K7File> file(k7OpenFile(path, false));
    if (!file || file->length() < MinimumFileBytes || file->length() > INT32_MAX)
        return;
    int size = 0;
    std::unique_ptr<char[]> image(k7ReadAll(file.get(), &size, 0));
    if (image)
        parse(reinterpret_cast<const uint8_t*>(image.get()), size);
}

MidiTrackReader::MidiTrackReader(const void* image, int length)
{
    if (image && !parse(static_cast<const uint8_t*>(image), length))
        clear();
}

MidiTrackReader::~MidiTrackReader() = default;

void MidiTrackReader::clear()
{
    m_tracks.clear();
    m_bytes.clear();
    m_format = 0;
    m_division = 0;
    m_tempo = 0.0f;
    m_quarterNotesPerBar = 0.0f;
    m_firstTrackName = nullptr;
}

// The pointer goes stale when mergeTracks or clear replaces the lists.
const MidiFileEvent* MidiTrackReader::events(int track) const
{
    return track >= 0 && track < trackCount() ? m_tracks[std::size_t(track)].data() : nullptr;
}

int MidiTrackReader::eventCount(int track) const
{
    return track >= 0 && track < trackCount() ? int(m_tracks[std::size_t(track)].size()) : 0;
}

bool MidiTrackReader::parse(const uint8_t* image, int length)
{
    if (length < MinimumFileBytes || std::memcmp(image, "MThd", 4) != 0)
        return false;
    m_format = image[9];
    const int tracks = std::min(int(image[11]), MaxTracks);
    // SMPTE timing (top bit of byte 12): ticks per frame x 15.
    m_division = (image[12] & 0x80) ? image[13] * 15 : image[12] * 256 + image[13];
    // parseTrack takes the inverse of the division, so 0 is refused.
    if (m_division == 0)
        return false;
    // The first track starts after the header's own stated length: 6 gives 14.
    int64_t at = 8 + (image[6] << 8 | image[7]);
    for (int t = 0; t < tracks; ++t) {
        if (at + 8 > length || std::memcmp(image + at, "MTrk", 4) != 0)
            return false;
        const int chunk = image[at + 5] << 16 | image[at + 6] << 8 | image[at + 7];
        if (chunk > length - at - 8)
            return false;
        // The private copy, with a spare zero byte for a text that ends the
        // track.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[std::size_t(chunk) + 1]);
        std::memcpy(bytes.get(), image + at + 8, std::size_t(chunk));
        bytes[std::size_t(chunk)] = 0;
        Track track;
        const bool parsed = parseTrack(bytes.get(), chunk, track);
        // Kept before the result is looked at: the first track name may already point into these
        // bytes, and moving their owner does not move them.
        m_bytes.push_back(std::move(bytes));
        if (!parsed)
            return false;
        m_tracks.push_back(std::move(track));
        at += 8 + int64_t(chunk);
    }
    return true;
}

// Each round reads a delta time and then one event: system exclusive, meta or channel. A read that
// would pass the chunk's end fails the whole track.
bool MidiTrackReader::parseTrack(uint8_t* bytes, int length, Track& track)
{
    track.reserve(32);
    Cursor in{bytes, bytes + length};
    const double tickBeats = 1.0 / double(m_division);
    uint64_t ticks = 0;
    uint8_t runningStatus = 0;
    // The byte after the last text, terminated once the next text event is
    // met or the track ends (it may still be a byte to parse until then).
    uint8_t* textEnd = nullptr;
    while (in.p < in.end) {
        uint32_t delta = 0;
        if (!in.readVariable(delta))
            return false;
        // Ticks add up as whole numbers and are scaled once per event, so rounding does not build
        // up: 720 ticks at 480 per quarter note are 1.5.
        ticks += delta;
        MidiFileEvent e;
        e.time = double(ticks) * tickBeats;
        if (!in.has(1))
            return false;
        const uint8_t first = *in.p;
        if (first == kSysEx) {
            ++in.p;
            uint32_t size = 0;
            if (!in.readVariable(size) || !in.has(int(size)))
                return false;
            // The byte before the data is the end of its length, already
            // read: it becomes the status, so the data is a whole message.
            in.p[-1] = kSysEx;
            e.status = kSysEx;
            e.data = in.p - 1;
            e.length = int32_t(size) + 1;
            in.p += size;
        } else if (first == kMeta) {
            ++in.p;
            if (!in.has(1))
                return false;
            const uint8_t type = *in.p++;
            uint32_t size = 0;
            if (!in.readVariable(size) || !in.has(int(size)))
                return false;
            uint8_t* data = in.p;
            in.p += size;
            // The meta type takes the place of the status and 0xFF is not kept, which is why
            // mergeTracks looks for 0x2F alone.
            e.status = type;
            e.data = data;
            e.length = int32_t(size);
            if (type == 0x00) {
                e.data1 = size >= 2 ? data[1] : 0;
            } else if (type >= 0x01 && type <= 0x07) {
                if (textEnd)
                    *textEnd = 0;
                // The zero will land on the first delta byte of the next event or, at the end of
                // the chunk, on the spare byte from parse.
                textEnd = data + size;
                if (type == kTrackName && !m_firstTrackName)
                    m_firstTrackName = reinterpret_cast<const char*>(data);
            } else if (type == 0x20 || type == 0x21) {
                e.data1 = size >= 1 ? data[0] : 0;
            } else if (type == kTempo) {
                const uint32_t micros = size >= 3 ? uint32_t(data[0] << 16 | data[1] << 8 | data[2]) : 0;
                // Microseconds per quarter note become beats per minute, so 500000 gives 120.
                // m_tempo keeps the first usable tempo, across tracks.
                if (m_tempo == 0.0f && micros > 0)
                    m_tempo = 60000000.0f / float(micros);
                e.data = nullptr;
                e.value = m_tempo;
            } else if (type == kTimeSignature) {
                // The second byte is a power of two: 6/8 comes as 6 and 3, and 6 x 4 / 8 gives 3
                // quarter notes.
                const float perBar = size >= 2 ? std::ldexp(float(data[0]) * 4.0f, -std::min(int(data[1]), 31)) : 0.0f;
                if (m_quarterNotesPerBar == 0.0f)
                    m_quarterNotesPerBar = perBar;
                e.data = nullptr;
                e.value = perBar;
            }
        } else {
            // A byte without the top bit is already data under the last channel status, so it is
            // not consumed here. Meta and exclusive events leave that status in place.
            if (first & 0x80) {
                runningStatus = first;
                ++in.p;
            }
            const int dataBytes = dataBytesOf(runningStatus);
            if (dataBytes < 0 || !in.has(dataBytes))
                return false;
            e.status = runningStatus;
            e.data1 = in.p[0];
            e.data2 = dataBytes == 2 ? in.p[1] : 0;
            in.p += dataBytes;
        }
        track.push_back(e);
    }
    if (textEnd)
        *textEnd = 0;
    return true;
}

void MidiTrackReader::mergeTracks()
{
    const int tracks = trackCount();
    if (tracks < 2)
        return;
    std::vector<std::size_t> cursor(std::size_t(tracks), 0);
    std::size_t total = 0;
    for (const Track& t : m_tracks)
        total += t.size();
    Track merged;
    merged.reserve(total + 1);
    for (;;) {
        int chosen = -1;
        double earliest = kNoTime;
        for (int t = 0; t < tracks; ++t) {
            const Track& track = m_tracks[std::size_t(t)];
            const std::size_t c = cursor[std::size_t(t)];
            // A track stops at its end event with the cursor still on it, so the loop after the
            // merge can read its time.
            if (c >= track.size() || track[c].status == kEndOfTrack)
                continue;
            // The strict test lets the lower track go first when times are equal.
            if (track[c].time < earliest) {
                earliest = track[c].time;
                chosen = t;
            }
        }
        if (chosen < 0)
            break;
        merged.push_back(m_tracks[std::size_t(chosen)][cursor[std::size_t(chosen)]++]);
    }
    // One end of track, at the latest time any track reached.
    MidiFileEvent end;
    end.status = kEndOfTrack;
    for (int t = 0; t < tracks; ++t) {
        const Track& track = m_tracks[std::size_t(t)];
        const std::size_t c = cursor[std::size_t(t)];
        if (c < track.size())
            end.time = std::max(end.time, track[c].time);
    }
    // Covers tracks that have no end event of their own.
    if (!merged.empty())
        end.time = std::max(end.time, merged.back().time);
    merged.push_back(end);
    m_tracks.clear();
    m_tracks.push_back(std::move(merged));
}
