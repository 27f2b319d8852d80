#pragma once
// What the two surround panners share: a rotation that can run on its own
// (Auto, free or locked to the song), and a gain matrix that is designed
// only once per update period of N frames (about 1.45 ms) and glided to in
// between, so no transcendental function runs per frame.
//
// Per frame: the update countdown falls; when it reaches 0 it restarts at N,
// the rotation phase (-1 .. 1) advances, new gain targets are designed and
// every gain gets a per-frame increment that reaches its target in N frames.
// Targets are approached only through those increments. In silence (after
// the tail) the phase still advances by the silent frames, and the first
// block after silence starts from the designed gains.
//
// Threads: setParameter, getParameterDescriptor on the control thread (they
// store values and the rotation increment only); the matrix is designed
// on the audio thread in process.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

class SurroundPanner : public K7Effect
{
public:
    static constexpr int MaxGains = 26;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    void streamInfoChanged(int flags, double value) override;
    /// Rate shows the note-value list while this instance's Sync is on.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    /// Tests: the current matrix gains and the update period.
    const float* gains() const { return m_gain; }
    int updatePeriod() const { return m_period; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

    /// The indices of the rotation controls in the module's table and the
    /// two faces of its Rate row.
    struct RotationControls
    {
        int rotate;
        int autoRotate;
        int sync;
        int rate;
        const ParameterDescriptor* syncedRate;
    };

    SurroundPanner(qel::INode* parent, qvStreamInfo* streamInfo, const RotationControls& controls,
                   int gainCount);

    /// The gain targets for a rotation of theta turns.
    virtual void designGains(float theta, float* targets) const = 0;
    /// Mixes frames frames, stepping every gain by its increment first in
    /// each frame. in and out hold the six 5.1 channels from the block's
    /// offset; all inputs of a frame are read before its outputs are written.
    virtual void mix(const float* const* in, float* const* out, int frames) = 0;

    /// -100 .. 100 of a bipolar percent value, 0 .. 100 of a percent one.
    static float biPercent(float x) { return 200.0f * x - 100.0f; }
    static float percent(float x) { return 100.0f * x; }

    float m_gain[MaxGains] = {};
    float m_step[MaxGains] = {};
    int m_gainCount;

private:
    void applyRate();
    float theta();
    void update();
    void designNow();

    RotationControls m_controls;
    K7Relaxed<double> m_twiceCycles{0.0};
    K7Relaxed<double> m_increment{0.0};
    double m_phase = 1.0;
    int m_period = 1;
    float m_periodReciprocal = 1.0f;
    int m_countdown = 1;
    bool m_reinitialise = false;
};
