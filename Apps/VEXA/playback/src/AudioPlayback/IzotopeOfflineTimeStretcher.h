#pragma once
// Renders a whole source, stretched in time by a ratio with its pitch kept,
// into a 32-bit float stereo WAV file: one step of 1024 source frames per
// process call, so that a task thread can report progress between steps and
// memory stays the same whatever the file's length.
//
// A rendering that fails (the file cannot be created or written, the source
// has neither one nor two channels, the engine refuses or throws a step)
// ends with failed() true: the writer is closed, the partial file is removed
// and a warning is logged; the caller goes on with the unstretched source.
//
// One thread: the task thread that constructs it calls process and
// getProgress.

#include "qelBase/Refcounted.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class CAudioSource;
class qelAudioFormatWriter;
class qelFileFormats;
namespace platform {
class TimeStretchEngine;
}

class IzotopeOfflineTimeStretcher : public qel::refcounted
{
public:
    /// Frames per step, and frames of output room per step.
    static constexpr int kStepFrames = 1024;
    static constexpr int kOutputFrames = 10000;

    /// Sets up the engine and opens `writer` on `path`.
    IzotopeOfflineTimeStretcher(CAudioSource* source, qelAudioFormatWriter* writer, const QString& path,
                                double ratio);
    ~IzotopeOfflineTimeStretcher() override;

    /// One step. True when the rendering has ended, complete or failed.
    bool process();
    /// Source frames consumed / source length; passes 1 while the engine
    /// flushes.
    float getProgress() const { return m_progress; }
    bool failed() const { return m_failed; }

private:
    bool step();
    void fail(const char* why);

    platform::TimeStretchEngine* m_engine = nullptr;
    int m_instance = 0;
    qel::refptr<CAudioSource> m_source;
    qel::refptr<qelAudioFormatWriter> m_writer;
    QString m_path;
    std::vector<float> m_input[2];
    std::vector<float> m_output[2];
    std::vector<float> m_interleaved;
    bool m_inputEnded = false;
    bool m_writerOpen = false;
    bool m_ended = false;
    bool m_failed = false;
    int32_t m_consumed = 0;
    int32_t m_total = 0;
    float m_progress = 0.0f;
};

/// The time-stretch task's work: reads `input` through the registry, renders
/// it stretched by `ratio` into `output` (a float stereo WAV), calling
/// `progress` with 0..1 after every step, and ending early when `stop` (when
/// given) answers true between steps. True when the file is complete;
/// otherwise no file is left at `output`.
///
/// Only the audio the file really stores is read: a file's holes (a sparse
/// file declares any length at no cost on disk) and what its header claims
/// past its end are no source, so the work and the copy are bounded by the
/// file's stored bytes times the ratio.
bool renderStretchedFile(const qelFileFormats& formats, const QString& input, const QString& output, double ratio,
                         const std::function<void(float)>& progress, const std::function<bool()>& stop = {});

/// What a stretched copy leaves free on its disk at least: room for the
/// song's save, a recording and the rest of the system.
constexpr qint64 kStretchRoomMargin = qint64(64) << 20;

/// The bytes of the copy renderStretchedFile writes of `input` at `ratio`,
/// known before it starts: a float stereo WAV's header and 8 bytes for each
/// frame it writes, the frames it reads (only those the file stores) times
/// the ratio. -1 when `input` cannot be read or the ratio is no positive
/// finite number.
qint64 stretchedCopyBytes(const qelFileFormats& formats, const QString& input, double ratio);

/// Why a stretched copy of `bytes` is not to be written where `freeBytes`
/// are free: it is more than one WAV file holds, or it would leave less than
/// kStretchRoomMargin free. Empty when it fits.
QString whyStretchedCopyDoesNotFit(qint64 bytes, qint64 freeBytes);
