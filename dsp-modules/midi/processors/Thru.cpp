/*
 * Forwards every message and keeps one atomic count for the light. A message moves it from 0 to 1,
 * and each "CADs" poll moves it on until 30 is followed by 0.
 */
#include "processors/Thru.h"

#include "processors/MidiProcessing.h"

namespace {

const int32_t kThruLightDescription[5] = {0, 0, 1, 1, 3};

} // namespace

Thru::Thru(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info) {}

Thru::~Thru() = default;

const void* Thru::getData(int id, int& length)
{
    if (uint32_t(id) == qvFourCC("CADs")) {
        int32_t count = m_activity.load(std::memory_order_relaxed);
        // The caller gets a pointer, so the answer lives in a member; the next poll overwrites it.
        m_activityAnswer = count;
        if (count != 0) {
            // A message that arrives meanwhile wins: the poll then leaves it.
            const int32_t next = count + 1 > LightPolls ? 0 : count + 1;
            m_activity.compare_exchange_strong(count, next, std::memory_order_relaxed);
        }
        length = int(sizeof m_activityAnswer);
        return &m_activityAnswer;
    }
    if (uint32_t(id) == qvFourCC("CADi")) {
        length = int(sizeof kThruLightDescription);
        return kThruLightDescription;
    }
    return K7MidiPart::getData(id, length);
}

void Thru::onPrepare()
{
    m_activity.store(0, std::memory_order_relaxed);
}

bool Thru::handleMidi(const uint8_t* event)
{
    if (midibyte::kindOf(event) == midibyte::Controller && event[1] >= midibyte::AllSoundOff) {
        m_activity.store(0, std::memory_order_relaxed);
    } else {
        int32_t idle = 0;
        // Succeeds only from 0: a count already running is left to the polls.
        m_activity.compare_exchange_strong(idle, 1, std::memory_order_relaxed);
    }
    return send(event);
}
