#pragma once
// What the two test instruments share: the level state "<name>/Level" (so
// "DSP/Level" below the usual node "DSP"), a normalised 0..1 gain the voice
// is multiplied by, and the operations they ignore.
//
// Threads: construction and stateChanged on the GUI thread, the rest on the
// audio thread. The level crosses as a relaxed atomic read once per block:
// a change is heard from the next block, and no other data goes with it.

#include "vexaDSPAPI/vexaDSP.h"

#include <atomic>

class MockvoiceDSP : public vexaDSP
{
public:
    /// Logs `constructorName` (the test instruments announce themselves),
    /// then creates the level state, or takes the value it already has.
    MockvoiceDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                 qvStreamInfo* info, const char* constructorName);

    void streamInfoChanged(int flags, double value) override;
    bool midi(const unsigned char* message) override;
    /// The patch state stays as it is: the test instruments have no patches.
    void setPatch(const QString& patch) override;
    /// GUI thread: the level state.
    void stateChanged(Property* property) override;

protected:
    /// Audio thread.
    float level() const { return m_level.load(std::memory_order_relaxed); }

private:
    qel::refptr<Property> m_levelState;
    std::atomic<float> m_level{1.0f};
};
