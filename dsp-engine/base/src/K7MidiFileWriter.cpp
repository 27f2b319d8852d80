/*
 * Builds a Standard MIDI File in one buffer allocated at construction. beginFile writes the header
 * and opens the first track, beginTrack closes the current track and opens the next, and the add
 * methods append timed events to the open one. Elapsed time waits in tickAccumulator and
 * pendingTicks until the next event turns it into its delta. An append that finds no room sets
 * m_dropped, and finish then returns null instead of an incomplete file.
 */
#include "K7Base/K7MidiFileWriter.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {
// Room kept behind the capacity for the bytes that close a track.
constexpr int kSpare = 32;
// Largest value four variable-length bytes can carry.
constexpr uint32_t kMaxVarLen = 0x0FFFFFFF;
} // namespace

K7MidiFileWriter::K7MidiFileWriter(int capacityBytes)
{
    if (capacityBytes < 64)
        return;
    m_buffer = new (std::nothrow) uint8_t[size_t(capacityBytes)];
    // Set only once the buffer exists. The bytes held back cover the fixed parts of an append that
    // has passed room(): addTempo takes at most 4 + 6 + 8 = 18, and closing the track 4 more.
    if (m_buffer)
        m_capacity = capacityBytes - kSpare;
}

K7MidiFileWriter::~K7MidiFileWriter() { delete[] m_buffer; }

bool K7MidiFileWriter::room(long long extra)
{
    if ((long long)m_length + extra > m_capacity) {
        m_dropped = true;
        return false;
    }
    return true;
}

void K7MidiFileWriter::putVarLen(uint32_t value)
{
    if (value > kMaxVarLen) {
        m_dropped = true;
        value = kMaxVarLen;
    }
    // Seven bits per byte, highest group first, with bit 7 set on all but the last: 200 splits
    // into 0x48 and 0x01 and is written as 0x81 0x48.
    uint8_t groups[4];
    int n = 0;
    do {
        groups[n++] = uint8_t(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1)
        put(uint8_t(groups[--n] | 0x80));
    put(groups[0]);
}

void K7MidiFileWriter::putDelta()
{
    long long whole = 0;
    // The fraction stays behind, so rounding errors do not add up. The starting value of 0.5 makes
    // truncation round to nearest: 2.6 ticks added gives 3.1, which writes 3 and keeps 0.1.
    if (tickAccumulator >= 1.0) {
        const double w = std::trunc(tickAccumulator);
        // Compared as a double first, because converting one too large for long long is undefined.
        // One past the limit makes putVarLen record the overflow.
        whole = w > double(kMaxVarLen) ? (long long)kMaxVarLen + 1 : (long long)w;
        tickAccumulator -= w;
    }
    long long delta = whole + pendingTicks;
    pendingTicks = 0;
    if (delta < 0)
        delta = 0;
    putVarLen(delta > (long long)kMaxVarLen ? kMaxVarLen + 1 : uint32_t(delta));
}

// The length is the big-endian field just before m_trackStart: 300 bytes are stored as 00 00 01
// 2C.
void K7MidiFileWriter::patchTrackLength(int end)
{
    const uint32_t n = uint32_t(end - m_trackStart);
    uint8_t* p = m_buffer + m_trackStart - 4;
    p[0] = uint8_t(n >> 24);
    p[1] = uint8_t(n >> 16);
    p[2] = uint8_t(n >> 8);
    p[3] = uint8_t(n);
}

bool K7MidiFileWriter::beginFile(const char* trackName, const char* noticeText, int ticksPerQuarter)
{
    // Division bit 15 would mean SMPTE time, which this writer does not make.
    if (m_capacity < 0 || ticksPerQuarter < 1 || ticksPerQuarter > 0x7FFF)
        return false;
    std::memset(m_buffer, 0, 32);
    static const uint8_t header[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
    std::memcpy(m_buffer, header, sizeof header);
    m_buffer[12] = uint8_t(ticksPerQuarter >> 8);
    m_buffer[13] = uint8_t(ticksPerQuarter);
    std::memcpy(m_buffer + 14, "MTrk", 4);
    std::memset(m_buffer + 18, 0, 4);
    m_length = kHeaderBytes;
    m_trackStart = kHeaderBytes;
    tickAccumulator = 0.5;
    pendingTicks = 0;
    m_runningStatus = 0;
    positionBeats = 0.0;
    m_ticksPerQuarter = ticksPerQuarter;
    m_dropped = false;
    // The texts come last: addText uses the state set above, and a text without room must leave
    // m_dropped set.
    addText(noticeText, 2);
    addText(trackName, 3);
    return true;
}

bool K7MidiFileWriter::beginTrack(const char* trackName)
{
    if (!started() || !room(0))
        return false;
    // The header's own track count serves as the counter, so no separate field has to be kept in
    // step with it.
    const int tracks = (m_buffer[10] << 8) | m_buffer[11];
    if (tracks >= 0xFFFF) {
        m_dropped = true;
        return false;
    }
    static const uint8_t endOfTrack[] = {0x00, 0xFF, 0x2F, 0x00};
    std::memcpy(m_buffer + m_length, endOfTrack, 4);
    m_length += 4;
    patchTrackLength(m_length);
    m_buffer[9] = 1; // format 1
    m_buffer[10] = uint8_t((tracks + 1) >> 8);
    m_buffer[11] = uint8_t(tracks + 1);
    static const uint8_t trackHeader[] = {'M', 'T', 'r', 'k', 0, 0, 0, 4};
    std::memcpy(m_buffer + m_length, trackHeader, 8);
    m_length += 8;
    m_trackStart = m_length;
    tickAccumulator = 0.5;
    positionBeats = 0.0;
    pendingTicks = 0;
    m_runningStatus = 0;
    addText(trackName, 3);
    return true;
}

int K7MidiFileWriter::addEvent(int status, int data1, int data2)
{
    if (!started() || status < 0x80 || status >= 0xF0)
        return m_length > 0 ? m_length : 0;
    // Tested before putDelta, so a refused event does not consume the waiting time.
    if (!room(0))
        return m_length;
    putDelta();
    // Running status: a status equal to the previous event's is left out, which saves a byte on
    // repeated events.
    if (status != m_runningStatus) {
        put(uint8_t(status));
        m_runningStatus = status;
    }
    // Data bytes keep bit 7 clear: a set bit would read as a status byte.
    put(uint8_t(data1 & 0x7F));
    // True except for 0xC0 and 0xD0, program change and channel pressure, which carry a single
    // data byte.
    if ((status & 0x60) != 0x40)
        put(uint8_t(data2 & 0x7F));
    return m_length;
}

bool K7MidiFileWriter::addText(const char* text, int metaType)
{
    if (!started() || !text)
        return false;
    const size_t n = std::strlen(text);
    if (n > kMaxVarLen || !room((long long)n))
        return false;
    // A meta event ends running status, so the next channel event has to write its status byte
    // again.
    m_runningStatus = 0;
    putDelta();
    put(0xFF);
    put(uint8_t(metaType & 0x7F));
    putVarLen(uint32_t(n));
    std::memcpy(m_buffer + m_length, text, n);
    m_length += int(n);
    return true;
}

bool K7MidiFileWriter::addTempo(double bpm, int numerator, int denominator)
{
    if (!started() || !(bpm > 0.0))
        return false;
    // Microseconds per quarter note, 500000 at 120 bpm. The field has 24 bits, so tempos below
    // about 3.58 bpm are refused.
    const double microseconds = std::trunc(60000000.0 / bpm);
    if (!(microseconds >= 1.0 && microseconds <= 0xFFFFFF))
        return false;
    if (!room(0))
        return false;
    const uint32_t tempo = uint32_t(microseconds);
    m_runningStatus = 0;
    putDelta();
    put(0xFF);
    put(0x51);
    put(0x03);
    put(uint8_t(tempo >> 16));
    put(uint8_t(tempo >> 8));
    put(uint8_t(tempo));
    if (numerator != 0) {
        int k = 0;
        // The denominator is stored as a power of two: 4 gives 2 and 8 gives 3. A numerator of 0
        // writes the tempo alone.
        while (k < 7 && (1 << k) < denominator)
            ++k;
        static const uint8_t signature[] = {0x00, 0xFF, 0x58, 0x04};
        std::memcpy(m_buffer + m_length, signature, 4);
        m_length += 4;
        put(uint8_t(numerator));
        put(uint8_t(k));
        put(24);
        put(8);
    }
    return true;
}

// The closing bytes are not counted in m_length, so more events can follow and overwrite them
// before another finish. The returned buffer still belongs to the writer.
const uint8_t* K7MidiFileWriter::finish(int* size)
{
    if (size)
        *size = 0;
    if (m_capacity < 0 || m_length <= kHeaderBytes || m_dropped)
        return nullptr;
    static const uint8_t endOfTrack[] = {0x00, 0xFF, 0x2F, 0x00};
    std::memcpy(m_buffer + m_length, endOfTrack, 4);
    patchTrackLength(m_length + 4);
    if (size)
        *size = m_length + 4;
    return m_buffer;
}
