// The pattern-model interfaces and the pieces every model shares: the
// listener rules, the edit protocol's undo history (one gesture is one undo
// step), the edit-state blocks, the variation session's default, and the
// defaults of a model that overrides nothing optional. A small model over a
// pattern of eight numbers stands in for a sequencer's.
#include "K7Midi/PatternModels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace patternmodelstest {

// The wall clock the undo rings read, stepped by the tests.
double g_now = 1000.0;
double testClock()
{
    return g_now;
}

struct Calls
{
    std::vector<std::pair<int, int32_t>> seen;
};

void first(void* user, int32_t what)
{
    static_cast<Calls*>(user)->seen.push_back({1, what});
}

void second(void* user, int32_t what)
{
    static_cast<Calls*>(user)->seen.push_back({2, what});
}

TEST(PatternListenerList, AListenerAddedTwiceAndRemovedOnceIsStillCalled)
{
    PatternListenerList listeners;
    Calls a;
    Calls b;
    listeners.add(first, &a);
    listeners.add(second, &b);
    listeners.add(first, &a);
    listeners.notify(PatternModelChange::Content);
    EXPECT_EQ(a.seen, (std::vector<std::pair<int, int32_t>>{{1, 1}, {1, 1}}));
    EXPECT_EQ(b.seen.size(), 1u);

    // The first equal pair goes; the same function with another user
    // pointer, or a pair never added, is not the same listener.
    listeners.remove(first, &a);
    listeners.remove(first, &b);
    listeners.remove(second, &a);
    a.seen.clear();
    b.seen.clear();
    listeners.notify(PatternModelChange::PlayState);
    EXPECT_EQ(listeners.count(), 2);
    EXPECT_EQ(a.seen, (std::vector<std::pair<int, int32_t>>{{1, 0}}));
    EXPECT_EQ(b.seen, (std::vector<std::pair<int, int32_t>>{{2, 0}}));
}

// A one-lane model of eight steps, each a number: the cells are the steps,
// and every edit follows the protocol through SequencerEditHistory.
class StepModel : public AbstractPatternDataModel,
                  public NewUndoableSequencerDataModel,
                  public RandomizableSequencerDataModel,
                  public EditStateBufferingDataModel
{
public:
    using Steps = std::array<int32_t, 8>;
    static constexpr int Patterns = 2;

    StepModel() : m_history(Patterns, int(sizeof(Steps)), &testClock) { m_patterns[0].fill(0); m_patterns[1].fill(0); }

    Steps& steps() { return m_patterns[std::size_t(m_current)]; }
    void setCurrent(int pattern) { m_current = pattern; }
    int contentCalls = 0;

    void addListener(PatternModelCallback f, void* user) override { m_listeners.add(f, user); }
    void removeListener(PatternModelCallback f, void* user) override { m_listeners.remove(f, user); }
    void contentChanged() override
    {
        ++contentCalls;
        m_listeners.notify(PatternModelChange::Content);
    }
    void playStateChanged() override { m_listeners.notify(PatternModelChange::PlayState); }
    int32_t laneCount() override { return 1; }
    LaneHeader laneHeader(int32_t) override { return {1.0f, 1.0f, 0, 0.0f, 8.0f, 0}; }
    int32_t cellCount(int32_t) override { return 8; }
    int32_t valueIndexOf(int32_t kind) override { return kind == int32_t(CellPropertyKind::Level) ? 0 : -1; }
    PatternCell cell(int32_t, int32_t index) override
    {
        return {float(index), 1.0f, int32_t(PatternCellState::Active), {float(steps()[std::size_t(index)])}};
    }
    PatternCell playheadCell(int32_t) override { return {}; }
    PlayingCells playingCells(int32_t) override { return {}; }
    int32_t currentPattern() override { return m_current; }
    int32_t setCellValue(int32_t, int32_t index, int32_t, float value) override
    {
        return edit([&] {
            steps()[std::size_t(index)] = int32_t(value * 100.0f);
            return index;
        });
    }
    bool setCellFlag(int32_t, int32_t, int32_t, int32_t) override { return true; }
    int32_t setCellLength(int32_t, int32_t index, float length) override
    {
        return edit([&] {
            steps()[std::size_t(index)] = int32_t(length);
            return index;
        });
    }
    int32_t setCellStart(int32_t, int32_t, float) override
    {
        endVariationSession();
        return -1;
    }
    int32_t moveCell(int32_t lane, int32_t index, float, int32_t hold, float value) override
    {
        if (hold) {
            endVariationSession();
            return index;
        }
        return setCellValue(lane, index, 0, value);
    }
    int32_t deleteCell(int32_t, int32_t) override { return -1; }
    int32_t insertCell(int32_t, float, int32_t) override { return -1; }
    void editGesture(int32_t phase) override
    {
        endVariationSession();
        if (phase == int32_t(EditGesturePhase::NewSerial))
            m_history.nextSerial();
    }
    void setLoopStart(float) override {}
    void setLoopEnd(float) override {}
    void previewNoteOn(int32_t) override {}
    void previewNoteOff(int32_t) override {}
    float playPosition() override { return -1.0f; }
    std::vector<float> loopRange() override { return {0.0f, 0.5f}; }

    bool canUndo() override { return m_history.canUndo(m_current); }
    bool canRedo() override { return m_history.canRedo(m_current); }
    void undo() override
    {
        endVariationSession();
        m_history.undo(m_current, steps().data());
        contentChanged();
    }
    void redo() override
    {
        endVariationSession();
        m_history.redo(m_current, steps().data());
        contentChanged();
    }

    void randomize() override { m_variationSession = true; }
    bool previousVariation() override { return false; }
    bool nextVariation() override { return false; }
    std::vector<RandomizeOption> randomizeOptions() override { return {}; }
    void setRandomizeOption(int32_t, float) override {}
    int32_t variationSteps(bool) override { return 0; }

    const SequencerEditHistory& history() const { return m_history; }

private:
    template <class Edit>
    int32_t edit(Edit&& change)
    {
        endVariationSession();
        return m_history.record(
            m_current, [&](void* out) { std::memcpy(out, steps().data(), sizeof(Steps)); },
            [&] {
                const int32_t index = change();
                contentChanged();
                return index;
            });
    }

    PatternListenerList m_listeners;
    SequencerEditHistory m_history;
    Steps m_patterns[Patterns];
    int m_current = 0;
};

TEST(SequencerEditHistory, OneGestureOfManyEditsIsOneUndoStep)
{
    g_now = 1000.0;
    StepModel model;
    model.steps()[2] = 7;
    EXPECT_FALSE(model.canUndo());

    // A drag: a new serial, then twenty length edits of one cell, some of
    // them seconds apart.
    model.editGesture(int32_t(EditGesturePhase::NewSerial));
    for (int i = 1; i <= 20; ++i) {
        EXPECT_EQ(model.setCellLength(0, 2, float(10 + i)), 2);
        g_now += 0.5;
    }
    EXPECT_EQ(model.steps()[2], 30);
    EXPECT_TRUE(model.history().begun(0));
    EXPECT_FALSE(model.history().begun(1));
    ASSERT_TRUE(model.canUndo());

    // One undo goes back to before the drag (the forced snapshot of the
    // first edit), and no further.
    model.undo();
    EXPECT_EQ(model.steps()[2], 7);
    EXPECT_FALSE(model.canUndo());
    EXPECT_TRUE(model.canRedo());
    model.redo();
    EXPECT_EQ(model.steps()[2], 30);
    EXPECT_FALSE(model.canRedo());

    // The next gesture, later, is a step of its own.
    g_now += 5.0;
    model.editGesture(int32_t(EditGesturePhase::NewSerial));
    model.setCellValue(0, 4, 0, 0.5f);
    model.undo();
    EXPECT_EQ(model.steps()[4], 0);
    EXPECT_EQ(model.steps()[2], 30);
    model.undo();
    EXPECT_EQ(model.steps()[2], 7);
}

TEST(SequencerEditHistory, EachPatternKeepsItsOwnHistoryAndOtherPatternsAreNotRecorded)
{
    g_now = 2000.0;
    SequencerEditHistory history(2, 4, &testClock);
    int32_t values[3] = {1, 2, 3};
    const auto editOf = [&](int p, int32_t to) {
        return history.record(
            p, [&](void* out) { std::memcpy(out, &values[p], 4); },
            [&] {
                values[p] = to;
                return p;
            });
    };
    EXPECT_EQ(editOf(1, 20), 1);
    g_now += 3.0;
    history.nextSerial();
    EXPECT_EQ(editOf(1, 21), 1);
    // Pattern 2 is outside the history: edited, nothing recorded.
    EXPECT_EQ(editOf(2, 30), 2);
    EXPECT_EQ(values[2], 30);
    EXPECT_FALSE(history.canUndo(0));
    EXPECT_FALSE(history.canUndo(2));

    int32_t restored = 0;
    ASSERT_TRUE(history.undo(1, &restored));
    EXPECT_EQ(restored, 20);
    ASSERT_TRUE(history.undo(1, &restored));
    EXPECT_EQ(restored, 2);
    EXPECT_FALSE(history.undo(1, &restored));
    EXPECT_FALSE(history.undo(2, &restored));
}

TEST(PatternModelDefaults, HighestKeyHoldAndSessionDefaultsAndEditStateBlocks)
{
    StepModel model;
    EXPECT_EQ(model.highestKey(), 127);

    // moveCell with a hold moves nothing but ends the session.
    model.randomize();
    EXPECT_TRUE(model.inVariationSession());
    const int calls = model.contentCalls;
    EXPECT_EQ(model.moveCell(0, 3, 5.0f, 1, 0.9f), 3);
    EXPECT_EQ(model.steps()[3], 0);
    EXPECT_EQ(model.contentCalls, calls);
    EXPECT_FALSE(model.inVariationSession());
    // After an edit the cells read the new pattern without any listener.
    model.setCellValue(0, 3, 0, 0.25f);
    EXPECT_EQ(model.cell(0, 3).values.at(0), 25.0f);

    model.storeEditState(7, "first", 6);
    model.storeEditState(7, "second", 7);
    model.storeEditState(-3, "x", 1);
    model.storeEditState(9, nullptr, 4);
    model.storeEditState(9, "y", -1);
    EXPECT_EQ(model.keptEditStateCount(), 2);
    int32_t length = 0;
    const uint8_t* kept = model.keptEditState(7, length);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept), std::size_t(length)), std::string("second", 7));
    EXPECT_EQ(model.keptEditState(9, length), nullptr);
    EXPECT_EQ(length, 0);

    // Deleted through its buffering face: the whole model goes (the address
    // sanitizer reports what a non-virtual destructor would leave).
    EditStateBufferingDataModel* owned = new StepModel;
    owned->storeEditState(1, "block", 5);
    delete owned;
}

} // namespace patternmodelstest
