#pragma once
// "LegatoIntervalControl": plays monophonically with last-note priority
// and sends each new note to the nested part that holds the transition for
// the interval from the previous note (a sampled instrument's legato
// takes). The previous note is released on its own part after a wait, so
// that the two overlap.
//
// The nested parts, in order: "Normal" (a note after a silence, and every
// note when the layout does not match the part count), optionally one part
// for downward intervals beyond the down limit, one part per downward
// interval up to the limit, one per upward interval, optionally one for
// upward intervals beyond the up limit.
//
// Keys outside 0..127 (key plus key offset) are dropped.
//
// Threads: MIDI and blocks on the audio thread; the control thread reads
// the current part's name and whether the layout matches (getData 6, 7).

#include "K7Midi/K7MidiPart.h"

#include "K7Engine/MonoNoteStack.h"

#include <atomic>
#include <cstdint>

class LegatoIntervalControl : public K7MidiPart
{
public:
    enum Parameter { NoteChokeTime, HasExtraLowPart, HasExtraHighPart, DownIntervals, UpIntervals, ParameterCount };
    /// getData: the current part's name (text, 100 bytes; empty for none).
    static constexpr int CurrentPartNameData = 6;
    /// getData: whether the nested parts match the layout (one byte).
    static constexpr int LayoutValidData = 7;
    static constexpr int Keys = 128;
    static constexpr int NameLength = 100;

    LegatoIntervalControl(qel::INode* parent, qvStreamInfo* info);
    ~LegatoIntervalControl() override;

    const void* getData(int id, int& length) override;

    // Audio thread (tests).
    bool layoutValid() const { return m_layoutValid; }
    int currentPart() const { return m_currentPart; }
    /// The part of layout index `part` counted from part 0, as a name
    /// index of the list "Normal", "Extra Down Interv.", "Interval -12" ..
    /// "Interval +12", "Extra Up Interv.".
    int nameIndexOf(int part) const;

protected:
    void render(const K7MidiBlock& block) override;
    bool handleMidi(const uint8_t* event) override;
    void applyParameter(int index, float value) override;
    void onPrepare() override;

private:
    struct Pending
    {
        int part = 0;
        int countdown = 0;
        bool active = false;
    };

    void countParts();
    void updateLayout();
    int intervalPart(int key, int previous) const;
    void schedule(int part, int key);
    void cancel(int key);
    void sendPending(int key);
    void sendToPart(int part, const uint8_t* event);
    void publish();

    float m_waitMs = 0.0f;
    bool m_extraDown = true;
    bool m_extraUp = true;
    int m_down = -5;
    int m_up = 5;
    int m_partCount = 0;
    const K7PartEntry* m_countedFor = nullptr;
    bool m_layoutValid = false;
    MonoNoteStack m_stack;
    /// The sounding key (key plus key offset) and its key byte, -1 none.
    int m_currentKey = -1;
    int m_currentKeyByte = -1;
    int m_currentPart = -1;
    int m_partForKey[Keys];
    Pending m_pending[Keys];
    uint8_t m_pendingKeys[Keys] = {};
    int m_pendingCount = 0;
    float m_sampleRate = 44100.0f;

    std::atomic<int> m_shownName{-1};
    std::atomic<bool> m_shownValid{false};
    char m_nameAnswer[NameLength] = {};
    uint8_t m_validAnswer = 0;
};
