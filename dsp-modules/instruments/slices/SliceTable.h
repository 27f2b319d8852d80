#pragma once
// The slices a loop is cut into, as the slice player plays them: built from
// the loop's beat analysis, saved and restored as text, exported as a
// Standard MIDI File that replays the loop, and edited (split, merge, crop,
// per-slice settings). Every edit builds a new table; a table never changes
// once the player has published it, so the audio thread reads it without
// locks (the player hands tables over with K7ListHandover).
//
// A table holds count slices and one end record: the end record's uBeat is
// the loop's length in beats, and a slice lasts until the next record's
// uBeat. Frames of every slice lie inside the sample it plays: a text or an
// edit that would put them outside is refused, so no table makes a voice
// read outside its sample.
//
// Threads: built, read as text and edited on the control thread; read on the
// audio thread once published.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BeatAnalysis;
class Sample;

struct SliceRecord
{
    enum Tag : int32_t { LowTag = 0, MidTag = 1, HighTag = 2 };

    /// Start in beats from the loop's start at the original tempo.
    float uBeat = 0.0f;
    /// Where the slice was cut.
    int32_t cue = 0;
    /// First frame played.
    int32_t start = 0;
    /// Frame where the slice ends.
    int32_t end = 0;
    /// Where forward play turns into the reversed tail.
    int32_t rev = 0;
    /// Reversed tail as a fraction of the slice, 0 ... 0.35.
    float tail = 0.0f;
    int32_t tag = LowTag;
    uint8_t mute = 0;
    uint8_t zero = 0;
    uint8_t spare[2] = {};
    /// 0.5: none; up to two octaves either way.
    float pitch = 0.5f;
    /// 1: none.
    float cutoff = 1.0f;
    /// 0: none.
    float resonance = 0.0f;
    /// 1: none.
    float decay = 1.0f;
    /// 0.5: unity.
    float lev = 0.5f;
    /// 0.5: centre.
    float pan = 0.5f;
    /// The sample the slice plays; set by the table's owner, never taken
    /// from outside.
    const Sample* sample = nullptr;
};

/// The bytes of a slice record that a per-slice settings message carries:
/// everything before the sample.
constexpr int kSliceRecordSettingsBytes = int(sizeof(float) * 14);

struct SliceTable
{
    /// count slices, then the end record.
    std::vector<SliceRecord> records;
    /// The original tempo the beats were counted in.
    float tempo = 120.0f;
    /// Frames of the sample the slices lie in.
    int frames = 0;

    int count() const { return records.empty() ? 0 : int(records.size()) - 1; }
    float totalBeats() const { return records.empty() ? 0.0f : records.back().uBeat; }
    /// Beats from slice i to the next record.
    float beatLength(int i) const { return records[std::size_t(i) + 1].uBeat - records[std::size_t(i)].uBeat; }
};

/// The slices of `sample` from its beat analysis: one per analysed slice,
/// each ending where the next starts, with a reversed tail searched over
/// `mono` (the sample mixed to mono) from the slice's start to the next
/// onset with `overlap` frames as window.
std::unique_ptr<SliceTable> slicesFromAnalysis(const BeatAnalysis& analysis, const Sample& sample, const float* mono,
                                               int overlap);

/// The table as text: a "v30" header with the count and the length in
/// micro-beats, then one row per slice ending in the sample's path.
std::string sliceText(const SliceTable& table);

/// Why a slice text was refused.
enum class SliceTextError { None, TooShort, Version, Count, Row };
/// The table a slice text describes for `sample` (frames from the sample,
/// every other setting at its default); null, with the reason, when the
/// text's version is not 30 ... 39, its count not 1 ... 1000, a row is
/// missing or a row's frames do not lie in the sample (0 <= start < end <=
/// frames, start <= rev <= end, cue within the sample) or its tag is not
/// 0 ... 2. `length` bounds the read; a terminator is not needed.
/// The beats count at `tempo`, the player's original tempo.
std::unique_ptr<SliceTable> readSliceText(const char* text, int length, const Sample& sample, float tempo,
                                          SliceTextError* error = nullptr);

/// Whether the file stops at the last key of the first channel or goes on.
enum class SliceMidiRange { UpToKey127, AllSlices };
/// The Standard MIDI File that replays the loop: slice i is note 48 + i
/// (past key 127 on the next channel) at velocity 100, preceded by
/// controller 119 with the slice's drum class, each note as long as its
/// slice; 480 ticks per quarter note, one track "Slice Sequence". The buffer
/// is sized from the slice count; empty only when the writer fails.
std::vector<uint8_t> sliceMidiFile(const SliceTable& table, const BeatAnalysis* analysis, SliceMidiRange range);

// Edits. Each answers the new table, or null when the position is outside
// the table (the table is left as it is). fraction is of the total beats.

/// Splits the slice at `fraction`; the first half's turn point moves to the
/// cut (the caller searches its tail again).
std::unique_ptr<SliceTable> splitSlices(const SliceTable& table, double fraction, int* firstHalf);
/// Removes the boundary nearest `fraction` (the start of slice k >= 1): slice
/// k - 1 absorbs slice k, taking its end, turn point and tail. *removed is k.
std::unique_ptr<SliceTable> mergeSlices(const SliceTable& table, double fraction, int* removed);
/// Keeps the slices between `from` and `to` (fractions), the first starting
/// at `from` and the last ending at `to`, beats counted from `from`.
std::unique_ptr<SliceTable> cropSlices(const SliceTable& table, double from, double to, float sampleRate);
/// Replaces the settings of every slice at `uBeat` (within 0.001) with those
/// of `given`, keeping each slice's beat, frames, turn point and sample;
/// null when the given settings are out of range (tag, tail, levels).
std::unique_ptr<SliceTable> setSliceSettings(const SliceTable& table, float uBeat, const SliceRecord& given);
/// Scales every beat (end record included) by newTempo / table.tempo.
std::unique_ptr<SliceTable> retimeSlices(const SliceTable& table, float newTempo);
