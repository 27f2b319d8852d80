#pragma once
// What a time stretcher reads: a stereo view of an audio file, frame by
// frame. The audio sources implement it once they exist; until then
// ReaderStretchSource reads a file through the format registry's reader.

#include "qelBase/Refcounted.h"

#include <vector>

class qelAudioFormatReader;

class StretchSource : public virtual qel::refcounted
{
public:
    ~StretchSource() override;

    /// Frames in the source.
    virtual int length() = 0;
    virtual int sampleRate() = 0;
    virtual int channels() = 0;
    /// Reads up to `count` frames from frame `pos` into left and right (a
    /// mono source fills both, channels past the second are left out);
    /// answers the frames delivered, fewer at the end of the source.
    virtual int read(int pos, int count, float* left, float* right) = 0;
};

/// A source over a reader of the format registry. One thread at a time.
class ReaderStretchSource : public StretchSource
{
public:
    explicit ReaderStretchSource(qelAudioFormatReader* reader);
    ~ReaderStretchSource() override;

    int length() override;
    int sampleRate() override;
    int channels() override;
    int read(int pos, int count, float* left, float* right) override;

private:
    qel::refptr<qelAudioFormatReader> m_reader;
    std::vector<float> m_interleaved;
};
