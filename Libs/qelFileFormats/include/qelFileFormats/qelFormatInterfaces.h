#pragma once
// The interfaces through which the rest of the system reads and writes audio
// files without knowing their format. Audio crosses them as interleaved
// 32-bit floats; positions and counts in read and write are samples over all
// channels (sample index = frame x channels + channel), lengths are frames.
//
// All are counted through the virtual base qel::Irefcounted, so a reference
// can be taken and dropped through any interface pointer. Readers and writers
// serve one thread at a time.

#include "qelBase/Refcounted.h"

#include <QString>

#include <cstdint>
#include <list>
#include <string>

/// What every reader is.
class qelFormatReader : public virtual qel::Irefcounted
{
};

class qelAudioFormatReader : public qelFormatReader
{
public:
    /// An independent reader of the same file (own handle and position) that
    /// shares this reader's readable length. No reference is taken on it yet.
    virtual qelAudioFormatReader* clone() = 0;
    virtual int channels() = 0;
    virtual int sampleRate() = 0;
    /// Bytes per second, as the file states it.
    virtual int byteRate() = 0;
    /// Bytes per frame, as the file states it.
    virtual int blockAlign() = 0;
    virtual int bitsPerSample() = 0;
    virtual int lengthInFrames() = 0;
    /// How many frames count as readable, for a file still being written.
    /// Every clone sharing the length sees the change at once.
    virtual void setLengthInFrames(int frames) = 0;
    /// The frames the file holds now, for a reader of a file its writer is
    /// done with (a conversion, an import): a header whose sizes were left
    /// as placeholders (a writer that never came back to them) or that
    /// claims more than the file holds counts the frames up to the file's
    /// end. Changes nothing; a caller that wants them all sets the length
    /// to it. The default: lengthInFrames().
    virtual int framesInFile() { return lengthInFrames(); }
    /// Reads up to sampleCount samples from firstSample as floats into buffer
    /// (room for sampleCount floats); answers the samples delivered.
    virtual int read(void* buffer, int firstSample, int sampleCount) = 0;
};

/// What every writer is.
class qelFormatWriter : public virtual qel::Irefcounted
{
};

class qelAudioFormatWriter : public qelFormatWriter
{
public:
    /// Creates the file (path in UTF-8). framesPerWrite is the most frames
    /// one write may pass; quality indexes the writer's quality list.
    virtual bool open(const char* path, int framesPerWrite, int sampleRate, int channels, int quality) = 0;
    /// Appends interleaved samples (frames x channels of them).
    virtual bool write(const float* samples, int sampleCount) = 0;
    /// Completes and closes the file; false when any part of it could not be
    /// written (the file is then incomplete).
    virtual bool close() = 0;
    /// Ends the file without keeping it, where the writer can: the name holds
    /// what it held before open. A writer that cannot completes it as close
    /// does.
    virtual void abandon() { close(); }
    virtual int qualityCount() = 0;
    /// Translated display name of a quality; empty for an unknown one.
    virtual QString qualityName(int quality) = 0;

    // Reserved operations: no writer overrides them and no caller uses them.
    virtual std::list<std::string> reservedList() { return {}; }
    virtual void reserved1(int32_t) {}
    virtual void reserved2(int32_t) {}
    virtual void reserved3(int32_t) {}
    virtual void reserved4(int32_t) {}

    /// Why the last open, write or close failed, in words ("No space left on
    /// device"); empty when none failed or the writer cannot tell.
    virtual QString errorString() const { return QString(); }
};

/// MIDI file reader and writer kinds: only targets of the registry's casts;
/// nothing implements them yet.
class qelMidiFormatReader : public qelFormatReader
{
};

class qelMidiFormatWriter : public qelFormatWriter
{
};
