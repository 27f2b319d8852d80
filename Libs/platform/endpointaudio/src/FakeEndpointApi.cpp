/*
 * An in-memory audio backend that a test drives by hand instead of a sound card. The test adds
 * endpoints, the code under test enumerates and activates them, and each tick() then plays the
 * part of one device period: it empties render buffers, queues capture packets and sets the
 * clients' events. The API object, its endpoints and its clients share one State, and its single
 * mutex guards the records and the clients' state. A client has to be initialized and given an
 * event before it starts. Waiting happens outside the mutex, so the test thread can tick while an
 * audio thread sleeps.
 */
#include "platform/endpointaudio/FakeEndpointApi.h"

#include <algorithm>
#include <utility>

namespace endpointaudio {

// Named, not anonymous: FakeEndpointApi::State holds these.
namespace fakeEndpointDetail {

struct FakeClientState;

// Everything known about one endpoint. Endpoints and clients hold it by shared_ptr, so it stays
// valid for them after removal.
struct FakeEndpointRecord
{
    FakeEndpointSpec spec;
    // Removal only sets this flag. The record stays in the list, but find() passes over it, so the
    // same name can be added again as a fresh endpoint.
    bool removed = false;
    // While false, tick() still moves the audio on but leaves the events unset, like a device that
    // has gone quiet.
    bool signalling = true;
    // Interleaved samples from every client of this endpoint, in the order they were released.
    std::vector<float> rendered;
    // This and the next two fields describe the last successful initialize() and outlive the
    // client that made it.
    MixFormat initializedFormat;
    uint32_t initializedFrames = 0;
    bool initializedExclusive = false;
    float nextCaptureValue = 0.0f;
    // How many further getNextPacketSize() calls are to fail.
    int readFailures = 0;
    int starts = 0;
    // Not owned: a FakeClient enters its own state on construction and takes it out on
    // destruction, both under the mutex.
    std::set<FakeClientState*> clients;
};

struct FakeClientState
{
    std::shared_ptr<FakeEndpointRecord> endpoint;
    bool initialized = false;
    bool serviced = false;
    bool started = false;
    uint32_t bufferFrames = 0;
    // Frames released for rendering since the last tick; never above bufferFrames, as
    // getRenderBuffer() subtracts one from the other unsigned.
    uint32_t padding = 0;
    MixFormat format;
    // Borrowed from the caller. It must live as long as the client holds it, since tick(),
    // remove() and timeOut() set it from the test's thread.
    EndpointEvent* event = nullptr;
    // Captured packets, oldest first, each one interleaved.
    std::vector<std::vector<float>> packets;
    // The memory behind the pointers that getRenderBuffer() and getCaptureBuffer() hand out; the
    // next call to either one overwrites it.
    std::vector<float> scratch;
    /// The test timed the next wait out.
    bool timeOutPending = false;
};

} // namespace fakeEndpointDetail

using namespace fakeEndpointDetail;

// Held by shared_ptr from the API, its endpoints and its clients, so the mutex outlasts whichever
// of them goes last.
struct FakeEndpointApi::State
{
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<FakeEndpointRecord>> endpoints;
    std::string defaultName;
    bool manualTimeOuts = false;

    // The caller must already hold the mutex. It is not recursive, so locking here would deadlock.
    // With duplicate names the one added first wins.
    std::shared_ptr<FakeEndpointRecord> find(const std::string& name) const
    {
        for (const auto& e : endpoints)
            if (e->spec.friendlyName == name && !e->removed)
                return e;
        return nullptr;
    }
};

namespace {

// Durations count 100 ns units, so 10,000,000 make a second. The added half rounds to nearest:
// 101587 at 44100 Hz is 447.9987 frames and gives 448, where plain truncation would give 447.
int64_t framesOf(int64_t duration, int rate) { return int64_t(double(duration) * rate / 10000000.0 + 0.5); }

class FakeClient : public AudioClient
{
public:
    FakeClient(std::shared_ptr<FakeEndpointApi::State> api, std::shared_ptr<FakeEndpointRecord> endpoint)
        : m_api(std::move(api))
    {
        m_c.endpoint = std::move(endpoint);
        std::lock_guard<std::mutex> lock(m_api->mutex);
        m_c.endpoint->clients.insert(&m_c);
    }
    ~FakeClient() override
    {
        // Once erased, this client can no longer be reached by tick() or remove(). The lock is
        // released before m_api is destroyed, so the mutex is still there to unlock.
        std::lock_guard<std::mutex> lock(m_api->mutex);
        m_c.endpoint->clients.erase(&m_c);
    }

    Result getMixFormat(MixFormat& format) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        if (m_c.endpoint->removed)
            return Result::DeviceInvalidated;
        if (m_c.endpoint->spec.mixFormatFails)
            return Result::ServiceNotRunning;
        format = m_c.endpoint->spec.mixFormat;
        return Result::Ok;
    }
    Result getDevicePeriod(int64_t& defaultPeriod, int64_t& minimumPeriod) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        if (m_c.endpoint->removed)
            return Result::DeviceInvalidated;
        defaultPeriod = m_c.endpoint->spec.defaultPeriod;
        minimumPeriod = m_c.endpoint->spec.minimumPeriod;
        return Result::Ok;
    }
    Result isFormatSupported(ShareMode mode, const MixFormat& format, MixFormat* closest) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        const FakeEndpointSpec& s = m_c.endpoint->spec;
        if (m_c.endpoint->removed)
            return Result::DeviceInvalidated;
        if (accepts(mode, format.sampleRate) && format.channels == s.mixFormat.channels)
            return Result::Ok;
        // Only shared mode makes a counter-offer. With a 48000 Hz mix format and no list of rates,
        // a request for 44100 Hz yields False and the 48000 Hz format in closest.
        if (mode == ShareMode::Shared && closest && s.sharedOffersClosest) {
            *closest = s.mixFormat;
            return Result::False;
        }
        return Result::UnsupportedFormat;
    }
    // The period argument is ignored; the buffer length comes from bufferDuration alone. A failed
    // attempt leaves the client uninitialized, so the same object can try again.
    Result initialize(ShareMode mode, int64_t bufferDuration, int64_t, const MixFormat& format) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        FakeEndpointRecord& e = *m_c.endpoint;
        if (e.removed)
            return Result::DeviceInvalidated;
        if (m_c.initialized)
            return Result::AlreadyInitialized;
        // A scripted failure wins over the checks below, while a scripted success still has to
        // pass them.
        const Result scripted = mode == ShareMode::Exclusive ? e.spec.exclusiveInitialize : e.spec.sharedInitialize;
        if (!succeeded(scripted))
            return scripted;
        if (!accepts(mode, format.sampleRate))
            return Result::UnsupportedFormat;
        const uint32_t frames = uint32_t(framesOf(bufferDuration, format.sampleRate));
        if (mode == ShareMode::Exclusive && e.spec.alignedFrames != 0 && frames != e.spec.alignedFrames) {
            // Keeps the aligned size for getBufferSize(), from which the caller works out its next
            // duration. With 448 aligned frames at 44100 Hz, a duration of 100000 gives 441 and
            // fails; 101587 gives 448 and passes.
            m_c.bufferFrames = e.spec.alignedFrames;
            return Result::BufferSizeNotAligned;
        }
        m_c.initialized = true;
        m_c.bufferFrames = frames;
        m_c.format = format;
        // Reserves a full buffer now, so getRenderBuffer() need not allocate on the audio thread.
        // A negative channel count would turn into a huge size, hence the max.
        m_c.scratch.reserve(size_t(frames) * size_t(std::max(format.channels, 0)));
        e.initializedFormat = format;
        e.initializedFrames = frames;
        e.initializedExclusive = mode == ShareMode::Exclusive;
        return Result::Ok;
    }
    Result getBufferSize(uint32_t& frames) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        if (m_c.endpoint->removed)
            return Result::DeviceInvalidated;
        // Tests the size and not usable(), because the size must be readable after
        // BufferSizeNotAligned, when the client is not yet initialized.
        if (m_c.bufferFrames == 0)
            return Result::NotInitialized;
        frames = m_c.bufferFrames;
        return Result::Ok;
    }
    Result getCurrentPadding(uint32_t& frames) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        if (Result r = usable(); !succeeded(r))
            return r;
        frames = m_c.padding;
        return Result::Ok;
    }
    Result setEventHandle(EndpointEvent* event) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        if (!m_c.initialized)
            return Result::NotInitialized;
        m_c.event = event;
        return Result::Ok;
    }
    Result getService(DataFlow flow) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        if (Result r = usable(); !succeeded(r))
            return r;
        if (flow != m_c.endpoint->spec.flow)
            return Result::WrongEndpointType;
        m_c.serviced = true;
        return Result::Ok;
    }
    Result start() override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        if (Result r = usable(); !succeeded(r))
            return r;
        if (!m_c.event)
            return Result::EventHandleNotSet;
        m_c.started = true;
        // Counts each successful call, including a start after a stop.
        ++m_c.endpoint->starts;
        return Result::Ok;
    }
    Result stop() override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        // Clears the flag before any check, so stopping works on a removed endpoint too. Queued
        // packets and padding are kept.
        m_c.started = false;
        return m_c.initialized ? Result::Ok : Result::NotInitialized;
    }
    Result getRenderBuffer(uint32_t frames, float** data) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        if (Result r = usable(); !succeeded(r))
            return r;
        // Only the free part may be asked for: with 480 buffer frames and 100 still queued, 380 is
        // the limit.
        if (frames > m_c.bufferFrames - m_c.padding)
            return Result::BufferTooLarge;
        m_c.scratch.assign(size_t(frames) * size_t(m_c.format.channels), 0.0f);
        *data = m_c.scratch.data();
        return Result::Ok;
    }
    // Expects no more frames than the preceding getRenderBuffer() asked for, since they are copied
    // out of scratch.
    Result releaseRenderBuffer(uint32_t frames) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        if (Result r = usable(); !succeeded(r))
            return r;
        auto& out = m_c.endpoint->rendered;
        out.insert(out.end(), m_c.scratch.begin(), m_c.scratch.begin() + frames * uint32_t(m_c.format.channels));
        m_c.padding += frames;
        return Result::Ok;
    }
    Result getNextPacketSize(uint32_t& frames) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        if (Result r = usable(); !succeeded(r))
            return r;
        // Fails before looking at the queue, so no packet is lost and the read after the last
        // scripted failure finds it.
        if (m_c.endpoint->readFailures > 0) {
            --m_c.endpoint->readFailures;
            return Result::BufferError;
        }
        frames = m_c.packets.empty() ? 0 : uint32_t(m_c.packets.front().size() / size_t(m_c.format.channels));
        return Result::Ok;
    }
    Result getCaptureBuffer(float** data, uint32_t& frames, bool& silent) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        if (Result r = usable(); !succeeded(r))
            return r;
        if (m_c.packets.empty())
            return Result::OutOfOrder;
        // Copies the packet and leaves it queued until releaseCaptureBuffer(), so a second call
        // without a release returns the same one.
        m_c.scratch = m_c.packets.front();
        *data = m_c.scratch.data();
        frames = uint32_t(m_c.scratch.size() / size_t(m_c.format.channels));
        silent = m_c.endpoint->spec.silentPackets;
        return Result::Ok;
    }
    // The frame count is ignored: the whole front packet goes, and an empty queue is no error.
    Result releaseCaptureBuffer(uint32_t) override
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        if (Result r = usable(); !succeeded(r))
            return r;
        if (!m_c.packets.empty())
            m_c.packets.erase(m_c.packets.begin());
        return Result::Ok;
    }

    // Automatic mode makes one pass with the caller's timeout. Manual mode ignores that timeout
    // and keeps waiting in short steps until the event is set or timeOut() is called, so a slow
    // machine cannot cause a time-out by itself.
    WaitOutcome waitForPeriod(EndpointEvent& event, std::chrono::milliseconds timeout) override
    {
        // Manual time-outs: the clock only paces the look at the test's word.
        constexpr std::chrono::milliseconds kManualStep{50};
        for (;;) {
            bool manual = false;
            {
                std::lock_guard<std::mutex> lock(m_api->mutex);
                manual = m_api->manualTimeOuts;
            }
            const bool signalled = event.wait(manual ? kManualStep : timeout);
            {
                std::lock_guard<std::mutex> lock(m_api->mutex);
                // Checked before the signal because timeOut() wakes the waiter through the same
                // event; the other order would report Signalled. The exchange makes each request
                // count once.
                if (std::exchange(m_c.timeOutPending, false))
                    return WaitOutcome::TimedOut;
            }
            if (signalled)
                return WaitOutcome::Signalled;
            if (!manual)
                return WaitOutcome::TimedOut;
        }
    }

private:
    bool accepts(ShareMode mode, int rate) const
    {
        const FakeEndpointSpec& s = m_c.endpoint->spec;
        const std::set<int>& rates = mode == ShareMode::Exclusive ? s.exclusiveRates : s.sharedRates;
        // An empty set means that only the mix format's own rate is accepted.
        return rates.empty() ? rate == s.mixFormat.sampleRate : rates.count(rate) > 0;
    }
    // The common precondition of the streaming calls; the caller holds the mutex. Removal is
    // tested first, so a lost device is reported as such even on an uninitialized client.
    Result usable() const
    {
        if (m_c.endpoint->removed)
            return Result::DeviceInvalidated;
        if (!m_c.initialized)
            return Result::NotInitialized;
        return Result::Ok;
    }

    std::shared_ptr<FakeEndpointApi::State> m_api;
    FakeClientState m_c;
};

class FakeEndpoint : public Endpoint
{
public:
    FakeEndpoint(std::shared_ptr<FakeEndpointApi::State> api, std::shared_ptr<FakeEndpointRecord> record)
        : m_api(std::move(api)), m_record(std::move(record))
    {
    }
    DataFlow flow() const override { return spec().flow; }
    std::string friendlyName() const override { return spec().friendlyName; }
    std::string adapterFriendlyName() const override { return spec().adapterName; }
    Result adapterId(std::string& id) const override
    {
        // One snapshot for both fields, so an update() in between cannot pair an old result with a
        // new id.
        const FakeEndpointSpec s = spec();
        if (succeeded(s.adapterIdResult))
            id = s.adapterId;
        return s.adapterIdResult;
    }
    std::unique_ptr<AudioClient> activate(Result& result) override
    {
        {
            // The inner scope must end before the client is made: its constructor takes the same
            // mutex and would deadlock.
            std::lock_guard<std::mutex> lock(m_api->mutex);
            if (m_record->removed || m_record->spec.activationFails) {
                result = Result::DeviceInvalidated;
                return nullptr;
            }
            // An activated client does not block others until it is initialized; from then on it
            // does, even when stopped, until it is destroyed.
            if (m_record->spec.oneStreamAtATime
                && std::any_of(m_record->clients.begin(), m_record->clients.end(),
                               [](const FakeClientState* c) { return c->initialized; })) {
                result = Result::DeviceInUse;
                return nullptr;
            }
        }
        result = Result::Ok;
        return std::make_unique<FakeClient>(m_api, m_record);
    }

private:
    // Returns a copy, as update() may change the record once the lock is gone.
    FakeEndpointSpec spec() const
    {
        std::lock_guard<std::mutex> lock(m_api->mutex);
        return m_record->spec;
    }
    std::shared_ptr<FakeEndpointApi::State> m_api;
    std::shared_ptr<FakeEndpointRecord> m_record;
};

} // namespace

FakeEndpointApi::FakeEndpointApi()
    : m_state(std::make_shared<State>())
{
}

FakeEndpointApi::~FakeEndpointApi() = default;

void FakeEndpointApi::add(const FakeEndpointSpec& spec)
{
    auto record = std::make_shared<FakeEndpointRecord>();
    record->spec = spec;
    // Space set aside here spares the audio thread reallocations while it appends rendered
    // samples.
    record->rendered.reserve(spec.renderReserve);
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->endpoints.push_back(std::move(record));
}

void FakeEndpointApi::remove(const std::string& friendlyName)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (auto e = m_state->find(friendlyName)) {
        e->removed = true;
        // A vanished device wakes its waiter once, as a dying stream does.
        for (FakeClientState* c : e->clients)
            if (c->event)
                c->event->set();
    }
}

void FakeEndpointApi::setDefault(const std::string& friendlyName)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Only the name is kept and looked up when asked for, so the default may be chosen before its
    // endpoint is added.
    m_state->defaultName = friendlyName;
}

// The callback runs with the mutex held, so it must not call back into this API, its endpoints or
// its clients.
void FakeEndpointApi::update(const std::string& friendlyName, const std::function<void(FakeEndpointSpec&)>& change)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (auto e = m_state->find(friendlyName))
        change(e->spec);
}

void FakeEndpointApi::setSignalling(const std::string& friendlyName, bool signalling)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (auto e = m_state->find(friendlyName))
        e->signalling = signalling;
}

void FakeEndpointApi::failNextReads(const std::string& friendlyName, int count)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (auto e = m_state->find(friendlyName))
        e->readFailures = count;
}

void FakeEndpointApi::setManualTimeOuts(bool manual)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->manualTimeOuts = manual;
}

void FakeEndpointApi::timeOut(const std::string& friendlyName)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Walks the whole list rather than using find(), so clients of a removed endpoint are reached
    // as well. A request made while nobody waits stays pending for the next wait.
    for (const auto& e : m_state->endpoints) {
        if (e->spec.friendlyName != friendlyName)
            continue;
        for (FakeClientState* c : e->clients) {
            c->timeOutPending = true;
            if (c->event)
                c->event->set();
        }
    }
}

int FakeEndpointApi::startsSoFar(const std::string& friendlyName) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto e = m_state->find(friendlyName);
    return e ? e->starts : 0;
}

void FakeEndpointApi::tick()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    for (const auto& e : m_state->endpoints) {
        if (e->removed)
            continue;
        for (FakeClientState* c : e->clients) {
            if (!c->started)
                continue;
            if (e->spec.flow == DataFlow::Render) {
                // One tick plays everything queued, so the whole buffer is free again.
                c->padding = 0;
            } else {
                const uint32_t frames = e->spec.packetFrames ? e->spec.packetFrames : c->bufferFrames;
                std::vector<float> packet(size_t(frames) * size_t(c->format.channels));
                // Samples count upwards across packets, so a gap or repeat shows. With 4 stereo
                // frames per packet the first holds 0 to 7 and the second 8 to 15.
                for (float& v : packet)
                    v = e->nextCaptureValue++;
                c->packets.push_back(std::move(packet));
            }
            // The audio is already in place and the mutex still held, so a woken client finds this
            // period's data.
            if (e->signalling && c->event)
                c->event->set();
        }
    }
}

std::vector<float> FakeEndpointApi::rendered(const std::string& friendlyName) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto e = m_state->find(friendlyName);
    return e ? e->rendered : std::vector<float>{};
}

MixFormat FakeEndpointApi::initializedFormat(const std::string& friendlyName) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto e = m_state->find(friendlyName);
    return e ? e->initializedFormat : MixFormat{};
}

uint32_t FakeEndpointApi::initializedFrames(const std::string& friendlyName) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto e = m_state->find(friendlyName);
    return e ? e->initializedFrames : 0;
}

bool FakeEndpointApi::initializedExclusive(const std::string& friendlyName) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto e = m_state->find(friendlyName);
    return e && e->initializedExclusive;
}

// Counts started clients, whether or not they are being signalled. A removed endpoint reports 0.
int FakeEndpointApi::runningClients(const std::string& friendlyName) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto e = m_state->find(friendlyName);
    if (!e)
        return 0;
    return int(std::count_if(e->clients.begin(), e->clients.end(), [](FakeClientState* c) { return c->started; }));
}

Result FakeEndpointApi::enumerate(std::vector<std::shared_ptr<Endpoint>>& endpoints)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    endpoints.clear();
    // Builds new handles on each call, so two listings share records but not Endpoint pointers.
    for (const auto& e : m_state->endpoints)
        if (!e->removed)
            endpoints.push_back(std::make_shared<FakeEndpoint>(m_state, e));
    return Result::Ok;
}

Result FakeEndpointApi::defaultRenderEndpoint(std::shared_ptr<Endpoint>& endpoint)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto e = m_state->find(m_state->defaultName);
    // A default that is a capture endpoint counts as not found, and the output argument is left as
    // it was.
    if (!e || e->spec.flow != DataFlow::Render)
        return Result::NotFound;
    endpoint = std::make_shared<FakeEndpoint>(m_state, e);
    return Result::Ok;
}

} // namespace endpointaudio
