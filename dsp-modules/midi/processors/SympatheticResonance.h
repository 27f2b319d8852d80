#pragma once
// "SympatheticResonance": drives the sympathetic-resonance layer of a
// sampled piano (the parts nested under it). A new note makes the strings
// of the keys held down resonate where its harmonics meet theirs: each
// held key sounds at one of its own partials, at a gain set per interval
// between the new key and the held one. The new note itself does not
// sound in the layer.
//
// Threads: MIDI on the audio thread, which owns the settings.

#include "K7Midi/K7MidiPart.h"

#include "K7Engine/HeldNotes.h"

class SympatheticResonance : public K7MidiPart
{
public:
    enum Parameter { Minus24, Minus19, Minus12, Minus7, Minus5, Dummy, Plus5, Plus7, Plus12, Plus19,
                     ParameterCount };
    /// Intervals (new key - held key) with a gain: -24 .. +23.
    static constexpr int LowestInterval = -24;
    static constexpr int Intervals = 48;

    SympatheticResonance(qel::INode* parent, qvStreamInfo* info);
    ~SympatheticResonance() override;

    // Audio thread (tests).
    float intervalGain(int interval) const;

protected:
    bool handleMidi(const uint8_t* event) override;
    void applyParameter(int index, float value) override;
    void onPrepare() override;

private:
    float m_gain[Intervals] = {};
    HeldNotes m_held;
};
