#pragma once
// The Standard MIDI File reader the sequencers import phrases and patterns
// with: decodes the tracks of a format 0 or 1 file (variable-length delta
// times, running status, system-exclusive and meta events) into arrays of
// fixed-size events timed in quarter notes, and merges them into one track.
//
// The reader parses a private copy of each track, with a spare byte after
// it, so the caller's bytes are never written; every length read from the
// file (delta times, event lengths, chunk lengths) is bounded by the chunk
// it stands in, and a track that breaks off ends the parse cleanly. Texts
// of meta events are terminated in that copy, and system-exclusive data is
// preceded there by its 0xF0, so that events point at usable messages.
//
// A short-lived object of the thread that imports (the control thread).

#include <cstdint>
#include <memory>
#include <vector>

/// One event of a track. For a meta event `status` is the meta type (end
/// of track: 0x2F).
struct MidiFileEvent
{
    /// Quarter notes from the start of the track.
    double time = 0.0;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint8_t zero = 0;
    /// System-exclusive and meta events: their data within the reader
    /// (a system-exclusive message begins with 0xF0; a text is
    /// terminated). Tempo and time-signature events: null, see value.
    const uint8_t* data = nullptr;
    /// Tempo events: the file's tempo in beats per minute; time-signature
    /// events: their quarter notes per bar.
    float value = 0.0f;
    /// Bytes at data (a system-exclusive message counts its 0xF0).
    int32_t length = 0;
};

class MidiTrackReader
{
public:
    static constexpr int MaxTracks = 32;
    /// Files of this many bytes or fewer hold no track.
    static constexpr int MinimumFileBytes = 22;

    /// Reads the file (through k7OpenFile). A missing, short or broken file
    /// gives fewer tracks: those parsed before the break are kept.
    explicit MidiTrackReader(const char* path);
    /// Parses a file image. All or nothing: any break leaves the reader
    /// empty (no tracks, tempo and quarter notes per bar 0).
    MidiTrackReader(const void* image, int length);
    ~MidiTrackReader();
    MidiTrackReader(const MidiTrackReader&) = delete;
    MidiTrackReader& operator=(const MidiTrackReader&) = delete;

    /// Turns two or more tracks into one, in time order (equal times in
    /// track order), ending with one end-of-track event.
    void mergeTracks();

    int trackCount() const { return int(m_tracks.size()); }
    /// Null for a track that does not exist.
    const MidiFileEvent* events(int track) const;
    int eventCount(int track) const;
    int format() const { return m_format; }
    /// Ticks per quarter note.
    int division() const { return m_division; }
    /// Beats per minute of the first tempo event; 0 without one.
    float tempo() const { return m_tempo; }
    /// Of the first time-signature event; 0 without one.
    float quarterNotesPerBar() const { return m_quarterNotesPerBar; }
    /// The text of the file's first track-name event, or null.
    const char* firstTrackName() const { return m_firstTrackName; }

private:
    using Track = std::vector<MidiFileEvent>;

    /// Parses the header and the tracks; false at the first break.
    bool parse(const uint8_t* image, int length);
    /// Parses a track's bytes (the private copy, with its spare byte).
    bool parseTrack(uint8_t* bytes, int length, Track& track);
    void clear();

    int m_format = 0;
    int m_division = 0;
    float m_tempo = 0.0f;
    float m_quarterNotesPerBar = 0.0f;
    const char* m_firstTrackName = nullptr;
    std::vector<Track> m_tracks;
    /// The private copies of the tracks' bytes, which events point into.
    std::vector<std::unique_ptr<uint8_t[]>> m_bytes;
};
