#pragma once
// The metronome ("Metronome"), the instrument of the program's fixed
// metronome channel: MetronomeAlgo's click with its settings as states. The
// song arranger switches it through "On".
//
// States, in this order, all kept in sessions: "On" (on/off, off), "Level"
// (0.5), "Decay" (0.5), "Pitch" (0.5), "AccentPitch" (0.5), "Accent" (0.2),
// the last five normalised floats shown in percent.
//
// Threads. The values reach the audio thread as ParameterDSP hands them
// over: at the next block start, and all again after a prepare (for the new
// rate); the audio thread never reads a state.

#include "MetronomeAlgo.h"
#include "ParameterDSP.h"

namespace metronome {
enum Parameter { On = 0, Level, Decay, Pitch, AccentPitch, Accent, ParameterCount };
} // namespace metronome

class MetronomeVexaDSP : public ParameterDSP<metronome::ParameterCount>
{
public:
    MetronomeVexaDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                     qvStreamInfo* info);
    ~MetronomeVexaDSP() override;

    void stateChanged(Property* property) override;

protected:
    bool prepareStream(qvStreamInfo* info) override;
    void render(float** in, float** out, int frames, unsigned& flags, int offset) override;

    void apply(const float (&values)[metronome::ParameterCount]) override;

private:
    MetronomeAlgo m_algo;
};
