#pragma once
// The module host of the engine. A patch owns an ordered, nested list of
// part modules created by registry type name, runs them in place on every
// audio block with fades on mute, solo and bypass, routes incoming MIDI to
// them and mixes the result into the instance's buses through its own
// send/output stage.
//
// The patch composes parts that each have one job:
// - the part lists (K7PartList.h) and their lock-free hand-over to the audio
//   thread (K7ListHandover.h, the design note of the protocol and its memory
//   orders): every structural edit publishes a new list; removed parts wait
//   until the audio thread has moved on;
// - the part documents (K7PartDocument.h): creating parts from "K7Part"
//   documents, applying and writing them; the whole-patch documents
//   (K7PatchDocument.h, setData/getData 'chnk' and 'para'), read into a
//   description that the patch applies;
// - the controller assignments (K7AssignmentTable.h), handed to the audio
//   thread as immutable tables in step with the part lists;
// - the MIDI input and routing (K7PatchMidiRouter.h);
// - the meters (K7PatchMeters.h) and the send/output stage
//   (K7SendAndOutput.h);
// - the voice bookkeeping (K7PatchVoices.h, a base class);
// - the patch's own parameters (K7PatchParameters.h), applied by group.
// The patch itself runs the parts on each block (fades, solo, bypass, the
// aux-effect buses) and hands control work to the audio thread.
//
// Threads: structural edits, setData, getData, idle, the part accessors and
// the parameter entry points run on the control thread (parameter changes
// driven by MIDI also on the audio thread); process, processPart,
// receiveMidi, receiveMidiOnBus and streamInfoChanged run on the audio
// thread, and prepare on the audio thread or while no audio runs. Nothing on
// the audio thread allocates, frees, locks or waits. A part that has faded
// out of bypass gets no call from the audio thread until idle has reset it
// on the control thread and the audio thread has taken it back, bringing it
// what it missed meanwhile (K7PartRecord::FadeState).

#include "K7Engine/K7AssignmentTable.h"
#include "K7Engine/K7Modulator.h"
#include "K7Engine/K7PartDocument.h"
#include "K7Engine/K7PartList.h"
#include "K7Engine/K7PatchMeters.h"
#include "K7Engine/K7PatchMidiRouter.h"
#include "K7Engine/K7PatchDocument.h"
#include "K7Engine/K7PatchParameters.h"
#include "K7Engine/K7PatchState.h"
#include "K7Engine/K7PatchVoices.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Engine/K7SendAndOutput.h"
#include "K7Engine/qvDSP.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class K7StreamManager;
class K7VoiceManager;
class content;

/// dst[i] = src[i] * g, g starting at gain and advancing by step after each
/// sample; answers the final g. dst may equal src.
float applyGainRamp(float* dst, const float* src, int count, float gain, float step);

class K7Patch : public qvDSP,
                public K7PatchVoices,
                private K7PatchMidiRouter::Host,
                private K7Assignments::Host
{
public:
    static constexpr uint32_t MuteCode = K7PartRecord::MuteCode;
    static constexpr uint32_t SoloCode = K7PartRecord::SoloCode;
    /// Control events queued with setData 129.
    static constexpr int EventRingSize = K7PatchMidiRouter::QueueSize;
    /// Nesting deeper than this is refused when reading documents.
    static constexpr int MaxNesting = K7PartDocuments::MaxNesting;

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
    using LastControllerData = K7PatchMidiRouter::LastControllerData;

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
    virtual const char* getPartState(int index, int* length, K7SavedValues values);
    /// Re-applies a "K7Part" document whose Type equals the part's type
    /// name: defaults, then its parameters; Rename takes its Name, ApplyId
    /// its "id".
    virtual bool setPartState(int index, const char* xml, int length, K7PartApplyFlags apply);
    /// The record's base value; 'mute'/'solo' their pair; any other
    /// parameter at or above the record's count from the module.
    virtual float partParameter(int index, int parameter) const;
    /// Any thread: the base value of an automatable parameter, which the
    /// module gets with the modulation added (limited to 0..1); 'mute' and
    /// 'solo' set the record's flags; other parameters go to the module as
    /// they are.
    virtual void setPartParameter(K7PartRecord* record, int parameter, float value);
    virtual void setPartParameterAt(int index, int parameter, float value);
    /// The same by part index, as the MIDI modules call it.
    void setPartParameter(int index, int parameter, float value)
    {
        setPartParameterAt(index, parameter, value);
    }
    /// Only the parameter elements of a "K7Part" document whose Type equals
    /// the part's type name, and with ApplyId its "id" (never its Name).
    virtual bool setPartParameters(int index, const char* xml, int length, K7PartApplyFlags apply);
    /// Creates a part from a "K7Part" document (taking its Name and id) and
    /// inserts it at position 0..number of parts. The document's assignments
    /// join the patch's: with Keep, a CC assignment only takes a controller
    /// that has none, and the others arrive inactive. False, nothing changed,
    /// for a position outside that range, a document that is not "K7Part",
    /// an unknown type or parts nested deeper than MaxNesting.
    virtual bool insertPart(int position, const char* xml, int length, K7PartAssignments assignments);
    /// Creates a part from a document (taking its Name, and with ApplyId its
    /// "id") in place of the part at index; the old part is destroyed once
    /// the audio thread has moved on, and its assignments go with it.
    virtual bool replacePart(int index, const char* xml, int length, K7PartAssignments assignments,
                             K7PartApplyFlags apply);
    /// Removes the part at index and its assignments.
    virtual bool removePart(int index);

    // -- Whole-patch documents and assignments (control thread) ---------------------

    /// Reads a "K7Patch" document: a whole patch into a patch without parts,
    /// or the patch's own parameters and assignments (setData 'chnk' and
    /// 'para'). False, nothing changed, for a text that cannot be used.
    bool setState(const char* text, int length, K7PatchDocument::Scope scope);
    /// The patch as a "K7Patch" document (getData 'chnk'), owned by the
    /// patch until the next request.
    const char* getState(int* length);
    /// Names a CC, Edit or Keyswitch slot (null or "" clears the name); an
    /// index outside the group does nothing. An Edit slot named with its
    /// own number ("1" to "6") keeps no name; clearing the name of the
    /// current keyswitch while it has no assignments selects none.
    void setSourceName(K7SourceGroup group, int index, const char* text);
    K7Assignments& assignments() { return m_assignments; }
    const K7Assignments& assignments() const { return m_assignments; }

    // -- Sources (audio thread, or the control thread) -------------------------------

    /// Drives a source slot with a value (a drum pad with its velocity, for
    /// example); false when it has no assignments.
    bool driveSource(K7SourceGroup group, int index, float value);
    /// The automation module's lanes: a lane's value drives its slot.
    void setAutoLaneValue(int lane, float value);
    /// Switching a lane off first drives it with 0.5, then makes its
    /// assignments inactive; switching it on makes them active.
    void setAutoLaneActive(int lane, bool active);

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
    /// The static row, except that some rows' types follow the patch
    /// (control thread): a smart knob shows percent, bipolar percent or its
    /// first destination's text by its display row; an LFO's rate is free or
    /// synced, its depth in semitones while it modulates pitch.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;
    /// Rows 0..72: the patch record's base value (unmodulated).
    float getParameter(int index) const override;
    bool receiveMidiOnBus(const uint8_t* event, int bus, bool flag) override;
    bool receiveMidi(const uint8_t* event) override;
    void idle() override;
    bool prepare(qvStreamInfo* info) override;
    void onChildParameterChanged(qvDSP* child, int index, float value) override;

    // -- Read by parts and tests ----------------------------------------------------

    K7PatchState* patchState() { return &m_state; }
    /// Audio thread (or a test on the one thread that drives the patch);
    /// other threads ask getData 133 for a copy.
    const HeldNotes& heldNotes() const { return m_midi.heldNotes(); }
    float fadeStep() const { return m_fadeStep; }
    /// The last pitch bend, -1..1.
    float pitchBend() const { return m_midi.pitchBend(); }
    int transposition() const { return m_midi.settings().transposition; }
    float pitchOffset() const { return m_midi.settings().pitchOffset; }
    int bendRangeUp() const { return m_midi.settings().bendUp; }
    int bendRangeDown() const { return m_midi.settings().bendDown; }
    bool isSilenced() const { return m_silenced; }
    /// Audio thread: whether an instrument part is soloed, as of the last
    /// block and the parts run so far in this one (what the solo rule of
    /// the MIDI processors' outputs reads, K7MidiOutputs::send).
    K7PatchSolo instrumentSolo() const
    {
        return m_soloActive.load(std::memory_order_relaxed) ? K7PatchSolo::Instrument : K7PatchSolo::None;
    }
    /// Whether the audio thread has taken every published list.
    bool listAdopted() const;
    /// Parts destroyed by edits that still wait for the audio thread to move
    /// on (control thread).
    int partsAwaitingRelease() const { return m_parts.retiredWaiting(); }
    /// Part lists not freed yet, the newest included (control thread; for
    /// tests of the hand-over).
    int partListsAlive() const { return m_parts.listsAlive(); }
    K7SendAndOutput& sendAndOutput() { return m_sendAndOutput; }
    ModulatorParams& lfo(int i) { return m_lfo[i & 1]; }

private:
    // K7PatchMidiRouter::Host
    void requestParameter(int index, float value) override;
    bool silenced() const override { return m_silenced; }
    bool partSoloActive() const override { return m_soloActive.load(std::memory_order_relaxed); }
    bool driveController(int slot, float value) override;
    bool keyswitch(int index, int velocity, bool on) override;

    // K7Assignments::Host
    void applyAssignment(K7PartRecord* record, int parameter, float value) override;
    void reapplyAssignment(K7PartRecord* record, int parameter) override;
    void assignmentsDriven() override;

    // Assignments.
    void makeDefaultAssignments();
    /// Publishes the draft, then applies every modulated destination again
    /// (loaded offsets count at once).
    void publishAssignments();
    /// Names a slot in the draft (the rules of setSourceName).
    void nameSource(int slot, const char* text);
    /// Removes the assignments of a part that leaves, and what pointed at
    /// them: the knobs' presentation, a current keyswitch left with nothing.
    void forgetPart(const K7PartRecord* record);
    /// The instance's parameter "KeyswitchStart" (or "KeyswitchDrums") as a
    /// note; `fallback` without an instance that has it.
    int instanceKeyswitchStart(bool drums, int fallback) const;
    /// A whole-patch load: the list of the parts built (assignments first).
    void publishLoadedParts(std::unique_ptr<K7PartList> list);

    // Whole-patch documents (K7PatchSources.cpp).
    /// Builds the described parts into the empty patch and publishes them;
    /// a part that is not created leaves its place.
    void buildParts(const K7PatchDescription& description);
    /// One patch-level setting of a document; assignments are added under
    /// `rule`, parameters found from the one after `lastIndex`.
    void applySetting(const K7PatchDescription::Setting& setting, K7Assignments::AddRule rule, int& lastIndex);

    // Part lists.
    /// Audio thread: takes a pending list, telling its parts their entries.
    void adoptPending();
    /// Control thread: publishes `list` (built from the newest list, which
    /// gives up ownership) and retires `removed` with it.
    void publish(std::unique_ptr<K7PartList> list, K7PartRecord* removed);
    const K7PartList& latest() const { return *m_parts.latest(); }
    K7PartRecord* recordAt(int index) const { return latest().recordAt(index); }
    /// setPartState/setPartParameters.
    bool applyDocumentToPart(int index, const char* xml, int length, K7PartDocuments::Scope scope,
                             K7PartApplyFlags apply);
    /// The base value plus the offsets of the Relative assignments on it.
    float effectiveValue(const K7PartRecord& record, int parameter) const;

    /// getData's answers to the parts' questions of each other ("mgrv",
    /// "curp", "lpfr", "grve"); any thread.
    const void* sequencerAnswer(uint32_t code, int& length);
    /// The data id of the master-groove part's scaled groove.
    static constexpr int MasterGrooveData = 10;

    // Processing.
    void processBlock(float** buffers, int frames, int offset);
    /// The bus aux step `aux` works on, at the aux gain; null when the bus
    /// is missing. Sets the flags for the bus's signal.
    float** auxBuffers(int aux, int frames, int offset, unsigned& flags);
    void runPendingControlWork();
    void sendPatchStateToParts();
    /// Takes back the parts idle has reset, bringing them up to date.
    void rejoinResetParts();
    /// Delivers what a part's module missed while bypassed.
    void catchUp(K7PartRecord* record, const K7PartEntry& entry);
    static void missStreamChange(K7PartRecord& record, int flags, double value);
    void updateModulationState();
    bool partIsOff(K7PartRecord* record);
    /// Audio thread: the part's fade-out is over; it gives its voices back
    /// and is left to idle's reset.
    void bypassPart(K7PartRecord* record);
    void fadePart(K7PartRecord* record, float** buffers, int frames, unsigned* flags, int offset,
                  bool fadingIn);
    void runNestedParts(float** buffers, int frames, unsigned* flags, int offset,
                        const K7PartEntry* entry);

    // Parameters, by group (K7PatchParameters.cpp). Each group answers
    // whether the index was one of its own.
    void applyParameter(int index, float value);
    bool applySilenceParameter(int index);
    bool applyLevelParameter(int index, float value);
    bool applyOutputParameter(int index, float value);
    bool applyMidiParameter(int index, float value);
    bool applyPitchParameter(int index, float value);
    bool applyZoneParameter(int index, float value);
    bool applyVoiceParameter(int index, float value);
    bool applyKnobParameter(int index, float value);
    bool applyLfoParameter(int index, float value);
    bool applyAuxParameter(int index, float value);
    void updateSilenced();
    void updateLevel();
    void updatePitchOffset();
    void updateTransposition();
    void applyDepth(int lfo);
    void disableMidiOfParts();
    int stepOf(int index, float value) const;
    /// The type a knob's row shows now (getParameterDescriptor).
    const qvParameterType* knobType(int knob) const;

    // Control requests for the next block (any thread).
    void bumpPatchState();
    void requestPitchState();
    void requestHeldNotesRelease();
    bool queueControlEvent(uint8_t b0, uint8_t b1, uint8_t b2);

    // Services.
    qvDSP* m_instance;
    content* m_contentManager;
    K7StreamManager* m_streamManager;

    K7PartHandover m_parts;
    // The patch's own parameters 0..72 live here (module = this).
    K7PartRecord m_record;
    K7PatchState m_state;
    K7PatchMidiRouter m_midi{*this, m_parts};
    K7Assignments m_assignments{*this};
    K7PartDocuments m_documents{*this};
    K7PatchMeters m_meters;
    K7SendAndOutput m_sendAndOutput;
    ModulatorParams m_lfo[2];

    // Control requests for the next block: set on any thread with release
    // on m_dirty, taken by the audio thread with acquire.
    std::atomic<bool> m_dirty{false};
    std::atomic<bool> m_releaseHeldNotes{false};
    /// Idle has reset bypassed parts.
    std::atomic<bool> m_rejoin{false};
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
    float m_auxGain = 1.0f;

    // Values that parameter changes derive (any thread).
    K7Relaxed<bool> m_silenced{false};
    K7Relaxed<bool> m_soloSafe{false};
    K7Relaxed<bool> m_bypassEffects{false};
    K7Relaxed<int> m_auxStep{0};
    K7Relaxed<float> m_auxTarget{1.0f};
    bool m_preparing = false;

    // Control-thread texts and answers.
    std::vector<char> m_texts[11];
    std::vector<char> m_fileList;
    std::string m_writtenState;
    struct
    {
        int32_t i[2];
        float f[2];
    } m_answer = {};
    // Answers of getData 133, 135 and 136: copies that stay as they are until
    // the next request of the same id.
    HeldNotes m_heldNotesAnswer;
    LastControllerData m_lastControllerAnswer;
    uint8_t m_soloAnswer = 0;
    int32_t m_keyswitchAnswer[K7Source::KeyswitchCount] = {};
    // Control thread: the rows getParameterDescriptor hands out with their
    // type switched (the six knobs, then the two LFO rates and depths), and
    // the knobs' destination-text types.
    mutable ParameterDescriptor m_switchedRows[K7Source::EditCount + 4] = {};
    const qvParameterTypeMacroKnobDisplay m_knobTypes[K7Source::EditCount];
};

/// The patch a module belongs to: asks the node's data face for 'K7pp',
/// which only a patch answers. Null for anything else.
K7Patch* k7PatchOf(qel::INode* node);
