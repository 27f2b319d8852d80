// MIDI ports on the ALSA sequencer.
//
// Listing: every port of another client that others may subscribe to; a
// readable one is an input, a writable one an output. The kernel's system
// client, its "Midi Through" loop and the clients this program opens itself
// (named kOwnClientName) are left out: they are no instruments.
//
// Each open input or stream is a sequencer client of its own with one port
// connected to the chosen one, and a thread: the input thread decodes events
// back to bytes (short messages, and System Exclusive data cut into the
// caller's buffers); the stream thread plays queued buffers on the real-time
// clock and sends each event at once (no sequencer queue), which keeps the
// buffer-done callbacks in step with what has actually left.

#include "platform/midiports/MidiPortCores.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

// Given to each client opened for a port and compared in alsaListPorts, so both must use this
// constant. The match is by name alone, so a client of another process with this name is skipped
// too.
constexpr char kOwnClientName[] = "Varnel";
/// How long the input thread waits for events before it looks at its stop flag.
constexpr int kInputPollMillis = 50;

// A copy of what the listing found. It holds no library handle, so it outlives the listing's
// client, but the port it names may be gone by the time it is opened.
struct AlsaPortAddress
{
    int client;
    int port;
    std::string name;
};

// Returns null on failure; otherwise the caller owns the handle and must close it. Mode 0 opens it
// blocking, which the input port changes later.
snd_seq_t* alsaOpenClient(int streams, const char* name)
{
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", streams, 0) < 0)
        return nullptr;
    snd_seq_set_client_name(seq, name);
    return seq;
}

/// The ports others may subscribe to with `caps`, in client and port order.
std::vector<AlsaPortAddress> alsaListPorts(unsigned int caps)
{
    std::vector<AlsaPortAddress> ports;
    // Without the sequencer's device node there is nothing to list; asking
    // would only fill the log with the library's complaint on every listing.
    if (access("/dev/snd/seq", F_OK) != 0)
        return ports;
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
        return ports;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // The query looks for the next client above the one set, so -1 makes client 0 the first
    // candidate. The port loop below starts over in the same way for each client.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        const int id = snd_seq_client_info_get_client(client);
        const std::string clientName = snd_seq_client_info_get_name(client);
        if (id == SND_SEQ_CLIENT_SYSTEM || clientName == "Midi Through" || clientName == kOwnClientName)
            continue;
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0) {
            const unsigned int have = snd_seq_port_info_get_capability(port);
            // All bits of `caps` must be present: a port that is readable but does not allow read
            // subscriptions could not be connected to later.
            if ((have & caps) != caps || (have & SND_SEQ_PORT_CAP_NO_EXPORT))
                continue;
            ports.push_back({id, snd_seq_port_info_get_port(port), snd_seq_port_info_get_name(port)});
        }
    }
    snd_seq_close(seq);
    return ports;
}

// The steady clock does not jump when the wall clock is set, so due times stay in step with it.
int64_t alsaSteadyMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------

class AlsaInPort : public InputPortCore
{
public:
    AlsaInPort(MidiInProc proc, void* instance) : InputPortCore(proc, instance) {}
    // The thread uses this class's members, so it must be joined before they go. By the time the
    // base destructor runs, a virtual call no longer reaches this override.
    ~AlsaInPort() override { shutdown(); }

    MidiResult open(const AlsaPortAddress& source)
    {
        m_seq = alsaOpenClient(SND_SEQ_OPEN_INPUT, kOwnClientName);
        if (!m_seq)
            return MidiResult::NoDevice;
        // Capabilities are stated from the other clients' side: a port that receives must be
        // writable to them.
        m_port = snd_seq_create_simple_port(m_seq, "In", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (m_port < 0 || snd_seq_connect_from(m_seq, m_port, source.client, source.port) < 0
            || snd_midi_event_new(16, &m_decoder) < 0) {
            // The thread has not started yet, so this only frees whatever the steps above managed
            // to create.
            shutdown();
            return MidiResult::NoDevice;
        }
        // Turns off running status in the decoder, so that each decoded message begins with its
        // own status byte, as deliverShort's packing expects.
        snd_midi_event_no_status(m_decoder, 1);
        // The thread polls; reading must not block once the events are taken.
        snd_seq_nonblock(m_seq, 1);
        // Started last, since run() uses the handle and the decoder without a lock.
        m_thread = std::thread([this] { run(); });
        return MidiResult::NoError;
    }

protected:
    // Joins the thread before freeing what it uses; the wait can last one poll timeout, or longer
    // if a callback is still busy. It must not run on the input thread, which cannot join itself.
    // Each step checks its handle, so a second call, from the destructor after close(), does
    // nothing.
    void shutdown() override
    {
        m_stop.store(true, std::memory_order_release);
        if (m_thread.joinable())
            m_thread.join();
        if (m_decoder) {
            snd_midi_event_free(m_decoder);
            m_decoder = nullptr;
        }
        if (m_seq) {
            snd_seq_close(m_seq);
            m_seq = nullptr;
        }
    }

private:
    void run()
    {
        const int count = snd_seq_poll_descriptors_count(m_seq, POLLIN);
        std::vector<pollfd> fds(static_cast<size_t>(count > 0 ? count : 1));
        snd_seq_poll_descriptors(m_seq, fds.data(), static_cast<unsigned int>(fds.size()), POLLIN);
        while (!m_stop.load(std::memory_order_acquire)) {
            // A timeout (0) and an error (-1) both lead back to the test of the stop flag.
            if (poll(fds.data(), fds.size(), kInputPollMillis) <= 0)
                continue;
            snd_seq_event_t* event = nullptr;
            while (snd_seq_event_input(m_seq, &event) >= 0 && event) {
                handle(event);
                // With 0 this counts only events the library has already buffered. Once these are
                // used up, poll() takes over again, and it returns at once if the kernel holds
                // more.
                if (snd_seq_event_input_pending(m_seq, 0) <= 0)
                    break;
            }
        }
    }

    void handle(const snd_seq_event_t* event)
    {
        if (event->type == SND_SEQ_EVENT_SYSEX) {
            // The bytes lie in the library's own storage, so they are delivered before the next
            // event is read. Each event is passed on as it comes, without being joined to others
            // of the same message.
            deliverLong(static_cast<const unsigned char*>(event->data.ext.ptr), event->data.ext.len);
            return;
        }
        unsigned char bytes[4] = {};
        snd_midi_event_reset_decode(m_decoder);
        const long n = snd_midi_event_decode(m_decoder, bytes, sizeof bytes, event);
        // Events that have no MIDI byte form give zero or an error and are skipped, as is anything
        // longer than a short message.
        if (n <= 0 || n > 3)
            return;
        // The first byte ends up lowest: 0x90 0x3C 0x40 becomes 0x00403C90.
        uint32_t packed = 0;
        for (long i = 0; i < n; ++i)
            packed |= uint32_t(bytes[i]) << (8 * i);
        deliverShort(packed);
    }

    snd_seq_t* m_seq = nullptr;
    int m_port = -1;
    snd_midi_event_t* m_decoder = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---------------------------------------------------------------------------

class AlsaStream : public StreamCore
{
public:
    // On a real clock, time passes while the queue is empty. With CatchUp a buffer queued after a
    // pause starts from now, instead of having its events count as overdue.
    AlsaStream(MidiOutProc proc, void* instance) : StreamCore(proc, instance, IdleClock::CatchUp) {}
    ~AlsaStream() override { shutdown(); }

    MidiResult open(const AlsaPortAddress& destination)
    {
        m_seq = alsaOpenClient(SND_SEQ_OPEN_OUTPUT, kOwnClientName);
        if (!m_seq)
            return MidiResult::NoDevice;
        m_port = snd_seq_create_simple_port(m_seq, "Out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (m_port < 0 || snd_seq_connect_to(m_seq, m_port, destination.client, destination.port) < 0
            || snd_midi_event_new(16, &m_encoder) < 0) {
            shutdown();
            return MidiResult::NoDevice;
        }
        // Set before the thread starts, so that stream time begins near 0, where StreamCore's own
        // clock starts.
        m_origin = alsaSteadyMicros();
        m_thread = std::thread([this] { run(); });
        return MidiResult::NoError;
    }

    // The thread is stopped only once the base has accepted the close. On any other result it
    // keeps running, so buffers still queued can play out and the caller can try again. Because
    // shutdown() joins the thread, this must not be called from a callback on it.
    MidiResult close() override
    {
        const MidiResult result = StreamCore::close();
        if (result == MidiResult::NoError)
            shutdown();
        return result;
    }

protected:
    // Reached from advanceTo() on the stream thread, the only user of the encoder while that
    // thread runs. The event needs at least one byte, since the first one picks the path.
    void playEvent(const unsigned char* bytes, size_t length, uint64_t, double) override
    {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        if (bytes[0] == 0xF0) {
            // System Exclusive data bypasses the encoder, which was created with a 16-byte buffer.
            // The event only points at the bytes, so they must stay valid until the direct output
            // below.
            snd_seq_ev_set_sysex(&event, static_cast<unsigned int>(length), const_cast<unsigned char*>(bytes));
        } else {
            snd_midi_event_reset_encode(m_encoder);
            // Bytes that do not complete a message leave the event without a type, and nothing is
            // sent.
            if (snd_midi_event_encode(m_encoder, bytes, static_cast<long>(length), &event) <= 0
                || event.type == SND_SEQ_EVENT_NONE)
                return;
        }
        snd_seq_ev_set_source(&event, m_port);
        // Addressed to the port's subscribers, which open() arranged by connecting the
        // destination.
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        snd_seq_event_output_direct(m_seq, &event);
    }

    // The flag records a change that comes while the thread is playing rather than waiting; a bare
    // notification would be lost then.
    void changed() override
    {
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            m_woken = true;
        }
        m_wake.notify_one();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_wakeMutex);
        while (!m_stop) {
            // Unlocked while playing: advanceTo() runs the caller's callbacks, and one that leads
            // to changed() on this thread would otherwise block on a mutex the thread already
            // holds.
            lock.unlock();
            const double now = static_cast<double>(alsaSteadyMicros() - m_origin);
            advanceTo(now);
            const std::optional<double> due = nextDue();
            lock.lock();
            if (m_stop)
                break;
            // Something changed since the last look, so `due` may be stale; go round and work it
            // out again before sleeping.
            if (m_woken) {
                m_woken = false;
                continue;
            }
            if (due) {
                // The cast cuts off the fraction and the 1 makes up for it, so the thread does not
                // wake just short of the due time. With due 1500.7 and now 1000 it waits 501
                // microseconds, not 500.
                const auto wait = std::chrono::microseconds(static_cast<int64_t>(*due - now) + 1);
                m_wake.wait_for(lock, wait, [this] { return m_woken || m_stop; });
            } else {
                // Stopped or nothing queued: there is no time to wait for, only changed() or
                // shutdown().
                m_wake.wait(lock, [this] { return m_woken || m_stop; });
            }
        }
    }

    // The flag is set under the mutex so that the thread cannot miss it between its test and its
    // wait. The join comes before the encoder and the handle are freed, because playEvent() uses
    // both. Safe to repeat, as the destructor does after close().
    void shutdown()
    {
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
        if (m_encoder) {
            snd_midi_event_free(m_encoder);
            m_encoder = nullptr;
        }
        if (m_seq) {
            snd_seq_close(m_seq);
            m_seq = nullptr;
        }
    }

    snd_seq_t* m_seq = nullptr;
    int m_port = -1;
    snd_midi_event_t* m_encoder = nullptr;
    int64_t m_origin = 0;
    // Guards m_woken and m_stop.
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_woken = false;
    bool m_stop = false;
    std::thread m_thread;
};

// ---------------------------------------------------------------------------

class AlsaMidiPorts : public MidiPorts
{
public:
    // Takes a new snapshot, and indexes refer to it until the next call. Before the first call the
    // list is empty, so every index answers BadDeviceId. An input here is a port that others can
    // read from.
    uint32_t inputCount() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inputs = alsaListPorts(SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
        return static_cast<uint32_t>(m_inputs.size());
    }

    MidiResult inputName(uint32_t index, std::string* name) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index >= m_inputs.size())
            return MidiResult::BadDeviceId;
        *name = m_inputs[index].name;
        return MidiResult::NoError;
    }

    // Refreshes only the output list; input indexes stay as they were.
    uint32_t outputCount() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outputs = alsaListPorts(SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        return static_cast<uint32_t>(m_outputs.size());
    }

    MidiResult outputName(uint32_t index, std::string* name) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index >= m_outputs.size())
            return MidiResult::BadDeviceId;
        *name = m_outputs[index].name;
        return MidiResult::NoError;
    }

    MidiResult openInput(uint32_t index, MidiInProc proc, void* instance,
                         std::shared_ptr<MidiInPort>* port) override
    {
        AlsaPortAddress source;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (index >= m_inputs.size())
                return MidiResult::BadDeviceId;
            // Copied so that the lock is released before the port is opened and the Open callback
            // runs; a callback may then ask for names or counts without blocking on this mutex.
            source = m_inputs[index];
        }
        auto opened = std::make_shared<AlsaInPort>(proc, instance);
        const MidiResult result = opened->open(source);
        if (result != MidiResult::NoError)
            return result;
        *port = opened;
        // Called after `*port` is set, so the callback already finds the caller's pointer filled
        // in.
        opened->announceOpen();
        return MidiResult::NoError;
    }

    // Works like openInput, but makes no Open callback itself.
    MidiResult openStream(uint32_t index, MidiOutProc proc, void* instance,
                          std::shared_ptr<MidiStream>* stream) override
    {
        AlsaPortAddress destination;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (index >= m_outputs.size())
                return MidiResult::BadDeviceId;
            destination = m_outputs[index];
        }
        auto opened = std::make_shared<AlsaStream>(proc, instance);
        const MidiResult result = opened->open(destination);
        if (result != MidiResult::NoError)
            return result;
        *stream = opened;
        return MidiResult::NoError;
    }

private:
    std::mutex m_mutex;
    std::vector<AlsaPortAddress> m_inputs;
    std::vector<AlsaPortAddress> m_outputs;
};

} // namespace

// Opens nothing yet: the sequencer is first touched by a listing or an open, so this succeeds on a
// machine without one.
std::shared_ptr<MidiPorts> createAlsaMidiPorts()
{
    return std::make_shared<AlsaMidiPorts>();
}

} // namespace platform
