/*
 * Stretches a source's audio in time through one engine instance that two paths share. On the
 * streaming path, read calls produce until the rings hold the request, and produce feeds the
 * engine from the source position and queues its output. On the file path, createTempFile runs its
 * own loop with local buffers and bypasses the rings. The engine carries state from step to step,
 * so setUpInstance replaces the instance whenever either path must start clean.
 */
#include "AudioPlayback/IzotopeTimeStretcher.h"

#include "AudioPlayback/CAudioSource.h"

#include "handover/LockFreeRingBuffer.h"

#include "K7Engine/qvStreamInfo.h"
#include "platform/timestretch/TimeStretchEngine.h"
#include "qelFileFormats/qelFormatInterfaces.h"

#include <QFile>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <exception>

namespace {
// Headroom the engine is asked to size a step's output for.
constexpr float kCapacityHeadroom = 4.0f;
// The writer's quality index for 32-bit float samples.
constexpr int kStreamingFloatQuality = 2;
} // namespace

using qelUtils::thread::LockFreeRingBuffer;

IzotopeTimeStretcher::IzotopeTimeStretcher(CAudioSource* source) : ITimeStretcher(source)
{
    // The rate has to be known before the two calls below: it goes into the instance's options and
    // sizes the rings. Without a source it is 0, no ring is allocated, and read answers with
    // silence.
    m_sampleRate = m_source ? m_source->sampleRate() : 0;
    m_engine = platform::TimeStretchEngine::Create();
    setUpInstance();
    sizeRings(m_sampleRate);
}

IzotopeTimeStretcher::~IzotopeTimeStretcher()
{
    if (m_instance != 0)
        m_engine->destroyInstance(m_instance);
    // The engine is owned here through a raw pointer, and its instance has to go before it.
    platform::TimeStretchEngine::Destroy(m_engine);
}

// Swaps the current instance for a new one at the streaming ratio, dropping whatever audio the old
// one still held.
void IzotopeTimeStretcher::setUpInstance()
{
    if (m_instance != 0)
        m_engine->destroyInstance(m_instance);
    platform::TimeStretchEngine::InstanceOptions options;
    options.channels = m_channels;
    options.sampleRate = m_sampleRate;
    options.quality = 10;
    // One instance serves both step sizes, so the block is the larger one, 11025 frames, and not
    // the 512 of streaming.
    options.blockFrames = kFileStepFrames;
    m_engine->createInstance(&m_instance, options);
    // An id of 0 means there is no instance; produce, prepare and createTempFile test for it
    // before they use the engine.
    if (m_instance == 0)
        return;
    m_engine->setRatio(m_instance, kStreamRatio);
    m_engine->setSecondValue(m_instance, 0.0);
}

// Rings only grow, and a new ring starts empty, so growing drops queued audio. The size is in
// bytes: 44100 frames give 10 * 44100 * 4 = 1764000 bytes per channel, ten seconds at that rate.
void IzotopeTimeStretcher::sizeRings(int frames)
{
    if (frames <= m_ringFrames)
        return;
    for (auto& ring : m_rings)
        ring = std::make_unique<LockFreeRingBuffer>(uint32_t(kRingMultiplier) * uint32_t(frames) * sizeof(float));
    m_ringFrames = frames;
}

// Growing may move the samples and zeroes them, so pointers into the buffers must be taken
// afterwards, as produce does.
void IzotopeTimeStretcher::growInput(int frames)
{
    if (frames <= m_inputCapacity)
        return;
    for (auto& channel : m_input)
        channel.assign(size_t(frames), 0.0f);
    m_inputCapacity = frames;
}

void IzotopeTimeStretcher::growOutput(int frames)
{
    if (frames <= m_outputCapacity)
        return;
    for (auto& channel : m_output)
        channel.assign(size_t(frames), 0.0f);
    m_outputCapacity = frames;
}

void IzotopeTimeStretcher::prepare(qvStreamInfo* info)
{
    sizeRings(int(info->sampleRate()));
    setTempo(info->getTempo());
    growInput(kStreamStepFrames);
    // Allocates the output room ahead of the first read; produce asks for the same capacity, so
    // its own growOutput then normally finds nothing to do.
    if (m_instance != 0)
        growOutput(m_engine->outputCapacity(m_instance, kFileStepFrames, kCapacityHeadroom));
    m_nextReadPosition = 0;
}

// Feeds one step of source frames to the engine and queues the result. False means nothing was
// queued: no instance, the engine is done, or it refused the step.
bool IzotopeTimeStretcher::produce()
{
    if (m_instance == 0 || m_engine->isDone(m_instance))
        return false;
    const int capacity = m_engine->outputCapacity(m_instance, kFileStepFrames, kCapacityHeadroom);
    growOutput(capacity);
    growInput(kStreamStepFrames);
    float* input[2] = {m_input[0].data(), m_input[1].data()};
    float* output[2] = {m_output[0].data(), m_output[1].data()};
    const int n = std::clamp(m_source->read(m_sourcePosition, kStreamStepFrames, input[0], input[1]), 0,
                             kStreamStepFrames);
    // -1 says the input goes on past this step. If the source yields only 200 of 512 frames, the
    // other 312 are zeroed and the marker is 200.
    int endMarker = -1;
    if (n < kStreamStepFrames) {
        std::fill(m_input[0].begin() + n, m_input[0].begin() + kStreamStepFrames, 0.0f);
        std::fill(m_input[1].begin() + n, m_input[1].begin() + kStreamStepFrames, 0.0f);
        // Where the input ends within this step (the engine counts per step).
        endMarker = n;
    }
    int frames = 0;
    if (!m_engine->stretchStep(m_instance, input, kStreamStepFrames, output, capacity, endMarker, &frames))
        return false;
    // Clamped before the unsigned conversion, where a negative count would turn into a huge one.
    // Both rings get the same number of bytes, which keeps the channels aligned.
    const uint32_t bytes = uint32_t(std::clamp(frames, 0, capacity)) * sizeof(float);
    for (int c = 0; c < 2; ++c)
        m_rings[c]->write(output[c], bytes);
    // Advances by a full step even after a short read, so later steps start beyond the source's
    // end while the engine flushes.
    m_sourcePosition += kStreamStepFrames;
    return true;
}

int IzotopeTimeStretcher::read(int pos, int count, float* left, float* right)
{
    if (count <= 0)
        return 0;
    if (!m_source || m_source->channels() == 0 || !m_rings[0]) {
        std::fill(left, left + count, 0.0f);
        std::fill(right, right + count, 0.0f);
        return 0;
    }
    // A jump makes the queued frames and the engine's state useless, so both are dropped before
    // rendering goes on from the new place.
    if (pos != m_nextReadPosition) {
        setUpInstance();
        reset();
        setPosition(pos);
    }
    const uint32_t wanted = uint32_t(count) * sizeof(float);
    // Render ahead until the request is there, or the stretched source has
    // ended (or the engine failed): the rest is silence then.
    try {
        // Ring 0 speaks for both, as they are filled and drained equally. At ratio 1.5 a step
        // yields about 768 frames, so 1024 wanted frames take about two steps once the engine
        // delivers steadily.
        while (uint32_t(m_rings[0]->fillCount()) < wanted && uint32_t(m_rings[0]->freeSpace()) >= wanted) {
            if (!produce())
                break;
        }
    } catch (const std::exception& e) {
        // Frames queued before the exception are still handed out below.
        qWarning("Streaming time-stretch failed: %s", e.what());
    }
    const int have = std::min(count, m_rings[0]->fillCount() / int(sizeof(float)));
    m_rings[0]->read(left, uint32_t(have) * sizeof(float));
    m_rings[1]->read(right, uint32_t(have) * sizeof(float));
    std::fill(left + have, left + count, 0.0f);
    std::fill(right + have, right + count, 0.0f);
    // Counts the silent frames too: 100 real frames out of 512 asked for at 1000 still make 1512
    // the next position, so reading on through the tail causes no restart.
    m_nextReadPosition = pos + count;
    return have;
}

int IzotopeTimeStretcher::length()
{
    return m_source ? m_source->length() : 0;
}

// Leaves the source position alone; read sets it right after.
void IzotopeTimeStretcher::reset()
{
    setUpInstance();
    for (auto& ring : m_rings) {
        if (ring)
            ring->clear();
    }
}

// In source frames, and ahead of what read has handed out by whatever the rings and the engine
// still hold.
int IzotopeTimeStretcher::position()
{
    return m_sourcePosition;
}

void IzotopeTimeStretcher::setPosition(int frame)
{
    m_sourcePosition = frame;
}

// Ignored: streaming keeps its fixed ratio whatever the tempo.
void IzotopeTimeStretcher::setTempo(double) {}

bool IzotopeTimeStretcher::createTempFile(qelAudioFormatWriter* writer, double ratio, const QString& path)
{
    if (!writer || !m_source)
        return false;
    // A fresh instance, so that nothing streamed before reaches the file.
    setUpInstance();
    if (m_instance == 0)
        return false;
    m_engine->setRatio(m_instance, ratio);
    m_engine->setSecondValue(m_instance, 1.0);
    const int capacity = m_engine->outputCapacity(m_instance, kFileStepFrames, kCapacityHeadroom);
    if (!writer->open(path.toUtf8().constData(), capacity, m_sampleRate, 2, kStreamingFloatQuality)) {
        qWarning("Failed initializing import writer for %s!", qUtf8Printable(path));
        // The instance already carries the file's ratio, so this exit restores the streaming one
        // as well.
        setUpInstance();
        return false;
    }
    // Output a step at a time: memory stays the same whatever the length.
    std::vector<float> input[2] = {std::vector<float>(kFileStepFrames), std::vector<float>(kFileStepFrames)};
    std::vector<float> output[2] = {std::vector<float>(size_t(capacity)), std::vector<float>(size_t(capacity))};
    std::vector<float> interleaved(size_t(capacity) * 2);
    float* in[2] = {input[0].data(), input[1].data()};
    float* out[2] = {output[0].data(), output[1].data()};
    bool ok = true;
    bool ended = false;
    try {
        // With 30000 source frames, the steps start at 0, 11025 and 22050; the third reads 7950,
        // zeroes the rest and passes 7950 as the marker. Steps after that feed silence with marker
        // 0 until the engine is done.
        for (int fed = 0; ok && !m_engine->isDone(m_instance); fed += kFileStepFrames) {
            int endMarker = -1;
            if (ended) {
                std::fill(input[0].begin(), input[0].end(), 0.0f);
                std::fill(input[1].begin(), input[1].end(), 0.0f);
                endMarker = 0;
            } else {
                const int n = std::clamp(m_source->read(fed, kFileStepFrames, in[0], in[1]), 0, kFileStepFrames);
                if (n < kFileStepFrames) {
                    std::fill(input[0].begin() + n, input[0].end(), 0.0f);
                    std::fill(input[1].begin() + n, input[1].end(), 0.0f);
                    endMarker = n;
                    ended = true;
                }
            }
            int frames = 0;
            ok = m_engine->stretchStep(m_instance, in, kFileStepFrames, out, capacity, endMarker, &frames);
            frames = std::clamp(frames, 0, capacity);
            for (int i = 0; ok && i < frames; ++i) {
                interleaved[size_t(2 * i)] = output[0][size_t(i)];
                interleaved[size_t(2 * i + 1)] = output[1][size_t(i)];
            }
            // The writer counts samples, not frames, hence twice the frames for stereo.
            if (ok && frames > 0)
                ok = writer->write(interleaved.data(), 2 * frames);
        }
    } catch (const std::exception& e) {
        qWarning("Failed timestretching temporary audio file!!! %s", e.what());
        ok = false;
    }
    // Only a whole file takes its name.
    if (ok)
        ok = writer->close();
    else
        writer->abandon();
    if (!ok)
        qWarning("Time-stretching into %s failed; the unstretched audio stays in use", qUtf8Printable(path));
    setUpInstance(); // back to the streaming ratio
    return ok;
}
