#pragma once
// The source an audio clip plays: it streams a file through an
// AudioStreamingBuffer served by its owner's (the session file manager's)
// streaming thread, and can switch what it streams: its own file, a
// time-stretched rendering of it, or nothing while a rendering is made.
// Nothing is stretched on the read path.
//
// channels, sampleRate and readRaw (inherited) always describe the source's
// own file; length and read follow the streamed source.
//
// Switching while the audio thread reads: setSource builds the new pair of
// streamed source and buffer and publishes it (PublishedCopy.h); the audio
// thread adopts the newest pair when it enters read or playbackLength, and a
// pair is freed on the control thread only after the audio thread has taken
// a later one. So a switch never frees what a read is using, and the audio
// thread never frees, locks or waits.
//
// Threads: construction, setSource, length and destruction on the control
// thread; read and playbackLength on the one thread that plays the source
// (the audio thread).

#include "AudioPlayback/CAudioSource.h"
#include "handover/PublishedCopy.h"

#include "qelBase/PausePoint.h"
#include "qelBase/Refcounted.h"

class AudioStreamingBuffer;
class SessionAudioFiles;

class StretchableAudioSource : public CAudioSource
{
public:
    /// Where a test can hold the audio thread.
    enum class PausePoint {
        /// read has taken its pair and is about to read through its buffer.
        ReadingThroughBuffer,
    };

    /// A source over `reader` (may be null: a derived source sets its file
    /// source and reader itself) streaming through `owner`'s thread.
    StretchableAudioSource(qelAudioFormatReader* reader, SessionAudioFiles* owner);
    ~StretchableAudioSource() override;

    /// Control thread: streams `source` (null: silence). Never on the audio
    /// thread.
    void setSource(CAudioSource* source);
    /// Control thread: frames of the streamed source, 0 without one.
    int length() override;
    /// Audio thread: reads the streamed source through its buffer; frames
    /// before 0 and at or past the end read as zeros. Answers count minus
    /// the zeros written before position 0.
    int read(int pos, int count, float* left, float* right) override;
    /// Audio thread: length as the next read sees it.
    int playbackLength();

    /// The source over the object's own file; null without a reader.
    CAudioSource* fileSource() const { return m_fileSource.get(); }
    /// Control thread.
    CAudioSource* streamedSource() const;
    AudioStreamingBuffer* buffer() const;
    /// Tests, while no read runs.
    qel::PauseSlot<PausePoint>& pausePoints() { return m_pause; }

protected:
    void setFileSource(CAudioSource* source);

private:
    struct Streamed
    {
        qel::refptr<CAudioSource> source;
        qel::refptr<AudioStreamingBuffer> buffer;
    };

    const Streamed* adoptStreamed();

    qel::refptr<CAudioSource> m_fileSource;
    qel::weakptr<SessionAudioFiles> m_owner;
    /// The control thread's pair; the audio thread's copies are published.
    Streamed m_streamed;
    PublishedCopy<Streamed> m_published;
    qel::PauseSlot<PausePoint> m_pause;
};
