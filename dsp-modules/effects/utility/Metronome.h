#pragma once
// "Metronome": tempo-synchronous clicks. Each click is a square wave that
// changes sign every P = rate / Pitch frames and decays exponentially. The downbeat is
// accented (louder, and higher by Accent Pitch). In even signatures the
// clicks fall on the beats; in odd ones (7/8) on every half-beat. The clicks
// go into the module's outputs or, with an output bus, into that bus of the
// engine. Switching it on or off tells the engine instance ('play'), so that
// the transport can follow.
//
// Threads: setParameter on the control thread; prepare and process on the
// audio thread (the 'play' message is sent from there, at the start of the
// block after the change).

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Dsp/DecayingSquare.h"

class K7StreamManager;

class Metronome : public K7Effect
{
public:
    enum Parameter { On = 0, Level, Decay, Pitch, Accent, AccentPitch, OutputBus, ParameterCount };

    Metronome(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Metronome() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// Tests: the beat period and the accent period in frames.
    float period() const { return m_period.get(); }
    float accentPeriod() const { return m_accentPeriod.get(); }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    void render(float* left, float* right, int frames);

    K7Relaxed<bool> m_on{false};
    bool m_reportedOn = false;
    K7Relaxed<float> m_amplitude{0.0f};
    K7Relaxed<float> m_decay{0.0f};
    K7Relaxed<float> m_period{1.0f};
    K7Relaxed<float> m_accentPeriod{1.0f};
    K7Relaxed<float> m_accent{0.0f};
    K7Relaxed<int> m_bus{0};
    // The running click.
    DecayingSquare m_click;

    K7StreamManager* m_streams = nullptr;
    qvDSP* m_instance = nullptr;
};
