#pragma once
// A stretcher that does not stretch: hands the source through unchanged.
// A stand-in where a stretcher is expected but none should act.

#include "AudioPlayback/ITimeStretcher.h"

#include <vector>

class DummyTimeStretcher : public ITimeStretcher
{
public:
    /// Frames reported as the length when there is no source.
    static constexpr int kLengthWithoutSource = 49152;

    explicit DummyTimeStretcher(CAudioSource* source);
    ~DummyTimeStretcher() override;

    int read(int pos, int count, float* left, float* right) override;
    int length() override;
    void prepare(qvStreamInfo* info) override;
    void setTempo(double bpm) override;
    /// Not offered by this kind: false, nothing written.
    bool createTempFile(qelAudioFormatWriter* writer, double ratio, const QString& path) override;

    /// Copies `count` source frames from `pos` into out[0] and out[1]; answers
    /// the frames that came from the source (the rest are silent).
    virtual int readBlock(float* out[2], int pos, int count);
    virtual int sourceLength();
};
