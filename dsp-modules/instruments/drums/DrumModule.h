#pragma once
// "DrumModule": sixteen pads (A to P) of two sample layers each. A note
// selects a pad (Base Key plays pad A); every hit is a DrumVoice with the
// pad's hold and release. Each pad has its polyphony (older hits of the same
// note beyond it fade out fast), a choke group, mute and solo, three insert
// effects that run on the pad's summed voices, two sends and an output. A
// pad's effects keep running for half a second after its last voice, so
// their tails are not cut. A kit can be built from a drum loop: its beat
// analysis gives the kick, the snare, the hats and further slices to pads
// A to L. The kit's content (samples, views, texts, curves) is kept by
// DrumKitData; the module has the parameters, the MIDI and the sound.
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
#include "drums/DrumKitData.h"
#include "drums/DrumModuleRows.h"
#include "drums/DrumVoice.h"

#include "K7Base/k7Random.h"
#include "K7Engine/K7Relaxed.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DrumModuleRandomizer;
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
    DrumModule(qel::INode* parent, qvStreamInfo* streamInfo);
    ~DrumModule() override;

    bool prepare(qvStreamInfo* info) override;
    bool receiveMidi(const uint8_t* event) override;
    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;
    /// A layer's View row as setData reads it (the 20-byte record), not the
    /// view answer with its counter and overview.
    const void* getSavedData(int id, int& length) override;
    /// A stolen voice ends its hold and fades fast.
    K7Voice* stealVoice(K7Voice* voice, float* out) override;

    // For tests and the editor.
    const DrumPad& pad(int p) const { return *m_pads[std::size_t(p)]; }
    int baseKey() const { return m_baseKey; }
    int dataChanges() const { return m_kit.changes(); }

protected:
    bool render(const Block& block) override;
    void applyParameter(int index, float x) override;
    void currentRow(int index, ParameterDescriptor& row) const override;

private:
    /// The patch randomizer, handed out as "rand".
    std::unique_ptr<DrumModuleRandomizer> m_randomizer;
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

    bool fillSlotValues(const void* data, int length);
    void resetKit();
    const void* lightsAnswer(std::atomic<int32_t>* lights, int& length);

    /// The patch the module is a part of (its content, streams and event
    /// queue); null outside one.
    K7Patch* const m_patch;
    DrumKitData::Pads m_pads;
    DrumKitData m_kit;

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
    int32_t m_answerWord = 0;
    float m_answerFloat = 0.0f;
    float m_positionAnswer[2] = {};
    int32_t m_lightAnswer[LightCount] = {};
};
