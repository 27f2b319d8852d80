#pragma once
// "Thru": passes everything on and drives an activity light: the light
// comes on with any message and stays on for 30 polls after the last one
// (getData "CADs"); all sound off or a controller above it puts it out.
//
// Threads: MIDI on the audio thread; the control thread polls the light.

#include "K7Midi/K7MidiPart.h"

#include <atomic>
#include <cstdint>

class Thru : public K7MidiPart
{
public:
    /// Polls the light stays on for after a message.
    static constexpr int LightPolls = 30;

    Thru(qel::INode* parent, qvStreamInfo* info);
    ~Thru() override;

    /// "CADs": the activity count (int; 0 idle, else 1..30, advanced by
    /// each poll); "CADi": the light's description (five ints).
    const void* getData(int id, int& length) override;

protected:
    bool handleMidi(const uint8_t* event) override;
    void onPrepare() override;

private:
    std::atomic<int32_t> m_activity{0};
    int32_t m_activityAnswer = 0;
};
