#pragma once
// The meeting point of MIDI learning: the node "MidiLearn" under the client
// and its six states, through which the screens start and cancel learning
// and reset a device's mapping, and the learnable controllers report back:
//
//   MidiLearnPropertyPath    string    the state the user is assigning (the
//                                      screens' and the shortcut handlers')
//   MidiLearnControlIndex    integer   1..12: the control to learn; other
//                                      values: no learning
//   MidiLearnFinished        trigger   a control was learned (observed here)
//   ResetMidiLearnMapping    trigger   forget the active device's mapping
//                                      (answered here when no learnable
//                                      controller is active)
//   UnmappedMessageReceived  two-state an unassigned control moved
//                                      (observed here)
//   MidiLearnAvailable       two-state a learnable controller is active
//
// They start afresh in every run and are not saved with a session.
//
// When a control has been learned the node clears the path and the index
// and sets MidiLearnFinished back to off. When an unassigned control moves
// it shows a hint (at most one every 5 seconds, not while one is open,
// never again once the user chose "Don't show this message again", stored
// as the user setting "ShowMidiLearnHint") and sets UnmappedMessageReceived
// back to off. The hint goes through a MidiLearnHint, which shows it
// without waiting: no event loop runs inside an observer. Its text links
// the User Guide, a help page of the skin (kGuide), which the presenter
// opens in the program's help window as the Help menu does.
//
// The node also owns the folder of the mapping files (MappingFolder), which
// the factory and the learnable controllers share, and says which states a
// learned control may drive: those the device page offers. A path from
// anywhere else (a targets file, a screen) is refused.
//
// GUI thread (the state map's owner).

#include "controller/Tactilink/MappingFolder.h"

#include "StateMap/Property.h"
#include "StateMap/StateNode.h"
#include "qelBase/Refcounted.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

/// Shows the hint of an unassigned control. GUI thread.
class MidiLearnHint
{
public:
    /// The user's answer.
    enum class Choice {
        DontShowAgain, ///< the first (default) button
        Ok,            ///< the second button, also a box closed otherwise
    };
    using Answer = std::function<void(Choice)>;

    virtual ~MidiLearnHint() = default;
    /// Shows the box and returns at once; `answer` runs once, when the user
    /// has closed it. A link in `text` opens in the program's help window.
    virtual void show(const QString& title, const QString& text, const QString& dontShowAgain, const QString& ok,
                      Answer answer) = 0;
};

class MidiLearn : public virtual qel::refcounted, public StateNode
{
public:
    /// Seconds on some fixed scale (wall clock by default).
    using Clock = std::function<int64_t()>;

    /// Seconds between two hints at least.
    static constexpr int64_t kHintInterval = 5;
    /// The page the hint links: the skin's User Guide, which the Help menu
    /// opens too.
    static constexpr const char* kGuide = "file:///vfs:/UI/AppSkin/Help/UserGuide.html";

    /// The node "MidiLearn" under `parent` (the client) with its states;
    /// `userDataFolder` (empty: none) holds "Custom Mapping".
    MidiLearn(qel::INode* parent, StateMap* map, const QString& userDataFolder);
    ~MidiLearn() override;

    /// Where hints are shown; without one none is (the flag is still
    /// answered).
    void setHintPresenter(std::shared_ptr<MidiLearnHint> presenter) { m_hint = std::move(presenter); }
    void setClock(Clock clock) { m_clock = std::move(clock); }

    /// Whether a learned control may drive the state at `path`: one of the
    /// states the device page offers.
    static bool isLearnableTarget(const QString& path);

    /// The folder of the mapping files, shared with those who load and save.
    std::shared_ptr<const qel::Tactilink::MappingFolder> mappingFolder() const { return m_mappingFolder; }

    /// Whether the hint is shown (read at construction).
    bool showsHint() const { return m_showHint; }
    /// The user setting: true unless stored false.
    static bool readHintSetting();
    /// No hint from now on, in this run and later ones.
    void disableHint();
    /// Whether a hint box is open.
    bool isHintOpen() const { return m_hintOpen; }

    void stateChanged(Property* property) override;

private:
    void showHint();
    int64_t now() const;

    qel::refptr<Property> m_propertyPath;
    qel::refptr<Property> m_controlIndex;
    qel::refptr<Property> m_finished;
    qel::refptr<Property> m_reset;
    qel::refptr<Property> m_unmapped;
    qel::refptr<Property> m_available;
    std::shared_ptr<const qel::Tactilink::MappingFolder> m_mappingFolder;
    std::shared_ptr<MidiLearnHint> m_hint;
    Clock m_clock;
    bool m_showHint = true;
    bool m_hintOpen = false;
    int64_t m_lastHint = 0;
    /// Answers that come after the node went are dropped.
    std::shared_ptr<MidiLearn*> m_self;
};
