#pragma once
// The engine's arpeggiator, as far as the render loop and the globals meet
// it: its seventeen settings, its step table, transport changes and the
// events it asks the engine to play at given frames. It generates no notes
// yet: the only events it hands out are those queued with queueEvent.
//
// Audio thread only.

#include <cstdint>

class QVPlexaArpeggiator
{
public:
    static constexpr int SettingCount = 17;
    static constexpr int StepCount = 16;
    static constexpr int StepFields = 5;
    static constexpr int EventCapacity = 32;

    /// Setting `index` (global parameter 17 + index) to the normalised value.
    void setParameter(int index, float value);
    float parameter(int index) const;
    /// Field `field` of step `step` (0..15, 0..4), as the engine derives it.
    void setStep(int step, int field, float value);
    float step(int step, int field) const;

    void setSampleRate(float rate, int maxBlockSize);
    /// Transport flags (bit 0 playing), tempo and position in beats.
    void setTransport(uint32_t flags, double tempo, double position);

    /// Queues `message` to be handed out `frames` frames after the start of
    /// the next nextEvent call; false when the queue is full.
    bool queueEvent(const uint8_t message[3], int frames);
    /// Frames the engine renders before the next event (`frames` when none
    /// falls inside them); when the answer is smaller, `message` is the event
    /// to apply after those frames. The arpeggiator's time moves on by the
    /// answer.
    int nextEvent(int frames, uint8_t message[3]);
    /// Whether it takes a message the player sent (and plays it itself);
    /// so far it takes none.
    bool takes(const uint8_t* message) const
    {
        (void)message;
        return false;
    }
    /// Whether it holds the notes itself, so that the sustain pedal leaves
    /// them alone; so far never.
    bool holdsNotes() const { return false; }
    /// Whether it has events to come (an idle engine with a running
    /// arpeggiator keeps rendering).
    bool running() const { return m_count > 0; }

private:
    struct Event
    {
        int frame;
        uint8_t message[3];
    };

    float m_settings[SettingCount] = {};
    float m_steps[StepCount][StepFields] = {};
    Event m_events[EventCapacity] = {};
    int m_count = 0;
};
