// Listing and opening endpoints, and the audio thread that serves the first
// running output.
#include "qelDeviceManager/WASAPI/WASAPIEnumerator.h"

#include "WASAPIInputFifo.h"

#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/DeviceLog.h"
#include "qelDeviceManager/WASAPI/WASAPIDevice.h"
#include "qelDeviceManager/qelDeviceCallback.h"

#include "platform/endpointaudio/EndpointAudio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sched.h>

using namespace endpointaudio;

namespace {

/// Four hex digits at `pos`; 0 when they are missing or not all hex.
unsigned wasapiHexField(const std::string& text, size_t pos)
{
    // A field that ends exactly at the end of the text is still complete.
    if (pos + 4 > text.size())
        return 0;
    unsigned value = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return 0;
        // Shifts the earlier digits up by one hex place: "1a2b" becomes 0x1a2b, or 6699. Four
        // digits reach 65535 at most.
        value = value * 16 + digit;
    }
    return value;
}

bool wasapiStartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

// Grows each dimension separately and never shrinks: 2 by 2048 asked for 6 by 480 becomes 6 by
// 2048. Growth zeroes the samples and moves the storage, so pointers obtained earlier are no
// longer valid.
void WASAPIChannelBuffer::ensure(int channels, int frames)
{
    if (channelCount >= channels && frameCapacity >= frames)
        return;
    channelCount = std::max(channels, channelCount);
    frameCapacity = std::max(frames, frameCapacity);
    storage.assign(size_t(channelCount), std::vector<float>(size_t(frameCapacity), 0.0f));
    pointers.resize(size_t(channelCount));
    for (size_t i = 0; i < storage.size(); ++i)
        pointers[i] = storage[i].data();
}

WASAPIEnumerator::WASAPIEnumerator(qelDeviceManager* manager, std::shared_ptr<EndpointApi> api,
                                   std::chrono::milliseconds waitTimeout)
    : EndpointEnumerator(manager), m_api(std::move(api)), m_waitTimeout(waitTimeout),
      m_inputFifo(std::make_unique<WASAPIInputFifo>())
{
    // Sized before the thread starts, so that up to two channels of 2048 frames need no allocation
    // in these buffers during a cycle.
    m_inputBuffer.ensure(2, 2048);
    m_outputBuffer.ensure(2, 2048);
    m_callbackInput.ensure(2, 2048);
    if (m_api)
        enumerateDevices();
    // Comes last because the thread uses the buffers and the queue set up above.
    startAudioThread();
}

WASAPIEnumerator::~WASAPIEnumerator()
{
    if (m_thread.joinable()) {
        // Raised before the wake-up; otherwise the thread could wake, find its key still current
        // and go back to waiting.
        m_generation.fetch_add(1);
        // Wakes the cycle that waits, so the thread ends within it.
        if (WASAPIAudioOutDevice* busy = m_busy.load())
            busy->event()->set();
        m_thread.join();
    }
    // The devices may outlive this object. They are detached after the join, when no cycle can use
    // them any more, and are not deleted here.
    for (auto& entry : m_openDevices)
        entry.second->detachEnumerator(this);
    m_openDevices.clear();
}

// Turns an adapter identifier containing "usb" and "vid_1a2b&pid_3c4d" into
// "&DEVICEID&USB&1a2b:3c4d". Without a USB marker or both numbers the result is empty.
std::string WASAPIEnumerator::usbSuffix(const std::string& adapterId)
{
    if (adapterId.find("usb") == std::string::npos)
        return {};
    const size_t v = adapterId.find("vid_");
    if (v == std::string::npos)
        return {};
    const unsigned vendor = wasapiHexField(adapterId, v + 4);
    // The product digits start 13 characters after "vid_" begins: 4 for that marker, 4 vendor
    // digits and 5 for "&pid_".
    const unsigned product = wasapiHexField(adapterId, v + 13);
    if (vendor == 0 || product == 0)
        return {};
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "&DEVICEID&USB&%04x:%04x", vendor, product);
    return suffix;
}

std::string WASAPIEnumerator::shortName(const std::string& friendlyName, const std::string& adapterName)
{
    const size_t p = friendlyName.find(adapterName);
    // The two characters before the adapter's name are the blank and the opening bracket. In
    // "Speakers (USB Audio)" the adapter "USB Audio" is found at 10, which leaves the first 8
    // characters, "Speakers".
    if (p != std::string::npos && p >= 2)
        return friendlyName.substr(0, p - 2);
    return friendlyName;
}

// Listing and default lookup both build identifiers here, which is what lets createDevice() find
// the default endpoint in m_endpoints. If the adapter cannot be read, the identifier is still
// returned, just without the USB part.
std::string WASAPIEnumerator::identifierOf(const Endpoint& endpoint, const char* failureWarning)
{
    std::string id = (endpoint.flow() == DataFlow::Render ? qelDeviceIds::WASAPIOut : qelDeviceIds::WASAPIIn)
                     + endpoint.friendlyName();
    std::string adapterId;
    const Result r = endpoint.adapterId(adapterId);
    if (!succeeded(r)) {
        if (failureWarning)
            QEL_DEVICE_LOG(qWarning(), "WASAPIEnum") << failureWarning + QString::number(int32_t(r));
        else
            QEL_DEVICE_LOG(qDebug(), "WASAPIEnum") << "Failed" << int32_t(r);
        return id;
    }
    return id + usbSuffix(adapterId);
}

void WASAPIEnumerator::enumerateDevices()
{
    if (!m_api)
        return;
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    const Result r = m_api->enumerate(endpoints);
    // Emptied before the result is checked, so a failed enumeration leaves no stale endpoints to
    // open.
    m_endpoints.clear();
    if (!succeeded(r))
        return;
    for (const auto& endpoint : endpoints)
        m_endpoints[identifierOf(*endpoint, nullptr)] = endpoint; // a later namesake replaces an earlier one
}

std::vector<std::string> WASAPIEnumerator::deviceIds()
{
    std::vector<std::string> ids{qelDeviceIds::AudioDefault};
    enumerateDevices();
    for (const auto& entry : m_endpoints)
        if (!wasapiStartsWith(entry.first, "Audio::In::"))
            ids.push_back(entry.first);
    // The default entry alone means that no output was found, so the list is returned empty.
    if (ids.size() < 2)
        ids.clear();
    return ids;
}

// Uses the endpoints of the last enumeration and does not refresh them, unlike deviceIds().
std::vector<std::string> WASAPIEnumerator::inputDeviceIds()
{
    std::vector<std::string> ids;
    for (const auto& entry : m_endpoints)
        if (entry.first.find("Audio::In::") != std::string::npos)
            ids.push_back(entry.first);
    return ids;
}

std::string WASAPIEnumerator::getDefaultDeviceName()
{
    std::shared_ptr<Endpoint> endpoint;
    if (!m_api || !succeeded(m_api->defaultRenderEndpoint(endpoint)) || !endpoint) {
        QEL_DEVICE_LOG(qWarning(), "WASAPIEnum") << "Enumerator->getDefaultDeviceName() FAILED to pick default device.";
        return {};
    }
    return identifierOf(*endpoint,
                        "Enumerator->getDefaultDeviceName() AudioAdapterIdFromEndpoint() Failed with code ");
}

// Gives one device per identifier: a second request returns the object already open. Only
// endpoints from the last enumeration can be opened. The map keeps a plain pointer, so the caller
// has to hold the reference.
qelDevice* WASAPIEnumerator::createDevice(const std::string& requested)
{
    std::string id = requested;
    const bool asDefault = id == qelDeviceIds::AudioDefault;
    if (asDefault)
        id = getDefaultDeviceName();
    const bool output = wasapiStartsWith(id, qelDeviceIds::WASAPIOut);
    if (!output && !wasapiStartsWith(id, qelDeviceIds::WASAPIIn))
        return nullptr;
    const auto endpoint = m_endpoints.find(id);
    if (endpoint == m_endpoints.end())
        return nullptr;
    const auto open = m_openDevices.find(id);
    if (open != m_openDevices.end()) {
        if (asDefault)
            open->second->setName(id);
        return open->second;
    }
    WASAPIDevice* device = output ? static_cast<WASAPIDevice*>(new WASAPIAudioOutDevice(endpoint->second, this))
                                  : static_cast<WASAPIDevice*>(new WASAPIAudioInDevice(endpoint->second, this));
    if (asDefault)
        device->setName(id);
    m_openDevices[id] = device;
    return device;
}

std::string WASAPIEnumerator::deviceDisplayName(const std::string& id)
{
    const auto endpoint = m_endpoints.find(id);
    if (endpoint == m_endpoints.end())
        return {};
    return shortName(endpoint->second->friendlyName(), endpoint->second->adapterFriendlyName());
}

// The entry goes first, so that runningChanged() cannot choose this device again. The wait then
// lets a cycle still using it finish before the caller goes on.
void WASAPIEnumerator::unregisterDevice(WASAPIDevice* device)
{
    for (auto it = m_openDevices.begin(); it != m_openDevices.end(); ++it)
        if (it->second == device) {
            m_openDevices.erase(it);
            break;
        }
    runningChanged();
    waitForAudioThread();
}

// Picks the first running output in the map's order, or none, and hands it to the audio thread
// through m_served.
void WASAPIEnumerator::runningChanged()
{
    if (onAudioThread())
        return;
    WASAPIAudioOutDevice* first = nullptr;
    for (const auto& entry : m_openDevices)
        if (entry.second->isOutput() && entry.second->isRunning()) {
            first = static_cast<WASAPIAudioOutDevice*>(entry.second);
            break;
        }
    // The thread may be waiting on an output that is no longer the one to
    // serve: wake it so that it moves over now rather than after a period.
    if (m_served.exchange(first) != first)
        if (WASAPIAudioOutDevice* busy = m_busy.load())
            busy->event()->set();
}

bool WASAPIEnumerator::onAudioThread() const { return m_threadId.load() == std::this_thread::get_id(); }

// Returns once the cycle in progress at the call has ended. It does nothing on the audio thread,
// which would otherwise wait for itself.
void WASAPIEnumerator::waitForAudioThread()
{
    if (onAudioThread() || !m_thread.joinable())
        return;
    // The count shows that a cycle has ended even if the thread takes up the next one before
    // m_busy is seen as null.
    const uint64_t cycle = m_cycles.load();
    while (WASAPIAudioOutDevice* busy = m_busy.load()) {
        if (m_cycles.load() != cycle)
            break;
        // Cuts short the wait for a period, so the caller need not sit through the whole time-out.
        busy->event()->set();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool WASAPIEnumerator::startAudioThread()
{
    if (m_thread.joinable())
        return false;
    // Read before the thread exists. If the thread read it itself, it could pick up a value
    // already raised by the destructor and never end.
    const int key = m_generation.load();
    m_thread = std::thread([this, key] { audioThread(key); });
    return true;
}

void WASAPIEnumerator::askForRealTime()
{
    sched_param param{};
    // Ten steps above the lowest real-time priority, capped at the highest. With the Linux range
    // of 1 to 99 this gives 11.
    param.sched_priority = std::min(sched_get_priority_min(SCHED_FIFO) + 10, sched_get_priority_max(SCHED_FIFO));
    // The call returns its error number instead of setting errno. A refusal is only recorded and
    // logged, and the thread goes on with ordinary scheduling.
    const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    m_scheduling.store(refused ? Scheduling::Refused : Scheduling::RealTime, std::memory_order_release);
    if (refused)
        QEL_DEVICE_LOG(qDebug(), "WASAPIEnum") << "real-time scheduling refused:" << std::strerror(refused);
}

void WASAPIEnumerator::audioThread(int key)
{
    // Stored before anything else, since onAudioThread() recognises this thread by it.
    m_threadId.store(std::this_thread::get_id());
    askForRealTime();
    while (m_generation.load() == key) {
        WASAPIAudioOutDevice* output = m_served.load();
        if (!output) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Announced first and checked second. Either this thread notices that m_served has
        // changed, or the thread that changed it sees m_busy and can wait for the cycle to end.
        m_busy.store(output);
        if (m_served.load() != output) {
            m_busy.store(nullptr);
            continue;
        }
        runCycle(key, output);
        m_cycles.fetch_add(1);
        m_busy.store(nullptr);
    }
}

// One cycle waits for the output's period, queues the captured input, lets the callback fill a
// block and renders it. A wait that fails or times out leads to recovery instead.
void WASAPIEnumerator::runCycle(int key, WASAPIAudioOutDevice* output)
{
    const WaitOutcome outcome = output->waitForPeriod(m_waitTimeout);
    // Woken because another output is to be served, or this one stops.
    if (m_generation.load() != key || m_served.load() != output)
        return;
    if (outcome != WaitOutcome::Signalled) {
        // Copied at once, because later calls such as the logging may overwrite errno.
        const int error = errno;
        if (outcome == WaitOutcome::Failed)
            QEL_DEVICE_LOG(qWarning(), "WASAPIEnum") << "waiting for the device failed:" << std::strerror(error);
        output->recover();
        // A device that fails at once (it vanished) is retried once per
        // time-out, not in a busy loop; a stop or the destructor wakes this
        // wait through the event.
        if (outcome == WaitOutcome::Failed && m_generation.load() == key)
            output->event()->wait(m_waitTimeout);
        return;
    }
    readInput(output);
    const int frames = output->framesAvailable();
    const int channels = output->numOutputChannels();
    // The event is also set just to wake this thread, so a signalled wait need not mean that there
    // is room for a block.
    if (frames <= 0 || channels <= 0)
        return;
    m_outputBuffer.ensure(channels, frames);
    int numInputs = 0;
    float** inputs = nullptr;
    m_inputFifo->reserveFor(frames);
    // Input is handed over only as a full block; until then the callback gets no inputs and the
    // frames stay queued. With blocks of 480 and packets of 441, the first cycle passes none, the
    // second has 882 waiting, takes 480 and keeps 402.
    if (output->attachedInput() && m_inputFifo->channels() > 0 && m_inputFifo->size() >= frames) {
        m_callbackInput.ensure(m_inputFifo->channels(), frames);
        m_inputFifo->pop(m_callbackInput.channels(), frames);
        numInputs = m_inputFifo->channels();
        inputs = m_callbackInput.channels();
    }
    if (qelDeviceCallback* callback = output->callback())
        callback->process(output, numInputs, inputs, channels, m_outputBuffer.channels(), frames);
    output->audioRenderThread(m_outputBuffer.channels(), frames);
}

void WASAPIEnumerator::readInput(WASAPIAudioOutDevice* output)
{
    WASAPIAudioInDevice* input = output->attachedInput();
    if (!input || !input->isRunning()) {
        // Drops what is left from a stopped input so it is not heard later. The check avoids
        // resetting the queue again in each cycle without input.
        if (m_inputFifo->channels() != 0)
            m_inputFifo->reset(0);
        return;
    }
    // Queued frames have the old channel layout, so a different count starts with an empty queue.
    if (m_inputFifo->channels() != input->numInputChannels())
        m_inputFifo->reset(input->numInputChannels());
    // Every waiting packet, bounded so that a flood cannot hold the output.
    constexpr int kMaxPacketsPerCycle = 16;
    // Packets beyond the sixteenth are left for the next cycle.
    for (int i = 0; i < kMaxPacketsPerCycle; ++i) {
        int frames = 0;
        if (!input->read(m_inputBuffer, frames)) {
            const auto now = std::chrono::steady_clock::now();
            // Limits restarts to one per time-out, since a broken input would otherwise be
            // restarted in every cycle. The output goes on meanwhile.
            if (now - m_lastInputRestart >= m_waitTimeout) {
                m_lastInputRestart = now;
                QEL_DEVICE_LOG(qWarning(), "WASAPIEnum") << "input read failed; restarting the input";
                input->restartStream();
            }
            return;
        }
        // A successful read of zero frames means that no further packet is waiting.
        if (frames == 0)
            return;
        m_inputFifo->reserveFor(frames);
        m_inputFifo->push(m_inputBuffer.channels(), frames);
    }
}
