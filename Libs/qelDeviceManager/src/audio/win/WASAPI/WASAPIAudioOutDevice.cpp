// The render endpoint device: start with its format fallbacks, the input it
// imposes its format on, and the block the audio thread hands it.
#include "qelDeviceManager/WASAPI/WASAPIDevice.h"

#include "qelDeviceManager/DeviceLog.h"
#include "qelDeviceManager/WASAPI/WASAPIEnumerator.h"

#include "platform/endpointaudio/EndpointAudio.h"

using namespace endpointaudio;

WASAPIAudioOutDevice::WASAPIAudioOutDevice(std::shared_ptr<Endpoint> endpoint, WASAPIEnumerator* enumerator)
    : WASAPIDevice(std::move(endpoint), enumerator)
{
    initFromDevice(); // a device whose endpoint cannot be read offers nothing and does not start
}

WASAPIAudioOutDevice::~WASAPIAudioOutDevice()
{
    if (isRunning())
        stop();
    if (WASAPIEnumerator* e = m_enumerator.load(std::memory_order_acquire))
        e->unregisterDevice(this);
    // Catches a client left by a failed start, which stop() passes over because the device is not
    // running.
    stopClient();
    m_client.reset();
    setInputError({});
    // The published pointer is cleared before m_input lets go of the device, so it does not point
    // at a destroyed input.
    m_inputForThread.store(nullptr, std::memory_order_release);
    m_input.reset();
    m_retiredInputs.clear();
}

int WASAPIAudioOutDevice::numInputChannels() const
{
    WASAPIAudioInDevice* input = attachedInput();
    return input ? input->numInputChannels() : 0;
}

std::string WASAPIAudioOutDevice::inputChannelError() const
{
    // The text is copied under the lock that setInputError() also takes, so a reader does not see
    // it half written.
    std::lock_guard<std::mutex> lock(m_formatMutex);
    return m_inputError;
}

void WASAPIAudioOutDevice::setInputError(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_formatMutex);
    m_inputError = text;
}

bool WASAPIAudioOutDevice::initFromDevice() { return readEndpointFormats(false, nullptr); }

bool WASAPIAudioOutDevice::start(qelDeviceCallback* callback)
{
    // A start from the GUI thread on a running stream would replace the
    // client under the audio thread: stop it properly first.
    if (isRunning() && !onAudioThread())
        stop();
    // An error from an earlier start must not outlast it; the steps below set a new one if the
    // input fails again.
    setInputError({});
    m_callback.store(callback, std::memory_order_release);
    if (!callback || !m_event)
        return false;
    m_client = activate();
    if (!m_client)
        return false;
    int64_t defaultPeriod = 0, minimumPeriod = 0;
    checkError(m_client->getDevicePeriod(defaultPeriod, minimumPeriod));
    MixFormat format;
    // Without a mix format there is nothing to initialise the stream with.
    if (!checkError(m_client->getMixFormat(format)))
        return false;
    const int mixRate = format.sampleRate;
    format.sampleRate = sampleRate();
    MixFormat closest;
    const bool exclusiveOk = m_client->isFormatSupported(ShareMode::Exclusive, format, nullptr) == Result::Ok;
    const bool sharedOk = m_client->isFormatSupported(ShareMode::Shared, format, &closest) == Result::Ok;
    // If neither mode takes the chosen rate as it is, the endpoint's own mix rate replaces it and
    // becomes the only one offered. With 96000 chosen and a mix rate of 48000, the stream runs at
    // 48000 and sampleRate() reports that.
    if (!exclusiveOk && !sharedOk) {
        format.sampleRate = mixRate;
        m_sampleRate.store(mixRate, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(m_formatMutex);
        m_sampleRates = {mixRate};
    }

    const int64_t d = duration(bufferSize(), format.sampleRate);
    // Shared mode is tried only when the exclusive attempt fails, and start() gives up only when
    // both do.
    if (!checkError(m_client->initialize(ShareMode::Exclusive, d, d, format))
        && !checkError(m_client->initialize(ShareMode::Shared, d, d, format))) {
        QEL_DEVICE_LOG(qWarning(), "WASAPI") << "AudioOut->start() _audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED) FAILED.";
        return false;
    }
    m_streamChannels.store(format.channels, std::memory_order_relaxed);
    // Done before either stream starts, and with the rate finally used, so that input and output
    // deliver blocks of the same rate and size. A failure detaches the input but does not end this
    // start.
    imposeFormatOnInput(format.sampleRate);

    if (!checkError(m_client->setEventHandle(m_event.get())))
        return false;
    const bool running = startClient();
    m_running.store(running);
    // The input starts only once the output runs. If it fails, it is detached and the reason kept
    // for inputChannelError(), while the output plays on alone.
    if (running && m_input) {
        if (m_input->start(callback)) {
            setInputError({});
        } else {
            QEL_DEVICE_LOG(qWarning(), "WASAPI") << "AudioOut->start() _inputChannel->start() FAILED";
            attachInput(nullptr);
            setInputError("Failed to start device.");
        }
    }
    runningChanged();
    return running;
}

// Returns true if there is no input or it took both values. Otherwise the input is stopped and
// detached, and the first setting that failed becomes the error text.
bool WASAPIAudioOutDevice::imposeFormatOnInput(int rate)
{
    if (!m_input)
        return true;
    std::string error;
    if (!m_input->setSampleRate(rate))
        error = "Unable to set required sample rate for input channel.";
    else if (!m_input->setBufferSize(bufferSize()))
        error = "Unable to set required buffer size for input channel.";
    if (error.empty())
        return true;
    m_input->stop();
    attachInput(nullptr);
    setInputError(error);
    return false;
}

void WASAPIAudioOutDevice::stop()
{
    if (!isRunning())
        return;
    // Lowered before the wait, so that the audio thread's calls turn away; the client and the
    // input are touched only afterwards.
    m_running.store(false);
    runningChanged();
    if (WASAPIEnumerator* e = m_enumerator.load(std::memory_order_acquire))
        e->waitForAudioThread();
    // A recovery that was under way may have started the stream again.
    m_running.store(false);
    if (m_input)
        m_input->stop();
    stopClient();
    m_client.reset();
    // Inputs detached earlier are kept while on the audio thread and destroyed by a later stop()
    // from another thread or by the destructor.
    if (!onAudioThread())
        m_retiredInputs.clear();
}

bool WASAPIAudioOutDevice::startClient()
{
    if (!m_client || !checkError(m_client->getService(DataFlow::Render)))
        return false;
    return checkError(m_client->start());
}

void WASAPIAudioOutDevice::stopClient()
{
    if (m_client)
        m_client->stop();
}

// Free space is the buffer size less the frames still queued: 960 with 480 queued leaves 480. A
// stopped device and a failed query both give 0.
int WASAPIAudioOutDevice::framesAvailable()
{
    if (!isRunning() || !m_client)
        return 0;
    uint32_t size = 0, padding = 0;
    if (!succeeded(m_client->getBufferSize(size)) || !succeeded(m_client->getCurrentPadding(padding)))
        return 0;
    // The comparison comes first because both values are unsigned, and a larger padding would wrap
    // to a huge count.
    return padding < size ? int(size - padding) : 0;
}

bool WASAPIAudioOutDevice::audioRenderThread(float** channels, int frames)
{
    if (!isRunning() || !m_client)
        return false;
    uint32_t size = 0, padding = 0;
    if (!checkError(m_client->getBufferSize(size)) || !checkError(m_client->getCurrentPadding(padding)))
        return false;
    if (size == padding) {
        QEL_DEVICE_LOG(qWarning(), "WASAPI") << "Got 0 sized buffer ?!";
        return false;
    }
    // A block is written whole or not at all; if it does not fit, nothing is queued and the caller
    // gets false.
    if (size - padding < uint32_t(frames)) {
        QEL_DEVICE_LOG(qWarning(), "WASAPI") << "Lack of buffer space";
        return false;
    }
    float* data = nullptr;
    if (!checkError(m_client->getRenderBuffer(uint32_t(frames), &data)))
        return false;
    const int streamChannels = m_streamChannels.load(std::memory_order_relaxed);
    const int given = numOutputChannels();
    for (int ch = 0; ch < streamChannels; ++ch) {
        // Stream channels without a source are filled with silence: with 8 stream channels and 2
        // given, channels 2 to 7 get zeros. Leaving them out would play whatever the buffer held.
        const float* source = ch < given ? channels[ch] : nullptr;
        for (int j = 0; j < frames; ++j)
            data[ch + j * streamChannels] = source ? source[j] : 0.0f;
    }
    // Only this call queues the frames for playback, so its result decides whether the block
    // counts as delivered.
    return checkError(m_client->releaseRenderBuffer(uint32_t(frames)));
}
