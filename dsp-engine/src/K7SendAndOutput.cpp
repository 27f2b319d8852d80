/*
 * Mixes rendered buffers into the send buses and one output, with gains that glide from block to
 * block. The setters store settings and recompute target gains; process() moves the current gains
 * towards those targets and adds the audio to its destinations. A bus change also raises a request
 * counter, which makes process() jump to the new output gains instead of gliding. prepare() has to
 * supply the stream manager and the output flag before process() can mix.
 */
#include "K7Engine/K7SendAndOutput.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7StreamManager.h"

#include "K7Base/k7Mix.h"

#include "qelBase/Clamp.h"

#include <algorithm>
#include <cmath>

namespace {

// Gain of engine channel c: L, R, Ls, Rs, C, LFE, then two extra channels.
constexpr int kChannelGain[K7Surround::MaxChannels] = {
    K7SendAndOutput::Left,   K7SendAndOutput::Right,  K7SendAndOutput::Left,
    K7SendAndOutput::Right,  K7SendAndOutput::Centre, K7SendAndOutput::Centre,
    K7SendAndOutput::Left,   K7SendAndOutput::Right};

} // namespace

K7SendAndOutput::K7SendAndOutput()
{
    updateSendTargets();
    updateOutputTargets();
    for (int i = 0; i < 3; ++i)
        m_outputCurrent[i] = m_outputTarget[i].get();
}

void K7SendAndOutput::prepare(K7StreamManager* streamManager, float rampFactor, int32_t* outputUsed)
{
    m_streams = streamManager;
    m_outputUsed = outputUsed;
    // A factor that is zero, negative or not finite becomes 1, which rampStep() then caps at 1 /
    // frames, so gains arrive within a single block.
    m_rampFactor = rampFactor > 0.0f && std::isfinite(rampFactor) ? rampFactor : 1.0f;
    m_masterRendered = streamManager && streamManager->masterRendered();
    // The output gain depends on m_masterRendered, so the targets are recomputed before the
    // current gains copy them.
    updateSendTargets();
    updateOutputTargets();
    for (int i = 0; i < 3; ++i)
        m_outputCurrent[i] = m_outputTarget[i].get();
    for (int s = 0; s < Sends; ++s)
        m_sendCurrent[s] = m_sendTarget[s].get();
    // The copies above already cover any pending jump.
    m_jumpsDone = m_jumpRequests;
}

void K7SendAndOutput::setParameter(int index, float value)
{
    if (index < 0 || index >= ParameterCount || std::isnan(value))
        return;
    const bool on = value >= 0.5f;
    switch (index) {
    case Level:
        m_level = std::max(0.0f, value);
        break;
    case Pan:
        m_pan = qel::clamp01(value);
        break;
    case OutputBus:
        if (m_outputFixed)
            return;
        m_busStep = k7types::patchOutputBus.toStep(qel::clamp01(value));
        updateOutputTargets();
        // The targets are written before the count goes up; in the other order process() could
        // jump to the old gains and then glide.
        m_jumpRequests = m_jumpRequests + 1;
        return;
    case SendsEnabled:
        m_sendsEnabled = on;
        break;
    case OutputsEnabled:
        m_outputsEnabled = on;
        break;
    case PartLevelGain:
        m_partGain = std::max(0.0f, value);
        break;
    case MasterGain:
        m_masterGain = std::max(0.0f, value);
        break;
    default: {
        // Sends take three parameters each, counted from Send1On: an offset of 4 gives m_send[1]
        // and, with remainder 1, its pre switch.
        SendSettings& send = m_send[(index - Send1On) / 3];
        switch ((index - Send1On) % 3) {
        case 0:
            send.on = on;
            break;
        case 1:
            send.pre = on;
            break;
        default:
            send.level = std::max(0.0f, value);
            break;
        }
        break;
    }
    }
    // Post-fader sends follow the level and the part gain as well as their
    // own settings.
    updateSendTargets();
    updateOutputTargets();
}

void K7SendAndOutput::fixOutputToMain()
{
    m_outputFixed = true;
    m_busStep = 0;
    updateOutputTargets();
    m_jumpRequests = m_jumpRequests + 1;
}

void K7SendAndOutput::updateSendTargets()
{
    const bool part = isPart();
    for (int s = 0; s < Sends; ++s) {
        const SendSettings& send = m_send[s];
        float gain = 0.0f;
        if (send.on && m_sendsEnabled) {
            gain = send.level;
            // A pre-fader send skips the level but not the part gain. In a part with send level
            // 0.8, level 0.5 and part gain 0.5, the gain is 0.4 pre-fader and 0.2 post-fader.
            if (!send.pre)
                gain *= m_level;
            if (part)
                gain *= m_partGain;
        }
        m_sendTarget[s] = gain;
    }
}

void K7SendAndOutput::updateOutputTargets()
{
    const int step = m_busStep;
    const float level = m_level;
    float f;
    if (!m_outputsEnabled)
        f = 0.0f;
    else if (step == 0)
        f = level;
    else if (step == 1 && !isPart() && m_masterRendered)
        f = level; // the "Master" aux-effect patch applies the master gain
    else if (step == 1 && isPart())
        f = level * m_partGain;
    else
        f = level * m_masterGain * m_partGain;
    // Pan law: -3 dB at the centre relative to the sides, normalised so
    // that the centre gives f on both sides: 2 (sqrt 2 - 1) = 0.8284.
    const float p = m_pan;
    // At p = 0 the bulge is 0, so left gets 1.414 f and right gets 0. At p = 0.5 it is 0.2071, and
    // each side gets 1.4142 * 0.7071, which is f.
    const float bulge = 0.82842712f * (p - p * p);
    const float sqrt2 = 1.41421356f;
    m_outputTarget[Left] = f * sqrt2 * (bulge + 1.0f - p);
    m_outputTarget[Right] = f * sqrt2 * (bulge + p);
    m_outputTarget[Centre] = f;
}

// Returns the gain change per frame. With a factor of 1/256, a block of 64 frames covers a quarter
// of the distance, while a block of 512 uses 1/512 and just arrives.
float K7SendAndOutput::rampStep(float current, float target, int frames) const
{
    // Never past the target, also for a block longer than the prepared one.
    return (target - current) * std::min(m_rampFactor, 1.0f / float(frames));
}

float K7SendAndOutput::gainAfter(float current, float target, int frames) const
{
    if (current == target)
        return target;
    // This has to use the same step as mix(), or the next block would start at a different gain
    // from where this one ended. Shorter blocks cover only a share of what is left, so the snap is
    // what ends the approach.
    const float reached = current + rampStep(current, target, frames) * float(frames);
    return std::fabs(reached - target) < SnapDistance ? target : reached;
}

void K7SendAndOutput::mix(float* dst, const float* src, int frames, float current, float target) const
{
    if (current != target)
        mixAddRamp(dst, src, frames, current, rampStep(current, target, frames));
    else if (current != 0.0f)
        mixAdd(dst, src, frames, current);
}

void K7SendAndOutput::process(float** buffers, int frames, int offset, int channels,
                              float** outputBuffers)
{
    if (!m_streams || !buffers || frames <= 0 || channels <= 0)
        return;
    channels = std::min(channels, int(K7Surround::MaxChannels));
    // Read once, so a request that arrives during this block stays pending for the next one.
    const uint32_t jumps = m_jumpRequests;
    if (jumps != m_jumpsDone) {
        m_jumpsDone = jumps;
        for (int i = 0; i < 3; ++i)
            m_outputCurrent[i] = m_outputTarget[i].get();
    }

    // Snapping a gain that has nearly arrived lets mix() take its constant-gain path, or skip the
    // work when both values are zero.
    auto settle = [](float current, float target) {
        return std::fabs(target - current) < SnapDistance ? target : current;
    };

    for (int s = 0; s < Sends; ++s) {
        // Copied once, so the mix and the gain stored afterwards agree even if a setter changes
        // the target meanwhile.
        const float target = m_sendTarget[s];
        const float current = settle(m_sendCurrent[s], target);
        if (target == 0.0f && current == 0.0f) {
            m_sendCurrent[s] = 0.0f;
            continue;
        }
        if (float** bus = m_streams->bus(s, channels)) {
            for (int c = 0; c < channels; ++c) {
                if (bus[c] && buffers[c])
                    mix(bus[c] + offset, buffers[c] + offset, frames, current, target);
            }
        }
        // The gain moves on even when the bus was missing and nothing was mixed.
        m_sendCurrent[s] = gainAfter(current, target, frames);
    }

    float current[3];
    float target[3];
    for (int i = 0; i < 3; ++i) {
        target[i] = m_outputTarget[i];
        current[i] = settle(m_outputCurrent[i], target[i]);
    }
    // Stays null for step 0 outside a part: the output mix is then skipped, but the current gains
    // still advance at the end.
    float** destination = nullptr;
    const int step = m_busStep;
    if (step > 0) {
        destination = m_streams->outputBuffers(step - 1, channels);
    } else if (isPart()) {
        // A part on step 0 prefers the buffers passed by the caller and otherwise uses the same
        // stream output as step 1.
        destination = outputBuffers ? outputBuffers : m_streams->outputBuffers(0, channels);
        *m_outputUsed = 1;
    }
    // Both ends must be zero: a fade-out has a zero target but still has to be mixed until its
    // current gain lands.
    const bool silent = current[0] == 0.0f && current[1] == 0.0f && current[2] == 0.0f
                        && target[0] == 0.0f && target[1] == 0.0f && target[2] == 0.0f;
    if (destination && !silent) {
        for (int c = 0; c < channels; ++c) {
            const int g = kChannelGain[c];
            if (destination[c] && buffers[c])
                mix(destination[c] + offset, buffers[c] + offset, frames, current[g], target[g]);
        }
    }
    for (int i = 0; i < 3; ++i)
        m_outputCurrent[i] = gainAfter(current[i], target[i], frames);
}
