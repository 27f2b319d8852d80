#pragma once
// The audio source of a clip that is being recorded: a recorder and a
// source over the very file it records, in one object with one reference
// count.
//
// While the take runs, the file source (a CAudioSource over the file's own
// reader) reads the file as far as it has been written: after each drain
// has flushed the new frames into the file, recordedFramesChanged raises the
// reader's readable length to them, so a read never reaches past what is
// really in the file. Nothing is streamed meanwhile: a streaming buffer
// loads a chunk once and sizes its chunk map once, so a file that still
// grows would leave loaded chunks short of the frames written after them.
// Once the take is kept, the finished file streams like any other
// (setSource with the file source).
//
// Threads: as VEXAAudioRecorderDelegate for the recording (process on the
// audio thread, the rest and the reports on the GUI thread) and as
// StretchableAudioSource for playback. The file source may be read on any
// thread while the take grows: its mutex serialises its reads, and the
// readable length is one atomic value in the reader, raised only after the
// frames are in the file.

#include "AudioPlayback/StretchableAudioSource.h"
#include "AudioRecorder/VEXAAudioRecorderDelegate.h"
#include "qelBase/PausePoint.h"

class ReadWriteWavSource : public StretchableAudioSource, public VEXAAudioRecorderDelegate
{
public:
    /// Places in the length hand-over where a test can hold the drain.
    enum class PausePoint {
        /// The frames are in the file; the readable length is not raised yet.
        FramesWritten,
        /// The readable length is raised; the listener has not been told.
        LengthRaised,
    };

    /// Creates the file at `path` with its header (sizes still open) and
    /// opens it through `owner` (the session file manager, by the file's
    /// name in its audio folder). Without a reader the source stays silent
    /// and only records.
    ReadWriteWavSource(VEXAAudioRecorderListener* listener, SessionAudioFiles* owner, const QString& path,
                       uint32_t sampleRate, uint32_t numInputChannels);
    ~ReadWriteWavSource() override;

    /// Raises the file source's readable length to `frames`, then tells the
    /// listener.
    void recordedFramesChanged(int32_t frames) override;
    /// Tells the listener, then streams the finished file.
    void recordingKept() override;

    /// Tests only: the hook called on the drain's thread at each pause
    /// point. Set it before the take starts.
    qel::PauseSlot<PausePoint>& pausePoints() { return m_pause; }

private:
    qel::PauseSlot<PausePoint> m_pause;
};
