#pragma once
// A stretcher of our own that needs no engine: it cuts the source at
// analysed onsets into segments and keeps each segment in time by jumping
// back or forward by whole periods of the sound, under crossfades chosen by
// how periodic the sound is (ten precomputed fade tables, five fade-outs and
// their five fade-ins, 1024 to 4096 frames long).
//
// The analysis (one entry per 2048 source frames) comes from outside. Reads
// are of stereo blocks of at most 1024 frames when the ratio is not 1.
// Without a source it reads interleaved stereo samples in memory
// (setSamples), 49152 frames of them. One thread: prepare, then readBlock.

#include "AudioPlayback/ITimeStretcher.h"

#include <cstdint>
#include <vector>

class AudioTimeStretcher : public ITimeStretcher
{
public:
    /// One entry per 2048-frame block of the source.
    struct AnalysisEntry
    {
        int16_t strength; ///< onset strength, 0..100
        int16_t offset;   ///< onset offset within the block, frames
        int16_t period;   ///< period of the sound, frames (positive)
        int16_t score;    ///< how badly it repeats: low means periodic
    };
    static_assert(sizeof(AnalysisEntry) == 8, "four 16-bit values per analysed block");

    enum class CursorMode : int32_t { Plain = 0, FadeIn = 1, FadeOut = 2, Idle = 3 };

    static constexpr int kAnalysisBlock = 2048;
    static constexpr int kFadeTables = 10;
    static constexpr int kFadeLength = 4096;
    static constexpr int kLengthWithoutSource = 49152;

    explicit AudioTimeStretcher(CAudioSource* source);
    ~AudioTimeStretcher() override;

    int read(int pos, int count, float* left, float* right) override;
    /// The stretched length: the source's length / R.
    int length() override;
    void prepare(qvStreamInfo* info) override;
    void setTempo(double bpm) override;
    /// Not offered by this kind: false, nothing written.
    bool createTempFile(qelAudioFormatWriter* writer, double ratio, const QString& path) override;

    /// Renders `count` output frames from output position `pos` into out[0]
    /// and out[1]; answers count (0, with silence, for a block larger than
    /// prepare allowed).
    virtual int readBlock(float* out[2], int pos, int count);
    virtual int sourceLength();

    /// `entries` stays the caller's and must outlive its use.
    void setAnalysis(const AnalysisEntry* entries, int count);
    /// Interleaved stereo, read when there is no source; stays the caller's.
    void setSamples(const float* interleaved);
    /// Source frames per output frame.
    void setRatio(double ratio);

    /// Table `table` at index i, with the ends held (1 before a fade-out,
    /// 0 after it; the opposite for a fade-in).
    float fade(int table, int i) const;

private:
    struct Cursor
    {
        int32_t start = 0;
        int32_t end = 0;
        int32_t position = 0;
        CursorMode mode = CursorMode::Plain;
        int32_t table = -1;
    };
    struct Onset
    {
        int32_t position;
        int32_t strength;
    };

    void restart(int pos, int n);
    void nextSegment(int n, int target);
    void planCrossfade(int n, int target);
    void countBlocks(int n);
    Onset nextOnsetAfter(int pos);
    void analysisAt(int pos, int* period, int* score) const;
    void render(float* out[2], int n);
    void readFrames(int pos, int n, float* left, float* right);
    void buildFadeTables();

    std::vector<float> m_scratchA[2];
    std::vector<float> m_scratchB[2];
    double m_ratio = 1.0;
    double m_replanTarget = -1.0;
    int32_t m_nextPosition = -1;
    const float* m_samples = nullptr;
    int32_t m_sourceStart = 0, m_sourceEnd = 0, m_outputStart = 0, m_outputEnd = 0;
    int32_t m_blockCount = 0, m_phaseA = 0, m_phaseB = 0;
    Cursor m_x, m_y;
    const AnalysisEntry* m_analysis = nullptr;
    int m_analysisCount = 0;
    std::vector<float> m_fades; // kFadeTables x kFadeLength
};
