#pragma once
// The metronome ("Metronome"), the instrument of the program's fixed
// metronome channel: MetronomeAlgo's click with its settings as states. The
// song arranger switches it through "On".
//
// States, in this order, all kept in sessions: "On" (on/off, off), "Level"
// (0.5), "Decay" (0.5), "Pitch" (0.5), "AccentPitch" (0.5), "Accent" (0.2),
// the last five normalised floats shown in percent.
//
// Threads. stateChanged (GUI) posts the normalised values to the audio
// thread through a ParameterInbox; the audio thread applies what was posted
// at its next block start, and prepare applies every value again for the
// new rate: the audio thread never reads a state.

#include "MetronomeAlgo.h"
#include "ParameterInbox.h"
#include "ZadarudovoDSP.h"

class MetronomeVexaDSP : public ZadarudovoDSP
{
public:
    MetronomeVexaDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                     qvStreamInfo* info);
    ~MetronomeVexaDSP() override;

    void stateChanged(Property* property) override;

protected:
    bool prepareStream(qvStreamInfo* info) override;
    void render(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    enum Parameter { On = 0, Level, Decay, Pitch, AccentPitch, Accent, ParameterCount };

    /// Audio thread: the posted values into the click.
    void apply(const float (&values)[ParameterCount]);

    MetronomeAlgo m_algo;
    ParameterInbox<ParameterCount> m_inbox;
    qel::refptr<Property> m_states[ParameterCount];
};
