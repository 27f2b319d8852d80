#pragma once
// A clip's MIDI content as a Standard MIDI File: the file's opening (name,
// notice, tempo and signature) and one clip's events written into a track
// of a K7MidiFileWriter.
//
// A clip's events are written window by window: the content from
// `start` to `start + length`, repeated until `loopedLength` is covered (the
// last pass runs whole). At one instant pitch bends come first, then
// controller changes, then note-offs, then note-ons; within a kind the
// earlier record wins. Controller 123 (all notes off) is never written, and
// neither are records of unknown kinds. A note that starts before the window
// is not started, but its note-off is written when it ends inside.
//
// Events go through sorted queues rather than a scan of every record per
// event, so long clips export in O(n log n).
//
// Used on the GUI thread; the records come from the clip node's own state,
// never from the render-side clip's buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

class K7MidiFileWriter;
struct ClipEvent;

namespace clipmidi {

constexpr int kTicksPerQuarter = 480;
/// The channel of drum kits, General MIDI's channel 10 (counted from 0):
/// other programs play every note on it as a drum.
constexpr int kDrumChannel = 9;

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

/// Writes `events` played through `window` into the writer's current
/// track on `channel`, `offsetBeats` after the track's start. Events
/// earlier than the track's current position are written at it.
void writeEventsToTrack(K7MidiFileWriter& writer, const std::vector<ClipEvent>& events, const ClipWindow& window,
                        int channel, double offsetBeats, double swing);

/// Bytes that always suffice for `events` written through `window`, on top
/// of the file's opening and track headers; -1 when that is beyond what a
/// file may hold.
long long bytesNeeded(const std::vector<ClipEvent>& events, const ClipWindow& window);

/// A writer's capacity: at least `minimum`, else what `needed` asks for
/// plus room for `tracks` track headers; 0 when it is too large.
int writerCapacity(int minimum, long long needed, int tracks);

/// Closes the file: its bytes, with `ok` true and `size`, or null with
/// `ok` false and `size` 0 when the writer could not hold it all.
const uint8_t* finishFile(K7MidiFileWriter* writer, bool* ok, int* size);

} // namespace clipmidi
