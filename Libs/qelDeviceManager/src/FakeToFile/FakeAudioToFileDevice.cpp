#include "qelDeviceManager/FakeToFile/FakeAudioToFileDevice.h"

#include "qelDeviceManager/DeviceLog.h"
#include "qelDeviceManager/FakeToFile/FakeDevicePacer.h"
#include "qelDeviceManager/qelDeviceCallback.h"

#include "FakeFileSink.h"

#include <algorithm>

namespace {

constexpr int kDefaultSampleRate = 44100;
constexpr int kDefaultBufferSize = 512;

} // namespace

FakeAudioToFileDevice::FakeAudioToFileDevice(qelDeviceManager* manager, const QString& path)
    : m_sampleRates{11025, 22050, 44100, 48000, 96000, 128000},
      m_bufferSizes{1, 32, 64, 128, 256, 512, 1024, 2048, 4096},
      m_sampleRate(kDefaultSampleRate),
      m_bufferSize(kDefaultBufferSize),
      m_sink(std::make_unique<FakeFileSink>(path)),
      m_pacer(std::make_unique<RealTimeBlockPacer>())
{
    QEL_DEVICE_LOG(qDebug(), "FakeDevice") << "Filename:" << path;
}

FakeAudioToFileDevice::~FakeAudioToFileDevice()
{
    stop();
}

std::string FakeAudioToFileDevice::name() const
{
    return "Fake";
}

std::vector<int> FakeAudioToFileDevice::sampleRates() const
{
    return m_sampleRates;
}

std::vector<int> FakeAudioToFileDevice::bufferSizes() const
{
    return m_bufferSizes;
}

bool FakeAudioToFileDevice::setSampleRate(int rate)
{
    return change(m_sampleRate, m_sampleRates, rate);
}

bool FakeAudioToFileDevice::setBufferSize(int frames)
{
    return change(m_bufferSize, m_bufferSizes, frames);
}

bool FakeAudioToFileDevice::change(std::atomic<int>& value, const std::vector<int>& offered, int wanted)
{
    if (std::find(offered.begin(), offered.end(), wanted) == offered.end())
        return false;
    // The host sets a device's own value again whenever it rebuilds its
    // format lists; restarting then would truncate the recording.
    if (value.load(std::memory_order_relaxed) == wanted)
        return true;
    if (!m_callback) {
        value.store(wanted, std::memory_order_relaxed);
        return true;
    }
    // A device that has been started follows the change at once, with a new
    // recording in the new format; its own start reports a failure.
    stop();
    value.store(wanted, std::memory_order_relaxed);
    start(m_callback);
    return true;
}

bool FakeAudioToFileDevice::start(qelDeviceCallback* callback)
{
    m_callback = callback;
    QEL_DEVICE_LOG(qDebug(), "FakeDevice");
    if (!callback || isRunning())
        return false;
    const int rate = sampleRate();
    const int frames = bufferSize();
    QString reason;
    if (!m_sink->canWrite(&reason)) {
        QEL_DEVICE_LOG(qWarning(), "FakeDevice") << "Couldn't open file" << reason;
        return false;
    }
    m_openFailed = false;
    m_writeFailed = false;
    m_left.assign(size_t(frames), 0.0f);
    m_right.assign(size_t(frames), 0.0f);
    m_pacer->runStarts(rate, frames);
    // Everything above happens before the thread exists, so the thread's
    // creation publishes it to the writer.
    m_keeperEnds = false;
    m_keeperUpdateNow = false;
    const int run = m_runGeneration.load(std::memory_order_relaxed);
    m_writer = std::thread([this, run, callback, frames] { runWriter(run, callback, frames); });
    m_keeper = std::thread([this] { runHeaderKeeper(); });
    return true;
}

bool FakeAudioToFileDevice::restart()
{
    return m_callback ? start(m_callback) : false;
}

void FakeAudioToFileDevice::stop()
{
    if (!isRunning())
        return;
    // Release: pairs with the writer's acquire load after each wait.
    m_runGeneration.fetch_add(1, std::memory_order_release);
    m_pacer->stopRequested();
    m_pause.pass(PausePoint::StopJoining);
    m_writer.join();
    {
        std::lock_guard<std::mutex> lock(m_keeperMutex);
        m_keeperEnds = true;
    }
    m_keeperWake.notify_all();
    m_pause.pass(PausePoint::KeeperJoining);
    m_keeper.join();
    // The joins order every append and every update of the keeper's before
    // the header is completed. A run that kept no block never opened the
    // file.
    // A failed write was told when it happened; its file is complete up to
    // the blocks written before it.
    if (m_sink->isOpen() && !m_sink->close() && !m_writeFailed)
        QEL_DEVICE_LOG(qWarning(), "FakeDevice") << "Couldn't complete file" << m_sink->errorString();
}

std::string FakeAudioToFileDevice::takeFailure()
{
    std::lock_guard<std::mutex> lock(m_failureMutex);
    std::string failure;
    failure.swap(m_failure);
    return failure;
}

void FakeAudioToFileDevice::recordingFailed(const QString& failure)
{
    const QString text = m_openFailed
        ? QStringLiteral("The file output could not open %1: %2. Nothing was recorded.")
        : QStringLiteral("The file output could not write %1: %2. The recording ended there.");
    const QString told = text.arg(m_sink->path(), failure);
    QEL_DEVICE_LOG(qWarning(), "FakeDevice") << told;
    {
        std::lock_guard<std::mutex> lock(m_failureMutex);
        m_failure = told.toStdString();
    }
    if (m_openFailed)
        return;
    // The header catches up with the blocks in the file now, not at the
    // keeper's next interval.
    {
        std::lock_guard<std::mutex> lock(m_keeperMutex);
        m_keeperUpdateNow = true;
    }
    m_keeperWake.notify_all();
}

void FakeAudioToFileDevice::markBlock(BlockUse use)
{
    m_blockMarked = true;
    if (use == BlockUse::Performance)
        m_blockPerforms = true;
}

void FakeAudioToFileDevice::runWriter(int run, qelDeviceCallback* callback, int frames)
{
    float* outputs[2] = {m_left.data(), m_right.data()};
    const auto running = [this, run] { return m_runGeneration.load(std::memory_order_acquire) == run; };
    while (running()) {
        m_pacer->waitForNextBlock();
        if (!running())
            break;
        m_blockMarked = false;
        m_blockPerforms = false;
        callback->process(this, 0, nullptr, 2, outputs, frames);
        m_pause.pass(PausePoint::BlockRendered);
        // Not kept: the performance ended (the song stopped), or none began.
        if (m_blockMarked && !m_blockPerforms)
            continue;
        // The recording begins with its first kept block. A file that cannot
        // be opened is not tried again in this run.
        if (m_openFailed || m_writeFailed)
            continue;
        if (!m_sink->isOpen() && !m_sink->open(sampleRate(), frames)) {
            m_openFailed = true;
            recordingFailed(m_sink->failure());
            continue;
        }
        // A failed write ends the recording: it is not retried (the sink
        // refuses every later one).
        if (!m_sink->append(m_left.data(), m_right.data(), frames)) {
            m_writeFailed = true;
            m_pause.pass(PausePoint::WriteFailed);
            recordingFailed(m_sink->failure());
        }
    }
}

void FakeAudioToFileDevice::runHeaderKeeper()
{
    std::unique_lock<std::mutex> lock(m_keeperMutex);
    bool warned = false;
    for (;;) {
        m_keeperWake.wait_for(lock, kHeaderInterval, [this] { return m_keeperEnds || m_keeperUpdateNow; });
        if (m_keeperEnds) {
            m_sink->releaseHeader();
            return;
        }
        m_keeperUpdateNow = false;
        lock.unlock();
        const int64_t bytes = m_sink->takeWrittenBytes();
        m_pause.pass(PausePoint::SizesTaken);
        if (!m_sink->writeSizes(bytes) && !warned) {
            QEL_DEVICE_LOG(qWarning(), "FakeDevice") << "Couldn't bring the header up to date" << m_sink->path();
            warned = true;
        }
        lock.lock();
    }
}

QString FakeAudioToFileDevice::filePath() const
{
    return m_sink->path();
}

bool FakeAudioToFileDevice::setPacer(std::unique_ptr<FakeDevicePacer> pacer)
{
    if (!pacer || isRunning())
        return false;
    m_pacer = std::move(pacer);
    return true;
}
