#pragma once
// The engine's in-memory audio sample and the zones through which samples and
// sample maps are played.
//
// A Sample is a content item (K7Content.h) whose data block holds the audio
// interleaved, as 16-bit integers (bits 16) or as 32-bit floats (bits 32),
// with the musical facts a player needs: root key, fine tune, loop, tempo,
// slice points and a chain of tagged analyses (Sample::Metadata). Samples are
// decoded from files by k7DecodeSample (SampleFile.h), built on the control
// thread and read, never changed, by players afterwards.

#include "K7Engine/K7Content.h"

#include <cstdint>

class K7File;

/// A key and velocity range played from one sample, with its tuning and gain.
struct SampleZone
{
    K7ContentItem* sample = nullptr;
    int rootKey = 60;
    /// Semitones.
    float tune = 0.0f;
    /// Linear.
    float gain = 1.0f;
    int reserved = 0;
    uint8_t lowKey = 0;
    uint8_t highKey = 127;
    uint8_t lowVelocity = 0;
    uint8_t highVelocity = 127;
    SampleZone* next = nullptr;
};

/// Content that answers a zone for a played key and velocity: a single
/// sample, or a map of zones (SFZ and similar maps).
class SampleMap : public K7ContentItem
{
public:
    using K7ContentItem::K7ContentItem;
    /// The zone that plays key at velocity, or null.
    virtual SampleZone* zoneFor(int key, int velocity) = 0;
};

class Sample : public SampleMap
{
public:
    /// One tagged analysis attached to a sample (pitch analysis "PitA", the
    /// waveform overview, beat analysis). Objects form a chain, newest first,
    /// that the sample owns.
    class Metadata
    {
    public:
        Metadata(int id, Metadata* next) : id(id), next(next) {}
        /// Also destroys the rest of the chain (iteratively: a chain may be
        /// long without costing stack).
        virtual ~Metadata();
        Metadata(const Metadata&) = delete;
        Metadata& operator=(const Metadata&) = delete;

        /// The bytes that store this analysis in a file: its id, their length
        /// and a pointer to them (valid while the object lives). The base has
        /// none: length 0, null.
        virtual const void* serialize(int* id, int* length) const;

        /// A four-character code ('PitA').
        int id;
        Metadata* next;
    };

    /// A slice start and its position in quarter-note beats.
    struct Slice
    {
        int frame;
        float beat;
    };

    /// The content item's constructor (data allocated with new char[], or
    /// null) with the values of an empty sample.
    Sample(const char* path, char* data, int32_t size, K7ContentOwner* owner);
    ~Sample() override;

    /// A sample plays its own zone whatever the key and velocity.
    SampleZone* zoneFor(int key, int velocity) override;

    /// The first analysis of the chain with that id, or null.
    Metadata* metadata(int id) const;
    /// Attaches a stored analysis. For 'PitA', when the sample has none yet,
    /// a pitch analysis is built from the stored table (swap: the table's
    /// byte order is not the host's) and put at the front of the chain when
    /// the table fits this sample's length; other ids are ignored.
    void addMetadata(int id, int length, const void* data, bool swap);
    /// Replaces *text (freed with delete[]; the new one is made with new[])
    /// with the one-line description "24 bit, 2 channel, 44100 Hz, 2.0 sec
    /// (88200 frames), 120.0 bpm" (the tempo part only with a known tempo).
    void describe(char** text) const;

    /// Frames of data times channels: the samples in the data block.
    int64_t sampleCount() const { return int64_t(frames) * channels; }

    float sampleRate = 44100.0f;
    int channels = 0;
    int frames = 0;
    /// Bit depth of the data block: 16 (int16) or 32 (float). While a file is
    /// decoded a negative value marks little-endian data in a big-endian file.
    int8_t bits = 0;
    /// The file's bit depth, as read.
    int8_t fileBits = 0;
    /// Frames dropped at the end by the reader's length limit.
    int framesCut = 0;
    /// Exclusive loop end in frames; 0 = no loop.
    int loopEnd = 0;
    /// Loop start = loopEnd - loopLength.
    int loopLength = 0;
    /// Sub-frame part of the loop end.
    float loopFraction = 0.0f;
    int rootKey = 60;
    /// Semitones added to rootKey.
    float fineTune = 0.0f;
    /// Beats per minute; 0 = unknown.
    float tempo = 0.0f;
    int sliceCount = 0;
    /// sliceCount + 1 entries (new[]); the last holds {frames, length in beats}.
    Slice* slices = nullptr;
    /// The file carried a "minf" chunk.
    bool hasMinf = false;
    /// The file's "Qvoo" chunk as it was (new[]), and its length.
    char* qvooBlock = nullptr;
    int qvooLength = 0;
    /// The analyses, newest first (Sample::metadata finds one by id).
    Metadata* metadataList = nullptr;
    /// {this sample, root 60, tune 0, gain 1, keys 0-127, velocities 0-127}.
    SampleZone zone;
};

/// Writes a whole sample as one WAV file through K7WavWriter: 16-bit data as
/// 16-bit, float data as 32-bit float or, with floatAs24, as dithered 24-bit.
/// With rememberPath the sample's path becomes path. A sample with slices
/// gets an "acid" chunk with its tempo; root key and loop are not written.
/// False when the file cannot be written, the sample has no data, or its rate
/// does not fit the header.
enum class K7SamplePath { Keep, Remember };
enum class K7FloatFormat { Float32, Int24 };
bool k7WriteSampleToWav(Sample* sample, const char* path, K7SamplePath rememberPath, K7FloatFormat floatFormat);
/// The form with the bool flags that callers of the engine's text use.
inline bool k7WriteSampleToWav(Sample* sample, const char* path, bool rememberPath, bool floatAs24)
{
    return k7WriteSampleToWav(sample, path, rememberPath ? K7SamplePath::Remember : K7SamplePath::Keep,
                              floatAs24 ? K7FloatFormat::Int24 : K7FloatFormat::Float32);
}
