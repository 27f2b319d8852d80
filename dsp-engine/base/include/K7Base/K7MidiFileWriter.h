#pragma once
// Builds a Standard MIDI File in memory: type 0 with one track, or type 1 as
// soon as a second track begins. Multi-byte numbers are big-endian, deltas are
// variable-length quantities.
//
// Time: before each event the caller adds beats x ticksPerQuarter() to
// tickAccumulator and the beats to positionBeats (advance() does both), or
// whole ticks to pendingTicks. tickAccumulator starts each track at 0.5, so
// whole ticks are rounded.
//
// The buffer has a fixed size chosen by the caller; its last 32 bytes are kept
// for the closing bytes. An event, text or tempo that no longer fits is
// dropped and the writer remembers it: finish then answers null, so a full
// buffer never passes for a complete file.
//
// One thread at a time.

#include <cstdint>

class K7MidiFileWriter
{
public:
    /// Allocates capacityBytes (at least 64 are needed; fewer, or a failed
    /// allocation, leave a writer that does nothing and whose finish is null).
    explicit K7MidiFileWriter(int capacityBytes);
    K7MidiFileWriter(const K7MidiFileWriter&) = delete;
    K7MidiFileWriter& operator=(const K7MidiFileWriter&) = delete;
    ~K7MidiFileWriter();

    /// Header "MThd" and the first track; then the notice text (meta type 2)
    /// and the track name (meta type 3), each when not null. ticksPerQuarter
    /// is 1..32767.
    bool beginFile(const char* trackName, const char* noticeText, int ticksPerQuarter);
    /// Closes the current track (time still in the accumulator is dropped)
    /// and opens the next, named trackName; the file becomes type 1.
    bool beginTrack(const char* trackName);
    /// One channel message (status 0x80..0xEF), with running status.
    /// Program change and channel pressure carry one data byte. Answers the
    /// length in bytes after the call.
    int addEvent(int status, int data1, int data2);
    /// Tempo meta event (FF 51), plus a time signature (FF 58) when numerator
    /// is not 0. bpm must give a tempo that fits 24 bits (above 3.58).
    bool addTempo(double bpm, int numerator, int denominator);
    /// One text meta event (FF metaType).
    bool addText(const char* text, int metaType);

    /// Adds beats to the time before the next event.
    void advance(double beats)
    {
        tickAccumulator += beats * m_ticksPerQuarter;
        positionBeats += beats;
    }

    /// Closes the last track and answers the file image (owned by the
    /// writer) with its size; null when there is no buffer, nothing follows
    /// the header, or anything was dropped. A second call gives the same image.
    const uint8_t* finish(int* size);

    /// True once an event, text, tempo or track did not fit.
    bool droppedData() const { return m_dropped; }
    int length() const { return m_length; }
    int capacity() const { return m_capacity; }
    double ticksPerQuarter() const { return m_ticksPerQuarter; }

    /// Whole ticks to add to the next delta.
    int pendingTicks = 0;
    /// Ticks not yet written, with fraction.
    double tickAccumulator = 0.5;
    /// Beats written so far in the current track.
    double positionBeats = 0.0;

private:
    bool started() const { return m_capacity >= 0 && m_length >= kHeaderBytes; }
    bool room(long long extra);
    void put(uint8_t b) { m_buffer[m_length++] = b; }
    void putVarLen(uint32_t value);
    void putDelta();
    void patchTrackLength(int end);

    static constexpr int kHeaderBytes = 22;

    uint8_t* m_buffer = nullptr;
    int m_length = 0;
    int m_capacity = -1;
    int m_runningStatus = 0;
    double m_ticksPerQuarter = 480.0;
    int m_trackStart = 0;
    bool m_dropped = false;
};
