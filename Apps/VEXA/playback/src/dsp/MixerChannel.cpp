#include "dsp/MixerChannel.h"

#include "dsp/VEXAConductor.h"
#include "dsp/Buffer.h"

#include "K7Base/k7Mix.h"
#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvStreamInfo.h"
#include "qelUtils/qelMidiMessage.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr int kStereo = Buffer::MixerChannels;

// Gains approach their targets at 32 times the remaining distance per second
// (a time constant of about 31 ms): a fader move follows at once to the ear
// without the click of a jump.
constexpr float kRampPerSecond = 32.0f;

// Controller 123 (all notes off) on channel 1, without a value byte. Built
// once at load: a message built on the audio thread would allocate.
const qelMidiMessage kAllNotesOff(0xB0, 0x7B);

/// The largest absolute sample. Eight running peaks, one per frame of a
/// step, side by side in an array: each lane depends only on itself, so the
/// compiler takes a step as vector maxima (four peaks in named variables
/// stayed one scalar maximum per frame).
float blockPeak(const float* samples, int frames)
{
    constexpr int kLanes = 8;
    float lanes[kLanes] = {};
    int i = 0;
    for (; i + kLanes <= frames; i += kLanes) {
        for (int k = 0; k < kLanes; ++k)
            lanes[k] = std::max(lanes[k], std::fabs(samples[i + k]));
    }
    float peak = 0.0f;
    for (; i < frames; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    for (const float lane : lanes)
        peak = std::max(peak, lane);
    return peak;
}

} // namespace

MixerChannel::MixerChannel(MixerChannelType type, int slotCount, VEXAConductor* conductor)
    : m_type(type), m_conductor(conductor), m_outputBuffer(new Buffer), m_scratchBuffer(new Buffer),
      m_slots(size_t(std::max(slotCount, 0))), m_slotStates(m_slots.size())
{
    for (size_t i = 0; i < m_slots.size(); ++i)
        m_slots[i].id = int32_t(i);
    publishRoutes();
    publishSlots();
}

MixerChannel::~MixerChannel() = default;

// -- GUI thread -------------------------------------------------------------------

void MixerChannel::setOutputDelegate(ChannelDelegate* route)
{
    m_routes.output = route;
    publishRoutes();
}

void MixerChannel::setSlotProcessor(AudioEventProcessor* processor, unsigned index)
{
    if (index >= m_slots.size() || m_slots[index].processor.get() == processor)
        return;
    m_slots[index].processor = processor;
    m_slots[index].processorSerial = ++m_lastProcessorSerial;
    publishSlots();
}

void MixerChannel::setSlotBypass(bool bypass, unsigned index)
{
    if (index >= m_slots.size() || m_slots[index].bypassRequested == bypass)
        return;
    m_slots[index].bypassRequested = bypass;
    publishSlots();
}

void MixerChannel::moveProcessor(AudioEventProcessor* processor, unsigned newIndex)
{
    if (!processor || newIndex >= m_slots.size())
        return;
    const auto from = std::find_if(m_slots.begin(), m_slots.end(), [processor](const MixerChannelSlot& slot) {
        return slot.processor.get() == processor;
    });
    if (from == m_slots.end())
        return;
    MixerChannelSlot moved = std::move(*from);
    m_slots.erase(from);
    m_slots.insert(m_slots.begin() + newIndex, std::move(moved));
    publishSlots();
}

AudioEventProcessor* MixerChannel::slotProcessor(unsigned index) const
{
    return index < m_slots.size() ? m_slots[index].processor.get() : nullptr;
}

void MixerChannel::addInput(ChannelDelegate* route)
{
    if (!route)
        return;
    route->setRampFactor(m_rampFactor.load(std::memory_order_relaxed));
    m_routes.inputs.emplace_back(route);
    publishRoutes();
}

void MixerChannel::addInputs(const std::vector<ChannelDelegate*>& routes)
{
    const float rampFactor = m_rampFactor.load(std::memory_order_relaxed);
    bool added = false;
    for (ChannelDelegate* route : routes) {
        if (!route)
            continue;
        route->setRampFactor(rampFactor);
        m_routes.inputs.emplace_back(route);
        added = true;
    }
    if (added)
        publishRoutes();
}

void MixerChannel::removeInputs(const std::unordered_set<ChannelDelegate*>& routes)
{
    // As removeInput for each: the first entry of each route goes.
    std::unordered_set<ChannelDelegate*> taken;
    auto& inputs = m_routes.inputs;
    const auto kept =
        std::remove_if(inputs.begin(), inputs.end(), [&routes, &taken](const qel::refptr<ChannelDelegate>& r) {
            return routes.count(r.get()) > 0 && taken.insert(r.get()).second;
        });
    if (kept == inputs.end())
        return;
    inputs.erase(kept, inputs.end());
    publishRoutes();
}

void MixerChannel::removeInput(ChannelDelegate* route)
{
    auto& inputs = m_routes.inputs;
    const auto it = std::find(inputs.begin(), inputs.end(), route);
    if (it == inputs.end())
        return;
    inputs.erase(it);
    publishRoutes();
}

bool MixerChannel::hasInput(ChannelDelegate* route) const
{
    const auto& inputs = m_routes.inputs;
    return std::find(inputs.begin(), inputs.end(), route) != inputs.end();
}

float MixerChannel::takePeak(int index)
{
    if (index < 0 || index >= kStereo)
        return 0.0f;
    return m_peaks[index].exchange(0.0f, std::memory_order_relaxed);
}

void MixerChannel::requestAllNotesOff()
{
    m_allNotesOffRequested.store(true, std::memory_order_relaxed);
}

void MixerChannel::idle()
{
    for (const MixerChannelSlot& slot : m_slots)
        if (slot.processor)
            slot.processor->idle();
    m_publishedRoutes.reclaim();
    m_publishedSlots.reclaim();
}

void MixerChannel::requestPrepare()
{
    m_prepareRequested.store(true, std::memory_order_relaxed);
}

void MixerChannel::publishRoutes()
{
    publishCopy(m_publishedRoutes, m_routes);
}

void MixerChannel::publishSlots()
{
    publishCopy(m_publishedSlots, m_slots);
}

// -- Audio thread -----------------------------------------------------------------

bool MixerChannel::prepare(qvStreamInfo* info)
{
    m_prepareRequested.store(false, std::memory_order_relaxed);
    if (!info)
        return true;
    const int blockSize = std::max(info->blockSize(), 1);
    m_outputBuffer->setSize(blockSize);
    m_scratchBuffer->setSize(blockSize);

    // A ramp covers at most the whole remaining distance in one block.
    float rampFactor = kRampPerSecond / info->sampleRate();
    if (!(rampFactor * float(blockSize) <= 1.0f))
        rampFactor = 1.0f / float(blockSize);
    m_rampFactor.store(rampFactor, std::memory_order_relaxed);

    // A render that starts anew (a format change, a bounce) starts from the
    // gains as they are set: a ramp from what the last render left would
    // let a muted channel into its first blocks.
    m_publishedRoutes.adopt([](const Routes&) {});
    {
        PublishedCopy<Routes>::Walk walk(m_publishedRoutes);
        if (const Routes* routes = walk.list()) {
            if (routes->output) {
                routes->output->setRampFactor(rampFactor);
                routes->output->snapGains();
            }
            for (const auto& route : routes->inputs) {
                route->setRampFactor(rampFactor);
                route->snapGains();
            }
        }
    }
    // Every processor the slots had is prepared again (a format change, or
    // a bounce asking for fresh state); one first seen here only when it is
    // not prepared for this format yet.
    walkPublished(m_publishedSlots, [&](const MixerChannelSlot& slot) {
        if (!slot.processor)
            return;
        SlotState& state = m_slotStates[size_t(slot.id)];
        if (state.preparedSerial == slot.processorSerial)
            slot.processor->prepare(info);
        else
            prepareSlot(slot, state, info);
    });
    return true;
}

void MixerChannel::prepareIfRequested()
{
    if (m_prepareRequested.exchange(false, std::memory_order_relaxed) && m_conductor)
        prepare(m_conductor->getStreamInfo());
}

void MixerChannel::adoptBetweenBlocks()
{
    // A processor first seen in the new slots is prepared by the block that
    // first runs it (runSlots compares the serials).
    m_publishedRoutes.adopt([](const Routes&) {});
    m_publishedSlots.adopt([](const SlotRow&) {});
}

void MixerChannel::transportChanged(int flags, double delta)
{
    walkPublished(m_publishedSlots, [&](const MixerChannelSlot& slot) {
        if (slot.processor)
            slot.processor->transportChanged(flags, delta);
    });
}

void MixerChannel::process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames,
                           unsigned* silentFlags, int offset)
{
    if (frames <= 0 || frames > m_outputBuffer->capacityFrames())
        return;
    unsigned unusedFlags = 0;
    if (!silentFlags)
        silentFlags = &unusedFlags;
    m_outputBuffer->clear(frames);

    // The Out channel works in the device outputs, the others in their own
    // output buffer; a missing device channel gets the buffer's in its place,
    // so that every step below can count on two channels.
    float* working[kStereo];
    for (int c = 0; c < kStereo; ++c) {
        const bool device = m_type == MixerChannelType::Out && c < numOutputs && outputs && outputs[c];
        working[c] = device ? outputs[c] : m_outputBuffer->channel(c);
    }
    // An instrument makes its own sound; the others are silent while nothing
    // audible has reached them.
    unsigned localFlags = m_type == MixerChannelType::Instrument ? 0u : *silentFlags;

    mixInputs(working, frames, &localFlags);
    runSlots(numInputs, inputs, working, frames, &localFlags, offset);
    meter(working, frames, localFlags, silentFlags);
}

void MixerChannel::mixInputs(float** working, int frames, unsigned* localFlags)
{
    const bool silent = *localFlags & qelPlugin::InputSilent;
    m_publishedRoutes.adopt([](const Routes&) {});
    PublishedCopy<Routes>::Walk walk(m_publishedRoutes);
    if (const Routes* routes = walk.list()) {
        for (const auto& route : routes->inputs) {
            if (silent)
                route->snapGains();
            else
                route->mixInto(kStereo, working, frames);
        }
    }
    if (silent)
        *localFlags |= qelPlugin::OutputSilent;
}

void MixerChannel::runSlots(int numInputs, float** inputs, float** working, int frames, unsigned* localFlags,
                            int offset)
{
    float** scratch = m_scratchBuffer->channels();
    bool firstSlot = true;
    walkPublished(m_publishedSlots, [&](const MixerChannelSlot& slot) {
        const bool isFirst = std::exchange(firstSlot, false);
        SlotState& state = m_slotStates[size_t(slot.id)];
        const bool bypassChanges = slot.bypassRequested != state.bypassActive;
        float** out = slot.bypassRequested || state.bypassActive ? scratch : working;

        bool ran = false;
        if (AudioEventProcessor* processor = slot.processor.get()) {
            if (state.preparedSerial != slot.processorSerial && m_conductor)
                prepareSlot(slot, state, m_conductor->getStreamInfo());
            if (m_allNotesOffRequested.load(std::memory_order_relaxed)
                && m_allNotesOffRequested.exchange(false, std::memory_order_relaxed))
                processor->addMidiMessages(0, 1, &kAllNotesOff);

            // An instrument channel's first slot takes the device input: a
            // single input channel feeds both sides. Without one it gets no
            // input at all, never the buffer it writes: a processor that
            // monitors its input would add its own output to itself.
            float* mono[kStereo];
            float** in = working;
            int inCount = kStereo;
            bool run = true;
            if (isFirst && m_type == MixerChannelType::Instrument) {
                if (!inputs || numInputs == 0) {
                    in = nullptr;
                    inCount = 0;
                } else if (numInputs == 1) {
                    mono[0] = mono[1] = inputs[0];
                    in = mono;
                } else if (numInputs == 2) {
                    in = inputs;
                } else {
                    run = false;
                }
            }
            if (run) {
                processor->process(inCount, in, kStereo, out, frames, localFlags, offset);
                ran = true;
            }
        }
        // A slot whose processor did not run this block has nothing to blend:
        // its bypass simply takes effect.
        if (bypassChanges && ran)
            crossfadeBypass(working, frames, slot.bypassRequested);
        state.bypassActive = slot.bypassRequested;
    });
}

void MixerChannel::prepareSlot(const MixerChannelSlot& slot, SlotState& state, qvStreamInfo* info)
{
    if (!slot.processor->isPreparedFor(*info))
        slot.processor->prepare(info);
    state.preparedSerial = slot.processorSerial;
}

void MixerChannel::crossfadeBypass(float** working, int frames, bool bypassOn)
{
    // The block runs linearly from what was heard before the change to what
    // is heard after it, and ends in the working buffer, which the next slot
    // and the meter read. The processor's output is in the scratch buffer,
    // its input still in the working buffer.
    float** scratch = m_scratchBuffer->channels();
    const float step = 1.0f / float(frames);
    for (int c = 0; c < kStereo; ++c) {
        if (bypassOn) {
            crossfadeRamp(scratch[c], working[c], frames, 0.0f, step);
            std::copy(scratch[c], scratch[c] + frames, working[c]);
        } else {
            crossfadeRamp(working[c], scratch[c], frames, 0.0f, step);
        }
    }
}

void MixerChannel::meter(float** working, int frames, unsigned localFlags, unsigned* silentFlags)
{
    // Nothing reached the channel and no processor made a sound.
    if (localFlags & qelPlugin::OutputSilent)
        return;
    for (int c = 0; c < kStereo; ++c) {
        const float peak = blockPeak(working[c], frames);
        float held = m_peaks[c].load(std::memory_order_relaxed);
        while (peak > held && !m_peaks[c].compare_exchange_weak(held, peak, std::memory_order_relaxed))
            ;
        if (peak > AudibleLevel)
            *silentFlags &= ~unsigned(qelPlugin::InputSilent);
    }
}
