#pragma once
// The application's engine instance: a K7Instance that also lets the
// modules of its patches start and stop the song transport. A module sends
// "wish" (a float32: how many beats after the current position the next
// start should be) and then "play" (one byte: start when not 0, else stop);
// the instance hands both to its owner and forgets the wish.
//
// Threads: modules send the two messages while they process, so setData
// answers them on the audio thread too: the wish is a relaxed atomic, and
// the owner's setTransport runs on the sending thread and must neither
// block nor allocate. setOwner on the control thread while no audio runs.

#include "K7Instance/K7Instance.h"

#include <atomic>

class K7VexaInstance : public K7Instance
{
public:
    /// Whoever runs the transport (the MIDI processor that hosts the
    /// instance).
    class Owner
    {
    public:
        virtual ~Owner();
        virtual void setTransport(bool play, float wish) = 0;
    };

    /// No content manager of another's: the instance makes its own.
    explicit K7VexaInstance(qvStreamInfo* streamInfo, qel::INode* parent = nullptr,
                            const K7Clock* clock = nullptr);

    /// Not owned; null detaches.
    void setOwner(Owner* owner) { m_owner = owner; }
    Owner* owner() const { return m_owner; }
    float wish() const { return m_wish.load(std::memory_order_relaxed); }

    /// "wish" with exactly 4 bytes and "play" with exactly 1 byte (true);
    /// everything else, those two of another length included, as
    /// K7Instance::setData.
    bool setData(int id, const void* data, int length) override;

private:
    Owner* m_owner = nullptr;
    std::atomic<float> m_wish{0.0f};
};
