#pragma once
// A streaming stretcher over the time-stretch engine: read renders ahead, in
// 512-frame steps of the source at a ratio of 1.5, into one ring per channel
// and hands out what was asked for. A read at any other position than where
// the last one ended starts a fresh engine instance there. createTempFile
// renders the whole source at another ratio into a float stereo WAV in
// 11025-frame steps.
//
// The program itself renders through IzotopeOfflineTimeStretcher; this kind
// serves callers that want the stretched audio as a stream. Its rings have a
// separate producer and consumer side, but both run on the reading thread.
// The source is read as stereo (a mono source on both sides).

#include "AudioPlayback/ITimeStretcher.h"

#include <memory>
#include <vector>

namespace platform {
class TimeStretchEngine;
}
namespace qelUtils::thread {
class LockFreeRingBuffer;
}

class IzotopeTimeStretcher : public ITimeStretcher
{
public:
    static constexpr float kStreamRatio = 1.5f;
    static constexpr int kStreamStepFrames = 512;
    static constexpr int kFileStepFrames = 11025;
    /// Rings hold this many times the frames they are sized for.
    static constexpr int kRingMultiplier = 10;

    explicit IzotopeTimeStretcher(CAudioSource* source);
    ~IzotopeTimeStretcher() override;

    /// Fills left and right with `count` stretched frames from output frame
    /// `pos`; frames past the end of the stretched source are silent.
    /// Answers the frames that came from the source.
    int read(int pos, int count, float* left, float* right) override;
    /// The source's length.
    int length() override;
    void prepare(qvStreamInfo* info) override;
    void reset() override;
    int position() override;
    void setTempo(double bpm) override;
    bool createTempFile(qelAudioFormatWriter* writer, double ratio, const QString& path) override;

    /// The next source frame to feed the engine.
    void setPosition(int frame);

private:
    void setUpInstance();
    void sizeRings(int frames);
    void growInput(int frames);
    void growOutput(int frames);
    bool produce();

    int m_sampleRate = 0;
    int m_ringFrames = 0;
    int m_channels = 2;
    std::vector<float> m_input[2];
    std::vector<float> m_output[2];
    int m_inputCapacity = 0;
    int m_outputCapacity = 0;
    platform::TimeStretchEngine* m_engine = nullptr;
    int m_instance = 0;
    std::unique_ptr<qelUtils::thread::LockFreeRingBuffer> m_rings[2];
    int m_nextReadPosition = 0;
    int m_sourcePosition = 0;
};
