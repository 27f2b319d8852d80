#pragma once
// "AudioRecorder": keeps recording the last bars of its input into a ring of
// 16 s, and can freeze them (Pause), loop-play the last 1, 2 or 4 bars
// (Play) and export them as a 24-bit WAV file. Freezing waits for the next
// bar line, so the loop ends on one. While it records it builds three
// waveform overviews (1, 2 and 4 bars across the display's width) that a
// display fetches point by point.
//
// Threads: process and streamInfoChanged on the audio thread; setParameter,
// getData and the export (setData 8) on the control thread. The ring and the
// overview points are relaxed atomics: an export or a display request while
// recording reads each sample whole, old or new. A return to Record is done
// by the audio thread (it clears the ring it owns). Only prepare and the
// export allocate.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"
#include "qelBase/PausePoint.h"

#include <atomic>
#include <cstdint>
#include <vector>

class AudioRecorder : public K7Effect
{
public:
    enum Parameter { Bars = 0, Mode, CompensateVolume, OverviewScrollMode, ParameterCount };
    enum RecorderMode { Record = 0, Pause, Play };
    enum DataCode {
        /// getData: 4 bytes, the count of overview points written at the
        /// selected level (a display redraws when it changes).
        OverviewCount = 5,
        /// getData: K points of 2 x int16 (minimum, maximum) of the selected level.
        OverviewPoints = 6,
        /// getData: 4-byte float, the playback position 0..1, or -1.
        PlayPosition = 7,
        /// setData: export the loop to the WAV file at the given path.
        Export = 8,
        /// setData: 4-byte int, the display width K in points, 1..320.
        OverviewWidth = 9,
    };
    /// Each level holds this many points and uses 4 K of them.
    static constexpr int LevelPoints = 1280;
    static constexpr int MaxWidth = LevelPoints / 4;
    static constexpr int Levels = 3;

    AudioRecorder(qel::INode* parent, qvStreamInfo* streamInfo);
    ~AudioRecorder() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    void streamInfoChanged(int flags, double value) override;
    const void* getData(int id, int& length) override;
    /// Export (a path of `length` bytes, zero-terminated or not): true when
    /// the file was written completely; on failure nothing is left at the
    /// path. OverviewWidth: K of 1..320. Anything else is refused.
    bool setData(int id, const void* data, int length) override;

    /// Where a test can let the audio thread record on in the middle of an
    /// export.
    enum class PausePoint {
        /// The export (on its own thread) has chosen where the loop ends and
        /// has not copied the ring yet.
        ExportEndChosen,
    };
    /// One process-wide hook (qelBase/PausePoint.h); the object passed is
    /// the recorder.
    using ExportPause = qel::PauseHook<PausePoint>;

    /// Frames the loop and the export span: samples per bar x bars, halved
    /// until the loop is shorter than the ring (16 s).
    int loopFrames() const;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    void applyTiming();
    void clearOverviews();
    /// Records the first `frames` of the block and passes them through.
    void recordFrames(const float* inL, const float* inR, float* outL, float* outR, int frames);
    void writeOverviewPoint(float runMin, float runMax, int frame);
    void writePoint(int level, uint32_t point);
    bool exportTo(const char* path);
    int wrap(int index) const;

    // Ring of interleaved stereo frames.
    std::vector<K7Relaxed<float>> m_ring;
    int m_write = 0;
    K7Relaxed<int> m_published{0};
    K7Relaxed<int> m_lastBar{0};
    int m_read = 0;

    K7Relaxed<int> m_bars{2};
    K7Relaxed<bool> m_frozen{false};
    K7Relaxed<bool> m_settled{false};
    K7Relaxed<bool> m_playing{false};
    bool m_playbackStarted = false;
    K7Relaxed<bool> m_scroll{false};
    std::atomic<bool> m_clearRequest{false};
    K7Relaxed<float> m_gain{1.0f};
    K7Relaxed<float> m_inverse{1.0f};
    K7Relaxed<double> m_samplesPerBar{0.0};
    K7Relaxed<float> m_playPosition{-1.0f};

    // Overviews.
    K7Relaxed<int> m_width{160};
    // The K the overviews are laid out for (the display compares it).
    K7Relaxed<int> m_appliedWidth{160};
    double m_phase = 0.0;
    double m_increment = 0.0;
    float m_runMax = 0.0f;
    float m_runMin = 0.0f;
    K7Relaxed<uint32_t> m_levels[Levels][LevelPoints];
    int m_index[Levels] = {};
    K7Relaxed<int> m_shownIndex[Levels];
    int m_written[Levels] = {};
    K7Relaxed<int> m_count[Levels];
    K7Relaxed<int> m_generation{0};
    K7Relaxed<double> m_barPosition{0.0};

    // Answers of getData (control thread).
    int32_t m_countAnswer = 0;
    float m_positionAnswer = -1.0f;
    std::vector<uint32_t> m_window;
};

QEL_PAUSE_HOOK_DECLARE(AudioRecorder::PausePoint);
