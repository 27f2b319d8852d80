#pragma once
// Keyboard shortcuts whose enabled state follows what the program is doing.
//
// The controller watches a fixed set of states (recording, bouncing, dialogs
// and overlays, busy sessions, dragging). Each condition that becomes true
// pushes its shortcut group onto a stack; the group on top is the current
// group. When a condition ends, the last entry of its own group leaves the
// stack, wherever it stands: with recording on and then bouncing on, the end
// of recording leaves the bouncing group current, as it must.
//
// Every shortcut is made through the controller together with a handler that
// knows the groups in which the shortcut may fire; the handler enables its
// action only while the current group is one of them (or they include
// Wildcard). A handler's action switches a two-state or action state over,
// sets a string, an integer or a two-state value, calls a slot, or (for
// actions that menus own) only has its enabled state managed.
//
// GUI thread only: the watched states report on the map's owner thread and
// actions fire there.

#include "StateMap/StateNode.h"
#include "qelBase/Refcounted.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <set>
#include <vector>

class QAction;
class QKeySequence;
class QWidget;
class ActionShortcutHandler;

class ShortcutController : public QObject, public StateNode, public virtual qel::refcounted
{
    Q_OBJECT
public:
    enum ShortcutGroup {
        DefaultGroup = 0,        ///< bottom of the stack; never pushed by a condition
        RecordingGroup = 1,      ///< "/Client/Arranger/Record" on
        BouncingGroup = 2,       ///< "/Client/BounceController/IsBouncing" on
        ModalOverlayGroup = 3,   ///< the modal overlay, and separately the login dialog
        SessionHandlingGroup = 4, ///< "/Client/Session/Busy" on
        SessionFileManagerGroup = 5, ///< the integer "/Client/SessionFileManager/Busy" not 0
        SharingGroup = 6,        ///< the top-area mask, seen only while the view space is 4
        HomeDialogGroup = 7,
        PianoRollGroup = 8,      ///< only named in shortcuts' group sets
        AboutGroup = 9,
        TactilinkGroup = 10,     ///< only named in shortcuts' group sets
        AllowedOnClipDragging = 11,
        SensetiveMouseOperation = 12,
        Wildcard = 13,           ///< a shortcut naming it is allowed in every group
        FirstGroupValue = DefaultGroup,
        LastGroupValue = Wildcard,
    };
    Q_ENUM(ShortcutGroup)
    using GroupSet = std::set<ShortcutGroup>;

    /// Adds itself to `parent` under `name` and observes the watched states,
    /// creating the missing ones empty. A condition already true pushes its
    /// group at once.
    ShortcutController(qel::INode* parent, const QString& name, StateMap* map);
    /// Deletes the handlers it made that still exist (with the actions they
    /// made); menu actions stay with their owners.
    ~ShortcutController() override;

    // Each add operation: unless `outsideDefault`, DefaultGroup joins
    // `groups`; the new action is added to `widget` with an application-wide
    // shortcut that does not repeat. The controller keeps the handler; the
    // returned action belongs to it.

    /// Triggering switches a two-state or action state over (after clearing
    /// a pending MIDI-learn path).
    QAction* addAction(const QString& text, const QKeySequence& keys, QWidget* widget, Property* target,
                       GroupSet groups, bool outsideDefault);
    /// Triggering writes `value` into an integer state (clamped by it).
    QAction* addSetIntAction(const QString& text, const QKeySequence& keys, QWidget* widget, Property* target,
                             int value, GroupSet groups, bool outsideDefault);
    /// Triggering writes `value` into a two-state, as a controller would.
    QAction* addSetBoolAction(const QString& text, const QKeySequence& keys, QWidget* widget, Property* target,
                              bool value, GroupSet groups, bool outsideDefault);
    /// Triggering writes `value` into a string state.
    QAction* addSetStringAction(const QString& text, const QKeySequence& keys, QWidget* widget, Property* target,
                                const QString& value, GroupSet groups, bool outsideDefault);
    /// Triggering calls `receiver`'s `slot` (a SLOT() signature); no receiver,
    /// no call.
    QAction* addTriggerAction(const QString& text, const QKeySequence& keys, QWidget* widget, QObject* receiver,
                              const char* slot, GroupSet groups, bool outsideDefault);
    /// Manages the enabled state of an action owned elsewhere (menu entries);
    /// the handler goes when the action does.
    void addMenuAction(QAction* action, GroupSet groups, bool outsideDefault);

    /// false: pushes every group from DefaultGroup to Wildcard in turn, so
    /// only Wildcard shortcuts stay enabled (an overlay menu is open).
    /// true: removes as many entries from the top again, never the last one.
    void resetShortcutGroups(bool enable);
    void pushShortcutGroup(ShortcutGroup group);
    /// Removes the top entry; an emptied stack gets DefaultGroup back.
    void popShortcutGroup();
    /// Removes the last entry of `group`; nothing when it has none.
    void popShortcutGroup(ShortcutGroup group);

    ShortcutGroup currentGroup() const { return m_groups.back(); }
    const std::vector<ShortcutGroup>& groupStack() const { return m_groups; }
    Property* enabledProperty() const { return m_enabled.get(); }

signals:
    void currentShortcutGroupChanged(ShortcutController::ShortcutGroup currentGroup);
    void enabledChanged(bool value);

public slots:
    void enableAllShortCuts();

protected:
    void stateChanged(Property* property) override;

private:
    /// The watched states, in the order they are observed.
    enum Watched {
        Record,
        SessionBusy,
        Bouncing,
        HomeDialog,
        AboutDialog,
        TopAreaMask,
        ViewSpace,
        ModalOverlay,
        LoginDialog,
        FileManagerBusy,
        ClipDragging,
        SensitiveMouse,
        WatchedCount
    };
    static const char* const kWatchedPaths[WatchedCount];
    static ShortcutGroup groupOf(Watched watched);

    /// Gives `handler` a new action with `text` and `keys` on `widget`.
    QAction* add(ActionShortcutHandler* handler, const QString& text, const QKeySequence& keys, QWidget* widget);
    void connectHandler(ActionShortcutHandler* handler);
    void conditionChanged(Watched watched, bool on);
    void emitCurrent();

    std::vector<ShortcutGroup> m_groups;
    /// Last value seen of each condition (ViewSpace's entry stays unused).
    bool m_conditions[WatchedCount] = {};
    qel::refptr<Property> m_enabled;
    qel::refptr<Property> m_watched[WatchedCount];
    std::vector<QPointer<ActionShortcutHandler>> m_handlers;
};

/// The handler of one shortcut. The base kind switches its target over;
/// without a target, or for a trigger or menu action, it only manages the
/// action's enabled state. A target of another state type is left alone.
class ActionShortcutHandler : public QObject
{
    Q_OBJECT
public:
    /// `groups` already holds DefaultGroup where it belongs. A target brings
    /// the MIDI-learn path of its map along.
    ActionShortcutHandler(Property* target, ShortcutController::GroupSet groups);
    ~ActionShortcutHandler() override;

    /// The action the handler serves; set once, right after construction.
    void setAction(QAction* action) { m_action = action; }
    QAction* action() const { return m_action; }
    /// What triggering does.
    virtual void apply();
    /// enabled = controller enabled and (current group allowed or Wildcard).
    virtual void updateEnabled();
    /// Adds the action to `widget` with an application-wide, non-repeating
    /// shortcut.
    virtual void attach(QWidget* widget, const QKeySequence& keys);

public slots:
    void shortcutControllerEnabledChanged(bool value);
    void setCurrentShortcutGroup(ShortcutController::ShortcutGroup currentGroup);
    void shortcutActivated();
    void onActionDestroyed();

protected:
    Property* target() const { return m_target.get(); }
    int32_t targetType() const;

private:
    QAction* m_action = nullptr;
    qel::refptr<Property> m_target;
    qel::refptr<Property> m_midiLearnPath;
    ShortcutController::GroupSet m_groups;
    ShortcutController::ShortcutGroup m_current = ShortcutController::DefaultGroup;
    bool m_controllerEnabled = true;
};

class SetStringActionShortcutHandler : public ActionShortcutHandler
{
    Q_OBJECT
public:
    SetStringActionShortcutHandler(Property* target, ShortcutController::GroupSet groups,
                                   const QString& value);
    void apply() override;

private:
    QString m_value;
};

class SetIntActionShortcutHandler : public ActionShortcutHandler
{
    Q_OBJECT
public:
    SetIntActionShortcutHandler(Property* target, ShortcutController::GroupSet groups, int value);
    void apply() override;

private:
    int m_value;
};

class SetBoolActionShortcutHandler : public ActionShortcutHandler
{
    Q_OBJECT
public:
    SetBoolActionShortcutHandler(Property* target, ShortcutController::GroupSet groups,
                                 bool value);
    void apply() override;

private:
    bool m_value;
};
