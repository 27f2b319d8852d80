#pragma once
// What a recording reports to the one who started it (the audio-source
// controller of the clip being recorded). The recorder holds its listener
// weakly: a listener that is gone misses the reports, and its beat counts
// as 0.

#include "qelBase/Refcounted.h"

class QString;

class VEXAAudioRecorderListener : public virtual qel::refcounted
{
public:
    ~VEXAAudioRecorderListener() override;

    // GUI thread, from the recorder's drain.
    /// The file now holds `frames` frames.
    virtual void onRecordedFrames(int frames) = 0;
    /// The take was kept; its complete file is at `path`.
    virtual void onRecordingFileCreated(const QString& path) = 0;
    /// The take was thrown away (no start was found, or no file could be made).
    virtual void onRecordingDiscarded() = 0;
    /// The take starts at `frame` of the recording.
    virtual void onRecordThresholdHit(int frame) = 0;
    /// The file could not be written any further (a full disk): the take
    /// ended at the frames reported last; kept or discarded follows.
    virtual void onRecordingFailed(const QString& path) = 0;

    /// Audio thread: the transport position in beats. Must not allocate,
    /// lock or wait.
    virtual double currentBeat() const = 0;
};
