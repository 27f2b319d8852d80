#include "Mixer/MixerChannelController.h"

#include "Files/WritableLocations.h"
#include "Mixer/ChannelDelegateController.h"
#include "Mixer/MixerController.h"
#include "Support/PropertyValues.h"
#include "Support/SimpleFilter.h"

#include "Undo/UndoManager.h"
#include "dsp/ChannelDelegate.h"
#include "dsp/MixerChannel.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateSerializer.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/MeterTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QXmlStreamWriter>
#include <QtDebug>

#include <algorithm>
#include <climits>
#include <cmath>

using controllers::isOn;
using controllers::setOn;
using controllers::setText;
using controllers::text;

namespace {

// The meter's mapping of a peak: 0.14 per neper puts -59 dB at the bottom
// and 0 dBFS at 0.95, which leaves the top twentieth for overs.
constexpr float kMeterFloorPeak = 1e-6f;
constexpr float kMeterSlope = 0.14f;
constexpr float kMeterHeadroom = 0.05f;
// The Volume fader's resting position (unity), and a bound just above the
// gain at its top (about 4.002).
constexpr float kRestingVolume = 0.7f;
constexpr float kTopGain = 4.01f;
constexpr float kCentre = 0.5f;

// 0.08 per 40 ms tick: a meter falls from full scale in half a second.
constexpr float kMeterFall = 0.08f;

State offOn()
{
    return TwoStateTranslator::createInitialState(false, false, "Off", "On");
}

/// The position of a fader or knob, 0..1; `fallback` for a NaN. Their states
/// come from session files, and what is derived from them reaches the audio
/// thread as gains.
float normalized(const Property* property, float fallback)
{
    auto* value = property ? qobject_cast<NormalizedFloatTranslator*>(property->translator()) : nullptr;
    const float x = value ? value->value() : 0.0f;
    return std::isnan(x) ? fallback : std::clamp(x, 0.0f, 1.0f);
}

/// The fader's linear gain: its curve at the bounded position, itself
/// bounded by the curve's top (a file may also bring another curve or range).
float faderGain(Property* fader)
{
    auto* value = fader ? qobject_cast<NormalizedFloatTranslator*>(fader->translator()) : nullptr;
    if (!value)
        return 0.0f;
    const State state = fader->copyState();
    const float gain = value->unnormalize(state, normalized(fader, kRestingVolume));
    return std::isfinite(gain) ? std::clamp(gain, 0.0f, kTopGain) : 0.0f;
}

QString instrumentPath(const QString& id, const char* state)
{
    return QStringLiteral("/Client/Instruments/%1/%2").arg(id, QLatin1String(state));
}

} // namespace

MixerChannelController::MixerChannelController(qel::INode* parent, const QString& name, StateMap* map, int slotCount,
                                               MixerChannel* engineChannel, MixerController* mixer,
                                               UndoManager* undoManager, Soloing soloing,
                                               const std::vector<std::string>& sends)
    : qel::refcounted(), StateNode(parent, name.toStdString(), map, true), m_numDSPsFilter(new SimpleFilter(false)),
      m_undoManager(undoManager), m_engineChannel(engineChannel), m_mixer(mixer), m_soloing(soloing)
{
    m_mainDelegate = new ChannelDelegate(m_engineChannel->outputBuffer());
    createStates(std::max(slotCount, 0), sends);
    updateGains();
    // Every state once through the reactions: v and p take their values,
    // the solo logic sees this channel's Solo, and each slot is bound (or
    // emptied) in the engine channel.
    notifyStates(false);
    for (const std::string& send : sends)
        addSend(QString::fromStdString(send));
}

MixerChannelController::~MixerChannelController()
{
    if (m_numDSPs)
        m_numDSPs->removeFilter(m_numDSPsFilter.get());
    for (Slot& slot : m_slots)
        if (slot.processor)
            slot.processor->removeObserver(this);
}

void MixerChannelController::createStates(int slotCount, const std::vector<std::string>& sends)
{
    // Initial values built once for every channel: a State's bytes are never
    // written in place, so all channels share them.
    static const State emptyText = StringTranslator::createInitialState("", false);
    static const State volume = NormalizedFloatTranslator::createInitialState(
        kRestingVolume, kRestingVolume, -96.0f, 12.0f, 0.0f, "%.1f dB", NormalizedCurve::GainDecibel);
    static const State pan =
        NormalizedFloatTranslator::createInitialState(0.5f, 0.5f, 0.0f, 100.0f, 0.0f, "%.2f", NormalizedCurve::Linear);
    static const State off = offOn();
    static const State meter = MeterTranslator::createInitialState();
    // A repeated write notifies again: writing the same id re-binds.
    static const State slotInstrument = StringTranslator::createInitialState("", true);
    // Labelled the other way round: off means the slot plays.
    static const State slotBypass = TwoStateTranslator::createInitialState(false, false, " On", "Off");

    struct Spec
    {
        std::string name;
        const State& initial;
        int flags;
        qel::refptr<Property>* into;
    };
    m_slots.resize(size_t(slotCount));
    const State numDSPs = IntegerTranslator::createInitialState(slotCount, INT_MIN, INT_MAX);
    std::vector<Spec> specs{
        {"Name", emptyText, Listed, &m_name},
        {"Volume", volume, Observe | Listed, &m_volume},
        {"Pan", pan, Observe | Listed, &m_pan},
        {"Mute", off, Observe | Listed, &m_mute},
        {"Solo", off, Observe | Listed, &m_solo},
        {"GUIOpen", off, Observe | Listed, &m_guiOpen},
        {"VolumeLeftClipped", off, 0, &m_leftClipped},
        {"VolumeRightClipped", off, 0, &m_rightClipped},
        {"VolumeLeft", meter, 0, &m_volumeLeft},
        {"VolumeRight", meter, 0, &m_volumeRight},
        {"MutedByVolume", off, 0, &m_mutedByVolume},
        {"MuteSoloSafe", off, Listed | Force, &m_muteSoloSafe},
        {"IsMuted", off, Observe, &m_isMuted},
        {"WriteMixerChannelXml", emptyText, Observe, &m_writeChannelXml},
        {"NumDSPs", numDSPs, Listed, &m_numDSPs},
    };
    for (int n = 1; n <= slotCount; ++n) {
        Slot& slot = m_slots[size_t(n - 1)];
        specs.push_back({"Instrument" + std::to_string(n), slotInstrument, Observe | Listed, &slot.instrument});
        specs.push_back({"Bypass" + std::to_string(n), slotBypass, Observe | Listed, &slot.bypass});
    }

    // The listed names join the node's list in one change, in the order the
    // states are made (the sends' last, addSend makes them after the
    // reactions): each change copies the list, and nothing watches the list
    // of a channel being built.
    if (ChildListTranslator* list = childList()) {
        std::vector<ChildListTranslator::Addition> additions;
        for (const Spec& spec : specs)
            if ((spec.flags & Listed) && !list->hasChild(spec.name.c_str()))
                additions.push_back({spec.name.c_str(), nullptr});
        for (const std::string& send : sends)
            if (!list->hasChild(send.c_str()))
                additions.push_back({send.c_str(), nullptr});
        list->addChildren(additions);
    }
    for (const Spec& spec : specs)
        *spec.into = addState(spec.name, spec.initial, spec.flags);

    m_numDSPs->addFilter(m_numDSPsFilter.get());
    if (m_undoManager) {
        for (const Slot& slot : m_slots) {
            m_undoManager->registerProperty(slot.instrument.get());
            m_undoManager->registerProperty(slot.bypass.get());
        }
        // The mix is no undo step, but a save keeps it: moved, it makes
        // the session modified.
        for (Property* mix : {m_volume.get(), m_pan.get(), m_mute.get(), m_solo.get()})
            m_undoManager->watchProperty(mix);
    }
}

// -- Gains, mute and solo ------------------------------------------------------------

bool MixerChannelController::isSilenced() const
{
    return (m_muted && !m_soloOn) || m_mutedBySolo;
}

bool MixerChannelController::isSounding() const
{
    switch (m_rendering) {
    case Rendering::Alone:
        return true;
    case Rendering::Silent:
        return false;
    case Rendering::AsSet:
        break;
    }
    return !isSilenced();
}

void MixerChannelController::setRendering(Rendering rendering)
{
    if (m_rendering == rendering)
        return;
    m_rendering = rendering;
    updateGains();
}

void MixerChannelController::updateGains()
{
    ChannelDelegate::StereoGains gains{0.0f, 0.0f};
    if (isSounding())
        gains = ChannelDelegate::panLaw(m_gain, m_position);
    m_mainDelegate->setGain(0, gains.left);
    m_mainDelegate->setGain(1, gains.right);
    // Post-fader and post-pan: the sends fall silent with the channel.
    for (const auto& send : m_sends)
        send->applyGains(gains.left, gains.right);
}

void MixerChannelController::updateMuteState()
{
    setOn(m_isMuted.get(), isSilenced());
    for (const Slot& slot : m_slots)
        mirrorMuteState(text(slot.instrument.get()));
}

void MixerChannelController::mirrorMuteState(const QString& id)
{
    StateMap* map = stateMap();
    if (!map || id.isEmpty())
        return;
    setOn(map->getProperty(instrumentPath(id, "InstrumentMuted").toUtf8().constData()).get(), isSilenced());
    setOn(map->getProperty(instrumentPath(id, "InstrumentIsSolo").toUtf8().constData()).get(), m_soloOn);
}

void MixerChannelController::setSoloed(bool soloed)
{
    m_soloed = soloed;
    if (soloed && m_mutedBySolo) {
        m_mutedBySolo = false;
        setOn(m_mutedByVolume.get(), false);
    }
    updateGains();
}

void MixerChannelController::setMutedBySolo(bool muted)
{
    if (m_soloing != Soloing::Soloable || isMuteSoloSafe())
        return;
    m_mutedBySolo = muted;
    updateGains();
    setOn(m_mutedByVolume.get(), muted);
    updateMuteState();
}

bool MixerChannelController::isMuteSoloSafe() const
{
    return isOn(m_muteSoloSafe.get());
}

void MixerChannelController::setMuteSoloSafe(bool safe)
{
    if (isMuteSoloSafe() != safe)
        setOn(m_muteSoloSafe.get(), safe);
}

bool MixerChannelController::hasInstrument(const QString& id) const
{
    if (id.isEmpty())
        return false;
    return std::any_of(m_slots.begin(), m_slots.end(),
                       [&id](const Slot& slot) { return text(slot.instrument.get()) == id; });
}

ChannelDelegate* MixerChannelController::addSend(const QString& name)
{
    static const State silent = NormalizedFloatTranslator::createInitialState(0.0f, 0.0f, 0.0f, 100.0f, 0.0f, "%.0f%%",
                                                                              NormalizedCurve::Linear);
    qel::refptr<ChannelDelegate> route(new ChannelDelegate(m_engineChannel->outputBuffer()));
    qel::refptr<Property> level = addState(name.toStdString(), silent, Observe | Listed);
    if (m_undoManager)
        m_undoManager->watchProperty(level.get());
    m_sends.emplace_back(new ChannelDelegateController(level.get(), route.get()));
    updateGains();
    return route.get();
}

void MixerChannelController::requestStop()
{
    m_engineChannel->requestAllNotesOff();
}

// -- Meters --------------------------------------------------------------------------

float MixerChannelController::meterLevel(float peak)
{
    if (peak < kMeterFloorPeak)
        return 0.0f;
    return kMeterSlope * std::log(peak) + 1.0f - kMeterHeadroom;
}

float MixerChannelController::smoothMeter(float level, float previous)
{
    // A level that holds keeps the meter where it is; only a lower one lets
    // it fall, and not below that level.
    const float next = level >= previous ? level : std::max(level, previous - kMeterFall);
    return std::clamp(next, 0.0f, 1.0f);
}

bool MixerChannelController::writeMeter(Property* meter, float value, float& published)
{
    if (value == published)
        return false;
    if (auto* translator = qobject_cast<MeterTranslator*>(meter->translator()))
        translator->setValue(value, 0, 0);
    published = value;
    return true;
}

void MixerChannelController::updateMeters()
{
    // Post-fader: the engine's peaks are taken before the route's gains.
    const float left = m_engineChannel->takePeak(0) * m_mainDelegate->gain(0);
    const float right = m_engineChannel->takePeak(1) * m_mainDelegate->gain(1);
    if (left > 1.0f && !isOn(m_leftClipped.get()))
        setOn(m_leftClipped.get(), true);
    if (right > 1.0f && !isOn(m_rightClipped.get()))
        setOn(m_rightClipped.get(), true);
    m_meterLeft = smoothMeter(meterLevel(left), m_meterLeft);
    m_meterRight = smoothMeter(meterLevel(right), m_meterRight);
    writeMeter(m_volumeLeft.get(), m_meterLeft, m_publishedLeft);
    writeMeter(m_volumeRight.get(), m_meterRight, m_publishedRight);
}

// -- Slots ---------------------------------------------------------------------------

void MixerChannelController::followSlotInstrument(Slot& slot, int index)
{
    if (slot.processor) {
        slot.processor->removeObserver(this);
        slot.processor = nullptr;
    }
    const QString id = text(slot.instrument.get());
    if (!id.isEmpty() && stateMap()) {
        slot.processor = stateMap()->getProperty(instrumentPath(id, "AudioProcessor").toUtf8().constData());
        // Tells its current value at once when the instrument exists.
        slot.processor->addObserver(this);
    }
    placeSlotProcessor(slot, index);
    // The instrument now in the slot shows this channel's mute and solo.
    mirrorMuteState(id);
}

void MixerChannelController::placeSlotProcessor(const Slot& slot, int index)
{
    if (MixerController* mixer = m_mixer.get())
        mixer->setSlotDSP(m_engineChannel.get(), text(slot.instrument.get()), index);
}

bool MixerChannelController::reactToSlot(Property* property)
{
    for (size_t n = 0; n < m_slots.size(); ++n) {
        Slot& slot = m_slots[n];
        if (property == slot.instrument.get()) {
            followSlotInstrument(slot, int(n));
            return true;
        }
        if (property == slot.processor.get()) {
            placeSlotProcessor(slot, int(n));
            return true;
        }
        if (property == slot.bypass.get()) {
            if (MixerController* mixer = m_mixer.get())
                mixer->setSlotBypass(m_engineChannel.get(), isOn(property), int(n));
            return true;
        }
    }
    return false;
}

QString MixerChannelController::slotInstrument(int index) const
{
    return index >= 0 && index < int(m_slots.size()) ? text(m_slots[size_t(index)].instrument.get()) : QString();
}

QStringList MixerChannelController::instrumentIds() const
{
    QStringList ids;
    StateMap* map = stateMap();
    if (!map)
        return ids;
    for (const Slot& slot : m_slots) {
        const QString id = text(slot.instrument.get());
        const std::string type = instrumentPath(id, "InstrumentType").toStdString();
        // An instrument exists when its type state holds a value.
        if (!id.isEmpty() && map->hasProperty(type.c_str()) && map->getProperty(type.c_str())->translator())
            ids << id;
    }
    return ids;
}

// -- The channel file ----------------------------------------------------------------

void MixerChannelController::writeAuxXml(QXmlStreamWriter* writer) const
{
    if (!writer)
        return;
    writer->writeStartElement(QStringLiteral("aux"));
    for (const auto& send : m_sends)
        StateSerializer::writeNode(stateMap(), writer, QString::fromStdString(send->property()->path().str()) + "/", false,
                                   QString(), nullptr);
    writer->writeEndElement();
}

bool MixerChannelController::writeChannelXml(const QString& path)
{
    MixerController* mixer = m_mixer.get();
    WritableLocations* locations = mixer ? mixer->writableLocations() : nullptr;
    if (!locations) {
        qWarning().noquote() << "Channel file not written:" << path << "no folder may be written to";
        return false;
    }
    QByteArray document;
    QXmlStreamWriter writer(&document);
    writer.setAutoFormatting(true);
    writer.writeStartDocument(QStringLiteral("1.0"));
    writer.writeStartElement(QStringLiteral("channel"));
    writeAuxXml(&writer);
    mixer->writeInstrumentElements(&writer, instrumentIds());
    writer.writeEndElement();
    writer.writeEndDocument();
    return locations->writeFile(path, document, QStringLiteral("Channel file"));
}

// -- Reactions -----------------------------------------------------------------------

void MixerChannelController::stateChanged(Property* property)
{
    if (property == m_volume.get()) {
        m_gain = faderGain(property);
        updateGains();
    } else if (property == m_pan.get()) {
        m_position = normalized(property, kCentre);
        updateGains();
    } else if (property == m_mute.get()) {
        m_muted = isOn(property);
        updateGains();
        updateMuteState();
    } else if (property == m_solo.get()) {
        m_soloOn = isOn(property);
        if (MixerController* mixer = m_mixer.get())
            mixer->channelSoloChanged(this, m_soloOn);
        // Solo also lifts this channel's own mute.
        updateGains();
        updateMuteState();
    } else if (property == m_writeChannelXml.get()) {
        const QString path = text(property);
        if (path.isEmpty())
            return;
        writeChannelXml(path);
        setText(property, QString());
    } else if (!reactToSlot(property)) {
        const auto send = std::find_if(m_sends.begin(), m_sends.end(),
                                       [property](const auto& s) { return s->property() == property; });
        if (send != m_sends.end()) {
            (*send)->readLevel();
            updateGains();
        }
    }
}
