#pragma once
// Which of the audio device's channels the client plays to and records from.
// The client always renders one stereo output pair and reads one input
// channel or one input pair; this node ("/Host/Routing", saved with the
// device configuration) offers the device's output pairs and input channels
// as two lists and, on every block, moves the host's channel pointer arrays
// so that the client sees only the chosen channels.
//
// States: "InChannelRouting" (input channels "1", "2", ... or, with
// "StereoInput" on, input pairs "1/2", "3/4", ...), "OutChannelRouting"
// (output pairs "1/2", "3/4", ...) and "StereoInput" ("Mono"/"Stereo"). The
// lists follow every device, input-channel and mono/stereo change; a rebuild
// with other entry counts, or a mono/stereo switch, selects the first entry,
// one with the same counts keeps the user's choice.
//
// Hand-over to the audio thread. The states are replaced by the GUI thread
// on every change, which frees the buffer of the State they held, so the
// audio thread never reads them. The GUI thread instead publishes a copy of
// what routing needs (both indices, the active flags, mono/stereo) packed
// into one atomic word; the audio thread loads the word once per direction
// and block and routes by that copy. Release on publish, acquire on load, so
// an index is seen only together with the flags published with it. A block
// that starts before a change routes by the previous choice; indices beyond
// the device's channels (a choice left from another device) fall back to the
// first pair or channel, so the client is only ever handed buffers that
// exist.
//
// Threads: construction, destruction, updateChannelLists and stateChanged on
// the GUI thread; routeOutputs, routeInputs and published() on any thread,
// the device thread in practice, where they neither allocate, lock nor wait.

#include "StateMap/StateNode.h"

#include <atomic>
#include <cstdint>

class qelHost;

class qelHostRouting : public StateNode
{
public:
    /// What the audio thread routes by: a copy of the GUI's choice.
    struct Choice
    {
        /// Entry of "OutChannelRouting"; -1 for none.
        int32_t outIndex = 0;
        /// Entry of "InChannelRouting"; -1 for none.
        int32_t inIndex = 0;
        /// The output list has been published (a device was opened).
        bool outActive = false;
        /// The input list has been published.
        bool inActive = false;
        /// "StereoInput": the client receives an input pair.
        bool stereo = false;
    };

    /// Becomes the child "Routing" of the host's node, restores its states
    /// from the configuration the host is loading, and publishes nothing: the
    /// audio passes unrouted until the first updateChannelLists.
    explicit qelHostRouting(qelHost* host);
    ~qelHostRouting() override;

    /// Rebuilds both lists from the host's current audio device and
    /// publishes them. GUI thread.
    void updateChannelLists();
    /// GUI thread: device, input-channel and mono/stereo changes rebuild the
    /// lists; a new selection in a list is published.
    void stateChanged(Property* property) override;

    /// Device thread: moves `outputs` to the chosen pair, `numOutputs` 2.
    void routeOutputs(float**& outputs, int32_t& numOutputs) const;
    /// Device thread: moves `inputs` to the chosen channel (count 1) or pair
    /// (count 2).
    void routeInputs(float**& inputs, int32_t& numInputs) const;

    /// The copy last published. Any thread.
    Choice published() const;
    /// The routing of one choice, as the device thread applies it.
    static void applyOutputs(const Choice& choice, float**& outputs, int32_t& numOutputs);
    static void applyInputs(const Choice& choice, float**& inputs, int32_t& numInputs);

private:
    void publish();
    static uint64_t pack(const Choice& choice);
    static Choice unpack(uint64_t word);

    qelHost* const m_host;
    qel::refptr<Property> m_inChannelRouting;
    qel::refptr<Property> m_outChannelRouting;
    qel::refptr<Property> m_stereoInput;
    qel::refptr<Property> m_audioDevices;
    qel::refptr<Property> m_audioInputChannel;
    // GUI thread only.
    bool m_stereo = false;
    bool m_enabled = false;
    bool m_inputRoutingActive = false;
    bool m_outputRoutingActive = false;
    // The Choice the device thread reads (pack/unpack).
    std::atomic<uint64_t> m_published{0};
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "read on the device thread");
};
