#pragma once
// Scripted endpoints for tests. A test describes each endpoint (names,
// adapter, mix format, periods, which rates each mode accepts, how
// initialisation answers) and drives time by hand: tick() plays one period
// on every started client (a render buffer drains by one period, a capture
// client receives one packet) and then sets the clients' events. Nothing
// runs by itself, so a test decides exactly how many periods pass. With
// manual time-outs, not even a wait for a period times out by the clock: a
// client's wait ends when a period is played or when the test says so
// (timeOut), however late the test thread runs.
//
// Rendered frames are kept per endpoint (interleaved, as written); capture
// packets carry a running count, sample k of the endpoint's stream being k
// (interleaved), so a test can see how a device de-interleaves them.
//
// Threads: the test thread scripts and ticks; the devices call the clients
// from the GUI and audio threads. One mutex guards everything: this is a
// fake, not a real-time path.

#include "platform/endpointaudio/EndpointAudio.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace endpointaudio {

struct FakeEndpointSpec
{
    std::string friendlyName;
    DataFlow flow = DataFlow::Render;
    std::string adapterName;
    std::string adapterId;
    Result adapterIdResult = Result::Ok;
    MixFormat mixFormat{2, 48000};
    int64_t defaultPeriod = 100000; // 10 ms
    int64_t minimumPeriod = 30000;  // 3 ms
    /// Rates accepted in exclusive mode; empty: the mix rate alone.
    std::set<int> exclusiveRates;
    /// Rates accepted in shared mode; empty: the mix rate alone. Another
    /// rate answers False with the mix format as closest match when
    /// `sharedOffersClosest`, else UnsupportedFormat.
    std::set<int> sharedRates;
    bool sharedOffersClosest = true;
    Result exclusiveInitialize = Result::Ok;
    Result sharedInitialize = Result::Ok;
    /// Non-zero: exclusive initialisation for any other buffer size answers
    /// BufferSizeNotAligned, and getBufferSize tells this size.
    uint32_t alignedFrames = 0;
    /// Capture: frames per packet; 0 means one buffer.
    uint32_t packetFrames = 0;
    bool silentPackets = false;
    bool activationFails = false;
    bool mixFormatFails = false;
    /// A card that serves one stream at a time: while a client of the
    /// endpoint is initialised, activating another answers DeviceInUse.
    bool oneStreamAtATime = false;
    /// Samples of room kept for what is rendered, so that the fake itself
    /// does not allocate on the audio thread while that lasts.
    size_t renderReserve = 0;
};

class FakeEndpointApi : public EndpointApi
{
public:
    FakeEndpointApi();
    ~FakeEndpointApi() override;

    /// Adds an active endpoint at the end of the system's order.
    void add(const FakeEndpointSpec& spec);
    /// The endpoint disappears: unlisted, and every call of its clients
    /// fails with DeviceInvalidated.
    void remove(const std::string& friendlyName);
    /// Empty: no default render endpoint.
    void setDefault(const std::string& friendlyName);
    /// Changes a listed endpoint's script (applies to later calls).
    void update(const std::string& friendlyName, const std::function<void(FakeEndpointSpec&)>& change);
    /// Whether tick() sets the events of this endpoint's clients.
    void setSignalling(const std::string& friendlyName, bool signalling);
    /// The next `count` packet queries of the endpoint's clients fail (a
    /// stream that breaks without the endpoint going away).
    void failNextReads(const std::string& friendlyName, int count);
    /// Clients the endpoint has had started so far.
    int startsSoFar(const std::string& friendlyName) const;
    /// On: a client's wait for its period (AudioClient::waitForPeriod) never
    /// times out by the clock; it ends at a tick, a wake of its event, or a
    /// timeOut(). Off (the default): the time-out the caller gives.
    void setManualTimeOuts(bool manual);
    /// The current or next wait of each of the endpoint's clients ends as a
    /// time-out, also for an endpoint that was removed.
    void timeOut(const std::string& friendlyName);
    /// One period on every started client, then their events.
    void tick();
    /// Everything rendered to the endpoint so far, interleaved.
    std::vector<float> rendered(const std::string& friendlyName) const;
    /// The endpoint's last initialised format and buffer size (frames).
    MixFormat initializedFormat(const std::string& friendlyName) const;
    uint32_t initializedFrames(const std::string& friendlyName) const;
    /// Whether the endpoint's last client was initialised in exclusive mode.
    bool initializedExclusive(const std::string& friendlyName) const;
    /// Started clients of the endpoint now.
    int runningClients(const std::string& friendlyName) const;

    Result enumerate(std::vector<std::shared_ptr<Endpoint>>& endpoints) override;
    Result defaultRenderEndpoint(std::shared_ptr<Endpoint>& endpoint) override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace endpointaudio
