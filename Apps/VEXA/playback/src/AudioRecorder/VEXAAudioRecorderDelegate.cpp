#include "AudioRecorder/VEXAAudioRecorderDelegate.h"

#include "AudioRecorder/VEXAAudioRecorderListener.h"
#include "handover/LockFreeRingBuffer.h"

#include "K7Base/K7File.h"
#include "K7Base/K7WavWriter.h"

#include <QFile>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

using qelUtils::thread::LockFreeRingBuffer;

namespace {
// Four seconds of 32-bit float input per channel, against a drain every
// 40 ms: a GUI stall of almost four seconds loses nothing.
constexpr uint32_t kRingSecondsTimesBytes = 4 * sizeof(float);
// Silence for a gap is written in pieces of this many frames.
constexpr int kSilenceFrames = 1024;

struct RecorderBlockHeader
{
    uint32_t magic;
    uint32_t word; // payload bytes of a block; frames lost for a gap record
    uint16_t channels;
    uint16_t padding;
};
static_assert(sizeof(RecorderBlockHeader) == VEXAAudioRecorderDelegate::kHeaderBytes,
              "the queued header is 12 bytes: magic, count, channels, padding");
} // namespace

VEXAAudioRecorderListener::~VEXAAudioRecorderListener() = default;

VEXAAudioRecorderDelegate::VEXAAudioRecorderDelegate(VEXAAudioRecorderListener* listener, const QString& path,
                                                     uint32_t sampleRate, uint32_t numInputChannels)
    : m_listener(listener), m_channels(numInputChannels), m_path(path)
{
    if (numInputChannels == 0)
        qWarning("_currentNumInputChannels == 0 !");
    if (!openFile(sampleRate)) {
        qWarning("Couldn't open outputfile ! %s", qUtf8Printable(path));
        m_openFailed = true;
        m_writer.reset();
        m_file.reset();
        return;
    }
    const uint32_t capacity = numInputChannels * sampleRate * kRingSecondsTimesBytes;
    m_ring = std::make_unique<LockFreeRingBuffer>(capacity);
    m_scratch.resize(capacity + kHeaderBytes);
    m_silence.assign(size_t(kSilenceFrames) * numInputChannels, 0.0f);
    m_parts.resize(numInputChannels + 2);
}

VEXAAudioRecorderDelegate::~VEXAAudioRecorderDelegate()
{
    // Without stop the writer still patches the RIFF size; the data size
    // stays open (0xFFFFFFFF) and readers take what the file holds.
    m_ring.reset();
    m_writer.reset();
    m_file.reset();
}

bool VEXAAudioRecorderDelegate::openFile(uint32_t sampleRate)
{
    // Unbuffered: each write reaches the file before it returns, so a reader
    // of the growing file sees it and a full disk is met by the write itself.
    // A new file takes the name's place at once, since the take plays from
    // it while it grows; a link there is not written through.
    m_file.reset(k7OpenGrowingFile(QFile::encodeName(m_path).constData()));
    if (!m_file)
        return false;
    m_writer = std::make_shared<K7WavWriter>();
    return m_writer->begin(m_file.get(), int(sampleRate), 24, int(m_channels)) && m_writer->beginData()
        && m_file->flush();
}

// ---- audio thread ----

void VEXAAudioRecorderDelegate::process(qelAudioDevice*, int32_t numInputs, float** inputs, int32_t, float**,
                                        int32_t frames)
{
    if (!m_ring)
        return;
    // Announce first, then look at recording: stop clears recording first,
    // then looks at this flag. With both sequentially consistent, either
    // this call sees recording cleared or stop waits for it to finish.
    m_inProcess.store(true);
    if (m_recording.load())
        queueBlock(numInputs, inputs, frames);
    m_inProcess.store(false);
}

void VEXAAudioRecorderDelegate::queueBlock(int32_t numInputs, float** inputs, int32_t frames)
{
    const int32_t seen = m_framesSeen.load(std::memory_order_relaxed);
    if (seen == 0) {
        // m_recordingListener is set before recording and cleared only after
        // stop has seen this thread leave.
        const VEXAAudioRecorderListener* listener = m_recordingListener.get();
        m_recordStartBeat.store(listener ? listener->currentBeat() : 0.0, std::memory_order_relaxed);
    }
    if (numInputs <= 0 || frames <= 0 || m_channels == 0)
        return;

    const uint32_t channelBytes = uint32_t(frames) * sizeof(float);
    const int64_t gap = m_pendingGap.load(std::memory_order_relaxed);
    const RecorderBlockHeader gapHeader{kGapMagic, uint32_t(gap), uint16_t(m_channels), 0};
    const RecorderBlockHeader header{kBlockMagic, channelBytes * m_channels, uint16_t(m_channels), 0};
    int n = 0;
    if (gap > 0)
        m_parts[n++] = {&gapHeader, kHeaderBytes};
    m_parts[n++] = {&header, kHeaderBytes};
    // The file's channel count, whatever the routing hands in now.
    for (uint32_t c = 0; c < m_channels; ++c)
        m_parts[n++] = {inputs[c < uint32_t(numInputs) ? c : uint32_t(numInputs) - 1], channelBytes};
    const bool queued = m_ring->writeParts(m_parts.data(), n);

    if (queued) {
        m_pendingGap.store(0, std::memory_order_relaxed);
    } else {
        // Counted, and written as silence later: the take keeps its timing.
        m_pendingGap.store(gap + frames, std::memory_order_relaxed);
        m_droppedFrames.fetch_add(frames, std::memory_order_relaxed);
    }
    if (!m_hit.load())
        findStart(inputs, std::min<int32_t>(numInputs, int32_t(m_channels)), frames);
    m_framesSeen.store(seen + frames, std::memory_order_relaxed);
}

void VEXAAudioRecorderDelegate::findStart(float** channels, int32_t channelCount, int32_t frames)
{
    const int32_t seen = m_framesSeen.load(std::memory_order_relaxed);
    int32_t found = 0;
    bool hit = false;
    if (StartMode(m_mode.load()) == StartMode::Threshold) {
        const float threshold = m_threshold.load(std::memory_order_relaxed);
        // Each channel's first crossing; a later channel's replaces an
        // earlier one's, as the take's start has always been found.
        for (int32_t c = 0; c < channelCount; ++c) {
            for (int32_t i = 0; i < frames; ++i) {
                if (std::fabs(channels[c][i]) > threshold) {
                    found = seen + i;
                    hit = true;
                    break;
                }
            }
        }
    } else {
        const int32_t offset = m_startOffset.load();
        hit = frames >= offset;
        if (hit)
            found = seen + offset;
    }
    if (!hit)
        return;
    // The frame before the flag: a reader that sees hit also sees its frame.
    m_hitFrame.store(found);
    m_hit.store(true);
}

bool VEXAAudioRecorderDelegate::isRecordThresholdHit() const
{
    return m_hit.load();
}

void VEXAAudioRecorderDelegate::setStartOffset(int32_t frames)
{
    if (m_recording.load())
        m_startOffset.store(frames);
}

void VEXAAudioRecorderDelegate::setRecordThreshold(float value)
{
    m_threshold.store(value, std::memory_order_relaxed);
}

// ---- GUI thread ----

void VEXAAudioRecorderDelegate::start(StartMode mode)
{
    if (m_recording.load())
        return;
    if (m_openFailed) {
        // No file to record into: the take is reported discarded, so that
        // its owner does not wait for a report that never comes.
        qWarning("Recording into %s cannot start: the file could not be created", qUtf8Printable(m_path));
        m_openFailed = false;
        m_finished = true;
        return;
    }
    if (!m_writer)
        return; // recorded already
    m_hitFrame.store(-1);
    m_hit.store(false);
    m_startOffset.store(kNoStartOffset);
    m_mode.store(int32_t(mode));
    m_recordingListener = m_listener.lock();
    m_recording.store(true);
}

void VEXAAudioRecorderDelegate::stop()
{
    if (!m_recording.load())
        return;
    m_recording.store(false);
    m_startOffset.store(kNoStartOffset);
    waitForAudioThread();
    writePending();
    if (m_failed)
        return; // the failure ended the take already
    const int64_t gap = m_pendingGap.exchange(0, std::memory_order_relaxed);
    if (gap > 0) {
        qWarning("Recording overrun: %lld frames of %s lost, written as silence", static_cast<long long>(gap),
                 qUtf8Printable(m_path));
        if (writeSilence(gap))
            recordedFramesChanged(m_framesWritten);
        else
            writeFailed();
    }
    finishFile();
    m_recordingListener.reset();
    m_finished = true;
}

void VEXAAudioRecorderDelegate::waitForAudioThread() const
{
    // The audio thread is at most inside one block's copy into the ring.
    while (m_inProcess.load())
        std::this_thread::yield();
}

void VEXAAudioRecorderDelegate::writePending()
{
    if (m_ring && m_writer) {
        const int32_t before = m_framesWritten;
        drainRing();
        if (m_writer && !m_file->flush())
            writeFailed();
        if (m_framesWritten != before)
            recordedFramesChanged(m_framesWritten);
    }
    if (m_failed && !m_failureReported) {
        m_failureReported = true;
        recordingFailed();
    }
    if (m_finished) {
        m_finished = false;
        // A start found after the last drain is still reported, before the
        // take is kept, so that the take is placed where it began.
        reportPendingHit();
        if (m_hit.load()) {
            recordingKept();
            m_hit.store(false);
            m_hitFrame.store(-1);
        } else {
            recordingDiscarded();
        }
    }
    reportPendingHit();
}

void VEXAAudioRecorderDelegate::reportPendingHit()
{
    if (!m_hit.load())
        return;
    const int32_t frame = m_hitFrame.exchange(-1);
    if (frame != -1)
        recordThresholdHit(frame);
}

void VEXAAudioRecorderDelegate::drainRing()
{
    RecorderBlockHeader header;
    while (m_writer && m_ring->peek(&header, kHeaderBytes)) {
        if (header.magic == kGapMagic) {
            m_ring->read(&header, kHeaderBytes);
            qWarning("Recording overrun: %u frames of %s lost, written as silence", header.word,
                     qUtf8Printable(m_path));
            if (!writeSilence(header.word))
                writeFailed();
            continue;
        }
        if (header.magic != kBlockMagic || header.channels != m_channels) {
            qWarning("Recording into %s: the queued input is damaged", qUtf8Printable(m_path));
            writeFailed();
            return;
        }
        // Blocks are queued whole, so the header promises the payload.
        if (!m_ring->read(m_scratch.data(), kHeaderBytes + header.word))
            return;
        const int32_t frames = int32_t(header.word / sizeof(float) / header.channels);
        const auto* planar = reinterpret_cast<const float*>(m_scratch.data() + kHeaderBytes);
        if (!m_writer->write(planar, frames * int32_t(m_channels), int32_t(m_channels))) {
            writeFailed();
            return;
        }
        m_framesWritten += frames;
    }
}

bool VEXAAudioRecorderDelegate::writeSilence(int64_t frames)
{
    while (frames > 0) {
        const int32_t n = int32_t(std::min<int64_t>(frames, kSilenceFrames));
        // Planar zeros: the first n x channels of the buffer.
        if (!m_writer->write(m_silence.data(), n * int32_t(m_channels), int32_t(m_channels)))
            return false;
        m_framesWritten += n;
        frames -= n;
    }
    return true;
}

void VEXAAudioRecorderDelegate::writeFailed()
{
    qWarning("Recording into %s failed: the file cannot be written; the take ends after %d frames",
             qUtf8Printable(m_path), m_framesWritten);
    m_failed = true;
    if (m_recording.load()) {
        m_recording.store(false);
        waitForAudioThread();
    }
    finishFile();
    m_recordingListener.reset();
    m_finished = true;
}

void VEXAAudioRecorderDelegate::finishFile()
{
    if (!m_writer)
        return;
    // After a failed write the header patches below rewrite bytes that
    // exist, which a full disk still allows.
    m_writer->endData();
    m_writer.reset(); // patches the RIFF size
    m_file.reset();
}

void VEXAAudioRecorderDelegate::recordedFramesChanged(int32_t frames)
{
    if (auto listener = m_listener.lock())
        listener->onRecordedFrames(frames);
}

void VEXAAudioRecorderDelegate::recordingKept()
{
    if (auto listener = m_listener.lock())
        listener->onRecordingFileCreated(m_path);
}

void VEXAAudioRecorderDelegate::recordingDiscarded()
{
    if (auto listener = m_listener.lock())
        listener->onRecordingDiscarded();
}

void VEXAAudioRecorderDelegate::recordThresholdHit(int32_t frame)
{
    if (auto listener = m_listener.lock())
        listener->onRecordThresholdHit(frame);
}

void VEXAAudioRecorderDelegate::recordingFailed()
{
    if (auto listener = m_listener.lock())
        listener->onRecordingFailed(m_path);
}
