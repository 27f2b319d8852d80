/*
 * Randomizes a run of the owner's parameters and keeps the results as snapshots in a ring for undo
 * and redo. A run starts from a base state, blends a random value into each parameter of an
 * enabled group, sets it through apply, and records the outcome. Repeated runs go back to the same
 * base until an edit from elsewhere calls clearFirstSnapshot. The applying thread's id tells the
 * model's own changes from such edits, and an edit counter catches those that land during a run.
 */
#include "randomizer/AbstractRandomizerModel.h"

#include "randomizer/RandomizerPausePoint.h"

#include "K7Midi/PatternRings.h"

#include "K7Base/k7Random.h"
#include "K7Engine/qvDSP.h"

#include <algorithm>
#include <cstring>

QEL_PAUSE_HOOK_DEFINE(RandomizerPausePoint);

// A snapshot is m_count floats followed by the extra bytes: 10 parameters and 4 extra bytes make
// 44. The later initialisers read m_count and m_snapshotBytes, so both must be declared before the
// members that use them.
AbstractRandomizerModel::AbstractRandomizerModel(qvDSP& owner, int first, int count, int extraBytes)
    : m_owner(owner),
      m_first(first),
      m_count(std::max(count, 0)),
      m_snapshotBytes(int(sizeof(float)) * m_count + std::max(extraBytes, 0)),
      m_ring(std::make_unique<VariationRing>(HistoryDepth, m_snapshotBytes)),
      m_scratch(std::size_t(m_snapshotBytes)),
      m_base(std::size_t(m_snapshotBytes))
{
}

AbstractRandomizerModel::~AbstractRandomizerModel() = default;

void AbstractRandomizerModel::addGroup(const char* name, std::vector<std::pair<int, int>> ranges, bool enabled)
{
    Group g;
    g.name = name;
    g.id = int32_t(m_groups.size());
    g.enabled = enabled ? 1 : 0;
    m_groups.push_back(g);
    std::vector<Range> r;
    for (const auto& [from, to] : ranges)
        r.push_back({from, to});
    // Groups and ranges are parallel lists sharing one index, which is also the group's id; add to
    // both or neither. Both ends of a range are included.
    m_ranges.push_back(std::move(r));
}

// ---------------------------------------------------------------------------
// Snapshots

void AbstractRandomizerModel::capture(uint8_t* out) const
{
    for (int i = 0; i < m_count; ++i) {
        const float v = m_owner.getParameter(m_first + i);
        std::memcpy(out + sizeof(float) * std::size_t(i), &v, sizeof v);
    }
    captureExtra(out + sizeof(float) * std::size_t(m_count));
}

void AbstractRandomizerModel::restore(const uint8_t* in, bool everyValue)
{
    for (int i = 0; i < m_count; ++i) {
        float v = 0.0f;
        std::memcpy(&v, in + sizeof(float) * std::size_t(i), sizeof v);
        if (everyValue || v != m_owner.getParameter(m_first + i))
            apply(m_first + i, v);
    }
    // apply clears the mark each time it returns, so restoreExtra needs its own; otherwise changes
    // it causes would count as outside edits.
    m_applyingThread.store(std::this_thread::get_id());
    restoreExtra(in + sizeof(float) * std::size_t(m_count));
    m_applyingThread.store(std::thread::id{});
}

// Reads the state the run started from, not the live value; a parameter outside the model's range
// has no base and gives its live value.
float AbstractRandomizerModel::baseValue(int index) const
{
    const int i = index - m_first;
    if (i < 0 || i >= m_count)
        return m_owner.getParameter(index);
    float v = 0.0f;
    std::memcpy(&v, m_base.data() + sizeof(float) * std::size_t(i), sizeof v);
    return v;
}

void AbstractRandomizerModel::apply(int index, float value)
{
    // Setting the value may lead back to clearFirstSnapshot on this thread, which must then do
    // nothing.
    m_applyingThread.store(std::this_thread::get_id());
    RandomizerPause::pass(RandomizerPausePoint::SettingParameter, this);
    m_owner.setParameter(index, value);
    if (qvDSP_Parent* parent = m_owner.dspParent())
        parent->childParameterChanged(static_cast<qelPlugin::IDSPInterface*>(&m_owner), index, value);
    m_applyingThread.store(std::thread::id{});
}

void AbstractRandomizerModel::record()
{
    capture(m_scratch.data());
    m_ring->push(m_scratch.data());
    m_firstSnapshot = true;
}

void AbstractRandomizerModel::rebase()
{
    capture(m_scratch.data());
    m_ring->setBase(m_scratch.data());
}

// ---------------------------------------------------------------------------
// Randomising

void AbstractRandomizerModel::startRun()
{
    // Starting again from the base keeps repeated runs from drifting further away each time.
    // Without a valid base the present state becomes one.
    if (m_firstSnapshot && m_ring->copyBase(m_base.data())) {
        // Back to the base: only what the last result changed.
        restore(m_base.data(), false);
        return;
    }
    capture(m_base.data());
    m_ring->reset(m_base.data());
    // The base is pushed as well, so the state before the first result is a history entry that
    // undo can reach.
    m_ring->push(m_base.data());
    m_firstSnapshot = true;
}

bool AbstractRandomizerModel::randomizes(int index, float) const
{
    // One enabled group is enough: an index that also lies in a disabled group is still
    // randomized.
    for (std::size_t g = 0; g < m_groups.size(); ++g) {
        if (!m_groups[g].enabled)
            continue;
        for (const Range& r : m_ranges[g]) {
            if (index >= r.from && index <= r.to)
                return true;
        }
    }
    return false;
}

float AbstractRandomizerModel::shape(int, float r, float amount, float old)
{
    // A linear blend: r 0.8, amount 0.25 and old 0.4 give 0.2 + 0.3 = 0.5. Amount 0 keeps the old
    // value.
    return r * amount + old * (1.0f - amount);
}

void AbstractRandomizerModel::keepRun(uint32_t editsBefore)
{
    // Must come last, since record and step set the flag again and would hide an edit made on
    // another thread meanwhile.
    if (m_edits.load() != editsBefore)
        m_firstSnapshot = false;
}

void AbstractRandomizerModel::randomize()
{
    const uint32_t edits = m_edits.load();
    startRun();
    // Drawn once, so all parameters of a run share the same amount.
    const float amount = drawAmount();
    for (int i = m_first; i < m_first + m_count; ++i) {
        if (!randomizes(i, amount))
            continue;
        const float r = k7Random();
        apply(i, std::clamp(shape(i, r, amount, baseValue(i)), 0.0f, 1.0f));
    }
    if (recordsItsResults())
        record();
    keepRun(edits);
}

void AbstractRandomizerModel::step(bool forward)
{
    const uint32_t edits = m_edits.load();
    // At the end of the history nothing is restored, yet the flag is still set below.
    if (forward ? m_ring->forward(m_scratch.data()) : m_ring->back(m_scratch.data()))
        restore(m_scratch.data(), true);
    m_firstSnapshot = true;
    keepRun(edits);
}

void AbstractRandomizerModel::undo()
{
    step(false);
}

void AbstractRandomizerModel::redo()
{
    step(true);
}

void AbstractRandomizerModel::commitSnapshot() {}

bool AbstractRandomizerModel::canUndo() const
{
    return m_ring && m_ring->steps(false) > 0;
}

bool AbstractRandomizerModel::canRedo() const
{
    return m_ring && m_ring->steps(true) > 0;
}

void AbstractRandomizerModel::clearFirstSnapshot()
{
    if (m_applyingThread.load() == std::this_thread::get_id())
        return;
    // The flag ends the run for the next randomize; the counter tells a run still in progress,
    // through keepRun.
    m_firstSnapshot = false;
    m_edits.fetch_add(1);
}

// ---------------------------------------------------------------------------
// Groups

std::vector<AbstractRandomizerModel::Group> AbstractRandomizerModel::groups() const
{
    // Returns a copy; changes to it do not reach the model.
    return m_groups;
}

bool AbstractRandomizerModel::groupEnabled(int index) const
{
    return index >= 0 && index < int(m_groups.size()) && m_groups[std::size_t(index)].enabled != 0;
}

void AbstractRandomizerModel::setGroupState(int index, int state)
{
    if (index < 0 || index >= int(m_groups.size()))
        return;
    Group& g = m_groups[std::size_t(index)];
    switch (state) {
    case Disable: g.enabled = 0; break;
    case Enable: g.enabled = 1; break;
    case Toggle: g.enabled = g.enabled ? 0 : 1; break;
    default: break;
    }
}

void AbstractRandomizerModel::setAllGroups(bool enabled)
{
    for (Group& g : m_groups)
        g.enabled = enabled ? 1 : 0;
}
