#include "Bouncing/BounceDevice.h"

#include "AudioPlayback/AudioStreamingBuffer.h"
#include "Bouncing/BounceArranger.h"
#include "dsp/VEXAClip.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include "K7Engine/qvStreamInfo.h"
#include "qelFileFormats/qelFileFormats.h"
#include "qelHost/qelClient.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <thread>

/// Calls BounceDevice::thread until it answers false. A std::thread, whose
/// join the thread sanitizer sees as the hand-back of the writer and the
/// buffers; it inherits the starting thread's scheduling. It renders faster
/// than real time, so its reads of streamed audio files wait for the disk
/// rather than write a gap into the file.
class BounceThread
{
public:
    explicit BounceThread(BounceDevice* device)
        : m_thread([device] {
              const AudioStreamingBuffer::WaitingReads waiting;
              while (device->thread()) {
              }
          })
    {
    }
    /// Waits without a time limit.
    void wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    ~BounceThread() { wait(); }

private:
    std::thread m_thread;
};

namespace {

constexpr const char* kSelectedClipPath = "/Client/Arranger/SelectedClip";
constexpr const char* kStopBouncingPath = "/Client/BounceController/StopBouncing";
constexpr const char* kAbortBouncingPath = "/Client/BounceController/AbortBouncing";

/// The property's state with the two-state value switched on, built on the
/// GUI thread so that the bounce thread only hands it to the map.
State bounceDeviceOnState(const qel::refptr<Property>& property)
{
    State on = property->state().deepCopy();
    if (on.size() > TwoStateTranslator::Value)
        on.mutableData()[TwoStateTranslator::Value] = 1;
    return on;
}

/// The text of a property; empty when it has no value.
QString bounceDeviceText(StateMap* map, const QString& path)
{
    const qel::refptr<Property> property = map->getProperty(path.toUtf8().constData());
    return property && property->translator() ? property->translator()->string() : QString();
}

/// The value of a double property; NaN when it has none.
double bounceDeviceNumber(StateMap* map, const QString& path)
{
    const qel::refptr<Property> property = map->getProperty(path.toUtf8().constData());
    auto* number = property ? qobject_cast<DoubleTranslator*>(property->translator()) : nullptr;
    return number ? number->value() : std::nan("");
}

/// "<file>: <the writer's reason>".
QString failureOf(qelAudioFormatWriter* writer, const QString& file)
{
    const QString reason = writer ? writer->errorString() : QString();
    return file + ": " + (reason.isEmpty() ? QStringLiteral("the file could not be written") : reason);
}

} // namespace

BounceDevice::BounceDevice(VEXAConductor* conductor, BounceArranger* arranger, qelFileFormats* registry,
                           qelClient* client, const std::string& name, StateMap* map)
    : m_name(name),
      m_sampleRates{22050, 32000, 44100, 48000, 88200, 96000, 192000},
      m_fileFormats{"wav"},
      m_blockSize(std::max(1, conductor->getStreamInfo()->blockSize())),
      m_registry(registry),
      m_client(client),
      m_arranger(arranger),
      m_conductor(conductor),
      m_map(map)
{
    for (int c = 0; c < 2; ++c) {
        m_channelBuffers[c].assign(size_t(m_blockSize), 0.0f);
        m_channels[c] = m_channelBuffers[c].data();
    }
    m_interleaved.assign(size_t(2 * m_blockSize), 0.0f);
}

BounceDevice::~BounceDevice()
{
    abort();
}

qelAudioFormatWriter* BounceDevice::writer() const
{
    return m_writer.get();
}

bool BounceDevice::setSampleRate(int rate)
{
    if (rate == sampleRate())
        return true;
    if (isRunning() || std::find(m_sampleRates.begin(), m_sampleRates.end(), rate) == m_sampleRates.end())
        return false;
    m_sampleRate.store(rate, std::memory_order_relaxed);
    return true;
}

bool BounceDevice::start(qelDeviceCallback*)
{
    return false;
}

bool BounceDevice::setOutputFile(const QString& path)
{
    // While a bounce runs the file it writes (and would delete on an abort)
    // stays the one it opened.
    if (m_thread || !m_registry || !m_registry->canWrite(path.toUtf8().constData()))
        return false;
    m_outputFile = path;
    return true;
}

bool BounceDevice::setFileFormat(const QString& format)
{
    // The bounce thread writes through the writer: it is not replaced under it.
    if (m_thread || !m_fileFormats.contains(format) || !m_registry)
        return false;
    qel::refptr<qelAudioFormatWriter> writer = m_registry->createAudioWriterFor(format.toUtf8().constData());
    if (!writer)
        return false;
    m_fileFormat = format;
    m_writer = writer;
    m_quality = 0;
    return true;
}

bool BounceDevice::setQuality(int32_t quality)
{
    if (m_fileFormat == "wav" && (quality > Float32 || quality < Pcm16))
        return false;
    m_quality = quality;
    return true;
}

bool BounceDevice::start()
{
    const QString clip = bounceDeviceText(m_map.get(), kSelectedClipPath);
    return start(bounceDeviceNumber(m_map.get(), "/Client/Arranger/Clips/" + clip + "/LoopedLength"));
}

bool BounceDevice::start(double loopBeats)
{
    if (isRunning() || m_thread) {
        qWarning() << "BounceDevice::start: a bounce is running already";
        return false;
    }
    if (!m_client) {
        qWarning() << "BounceDevice::start: no client to render";
        return false;
    }
    if (!m_writer || !m_registry || !m_registry->canWrite(m_outputFile.toUtf8().constData())) {
        qWarning() << "BounceDevice::start: no writer for" << m_outputFile;
        return false;
    }
    // The loop to render: a missing, zero, negative or non-finite length
    // has no end to render to.
    if (!std::isfinite(loopBeats) || loopBeats <= 0.0) {
        qWarning() << "BounceDevice::start: no loop length to bounce:" << loopBeats;
        return false;
    }
    m_loopLength = loopBeats;
    m_stopTrigger = m_map->getProperty(kStopBouncingPath);
    m_abortTrigger = m_map->getProperty(kAbortBouncingPath);
    m_stopOn = bounceDeviceOnState(m_stopTrigger);
    m_abortOn = bounceDeviceOnState(m_abortTrigger);

    if (!m_writer->open(m_outputFile.toUtf8().constData(), m_blockSize, sampleRate(), 2, m_quality)) {
        qWarning() << "BounceDevice::start: cannot open" << m_outputFile;
        return false;
    }
    // The controller claims the engine before it cues the clip, so that no
    // sound-card block starts the song; a start without it claims here.
    m_releaseGate = m_gate.owner() != this;
    if (m_releaseGate && !m_gate.claim(this)) {
        m_writer->abandon();
        return false;
    }
    m_aborted.store(false, std::memory_order_relaxed);
    m_failure.clear();
    m_lastBlock = false;
    m_inDecay = false;
    m_decayFrames = 0;
    m_renderedFrames = 0;
    m_loopFrames.store(0, std::memory_order_relaxed);
    m_framesToEnd.store(uint32_t(m_blockSize), std::memory_order_relaxed);
    m_running.store(true, std::memory_order_release);
    return startThread();
}

bool BounceDevice::startThread()
{
    m_thread.reset(new BounceThread(this));
    return true;
}

void BounceDevice::endThread(bool keep)
{
    m_pause.pass(PausePoint::Joining);
    m_thread->wait();
    m_thread.reset();
    if (m_writer) {
        if (!keep) {
            m_writer->abandon();
        } else if (!m_writer->close()) {
            // The last sizes, the sync or the rename refused: the name keeps
            // what it held, and the bounce failed.
            m_failure = failureOf(m_writer.get(), m_outputFile);
            qWarning().noquote() << "BounceDevice: cannot complete" << m_failure;
        }
    }
    if (m_releaseGate)
        m_gate.release();
}

void BounceDevice::stop()
{
    m_running.store(false, std::memory_order_release);
    if (!m_thread)
        return;
    // A write that failed (the loop end's stop came before its abort) keeps
    // no file either.
    endThread(m_failure.isEmpty());
}

void BounceDevice::abort()
{
    m_running.store(false, std::memory_order_release);
    m_aborted.store(true, std::memory_order_release);
    if (!m_thread)
        return;
    endThread(false);
}

void BounceDevice::renderUnwritten(int blocks)
{
    if (m_thread || !m_client || blocks <= 0 || m_gate.owner() != this)
        return;
    // Off the GUI thread, as every block of the engine: the instruments
    // tell apart the notices of their own thread from those of the audio
    // side. The join hands the buffers back.
    std::thread([this, blocks] {
        for (int i = 0; i < blocks; ++i)
            render(m_channels, m_blockSize);
    }).join();
}

// -- Bounce thread ------------------------------------------------------------------

void BounceDevice::render(float** outputs, int frames)
{
    if (frames > 0)
        m_client->process(this, 0, nullptr, 2, outputs, frames);
}

bool BounceDevice::thread()
{
    for (auto& channel : m_channelBuffers)
        std::fill(channel.begin(), channel.end(), 0.0f);

    int framesToWrite = m_blockSize;
    if (!m_lastBlock) {
        render(m_channels, m_blockSize);
    } else {
        // The loop ends inside this block: the music up to the loop end, the
        // stop, then the first moment of the decay in the rest of the block.
        const int loopFrames = int(std::min<uint32_t>(m_framesToEnd.load(std::memory_order_relaxed),
                                                      uint32_t(m_blockSize)));
        render(m_channels, loopFrames);
        m_arranger->stopAll();
        m_running.store(false, std::memory_order_release);
        m_lastBlock = false;
        m_inDecay = true;
        fire(m_stopTrigger, m_stopOn);
        m_tail[0] = m_channels[0] + loopFrames;
        m_tail[1] = m_channels[1] + loopFrames;
        render(m_tail, m_blockSize - loopFrames);
        m_framesToEnd.store(0, std::memory_order_relaxed);
        // The loop's own frames are always kept; a silent tail is not.
        if (m_arranger->isSilent() || m_aborted.load(std::memory_order_acquire)) {
            if (m_aborted.load(std::memory_order_acquire))
                return false;
            writeFrames(loopFrames);
            return false;
        }
        m_decayFrames = m_blockSize - loopFrames;
        return writeFrames(m_blockSize);
    }

    if (m_running.load(std::memory_order_acquire)) {
        updateFramesToEnd();
    } else {
        // The decay (or the blocks after a stop or an abort).
        if (m_aborted.load(std::memory_order_acquire) || m_arranger->isSilent())
            return false;
        const int64_t cap = int64_t(MaxDecaySeconds * sampleRate());
        if (m_decayFrames >= cap)
            return false;
        framesToWrite = int(std::min<int64_t>(m_blockSize, cap - m_decayFrames));
        m_decayFrames += framesToWrite;
    }
    return writeFrames(framesToWrite);
}

void BounceDevice::updateFramesToEnd()
{
    // Counted from the frames rendered since the start rather than from the
    // transport position: a preview plays from its own start wherever the
    // position stands. The loop ends before the frame the next pass's first
    // beat lands on, by the clips' own rule: all of its own frames, none
    // that would start a note again.
    m_renderedFrames += m_blockSize;
    const double loopFrames = VEXAClip::landingFrame(m_loopLength, m_conductor->getStreamInfo()->beatsPerSample());
    m_loopFrames.store(loopFrames > 0.0 && loopFrames < 4294967295.0 ? uint32_t(loopFrames) : 0u,
                       std::memory_order_relaxed);
    const double left = loopFrames - double(m_renderedFrames);
    const uint32_t toEnd = left > 0.0 && std::isfinite(left) ? uint32_t(std::min(left, 4294967295.0)) : 0u;
    m_framesToEnd.store(toEnd, std::memory_order_relaxed);
    m_lastBlock = toEnd < uint32_t(m_blockSize);
}

bool BounceDevice::writeFrames(int frames)
{
    if (frames <= 0)
        return true;
    float* out = m_interleaved.data();
    for (int i = 0; i < frames; ++i) {
        *out++ = m_channels[0][i];
        *out++ = m_channels[1][i];
    }
    if (m_writer->write(m_interleaved.data(), 2 * frames)) {
        m_pause.pass(PausePoint::BlockWritten);
        return true;
    }
    // The bounce ends here: nothing more is rendered, and the controller's
    // abort lets the file go and tells why.
    m_failure = failureOf(m_writer.get(), m_outputFile);
    m_running.store(false, std::memory_order_release);
    qWarning().noquote() << "BounceDevice: cannot write" << m_failure;
    m_pause.pass(PausePoint::WriteFailed);
    fire(m_abortTrigger, m_abortOn);
    return false;
}

void BounceDevice::fire(const qel::refptr<Property>& trigger, const State& on)
{
    // The map carries a change made on this thread over to the GUI thread.
    if (trigger && !on.isEmpty())
        m_map->setPropertyState(trigger.get(), on);
}
