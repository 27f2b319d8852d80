/*
 * Finds sound cards through ALSA's device name hints and streams float frames to and from them.
 * Listing produces endpoints that hold only names and a direction; activating one makes a client,
 * which opens no PCM until it is asked something. Questions about formats and periods go through a
 * short-lived probe, while initialize() opens the PCM that the client keeps. From then on the
 * non-null handle marks the client as initialised, and calls must follow the order initialize(),
 * setEventHandle(), start(), then waits and buffer transfers. Samples of both flows pass through a
 * scratch buffer sized during initialisation.
 */
#include "platform/endpointaudio/AlsaEndpointApi.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <poll.h>

namespace endpointaudio {

namespace {

constexpr int64_t kDefaultPeriod = 100000; // 10 ms, as a desktop mixer runs
constexpr int64_t kShortestPeriod = 10000; // 1 ms
// Starting point of the nearest-rate search in getMixFormat(); a card that cannot run at it yields
// its closest rate.
constexpr int kPreferredRate = 48000;

// ALSA reports failures as negative errno values, hence the negation. A PCM name that no longer
// resolves (ENOENT, ENXIO) counts as a vanished device, just like ENODEV.
Result resultOfError(int err)
{
    switch (-err) {
    case EBUSY: return Result::DeviceInUse;
    case ENODEV:
    case ENOENT:
    case ENXIO:
    case EBADFD: return Result::DeviceInvalidated;
    case EINVAL: return Result::UnsupportedFormat;
    default: return Result::EndpointCreateFailed;
    }
}

snd_pcm_stream_t streamOf(DataFlow flow)
{
    return flow == DataFlow::Render ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
}

/// An opened PCM with its hardware parameters, for one question.
class PcmProbe
{
public:
    // Narrows the parameters to interleaved float and stops at the first step that fails, whose
    // error result() translates. The non-blocking open makes a busy card answer at once instead of
    // holding up the caller.
    PcmProbe(const std::string& name, DataFlow flow)
    {
        m_error = snd_pcm_open(&m_pcm, name.c_str(), streamOf(flow), SND_PCM_NONBLOCK);
        if (m_error < 0) {
            m_pcm = nullptr;
            return;
        }
        snd_pcm_hw_params_malloc(&m_params);
        m_error = snd_pcm_hw_params_any(m_pcm, m_params);
        if (m_error >= 0)
            m_error = snd_pcm_hw_params_set_access(m_pcm, m_params, SND_PCM_ACCESS_RW_INTERLEAVED);
        if (m_error >= 0)
            m_error = snd_pcm_hw_params_set_format(m_pcm, m_params, SND_PCM_FORMAT_FLOAT_LE);
    }
    ~PcmProbe()
    {
        if (m_params)
            snd_pcm_hw_params_free(m_params);
        if (m_pcm)
            snd_pcm_close(m_pcm);
    }
    PcmProbe(const PcmProbe&) = delete;
    PcmProbe& operator=(const PcmProbe&) = delete;

    Result result() const { return m_error < 0 ? resultOfError(m_error) : Result::Ok; }
    snd_pcm_t* pcm() const { return m_pcm; }
    snd_pcm_hw_params_t* params() const { return m_params; }

private:
    snd_pcm_t* m_pcm = nullptr;
    snd_pcm_hw_params_t* m_params = nullptr;
    int m_error = 0;
};

// One stream on one PCM. The handle stays open across stop() and start() until the destructor
// closes it, so a client is initialised successfully at most once.
class AlsaClient : public AudioClient
{
public:
    AlsaClient(std::string pcmName, DataFlow flow)
        : m_name(std::move(pcmName)), m_flow(flow)
    {
    }
    ~AlsaClient() override
    {
        if (m_pcm)
            snd_pcm_close(m_pcm);
    }

    Result getMixFormat(MixFormat& format) override
    {
        // A probe would open the PCM a second time, which a card with a single stream refuses as
        // busy.
        if (m_pcm) {
            format = m_format;
            return Result::Ok;
        }
        PcmProbe probe(m_name, m_flow);
        if (!succeeded(probe.result()))
            return probe.result();
        // Stereo when the card takes it, else its smallest channel count, written by the second
        // call: a mono microphone gives 1.
        unsigned channels = 2;
        if (snd_pcm_hw_params_test_channels(probe.pcm(), probe.params(), channels) < 0
            && snd_pcm_hw_params_get_channels_min(probe.params(), &channels) < 0)
            return Result::UnsupportedFormat;
        // Channels are fixed before the rate is searched, because the rates on offer can depend on
        // them.
        snd_pcm_hw_params_set_channels(probe.pcm(), probe.params(), channels);
        unsigned rate = kPreferredRate;
        if (snd_pcm_hw_params_set_rate_near(probe.pcm(), probe.params(), &rate, nullptr) < 0)
            return Result::UnsupportedFormat;
        format.channels = int(channels);
        format.sampleRate = int(rate);
        format.bitsPerSample = 32;
        return Result::Ok;
    }
    Result getDevicePeriod(int64_t& defaultPeriod, int64_t& minimumPeriod) override
    {
        PcmProbe probe(m_name, m_flow);
        // A failed probe is tolerated once this client holds the PCM, since its own stream may be
        // what keeps the card busy. If the probe could not open it, the 1 ms floor and the 10 ms
        // default are the answer.
        if (!m_pcm && !succeeded(probe.result()))
            return probe.result();
        unsigned shortestUs = 0;
        int dir = 0;
        int64_t shortest = kShortestPeriod;
        // ALSA counts in microseconds, so times 10 gives 100 ns units: 2000 us becomes 20000,
        // while 500 us becomes 5000 and is raised to the 10000 floor.
        if (probe.params() && snd_pcm_hw_params_get_period_time_min(probe.params(), &shortestUs, &dir) >= 0)
            shortest = std::max<int64_t>(shortest, int64_t(shortestUs) * 10);
        defaultPeriod = std::max(kDefaultPeriod, shortest);
        minimumPeriod = shortest;
        return Result::Ok;
    }
    Result isFormatSupported(ShareMode mode, const MixFormat& format, MixFormat* closest) override
    {
        PcmProbe probe(m_name, m_flow);
        if (!succeeded(probe.result()))
            return probe.result();
        // Must precede the rate test: with resampling off, a rate passes only if the hardware
        // itself runs at it.
        snd_pcm_hw_params_set_rate_resample(probe.pcm(), probe.params(), mode == ShareMode::Shared ? 1 : 0);
        if (snd_pcm_hw_params_set_channels(probe.pcm(), probe.params(), unsigned(format.channels)) < 0)
            return Result::UnsupportedFormat;
        if (snd_pcm_hw_params_test_rate(probe.pcm(), probe.params(), unsigned(format.sampleRate), 0) >= 0)
            return Result::Ok;
        unsigned rate = unsigned(format.sampleRate);
        // Only the rate is adjusted; a refused channel count has already returned
        // UnsupportedFormat.
        if (mode == ShareMode::Shared && closest
            && snd_pcm_hw_params_set_rate_near(probe.pcm(), probe.params(), &rate, nullptr) >= 0) {
            *closest = format;
            closest->sampleRate = int(rate);
            return Result::False;
        }
        return Result::UnsupportedFormat;
    }
    // The period argument is ignored: bufferDuration sets the length of one ALSA period, and
    // configure() asks for a buffer of two.
    Result initialize(ShareMode mode, int64_t bufferDuration, int64_t, const MixFormat& format) override
    {
        if (m_pcm)
            return Result::AlreadyInitialized;
        if (format.channels <= 0 || format.sampleRate <= 0 || format.bitsPerSample != 32)
            return Result::UnsupportedFormat;
        int err = snd_pcm_open(&m_pcm, m_name.c_str(), streamOf(m_flow), SND_PCM_NONBLOCK);
        if (err < 0) {
            m_pcm = nullptr;
            return resultOfError(err);
        }
        const Result r = configure(mode, bufferDuration, format);
        // Clearing the handle lets the caller try again on the same client instead of getting
        // AlreadyInitialized.
        if (!succeeded(r)) {
            snd_pcm_close(m_pcm);
            m_pcm = nullptr;
        }
        return r;
    }
    Result getBufferSize(uint32_t& frames) override
    {
        // Tests the frame count, not the PCM: after BufferSizeNotAligned the PCM is closed, yet
        // the aligned size must be readable. That value is one period, whereas a successful
        // initialisation leaves the size of the whole buffer.
        if (m_bufferFrames == 0)
            return Result::NotInitialized;
        frames = m_bufferFrames;
        return Result::Ok;
    }
    Result getCurrentPadding(uint32_t& frames) override
    {
        if (!m_pcm)
            return Result::NotInitialized;
        snd_pcm_sframes_t avail = snd_pcm_avail_update(m_pcm);
        if (avail < 0) {
            if (avail == -ENODEV || snd_pcm_recover(m_pcm, int(avail), 1) < 0)
                return Result::DeviceInvalidated;
            // Recovery only prepares the stream. Without this start no frames would arrive,
            // getNextPacketSize() would keep answering 0 and the caller would have no packet to
            // read.
            if (m_flow == DataFlow::Capture)
                snd_pcm_start(m_pcm);
            avail = m_flow == DataFlow::Render ? snd_pcm_sframes_t(m_bufferFrames) : 0;
        }
        // ALSA counts free frames for playback and recorded ones for capture. With a 960-frame
        // buffer and 200 available, render reports 760 queued and capture 200 waiting. The clamp
        // keeps the unsigned subtraction from wrapping when more than a buffer is reported.
        const uint32_t a = uint32_t(std::min<snd_pcm_sframes_t>(avail, m_bufferFrames));
        frames = m_flow == DataFlow::Render ? m_bufferFrames - a : a;
        return Result::Ok;
    }
    Result setEventHandle(EndpointEvent* event) override
    {
        if (!m_pcm)
            return Result::NotInitialized;
        // Not owned. Only start() looks at it, to insist that an event was set; waitForPeriod()
        // uses the event it is passed.
        m_event = event;
        return Result::Ok;
    }
    Result getService(DataFlow flow) override
    {
        if (!m_pcm)
            return Result::NotInitialized;
        return flow == m_flow ? Result::Ok : Result::WrongEndpointType;
    }
    Result start() override
    {
        if (!m_pcm)
            return Result::NotInitialized;
        if (!m_event)
            return Result::EventHandleNotSet;
        // Needed for a restart too: stop() drops the stream, and a dropped PCM must be prepared
        // before it runs again.
        int err = snd_pcm_prepare(m_pcm);
        // Playback starts with its first write (start threshold); capture now.
        if (err >= 0 && m_flow == DataFlow::Capture)
            err = snd_pcm_start(m_pcm);
        return err < 0 ? resultOfError(err) : Result::Ok;
    }
    Result stop() override
    {
        if (!m_pcm)
            return Result::NotInitialized;
        snd_pcm_drop(m_pcm);
        return Result::Ok;
    }
    Result getRenderBuffer(uint32_t frames, float** data) override
    {
        if (!m_pcm || m_flow != DataFlow::Render)
            return Result::NotInitialized;
        // The scratch buffer holds exactly m_bufferFrames frames. Whether the card has room for
        // them shows only in releaseRenderBuffer().
        if (frames > m_bufferFrames)
            return Result::BufferTooLarge;
        *data = m_scratch.data();
        return Result::Ok;
    }
    Result releaseRenderBuffer(uint32_t frames) override
    {
        if (!m_pcm)
            return Result::NotInitialized;
        const float* p = m_scratch.data();
        uint32_t left = frames;
        // A short write continues with the remaining frames and does not count as an attempt; a
        // recovered error does. After the second one the rest is dropped and the answer is still
        // Ok, so an underrun costs some audio but not the stream.
        for (int attempt = 0; left > 0 && attempt < 2;) {
            const snd_pcm_sframes_t n = snd_pcm_writei(m_pcm, p, left);
            if (n == -EAGAIN)
                break; // the card took what it had room for; the rest is lost
            if (n < 0) {
                if (n == -ENODEV || snd_pcm_recover(m_pcm, int(n), 1) < 0)
                    return Result::DeviceInvalidated;
                ++attempt;
                continue;
            }
            left -= uint32_t(n);
            p += size_t(n) * size_t(m_format.channels);
        }
        return Result::Ok;
    }
    Result getNextPacketSize(uint32_t& frames) override
    {
        uint32_t waiting = 0;
        if (Result r = getCurrentPadding(waiting); !succeeded(r))
            return r;
        // Hands out whole periods: with 480-frame periods, 479 waiting frames give 0 and 700 give
        // 480.
        frames = waiting >= m_periodFrames ? m_periodFrames : 0;
        return Result::Ok;
    }
    Result getCaptureBuffer(float** data, uint32_t& frames, bool& silent) override
    {
        if (!m_pcm || m_flow != DataFlow::Capture)
            return Result::NotInitialized;
        // The read already takes the frames out of ALSA's buffer, which leaves
        // releaseCaptureBuffer() nothing to do. It can return less than a period, so callers must
        // go by the count in `frames`.
        const snd_pcm_sframes_t n = snd_pcm_readi(m_pcm, m_scratch.data(), m_periodFrames);
        if (n < 0)
            return n == -ENODEV ? Result::DeviceInvalidated : Result::BufferError;
        *data = m_scratch.data();
        frames = uint32_t(n);
        silent = false;
        return Result::Ok;
    }
    Result releaseCaptureBuffer(uint32_t) override { return m_pcm ? Result::Ok : Result::NotInitialized; }

    WaitOutcome waitForPeriod(EndpointEvent& event, std::chrono::milliseconds timeout) override
    {
        if (!m_pcm)
            return AudioClient::waitForPeriod(event, timeout);
        const int count = snd_pcm_poll_descriptors_count(m_pcm);
        // configure() sized m_fds so that the audio thread need not allocate; a descriptor count
        // that outgrew it fails the wait.
        if (count < 0 || size_t(count) + 1 > m_fds.size())
            return WaitOutcome::Failed;
        // Slot 0 is the client's event; ALSA's descriptors follow from slot 1.
        m_fds[0] = pollfd{event.fd(), POLLIN, 0};
        snd_pcm_poll_descriptors(m_pcm, m_fds.data() + 1, unsigned(count));
        int r;
        // A signal can interrupt poll(); the wait then begins again with the full time-out.
        do {
            r = ::poll(m_fds.data(), nfds_t(count + 1), int(timeout.count()));
        } while (r < 0 && errno == EINTR);
        if (r < 0)
            return WaitOutcome::Failed;
        if (r == 0)
            return WaitOutcome::TimedOut;
        // The event is looked at first. Left set, it would end the next wait at once.
        if (m_fds[0].revents & POLLIN) {
            event.clear();
            return WaitOutcome::Signalled;
        }
        unsigned short revents = 0;
        if (snd_pcm_poll_descriptors_revents(m_pcm, m_fds.data() + 1, unsigned(count), &revents) < 0)
            return WaitOutcome::Failed;
        if (revents & POLLERR) {
            // POLLERR alone does not tell an unplugged card from an xrun; the PCM's state does.
            const snd_pcm_state_t state = snd_pcm_state(m_pcm);
            if (state == SND_PCM_STATE_DISCONNECTED)
                return WaitOutcome::Failed;
            if (state == SND_PCM_STATE_XRUN && snd_pcm_recover(m_pcm, -EPIPE, 1) < 0)
                return WaitOutcome::Failed;
        }
        return WaitOutcome::Signalled;
    }

private:
    // Negotiates on the open PCM and installs the result. The members describing the stream are
    // written last, so a failure leaves them alone, except for the aligned size noted in
    // m_bufferFrames.
    Result configure(ShareMode mode, int64_t bufferDuration, const MixFormat& format)
    {
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_hw_params_any(m_pcm, hw);
        // The rate below is asked for exactly, so in exclusive mode one the card cannot run at
        // fails instead of being resampled.
        snd_pcm_hw_params_set_rate_resample(m_pcm, hw, mode == ShareMode::Shared ? 1 : 0);
        if (snd_pcm_hw_params_set_access(m_pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0
            || snd_pcm_hw_params_set_format(m_pcm, hw, SND_PCM_FORMAT_FLOAT_LE) < 0
            || snd_pcm_hw_params_set_channels(m_pcm, hw, unsigned(format.channels)) < 0
            || snd_pcm_hw_params_set_rate(m_pcm, hw, unsigned(format.sampleRate), 0) < 0)
            return Result::UnsupportedFormat;
        // Frames from 100 ns units, rounded to nearest. 512 frames at 48000 Hz last 106666 units,
        // which come back as 511.997; plain truncation would give 511 and fail the comparison
        // below for an aligned size.
        const auto wanted = snd_pcm_uframes_t(double(bufferDuration) * format.sampleRate / 10000000.0 + 0.5);
        snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(wanted, 1);
        int dir = 0;
        if (snd_pcm_hw_params_set_period_size_near(m_pcm, hw, &period, &dir) < 0)
            return Result::InvalidDevicePeriod;
        // Shared mode takes the nearest period on offer. Exclusive mode refuses any deviation: 480
        // wanted where the nearest is 512 leaves 512 for getBufferSize().
        if (mode == ShareMode::Exclusive && period != wanted) {
            m_bufferFrames = uint32_t(period);
            return Result::BufferSizeNotAligned;
        }
        snd_pcm_uframes_t buffer = period * 2; // the card plays one period while the next is written
        if (snd_pcm_hw_params_set_buffer_size_near(m_pcm, hw, &buffer) < 0 || snd_pcm_hw_params(m_pcm, hw) < 0)
            return Result::BufferSizeError;
        // The sizes were requested as near matches, so the installed ones are read back before
        // anything is sized from them.
        snd_pcm_hw_params_get_period_size(hw, &period, &dir);
        snd_pcm_hw_params_get_buffer_size(hw, &buffer);

        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_sw_params_current(m_pcm, sw);
        // The descriptors become ready once a full period is free or recorded, giving one wake-up
        // per period.
        snd_pcm_sw_params_set_avail_min(m_pcm, sw, period);
        // One queued frame is enough to start playback, which is why start() merely prepares a
        // render stream.
        snd_pcm_sw_params_set_start_threshold(m_pcm, sw, 1);
        if (snd_pcm_sw_params(m_pcm, sw) < 0)
            return Result::BufferSizeError;

        m_format = format;
        m_periodFrames = uint32_t(period);
        m_bufferFrames = uint32_t(buffer);
        // Room for the whole buffer, the most getRenderBuffer() grants, allocated here to spare
        // the audio thread.
        m_scratch.assign(size_t(buffer) * size_t(format.channels), 0.0f);
        const int count = snd_pcm_poll_descriptors_count(m_pcm);
        m_fds.assign(size_t(std::max(count, 0)) + 1, pollfd{});
        return Result::Ok;
    }

    const std::string m_name;
    const DataFlow m_flow;
    snd_pcm_t* m_pcm = nullptr;
    MixFormat m_format;
    uint32_t m_periodFrames = 0;
    uint32_t m_bufferFrames = 0;
    EndpointEvent* m_event = nullptr;
    std::vector<float> m_scratch;
    std::vector<pollfd> m_fds;
};

class AlsaEndpoint : public Endpoint
{
public:
    AlsaEndpoint(std::string pcm, DataFlow flow, std::string friendly, std::string adapterName, std::string adapterId)
        : m_pcm(std::move(pcm)), m_flow(flow), m_friendly(std::move(friendly)), m_adapterName(std::move(adapterName)),
          m_adapterId(std::move(adapterId))
    {
    }
    DataFlow flow() const override { return m_flow; }
    std::string friendlyName() const override { return m_friendly; }
    std::string adapterFriendlyName() const override { return m_adapterName; }
    Result adapterId(std::string& id) const override
    {
        id = m_adapterId;
        return Result::Ok;
    }
    // Opens nothing, so it succeeds even for a busy or unplugged card; the client's later calls
    // report that.
    std::unique_ptr<AudioClient> activate(Result& result) override
    {
        result = Result::Ok;
        return std::make_unique<AlsaClient>(m_pcm, m_flow);
    }

private:
    const std::string m_pcm;
    const DataFlow m_flow;
    const std::string m_friendly;
    const std::string m_adapterName;
    const std::string m_adapterId;
};

// ALSA allocates the string and the caller frees it. A missing field becomes empty text, which
// enumerate() reads as "both directions" for "IOID".
std::string hintText(const void* hint, const char* field)
{
    char* value = snd_device_name_get_hint(hint, field);
    std::string text = value ? value : "";
    free(value);
    return text;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

/// "usb#vid_VVVV&pid_PPPP" from a USB card's "usbid" ("vvvv:pppp"); empty
/// for other cards.
std::string usbAdapterId(int card)
{
    std::ifstream file("/proc/asound/card" + std::to_string(card) + "/usbid");
    std::string usbid;
    // The shape is checked before slicing: "1234:abcd" has 9 characters with the colon at index 4
    // and gives "usb#vid_1234&pid_abcd". A missing file fails the read.
    if (!(file >> usbid) || usbid.size() != 9 || usbid[4] != ':')
        return {};
    return "usb#vid_" + usbid.substr(0, 4) + "&pid_" + usbid.substr(5, 4);
}

struct Hint
{
    std::string name;
    std::string description;
    std::string ioid;
};

// The list covers all cards (-1) and ends with a null pointer. On failure it is empty, and
// enumerate() then lists just the extra PCMs.
std::vector<Hint> pcmHints()
{
    std::vector<Hint> result;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints)
        return result;
    for (void** h = hints; *h; ++h)
        result.push_back({hintText(*h, "NAME"), hintText(*h, "DESC"), hintText(*h, "IOID")});
    snd_device_name_free_hint(hints);
    return result;
}

} // namespace

AlsaEndpointApi::AlsaEndpointApi(std::vector<std::string> extraPcms)
    : m_extraPcms(std::move(extraPcms))
{
}

AlsaEndpointApi::~AlsaEndpointApi() = default;

Result AlsaEndpointApi::enumerate(std::vector<std::shared_ptr<Endpoint>>& endpoints)
{
    endpoints.clear();
    const std::vector<Hint> hints = pcmHints();
    for (const Hint& hint : hints) {
        static const std::string kHardware = "hw:CARD=";
        if (hint.name.rfind(kHardware, 0) != 0)
            continue;
        // "hw:CARD=PCH,DEV=0" gives "PCH": the prefix takes 8 characters and the comma is at 11.
        // Without a comma substr() runs to the end of the name.
        const std::string cardId = hint.name.substr(kHardware.size(), hint.name.find(',') - kHardware.size());
        const int card = snd_card_get_index(cardId.c_str());
        // "Card, PCM" on the first line of the description.
        const std::string line = firstLine(hint.description);
        // "USB Audio, Front" splits into card "USB Audio" and PCM "Front". Without the separator
        // the card's identifier stands in for its name.
        const size_t comma = line.find(", ");
        const std::string cardName = comma == std::string::npos ? cardId : line.substr(0, comma);
        const std::string pcmName = comma == std::string::npos ? line : line.substr(comma + 2);
        const std::string friendly = pcmName + " (" + cardName + ")";
        const std::string adapterId = card >= 0 ? usbAdapterId(card) : std::string();
        const std::string pcm = "plug" + hint.name;
        // A PCM offering both directions becomes two endpoints with the same friendly name, told
        // apart by their flow.
        if (hint.ioid.empty() || hint.ioid == "Output")
            endpoints.push_back(std::make_shared<AlsaEndpoint>(pcm, DataFlow::Render, friendly, cardName, adapterId));
        if (hint.ioid.empty() || hint.ioid == "Input")
            endpoints.push_back(std::make_shared<AlsaEndpoint>(pcm, DataFlow::Capture, friendly, cardName, adapterId));
    }
    for (const std::string& extra : m_extraPcms) {
        std::string friendly = extra;
        // An extra PCM shows the description of a hint with exactly its name, else the name
        // itself.
        for (const Hint& hint : hints)
            if (hint.name == extra && !hint.description.empty())
                friendly = firstLine(hint.description);
        endpoints.push_back(std::make_shared<AlsaEndpoint>(extra, DataFlow::Render, friendly, std::string(), std::string()));
    }
    return Result::Ok;
}

Result AlsaEndpointApi::defaultRenderEndpoint(std::shared_ptr<Endpoint>& endpoint)
{
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    // Lists afresh on each call, so the answer follows cards that come and go. It relies on
    // enumerate() putting hardware before the extras. On NotFound `endpoint` is left untouched.
    enumerate(endpoints);
    for (const auto& e : endpoints)
        if (e->flow() == DataFlow::Render) {
            endpoint = e;
            return Result::Ok;
        }
    return Result::NotFound;
}

} // namespace endpointaudio
