/*
 * Keeps the set of mixer channels and ties together, for each, its state node, its engine channel
 * and its routes to other channels. addChannel builds a channel and wireChannel connects it by
 * type: instruments to auxiliaries and master, auxiliaries to master, master to output, so
 * receivers must exist before their senders. Engine changes go through joinEngine, connectInput
 * and leaveEngine, which act at once or, inside a WiringBatch, collect in m_held until the
 * outermost batch ends. Requests arrive as state changes in stateChanged, and the solo logic works
 * from a running count of soloed channels.
 */
#include "Mixer/MixerController.h"

#include "Instruments/InstrumentController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Mixer/ChannelDelegateController.h"
#include "Mixer/MixerChannelController.h"
#include "Mixer/MixerChannelFactory.h"
#include "Support/PropertyValues.h"

#include "Undo/UndoManager.h"
#include "dsp/ChannelDelegate.h"
#include "dsp/Mixer.h"
#include "dsp/MixerChannel.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTypes.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"

#include <QSet>
#include <QUuid>
#include <QtDebug>

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_map>

using controllers::entries;
using controllers::isOn;
using controllers::setEntries;
using controllers::setOn;
using controllers::setText;
using controllers::text;

namespace {

const QString kOut = QStringLiteral("Out1");
const QString kMaster = QStringLiteral("Master");
const QString kMetronome = QStringLiteral("Metronome");
const QString kPreview = QStringLiteral("Preview");
const QString kLimiter = QStringLiteral("Limiter");
/// The DSP types of the output limiter and of the preview instrument.
const QString kLimiterType = QStringLiteral("Limiter");
const QString kPreviewType = QStringLiteral("Plexa");

// A value outside the enumeration, such as one cast from an integer, matches no case and gives
// false; a new channel type needs a case here as well as in wireChannel.
bool isKnownType(MixerChannelType type)
{
    switch (type) {
    case MixerChannelType::Instrument:
    case MixerChannelType::Aux:
    case MixerChannelType::Master:
    case MixerChannelType::Out:
        return true;
    }
    return false;
}

State emptyTextState()
{
    return StringTranslator::createInitialState("", false);
}

} // namespace

// Without a state map there is no StopAll to follow; a negative auxCount counts as 0.
MixerController::MixerController(Mixer* mixer, InstrumentControllerManager* instruments, UndoManager* undoManager,
                                 VEXAConductor* conductor, qel::INode* parent, const std::string& name, StateMap* map,
                                 int auxCount)
    : qel::refcounted(), StateNode(parent, name, map, true), m_mixer(mixer), m_instruments(instruments),
      m_conductor(conductor), m_undoManager(undoManager), m_auxCount(std::max(auxCount, 0))
{
    m_unMuteVisible =
        addState("UnMuteVisibleStandardChannels", ActionTriggerTranslator::createInitialState(false, false, "", ""),
                 Observe);
    m_unSoloVisible =
        addState("UnSoloVisibleStandardChannels", ActionTriggerTranslator::createInitialState(false, false, "", ""),
                 Observe);
    if (map) {
        m_stopAll = map->getProperty("/Client/Arranger/StopAll");
        m_stopAll->addObserver(this, false);
    }
    // In place before the first channel is built: the names addChannel lists itself pass through
    // the factory too, which leaves those that already have a child node alone.
    if (Property* children = childrenProperty()) {
        children->addObserver(this, false);
        m_channelFactory = new MixerChannelFactory(this, children, map);
    }
    // ActiveChannel and Channels must exist before buildFixedChannels, because addChannel writes
    // the first for every channel it makes and reads the second for listed ones.
    m_activeChannel = addState("ActiveChannel", emptyTextState(), 0);
    m_channels =
        addState("Channels", StringListTranslator::createInitialState(0, 0, QStringList()), Observe | Listed);
    buildFixedChannels();
    addOutputLimiter();
    m_currentStandardChannel = addState("CurrentStandardMixerChannelID", emptyTextState(), 0);
    m_addInstrumentChannel = addState(
        "AddInstrumentChannel", ActionTriggerTranslator::createInitialState(false, false, "", "Creating a clip"),
        Observe);
    m_removeInstrumentChannel = addState("RemoveInstrumentChannel", emptyTextState(), Observe);
    m_removeWithInstrumentId = addState("RemoveInstrumentChannelWithInstrumentId", emptyTextState(), Observe);
    createPreviewChannel();
    // Registered last, when the fixed channels and the preview channel are already in the lists.
    if (m_undoManager) {
        m_undoManager->registerProperty(childrenProperty());
        m_undoManager->registerProperty(m_channels.get());
    }
}

MixerController::~MixerController()
{
    // The channels leave without the factory acting on their names.
    if (m_channelFactory)
        m_channelFactory->removeFromProperty();
    m_channelFactory = nullptr;
    if (m_stopAll)
        m_stopAll->removeObserver(this);
    // The name index is emptied before the lists drop their references, so a lookup made while a
    // channel is going finds nothing instead of a half-destroyed node. The lists then go senders
    // first, from the instrument channels to the output, while the engine mixer, conductor and
    // instruments are still held.
    m_byName.clear();
    for (Channels* list : {&m_standard, &m_aux, &m_master, &m_output})
        while (!list->empty())
            list->pop_back();
    m_conductor = nullptr;
    m_instruments = nullptr;
    m_mixer = nullptr;
}

// -- Channels ------------------------------------------------------------------------

QString MixerController::newChannelName()
{
    return QUuid::createUuid().toString();
}

// Checks first, so a refusal changes nothing. The engine channel gets its slots bound and its
// output delegate set before it joins the engine, and only then do its routes reach the receiving
// channels.
bool MixerController::addChannel(const QString& name, MixerChannelType type, int slotCount, Listing listing)
{
    if (!isKnownType(type)) {
        qWarning().noquote() << "Mixer channel" << name << "not added: unknown channel type" << int(type);
        return false;
    }
    if (name.isEmpty() || hasChild(name.toStdString())) {
        qWarning().noquote() << "Mixer channel" << name << "not added: the name is empty or taken";
        return false;
    }
    qel::refptr<MixerChannel> engineChannel(new MixerChannel(type, slotCount, m_conductor.get()));
    // Its construction binds the slots in the engine channel already.
    const auto soloing = listing == Listing::Listed ? MixerChannelController::Soloing::Soloable
                                                    : MixerChannelController::Soloing::Unaffected;
    // An instrument channel sends to every auxiliary channel (two sends
    // each); wireChannel adds the routes to them in this order.
    std::vector<std::string> sends;
    // m_aux is filled from the highest number down, so with two auxiliaries the sends are
    // "AUX2-1", "AUX2-2", "AUX1-1", "AUX1-2". The metronome and preview channels are of this type
    // and get sends as well.
    if (type == MixerChannelType::Instrument)
        for (const auto& aux : m_aux)
            for (int i = 1; i <= 2; ++i)
                sends.push_back(aux->name() + "-" + std::to_string(i));
    qel::refptr<MixerChannelController> channel(new MixerChannelController(
        this, name, stateMap(), slotCount, engineChannel.get(), this, m_undoManager, soloing, sends));
    engineChannel->setOutputDelegate(channel->mainDelegate());
    joinEngine(engineChannel.get());
    wireChannel(channel.get(), type);
    // A session's channels are listed already: each asks without a copy.
    if (type == MixerChannelType::Instrument && listing == Listing::Listed && !listsChannel(name)) {
        QStringList visible = entries(m_channels.get());
        visible << name;
        setEntries(m_channels.get(), visible);
    }
    // Fixed channels count too: after construction the state names the preview channel, the last
    // one built.
    setText(m_activeChannel.get(), name);
    return true;
}

// Files the channel by name and type and connects its routes to the receivers that exist now. A
// receiver added later is not connected to the senders already there, which is why
// buildFixedChannels must keep its order.
void MixerController::wireChannel(MixerChannelController* channel, MixerChannelType type)
{
    const qel::refptr<MixerChannelController> held(channel);
    m_byName.emplace(channel->name(), channel);
    switch (type) {
    case MixerChannelType::Out:
        m_output.push_back(held);
        break;
    case MixerChannelType::Master:
        m_master.push_back(held);
        // Only the first output channel is fed, whereas auxiliary and instrument channels below
        // feed every master.
        if (!m_output.empty())
            connectInput(m_output.front()->engineChannel(), channel->mainDelegate());
        break;
    case MixerChannelType::Aux:
        m_aux.push_back(held);
        for (const auto& master : m_master)
            connectInput(master->engineChannel(), channel->mainDelegate());
        break;
    case MixerChannelType::Instrument:
        m_standard.push_back(held);
        for (const auto& master : m_master)
            connectInput(master->engineChannel(), channel->mainDelegate());
        // The channel made its sends in the order of m_aux, two each.
        size_t send = 0;
        // With two auxiliaries, sends 0 and 1 go to the first entry of m_aux and sends 2 and 3 to
        // the second. The bound on send keeps the index in range if the channel has fewer sends
        // than that.
        for (const auto& aux : m_aux)
            for (int i = 1; i <= 2 && send < channel->sends().size(); ++i)
                connectInput(aux->engineChannel(), channel->sends()[send++]->delegate());
        break;
    }
}

// -- The engine side, now or at the end of a wiring batch ----------------------------

MixerController::WiringBatch::WiringBatch(MixerController* mixer) : m_mixer(mixer)
{
    // A count rather than a flag, because batches nest; a null mixer makes the batch do nothing.
    if (m_mixer)
        ++m_mixer->m_wiringBatches;
}

MixerController::WiringBatch::~WiringBatch()
{
    // Only the outermost batch publishes. In reset the count is 1; a child-list change inside it
    // goes through the factory's filter, which raises it to 2 and back to 1, so nothing is sent
    // until reset's own batch ends.
    if (m_mixer && --m_mixer->m_wiringBatches == 0)
        m_mixer->publishHeldWiring();
}

// In a batch the held entry can still be withdrawn by leaveEngine; without an engine mixer nothing
// joins.
void MixerController::joinEngine(MixerChannel* engineChannel)
{
    if (m_wiringBatches > 0)
        m_held.joining.emplace_back(engineChannel);
    else if (m_mixer)
        m_mixer->addChannel(engineChannel);
}

// Held in call order, which publishHeldWiring keeps for each receiver.
void MixerController::connectInput(MixerChannel* to, ChannelDelegate* route)
{
    if (m_wiringBatches > 0)
        m_held.inputs.emplace_back(to, route);
    else
        to->addInput(route);
}

// Undoes joinEngine and connectInput for one channel, whose main route and sends all have to go.
// Outside a batch that happens at once; inside one it depends on whether the channel joined in the
// same batch.
void MixerController::leaveEngine(MixerChannelController* channel)
{
    std::vector<ChannelDelegate*> routes{channel->mainDelegate()};
    for (const auto& send : channel->sends())
        routes.push_back(send->delegate());
    if (m_wiringBatches == 0) {
        // The routes leave every engine channel before the channel leaves
        // the engine.
        if (m_mixer) {
            for (ChannelDelegate* route : routes)
                m_mixer->removeInput(route);
            m_mixer->removeChannel(channel->engineChannel());
        }
        return;
    }
    // A channel that joined in this batch never reaches the engine.
    auto& joining = m_held.joining;
    const auto joined = std::find(joining.begin(), joining.end(), channel->engineChannel());
    if (joined != joining.end()) {
        joining.erase(joined);
        // Its held routes go with it, else publishHeldWiring would connect them to channels that
        // remain.
        auto& inputs = m_held.inputs;
        inputs.erase(std::remove_if(inputs.begin(), inputs.end(),
                                    [&routes](const auto& input) {
                                        return std::find(routes.begin(), routes.end(), input.second.get())
                                               != routes.end();
                                    }),
                     inputs.end());
        return;
    }
    // The references held here keep the routes and the engine channel alive until the batch is
    // published, even though the node may be gone by then.
    for (ChannelDelegate* route : routes)
        m_held.leavingRoutes.emplace_back(route);
    m_held.leaving.emplace_back(channel->engineChannel());
}

// Hands the engine everything a batch collected, with one call per kind of change instead of one
// per channel.
void MixerController::publishHeldWiring()
{
    // Taken out before the engine is called, and m_held assigned afresh, since a moved-from
    // container has no guaranteed content. The next batch thus starts empty.
    const HeldWiring held = std::move(m_held);
    m_held = HeldWiring();
    // Lends plain pointers to the engine calls; `held` owns the references until the function
    // returns.
    auto raw = [](const auto& list) {
        std::vector<std::decay_t<decltype(list.front().get())>> out;
        out.reserve(list.size());
        for (const auto& p : list)
            out.push_back(p.get());
        return out;
    };
    // The order matters: routes leave before the channels they come from, and new channels join
    // before the inputs below are added.
    if (m_mixer) {
        if (!held.leavingRoutes.empty())
            m_mixer->removeInputs(raw(held.leavingRoutes));
        if (!held.leaving.empty())
            m_mixer->removeChannels(raw(held.leaving));
        if (!held.joining.empty())
            m_mixer->addChannels(raw(held.joining));
    }
    // The routes of each receiving channel in the order they were made.
    std::vector<MixerChannel*> order;
    // Groups the inputs by receiver so that each gets a single addInputs call. Inputs (Master,
    // r1), (AUX1, r2), (Master, r3) become Master {r1, r3}, then AUX1 {r2}. The separate `order`
    // vector is needed because an unordered_map does not iterate in insertion order.
    std::unordered_map<MixerChannel*, std::vector<ChannelDelegate*>> routes;
    for (const auto& [to, route] : held.inputs) {
        auto [it, added] = routes.try_emplace(to.get());
        if (added)
            order.push_back(to.get());
        it->second.push_back(route.get());
    }
    for (MixerChannel* to : order)
        to->addInputs(routes[to]);
}

// Whether the channel list names `name`. The answer comes from a plain scan the first time a list
// value is met and from a set of names when the same value is asked about again. Although const,
// it updates the remembered value and the set.
bool MixerController::listsChannel(const QString& name) const
{
    const State list = m_channels->copyState();
    // The value seen last was checked then: its buffer is never written in
    // place, and checking it again for every channel a session makes would
    // walk the whole list each time.
    const bool seen = m_listedValue._type == StateType::StringList && list._data == m_listedValue._data
                      && list._size == m_listedValue._size;
    // A new value that is no well-formed string list goes to the general reader and is not
    // remembered, so the fast paths below only ever walk a checked payload.
    if (!seen
        && (list._type != StateType::StringList
            || !StringListTranslator::isValidPayload(list.data(), list._size, nullptr)))
        return entries(m_channels.get()).contains(name);
    const QByteArray wanted = name.toUtf8();
    const std::string_view key(wanted.constData(), size_t(wanted.size()));
    if (seen) {
        // The set is built at the second question about one value. A list that changes after each
        // question never pays for it, while a session's many questions about one list cost a
        // single walk.
        if (!m_listedNamesGathered) {
            m_listedNames.clear();
            StringListTranslator::visitEntries(list, [&](std::string_view entry) {
                m_listedNames.emplace(entry);
                return true;
            });
            m_listedNamesGathered = true;
        }
        return m_listedNames.count(std::string(key)) != 0;
    }
    // The first question about this value: remember it, mark the set as out of date and scan only
    // as far as the first match.
    m_listedValue = list;
    m_listedNamesGathered = false;
    m_listedNames.clear();
    bool found = false;
    StringListTranslator::visitEntries(list, [&](std::string_view entry) {
        found = entry == key;
        return !found;
    });
    return found;
}

// Answers the new channel's name, or an empty string when it could not be added.
QString MixerController::addChannel()
{
    const QString name = newChannelName();
    return addChannel(name, MixerChannelType::Instrument, StandardSlots, Listing::Listed) ? name : QString();
}

// Slot index 0 is the state "Instrument1"; writing the state lets the channel node bind the
// processor, just as for a user's choice.
QString MixerController::addChannelForInstrument(const QString& instrumentId)
{
    const QString name = addChannel();
    if (!name.isEmpty())
        setChannelState(name, "Instrument1", instrumentId);
    return name;
}

void MixerController::addNamedChannel(const QString& name)
{
    addChannel(name, MixerChannelType::Instrument, StandardSlots, Listing::Listed);
}

void MixerController::removeChannel(const QString& name)
{
    // Once out of the lists the channel is found no more: its name leaving
    // "children" below brings the factory back here, to no effect.
    MixerChannelController* found = channel(name);
    if (!found)
        return;
    // Keeps the node and its engine channel alive to the end of the function, after the lists have
    // dropped them.
    const qel::refptr<MixerChannelController> gone(found);

    if (listsChannel(name)) {
        QStringList visible = entries(m_channels.get());
        visible.removeOne(name);
        setEntries(m_channels.get(), visible);
    }
    m_byName.erase(gone->name());
    for (Channels* list : {&m_standard, &m_aux, &m_master, &m_output}) {
        const auto it = std::find(list->begin(), list->end(), gone);
        if (it != list->end()) {
            list->erase(it);
            break;
        }
    }
    removeChildNode(gone.get());
    leaveEngine(gone.get());
    // Done last, when the channel is out of m_standard and cannot be touched by the walk. If it
    // was the only soloed channel, the count falls from 1 to 0 and the channels it had muted sound
    // again.
    if (gone->isSoloed())
        channelSoloChanged(gone.get(), false);
}

// Receivers come before senders, as wireChannel needs: output, master, auxiliaries, then the
// metronome, which sends to them. With an auxiliary count of 2, AUX2 is built before AUX1.
void MixerController::buildFixedChannels()
{
    addFixedChannel(kOut, MixerChannelType::Out, 1);
    addFixedChannel(kMaster, MixerChannelType::Master, StandardSlots);
    for (int n = m_auxCount; n >= 1; --n)
        addFixedChannel(QStringLiteral("AUX%1").arg(n), MixerChannelType::Aux, StandardSlots);
    addFixedChannel(kMetronome, MixerChannelType::Instrument, 1);
}

void MixerController::addFixedChannel(const QString& name, MixerChannelType type, int slotCount)
{
    // Not in the channel list the user sees, and kept by every restore.
    if (addChannel(name, type, slotCount, Listing::Unlisted))
        channel(name)->setFixed(true);
}

// Answers `id` once an instrument exists under exactly that id, or an empty string when there is
// no instrument manager or the creation gave another id. Marks the instrument as fixed on each
// call, whether it is new or reused.
QString MixerController::fixedInstrument(const QString& id, const QString& dspType)
{
    if (!m_instruments)
        return QString();
    // Instruments outlive a reset of the mixer: the one made before serves
    // again.
    if (!m_instruments->instrumentController(id) && m_instruments->createInstrumentWithId(id, dspType) != id)
        return QString();
    m_instruments->instrumentController(id)->setFixed(true);
    return id;
}

void MixerController::addOutputLimiter()
{
    // If the limiter could not be made, the output channel's slot state is left untouched.
    if (fixedInstrument(kLimiter, kLimiterType) == kLimiter)
        setChannelState(kOut, "Instrument1", kLimiter);
}

void MixerController::createPreviewChannel()
{
    addFixedChannel(kPreview, MixerChannelType::Instrument, StandardSlots);
    // An instrument that could not be made gives an empty id here, which leaves the slot empty.
    setChannelState(kPreview, "Instrument1", fixedInstrument(kPreview, kPreviewType));
}

// Writes through the state map, for example to "/Client/Mixer/Out1/Instrument1", so that the
// channel node reacts to it as to any other change of that state.
void MixerController::setChannelState(const QString& channel, const char* state, const QString& value)
{
    if (StateMap* map = stateMap())
        setText(map->property(path() + "/" + channel.toStdString() + "/" + state).get(), value);
}

MixerChannelController* MixerController::channel(const QString& name) const
{
    // By name, not by a walk of the lists: a closing session removes its
    // channels one by one, each looked up here.
    const auto it = m_byName.find(name.toStdString());
    return it != m_byName.end() ? it->second : nullptr;
}

// Searches the instrument channels only, the metronome and preview included. An effect in an
// auxiliary, master or output slot, such as the limiter, gives an empty string.
QString MixerController::channelIdForInstrument(const QString& instrumentId) const
{
    for (const auto& c : m_standard)
        if (c->hasInstrument(instrumentId))
            return QString::fromStdString(c->name());
    return QString();
}

void MixerController::keepEachChannelOnce()
{
    // A list from a session file may name a channel twice: it would show
    // (and solo, and be removed) as two strips of one channel.
    const QStringList listed = entries(m_channels.get());
    QStringList once;
    QSet<QString> seen;
    for (const QString& name : listed) {
        if (seen.contains(name)) {
            qWarning().noquote() << "Mixer channel" << name << "listed twice; kept once";
            continue;
        }
        seen.insert(name);
        once << name;
    }
    // Written only when something was dropped: the write changes Channels, which brings
    // stateChanged back here. A list A, B, A becomes A, B, and the second pass finds nothing to
    // drop and ends.
    if (once.size() != listed.size())
        setEntries(m_channels.get(), once);
}

// The display names from the first slot of each visible channel, in list order; insert effects in
// later slots are left out, as are ids with no instrument.
QStringList MixerController::instrumentNames(const QString& exceptInstrument) const
{
    QStringList names;
    for (MixerChannelController* c : visibleChannels()) {
        const QString id = c->slotInstrument(0);
        if (id.isEmpty() || id == exceptInstrument || !m_instruments)
            continue;
        if (const qel::refptr<InstrumentController> instrument = m_instruments->instrumentController(id))
            names << instrument->displayName();
    }
    return names;
}

std::vector<MixerChannelController*> MixerController::visibleChannels() const
{
    std::vector<MixerChannelController*> visible;
    // An entry that names no channel (a list written by hand or restored
    // from an older session) is passed over, rather than creating states
    // for a channel that does not exist.
    for (const QString& name : entries(m_channels.get()))
        if (MixerChannelController* c = channel(name))
            visible.push_back(c);
    return visible;
}

// -- Slots ---------------------------------------------------------------------------

void MixerController::setSlotDSP(MixerChannel* engineChannel, const QString& instrumentId, int index)
{
    qel::refptr<InstrumentController> instrument;
    if (!instrumentId.isEmpty() && m_instruments)
        instrument = m_instruments->instrumentController(instrumentId);
    // Held for the call: the slot takes its own reference.
    const qel::refptr<AudioEventProcessor> processor(instrument ? instrument->dsp() : nullptr);
    // A null processor is passed on, which empties the slot. The index is tested before the cast,
    // because -1 would turn into the largest unsigned value.
    if (engineChannel && index >= 0)
        engineChannel->setSlotProcessor(processor.get(), unsigned(index));
}

void MixerController::setSlotBypass(MixerChannel* engineChannel, bool bypass, int index)
{
    if (engineChannel && index >= 0)
        engineChannel->setSlotBypass(bypass, unsigned(index));
}

void MixerController::moveSlotDSP(const QString& instrumentId, int newIndex)
{
    // An instrument that no instrument channel holds gives an empty name, and since no channel can
    // have an empty name, the lookup answers null.
    MixerChannelController* holder = channel(channelIdForInstrument(instrumentId));
    if (!holder || !m_instruments || newIndex < 0)
        return;
    const qel::refptr<InstrumentController> instrument = m_instruments->instrumentController(instrumentId);
    // Moves the processor inside the engine channel; the Instrument<n> states are not written
    // here.
    if (instrument && instrument->dsp())
        holder->engineChannel()->moveProcessor(instrument->dsp(), unsigned(newIndex));
}

// -- Solo ----------------------------------------------------------------------------

void MixerController::channelSoloChanged(MixerChannelController* soloChannel, bool solo)
{
    // Example with channels A, B and C, all soloable. Solo on A: the count is 1, B and C are
    // muted. Solo on B: the count is 2 and B's mute by solo ends. Solo off on A: the count is 1,
    // so A is muted because B is still soloed. Solo off on B: the count is 0 and the mutes of A
    // and C are lifted.
    if (solo) {
        // An instrument channel that is not in the list yet (one being built
        // from a session with Solo on) counts as soloed too.
        if (soloChannel->engineChannel()->getType() == MixerChannelType::Instrument)
            setSoloed(soloChannel, true);
        // Only the channels whose state changes: every channel's Solo is
        // told once when a session opens, and telling all channels each
        // time made opening grow with the square of the channels.
        for (const auto& r : m_standard)
            if (r.get() != soloChannel && !r->isSoloed() && !r->isMuteSoloSafe() && !r->isMutedBySolo()) {
                // A channel that solo does not affect ignores this call, so the flag means only
                // that a walk may find muted channels, not that there are some.
                r->setMutedBySolo(true);
                m_someMutedBySolo = true;
            }
        return;
    }
    // Counted down first, so that the test below sees only the other soloed channels.
    setSoloed(soloChannel, false);
    if (m_soloedChannels == 0) {
        // Every channel's Solo is told off when a session opens: without a
        // channel muted by solo there is nothing to walk.
        if (m_someMutedBySolo) {
            for (const auto& r : m_standard)
                if (r->isMutedBySolo())
                    r->setMutedBySolo(false);
            m_someMutedBySolo = false;
        }
    } else if (!soloChannel->isMuteSoloSafe()) {
        // Others are still soloed, so this channel joins those they mute, unless its MuteSoloSafe
        // is on.
        soloChannel->setMutedBySolo(true);
        m_someMutedBySolo = true;
    }
}

// Lets one instrument channel be heard for an export, or with an empty name returns every
// instrument channel to its own settings. For "A", channel A becomes Alone, the other soloable
// channels Silent, and the metronome stays AsSet. Auxiliary, master and output channels are not
// touched, so the stem still passes through them. A name that matches no channel silences all
// soloable ones.
void MixerController::soundAlone(const QString& channel)
{
    using Rendering = MixerChannelController::Rendering;
    const std::string alone = channel.toStdString();
    for (const auto& c : m_standard) {
        Rendering rendering = Rendering::AsSet;
        if (!alone.empty() && c->name() == alone)
            rendering = Rendering::Alone;
        else if (!alone.empty() && c->isSoloable())
            rendering = Rendering::Silent;
        c->setRendering(rendering);
    }
}

// The count moves only on a real change, so repeated notices of the same value, such as Solo off
// for a channel that was never soloed, cannot push it below zero. Every change of a channel's
// soloed flag has to come through here to keep m_soloedChannels right.
void MixerController::setSoloed(MixerChannelController* channel, bool soloed)
{
    // Counted rather than asked of every channel each time one is told.
    if (channel->isSoloed() != soloed)
        m_soloedChannels += soloed ? 1 : -1;
    channel->setSoloed(soloed);
}

// -- Files, idle, stop ---------------------------------------------------------------

bool MixerController::writeInstrumentElements(QXmlStreamWriter* writer, const QStringList& ids) const
{
    return writer && m_instruments && m_instruments->writeInstrumentsXml(*writer, ids);
}

WritableLocations* MixerController::writableLocations() const
{
    return m_instruments ? m_instruments->writableLocations() : nullptr;
}

void MixerController::stopAllChannels()
{
    for (const Channels* list : {&m_standard, &m_aux, &m_master, &m_output})
        for (const auto& c : *list)
            c->requestStop();
}

void MixerController::idle()
{
    for (const Channels* list : {&m_standard, &m_aux, &m_master, &m_output})
        for (const auto& c : *list)
            c->updateMeters();
}

// Removes every channel and rebuilds the fixed ones; the user's channels do not return.
// Instruments are not removed here, so the limiter and the preview find theirs again through
// fixedInstrument.
void MixerController::reset()
{
    // The metronome's slot is the arranger's, which fills it once: it comes
    // back with the channel while its instrument lives.
    QString metronome;
    bool metronomeSafe = false;
    if (MixerChannelController* c = channel(kMetronome)) {
        metronome = c->slotInstrument(0);
        metronomeSafe = c->isMuteSoloSafe();
    }

    // Names are copied first, because removeChannel alters the child list that is being walked.
    QStringList names;
    for (qel::INode* child : children())
        names << QString::fromStdString(child->name());
    // Emptied first: each removal would copy the list of those still there.
    setEntries(m_channels.get(), QStringList());
    {
        // The scope ends before anything is rebuilt: all removals reach the engine together, and
        // the new fixed channels are then wired directly unless an outer batch is open.
        WiringBatch batch(this);
        for (const QString& name : names)
            removeChannel(name);
    }
    m_byName.clear();
    for (Channels* list : {&m_standard, &m_aux, &m_master, &m_output})
        list->clear();

    // The same order as in the constructor, with the preview channel again last.
    buildFixedChannels();
    addOutputLimiter();
    if (!metronome.isEmpty() && m_instruments && m_instruments->instrumentController(metronome)) {
        setChannelState(kMetronome, "Instrument1", metronome);
        // Looked up anew, since the channel found at the start has been removed and this is its
        // successor.
        if (MixerChannelController* c = channel(kMetronome))
            c->setMuteSoloSafe(metronomeSafe);
    }
    createPreviewChannel();
}

// -- Reactions -----------------------------------------------------------------------

void MixerController::stateChanged(Property* property)
{
    // Tells the sources apart by property identity. The request states are reset from inside this
    // function, which may bring it back with an off or empty value; the early returns end such a
    // call.
    if (property == m_stopAll.get()) {
        if (isOn(property))
            stopAllChannels();
    } else if (property == m_addInstrumentChannel.get()) {
        if (!isOn(property))
            return;
        addChannel();
        // Back to idle, so that the next request is seen.
        setOn(property, false);
    } else if (property == m_removeWithInstrumentId.get()) {
        const QString id = text(property);
        if (id.isEmpty())
            return;
        const QString holder = channelIdForInstrument(id);
        if (!holder.isEmpty())
            removeChannel(holder);
        // Cleared even when no channel held the instrument, so that the same id can be requested
        // again.
        setText(property, QString());
    } else if (property == m_removeInstrumentChannel.get()) {
        const QString name = text(property);
        if (name.isEmpty())
            return;
        // Cleared before the removal; `name` is a copy and stays valid.
        setText(property, QString());
        removeChannel(name);
    } else if (property == m_channels.get()) {
        keepEachChannelOnce();
    } else if (property == m_unMuteVisible.get() || property == m_unSoloVisible.get()) {
        if (!isOn(property))
            return;
        // Only the channels in the user's list are switched off; the metronome, preview,
        // auxiliary, master and output channels keep their Mute and Solo.
        const char* state = property == m_unMuteVisible.get() ? "/Mute" : "/Solo";
        for (MixerChannelController* c : visibleChannels())
            setOn(stateMap()->property(c->path() + state).get(), false);
        setOn(property, false);
    }
}
