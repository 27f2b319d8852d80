#pragma once
// The top of one engine: a module that owns the services its patches share
// (content manager, voice pool, buses), holds the patches in numbered slots
// and runs the active ones on every block, forwards its master parameters
// to every patch, answers the instance-level MIDI (bank, program and the
// system-exclusive master values, K7InstanceMidi.h) and keeps the
// processing within its budget by taking voices away
// (K7ProcessingBudget.h). Its master settings travel as an instance document
// (K7InstanceDocument.h, setData/getData 'K7in').
//
// The active patches reach the audio thread as immutable lists through the
// engine's one hand-over (K7ListHandover.h): activating or deactivating a
// patch publishes a new list (newest patch first); the audio thread takes it
// at the start of its next block, telling a newly active patch the
// transport; a deactivated patch is released on the control thread once the
// audio thread has provably left every list that held it.
//
// The processing gate (K7ProcessingGate.h). Idle work must take the pending
// lists over when the stream stops delivering blocks (a stopped device), yet
// must never become a second consumer beside a stream that resumes at that
// very moment. So every audio-thread entry point claims the gate without
// waiting (a claim that fails means idle holds it: the block or event is
// skipped and counted), and idle claims it only after 50 idle passes without
// a block. Holding it, idle also serves the voice pool's pending
// retirements and marks the audio as stopped. The voice pool shares the
// gate: a retirement the audio thread does not serve is carried out under
// it (K7VoiceManager::retireUser).
//
// Threads: process, receiveMidi, receiveMidiOnBus, receiveSysEx and
// streamInfoChanged on the audio thread; creation, slots, setData, getData,
// the master parameters and idle on the control thread; prepare on the
// audio thread or while no audio runs. Nothing on the audio thread
// allocates, frees, locks or waits.

#include "K7Instance/K7InstanceDocument.h"
#include "K7Instance/K7InstanceMidi.h"
#include "K7Instance/K7InstanceParameters.h"
#include "K7Instance/K7ProcessingBudget.h"

#include "K7Engine/K7ListHandover.h"
#include "K7Engine/K7ProcessingGate.h"
#include "K7Engine/qvDSP.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class K7Clock;
class K7Patch;
class K7StreamManager;
class K7VoiceManager;
class content;

/// One activation of a patch. Owns the patch: its end releases it.
struct K7ActivePatch
{
    explicit K7ActivePatch(K7Patch* patch) : patch(patch) {}
    ~K7ActivePatch();
    K7ActivePatch(const K7ActivePatch&) = delete;
    K7ActivePatch& operator=(const K7ActivePatch&) = delete;

    K7Patch* const patch;
    /// Audio thread: the patch has been told the transport.
    bool announced = false;
    /// The stream format (the instance's prepare count) the patch was last
    /// prepared for.
    std::atomic<int> preparedFor{0};
};

/// The active patches, newest first. Immutable once published.
struct K7ActivePatchList
{
    std::vector<K7ActivePatch*> patches;
};

using K7ActivePatchHandover = K7ListHandover<K7ActivePatchList, K7ActivePatch>;

/// How a deactivated patch leaves.
enum class K7Removal {
    /// Its MIDI input is switched off first (patch parameter "Disabled").
    Fading,
    /// As it is.
    Now,
};

/// Whether a patch put into a slot takes over the old patch's place in the
/// mix (mute, solo, level, pan, output, MIDI channel and bus, automation
/// channel, UI group).
enum class K7SlotMixer { Fresh, KeepOld };

class K7Instance : public qvDSP
{
public:
    /// Idle passes without a block after which idle takes the pending lists
    /// over itself (two seconds at the 40 ms idle tick).
    static constexpr int IdlePassesWithoutBlocks = 50;
    static constexpr int WorkChannels = 8;

    /// contentManager: the content manager to share, or null for one of its
    /// own. clock: the processing budget's clock (the steady clock when
    /// null). Applies every master default in table order.
    K7Instance(qel::INode* parent, qvStreamInfo* streamInfo, content* contentManager = nullptr,
               const K7Clock* clock = nullptr);
    /// Releases every patch. No audio may run (the voice pool is told so
    /// first).
    ~K7Instance() override;

    content* contentManager() const { return m_content; }
    K7VoiceManager& voiceManager() { return *m_voiceManager; }
    K7StreamManager& streamManager() { return *m_streamManager; }

    // -- Patches (control thread) ---------------------------------------------------

    /// Builds a patch from a "K7Patch" document (length <= 0: up to the
    /// terminating zero) and gives it the master values and the solo state.
    /// The caller owns it until it is activated or put into a slot. Null,
    /// with no patch left behind, when the document is refused.
    virtual K7Patch* createPatch(const char* xml, int length);
    /// createPatch over a file loaded through the content manager; null
    /// when the file cannot be loaded or its text is refused.
    virtual K7Patch* createPatchFromFile(const char* path);
    /// Prepares the patch (keeping its stream information) and makes it
    /// active; the instance owns it from here on. A null or already active
    /// patch changes nothing.
    virtual void activatePatch(K7Patch* patch);
    /// Takes the patch out of the active list (and out of any slot); it is
    /// released once the audio thread has left it. False when it is not
    /// active.
    virtual bool deactivatePatch(K7Patch* patch, K7Removal removal);
    /// Puts `patch` (may be null) into `slot`, growing the slots: the new
    /// patch is activated, the old one deactivated. A negative slot changes
    /// nothing.
    void setPatchAt(int slot, K7Patch* patch, K7SlotMixer mixer, K7Removal removal);
    /// Null for an empty or missing slot.
    K7Patch* patchAt(int slot) const;
    int slotCount() const { return int(m_slots.size()); }
    /// Active patches in the newest list (control thread).
    int activeCount() const;

    // -- Master parameters (control thread) ----------------------------------------

    virtual int parameterCount(bool all) const;
    /// Stores the value and applies it (patches, voice pool, budget, note
    /// names). An index outside 0..14 changes nothing.
    virtual void setMasterParameter(int index, float value);
    /// Normalised; MaxPolyphony answers the voice pool's effective limit.
    virtual float masterParameter(int index) const;
    virtual const ParameterDescriptor* masterDescriptor(int index) const;
    /// A view group name (0..7); null when not set.
    const char* viewGroupName(int group) const;
    /// Sets a name from `length` bytes (a terminator ends it early); fewer
    /// than two bytes clear it.
    void setViewGroupName(int group, const char* text, int length);

    // -- Hooks ----------------------------------------------------------------------

    /// Audio thread, after the patches of every block; empty here.
    virtual void afterPatches(int frames, int offset);
    /// Control thread, from idle, once per program change; empty here.
    virtual void programChanged(int channel, int bank, int program, bool unchanged);
    /// Audio thread, on the GM system message (0 off, 1 on, 2 GM2); empty here.
    virtual void gmModeChanged(int mode);

    // -- Module interfaces ---------------------------------------------------------------

    /// The instance's own ids, on the control thread. The messages a
    /// module sends to the other modules of the instance ("play" with one
    /// byte, "strt", "scal" with 8 bytes, "nwgr") are handed to the parts
    /// of every active patch, true when one took it; they come from the
    /// audio thread (a module's process or MIDI) or the control thread,
    /// and that hand-over neither locks nor allocates. A patch's "K7so"
    /// (its solo changed) may come from any thread.
    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;
    void setParameter(int index, float value) override;
    void onChildParameterChanged(qvDSP* child, int index, float value) override;
    void streamInfoChanged(int flags, double value) override;
    void process(float** buffers, float** unused, int frames, unsigned* flags, int offset) override;
    bool receiveMidi(const uint8_t* event) override;
    bool receiveMidiOnBus(const uint8_t* event, int bus, bool flag) override;
    /// Audio thread: a system-exclusive message of `length` bytes (see
    /// K7InstanceMidi.h). False for one the instance does not answer.
    bool receiveSysEx(const uint8_t* data, int length);
    void idle() override;
    bool prepare(qvStreamInfo* info) override;

    // -- Read by tests --------------------------------------------------------------------

    const K7ProcessingBudget& budget() const { return m_budget; }
    /// Blocks and events the audio side skipped while idle held the gate.
    int skippedCalls() const { return m_gate.skipped(); }
    /// Activations waiting for the audio thread to leave them.
    int patchesAwaitingRelease() const { return m_active.retiredWaiting(); }
    /// Whether the audio side has taken the newest list.
    bool listAdopted() const { return m_active.adopted(); }
    bool soloActive() const { return m_solo.load(std::memory_order_relaxed); }

private:
    /// Audio side: the gate, counted for this thread.
    bool enterAudio();
    void leaveAudio();
    /// Audio side: takes a pending list, telling its new patches the
    /// transport.
    void adoptPending();
    /// Control thread: publishes `list`, retiring `leaving` with it.
    void publish(std::unique_ptr<K7ActivePatchList> list, K7ActivePatch* leaving);
    /// Control thread: idle's turn at the lists of a stream that stopped.
    void maintainStoppedStream();
    /// Solo is on when any patch of `list` is soloed; every patch of `list`
    /// whose "SoloActive" says otherwise is told.
    void updateSolo(const K7ActivePatchList& list);
    template <class F>
    void forEachLatest(F&& f) const;
    void applyToPatches(int patchParameter, float value);
    void applyMaster(int index, float value);
    void applyMasterDefaults();
    bool offerToPatches(int id, const void* data, int length);
    /// The modules' messages to the other modules of the instance: offered
    /// to every active patch without a lock or an allocation (see setData).
    bool handToActivePatches(int id, const void* data, int length);
    const void* collectFileLists(int id, int& length);

    // Services.
    std::unique_ptr<content> m_ownedContent;
    content* m_content;
    std::unique_ptr<K7VoiceManager> m_voiceManager;
    std::unique_ptr<K7StreamManager> m_streamManager;
    K7ProcessingBudget m_budget;

    // Patches.
    K7ActivePatchHandover m_active;
    /// Control thread: the activations of the newest list.
    std::vector<std::unique_ptr<K7ActivePatch>> m_activations;
    std::vector<K7Patch*> m_slots;
    K7Patch* m_building = nullptr;
    std::atomic<bool> m_solo{false};

    // Processing.
    K7ProcessingGate m_gate;
    /// The thread that made the instance: its control thread.
    std::thread::id m_controlThread = std::this_thread::get_id();
    std::atomic<int> m_idlePasses{0};
    /// prepare calls so far (see K7ActivePatch::preparedFor).
    std::atomic<int> m_formatGeneration{0};
    std::vector<float> m_workMemory;
    float* m_work[WorkChannels] = {};
    K7InstanceMidi m_midi;

    // Control-thread texts and answers.
    std::string m_viewGroups[K7InstanceParameter::ViewGroupCount];
    K7InstanceDocument m_document{*this};
    std::vector<char> m_fileList;
};
