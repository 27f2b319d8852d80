#pragma once
// "DrumModule": sixteen pads (A to P) of two sample layers each. A note
// selects a pad (Base Key plays pad A); every hit is a DrumVoice with the
// pad's hold and release. Each pad has its polyphony (older hits of the same
// note beyond it fade out fast), a choke group, mute and solo, three insert
// effects that run on the pad's summed voices, two sends and an output. A
// pad's effects keep running for half a second after its last voice, so
// their tails are not cut. A kit can be built from a drum loop: its beat
// analysis gives the kick, the snare, the hats and further slices to pads
// A to L.
//
// Hand-overs to the audio thread: pad and layer values are relaxed
// atomics; each layer's sample comes through a SampleMapSlot (a replaced
// sample waits until no voice reads it; at most one is handed back per
// block); its curves through BreakpointCurve's hand-over. Each instance has
// its own parameter rows: the effect rows show the effect chosen in their
// slot without touching another instance's rows.
//
// Threads: setParameter, setData and getData on the control thread (the
// lights, the last pad hit and the positions are atomics written by the
// audio thread); receiveMidi, process and prepare on the audio thread.

#include "common/K7VoicedInstrument.h"
#include "drums/DrumModuleRows.h"
#include "drums/DrumVoice.h"

#include "K7Base/k7Random.h"
#include "K7Engine/K7Relaxed.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class K7Patch;
struct K7PatchState;

class DrumModule : public K7VoicedInstrument
{
public:
    /// Data ids beyond the rows.
    enum DataId {
        Audition = 9, FillSlotValues = 10, ResetKit = 13, LastPadHit = 17, MonitoredPad = 18, EditorValue19 = 19,
        EditorValue20 = 20, EditorConstant = 21, MonitoredPositions = 22
    };
    static constexpr int Pads = drumrows::PadCount;
    static constexpr int LightCount = 16;
    /// The request of FillSlotValues: the slot's values are written into
    /// `values` (count of them, at most the slot's six).
    struct SlotValuesRequest
    {
        int32_t pad;
        int32_t slot;
        float* values;
        int32_t count;
    };
    /// The answer to a layer's View row: the view, the sample's frames and
    /// overview.
    struct ViewAnswer
    {
        double start;
        double end;
        int32_t version;
        int32_t frames;
        int32_t changes;
        int32_t reserved;
        const void* overview;
        uint8_t unused[16];
    };
    static_assert(sizeof(ViewAnswer) == 56, "the view answer's length");
    /// A layer's View row as stored: little-endian or byte-reversed.
    static constexpr int ViewRecordBytes = 20;

    DrumModule(qel::INode* parent, qvStreamInfo* streamInfo);
    ~DrumModule() override;

    bool prepare(qvStreamInfo* info) override;
    bool receiveMidi(const uint8_t* event) override;
    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;
    /// A stolen voice ends its hold and fades fast.
    K7Voice* stealVoice(K7Voice* voice, float* out) override;

    // For tests and the editor.
    const DrumPad& pad(int p) const { return *m_pads[std::size_t(p)]; }
    int baseKey() const { return m_baseKey; }
    int dataChanges() const { return m_dataChanges; }

protected:
    bool render(const Block& block) override;
    void applyParameter(int index, float x) override;
    void currentRow(int index, ParameterDescriptor& row) const override;

private:
    void applyPadRow(int pad, int row, float x);
    void applyLayerRow(DrumLayer& layer, int row, float x);
    void applySlot(int pad, int slot, int row, float x);
    void touchAll();
    void prepareSlots(int blockSize);

    /// False for a note with values that asks to be skipped.
    bool noteOn(const uint8_t* event, bool values);
    void noteOff(int note, bool fast);
    void light(int pad, int velocity);
    /// The module-wide values the voices read, as they are now.
    DrumContext context() const;
    void renderPad(int p, const DrumContext& c, const Block& block, int from, int frames, bool& audible);
    void releaseOneSample();

    bool setWave(int pad, int layer, const void* data, int length, int id);
    bool setView(DrumLayer& layer, const void* data, int length);
    bool setText(std::string& text, const void* data, int length);
    bool fillSlotValues(const void* data, int length);
    bool makeKitFromLoop(const void* data, int length);
    bool replacePath(const void* data, int length, bool renamed);
    void resetKit();
    const void* textAnswer(const std::string& text, int& length);
    const void* viewAnswer(DrumLayer& layer, int& length);
    const void* contentList(bool loaded, int& length);
    const void* lightsAnswer(std::atomic<int32_t>* lights, int& length);

    /// The patch the module is a part of (its content, streams and event
    /// queue); null outside one.
    K7Patch* const m_patch;
    std::unique_ptr<DrumPad> m_pads[Pads];

    // Set on the control thread, read by the audio thread.
    K7Relaxed<int32_t> m_baseKey{48};
    K7Relaxed<float> m_globalPitch{0.0f};
    K7Relaxed<float> m_globalCutoff{0.0f};
    K7Relaxed<float> m_globalDecay{1.0f};
    K7Relaxed<bool> m_lengthOn{false};
    K7Relaxed<bool> m_deGlitch{false};
    std::atomic<uint32_t> m_muteMask{0};
    std::atomic<uint32_t> m_soloMask{0};
    K7Relaxed<const K7PatchState*> m_patchState{nullptr};
    std::atomic<int32_t> m_pendingAudition{0};
    std::atomic<int32_t> m_editor[3] = {};

    // Written by the audio thread, read (and the lights decremented) by the
    // control thread.
    std::atomic<int32_t> m_lastPadHit{-1};
    std::atomic<float> m_positions[2];
    std::atomic<int32_t> m_padLights[LightCount] = {};
    std::atomic<int32_t> m_controllerLights[LightCount] = {};

    // Audio thread.
    float m_bend = 0.0f;
    float m_rampStep = 0.0f;
    int32_t m_tail = 0;
    int m_nextRelease = 0;
    K7Rand15 m_random;
    std::vector<float> m_mix;

    // Control thread.
    std::atomic<int32_t> m_dataChanges{0};
    int32_t m_answerWord = 0;
    float m_answerFloat = 0.0f;
    float m_positionAnswer[2] = {};
    int32_t m_lightAnswer[LightCount] = {};
    ViewAnswer m_viewAnswer = {};
    std::string m_textAnswer;
    std::string m_listAnswer;
};
