#pragma once
// "RexPlayer": plays a sliced loop as one note a slice (slice n as key
// n + 24) in time with the host, from four variations of its slicing.
// Keys at or above the split note start the loop transposed by the key;
// keys below it sound single slices. Swing and quantise move the slices on
// playback; a shuffle rearranges a variation.
//
// One slice at a time waits in the queue: emitting it schedules the next.
//
// Threads. The audio thread plays (process, receiveMidi, streamInfoChanged,
// the queue, and the settings, which it takes at the start of a block).
// The control thread answers setData/getData: the variations are published
// whole (K7PatternBank) and taken at the start of each block; the
// backups, the clipboard, the shuffle and the slice table are its own.

#include "slice/RexLoop.h"

#include "K7Midi/K7MidiSequencer.h"
#include "K7Midi/MidiTiming.h"
#include "K7Midi/PatternBank.h"
#include "K7Midi/PatternNames.h"
#include "K7Engine/HeldNotes.h"

#include <atomic>
#include <cstdint>

class RexPlayer final : public K7MidiSequencer
{
public:
    static constexpr int Variations = 4;
    static constexpr int FirstSliceKey = 24;
    static constexpr int NameBytes = 128;
    static constexpr uint8_t NoKey = 255;

    enum Parameter {
        Latch,
        Speed,
        SplitMode,
        Keytrack,
        Retrigger,
        SwingDepth,
        SwingMode,
        CurVariation,
        HQDepth,
        HQGrid,
        HostSync,
        Length,
        FirstVariationRow = 12,
        FirstVariationName = 16,
        ImportRexFile = 20,
        ParameterCount,
    };
    static constexpr int AutomatableCount = 12;

    enum DataId {
        ShuffleData = 22,
        RestoreData = 23,
        CopyData = 24,
        PasteData = 25,
        SliceCommandData = 26,
        SliceTableData = 27,
        PositionData = 28,
        SoundingSliceData = 29,
    };
    enum class SliceOperation : int32_t { SetKey = 0, ToggleMute = 1, Audition = 2 };

    /// The slice table (getData 27) as the editor reads it.
    struct SliceTable
    {
        static constexpr int Cells = slice::RexVariationBlock::MaxSlices;
        int32_t count = 0;
        float loopLength = 0.0f;
        float start[Cells] = {};
        float length[Cells] = {};
        int32_t slice[Cells] = {};
        int32_t audible[Cells] = {};
    };
    static_assert(sizeof(SliceTable) == 1480, "slice table layout");

    RexPlayer(qel::INode* parent, qvStreamInfo* info);
    ~RexPlayer() override;

    const void* getData(int id, int& length) override;

    // -- Control thread ---------------------------------------------------------------
    const slice::RexVariationBlock& variation(int n) const { return m_bank.latest(n); }
    slice::RexShuffle& shuffle() { return m_shuffle; }

    // -- Audio thread (tests read these on the thread that drives the module) --
    bool playing() const { return running(); }
    double position() const { return m_x; }
    double loopLength() const { return m_loopLength; }

protected:
    bool handleMidi(const uint8_t* event) override;
    bool handleData(int id, const void* data, int length) override;
    void applyParameter(int index, float value) override;
    void handleRequests(uint32_t requests) override;
    void scheduleBlock(const K7MidiBlock& block) override;
    void emitDueEvent(const uint8_t* event, int position) override;

private:
    // The sequencer's hooks (audio thread).
    /// Takes the newest variations.
    void stopPlaying() override;
    void advance(double beats) override;
    void publishShown() override;
    /// A jump relocates (to the host's bar with host sync); a new tempo
    /// requeues from where the loop stands.
    void followHost(const HostMove& move) override;
    /// The loop's length follows the bar.
    void streamChanged() override;

    // Audio thread.
    /// Takes the newest variations.
    void takePatterns();
    void relocate(double x);
    void scheduleNext();
    void applyLoopLength();
    double startPosition() const;

    // Control thread.
    int currentVariation() const;
    void publish(int n, const slice::RexVariationBlock& b);
    bool importRex(const char* path);
    void buildTable();
    int activeOf(const slice::RexVariationBlock& b) const;

    K7PatternBank<slice::RexVariationBlock, Variations> m_bank;

    // -- Audio thread ---------------------------------------------------------------
    bool m_latch = false;
    int m_split = 36;
    float m_keytrack = 1.0f;
    bool m_retrigger = false;
    float m_swingDepth = 0.0f;
    double m_swingGrid = 0.25;
    int m_current = 0;
    float m_quantiseDepth = 0.0f;
    double m_quantiseGrid = 0.125;
    bool m_hostSync = false;
    int m_lengthBars = 2;

    bool m_stopOnRelease = false;
    int m_active = 0;
    int m_next = 0;
    int m_inFlight = 0;
    int m_lastScheduled = -1;
    double m_x = 0.0;
    double m_loopLength = 4.0;
    int m_velocity = 100;
    float m_pitch = 0.0f;
    uint8_t m_lastKey = NoKey;
    uint8_t m_keyOffset[128] = {};
    uint8_t m_pitchBytes[12] = {};
    HeldNotes m_held;

    // -- Between the threads ---------------------------------------------------------
    std::atomic<bool> m_shownPlaying{false};
    std::atomic<double> m_shownX{0.0};
    std::atomic<int> m_shownSounding{-1};
    std::atomic<int> m_auditionKey{0};

    // -- Control thread ---------------------------------------------------------------
    slice::RexVariationBlock m_backup[Variations];
    slice::RexVariationBlock m_clipboard;
    slice::RexShuffle m_shuffle;
    uint8_t m_export[sizeof(slice::RexVariationBlock)] = {};
    PatternNames<Variations, NameBytes> m_names{"Variation"};
    SliceTable m_table;
    int32_t m_answerInt = 0;
    float m_answerFloat = 0.0f;
};
