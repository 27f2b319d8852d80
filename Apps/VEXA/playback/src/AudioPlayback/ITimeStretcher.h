#pragma once
// A streaming time stretcher: an audio source that reads another source (a
// CAudioSource over a file) at another speed. The program renders stretched
// files with IzotopeOfflineTimeStretcher instead; the streaming kinds exist
// for callers that want the stretched audio as a stream or as one
// whole-file rendering (createTempFile).

#include "AudioPlayback/AudioSource.h"

#include "qelBase/Refcounted.h"

class CAudioSource;
class QString;
class qelAudioFormatWriter;
class qvStreamInfo;

class ITimeStretcher : public AudioSource
{
public:
    /// `source` may be null; each kind says what it reads then.
    explicit ITimeStretcher(CAudioSource* source);
    ~ITimeStretcher() override;

    /// Up to `count` stretched frames from output frame `pos`.
    int read(int pos, int count, float* left, float* right) override = 0;
    int length() override = 0;
    virtual void prepare(qvStreamInfo* info) = 0;
    virtual void reset();
    /// The next source frame the stretcher will take.
    virtual int position();
    /// Nothing follows the tempo yet: every kind ignores it.
    virtual void setTempo(double bpm) = 0;
    /// Renders the whole source stretched by `ratio` into a float stereo WAV
    /// at `path` through `writer`. False, with no file left behind, when the
    /// rendering failed.
    virtual bool createTempFile(qelAudioFormatWriter* writer, double ratio, const QString& path) = 0;

    CAudioSource* source() const { return m_source.get(); }

protected:
    qel::refptr<CAudioSource> m_source;
};
