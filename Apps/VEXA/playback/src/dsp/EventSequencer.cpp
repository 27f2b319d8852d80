#include "dsp/EventSequencer.h"

#include "dsp/VEXAConductor.h"

#include "K7Engine/qvStreamInfo.h"
#include "qelUtils/qelMidiMessage.h"
#include "vexaDSPAPI/vexaDSP.h"

#include <algorithm>
#include <cmath>

namespace {

// The most an event moves at full swing, in beats: just below 1/12, a third
// of a sixteenth note, in single precision as the timing has always used.
constexpr float kMaxSwingShift = 0.08333325f;

// Swing works within each half beat (an eighth note).
constexpr double kSwingPeriod = 0.5;

} // namespace

EventSequencer::EventSequencer(vexaDSP* dsp, VEXAConductor* conductor)
    : m_dsp(dsp), m_conductor(conductor), m_inputPointers(ReservedChannels, nullptr),
      m_outputPointers(ReservedChannels, nullptr)
{
    m_audioEvents.reserve(ReservedEvents);
    m_audioMessages.reserve(ReservedMessages);
}

EventSequencer::~EventSequencer() = default;

template <class List, class Append>
void EventSequencer::appendBounded(List& list, size_t limit, int count, Append&& append)
{
    int i = 0;
    for (; i < count && list.size() < limit; ++i)
        append(list, i);
    if (i < count)
        m_dropped.fetch_add(count - i, std::memory_order_relaxed);
}

void EventSequencer::addEvents(int count, const SequencerEvent* events)
{
    if (count <= 0 || !events)
        return;
    const auto append = [events](std::vector<SequencerEvent>& list, int i) { list.push_back(events[i]); };
    if (m_conductor->onAudioThread()) {
        appendBounded(m_audioEvents, ReservedEvents, count, append);
        return;
    }
    DoubleBuffer<SequencerEvent>::WriteGuard write(m_events);
    appendBounded(write.half(), InboxLimit, count, append);
}

void EventSequencer::addMidiMessages(int, int count, const qelMidiMessage* messages)
{
    if (count <= 0 || !messages)
        return;
    // A message that is no note, bend or controller takes no room.
    const auto append = [messages](std::vector<RawMidiMessage>& list, int i) {
        RawMidiMessage raw;
        if (raw.assign(messages[i]))
            list.push_back(raw);
    };
    if (m_conductor->onAudioThread()) {
        appendBounded(m_audioMessages, ReservedMessages, count, append);
        return;
    }
    DoubleBuffer<RawMidiMessage>::WriteGuard write(m_immediate);
    appendBounded(write.half(), InboxLimit, count, append);
}

int32_t EventSequencer::swingOffset(const SwingTiming& timing, int32_t frame)
{
    // The rounding to single precision is part of the timing: events land on
    // the same frames as they always have.
    const float phase = float(double(float(timing.sinceOrigin)) + frame * timing.beatsPerSample);
    const double x = std::fmod(double(phase), kSwingPeriod);
    const int quarter = int(4.0f * x);
    float shift = 0.0f;
    if (quarter == 0)
        shift = float(4.0f * x * kMaxSwingShift);
    else if (quarter == 1)
        shift = float((1.0f - 4.0f * (x - 0.25f)) * kMaxSwingShift);
    return int32_t(shift * timing.amount * timing.samplesPerBeat);
}

void EventSequencer::process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames,
                             unsigned* flags, int offset)
{
    qvStreamInfo& stream = *m_conductor->getStreamInfo();
    // Both inputs first, so that what a writer hands over together lands in
    // the same block.
    takeEvents();
    deliverImmediate();

    const double blockStart = stream.position();
    copyChannelPointers(numInputs, inputs, numOutputs, outputs);
    m_flags = flags;
    m_offset = offset;
    const SwingTiming swing{blockStart - stream.beatOrigin(), stream.beatsPerSample(), stream.samplesPerBeat(),
                            m_conductor->getSwing()};

    int done = 0;
    size_t delivered = 0;
    for (; delivered < m_pending.size(); ++delivered) {
        SequencerEvent& event = m_pending[delivered];
        if (event.offset == SequencerEvent::SwingOffset)
            event.offset = swingOffset(swing, event.frame);
        else if (event.offset == SequencerEvent::NoOffset)
            event.offset = 0;
        const int64_t due = int64_t(event.frame) + event.offset;
        if (due > frames)
            break;
        // A late event, or one a negative offset pulls before the current
        // point, is delivered at once.
        if (due > done) {
            renderSegment(int(due) - done, done);
            done = int(due);
        }
        m_dsp->midi(event.message());
    }
    m_pending.consume(delivered, frames);
    if (frames > done)
        renderSegment(frames - done, done);

    // The conductor advances the position for the whole block at its end.
    stream.setPosition(blockStart);
}

void EventSequencer::takeEvents()
{
    std::vector<SequencerEvent>& inbox = m_events.takeForConsuming();
    m_pending.append(inbox.data(), inbox.size());
    inbox.clear();
    m_pending.append(m_audioEvents.data(), m_audioEvents.size());
    m_audioEvents.clear();
    m_pending.sortArrivals();
}

void EventSequencer::deliverImmediate()
{
    std::vector<RawMidiMessage>& inbox = m_immediate.takeForConsuming();
    for (const RawMidiMessage& message : inbox)
        m_dsp->midi(message.bytes());
    inbox.clear();
    // By index, with a copy of each message: a DSP may add messages on the
    // audio thread while it receives one, and those go out in this pass.
    for (size_t i = 0; i < m_audioMessages.size(); ++i) {
        const RawMidiMessage message = m_audioMessages[i];
        m_dsp->midi(message.bytes());
    }
    m_audioMessages.clear();
}

void EventSequencer::copyChannelPointers(int numInputs, float** inputs, int numOutputs, float** outputs)
{
    m_numInputs = std::max(numInputs, 0);
    m_numOutputs = std::max(numOutputs, 0);
    if (size_t(m_numInputs) > m_inputPointers.size())
        m_inputPointers.resize(size_t(m_numInputs));
    if (size_t(m_numOutputs) > m_outputPointers.size())
        m_outputPointers.resize(size_t(m_numOutputs));
    std::fill(m_inputPointers.begin(), m_inputPointers.end(), nullptr);
    std::fill(m_outputPointers.begin(), m_outputPointers.end(), nullptr);
    if (inputs)
        std::copy(inputs, inputs + m_numInputs, m_inputPointers.begin());
    if (outputs)
        std::copy(outputs, outputs + m_numOutputs, m_outputPointers.begin());
}

void EventSequencer::renderSegment(int frames, int firstFrame)
{
    if (!m_dsp->enabled())
        return;
    m_dsp->process(m_numInputs, m_inputPointers.data(), m_numOutputs, m_outputPointers.data(), frames, m_flags,
                   m_offset + firstFrame);
    for (int i = 0; i < m_numInputs; ++i)
        if (m_inputPointers[size_t(i)])
            m_inputPointers[size_t(i)] += frames;
    for (int i = 0; i < m_numOutputs; ++i)
        if (m_outputPointers[size_t(i)])
            m_outputPointers[size_t(i)] += frames;
    // The DSP sees the start of each segment as the current position.
    m_conductor->getStreamInfo()->advance(frames);
}
