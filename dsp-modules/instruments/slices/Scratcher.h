#pragma once
// "Scratcher": a turntable scratch on a loaded sample. 128 slots, one per
// note, each hold a pattern: a position curve (where the platter is, in
// beats of the song tempo) and a fade curve (the crossfader). A note plays
// its slot's pattern from "Start": the sample is read where the platter
// moves it, through a low-pass that follows the platter's speed (slow
// movements sound dull, a standing platter falls silent) and a gentle
// high-pass, faded by the fade curve. One pattern plays at a time; notes
// 60, 62 and 64 hold patterns from the start.
//
// Rows 0 ... 4 are the automatable parameters, 5 the sample's path, and
// slot k owns the text rows 6 + 3k (position curve), 7 + 3k (fade curve)
// and 8 + 3k (its name). Every instance has its own rows.
//
// Hand-over: the slots' curves are published as one immutable table with
// K7ListHandover; a replaced curve is freed only once the audio thread has
// taken a table without it, and a pattern that plays follows its slot into
// the new table. The sample is SampleMapSlot's.
//
// Threads: MIDI, prepare and rendering on the audio thread; setParameter on
// the control or the audio thread (relaxed atomics); setData, getData and
// idle on the control thread.

#include "common/K7Instrument.h"
#include "common/SampleMapSlot.h"
#include "slices/ScratchCurve.h"

#include "K7Engine/K7ListHandover.h"
#include "K7Engine/K7Relaxed.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// The table of every slot's two curves; a slot plays when both are set.
struct ScratchSlots
{
    static constexpr int Count = 128;
    enum Curve { Position = 0, Fade = 1 };
    std::array<std::shared_ptr<const ScratchCurve>, Count * 2> curves;

    const ScratchCurve* curve(int slot, int which) const { return curves[std::size_t(slot * 2 + which)].get(); }
};

class Scratcher : public K7Instrument
{
public:
    enum Parameter { Level = 0, Start, Speed, Pitch, VelPitch, Content, FirstSlotRow, AutomatableCount = Content };
    static constexpr int RowsPerSlot = 3;
    static constexpr int ParameterCount = FirstSlotRow + RowsPerSlot * ScratchSlots::Count;
    /// Data ids beyond the rows: the table of curve pointers (get) and a
    /// curve handed over whole (set).
    static constexpr int SlotTableId = 391;
    static constexpr int InstallCurveId = 392;

    /// setData InstallCurveId: the module takes `curve` (made with new) when
    /// slot and which are in range and the curve is set; otherwise the
    /// caller keeps it and the answer is false.
    struct InstallCurve
    {
        int32_t slot;
        int32_t which;
        ScratchCurve* curve;
    };

    Scratcher(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Scratcher() override;

    void setParameter(int index, float value) override;
    bool prepare(qvStreamInfo* info) override;
    void streamInfoChanged(int flags, double value) override;
    bool receiveMidi(const uint8_t* event) override;
    /// Content: a path (false when it does not load: the sample that plays
    /// stays). Curve rows: a curve text (false for a count outside
    /// 1 ... 10000). Name rows: the slot's name. InstallCurve: see above.
    bool setData(int id, const void* data, int length) override;
    /// Content: the path; curve rows: the curve's text; name rows: the name;
    /// SlotTableId: 256 curve pointers, two a slot.
    const void* getData(int id, int& length) override;
    /// Control thread: frees tables and curves the audio thread has left.
    void idle() override;

protected:
    bool render(const Block& block) override;

private:
    struct Playing
    {
        int slot = -1;
        const ScratchCurve* position = nullptr;
        const ScratchCurve* fade = nullptr;
        int positionCursor = 0;
        int fadeCursor = 0;
    };

    void applyParameter(int index);
    bool installCurve(int slot, int which, std::shared_ptr<const ScratchCurve> curve);
    void startNote(int note, int velocity, float semitones, float gain);
    void follow(const ScratchSlots& slots);

    std::vector<ParameterDescriptor> buildRows();
    std::vector<std::string> m_ids;
    SampleMapSlot m_sample;
    K7ListHandover<ScratchSlots, ScratchSlots> m_slots;
    std::string m_names[ScratchSlots::Count];
    std::string m_answer;
    std::array<const void*, ScratchSlots::Count * 2> m_pointerTable{};

    K7Relaxed<float> m_levelGain{1.0f};
    K7Relaxed<float> m_start{0.0f};
    K7Relaxed<float> m_speedStep{0.0f};
    K7Relaxed<float> m_pitchFactor{1.0f};
    K7Relaxed<float> m_velocityToPitch{0.0f};

    // Audio thread.
    Playing m_playing;
    const ScratchSlots* m_table = nullptr;
    double m_beatsPerSecond = 2.0;
    double m_secondsPerBeat = 0.5;
    float m_lastPosition = 0.0f;
    double m_patternTime = 0.0;
    float m_noteRatio = 1.0f;
    float m_bend = 1.0f;
    float m_levelTarget = 0.0f;
    float m_level = 0.0f;
    float m_smoothing = 0.0f;
    double m_read = 0.0;
    float m_band[2] = {};
    float m_low[2] = {};
    float m_high[2] = {};
};
