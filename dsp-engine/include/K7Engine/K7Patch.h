#pragma once
// The module host of the engine. A patch owns an ordered, nested list of
// part modules created by registry type name, runs them in place on every
// audio block with fades on mute, solo and bypass, routes incoming MIDI to
// them and mixes the result into the instance's buses through its own
// send/output stage.
//
// The part list is handed to the audio thread without locks. The control
// thread builds a new list for every structural edit and publishes it as
// pending (an atomic exchange; a pending list the audio thread never took is
// freed at once). The audio thread takes the pending list at the start of
// process, receiveMidi and streamInfoChanged with a compare-and-swap, sends
// every part its new entry ('K7pc') and then records the list's sequence
// number. The control thread frees a list, and destroys the parts an edit
// removed, only once the audio thread has recorded a list published after
// it: the audio thread never walks an older list again. Lists hold their
// records by pointer; only the newest list owns them, and a removed record
// waits in the graveyard with the sequence number of the edit that removed
// it.
//
// Threads: structural edits, setData, getData, idle, the part accessors and
// the parameter entry points run on the control thread (parameter changes
// driven by MIDI also on the audio thread); process, processPart,
// receiveMidi, receiveMidiOnBus and streamInfoChanged run on the audio
// thread, and prepare on the audio thread or while no audio runs. Nothing on
// the audio thread allocates, frees, locks or waits.

#include "K7Engine/HeldNotes.h"
#include "K7Engine/K7Modulator.h"
#include "K7Engine/K7PartEntry.h"
#include "K7Engine/K7PatchParameters.h"
#include "K7Engine/K7PatchState.h"
#include "K7Engine/K7PatchVoices.h"
#include "K7Engine/K7RangeFade.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Engine/K7SendAndOutput.h"
#include "K7Engine/qvDSP.h"

#include "qelBase/BoundedMpscQueue.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class K7StreamManager;
class K7VoiceManager;
class content;
class K7XmlNode;

/// An element of a parameter's modulator list: the offset a Relative
/// assignment adds to the parameter's base value.
struct K7ModulatorLink
{
    K7ModulatorLink* next = nullptr;
    K7Relaxed<float> value{0.0f};
};

/// dst[i] = src[i] * g, g starting at gain and advancing by step after each
/// sample; answers the final g. dst may equal src.
float applyGainRamp(float* dst, const float* src, int count, float gain, float step);

class K7Patch : public qvDSP, public K7PatchVoices
{
public:
    static constexpr uint32_t MuteCode = qvFourCC("mute");
    static constexpr uint32_t SoloCode = qvFourCC("solo");
    /// Control events queued with setData 129.
    static constexpr int EventRingSize = 32;
    /// Nesting deeper than this is refused when reading documents.
    static constexpr int MaxNesting = 64;

    /// Listener kinds of the part list.
    enum Notice { PartNameChanged = 131 };

    /// setData / getData ids answered by the patch (besides the text and
    /// data rows 101..111 and the four-character codes).
    enum DataId {
        IgnoredData = 128,
        QueueEvent = 129,
        EventCount = 130,
        OutputMeter = 131,
        StereoMeter = 132,
        HeldNotesData = 133,
        VoiceCount = 134,
        LastController = 135,
        SoloActiveFlag = 136,
        KeyswitchStates = 138,
    };

    /// getData 135.
    struct LastControllerData
    {
        int32_t slot = -1;
        float value = 0.0f;
        int32_t counter = 0;
    };

    /// instance is the patch's parent node (may be null); the three services
    /// are kept for the parts (any may be null in tests; fades need the
    /// stream manager's scratch buffers).
    K7Patch(qvDSP* instance, qvStreamInfo* streamInfo, content* contentManager,
            K7VoiceManager* voiceManager, K7StreamManager* streamManager);
    /// Destroys every list and every part. No audio may run.
    ~K7Patch() override;

    qvDSP* instance() const { return m_instance; }
    content* contentManager() const { return m_contentManager; }
    K7StreamManager* streamManager() const { return m_streamManager; }
    using K7PatchVoices::voiceManager;

    // -- Part list (control thread) ---------------------------------------------

    virtual int partCount() const;
    /// Null for an index outside the list.
    virtual const char* partTypeName(int index) const;
    virtual const char* partName(int index) const;
    /// Owned copy; tells the listener (kind 131, the index). A null name or
    /// an index outside the list does nothing.
    virtual void setPartName(int index, const char* name);
    virtual int partChildren(int index) const;
    /// Publishes a list with the new children value (normalised), only when
    /// index + n < number of parts.
    virtual void setPartChildren(int index, int n);
    virtual qvDSP* partModule(int index) const;
    /// -1 when no part has this module.
    virtual int findPart(const qvDSP* module) const;
    /// The part as a "K7Part" document, owned by the patch until the next
    /// request; null (length 0) for an index outside the list.
    virtual const char* getPartState(int index, int* length, bool allParameters);
    /// Re-applies a "K7Part" document whose Type equals the part's type
    /// name: defaults, then its parameters; rename takes its Name, applyId
    /// its "id".
    virtual bool setPartState(int index, const char* xml, int length, bool rename, bool applyId);
    /// The record's base value; 'mute'/'solo' their pair; any other
    /// parameter at or above the record's count from the module.
    virtual float partParameter(int index, int parameter) const;
    /// Any thread. See the class notes of the algorithms in the source.
    virtual void setPartParameter(K7PartRecord* record, int parameter, float value);
    virtual void setPartParameterAt(int index, int parameter, float value);
    /// The same by part index, as the MIDI modules call it.
    void setPartParameter(int index, int parameter, float value)
    {
        setPartParameterAt(index, parameter, value);
    }
    /// Only the parameter elements (and with applyId the "id") of a
    /// "K7Part" document whose Type equals the part's type name.
    virtual bool setPartParameters(int index, const char* xml, int length, bool applyId);
    /// Creates a part from a "K7Part" document and inserts it at position
    /// 0..number of parts. False, nothing changed, for a position outside
    /// that range, a document that is not "K7Part" or an unknown type.
    virtual bool insertPart(int position, const char* xml, int length, bool replaceAssignments);
    virtual bool replacePart(int index, const char* xml, int length, bool replaceAssignments,
                             bool applyId);
    virtual bool removePart(int index);

    /// Audio thread: runs one part for a block (used by the patch for its
    /// top-level parts, and by MIDI processors and groups for the parts
    /// nested under them).
    void processPart(float** buffers, int frames, unsigned* flags, int offset, const K7PartEntry* entry);

    // -- Module interfaces --------------------------------------------------------

    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;
    void streamInfoChanged(int flags, double value) override;
    void process(float** in, float** out, int frames, unsigned* flags, int offset) override;
    void setParameter(int index, float value) override;
    /// Rows 0..72: the patch record's base value (unmodulated).
    float getParameter(int index) const override;
    bool receiveMidiOnBus(const uint8_t* event, int bus, bool flag) override;
    bool receiveMidi(const uint8_t* event) override;
    void idle() override;
    bool prepare(qvStreamInfo* info) override;
    void onChildParameterChanged(qvDSP* child, int index, float value) override;

    // -- Read by parts and tests ----------------------------------------------------

    K7PatchState* patchState() { return &m_state; }
    const HeldNotes& heldNotes() const { return m_heldNotes; }
    float fadeStep() const { return m_fadeStep; }
    /// The last pitch bend, -1..1.
    float pitchBend() const { return m_pitchBend; }
    int transposition() const { return m_transposition; }
    float pitchOffset() const { return m_pitchOffset; }
    int bendRangeUp() const { return m_bendUp; }
    int bendRangeDown() const { return m_bendDown; }
    bool isSilenced() const { return m_silenced; }
    /// Whether the audio thread has taken every published list.
    bool listAdopted() const;
    /// Parts destroyed by edits that still wait for the audio thread to move
    /// on (control thread).
    int partsAwaitingRelease() const { return int(m_graveyard.size()); }
    K7SendAndOutput& sendAndOutput() { return m_sendAndOutput; }
    ModulatorParams& lfo(int i) { return m_lfo[i & 1]; }

private:
    struct PartList
    {
        explicit PartList(int parts);
        ~PartList();
        PartList(const PartList&) = delete;
        PartList& operator=(const PartList&) = delete;

        K7PartEntry* entries;
        int32_t count;
        uint64_t sequence = 0;
    };
    struct Grave
    {
        K7PartRecord* record;
        uint64_t sequence;
    };
    struct ShortEvent
    {
        uint8_t bytes[3];
    };

    // List hand-over.
    /// Audio thread: takes a pending list when there is one.
    void adoptPending();
    /// Control thread: frees what the audio thread has provably left.
    void reclaim();
    /// Control thread: publishes `list` (built from the newest list, which
    /// gives up ownership) and retires `removed` with it.
    void publish(PartList* list, K7PartRecord* removed);
    static void normalise(PartList* list);
    const PartList* latest() const { return m_latest; }
    K7PartRecord* recordAt(int index) const;
    void destroyRecord(K7PartRecord* record);
    K7PartRecord* createPart(const K7XmlNode* root, bool applyId);
    void fillValues(K7PartRecord* record);
    /// setPartState/setPartParameters: parse, check the type, apply.
    bool applyDocumentToPart(int index, const char* xml, int length, bool parametersOnly, bool rename,
                             bool applyId);
    bool applyPartDocument(K7PartRecord* record, const K7XmlNode* root, bool parametersOnly,
                           bool rename, bool applyId);
    bool readParameter(K7PartRecord* record, const K7XmlNode* element, int& lastIndex);
    void sendPatchState(qvDSP* module);
    static void setNameOf(K7PartRecord* record, const char* name);

    // Processing.
    void processBlock(float** buffers, int frames, int offset);
    void runPendingControlWork();
    void sendPitchState();
    void updateModulationState();
    bool partIsOff(K7PartRecord* record);
    void fadePart(K7PartRecord* record, float** buffers, int frames, unsigned* flags, int offset,
                  bool fadingIn);
    void runNestedParts(float** buffers, int frames, unsigned* flags, int offset,
                        const K7PartEntry* entry);
    void updateMeters(float** buffers, int frames, int offset, int channels);
    float meterValue(float peak) const;

    // MIDI.
    bool channelFiltered(uint8_t status) const;
    uint8_t channelStatus(uint8_t kind) const;
    void offerToTopLevel(const uint8_t* event);
    void offerNote(const uint8_t* event);
    void sendPartNote(int index, const uint8_t* message);
    bool buildNoteEvent(int note, int velocity, K7EngineEvent& event) const;
    bool keyswitchNote(int note, int velocity, bool on);
    bool driveControllerSlot(int slot, float value);
    void applyRpn();
    void requestParameter(int index, float value);

    // Parameters.
    void applyParameter(int index, float value);
    void updateSilenced();
    void updateLevel();
    void updatePitchOffset();
    void updateTransposition();
    void applyDepth(int lfo);
    void bumpPatchState();
    bool queueControlEvent(uint8_t b0, uint8_t b1, uint8_t b2);
    float effectiveValue(const K7PartValue& value) const;
    int stepOf(int index, float value) const;

    // Services.
    qvDSP* m_instance;
    content* m_contentManager;
    K7StreamManager* m_streamManager;

    // Part lists. m_latest, m_lists and m_graveyard belong to the control
    // thread, m_audioList to the audio thread.
    PartList* m_latest = nullptr;
    std::atomic<PartList*> m_pending{nullptr};
    std::atomic<PartList*> m_current{nullptr};
    std::atomic<uint64_t> m_adoptedSequence{0};
    PartList* m_audioList = nullptr;
    int m_walkDepth = 0;
    uint64_t m_nextSequence = 1;
    std::vector<PartList*> m_lists;
    std::vector<Grave> m_graveyard;

    // The patch's own parameters 0..72 live here (module = this).
    K7PartRecord m_record;
    K7PatchState m_state;
    HeldNotes m_heldNotes;
    qel::BoundedMpscQueue<ShortEvent> m_ring{EventRingSize};
    K7SendAndOutput m_sendAndOutput;
    ModulatorParams m_lfo[2];
    K7RangeFade m_keyZone;
    K7RangeFade m_velocityZone;

    // Control requests for the next block.
    std::atomic<bool> m_dirty{false};
    std::atomic<bool> m_releaseHeldNotes{false};
    std::atomic<uint32_t> m_pitchCounter{1};
    std::atomic<uint32_t> m_stateCounter{1};
    uint32_t m_pitchSeen = 0;
    uint32_t m_stateSeen = 0;

    // Audio-thread processing state.
    std::atomic<bool> m_soloActive{false};
    bool m_soloFound = false;
    bool m_bypassBlock = false;
    std::atomic<bool> m_partBypassed{false};
    float m_fadeStep = 32.0f / 44100.0f;
    uint32_t m_processCounter = 0;
    std::atomic<int32_t> m_eventCounter{0};
    float m_auxGain = 1.0f;
    K7Relaxed<float> m_peaks[3];

    // MIDI state (audio thread).
    float m_pitchBend = 0.0f;
    int m_rpn = 0x3FFF;
    int m_dataEntry = 0;
    LastControllerData m_lastController;
    int32_t m_keyswitchStates[32] = {};

    // Values that parameter changes derive (any thread).
    K7Relaxed<bool> m_silenced{false};
    K7Relaxed<bool> m_soloSafe{false};
    K7Relaxed<bool> m_bypassEffects{false};
    K7Relaxed<bool> m_midiDisabled{false};
    K7Relaxed<bool> m_keyswitchMidi{true};
    K7Relaxed<bool> m_sendAllCCs{false};
    K7Relaxed<int> m_midiChannel{0};
    K7Relaxed<int> m_midiBus{0};
    K7Relaxed<int> m_auxStep{0};
    K7Relaxed<float> m_auxTarget{1.0f};
    K7Relaxed<int> m_transposition{0};
    K7Relaxed<float> m_pitchOffset{0.0f};
    K7Relaxed<int> m_bendUp{2};
    K7Relaxed<int> m_bendDown{2};
    K7Relaxed<int> m_keyswitchStart{24};
    bool m_preparing = false;

    // Control-thread texts and answers.
    std::vector<char> m_texts[11];
    std::vector<char> m_fileList;
    std::string m_partDocument;
    struct
    {
        int32_t i[2];
        float f[2];
    } m_answer = {};
};

/// The patch a module belongs to: asks the node's data face for 'K7pp',
/// which only a patch answers. Null for anything else.
K7Patch* k7PatchOf(qel::INode* node);
