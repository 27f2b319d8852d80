#pragma once
// The envelopes of the instrument modules.
//
// EnvelopeParams is one envelope's settings, shared by every voice of a
// module: six stages (attack, first decay or "hold", decay to sustain,
// sustain, release, fast release) with normalised times, curves and levels,
// velocity and key scaling, tempo sync. EnvelopeGenerator is the per-voice
// envelope that plays them, one tick at a time at the owner's control rate
// (the synth modules tick once every 32 samples and give EnvelopeParams that
// rate as its sample rate).
//
// A segment moves `phase` from 1 to 0 over its duration d (in ticks); the
// output is always target + span x phase. phase' = multiplier x phase +
// increment is linear for a curve near 0.5, else exponential with the
// constants chosen so that phase lands on 0 after exactly d ticks.
//
// Threads: EnvelopeParams::setParameter runs on the control thread or, for
// assigned and modulated values, the audio thread; everything else on the
// audio thread. The settings are relaxed atomics and the change count is
// published with release after them: a generator that sees a new count
// (acquire) sees the settings written before it, and a later setting at
// worst one block early, which its own count then confirms. A generator
// notices changes only through update(), so it never works with half of its
// own coefficients. Nothing allocates.

#include "K7Engine/K7Relaxed.h"

#include <atomic>
#include <cstdint>

class EnvelopeParams
{
public:
    static constexpr int StageCount = 6;
    /// Stages, in order; Finished is the generator's state after them.
    enum Stage : int32_t { Attack = 0, Hold, Decay, Sustain, Release, FastRelease, Finished };
    /// Velocity curves ("Inverse|Linear|Normal|Squared|Cubed|dB").
    enum VelocityCurve : int32_t { Inverse = 0, Linear, Normal, Squared, Cubed, Decibels };
    /// setParameter indexes.
    enum Index {
        StartLevel = 0,
        AttackTime, AttackVelocity, AttackCurve, AttackLevel,
        HoldTime, HoldVelocity, HoldCurve, HoldLevel,
        DecayTime, DecayVelocity, DecayCurve,
        SustainLevel, SustainVelocity,
        ReleaseTime, ReleaseVelocity, ReleaseCurve,
        ReleaseKeyToTime, KeyToTime,
        VelocitySensitivity, VelocityCurveIndex, TempoSync,
        // 22 and 23 set nothing.
        FastReleaseTime = 24,
        IndexCount
    };

    struct StageSettings
    {
        /// Normalised time (the 100-second curve).
        K7Relaxed<float> time{0.0f};
        /// Added times the velocity offset (velocity - 1).
        K7Relaxed<float> velocityToTime{0.0f};
        /// 0.5 straight, 0 moves fast first, 1 slowly first.
        K7Relaxed<float> curve{0.0f};
        K7Relaxed<float> level{0.0f};
    };

    /// Stages {time, velocity to time, curve, level}: attack {0, 0, 0.5, 1},
    /// hold {0, 0, 0, 1}, decay {0.5, 0, 0, 0.5}, sustain {0, 0, 0, 0},
    /// release {0.1, 0, 0, 0}, fast release {0.05, 0, 0, 0}; sustain level
    /// 0 (owners set every parameter when they prepare), velocity depth
    /// -2.7631 (the curve "Normal"), 44.1 kHz ticks.
    EnvelopeParams();
    virtual ~EnvelopeParams();
    EnvelopeParams(const EnvelopeParams&) = delete;
    EnvelopeParams& operator=(const EnvelopeParams&) = delete;

    /// Stores one setting from a normalised value (limited to 0 ... 1; a NaN
    /// changes nothing); every call raises the change count, also for the
    /// indexes that set nothing.
    void setParameter(int index, float x);
    /// The rate at which the owner ticks its generators.
    void setSampleRate(float ticksPerSecond);
    /// Durations of a synced envelope are multiplied by this factor.
    void setTempoFactor(float factor);
    /// The next duration computed is at least this normalised time.
    void setMinimumTime(float x);

    int32_t changeCount() const { return m_changeCount.load(std::memory_order_acquire); }

    // Read by the generators.
    K7Relaxed<float> sampleRate{44100.0f};
    K7Relaxed<bool> tempoSync{false};
    K7Relaxed<float> tempoFactor{1.0f};
    StageSettings stages[StageCount];
    K7Relaxed<float> startLevel{0.0f};
    K7Relaxed<float> sustainLevel{0.0f};
    K7Relaxed<float> sustainVelocity{0.0f};
    K7Relaxed<float> keyToTime{0.0f};
    K7Relaxed<float> releaseKeyToTime{0.0f};
    /// ln of the level at the bottom of the velocity curve: -11.0524 s^2 for
    /// sensitivity s (-11.0524 = ln 10^-4.8, a 96 dB range).
    K7Relaxed<float> velocityDepth{-2.7631f};
    /// e^velocityDepth.
    K7Relaxed<float> velocityFloor{0.0631f};
    K7Relaxed<int32_t> velocityCurve{Normal};
    /// Taken (and cleared) by the next duration a generator computes.
    mutable K7Relaxed<float> minimumTime{0.0f};

private:
    void changed() { m_changeCount.fetch_add(1, std::memory_order_acq_rel); }

    std::atomic<int32_t> m_changeCount{1};
};

/// Per voice; plain data, kept inside a voice record.
struct EnvelopeGenerator
{
    /// Starts the envelope for a note of velocity 0 ... 1; keyPosition is
    /// the owner's key measure (octaves from middle C for the synths, in
    /// natural-log units; 0 without key scaling). Answers the first output.
    float trigger(const EnvelopeParams* settings, float velocity, float keyPosition);
    /// One step; answers the output.
    float tick();
    /// Note-off (fast false: the release stage) or a stolen voice's fade
    /// (fast true: the fast-release stage). A one-shot envelope ignores a
    /// normal release.
    void release(bool fast);
    /// Follows setting changes (cheap when the count did not move).
    void update();
    /// As update, also when the count did not move.
    void forceUpdate();
    /// Sustain and normal release are skipped (after trigger, which clears it).
    void setOneShot() { oneShot = true; }
    bool isFinished() const { return stage > EnvelopeParams::FastRelease; }
    /// Finished, output 0.
    void reset();
    void enterStage(int s);
    float output() const { return target + span * phase; }

    /// Additions to the normalised stage times, written by the owner's
    /// modulation (cleared by the owner before trigger).
    float stageTimeOffset[EnvelopeParams::StageCount] = {};
    /// 1 after trigger, 0 once a release stage starts.
    float gate = 0.0f;
    /// 1 at the start of a segment, falling each tick; below 0 it ends.
    float phase = 1.0f;
    float multiplier = 1.0f;
    float increment = 0.0f;
    /// The level at the end of the segment.
    float target = 0.0f;
    /// The segment's start level minus target.
    float span = 0.0f;
    /// Level factor from the velocity and the velocity curve.
    float velocityLevel = 0.0f;
    /// e^(key scaling x key position).
    float timeScale = 0.0f;
    /// velocity - 1 (-1 ... 0).
    float velocityOffset = 0.0f;
    float keyPosition = 0.0f;
    bool oneShot = false;
    int32_t stage = EnvelopeParams::Finished;
    const EnvelopeParams* params = nullptr;
    int32_t seenChangeCount = 0;

private:
    /// Ticks of stage s (before the "at least" rules).
    float duration(int s);
    /// The target of stage 0, 1 or 2 (levels, or the sustain level).
    float stageTarget(int s) const;
    void setSegment(float ticks, float curve);
    /// The running segment of stage s with its duration (at least a tick)
    /// and curve as the settings give them now.
    void retime(int s);
};
