// The shared part of the endpoint devices: formats, setters, the attached
// input and the recovery the audio thread asks for.
#include "qelDeviceManager/WASAPI/WASAPIDevice.h"

#include "qelDeviceManager/DeviceLog.h"
#include "qelDeviceManager/WASAPI/WASAPIEnumerator.h"

#include "platform/endpointaudio/EndpointAudio.h"

using namespace endpointaudio;

namespace {

// Holds what render and capture endpoints share: reading the offered formats, changing rate and
// buffer size, attaching an input to an output, and rebuilding a stream that stopped delivering.
// readEndpointFormats() fills the offered sets and resets the current values; the setters check a
// new value against those sets and restart a running stream around the change. The name and the
// sets are guarded by m_formatMutex, while the current values are atomics. The audio thread sees
// the attached input through an atomic raw pointer, so attachInput() publishes the new one before
// it lets go of the old.
constexpr int kWasapiCandidateSizes[] = {32, 64, 128, 256, 512, 1024, 2048};
constexpr int kWasapiCandidateRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

} // namespace

WASAPIDevice::WASAPIDevice(std::shared_ptr<Endpoint> endpoint, WASAPIEnumerator* enumerator)
    : m_endpoint(std::move(endpoint)), m_enumerator(enumerator), m_event(std::make_unique<EndpointEvent>())
{
    // Lets attachInput() retire up to four inputs on the audio thread before the vector has to
    // allocate.
    m_retiredInputs.reserve(4);
}

WASAPIDevice::~WASAPIDevice() = default;

std::string WASAPIDevice::name() const
{
    std::lock_guard<std::mutex> lock(m_formatMutex);
    return m_name;
}

std::vector<int> WASAPIDevice::sampleRates() const
{
    std::lock_guard<std::mutex> lock(m_formatMutex);
    return {m_sampleRates.begin(), m_sampleRates.end()};
}

std::vector<int> WASAPIDevice::bufferSizes() const
{
    std::lock_guard<std::mutex> lock(m_formatMutex);
    return {m_bufferSizes.begin(), m_bufferSizes.end()};
}

bool WASAPIDevice::setSampleRate(int rate) { return change(m_sampleRate, m_sampleRates, rate); }

bool WASAPIDevice::setBufferSize(int frames) { return change(m_bufferSize, m_bufferSizes, frames); }

// A value equal to the current one succeeds without a look at the offered set. The lock ends
// before stop() and start(), so neither runs with m_formatMutex held.
bool WASAPIDevice::change(std::atomic<int>& value, const std::set<int>& offered, int wanted)
{
    if (value.load(std::memory_order_relaxed) == wanted)
        return true;
    {
        std::lock_guard<std::mutex> lock(m_formatMutex);
        if (offered.count(wanted) == 0)
            return false;
    }
    if (isRunning()) {
        stop();
        value.store(wanted, std::memory_order_relaxed);
        start(callback()); // not reported: the value was accepted
    } else {
        value.store(wanted, std::memory_order_relaxed);
    }
    return true;
}

std::vector<std::string> WASAPIDevice::inputChannelNames() const
{
    WASAPIEnumerator* e = m_enumerator.load(std::memory_order_acquire);
    return e ? e->inputDeviceIds() : std::vector<std::string>{};
}

// A name that yields no input device stops and detaches the present input and returns false, so a
// failed choice does not keep the old one.
bool WASAPIDevice::setInputChannel(const std::string& name)
{
    WASAPIEnumerator* e = m_enumerator.load(std::memory_order_acquire);
    if (!e)
        return false;
    // Held from here: a device newly made for an identifier that is no
    // input is released again instead of being left behind.
    qel::refptr<qelDevice> made(e->createDevice(name));
    auto* input = dynamic_cast<WASAPIAudioInDevice*>(made.get());
    if (!input) {
        if (m_input)
            m_input->stop();
        attachInput(nullptr);
        return false;
    }
    qel::refptr<WASAPIAudioInDevice> keep(input);
    // With both sides idle the attachment is enough. If either runs, the output goes through stop
    // and start, so an idle output is also started here when its new input is already running.
    if (!isRunning() && !input->isRunning()) {
        attachInput(keep);
        return true;
    }
    // Stopped first, so that the audio thread never sees the input change
    // under a running output.
    stop();
    attachInput(keep);
    if (!start(callback())) {
        QEL_DEVICE_LOG(qWarning(), "WASAPI") << "setInputChannel() start() failed.";
        return false;
    }
    return true;
}

// With three inputs, 0 to 2 select one, 3 returns false but keeps the attached input, and 4 or -1
// stops and detaches it.
bool WASAPIDevice::setInputChannel(int index)
{
    WASAPIEnumerator* e = m_enumerator.load(std::memory_order_acquire);
    if (!e)
        return false;
    const std::vector<std::string> ids = e->inputDeviceIds();
    if (index < 0 || size_t(index) >= ids.size()) {
        // One past the end means "keep what is attached".
        if (size_t(index) != ids.size() || index < 0) {
            if (m_input)
                m_input->stop();
            attachInput(nullptr);
        }
        return false;
    }
    // Held until the return, so the lookup by name below finds this device already open and gets
    // the same object.
    qel::refptr<qelDevice> made(e->createDevice(ids[size_t(index)]));
    if (!dynamic_cast<WASAPIAudioInDevice*>(made.get())) {
        attachInput(nullptr);
        QEL_DEVICE_LOG(qWarning(), "WASAPI")
            << "setInputChannel() createDevice('" + QString::fromStdString(ids[size_t(index)]) + "') failed.";
        return false;
    }
    return setInputChannel(ids[size_t(index)]);
}

// Reads and clears the flag in one step, so one change is reported to one caller.
bool WASAPIDevice::takeFormatChanged() { return m_formatChanged.exchange(false, std::memory_order_acq_rel); }

bool WASAPIDevice::restart()
{
    qelDeviceCallback* cb = callback();
    return cb && start(cb);
}

bool WASAPIDevice::recover()
{
    // The stream is let go first: a card that allows one stream at a time
    // could not otherwise be asked for its formats by its own device.
    stopClient();
    m_client.reset();
    if (!initFromDevice())
        return false;
    const bool started = start(callback());
    // Raised even when the start failed, because the device has been initialised anew by then and
    // its formats may differ.
    m_formatChanged.store(true, std::memory_order_release);
    return started;
}

WaitOutcome WASAPIDevice::waitForPeriod(std::chrono::milliseconds timeout)
{
    if (m_client)
        return m_client->waitForPeriod(*m_event, timeout);
    // Without a client there is no stream to wait on. The event alone then paces the audio thread,
    // whose time-out leads to another recover().
    return m_event->wait(timeout) ? WaitOutcome::Signalled : WaitOutcome::TimedOut;
}

void WASAPIDevice::setName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_formatMutex);
    m_name = name;
}

void WASAPIDevice::detachEnumerator(WASAPIEnumerator* enumerator)
{
    // Clears the pointer only if it still names the enumerator that is going away.
    m_enumerator.compare_exchange_strong(enumerator, nullptr, std::memory_order_acq_rel);
}

bool WASAPIDevice::checkError(Result result)
{
    if (succeeded(result))
        return true;
    QEL_DEVICE_LOG(qWarning(), "WASAPI") << "Error:" << QString::fromStdString(resultName(result));
    return false;
}

// Length of a block in units of 100 ns, cut to a whole number: 256 frames at 48000 Hz give 53333.
// The 32-bit step holds up to about 214 seconds.
int64_t WASAPIDevice::duration(int frames, int rate)
{
    if (rate <= 0)
        return 0;
    return int64_t(int32_t(double(frames) / double(rate) * 10000000.0));
}

std::unique_ptr<AudioClient> WASAPIDevice::activate()
{
    Result r = Result::Unexpected;
    std::unique_ptr<AudioClient> client = m_endpoint->activate(r);
    if (!checkError(r))
        return nullptr;
    return client;
}

// Apart from the name, nothing is changed until all queries have succeeded, so a failure leaves
// the former formats in place. A null `what` silences the messages made here, though checkError()
// still logs.
bool WASAPIDevice::readEndpointFormats(bool probeRates, const char* what)
{
    const std::string friendly = m_endpoint->friendlyName();
    setName(friendly);
    std::unique_ptr<AudioClient> client = activate();
    if (!client) {
        if (what)
            QEL_DEVICE_LOG(qWarning(), "WASAPI") << what << "client activation failed";
        return false;
    }
    MixFormat mix;
    if (!checkError(client->getMixFormat(mix)) || mix.channels <= 0 || mix.sampleRate <= 0) {
        if (what)
            QEL_DEVICE_LOG(qWarning(), "WASAPI") << what << "GetMixFormat failed";
        return false;
    }
    int64_t defaultPeriod = 0, minimumPeriod = 0;
    if (!checkError(client->getDevicePeriod(defaultPeriod, minimumPeriod))) {
        if (what)
            QEL_DEVICE_LOG(qWarning(), "WASAPI") << what << "GetDevicePeriod failed";
        return false;
    }
    std::set<int> rates{mix.sampleRate};
    if (probeRates) {
        for (int rate : kWasapiCandidateRates) {
            MixFormat f = mix;
            f.sampleRate = rate;
            // Exclusive mode is asked first. If it rejects the format, shared mode may accept the
            // rate or name its closest match, whose rate is then offered instead. Other results
            // add nothing.
            const Result exclusive = client->isFormatSupported(ShareMode::Exclusive, f, nullptr);
            if (exclusive == Result::Ok) {
                rates.insert(rate);
            } else if (exclusive == Result::UnsupportedFormat) {
                MixFormat closest;
                const Result shared = client->isFormatSupported(ShareMode::Shared, f, &closest);
                if (shared == Result::Ok)
                    rates.insert(rate);
                else if (shared == Result::False)
                    rates.insert(closest.sampleRate);
            }
        }
    }
    std::set<int> sizes;
    // Sizes shorter than the minimum period are left out. With a minimum of 30000 units at 48000
    // Hz, 128 frames (26666) drop out and 256 (53333) stay.
    for (int frames : kWasapiCandidateSizes)
        if (duration(frames, mix.sampleRate) >= minimumPeriod)
            sizes.insert(frames);
    const int defaultSize = int(double(defaultPeriod) * 0.0000001 * mix.sampleRate);
    // The default period need not match a candidate size, so it is added to keep the current size
    // among the offered ones.
    sizes.insert(defaultSize);
    {
        std::lock_guard<std::mutex> lock(m_formatMutex);
        m_sampleRates = std::move(rates);
        m_bufferSizes = std::move(sizes);
    }
    m_channels.store(mix.channels, std::memory_order_relaxed);
    // A rate or size chosen earlier is replaced here by the endpoint's own defaults.
    m_sampleRate.store(mix.sampleRate, std::memory_order_relaxed);
    m_bufferSize.store(defaultSize, std::memory_order_relaxed);
    return true;
}

void WASAPIDevice::attachInput(qel::refptr<WASAPIAudioInDevice> input)
{
    // Published before the wait below, so a cycle that begins afterwards picks up the new input.
    m_inputForThread.store(input.get(), std::memory_order_release);
    if (onAudioThread()) {
        // The audio thread cannot wait for itself, and its current cycle may still be using the
        // old input. The reference is therefore parked and dropped by a later call from another
        // thread.
        if (m_input)
            m_retiredInputs.push_back(std::move(m_input));
        m_input = std::move(input);
        return;
    }
    // After this wait, the cycle that could have loaded the old pointer is over and its reference
    // can go.
    if (WASAPIEnumerator* e = m_enumerator.load(std::memory_order_acquire))
        e->waitForAudioThread();
    m_input = std::move(input);
    m_retiredInputs.clear();
}

void WASAPIDevice::runningChanged()
{
    WASAPIEnumerator* e = m_enumerator.load(std::memory_order_acquire);
    // A stop and start made by recover() on the audio thread must not alter which output that
    // thread is serving.
    if (e && !e->onAudioThread())
        e->runningChanged();
}

bool WASAPIDevice::onAudioThread() const
{
    WASAPIEnumerator* e = m_enumerator.load(std::memory_order_acquire);
    return e && e->onAudioThread();
}
