#pragma once
// A clip's MIDI content as a Standard MIDI File: the file's opening (name,
// notice, tempo and signature) and one clip's events written into a track
// of a K7MidiFileWriter.
//
// A clip's events are written as the clip plays them: the content from
// `start` to `start + length` (content times, so a note at `start` plays
// first), pass after pass until `loopedLength` ends the clip. A note plays
// when it starts inside the window; it ends at its own end, at the end of
// its pass (the content wraps there and silences what sounds) or where the
// clip ends, whichever comes first; a note that starts before the window
// is not played, nor ended. Nothing is written at or after where the clip
// ends, or an earlier end the caller gives (a group's, the song's). Every
// note lasts at least one tick; one that would start on the tick where
// the clip ends is left out.
//
// The messages of a track are gathered from all its clips (TrackMessages)
// and written in time order, so clips that overlap or follow one another
// in a track keep their own times. At one instant pitch bends come first,
// then controller changes, then note-offs, then note-ons; within a kind
// the message added first. What the clip does not play is never written
// (ClipEvent::isPlayed: a note of velocity 0, controller 123, records of
// unknown kinds).
//
// An export is bounded: it counts the messages it would write before it
// gathers any (ClipContent::messagesBefore, an upper bound found in time
// proportional to the passes that write something), and one of more than
// kMostMessages gathers nothing. The passes a clip may ask for are many
// (a sixty-fourth of a beat looped over 2^18 beats: 2^24 passes), so the
// work of a pass that writes nothing is never spent either.
//
// Used on the GUI thread; the records come from the clip node's own state,
// never from the render-side clip's buffer.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

class K7MidiFileWriter;
struct ClipEvent;

namespace clipmidi {

constexpr int kTicksPerQuarter = 480;
/// The channel of drum kits, General MIDI's channel 10 (counted from 0):
/// other programs play every note on it as a drum.
constexpr int kDrumChannel = 9;

/// The most channel messages one export writes: 2^20. A long and dense
/// real song stays below: ten minutes at 200 BPM are 2,000 beats, and 32
/// tracks that each play four notes a beat (eight messages) write 512,000;
/// a controller swept beside every note, as densely, makes 1,024,000. At
/// the bound the messages gathered take 16 MiB (16 bytes each), the file
/// at most 7 MiB (7 bytes each), gathered, ordered and written on the GUI
/// thread in under a fifth of a second (bench/ClipMidiExportBench).
constexpr long long kMostMessages = 1LL << 20;

/// The channel of the `index`th track (from 0) that plays no drum kit: 0 to
/// 15 in turn, passing over kDrumChannel.
int pitchedChannel(int index);
constexpr const char* kFileName = "Varnel";
constexpr const char* kNoticeText = "Made with Varnel";

/// The span of a clip's content that plays, in content beats.
struct ClipWindow
{
    double start = 0.0;
    double length = 0.0;
    double loopedLength = 0.0;

    /// Passes of the window that cover loopedLength; 0 when either length
    /// is not above 0 (nothing is written then).
    double passes() const;
};

/// The swing displacement of a note at content time `beats`: a triangle
/// over each half beat, peaking at a twelfth of a beat times `swing`.
double swingOffset(double beats, double swing);

/// Starts a file: header, the first track's notice and name, the tempo
/// and (for a numerator that is not 0) the signature.
void beginFile(K7MidiFileWriter& writer, double tempo, double numerator, double denominator);

/// No end but the clip's own.
constexpr double kNoEnd = std::numeric_limits<double>::infinity();

/// One clip's content as its export reads it: the records its window plays,
/// taken once however many passes are written.
class ClipContent
{
public:
    ClipContent() = default;
    ClipContent(const std::vector<ClipEvent>& events, const ClipWindow& window);

    const ClipWindow& window() const { return m_window; }
    /// The messages one whole pass writes at most.
    long long messagesPerPass() const { return m_messagesPerPass; }
    /// The passes that start before the clip ends, its beat 0 `offsetBeats`
    /// after the track's start, at `endBeats` (from the track's start) or
    /// earlier where its looped length ends it; 0 when none does.
    double passesBefore(double offsetBeats, double endBeats) const;
    /// The messages TrackMessages::add writes at most for those passes; 0
    /// when it writes none. A double: it may be beyond any count.
    double messagesBefore(double offsetBeats, double endBeats) const;

private:
    friend class TrackMessages;
    std::vector<ClipEvent> m_played;
    ClipWindow m_window;
    long long m_messagesPerPass = 0;
};

/// The channel messages of one track, from any number of clips.
class TrackMessages
{
public:
    /// `clip` played on `channel`, its beat 0 `offsetBeats` after the
    /// track's start; nothing at or after `endBeats` (from the track's
    /// start), where a note still sounding ends. Adds nothing, answering
    /// false, when the track would then hold more than kMostMessages
    /// (counted first: nothing is gathered then).
    bool add(const ClipContent& clip, int channel, double offsetBeats, double swing, double endBeats = kNoEnd);
    /// add of `events` played through `window`.
    bool add(const std::vector<ClipEvent>& events, const ClipWindow& window, int channel, double offsetBeats,
             double swing, double endBeats = kNoEnd);
    /// Room for `messages` in all, so that a track whose messages were
    /// counted gathers them without growing.
    void reserve(long long messages);
    /// Writes the messages in time order into the writer's current track,
    /// after what it holds (whose time is taken as the track's start);
    /// sorts them in place (a long song's are many, no copy is made).
    void writeTo(K7MidiFileWriter& writer);
    bool empty() const { return m_messages.empty(); }

private:
    /// 16 bytes: a long song's messages are many.
    struct Message
    {
        int64_t tick;
        uint32_t order;
        /// Bend, controller, note-off, note-on: the order at one tick.
        uint8_t kind;
        uint8_t status, data1, data2;
        bool operator<(const Message& other) const;
    };
    void push(long long tick, int kind, int status, int data1, int data2);

    std::vector<Message> m_messages;
};

/// Writes `events` played through `window` into the writer's current
/// track on `channel`, `offsetBeats` after the track's start: one clip's
/// TrackMessages. False, writing nothing, beyond kMostMessages.
bool writeEventsToTrack(K7MidiFileWriter& writer, const std::vector<ClipEvent>& events, const ClipWindow& window,
                        int channel, double offsetBeats, double swing);

/// A count of messages as an export keeps it: past kMostMessages, one
/// more than that.
long long messageCount(double messages);

/// Bytes that always suffice for `messages` channel messages, on top of the
/// file's opening and track headers; -1 beyond kMostMessages.
long long bytesFor(double messages);
/// bytesFor the messages of `events` written through `window`.
long long bytesNeeded(const std::vector<ClipEvent>& events, const ClipWindow& window);

/// A writer's capacity: at least `minimum`, else what `needed` asks for
/// plus room for `tracks` track headers; 0 when it is too large.
int writerCapacity(int minimum, long long needed, int tracks);

/// Closes the file: its bytes, with `ok` true and `size`, or null with
/// `ok` false and `size` 0 when the writer could not hold it all.
const uint8_t* finishFile(K7MidiFileWriter* writer, bool* ok, int* size);

} // namespace clipmidi
