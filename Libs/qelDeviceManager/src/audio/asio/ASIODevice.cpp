/*
 * Runs one ASIO driver, found by name in a shared driver list, and passes its audio to a callback
 * as float channels. A start checks the driver, opens and initialises it, reads its limits,
 * creates the buffers, publishes the device in an atomic pointer and then starts the driver. The
 * driver's callbacks carry no context, so they load that pointer to reach the device, which
 * converts the samples in place around the process() call. Teardown undoes these steps and also
 * serves a start that failed half way. The public class only forwards to the private one, which
 * holds the state.
 */
#include "qelDeviceManager/asio/ASIODevice.h"

#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/DeviceLog.h"
#include "qelDeviceManager/asio/AsioDriverCheck.h"
#include "qelDeviceManager/qelDeviceCallback.h"

#include "platform/driverlist/AsioDriverList.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

namespace {

/// The rates offered to the driver, in this order of asking.
constexpr int CandidateRates[] = {44100, 48000, 32000, 24000, 22050, 88200, 96000,
                                  192000, 16000, 12000, 11025, 9600, 8000};

/// getChannels' answer of some drivers when they have no hardware.
constexpr int32_t UninitialisedCount = int32_t(0xBAADF00D);

// Scales integer full scale to float 1.0: 2147483647 becomes 1.0 and 1073741824 becomes 0.5 after
// rounding to float.
constexpr double IntToFloat = 4.656612875245797e-10; // 1 / 2147483647
// The fraction stays below one half and is cut off by the integer cast, so 1.0 gives 2147483647
// and -1.0 gives -2147483647, both within int32_t.
constexpr double FloatToInt = 2147483647.49999;

} // namespace

/// Converts one channel buffer in place between the driver's sample type and
/// float. Only 32-bit little-endian integers are accepted by the device.
class ASIOSampleConverter
{
public:
    explicit ASIOSampleConverter(int32_t type = asio::ASIOSTInt32LSB) : m_type(type) {}

    // Works in place because an int32_t and a float both take 4 bytes: each sample is overwritten
    // by its own converted value. Buffers of another sample type are left untouched.
    void toFloat(void* buffer, int32_t frames) const
    {
        if (m_type != asio::ASIOSTInt32LSB)
            return;
        auto* bytes = static_cast<unsigned char*>(buffer);
        int32_t i = 0;
        // Takes four frames per pass and leaves the rest to the loop below: with 10 frames this
        // one converts 0 to 7 and the next one 8 and 9.
        for (; i + 4 <= frames; i += 4) {
            convertIn(bytes, i);
            convertIn(bytes, i + 1);
            convertIn(bytes, i + 2);
            convertIn(bytes, i + 3);
        }
        for (; i < frames; ++i)
            convertIn(bytes, i);
    }

    /// Values beyond -1..1 are clamped first: they have no integer value.
    void fromFloat(void* buffer, int32_t frames) const
    {
        if (m_type != asio::ASIOSTInt32LSB)
            return;
        auto* bytes = static_cast<unsigned char*>(buffer);
        for (int32_t i = 0; i < frames; ++i) {
            float value;
            // Copied with memcpy because the bytes change type in place; reading them through a
            // cast pointer would break the aliasing rules.
            std::memcpy(&value, bytes + 4 * i, 4);
            const double clamped = std::clamp(double(value), -1.0, 1.0);
            // The product is formed in double, as a float cannot hold 2147483647 exactly and would
            // round up out of range. An input of 0.5 gives 1073741823.
            const int32_t sample = int32_t(clamped * FloatToInt);
            std::memcpy(bytes + 4 * i, &sample, 4);
        }
    }

private:
    static void convertIn(unsigned char* bytes, int32_t i)
    {
        int32_t sample;
        std::memcpy(&sample, bytes + 4 * i, 4);
        const float value = float(double(sample) * IntToFloat);
        std::memcpy(bytes + 4 * i, &value, 4);
    }

    int32_t m_type;
};

// Holds the driver, its buffers and the stream state. An open driver is described by driver and
// driverIndex together, and release() resets both.
class ASIODevicePrivate
{
public:
    // The id must be at least as long as the ASIO prefix, since substr throws std::out_of_range
    // otherwise. What follows the prefix is the name looked up in the driver list.
    ASIODevicePrivate(ASIODevice* owner, const std::string& id, std::shared_ptr<AsioDriverList> list)
        : owner(owner), identifier(id), driverName(id.substr(std::strlen(qelDeviceIds::ASIO))),
          driverList(std::move(list))
    {
    }
    virtual ~ASIODevicePrivate() { release(); }
    virtual int32_t numInputChannels() const { return numInputs; }
    virtual int32_t numOutputChannels() const { return numOutputs; }

    bool start(qelDeviceCallback* cb);
    void release();
    std::vector<int> sampleRates() const;
    std::vector<int> bufferSizes() const;
    bool setBufferSize(int32_t size);
    bool setSampleRate(int rate);

    ASIODevice* owner;
    bool running = false;
    // True from a complete initialize() until release() closes the driver, so that a start in
    // between does not initialise it twice.
    bool initialised = false;
    asio::AudioDriver* driver = nullptr;
    // Position of the open driver in driverList, or -1 while none is open. release() closes a
    // driver only when this is not -1.
    int32_t driverIndex = -1;
    std::string identifier;
    std::string driverName;
    int32_t driverVersion = 0;
    asio::Callbacks asioCallbacks{};
    qelDeviceCallback* callback = nullptr;
    std::shared_ptr<AsioDriverList> driverList;
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
    std::vector<float*> inputPointers;
    std::vector<float*> outputPointers;
    // One entry per channel in the order of bufferInfos: all inputs, then all outputs.
    std::vector<ASIOSampleConverter> converters;
    int32_t minSize = -1;
    int32_t maxSize = -1;
    int32_t preferredSize = -1;
    // Frames per buffer. It stays -1 until the driver's preferred size or a chosen size is stored,
    // and it survives release(), so a chosen size still holds at the next start.
    int32_t currentSize = -1;
    int32_t granularity = -1;
    /// -1 until read; an integer copy for the device thread.
    double sampleRate = -1.0;
    std::atomic<int> sampleRateHz{-1};
    std::vector<asio::BufferInfo> bufferInfos;
    std::vector<asio::ChannelInfo> channelInfos;
    int32_t inputLatency = 0;
    int32_t outputLatency = 0;
    // Found out once in gatherInfo(); onBufferSwitch() then tells the driver after each buffer
    // that the output is written.
    bool outputReadySupported = false;

    /// Driver thread: one buffer.
    void onBufferSwitch(int32_t index);

private:
    // Unless the driver is exempt, this runs the probe program and waits for its exit code, so the
    // calling thread blocks meanwhile.
    bool verifyDriver() { return checkAsioDriver(driverName.c_str()); }
    bool initialize();
    bool openDriver();
    bool gatherInfo();
    bool startInternal(qelDeviceCallback* cb);
    bool createBuffers();
    void setSampleRateValue(double rate)
    {
        sampleRate = rate;
        sampleRateHz.store(int(rate), std::memory_order_relaxed);
    }
};

namespace {

/// The device the driver's context-free callbacks act on. Set (release) once
/// its buffers exist and before the driver starts; cleared after the driver
/// stopped, so a callback that loads it (acquire) sees a device fully set up
/// and never one being torn down.
std::atomic<ASIODevicePrivate*> g_currentDevice{nullptr};

// Does nothing while no device is published, for example when a driver calls back after release()
// has withdrawn it.
void bufferSwitchTimeInfoHandler(int32_t index)
{
    if (ASIODevicePrivate* device = g_currentDevice.load(std::memory_order_acquire))
        device->onBufferSwitch(index);
}

void onBufferSwitchCallback(int32_t index, int32_t)
{
    ASIODevicePrivate* device = g_currentDevice.load(std::memory_order_acquire);
    if (!device)
        return;
    // Timing is filled for the handler's signature; the handler does not use it.
    asio::Time time;
    if (device->driver->getSamplePosition(&time.samplePosition, &time.systemTime) == asio::ASE_OK)
        time.flags = asio::kSystemTimeValid | asio::kSamplePositionValid;
    device->onBufferSwitch(index);
}

// A driver that is told time info is supported delivers its buffers here instead of through the
// plain switch callback. The time it passes is not used, and null is returned.
asio::Time* onBufferSwitchTimeInfo(asio::Time*, int32_t index, int32_t)
{
    bufferSwitchTimeInfoHandler(index);
    return nullptr;
}

void onSampleRateDidChange(double) {}

int32_t onAsioMessage(int32_t selector, int32_t value, void*, double*)
{
    switch (selector) {
    // Here value names the selector the driver asks about; 1 means it is understood.
    case asio::kAsioSelectorSupported:
        switch (value) {
        case asio::kAsioEngineVersion:
        case asio::kAsioResetRequest:
        case asio::kAsioResyncRequest:
        case asio::kAsioLatenciesChanged:
        case asio::kAsioSupportsTimeInfo:
        case asio::kAsioSupportsTimeCode:
        case asio::kAsioSupportsInputMonitor:
            return 1;
        default:
            return 0;
        }
    case asio::kAsioEngineVersion:
        // Tells the driver that the host speaks version 2 of the ASIO interface.
        return 2;
    case asio::kAsioResetRequest:
    case asio::kAsioResyncRequest:
    case asio::kAsioLatenciesChanged:
    case asio::kAsioSupportsTimeInfo:
        return 1;
    default:
        return 0;
    }
}

} // namespace

// ---------------------------------------------------------------- start

bool ASIODevicePrivate::start(qelDeviceCallback* cb)
{
    // The check comes before the driver is loaded into this process. A refusal returns without
    // touching the present state.
    if (!verifyDriver())
        return false;
    if (initialize() && startInternal(cb))
        return true;
    // Either step may have left the driver open or the device published, so a failed start ends
    // with everything closed again.
    release();
    return false;
}

bool ASIODevicePrivate::openDriver()
{
    // An open driver is kept, so a repeated start does not open a second instance.
    if (driver)
        return true;
    for (int32_t i = 0; i < driverList->asioGetNumDev(); ++i) {
        if (driverList->driverName(i) != driverName)
            continue;
        if (driverList->asioOpenDriver(i, &driver) != 0) {
            // Puts both fields back to the closed state, so that release() neither calls nor
            // closes a driver that did not open.
            driver = nullptr;
            driverIndex = -1;
            return false;
        }
        driverIndex = i;
        return true;
    }
    return false;
}

bool ASIODevicePrivate::initialize()
{
    if (initialised)
        return true;
    const bool open = openDriver();
    bool ready = false;
    // A driver that is not in the list or does not open takes the same way out as one that throws
    // in init().
    bool faulted = !open;
    if (open) {
        // Driver code may throw; caught here, the failure becomes an ordinary false and start()
        // can clean up.
        try {
            ready = driver->init(nullptr) == 1;
        } catch (...) {
            faulted = true;
        }
    }
    if (faulted) {
        QEL_DEVICE_LOG(qWarning(), "ASIO") << "Exception during ASIO initialization";
        return false;
    }
    if (!ready) {
        // Zeroed beforehand, so the log prints an empty text if the driver writes nothing.
        char message[128] = {};
        driver->getErrorMessage(message);
        QEL_DEVICE_LOG(qWarning(), "ASIO") << "ASIO initialization failed:" << message;
        return false;
    }
    driverVersion = driver->getDriverVersion();
    if (!gatherInfo())
        return false;
    initialised = true;
    return true;
}

bool ASIODevicePrivate::gatherInfo()
{
    // Some drivers report success together with the marker count, so both counts are compared with
    // it before they size any vector.
    if (driver->getChannels(&numInputs, &numOutputs) != asio::ASE_OK || numInputs == UninitialisedCount ||
        numOutputs == UninitialisedCount)
        return false;
    if (driver->getBufferSize(&minSize, &maxSize, &preferredSize, &granularity) != asio::ASE_OK)
        return false;
    // Only an unset size takes the preferred one; otherwise a size chosen through setBufferSize()
    // would be lost each time the driver is reopened.
    if (currentSize == -1)
        currentSize = preferredSize;
    outputReadySupported = driver->outputReady() == asio::ASE_OK;
    double rate = -1.0;
    if (driver->getSampleRate(&rate) != asio::ASE_OK) {
        QEL_DEVICE_LOG(qWarning(), "ASIO") << "Can't get sample rate";
        return false;
    }
    setSampleRateValue(rate);
    return true;
}

bool ASIODevicePrivate::startInternal(qelDeviceCallback* cb)
{
    // Set before the device is published, so the first buffer already finds its receiver.
    callback = cb;
    if (!createBuffers())
        return false;
    g_currentDevice.store(this, std::memory_order_release);
    if (driver->start() != asio::ASE_OK)
        return false;
    QEL_DEVICE_LOG(qDebug(), "ASIO") << "Driver version:" << driverVersion;
    QEL_DEVICE_LOG(qDebug(), "ASIO") << "Driver name:" << QString::fromStdString(driverName);
    QEL_DEVICE_LOG(qDebug(), "ASIO") << "Input channels:" << numInputs;
    QEL_DEVICE_LOG(qDebug(), "ASIO") << "Output channels:" << numOutputs;
    QEL_DEVICE_LOG(qDebug(), "ASIO") << "Output ready:" << (outputReadySupported ? "Supported" : "Not supported");
    QEL_DEVICE_LOG(qDebug(), "ASIO") << "Buffer. Min:" << minSize << "Max:" << maxSize
                                     << "Preferred:" << preferredSize << "Granularity:" << granularity;
    QEL_DEVICE_LOG(qDebug(), "ASIO") << "Buffer size:" << currentSize;
    QEL_DEVICE_LOG(qDebug(), "ASIO") << "Input latencies:" << inputLatency;
    QEL_DEVICE_LOG(qDebug(), "ASIO") << "Output latencies:" << outputLatency;
    // Set only after the driver has started, because release() calls the driver's stop() on the
    // strength of this flag.
    running = true;
    return true;
}

bool ASIODevicePrivate::createBuffers()
{
    converters.clear();
    // The driver receives a pointer to this table, so it is a member that outlives the call and
    // not a local.
    asioCallbacks = {onBufferSwitchCallback, onSampleRateDidChange, onAsioMessage, onBufferSwitchTimeInfo};
    const int32_t n = numInputs + numOutputs;
    inputPointers.assign(size_t(numInputs), nullptr);
    outputPointers.assign(size_t(numOutputs), nullptr);
    bufferInfos.assign(size_t(n), asio::BufferInfo{});
    channelInfos.assign(size_t(n), asio::ChannelInfo{});
    // Lays out inputs first, then outputs, each numbered from 0. With 2 inputs and 2 outputs,
    // entries 0 and 1 are inputs 0 and 1, and entries 2 and 3 are outputs 0 and 1.
    // onBufferSwitch() relies on this order.
    for (int32_t i = 0; i < n; ++i) {
        bufferInfos[size_t(i)].isInput = i < numInputs ? 1 : 0;
        bufferInfos[size_t(i)].channelNum = i < numInputs ? i : i - numInputs;
    }
    if (driver->createBuffers(bufferInfos.data(), n, currentSize, &asioCallbacks) != asio::ASE_OK)
        return false;
    converters.reserve(size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        asio::ChannelInfo& info = channelInfos[size_t(i)];
        // Channel number and direction are the question put to getChannelInfo(), which fills in
        // the rest, including the sample type.
        info.channel = bufferInfos[size_t(i)].channelNum;
        info.isInput = bufferInfos[size_t(i)].isInput;
        if (driver->getChannelInfo(&info) != asio::ASE_OK)
            return false;
        // One channel of another type fails the whole start, since the converters would pass its
        // samples through unconverted.
        if (info.type != asio::ASIOSTInt32LSB) {
            QEL_DEVICE_LOG(qWarning(), "ASIO") << "Sample format " << info.type << " is not supported";
            return false;
        }
        converters.emplace_back(info.type);
    }
    // Asked after createBuffers(), as an ASIO driver's latencies depend on the buffer size in use.
    driver->getLatencies(&inputLatency, &outputLatency);
    return true;
}

// ---------------------------------------------------------------- buffers

void ASIODevicePrivate::onBufferSwitch(int32_t index)
{
    // The index picks one half of the driver's double buffer. Inputs are converted before the
    // callback and outputs after it, because the callback reads and writes floats directly in the
    // driver's memory.
    const int32_t frames = currentSize;
    for (int32_t i = 0; i < numInputs; ++i) {
        void* p = bufferInfos[size_t(i)].buffers[index];
        converters[size_t(i)].toFloat(p, frames);
        inputPointers[size_t(i)] = static_cast<float*>(p);
    }
    for (int32_t j = 0; j < numOutputs; ++j)
        outputPointers[size_t(j)] = static_cast<float*>(bufferInfos[size_t(numInputs + j)].buffers[index]);
    if (callback)
        callback->process(owner, numInputs, inputPointers.data(), numOutputs, outputPointers.data(), frames);
    for (int32_t j = 0; j < numOutputs; ++j)
        converters[size_t(numInputs + j)].fromFloat(outputPointers[size_t(j)], frames);
    if (outputReadySupported)
        driver->outputReady();
}

// ---------------------------------------------------------------- stop

void ASIODevicePrivate::release()
{
    if (driver) {
        // Stop the driver's thread before its buffers go, so no callback runs
        // on disposed buffers.
        if (running) {
            // An exception from the driver is swallowed, so that the steps below still run.
            try {
                driver->stop();
            } catch (...) {
            }
        }
        // A local copy is needed because a failed exchange overwrites it. The exchange clears the
        // pointer only if it still names this device, so releasing one device does not withdraw
        // another.
        ASIODevicePrivate* self = this;
        g_currentDevice.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
        try {
            driver->disposeBuffers();
        } catch (...) {
        }
    } else {
        ASIODevicePrivate* self = this;
        g_currentDevice.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }
    // Closing comes last, after the stop and the disposal, which both still need the driver.
    // Clearing the pointer makes sampleRates() and setSampleRate() see a closed driver.
    if (driverIndex != -1) {
        driverList->asioCloseDriver(driverIndex);
        driver = nullptr;
        initialised = false;
        driverIndex = -1;
    }
    running = false;
    callback = nullptr;
}

// ---------------------------------------------------------------- formats

std::vector<int> ASIODevicePrivate::sampleRates() const
{
    // The set puts the rates in ascending order, whatever the order of asking. Without an open
    // driver the list is empty.
    std::set<int> rates;
    if (!driver)
        return {};
    for (int rate : CandidateRates) {
        const asio::Error answer = driver->canSampleRate(double(rate));
        if (answer != asio::ASE_NoClock && answer != asio::ASE_NotPresent)
            rates.insert(rate);
    }
    return {rates.begin(), rates.end()};
}

// Offers the driver's three sizes plus the powers of two between them, sorted and without
// duplicates. Minimum 100, preferred 256 and maximum 1024 give 100, 128, 256, 512 and 1024. The
// list is empty until the driver's limits have been read.
std::vector<int> ASIODevicePrivate::bufferSizes() const
{
    if (minSize == -1 || preferredSize == -1 || maxSize == -1)
        return {};
    std::set<int> sizes{minSize, preferredSize, maxSize};
    // Counts in 64 bits, so that doubling cannot overflow when maxSize is near the int32_t limit.
    for (int64_t p = 1; p < maxSize; p *= 2)
        if (p >= minSize)
            sizes.insert(int(p));
    return {sizes.begin(), sizes.end()};
}

bool ASIODevicePrivate::setBufferSize(int32_t size)
{
    // The limits are -1 until the driver has been read once, so until then every size from 0 up is
    // refused.
    if (size > maxSize || size < minSize)
        return false;
    if (!running) {
        // Used by the next start.
        currentSize = size;
        return true;
    }
    // release() clears the callback, so it is saved first for the new start. Buffers have a fixed
    // size, which is why a running stream is torn down and built again.
    qelDeviceCallback* kept = callback;
    release();
    currentSize = size;
    start(kept);
    return true;
}

bool ASIODevicePrivate::setSampleRate(int rate)
{
    // Needs an open driver. The stored rate changes only once the driver has accepted the new one.
    if (!driver || driver->setSampleRate(double(rate)) != asio::ASE_OK)
        return false;
    setSampleRateValue(double(rate));
    return true;
}

// ---------------------------------------------------------------- ASIODevice

ASIODevice::ASIODevice(const std::string& identifier, std::shared_ptr<AsioDriverList> list)
    : d(std::make_unique<ASIODevicePrivate>(this, identifier, std::move(list)))
{
}

ASIODevice::~ASIODevice()
{
    // The private destructor calls release() again, but by then the driver is closed and nothing
    // is left to undo.
    d->release();
}

// Returns the full id with its ASIO prefix, not the bare driver name.
std::string ASIODevice::name() const { return d->identifier; }
int ASIODevice::numInputChannels() const { return d->numInputChannels(); }
int ASIODevice::numOutputChannels() const { return d->numOutputChannels(); }
std::vector<int> ASIODevice::sampleRates() const { return d->sampleRates(); }
std::vector<int> ASIODevice::bufferSizes() const { return d->bufferSizes(); }
bool ASIODevice::setSampleRate(int rate) { return d->setSampleRate(rate); }
bool ASIODevice::setBufferSize(int frames) { return d->setBufferSize(frames); }
// Reads the atomic integer copy, so the device thread can ask too; it is -1 until a rate has been
// read.
int ASIODevice::sampleRate() const { return d->sampleRateHz.load(std::memory_order_relaxed); }
int ASIODevice::bufferSize() const { return d->currentSize; }
bool ASIODevice::start(qelDeviceCallback* callback) { return d->start(callback); }

bool ASIODevice::restart()
{
    // stop() clears the callback, so a stopped device has nothing to restart with and needs
    // start().
    if (!d->callback)
        return false;
    return d->start(d->callback);
}

void ASIODevice::stop() { d->release(); }
