#pragma once
// The controller of a device no personality names: it runs the generic
// personality (stored under "MIDI Learnable Controller", twelve controls on
// fixed controller numbers: see LearnedMapping::personalityController) and
// lets the user teach it which of the device's knobs, faders and buttons
// stand for those twelve.
//
// Learning: the screens write a control index (1..12) into
// "/Client/MidiLearn/MidiLearnControlIndex" (any other value cancels). While
// a control is learned and the controller is active, the device's control
// changes go to a ControlLearner instead of the personality (notes, bend
// and modulation still play); once it has decided, the entry is stored,
// learning ends, "MidiLearnFinished" is reported and the mapping file is
// saved. When the screens named a state in
// "/Client/MidiLearn/MidiLearnPropertyPath", the learned control is bound to
// that state (its value) and drives it from then on, as its type says, and
// hears the state's changes like any bound control; the state's path is
// saved beside the mapping (LearnedTargets). Only a state the device page
// offers is bound (MidiLearn::isLearnableTarget); another is refused with
// a warning, the control learned all the same.
//
// Restoring: the controller reads the device's mapping and targets when it
// is made (no more than one entry per control; files read as
// MappingFolder::load says), and binds each learned control to the state it
// drove. A target no learned control may drive is refused with a warning
// and forgotten. A state that is not there any more leaves its control
// unbound, with one warning; its path stays in the file.
//
// Playing: each control change of a learned control is rewritten in place
// (LearnedMapping::translate) before the personality's dispatch sees it.
//
// "/Client/MidiLearn/ResetMidiLearnMapping" on, while active: every entry
// is forgotten, the mapping file deleted, the trigger set back to off.
// "MidiLearnAvailable" is on while the controller is active.
//
// Threads: processMidiMessages and unmappedControlReceived run on the MIDI
// input thread; everything else on the GUI thread. The MIDI thread changes
// no state and writes no file: what it has to report (a control learned, an
// unassigned control moved) it leaves in atomics, and the GUI thread's idle
// reports it, saves the file and writes the states. The index being learned
// is one atomic: the GUI thread stores it, the MIDI thread reads it and
// clears it (compare-and-exchange, so that a new index the user picked
// meanwhile is not lost). The entries are the LearnedMapping's, under its
// spin lock.

#include "controller/Tactilink/LearnedMapping.h"
#include "controller/Tactilink/MappingFolder.h"
#include "controller/Tactilink/TactilinkScriptedController.h"

#include <QString>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

class TactilinkLearnableController : public TactilinkScriptedController
{
    Q_OBJECT
public:
    using MidiLearnEntry = qel::Tactilink::MidiLearnEntry;

    /// Where the MIDI thread passes, for tests that hold it there.
    enum class LearnPoint {
        /// The index being learned was read for a control change.
        IndexRead,
        /// A learned control was stored, before learning ends.
        EntryStored,
    };

    /// As TactilinkScriptedController's; `mappingFolder` (may be null: no
    /// files) is where the device's mapping is saved.
    TactilinkLearnableController(qel::INode* parent, const QString& name, StateMap* map, qelIdentifiedDevice* device,
                                 std::unique_ptr<qel::Tactilink::PersonalityLink> link,
                                 std::shared_ptr<const qel::Tactilink::MappingFolder> mappingFolder);
    ~TactilinkLearnableController() override;

    bool isScripted() const override { return false; }
    /// MIDI input thread: a control change the personality did not take.
    void unmappedControlReceived(int cc) override;

    void processMidiMessages(qelMidiInDevice* source, int32_t count, qelMidiMessage* messages) override;
    void activate() override;
    void deactivate() override;
    /// Also reports what the MIDI thread left: a learned control (saved,
    /// "MidiLearnFinished" on) and an unassigned control moved.
    void idle() override;

    void stateChanged(Property* property) override;

    /// GUI thread: the learned entries become `entries`.
    void setEntries(std::vector<MidiLearnEntry> entries) { m_mapping.replace(std::move(entries)); }
    std::vector<MidiLearnEntry> entries() const { return m_mapping.entries(); }
    /// The entries in file form.
    QByteArray serializeMapping() const { return m_mapping.serialize(); }
    static std::vector<MidiLearnEntry> parseMapping(const QByteArray& bytes)
    {
        return qel::Tactilink::LearnedMapping::parse(bytes);
    }
    /// The control index being learned; 0: none.
    int learningIndex() const { return m_learningIndex.load(std::memory_order_acquire); }
    /// The state control `index` (1..12) drives; empty: none.
    QString target(int index) const;
    /// The personality's control of `index` (1..12); null for another.
    qel::Tactilink::Scripted::Control* control(int index) const;

    /// Tests only.
    qel::PauseSlot<LearnPoint> learnPause;

private:
    /// Construction: the device's files read, the learned controls bound.
    void restoreMapping();
    /// `control(index)` bound to the state at `path` (empty: unbound).
    void bindLearned(int index, const QString& path);
    /// MIDI input thread.
    void learnFromMessages(int32_t count, qelMidiMessage* messages);
    void translateMessages(int32_t count, qelMidiMessage* messages);
    /// GUI thread.
    void reportLearned();
    void resetMapping();
    void saveMapping();

    qel::Tactilink::LearnedMapping m_mapping;
    /// GUI thread only.
    qel::Tactilink::LearnedTargets m_targets;
    qel::Tactilink::ControlLearner m_learner;
    std::shared_ptr<const qel::Tactilink::MappingFolder> m_mappingFolder;
    /// The control index being learned (1..12), 0 when none.
    std::atomic<int> m_learningIndex{0};
    /// Set by the MIDI thread, taken by idle: the index of a control
    /// learned since (0: none).
    std::atomic<int> m_learned{0};
    /// Set by the MIDI thread, taken by idle: an unassigned control moved.
    std::atomic<bool> m_unmappedMoved{false};
    /// MIDI thread only.
    int m_lastUnmapped = 0;
    qel::refptr<Property> m_propertyPath;
    qel::refptr<Property> m_controlIndex;
    qel::refptr<Property> m_finished;
    qel::refptr<Property> m_unmapped;
    qel::refptr<Property> m_reset;
    qel::refptr<Property> m_available;
};
