#include "qelHost/qelHostRouting.h"

#include "qelHost/qelHost.h"

#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelDeviceManager/qelDevice.h"

#include <QCoreApplication>
#include <QStringList>

namespace routingLists {

constexpr char OutputContext[] = "Host routing output channels";
constexpr char InputContext[] = "Host routing input channels";

StringListTranslator* routingList(const qel::refptr<Property>& property)
{
    return qobject_cast<StringListTranslator*>(property->translator());
}

bool isOn(const qel::refptr<Property>& property)
{
    auto* twoState = qobject_cast<TwoStateTranslator*>(property->translator());
    return twoState && twoState->state();
}

QString pairText(int pair, const char* context)
{
    return QCoreApplication::translate("qelHostRouting", "%1/%2", context).arg(2 * pair - 1).arg(2 * pair);
}

QStringList pairEntries(int pairs, const char* context)
{
    QStringList entries;
    for (int k = 1; k <= pairs; ++k)
        entries << pairText(k, context);
    return entries;
}

QStringList channelEntries(int channels)
{
    QStringList entries;
    for (int k = 1; k <= channels; ++k)
        entries << QCoreApplication::translate("qelHostRouting", "%1", InputContext).arg(k);
    return entries;
}

/// The index the list keeps through a rebuild: its own when the entry count
/// stays and `reset` is false, else the first entry.
int keptIndex(const qel::refptr<Property>& property, int newCount, bool reset)
{
    StringListTranslator* list = routingList(property);
    if (!list || reset || list->numStrings() != newCount)
        return 0;
    return list->currentIdx();
}

// Field layout of the published word.
constexpr uint64_t IndexMask = 0xffff;
constexpr int InIndexShift = 16;
constexpr uint64_t OutActiveBit = uint64_t(1) << 32;
constexpr uint64_t InActiveBit = uint64_t(1) << 33;
constexpr uint64_t StereoBit = uint64_t(1) << 34;
/// Indices beyond it are published as "none": no device has that many
/// channels, and "none" routes to the first pair.
constexpr int32_t MaxIndex = 0x7fff;

uint64_t packIndex(int32_t index)
{
    return uint64_t(uint16_t(index < 0 || index > MaxIndex ? -1 : index));
}

int32_t unpackIndex(uint64_t bits)
{
    return int32_t(int16_t(uint16_t(bits & IndexMask)));
}

} // namespace routingLists

using namespace routingLists;

qelHostRouting::qelHostRouting(qelHost* host)
    : StateNode(host, "Routing", host->stateMap().get(), true), m_host(host)
{
    const State emptyList = StringListTranslator::createInitialState(0, 0, QStringList());
    m_inChannelRouting = addState("InChannelRouting", emptyList, Observe | Listed);
    m_outChannelRouting = addState("OutChannelRouting", emptyList, Observe | Listed);
    m_stereoInput = addState("StereoInput", TwoStateTranslator::createInitialState(m_stereo, false, "Mono", "Stereo"),
                             Observe | Listed);
    m_stereo = isOn(m_stereoInput);
    // The host registered as observer first, so on every change it opens the
    // device or attaches the input before the lists are rebuilt here.
    m_audioDevices = host->stateMap()->property("/Host/AudioDevices");
    m_audioInputChannel = host->stateMap()->property("/Host/AudioInputChannel");
    m_audioDevices->addObserver(this);
    m_audioInputChannel->addObserver(this);
    m_enabled = true;
}

// The observer base leaves every property it observes.
qelHostRouting::~qelHostRouting() = default;

void qelHostRouting::updateChannelLists()
{
    qelAudioDevice* device = m_host->currentAudioDevice();
    const int outputPairs = device ? device->numOutputChannels() / 2 : 0;
    const QStringList outputs = pairEntries(outputPairs, OutputContext);
    if (m_enabled) {
        const int index = keptIndex(m_outChannelRouting, outputs.size(), false);
        m_outChannelRouting->setState(StringListTranslator::createInitialState(index, index, outputs), true);
        m_outputRoutingActive = true;
    } else {
        m_outputRoutingActive = false;
    }

    const bool stereo = isOn(m_stereoInput);
    const int inputChannels = device ? device->numInputChannels() : 0;
    const QStringList inputs = stereo ? pairEntries(inputChannels / 2, InputContext) : channelEntries(inputChannels);
    if (m_enabled) {
        const int index = keptIndex(m_inChannelRouting, inputs.size(), stereo != m_stereo);
        m_inChannelRouting->setState(StringListTranslator::createInitialState(index, index, inputs), true);
        m_inputRoutingActive = true;
    } else {
        m_inputRoutingActive = false;
    }
    publish();
}

void qelHostRouting::stateChanged(Property* property)
{
    if (property == m_audioDevices.get() || property == m_stereoInput.get() || property == m_audioInputChannel.get())
        updateChannelLists();
    if (property == m_stereoInput.get())
        m_stereo = isOn(m_stereoInput);
    // A new selection in either list reaches the device thread here.
    if (property == m_outChannelRouting.get() || property == m_inChannelRouting.get())
        publish();
}

void qelHostRouting::publish()
{
    Choice choice;
    StringListTranslator* outs = routingList(m_outChannelRouting);
    StringListTranslator* ins = routingList(m_inChannelRouting);
    choice.outIndex = outs && outs->numStrings() > 0 ? outs->currentIdx() : -1;
    choice.inIndex = ins && ins->numStrings() > 0 ? ins->currentIdx() : -1;
    choice.outActive = m_outputRoutingActive;
    choice.inActive = m_inputRoutingActive;
    choice.stereo = isOn(m_stereoInput);
    m_published.store(pack(choice), std::memory_order_release);
}

qelHostRouting::Choice qelHostRouting::published() const
{
    return unpack(m_published.load(std::memory_order_acquire));
}

uint64_t qelHostRouting::pack(const Choice& choice)
{
    uint64_t word = packIndex(choice.outIndex) | (packIndex(choice.inIndex) << InIndexShift);
    if (choice.outActive)
        word |= OutActiveBit;
    if (choice.inActive)
        word |= InActiveBit;
    if (choice.stereo)
        word |= StereoBit;
    return word;
}

qelHostRouting::Choice qelHostRouting::unpack(uint64_t word)
{
    Choice choice;
    choice.outIndex = unpackIndex(word);
    choice.inIndex = unpackIndex(word >> InIndexShift);
    choice.outActive = (word & OutActiveBit) != 0;
    choice.inActive = (word & InActiveBit) != 0;
    choice.stereo = (word & StereoBit) != 0;
    return choice;
}

void qelHostRouting::routeOutputs(float**& outputs, int32_t& numOutputs) const
{
    applyOutputs(published(), outputs, numOutputs);
}

void qelHostRouting::routeInputs(float**& inputs, int32_t& numInputs) const
{
    applyInputs(published(), inputs, numInputs);
}

void qelHostRouting::applyOutputs(const Choice& choice, float**& outputs, int32_t& numOutputs)
{
    // Fewer than two outputs: nothing to choose, and two would name a buffer
    // that does not exist.
    if (!choice.outActive || numOutputs < 2)
        return;
    // A pair whose second channel the device lacks (an index left from
    // another device) falls back to the first pair.
    const int32_t pair = choice.outIndex >= 0 && 2 * choice.outIndex + 2 <= numOutputs ? choice.outIndex : 0;
    outputs += 2 * pair;
    numOutputs = 2;
}

void qelHostRouting::applyInputs(const Choice& choice, float**& inputs, int32_t& numInputs)
{
    if (!choice.inActive || numInputs <= 0)
        return;
    const int32_t index = choice.inIndex;
    if (choice.stereo && numInputs >= 2) {
        const int32_t pair = index >= 0 && 2 * index + 2 <= numInputs ? index : 0;
        inputs += 2 * pair;
        numInputs = 2;
        return;
    }
    // Mono, or stereo on a device with one input: one channel.
    const int32_t channel = !choice.stereo && index >= 0 && index < numInputs ? index : 0;
    inputs += channel;
    numInputs = 1;
}
