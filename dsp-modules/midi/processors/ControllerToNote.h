#pragma once
// "ControllerToNote": plays notes when the sustain, sostenuto or soft pedal
// or a chosen controller crosses the middle of its range, and from a
// trigger button: the pedal and release noises of sampled pianos. A pedal
// going down plays its down note (ending its up note); going up it plays
// its up note, once, and ends the down note. The faster the pedal moves,
// the louder the note.
//
// Every controller message passes on as it came. A change of any setting
// but the trigger ends every note of the nested parts (all notes off) at
// the next block.
//
// Threads: MIDI and blocks on the audio thread, which owns the settings.

#include "K7Midi/K7MidiPart.h"

#include <cstdint>

class ControllerToNote : public K7MidiPart
{
public:
    enum Parameter { SusDown, SusUp, SostDown, SostUp, SoftDown, SoftUp, UserCC, UserDown, UserUp, UserTrigger,
                     ParameterCount };
    /// A note setting of -1: none.
    static constexpr int NoNote = -1;

    ControllerToNote(qel::INode* parent, qvStreamInfo* info);
    ~ControllerToNote() override;

protected:
    void render(const K7MidiBlock& block) override;
    bool handleMidi(const uint8_t* event) override;
    void applyParameter(int index, float value) override;
    void onPrepare() override;

private:
    /// The pedals and the user controller, in this order.
    enum Source { Sustain, Sostenuto, Soft, User, Sources };
    struct ControllerMemory
    {
        int lastValue = 0;
        int64_t time = 0;
    };

    void sendNote(int key, int velocity, bool oneShot);
    void endNote(int key);

    int m_values[ParameterCount] = {};
    ControllerMemory m_memory[Sources];
    int64_t m_counter = 0;
    int m_lastTrigger = 0;
    bool m_changed = false;
    float m_sampleRate = 44100.0f;
};
