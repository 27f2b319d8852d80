#pragma once
// The simple drum sequencer's two pattern models, through which an editor
// reads and edits its patterns: the current pattern as lanes of cells, and
// the set of sixteen patterns with its selection. Both run on the control
// thread; edits publish the pattern whole (SimpleDrumSequencer::setPattern)
// and selections reach the player at its next block.

#include "K7Midi/PatternModels.h"
#include "step/DrumPattern.h"

#include <cstdint>
#include <vector>

class SimpleDrumSequencer;

class SimpleDrumSeqPatternModel final : public AbstractPatternDataModel
{
public:
    explicit SimpleDrumSeqPatternModel(SimpleDrumSequencer& sequencer) : m_seq(sequencer) {}
    virtual ~SimpleDrumSeqPatternModel() = default;

    void addListener(PatternModelCallback function, void* user) override { m_listeners.add(function, user); }
    void removeListener(PatternModelCallback function, void* user) override { m_listeners.remove(function, user); }
    /// Marks the lane and cell view stale and tells the listeners.
    void contentChanged() override;
    /// Marks the playhead view stale and tells the listeners.
    void playStateChanged() override;
    int32_t laneCount() override { return step::DrumPattern::Lanes; }
    LaneHeader laneHeader(int32_t lane) override;
    int32_t cellCount(int32_t lane) override;
    int32_t valueIndexOf(int32_t) override { return -1; }
    PatternCell cell(int32_t lane, int32_t index) override;
    PatternCell playheadCell(int32_t lane) override;
    PlayingCells playingCells(int32_t) override { return {}; }
    int32_t currentPattern() override;
    /// Column 0: the step's level from (level + 1) / 3.
    int32_t setCellValue(int32_t lane, int32_t index, int32_t column, float value) override;
    /// which 1: the step on (value nonzero) or toggled (value 0).
    bool setCellFlag(int32_t lane, int32_t index, int32_t which, int32_t value) override;
    int32_t setCellLength(int32_t, int32_t, float) override { return -1; }
    int32_t setCellStart(int32_t, int32_t, float) override { return -1; }
    int32_t moveCell(int32_t, int32_t, float, int32_t, float) override { return -1; }
    int32_t deleteCell(int32_t, int32_t) override { return -1; }
    int32_t insertCell(int32_t, float, int32_t) override { return -1; }
    void editGesture(int32_t) override {}
    void setLoopStart(float) override {}
    void setLoopEnd(float) override {}
    void previewNoteOn(int32_t) override {}
    void previewNoteOff(int32_t) override {}
    float playPosition() override { return -1.0f; }
    std::vector<float> loopRange() override { return {}; }

private:
    struct LaneView
    {
        LaneHeader header;
        int cells = step::DrumLane::Steps;
        PatternCell cell[step::DrumLane::Steps];
    };
    void rebuildCells();
    void rebuildPlayhead();
    bool validCell(int32_t lane, int32_t index);

    SimpleDrumSequencer& m_seq;
    PatternListenerList m_listeners;
    LaneView m_lanes[step::DrumPattern::Lanes];
    PatternCell m_playhead[step::DrumPattern::Lanes];
    bool m_cellsStale = true;
    bool m_playheadStale = true;
};

class SimpleDrumSeqMultiPatternModel final : public AbstractMultiPatternModel
{
public:
    explicit SimpleDrumSeqMultiPatternModel(SimpleDrumSequencer& sequencer) : m_seq(sequencer) {}
    virtual ~SimpleDrumSeqMultiPatternModel() = default;

    void addListener(PatternModelCallback function, void* user) override { m_listeners.add(function, user); }
    void removeListener(PatternModelCallback function, void* user) override { m_listeners.remove(function, user); }
    void contentChanged() override { m_listeners.notify(PatternModelChange::Content); }
    void selectionChanged() override { m_listeners.notify(PatternModelChange::PlayState); }
    /// The chained patterns in index order while chaining, else the current one.
    const int32_t* selectedPatterns(int32_t& count) override;
    int32_t currentPattern() override;
    /// "1 - C3" .. "16 - D#4": the pattern's number and its key; "" beyond.
    const char* laneName(int32_t lane) override;
    /// Bit 0 of the modifiers adds the pattern to the chain.
    void selectPattern(int32_t index, int32_t modifiers) override;
    void releasePatternSelect() override {}
    void copyPattern(int32_t index) override;
    /// Nothing before a copy.
    void pastePattern(int32_t index) override;
    /// Four beats of empty lanes.
    void clearPattern(int32_t index) override;

private:
    SimpleDrumSequencer& m_seq;
    PatternListenerList m_listeners;
    int32_t m_selected[16] = {};
    char m_name[16] = {};
    step::DrumPattern m_clipboard;
    bool m_clipboardFull = false;
};
