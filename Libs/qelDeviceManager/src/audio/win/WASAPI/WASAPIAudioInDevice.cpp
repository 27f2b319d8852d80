// The capture endpoint device: the rates it offers, its start with the
// exclusive, aligned and shared attempts, and the packets the audio thread
// reads from it.
#include "qelDeviceManager/WASAPI/WASAPIDevice.h"

#include "qelDeviceManager/DeviceLog.h"
#include "qelDeviceManager/WASAPI/WASAPIEnumerator.h"

#include "platform/endpointaudio/EndpointAudio.h"

using namespace endpointaudio;

WASAPIAudioInDevice::WASAPIAudioInDevice(std::shared_ptr<Endpoint> endpoint, WASAPIEnumerator* enumerator)
    : WASAPIDevice(std::move(endpoint), enumerator)
{
    // The result is not checked here; a failed read does not stop the construction.
    initFromDevice();
}

WASAPIAudioInDevice::~WASAPIAudioInDevice()
{
    if (isRunning())
        stop();
    if (WASAPIEnumerator* e = m_enumerator.load(std::memory_order_acquire))
        e->unregisterDevice(this);
    // stop() does nothing on a device that is not running, yet a start that failed half way may
    // have left a client, so it is stopped and dropped here as well.
    stopClient();
    m_client.reset();
}

bool WASAPIAudioInDevice::initFromDevice() { return readEndpointFormats(true, "AudioIn->initFromDevice()"); }

bool WASAPIAudioInDevice::start(qelDeviceCallback* callback)
{
    // A start from the GUI thread on a running stream would replace the
    // client under the audio thread: stop it properly first.
    if (isRunning() && !onAudioThread())
        stop();
    m_callback.store(callback, std::memory_order_release);
    // Without an event handle the stream could not signal its packets, so nothing is activated.
    if (!callback || !m_event)
        return false;
    m_client = activate();
    if (!m_client)
        return false;
    int64_t defaultPeriod = 0, minimumPeriod = 0;
    checkError(m_client->getDevicePeriod(defaultPeriod, minimumPeriod));
    MixFormat format;
    if (!checkError(m_client->getMixFormat(format)))
        return false;
    // The mix format supplies the layout, but the rate is the one chosen for this device.
    format.sampleRate = sampleRate();
    int64_t d = duration(bufferSize(), format.sampleRate);

    // This answer is only logged, and a plain unsupported format not even that; the initialize()
    // call below decides.
    const Result supported = m_client->isFormatSupported(ShareMode::Exclusive, format, nullptr);
    if (!succeeded(supported) && supported != Result::UnsupportedFormat)
        QEL_DEVICE_LOG(qWarning(), "WASAPI")
            << "WASAPI: IsFormatSupported failed with code " + QString::number(int32_t(supported), 16);

    const Result exclusive = m_client->initialize(ShareMode::Exclusive, d, d, format);
    if (!succeeded(exclusive)) {
        // The endpoint wants another buffer length. After this error getBufferSize() gives the
        // next aligned frame count, and WASAPI requires a new client for the second attempt, with
        // the duration worked out again from that count.
        if (exclusive == Result::BufferSizeNotAligned) {
            uint32_t aligned = 0;
            if (m_client->getBufferSize(aligned) != Result::Ok) {
                QEL_DEVICE_LOG(qWarning(), "WASAPI") << "Failed to get aligned buffer size!";
                return false;
            }
            m_bufferSize.store(int(aligned), std::memory_order_relaxed);
            m_client = activate();
            if (!m_client) {
                QEL_DEVICE_LOG(qWarning(), "WASAPI") << "AudioIn->start() _device->Activate() FAILED.";
                return false;
            }
            d = duration(int(aligned), format.sampleRate);
            if (!checkError(m_client->initialize(ShareMode::Exclusive, d, d, format))) {
                QEL_DEVICE_LOG(qWarning(), "WASAPI")
                    << "AudioIn->start() reinit of _audioClient->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE) FAILED.";
                return false;
            }
        } else {
            MixFormat closest;
            // False means the shared mode offers a near match instead. It is taken only if its
            // rate equals the chosen one, as the samples are not resampled here; other
            // differences, such as the channel count, are accepted.
            if (m_client->isFormatSupported(ShareMode::Shared, format, &closest) == Result::False) {
                if (closest.sampleRate != sampleRate()) {
                    QEL_DEVICE_LOG(qWarning(), "WASAPI") << "AudioIn->start() sample rates do not match - exiting...";
                    return false;
                }
                format = closest;
                d = duration(bufferSize(), format.sampleRate);
            }
            if (!checkError(m_client->initialize(ShareMode::Shared, d, d, format))) {
                QEL_DEVICE_LOG(qWarning(), "WASAPI")
                    << "AudioIn->start() _audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED) FAILED.";
                return false;
            }
        }
    }
    // Taken from the format finally used, which may be the near match; read() separates the
    // channels by this count.
    m_streamChannels.store(format.channels, std::memory_order_relaxed);
    if (!checkError(m_client->setEventHandle(m_event.get()))) {
        QEL_DEVICE_LOG(qWarning(), "WASAPI") << "AudioIn->start() setEventHandle() FAILED.";
        return false;
    }
    const bool running = startClient();
    m_running.store(running);
    runningChanged();
    return running;
}

void WASAPIAudioInDevice::stop()
{
    if (!isRunning())
        return;
    // The flag goes down first so that read() refuses further packets. The client is dropped only
    // after the wait, since the audio thread may still be using it.
    m_running.store(false);
    if (WASAPIEnumerator* e = m_enumerator.load(std::memory_order_acquire))
        e->waitForAudioThread();
    // A restartStream() that was under way on the audio thread may have set the flag again during
    // the wait.
    m_running.store(false);
    stopClient();
    m_client.reset();
    runningChanged();
}

// Builds a new client with the callback already stored. Called on the audio thread, start() skips
// its own stop() and so does not wait for the thread it runs on.
bool WASAPIAudioInDevice::restartStream()
{
    stopClient();
    m_client.reset();
    if (start(callback()))
        return true;
    // Stays marked running, so that the audio thread tries again later.
    m_running.store(true);
    return false;
}

bool WASAPIAudioInDevice::startClient()
{
    // The capture service has to be obtained before the stream starts, as read() takes its packets
    // through it.
    if (!m_client || !checkError(m_client->getService(DataFlow::Capture)))
        return false;
    return checkError(m_client->start());
}

void WASAPIAudioInDevice::stopClient()
{
    if (m_client)
        m_client->stop();
}

// Reads at most one packet. True with frames unchanged means that nothing was waiting, so the
// caller must set frames beforehand; false means the device is stopped or a call failed.
bool WASAPIAudioInDevice::read(WASAPIChannelBuffer& buffer, int& frames)
{
    if (!isRunning() || !m_client)
        return false;
    uint32_t waiting = 0;
    if (!succeeded(m_client->getNextPacketSize(waiting)))
        return false;
    if (waiting == 0)
        return true;
    float* data = nullptr;
    uint32_t count = 0;
    bool silent = false;
    if (!succeeded(m_client->getCaptureBuffer(&data, count, silent)))
        return false;
    const int channels = m_streamChannels.load(std::memory_order_relaxed);
    buffer.ensure(channels, int(count));
    for (int ch = 0; ch < channels; ++ch) {
        float* out = buffer.channels()[ch];
        // Splits interleaved samples into channels: with 2 channels, frame 3 of channel 1 comes
        // from data[7]. A packet marked silent is written as zeros and its data is not read.
        for (uint32_t j = 0; j < count; ++j)
            out[j] = silent ? 0.0f : data[uint32_t(ch) + j * uint32_t(channels)];
    }
    // The packet goes back only after it has been copied, as its memory belongs to the endpoint
    // until then.
    if (!succeeded(m_client->releaseCaptureBuffer(count)))
        return false;
    frames = int(count);
    return true;
}
