/*
 * Turns requests that arrive as text into edits of the effect slots on a mixer channel. A request
 * enters through stateChanged, which picks the method for it and clears the request text once that
 * method has returned. The edits meet the mixer through channelState, which yields null for a slot
 * the channel does not have, and the loops go on past such a slot. A slot holds no more than an
 * instrument id, so emptying it and releasing the instrument are separate actions. The copy and
 * reorder methods carry bypass values along with the ids, since the two are separate states.
 */
#include "Effects/EffectsController.h"

#include "Instruments/InstrumentControllerManager.h"
#include "Mixer/MixerController.h"
#include "Support/PropertyValues.h"
#include "Support/UndoMacroScope.h"

#include "StateMap/Property.h"
#include "StateMap/StateCloner.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTypes.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"

#include <QCoreApplication>

#include <vector>

using controllers::isOn;
using controllers::setOn;
using controllers::setText;
using controllers::text;

namespace {

constexpr int kFirst = EffectsController::FirstEffectSlot;
constexpr int kLast = EffectsController::LastEffectSlot;
// 7 - 2 + 1 = 6, so the valid list positions are 0 to 5.
constexpr int kEffectPositions = kLast - kFirst + 1;
/// The flag every state node keeps while states are copied into it.
const char* const kCloningState = "IsCloning";

// `n` is the slot number, not the list position: "Bypass" and 3 give "Bypass3", the state for list
// position 1.
QString effectSlotName(const char* kind, int n)
{
    return QStringLiteral("%1%2").arg(QLatin1String(kind)).arg(n);
}

QString effectStatePath(const QString& id, const char* state)
{
    return QStringLiteral("/Client/Instruments/%1/%2").arg(id, QLatin1String(state));
}

} // namespace

EffectsController::EffectsController(StateMap* map, UndoManager* undoManager, InstrumentControllerManager* instruments,
                                     MixerController* mixer)
    : Controller(map, undoManager), m_instruments(instruments), m_mixer(mixer)
{
    // The three requests are watched, so the destructor must take this object off each of them.
    // The current channel is only looked up: its text is read afresh when a request is carried
    // out, and a change of channel triggers nothing here.
    m_createEffectWithPath = watch("/Client/Instruments/CreateEffectWithPath");
    m_removeEffect = watch("/Client/Instruments/RemoveEffect");
    m_removeEffectButPreserveOrder = watch("/Client/Instruments/RemoveEffectButPreserveOrder");
    m_currentStandardChannel = lookUp("/Client/Mixer/CurrentStandardMixerChannelID");
}

EffectsController::~EffectsController()
{
    for (Property* request : {m_createEffectWithPath.get(), m_removeEffect.get(), m_removeEffectButPreserveOrder.get()})
        if (request)
            request->removeObserver(this);
}

QStringList EffectsController::parameterNames(const QString& effectId) const
{
    QStringList names;
    StateMap* map = stateMap();
    // The path ends in a slash so that "children" and each child's name can be appended to it
    // directly.
    const std::string node = effectStatePath(effectId, "DSP/").toStdString();
    if (!map || effectId.isEmpty() || !map->hasProperty((node + "children").c_str()))
        return names;
    std::vector<ChildListTranslator::Entry> entries;
    ChildListTranslator::parseEntries(map->property(node + "children")->state(), entries);
    for (const ChildListTranslator::Entry& entry : entries) {
        // Child nodes carry a type; every node keeps its cloning flag.
        const std::string name(entry.name);
        if (entry.typeLength > 0 || name == kCloningState || !map->hasProperty((node + name).c_str()))
            continue;
        // The type of the state's present value decides whether it counts as a parameter; plain
        // texts, for example, fall to the default and are left out.
        switch (map->property(node + name)->state().type()) {
        case StateType::NormalizedFloat:
        case StateType::QvParam:
        case StateType::TwoState:
        case StateType::StringList:
            names << QString::fromStdString(name);
            break;
        default:
            break;
        }
    }
    return names;
}

void EffectsController::stateChanged(Property* property)
{
    const QString value = text(property);
    // Writing "" (the resets below among them) asks for nothing.
    if (value.isEmpty())
        return;
    if (property == m_createEffectWithPath.get())
        createEffectWithPath(value);
    else if (property == m_removeEffect.get())
        removeEffect(value, false);
    else if (property == m_removeEffectButPreserveOrder.get())
        removeEffect(value, true);
    else
        return;
    // After the request's undo step has ended.
    setText(property, QString());
}

QString EffectsController::currentChannel() const
{
    return text(m_currentStandardChannel.get());
}

// Null for an empty channel name, a state that does not exist, or one without a translator.
// Callers that need the state must test for null.
qel::refptr<Property> EffectsController::channelState(const QString& channel, const QString& state) const
{
    // Only states the channel node made: a slot or send that does not exist
    // is skipped rather than made up here.
    const QByteArray path = QStringLiteral("/Client/Mixer/%1/%2").arg(channel, state).toUtf8();
    if (channel.isEmpty() || !stateMap()->hasProperty(path.constData()))
        return {};
    qel::refptr<Property> property = stateMap()->getProperty(path.constData());
    return property && property->translator() ? property : qel::refptr<Property>();
}

int EffectsController::auxCount() const
{
    return m_mixer ? int(m_mixer->auxChannels().size()) : 0;
}

void EffectsController::createEffectWithPath(const QString& path)
{
    const QString channel = currentChannel();
    if (path.isEmpty() || channel.isEmpty() || !m_instruments)
        return;
    // With slots 2 and 3 taken and 4 empty, the effect goes into "Instrument4" and the loop ends.
    // The undo step and the instrument are made only once a free slot is found, so a full channel
    // gets neither.
    for (int n = kFirst; n <= kLast; ++n) {
        qel::refptr<Property> slot = channelState(channel, effectSlotName("Instrument", n));
        // A slot the channel does not have counts as taken.
        if (!slot || !text(slot.get()).isEmpty())
            continue;
        UndoMacroScope step(undoManager(), QCoreApplication::translate("Client", "Add Effect"));
        // "" when the file did not load: the slot stays empty.
        setText(slot.get(), m_instruments->createInstrumentFromXml(path));
        return;
    }
}

void EffectsController::removeEffect(const QString& id, bool preserveOrder)
{
    const QString channel = currentChannel();
    if (id.isEmpty() || channel.isEmpty())
        return;
    struct Entry
    {
        qel::refptr<Property> instrument;
        qel::refptr<Property> bypass;
        QString id;
        bool bypassed = false;
    };
    // Entry k is slot k + 2; the last one is the empty filler behind slot 7.
    std::vector<Entry> snapshot;
    // All slots are read before any is written, so the shift below works from the old ids and
    // bypass values.
    for (int n = kFirst; n <= kLast; ++n) {
        Entry entry;
        entry.instrument = channelState(channel, effectSlotName("Instrument", n));
        entry.bypass = channelState(channel, effectSlotName("Bypass", n));
        entry.id = text(entry.instrument.get());
        entry.bypassed = isOn(entry.bypass.get());
        snapshot.push_back(entry);
    }
    snapshot.emplace_back();

    UndoMacroScope step(undoManager(), QCoreApplication::translate("Client", "Remove Effect"));
    bool shifting = false;
    // The snapshot has seven entries, six slots and the filler, so `k` runs from 0 to 5 and `k +
    // 1` is always a valid index. Removing B from A, B, C writes C into B's slot and the empty
    // value behind C into C's slot; slot 7 takes the filler, an empty id with bypass off.
    for (size_t k = 0; k + 1 < snapshot.size(); ++k) {
        Entry& entry = snapshot[k];
        // Only the first slot holding `id` matches. Once shifting has begun the test is skipped,
        // so the instrument is released once. An id that is not on this channel releases nothing
        // and changes no slot.
        if (!shifting && !entry.id.isEmpty() && entry.id == id) {
            if (m_instruments)
                m_instruments->releaseInstrument(id);
            if (preserveOrder) {
                setText(entry.instrument.get(), QString());
                setOn(entry.bypass.get(), false);
                return;
            }
            shifting = true;
        }
        if (shifting) {
            setText(entry.instrument.get(), snapshot[k + 1].id);
            setOn(entry.bypass.get(), snapshot[k + 1].bypassed);
        }
    }
}

void EffectsController::removeAllEffects(const QString& channel, bool releaseEffects)
{
    UndoMacroScope step(undoManager(), QCoreApplication::translate("InstrumentManager", "Remove All Effects"));
    const QString target = channel.isEmpty() ? currentChannel() : channel;
    for (int n = kFirst; n <= kLast; ++n) {
        qel::refptr<Property> slot = channelState(target, effectSlotName("Instrument", n));
        // The id must be read and released before the slot is emptied, because the slot is where
        // it is found. Without `releaseEffects` the slots are emptied and the instruments are left
        // alone.
        if (releaseEffects && m_instruments) {
            const QString id = text(slot.get());
            if (!id.isEmpty())
                m_instruments->releaseInstrument(id);
        }
        setText(slot.get(), QString());
        setOn(channelState(target, effectSlotName("Bypass", n)).get(), false);
    }
}

void EffectsController::resetAuxSends(const QString& channel)
{
    // Each aux channel has two sends, both numbered from 1: two aux channels give "AUX1-1",
    // "AUX1-2", "AUX2-1" and "AUX2-2". Without a mixer the count is 0 and nothing is reset.
    for (int k = 1; k <= auxCount(); ++k)
        for (int j = 1; j <= 2; ++j) {
            qel::refptr<Property> send = channelState(channel, QStringLiteral("AUX%1-%2").arg(k).arg(j));
            if (auto* level = send ? qobject_cast<ExternalControllerTranslator*>(send->translator()) : nullptr)
                level->setValueToDefault();
        }
}

void EffectsController::copyEffects(const QString& source, const QString& target)
{
    if (!m_instruments || source.isEmpty() || target.isEmpty())
        return;
    // Used as the number of the last slot to copy: 3 copies slots 2 and 3. Below 2 no effect is
    // copied, but the send levels still are.
    const int slotCount = controllers::integer(channelState(source, QStringLiteral("NumDSPs")).get());
    QStringList copied;
    for (int i = kFirst; i <= slotCount; ++i) {
        const QString id = text(channelState(source, effectSlotName("Instrument", i)).get());
        // An empty source slot leaves the target's slot and bypass of that number as they are; the
        // target is not emptied first.
        if (id.isEmpty())
            continue;
        const QString file = text(lookUp(effectStatePath(id, "InstrumentXml").toStdString()).get());
        const QString newId = m_instruments->createInstrumentFromXml(file);
        // The new effect takes over the old one's parameter values.
        StateCloner(stateMap(), effectStatePath(id, "DSP"), effectStatePath(newId, "DSP"),
                    StateCloner::CaptureAll | StateCloner::CopyAtOnce);
        // The slot names the new effect only after the parameter values were cloned into it. Its
        // bypass name is just collected here and copied below with the sends.
        setText(channelState(target, effectSlotName("Instrument", i)).get(), newId);
        copied << effectSlotName("Bypass", i);
    }
    for (int k = 1; k <= auxCount(); ++k)
        for (int j = 1; j <= 2; ++j)
            copied << QStringLiteral("AUX%1-%2").arg(k).arg(j);
    StateCloner(stateMap(), QStringLiteral("/Client/Mixer/%1").arg(source), copied,
                QStringLiteral("/Client/Mixer/%1").arg(target), StateCloner::CaptureNamed | StateCloner::CopyAtOnce);
}

void EffectsController::copyInstrumentEffects(const QString& sourceInstrument, const QString& targetInstrument)
{
    if (!m_mixer)
        return;
    // An empty channel id for either instrument ends in copyEffects without a change.
    copyEffects(m_mixer->channelIdForInstrument(sourceInstrument), m_mixer->channelIdForInstrument(targetInstrument));
}

void EffectsController::onReorderEffects(int indexFrom, int indexTo)
{
    // Checked before anything happens: position -1 would be slot 1, the
    // channel's instrument.
    if (indexFrom < 0 || indexFrom >= kEffectPositions || indexTo < 0 || indexTo >= kEffectPositions)
        return;
    UndoMacroScope step(undoManager(), QCoreApplication::translate("InstrumentManager", "Reorder effects"));
    // Read before moveSlot rewrites the slots, while the id still stands at `indexFrom`.
    const QString moved = text(channelState(currentChannel(), effectSlotName("Instrument", indexFrom + kFirst)).get());
    // The processor moves first, also for equal positions.
    if (m_mixer)
        m_mixer->moveSlotDSP(moved, indexTo + 1);
    moveSlot(indexFrom + kFirst, indexTo + kFirst);
}

void EffectsController::moveSlot(int from, int to)
{
    const QString channel = currentChannel();
    if (from == to || channel.isEmpty())
        return;
    auto instrument = [&](int n) { return channelState(channel, effectSlotName("Instrument", n)); };
    auto bypass = [&](int n) { return channelState(channel, effectSlotName("Bypass", n)); };
    auto copyState = [](Property* from, Property* to) {
        if (from && to)
            to->setState(from->state(), true);
    };
    const qel::refptr<Property> keptInstrument = instrument(from);
    const qel::refptr<Property> keptBypass = bypass(from);
    // Both ends must have their instrument and bypass states before anything is written; otherwise
    // the moved effect could be overwritten with no place to put it.
    if (!keptInstrument || !keptBypass || !instrument(to) || !bypass(to))
        return;
    // Values are kept, not just the properties, because the first pass of the loop overwrites the
    // slot at `from`.
    const State instrumentState = keptInstrument->state();
    const State bypassState = keptBypass->state();
    const int step = to < from ? -1 : 1;
    // Each slot takes its neighbour's state on the side of `to`. Moving slot 2 to 4 in A, B, C
    // puts B in 2 and C in 3, then A goes into 4. Moving 4 to 2 walks down instead and gives C, A,
    // B.
    for (int n = from; n != to; n += step) {
        copyState(instrument(n + step).get(), instrument(n).get());
        copyState(bypass(n + step).get(), bypass(n).get());
    }
    instrument(to)->setState(instrumentState, true);
    bypass(to)->setState(bypassState, true);
}
