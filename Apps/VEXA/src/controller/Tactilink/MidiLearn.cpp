/*
 * Keeps the states of MIDI learning in the state map and answers three of them when they turn on:
 * learning finished, a mapping reset, and a message that nothing is mapped to. stateChanged is
 * where these requests arrive, and one it has dealt with is switched off again so that the next is
 * a change. An unmapped message may open a hint box, whose answer comes back through a callback.
 * That callback restarts the quiet interval and can turn the hint off for later runs too, through
 * the settings.
 */
#include "controller/Tactilink/MidiLearn.h"

#include "controller/Tactilink/StatePaths.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSettings>
#include <QtDebug>

#include <algorithm>
#include <climits>
#include <iterator>

namespace {

const char kOrganisation[] = "Qel Sound Labs";
const char kApplication[] = "Varnel";
const char kShowHintKey[] = "ShowMidiLearnHint";

/// What the device page offers a learned control to drive (its list of
/// targets); nothing else is bound.
const char* const kLearnableTargets[] = {
    qel::Tactilink::StatePath::MasterVolume,
    "/Client/Conductor/Tempo",
};

} // namespace

// m_self wraps the node's own address; callbacks hold weak copies of it, which expire when the
// node is destroyed. The default clock counts whole seconds.
MidiLearn::MidiLearn(qel::INode* parent, StateMap* map, const QString& userDataFolder)
    // Not listed among the client's children: nothing of it belongs in a
    // session, its states start afresh in every run.
    : StateNode(parent, "MidiLearn", map, false),
      m_mappingFolder(std::make_shared<const qel::Tactilink::MappingFolder>(userDataFolder)),
      m_clock([] { return QDateTime::currentSecsSinceEpoch(); }),
      m_self(std::make_shared<MidiLearn*>(this))
{
    m_propertyPath = addState("MidiLearnPropertyPath", StringTranslator::createInitialState("", false), Force);
    m_controlIndex =
        addState("MidiLearnControlIndex", IntegerTranslator::createInitialState(0, INT_MIN, INT_MAX), Force);
    // The observed states are the ones stateChanged answers; the path, the index and the
    // availability are only written or read here.
    m_finished = addState("MidiLearnFinished", ActionTriggerTranslator::createInitialState(false, false, "Off", "On"),
                          Force | Observe);
    m_reset =
        addState("ResetMidiLearnMapping", ActionTriggerTranslator::createInitialState(false, false, "Off", "On"),
                 Force | Observe);
    m_unmapped = addState("UnmappedMessageReceived", TwoStateTranslator::createInitialState(false, false, "Off", "On"),
                          Force | Observe);
    m_available =
        addState("MidiLearnAvailable", TwoStateTranslator::createInitialState(false, false, "Off", "On"), Force);
    m_showHint = readHintSetting();
}

MidiLearn::~MidiLearn() = default;

// The whole path must match, case included: "/Client/Conductor/Tempo" passes, "/Client/Conductor"
// does not.
bool MidiLearn::isLearnableTarget(const QString& path)
{
    return std::any_of(std::begin(kLearnableTargets), std::end(kLearnableTargets),
                       [&](const char* target) { return path == QLatin1String(target); });
}

bool MidiLearn::readHintSetting()
{
    // A missing key reads as true, so the hint is on until the user declines it.
    return QSettings(kOrganisation, kApplication).value(kShowHintKey, true).toBool();
}

void MidiLearn::disableHint()
{
    // The member silences the hint for this run; the stored value does so for later ones, when the
    // constructor reads it.
    m_showHint = false;
    QSettings settings(kOrganisation, kApplication);
    settings.setValue(kShowHintKey, false);
    settings.sync();
}

int64_t MidiLearn::now() const
{
    return m_clock();
}

void MidiLearn::stateChanged(Property* property)
{
    if (property == m_finished.get()) {
        // A change to off, such as the one made below, asks for nothing.
        if (!controllers::isOn(property))
            return;
        controllers::setText(m_propertyPath.get(), QString());
        // 0 ends learning in every learnable controller.
        controllers::setInteger(m_controlIndex.get(), 0);
        // Comes last, so the path and index are already cleared when the request reads as
        // answered.
        controllers::setOn(m_finished.get(), false);
    } else if (property == m_reset.get()) {
        // The active learnable controller answers a reset; with none, the
        // request is answered here, or the next one would change nothing.
        if (!controllers::isOn(property) || controllers::isOn(m_available.get()))
            return;
        qInfo() << "No learnable controller is active: there is no MIDI mapping to reset";
        controllers::setOn(m_reset.get(), false);
    } else if (property == m_unmapped.get()) {
        if (!m_showHint || !controllers::isOn(property))
            return;
        // The comparison is strict: a message exactly kHintInterval after the last hint stays
        // quiet. The open flag is needed as well, because a box can stay open longer than the
        // interval.
        if (!m_hintOpen && now() > m_lastHint + kHintInterval)
            showHint();
        // Done even when no box was shown; left on, the state would not change with the next
        // unmapped message.
        controllers::setOn(m_unmapped.get(), false);
    }
}

void MidiLearn::showHint()
{
    // Set before the check for a box, so the interval also runs when there is none to show.
    m_lastHint = now();
    if (!m_hint)
        return;
    const QString text = QCoreApplication::translate("MidiLearn",
                                                     "This control is not assigned yet. You may find more "
                                                     "information in the <a href=\"%1\">User Guide</a>.",
                                                     "Message box text")
                             .arg(QLatin1String(kGuide));
    // Set before show, so that an answer given during that call is not overwritten afterwards.
    m_hintOpen = true;
    std::weak_ptr<MidiLearn*> self = m_self;
    m_hint->show(QCoreApplication::translate("MidiLearn", "MIDI Learn", "Message box title"), text,
                 QCoreApplication::translate("MidiLearn", "Don't show this message again", "MIDI Learn Dialog"),
                 QCoreApplication::translate("MidiLearn", "OK", "MIDI Learn Dialog"), [self](MidiLearnHint::Choice choice) {
                     const std::shared_ptr<MidiLearn*> node = self.lock();
                     // The box can outlive the node; a late answer then touches nothing and stores
                     // no setting.
                     if (!node)
                         return;
                     MidiLearn* learn = *node;
                     learn->m_hintOpen = false;
                     if (choice == MidiLearnHint::Choice::DontShowAgain)
                         learn->disableHint();
                     // The quiet interval runs from the box's closing.
                     learn->m_lastHint = learn->now();
                 });
}
