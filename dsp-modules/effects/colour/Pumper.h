#pragma once
// "Pumper": the pumping of side-chain compression without a side chain. At
// every point of a note-value grid locked to the song (or on a manual
// trigger) the gain falls to a floor, holds, and recovers along a shaped
// release curve.
//
// The trigger clock keeps the song's time itself between transport
// changes, so that the grid holds whatever block sizes arrive.
//
// Silent input: the trigger clock and the envelope run on over the block,
// the outputs are left alone and flagged silent (a gain times silence is
// silence), so the grid stays in time through silence.
//
// Threads: setParameter and getData on the control thread; prepare, process
// and streamInfoChanged on the audio thread. Control-thread requests
// (recount the grid, a manual trigger) cross as flags the next block takes.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

class Pumper : public K7Effect
{
public:
    enum Parameter {
        Depth = 0,
        AttackTime,
        HoldTime,
        ReleaseTime,
        ReleaseShape,
        AutoOn,
        Shift,
        Speed,
        Trigger,
        ParameterCount
    };
    /// Data codes.
    enum DataCode {
        /// get: the change counter (int), which grows with every change of
        /// the curve's shape.
        ChangeCounter = 10,
        /// get: seconds since the last trigger (float).
        SinceTrigger = 11,
    };
    enum Stage { Attack = 0, Hold, Release, Done };

    Pumper(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Pumper() override;

    bool prepare(qvStreamInfo* info) override;
    /// A Manual Trigger value above 0 makes a trigger (each time it is
    /// written; prepare's re-application does not trigger).
    void setParameter(int index, float value) override;
    void streamInfoChanged(int flags, double value) override;
    const void* getData(int id, int& length) override;

    /// Samples to the next grid point from the stream's position, with the
    /// trigger offset; a grid point less than 0.01 beats behind counts as
    /// now. -1 without auto triggering.
    int samplesToGrid(double position) const;
    int countdown() const { return m_countdown; }
    float gain() const { return m_gain; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index, bool fromHost);
    void trigger();
    float shape();
    void advance();
    double releaseCurve(double x) const;
    double beatsPerSample() const;

    K7Relaxed<float> m_floorTarget{0.04f};
    K7Relaxed<double> m_attackRate{0.0}, m_holdRate{0.0}, m_releaseRate{0.0};
    K7Relaxed<double> m_releaseExponent{1.0};
    K7Relaxed<bool> m_auto{true};
    K7Relaxed<double> m_offsetMs{0.0};
    K7Relaxed<double> m_triggersPerBeat{1.0};
    K7Relaxed<bool> m_recount{false};
    K7Relaxed<bool> m_manual{false};
    K7Relaxed<int> m_changes{0};

    double m_samplesPerBeat = 22050.0;
    // The song position at the start of the block: taken from the stream
    // at prepare and when the transport starts, stops or jumps, counted on
    // by the module in between.
    double m_beat = 0.0;
    int m_countdown = 22050;
    Stage m_stage = Done;
    double m_position = 0.0;
    float m_span = 0.0f;
    float m_floor = 0.04f;
    float m_gain = 1.0f;
    double m_releaseStart = 0.0, m_releaseEnd = 0.0, m_releaseFraction = 0.0;
    float m_sinceTrigger = 0.0f;
    // What getData answers, copied on the control thread.
    K7Relaxed<float> m_sincePublished{0.0f};
    int m_changesOut = 0;
    float m_sinceOut = 0.0f;
};
