#pragma once
// The small base of the plug-in's own signal algorithms (the master
// limiter, the metronome's click): the stream's rate and what follows from
// it, and the tail rule of the process flags.
//
// One thread at a time: the owning DSP builds it on the GUI thread and then
// drives it only from the audio thread (prepare and the block processing).

#include <cstdint>

class qvStreamInfo;

class EffectAlgo
{
public:
    /// Rate 44.1 kHz until a usable stream arrives; then as prepare.
    explicit EffectAlgo(qvStreamInfo* info);
    virtual ~EffectAlgo();

    /// Takes the stream's rate and block size: the reciprocal rate, the
    /// smoothing coefficient (32 / rate, or 1 / block size where a ramp at
    /// 32 / rate would cross more than a whole block) and a tail of 0.2 s;
    /// keeps the stream for the block processing. The tail countdown
    /// restarts. False, changing nothing else, without a stream or with a
    /// rate that is not a positive finite number.
    virtual bool prepare(qvStreamInfo* info);

    /// What a block does after the tail rule.
    enum class Block { Render, Silent };
    /// The tail rule, at a block start: input flagged silent (bit 0) with
    /// the tail run out sets output silent (bit 1) and answers Silent;
    /// otherwise the countdown runs down by the block (silent input) or
    /// restarts (sound), bit 1 is cleared and the block renders.
    Block beginBlock(unsigned& flags, int frames);

    int32_t tailCounter = 0;
    int32_t tailLength;
    float smoothingCoefficient;
    float sampleRate;
    float inverseRate;
    /// Not owned: the stream the program drives the DSP with.
    qvStreamInfo* streamInfo = nullptr;
};

/// A rate the algorithms can work with: positive and finite.
bool usableSampleRate(float rate);
