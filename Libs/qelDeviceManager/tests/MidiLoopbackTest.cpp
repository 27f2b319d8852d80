// The MIDI devices over the machine's ALSA sequencer. A test client of our
// own offers one port in both directions; the devices list it, receive what
// it sends and send to it. Where the machine has no sequencer, the lists are
// empty and nothing else runs.

#include "qelDeviceManager/midi/midiDeviceEnumerator.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelDeviceManager/qelDeviceCallback.h"
#include "qelUtils/qelMidiMessage.h"

#include "platform/midiports/MidiPorts.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace midiLoopbackTest {

// Exercises MIDI input and output against a real ALSA port that the test itself opens. In one
// direction a Probe sends a note to its port's subscribers, the input device turns it into bytes,
// and a Collector passes those to the waiting test. In the other the output device sends and the
// Probe polls its own event queue. The port has to exist before the identifiers are read, and the
// input has to be started before the note is sent.
constexpr char kProbePortName[] = "Loopback probe";
// An upper bound for either direction; a message that arrives sooner ends the wait at once.
constexpr int kWaitMillis = 3000;

bool haveSequencer()
{
    // Checks only that the node exists, not that it can be opened. If opening fails, the second
    // test fails at probe.ok() instead of being skipped.
    return access("/dev/snd/seq", F_OK) == 0;
}

/// A sequencer client with one port others can read from and write to.
class Probe
{
public:
    Probe()
    {
        if (snd_seq_open(&m_seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
            m_seq = nullptr;
            return;
        }
        snd_seq_set_client_name(m_seq, "Loopback test");
        // The SUBS flags let other clients connect to the port; READ covers what it sends, WRITE
        // what it receives. On failure the result is negative, which ok() catches.
        m_port = snd_seq_create_simple_port(m_seq, kProbePortName,
                                            SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                                | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    }
    ~Probe()
    {
        if (m_seq)
            snd_seq_close(m_seq);
    }
    bool ok() const { return m_seq && m_port >= 0; }

    void sendNoteOn(int note, int velocity)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_seq_ev_set_noteon(&event, 0, note, velocity);
        snd_seq_ev_set_source(&event, m_port);
        // Addresses whoever is subscribed at this moment, so a note sent before anyone connects is
        // lost.
        snd_seq_ev_set_subs(&event);
        // Bypasses the sequencer's queues, and the direct output below skips the client's buffer,
        // so no drain call is needed.
        snd_seq_ev_set_direct(&event);
        snd_seq_event_output_direct(m_seq, &event);
    }

    /// The next note-on that reaches the port, as {note, velocity}; empty
    /// when none comes in time.
    std::vector<int> receiveNoteOn()
    {
        const int count = snd_seq_poll_descriptors_count(m_seq, POLLIN);
        std::vector<pollfd> fds(static_cast<size_t>(std::max(count, 1)));
        snd_seq_poll_descriptors(m_seq, fds.data(), static_cast<unsigned int>(fds.size()), POLLIN);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMillis);
        while (std::chrono::steady_clock::now() < deadline) {
            // Short slices let the loop look at the deadline again, overshooting it by about 100
            // ms at most.
            if (poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            snd_seq_event_t* event = nullptr;
            while (snd_seq_event_input(m_seq, &event) >= 0 && event) {
                if (event->type == SND_SEQ_EVENT_NOTEON)
                    return {event->data.note.note, event->data.note.velocity};
                // One read can fetch several events into the library's buffer, where poll no
                // longer sees them, so they are used up first. Once it is empty the loop must
                // leave, because the handle was opened in blocking mode and another read could
                // hang past the deadline.
                if (snd_seq_event_input_pending(m_seq, 0) <= 0)
                    break;
            }
        }
        return {};
    }

private:
    snd_seq_t* m_seq = nullptr;
    int m_port = -1;
};

class Collector : public qelDeviceCallback
{
public:
    void process(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override {}
    void updateDevices() override {}
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage& message) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(message.bytes);
        }
        // Notified after the lock is released, so the woken waiter can take it at once.
        m_changed.notify_all();
    }
    std::vector<unsigned char> waitForOne()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate also covers a message that came before the wait began.
        m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMillis), [this] { return !m_messages.empty(); });
        // The message stays stored, so a second call would return the same one.
        return m_messages.empty() ? std::vector<unsigned char>() : m_messages.front();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<unsigned char>> m_messages;
};

TEST(MidiLoopback, WithoutASequencerListsNothing)
{
    if (haveSequencer())
        GTEST_SKIP() << "this machine has a sequencer";
    qel::refptr<midiDeviceEnumerator> enumerator(midiDeviceEnumerator::createStandard(nullptr));
    EXPECT_TRUE(enumerator->deviceIds().empty());
    EXPECT_EQ(enumerator->createDevice("Midi::In::Anything"), nullptr);
    EXPECT_EQ(enumerator->createDevice("Midi::Out::Anything"), nullptr);
}

TEST(MidiLoopback, DevicesTalkToAPortOfOurOwn)
{
    if (!haveSequencer())
        GTEST_SKIP() << "no sequencer on this machine";
    Probe probe;
    ASSERT_TRUE(probe.ok());
    qel::refptr<midiDeviceEnumerator> enumerator(midiDeviceEnumerator::createStandard(nullptr));
    const std::vector<std::string> ids = enumerator->deviceIds();
    const std::string inId = std::string("Midi::In::") + kProbePortName;
    const std::string outId = std::string("Midi::Out::") + kProbePortName;
    ASSERT_NE(std::find(ids.begin(), ids.end(), inId), ids.end());
    ASSERT_NE(std::find(ids.begin(), ids.end(), outId), ids.end());

    qel::refptr<qelMidiInDevice> input(dynamic_cast<qelMidiInDevice*>(enumerator->createDevice(inId)));
    ASSERT_TRUE(input);
    Collector collector;
    ASSERT_TRUE(input->start(&collector));
    probe.sendNoteOn(60, 100);
    // 0x90 is a note-on for channel 0, the channel the probe put in its event.
    EXPECT_EQ(collector.waitForOne(), (std::vector<unsigned char>{0x90, 60, 100}));
    // The collector is destroyed before the input, so the input has to stop first. The check above
    // is an EXPECT, so its failure still reaches this line.
    input->stop();

    qel::refptr<qelMidiOutDevice> output(dynamic_cast<qelMidiOutDevice*>(enumerator->createDevice(outId)));
    ASSERT_TRUE(output);
    // 0x91 is a note-on for channel 1; the probe reports note and velocity alone, hence {62, 90}.
    output->send(qelMidiMessage(0x91, 62, 90));
    const std::vector<int> note = probe.receiveNoteOn();
    EXPECT_EQ(note, (std::vector<int>{62, 90}));
}

} // namespace midiLoopbackTest
