/*
 * Carries main-thread changes to the engine at block boundaries and brings used swaps back to be
 * deleted. A command enters m_queue directly only while m_backlog is empty, which keeps the
 * posting order. drain empties the queue and then takes the group marks, while applied swaps
 * travel through m_returned to reclaim. m_posted and m_applied count the same commands, so they
 * can be compared to see whether the audio thread has caught up.
 */
#include "PlexaHandover.h"

#include "PlexaPausePoints.h"
#include "QVPlexa.h"

PlexaHandover::Swap::~Swap() = default;

PlexaHandover::PlexaHandover() = default;

PlexaHandover::~PlexaHandover()
{
    // No audio runs any more: what is still queued was never applied.
    while (auto command = m_queue.tryPop())
        delete command->swap;
    // Commands of the other kinds hold a null swap, which delete ignores.
    for (const Command& command : m_backlog)
        delete command.swap;
    reclaim();
}

void PlexaHandover::postParameter(int group, int index)
{
    Command command;
    command.kind = Command::Kind::Parameter;
    command.group = int16_t(group);
    command.index = int16_t(index);
    // With a backlog the push is not even tried, although the queue may have room again.
    if (!m_backlog.empty() || !m_queue.tryPush(command)) {
        // The audio thread re-reads the whole group; the raw value is
        // already stored. Behind a backlog the change must not overtake
        // the swaps waiting there, so it waits with them.
        if (m_backlog.empty())
            markGroup(group);
        else
            post(command);
        return;
    }
    // Counts the queued command only: post does its own counting, and a marked group is no
    // command, so drain does not add it to m_applied.
    ++m_posted;
}

void PlexaHandover::postMidi(const uint8_t message[3])
{
    Command command;
    command.kind = Command::Kind::Midi;
    command.midi[0] = message[0];
    command.midi[1] = message[1];
    command.midi[2] = message[2];
    post(command);
}

void PlexaHandover::postScaleTuning(int pitchClass, float cents)
{
    Command command;
    command.kind = Command::Kind::ScaleTuning;
    command.index = int16_t(pitchClass);
    command.value = cents;
    post(command);
}

void PlexaHandover::publish(std::unique_ptr<Swap> swap)
{
    if (!swap)
        return;
    Command command;
    command.kind = Command::Kind::Swap;
    // From here the raw pointer in the command owns the swap, until reclaim or the destructor
    // deletes it.
    command.swap = swap.release();
    ++m_swapsOut;
    post(command);
}

void PlexaHandover::post(const Command& command)
{
    ++m_posted;
    // Older commands move first; the new one may enter the queue only if that emptied the backlog.
    flushBacklog();
    if (m_backlog.empty() && m_queue.tryPush(command))
        return;
    m_backlog.push_back(command);
}

void PlexaHandover::flushBacklog()
{
    // The front is removed only after its push succeeded, so a full queue loses nothing.
    while (!m_backlog.empty() && m_queue.tryPush(m_backlog.front()))
        m_backlog.pop_front();
}

void PlexaHandover::reclaim()
{
    Swap* swap = m_returned.takeAll();
    while (swap) {
        // The link lives inside the swap, so it is read before the delete.
        Swap* next = swap->m_nextReturned;
        delete swap;
        --m_swapsOut;
        swap = next;
    }
}

void PlexaHandover::markGroup(int group)
{
    if (group < 0 || group >= GroupCount)
        return;
    // One bit per group in two words: group 68 is bit 4 of word 1.
    m_dirtyGroups[group / 64].fetch_or(uint64_t(1) << (group % 64), std::memory_order_release);
}

void PlexaHandover::drain(QVPlexa& engine)
{
    uint64_t applied = 0;
    while (auto command = m_queue.tryPop()) {
        switch (command->kind) {
        case Command::Kind::Parameter:
            engine.applyStoredParameter(command->group, command->index);
            break;
        case Command::Kind::Midi:
            engine.midi(command->midi, false);
            break;
        case Command::Kind::ScaleTuning:
            engine.setScaleTuning(command->index, command->value);
            break;
        case Command::Kind::Swap:
            command->swap->apply(engine);
            qel::PauseHook<PlexaPausePoint>::pass(PlexaPausePoint::SwapApplied, &engine);
            // The last the audio thread does with the swap: from here on the
            // main thread may free it and what it displaced.
            m_returned.push(command->swap);
            break;
        }
        ++applied;
    }
    for (int word = 0; word < 2; ++word) {
        // A cheap look that avoids the exchange when nothing is marked; a mark missed here stays
        // set for the next block.
        if (!m_dirtyGroups[word].load(std::memory_order_relaxed))
            continue;
        uint64_t groups = m_dirtyGroups[word].exchange(0, std::memory_order_acquire);
        // Shifts the taken marks down and stops once none are left, so bit 4 of word 1 gives 64 +
        // 4 = 68.
        for (int bit = 0; groups; ++bit, groups >>= 1) {
            if (groups & 1)
                engine.reapplyGroup(word * 64 + bit);
        }
    }
    if (applied)
        m_applied.fetch_add(applied, std::memory_order_release);
}

void PlexaHandover::requestPrepare(int group, int index)
{
    if (!m_prepareRequests.tryPush(ParameterRef{int16_t(group), int16_t(index)}))
        m_droppedRequests.fetch_add(1, std::memory_order_relaxed);
}
