/*
 * Enables and disables shortcut actions according to a stack of groups that program states push
 * and pop. A watched property's change arrives in stateChanged, is reduced to on or off, and
 * conditionChanged turns a real change into a push or pop; emitCurrent then tells the connected
 * handlers the top group. The add operations build a handler and wire it up, so that a trigger
 * reaches its virtual apply, which may write the target property. The stack must never be empty
 * when emitCurrent reads its last entry.
 */
#include "controller/ShortcutController.h"

#include "Support/PropertyValues.h"

#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/StateTypes.h"
#include "StateMap/Translator.h"

#include <QAction>
#include <QKeySequence>
#include <QWidget>

#include <algorithm>

namespace {

constexpr int kTopAreaMaskViewSpace = 4;

/// A controller-drivable state's value is not 0; off for any other kind.
bool controllerValueOn(Property* property)
{
    auto* controller = qobject_cast<ExternalControllerTranslator*>(property ? property->translator() : nullptr);
    return controller && controller->value() != 0.0f;
}

} // namespace

// -- ShortcutController ---------------------------------------------------------------------

const char* const ShortcutController::kWatchedPaths[WatchedCount] = {
    "/Client/Arranger/Record",
    "/Client/Session/Busy",
    "/Client/BounceController/IsBouncing",
    "/Client/GUI/ShowHomeDialog",
    "/Client/GUI/ShowAboutDialog",
    "/Client/GUI/TopAreaMaskEnabled",
    "/Client/GUI/ViewSpace",
    "/Client/GUI/ShowModalApplicationOverlay",
    "/Client/GUI/ShowSoundCloudLoginDialog",
    "/Client/SessionFileManager/Busy",
    "/Client/Arranger/IsClipDragging",
    "/Client/GUI/SensetiveMouseOperation",
};

ShortcutController::ShortcutGroup ShortcutController::groupOf(Watched watched)
{
    // The switch has no default label, so a compiler that checks enum switches can point at a
    // newly added value left unhandled.
    switch (watched) {
    case Record: return RecordingGroup;
    case SessionBusy: return SessionHandlingGroup;
    case Bouncing: return BouncingGroup;
    case HomeDialog: return HomeDialogGroup;
    case AboutDialog: return AboutGroup;
    case TopAreaMask: return SharingGroup;
    case ModalOverlay:
    case LoginDialog: return ModalOverlayGroup;
    case FileManagerBusy: return SessionFileManagerGroup;
    case ClipDragging: return AllowedOnClipDragging;
    case SensitiveMouse: return SensetiveMouseOperation;
    case ViewSpace:
    case WatchedCount: break;
    }
    return DefaultGroup;
}

ShortcutController::ShortcutController(qel::INode* parent, const QString& name, StateMap* map)
    : QObject(nullptr), StateNode(parent, name.toStdString(), map, true), m_groups{DefaultGroup}
{
    setObjectName(name);
    // Needed for the group to be carried as the argument of a queued signal; direct connections
    // work without it.
    qRegisterMetaType<ShortcutGroup>();
    m_enabled = addState("Enabled", TwoStateTranslator::createInitialState(true, true, "", ""), Observe);
    for (int i = 0; i < WatchedCount; ++i) {
        // Stored before the observer is added: stateChanged finds the index by comparing with
        // m_watched, so a report made during addObserver would otherwise match nothing.
        m_watched[i] = map->getProperty(kWatchedPaths[i]);
        m_watched[i]->addObserver(this);
    }
}

ShortcutController::~ShortcutController()
{
    for (auto& watched : m_watched)
        watched->removeObserver(this);
    // A handler that has already deleted itself reads as null here, and deleting null does
    // nothing.
    for (const QPointer<ActionShortcutHandler>& handler : m_handlers)
        delete handler.data();
}

void ShortcutController::stateChanged(Property* property)
{
    if (property == m_enabled.get()) {
        emit enabledChanged(controllers::isOn(property));
        return;
    }
    for (int i = 0; i < WatchedCount; ++i) {
        if (m_watched[i].get() != property)
            continue;
        // The index doubles as the enum value, so kWatchedPaths and Watched must keep the same
        // order; swapping two paths would push the wrong group.
        const auto watched = Watched(i);
        switch (watched) {
        case ViewSpace:
            return;
        case TopAreaMask:
            // The mask only means sharing in the sharing view.
            if (controllers::integer(m_watched[ViewSpace].get()) == kTopAreaMaskViewSpace)
                conditionChanged(watched, controllerValueOn(property));
            return;
        case FileManagerBusy:
            conditionChanged(watched, controllers::integer(property) != 0);
            return;
        default:
            conditionChanged(watched, controllerValueOn(property));
            return;
        }
    }
}

void ShortcutController::conditionChanged(Watched watched, bool on)
{
    // A report that repeats the last value stops here, so one condition cannot push twice without
    // a pop in between. All conditions start false, so a first report of off does nothing.
    if (m_conditions[watched] == on)
        return;
    m_conditions[watched] = on;
    if (on)
        pushShortcutGroup(groupOf(watched));
    else
        popShortcutGroup(groupOf(watched));
}

// A group may stand on the stack more than once: with the overlay and the login dialog both on
// there are two ModalOverlayGroup entries, and closing one leaves the other.
void ShortcutController::pushShortcutGroup(ShortcutGroup group)
{
    m_groups.push_back(group);
    emitCurrent();
}

void ShortcutController::popShortcutGroup()
{
    if (m_groups.empty())
        return;
    m_groups.pop_back();
    // Refilled before emitCurrent, whose back() is undefined on an empty vector.
    if (m_groups.empty())
        m_groups.push_back(DefaultGroup);
    emitCurrent();
}

void ShortcutController::popShortcutGroup(ShortcutGroup group)
{
    // The ending condition's own entry goes, not whatever lies on top: a
    // condition that began later keeps its group current.
    const auto last = std::find(m_groups.rbegin(), m_groups.rend(), group);
    if (last == m_groups.rend())
        return;
    // A reverse iterator's base() points one element further on. With {Default, Recording,
    // Bouncing} and Recording ending, last.base() is index 2, Bouncing, while
    // std::next(last).base() is index 1, the entry to remove.
    m_groups.erase(std::next(last).base());
    if (m_groups.empty())
        m_groups.push_back(DefaultGroup);
    emitCurrent();
}

void ShortcutController::resetShortcutGroups(bool enable)
{
    // The range holds 14 groups, 0 to 13. Disabling turns a stack of 2 entries into 16 with
    // Wildcard on top; enabling takes 14 off again, back to the first 2 if nothing changed in
    // between. Each step emits the current group.
    for (int value = FirstGroupValue; value <= LastGroupValue; ++value) {
        if (enable)
            popShortcutGroup();
        else
            pushShortcutGroup(ShortcutGroup(value));
    }
}

void ShortcutController::enableAllShortCuts()
{
    resetShortcutGroups(true);
}

void ShortcutController::emitCurrent()
{
    emit currentShortcutGroupChanged(m_groups.back());
}

QAction* ShortcutController::add(ActionShortcutHandler* handler, const QString& text, const QKeySequence& keys,
                                 QWidget* widget)
{
    // The action is a child of the handler and is deleted with it. setAction must come before
    // attach and connectHandler, which use the action without a null check.
    auto* action = new QAction(text, handler);
    handler->setAction(action);
    handler->attach(widget, keys);
    connectHandler(handler);
    connect(action, &QAction::triggered, handler, &ActionShortcutHandler::shortcutActivated);
    return action;
}

void ShortcutController::connectHandler(ActionShortcutHandler* handler)
{
    connect(handler->action(), &QObject::destroyed, handler, &ActionShortcutHandler::onActionDestroyed);
    connect(this, &ShortcutController::currentShortcutGroupChanged, handler,
            &ActionShortcutHandler::setCurrentShortcutGroup);
    m_handlers.emplace_back(handler);
}

namespace {

// {PianoRollGroup} becomes {DefaultGroup, PianoRollGroup}, so the shortcut also works while no
// condition is on; with `outsideDefault` the set stays as given and the shortcut is off while
// DefaultGroup is current.
ShortcutController::GroupSet withDefault(ShortcutController::GroupSet groups, bool outsideDefault)
{
    if (!outsideDefault)
        groups.insert(ShortcutController::DefaultGroup);
    return groups;
}

} // namespace

QAction* ShortcutController::addAction(const QString& text, const QKeySequence& keys, QWidget* widget,
                                       Property* target, GroupSet groups, bool outsideDefault)
{
    groups = withDefault(std::move(groups), outsideDefault);
    return add(new ActionShortcutHandler(target, groups), text, keys, widget);
}

QAction* ShortcutController::addSetIntAction(const QString& text, const QKeySequence& keys, QWidget* widget,
                                             Property* target, int value, GroupSet groups, bool outsideDefault)
{
    groups = withDefault(std::move(groups), outsideDefault);
    return add(new SetIntActionShortcutHandler(target, groups, value), text, keys, widget);
}

QAction* ShortcutController::addSetBoolAction(const QString& text, const QKeySequence& keys, QWidget* widget,
                                              Property* target, bool value, GroupSet groups, bool outsideDefault)
{
    groups = withDefault(std::move(groups), outsideDefault);
    return add(new SetBoolActionShortcutHandler(target, groups, value), text, keys, widget);
}

QAction* ShortcutController::addSetStringAction(const QString& text, const QKeySequence& keys, QWidget* widget,
                                                Property* target, const QString& value, GroupSet groups,
                                                bool outsideDefault)
{
    groups = withDefault(std::move(groups), outsideDefault);
    return add(new SetStringActionShortcutHandler(target, groups, value), text, keys, widget);
}

QAction* ShortcutController::addTriggerAction(const QString& text, const QKeySequence& keys, QWidget* widget,
                                              QObject* receiver, const char* slot, GroupSet groups,
                                              bool outsideDefault)
{
    // A handler without a target does nothing when triggered: the slot acts.
    QAction* action = add(new ActionShortcutHandler(nullptr, withDefault(std::move(groups), outsideDefault)), text,
                          keys, widget);
    // The slot is looked up by its signature string at run time, so a misspelt one compiles and
    // only gives a Qt warning.
    if (receiver && slot)
        connect(action, SIGNAL(triggered()), receiver, slot);
    return action;
}

void ShortcutController::addMenuAction(QAction* action, GroupSet groups, bool outsideDefault)
{
    if (!action)
        return;
    // Neither attach nor the triggered connection is used here, so the action's own keys, widgets
    // and reaction to a trigger stay as they are.
    auto* handler = new ActionShortcutHandler(nullptr, withDefault(std::move(groups), outsideDefault));
    handler->setAction(action);
    connectHandler(handler);
}

// -- ActionShortcutHandler ------------------------------------------------------------------

ActionShortcutHandler::ActionShortcutHandler(Property* target, ShortcutController::GroupSet groups)
    : QObject(nullptr), m_target(target), m_groups(std::move(groups))
{
    if (target && target->map())
        m_midiLearnPath = target->map()->getProperty("/Client/MidiLearn/MidiLearnPropertyPath");
}

ActionShortcutHandler::~ActionShortcutHandler() = default;

int32_t ActionShortcutHandler::targetType() const
{
    // Empty for a missing target lets the type check in each apply double as a null check, so the
    // target is used only after a match.
    return m_target ? m_target->state().type() : StateType::Empty;
}

void ActionShortcutHandler::apply()
{
    // Comes before the type check, so a target of another type clears the path too; the overrides
    // of apply leave it alone.
    if (m_midiLearnPath && !controllers::text(m_midiLearnPath.get()).isEmpty())
        controllers::setText(m_midiLearnPath.get(), QString());
    const int32_t type = targetType();
    if (type == StateType::TwoState || type == StateType::ActionTrigger)
        controllers::setOn(m_target.get(), !controllers::isOn(m_target.get()));
}

void ActionShortcutHandler::updateEnabled()
{
    // Wildcard is looked for in the handler's own set, not compared with the current group.
    // {DefaultGroup, RecordingGroup} is refused while BouncingGroup is current, and with Wildcard
    // on top only sets naming Wildcard pass.
    const bool allowed = m_groups.count(m_current) || m_groups.count(ShortcutController::Wildcard);
    if (m_action)
        m_action->setEnabled(m_controllerEnabled && allowed);
}

void ActionShortcutHandler::attach(QWidget* widget, const QKeySequence& keys)
{
    // Qt activates an action's shortcut only once the action belongs to a widget, so after a null
    // one the keys do nothing until it is added somewhere.
    if (widget)
        widget->addAction(m_action);
    m_action->setShortcutContext(Qt::ApplicationShortcut);
    m_action->setShortcut(keys);
    // A held key would otherwise trigger repeatedly, flipping a two-state target back and forth.
    m_action->setAutoRepeat(false);
}

void ActionShortcutHandler::shortcutControllerEnabledChanged(bool value)
{
    m_controllerEnabled = value;
    updateEnabled();
}

void ActionShortcutHandler::setCurrentShortcutGroup(ShortcutController::ShortcutGroup currentGroup)
{
    m_current = currentGroup;
    updateEnabled();
}

void ActionShortcutHandler::shortcutActivated()
{
    apply();
}

void ActionShortcutHandler::onActionDestroyed()
{
    m_action = nullptr;
    delete this;
}

SetStringActionShortcutHandler::SetStringActionShortcutHandler(Property* target, ShortcutController::GroupSet groups,
                                                               const QString& value)
    : ActionShortcutHandler(target, std::move(groups)), m_value(value)
{
}

void SetStringActionShortcutHandler::apply()
{
    if (targetType() == StateType::String)
        controllers::setText(target(), m_value);
}

SetIntActionShortcutHandler::SetIntActionShortcutHandler(Property* target, ShortcutController::GroupSet groups,
                                                         int value)
    : ActionShortcutHandler(target, std::move(groups)), m_value(value)
{
}

void SetIntActionShortcutHandler::apply()
{
    if (targetType() == StateType::Integer)
        controllers::setInteger(target(), m_value);
}

SetBoolActionShortcutHandler::SetBoolActionShortcutHandler(Property* target, ShortcutController::GroupSet groups,
                                                           bool value)
    : ActionShortcutHandler(target, std::move(groups)), m_value(value)
{
}

void SetBoolActionShortcutHandler::apply()
{
    if (targetType() != StateType::TwoState)
        return;
    // Writes a fixed value instead of the opposite one, so triggering twice asks for the same
    // state as once. A translator of another class makes the cast null, and nothing is written.
    if (auto* controller = qobject_cast<ExternalControllerTranslator*>(target()->translator()))
        controller->setValue(m_value ? 1.0f : 0.0f, 0, 0);
}
