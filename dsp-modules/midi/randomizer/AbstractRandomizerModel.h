#pragma once
// Patch randomizers: an instrument randomises its own sound by blending
// its current parameter values toward random ones, group by group, and
// keeps each result in a history of 30 sounds the user can step through.
//
// A run of randomisations starts from the sound before the first of them
// (the history's base) and every result is a fresh blend of that base, not
// of the previous result; the run ends when the user edits a parameter
// (the instrument calls clearFirstSnapshot), and the next randomisation
// starts a new history from the sound as it is then.
//
// Every value the model sets goes to the instrument's setParameter and is
// reported to the instrument's parent (childParameterChanged), so that the
// patch and the editors follow; the parameter edits the model makes itself
// do not end the run. A model lives inside its instrument: the instrument
// creates it with itself as owner, hands it out ("rand") and deletes it.
//
// An edit that arrives while the model is at work (automation on the audio
// thread) still ends the run: the result is kept, and the next
// randomisation starts from the sound as it is then.
//
// Each instrument's model says which parameters the history keeps, the
// groups, how much a call blends and the rules that shape a value
// (switches, lists, intervals). Random draws come from the calling
// thread's engine generator (k7Random), so a seeded thread repeats a run.
//
// Threads: the control thread only (the instrument's data commands and its
// setParameter from the user interface).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class qvDSP;
class VariationRing;

class AbstractRandomizerModel
{
public:
    struct Group
    {
        std::string name;
        int32_t id = 0;
        /// 0 or 1.
        int32_t enabled = 1;
    };
    /// What setGroupState does to a group.
    enum GroupState : int32_t { Disable = 0, Enable = 1, Toggle = 2 };
    /// Sounds the history keeps.
    static constexpr int HistoryDepth = 30;

    virtual ~AbstractRandomizerModel();
    AbstractRandomizerModel(const AbstractRandomizerModel&) = delete;
    AbstractRandomizerModel& operator=(const AbstractRandomizerModel&) = delete;

    // In the order of the instruments' calling convention.
    /// A new blend of the run's base (a run starts with the sound now).
    virtual void randomize();
    /// Steps back (forward) through the history and applies that sound; the
    /// run goes on from the history's base either way.
    virtual void undo();
    virtual void redo();
    /// Records the sound now in the history (instruments whose
    /// randomisation ends in more edits of their own); nothing by default.
    virtual void commitSnapshot();
    virtual std::vector<Group> groups() const;
    /// A group index beyond the list changes nothing.
    virtual void setGroupState(int index, int state);
    virtual void setAllGroups(bool enabled);
    /// The user edited the sound: the next randomisation starts a new run.
    /// Any thread (an instrument may take automation on the audio thread).
    virtual void clearFirstSnapshot();
    virtual bool canUndo() const;
    virtual bool canRedo() const;

    /// Whether a run is on (its base kept).
    bool inRun() const { return m_firstSnapshot.load(std::memory_order_relaxed); }
    int firstParameter() const { return m_first; }
    int parameterCount() const { return m_count; }
    int snapshotBytes() const { return m_snapshotBytes; }

protected:
    /// The parameters from `first` on, `count` of them, are kept, plus
    /// `extraBytes` of the instrument's own (captureExtra).
    AbstractRandomizerModel(qvDSP& owner, int first, int count, int extraBytes);

    /// A group of parameter ranges (inclusive); no ranges: the group has
    /// parameters of its own kind (the drum module's).
    void addGroup(const char* name, std::vector<std::pair<int, int>> ranges, bool enabled = true);

    // -- What the instruments' models say ---------------------------------------------

    /// The blend of one call, drawn once per call (with any other per-call
    /// draws the model needs).
    virtual float drawAmount() = 0;
    /// Whether parameter `index` is blended this call.
    virtual bool randomizes(int index, float amount) const;
    /// The value of parameter `index`: `r` its fresh draw, `amount` the
    /// call's, `old` its value in the base. The plain blend by default.
    virtual float shape(int index, float r, float amount, float old);
    /// Whether randomize records its result (else commitSnapshot does).
    virtual bool recordsItsResults() const { return true; }
    /// The instrument's own part of a snapshot.
    virtual void captureExtra(uint8_t*) const {}
    virtual void restoreExtra(const uint8_t*) {}

    // -- For the models -------------------------------------------------------------------

    qvDSP& owner() const { return m_owner; }
    const std::vector<Group>& groupList() const { return m_groups; }
    bool groupEnabled(int index) const;
    /// Parameter `index` set on the instrument and reported to its parent.
    void apply(int index, float value);
    /// The sound now into the history, as its newest entry.
    void record();
    /// The sound now as the history's base (the entries stay).
    void rebase();
    /// The base value of a kept parameter.
    float baseValue(int index) const;

private:
    struct Range
    {
        int from;
        int to;
    };

    void capture(uint8_t* out) const;
    /// Applies a snapshot: every value, or only those that differ.
    void restore(const uint8_t* in, bool everyValue);
    /// Step 1 of a randomisation: back to the base, or a new run.
    void startRun();
    void step(bool forward);
    /// The run goes on after the model's work unless an edit came meanwhile.
    void keepRun(uint32_t editsBefore);

    qvDSP& m_owner;
    const int m_first;
    const int m_count;
    const int m_snapshotBytes;
    std::unique_ptr<VariationRing> m_ring;
    std::vector<Group> m_groups;
    std::vector<std::vector<Range>> m_ranges;
    std::atomic<bool> m_firstSnapshot{false};
    /// The thread setting a parameter for the model: its own edits are not
    /// the user's.
    std::atomic<std::thread::id> m_applyingThread{};
    /// Edits that ended the run, counted.
    std::atomic<uint32_t> m_edits{0};
    std::vector<uint8_t> m_scratch;
    std::vector<uint8_t> m_base;
};
