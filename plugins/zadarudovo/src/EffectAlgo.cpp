/*
 * Derives the rate-dependent values from the stream and decides at each block start whether to
 * render. Values for 44.1 kHz hold until prepare accepts a stream; beginBlock then counts down the
 * tail length set there.
 */
#include "EffectAlgo.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvStreamInfo.h"

#include <cmath>

namespace {

constexpr float kDefaultRate = 44100.0f;
// A parameter ramp covers 32/rate of its remaining distance per sample: a
// time constant of 1/32 s, quick enough to follow a fader, slow enough not
// to click.
constexpr float kRampRate = 32.0f;
constexpr float kTailSeconds = 0.2f;

} // namespace

bool usableSampleRate(float rate)
{
    return rate > 0.0f && std::isfinite(rate);
}

EffectAlgo::EffectAlgo(qvStreamInfo* info)
    : tailLength(int32_t(kDefaultRate * kTailSeconds)), smoothingCoefficient(kRampRate / kDefaultRate),
      sampleRate(kDefaultRate), inverseRate(1.0f / kDefaultRate)
{
    EffectAlgo::prepare(info);
}

EffectAlgo::~EffectAlgo() = default;

bool EffectAlgo::prepare(qvStreamInfo* info)
{
    // Cleared before the check, so even a refused stream ends a running tail.
    tailCounter = 0;
    if (!info || !usableSampleRate(info->getSampleRate()))
        return false;
    sampleRate = info->getSampleRate();
    inverseRate = 1.0f / sampleRate;
    smoothingCoefficient = kRampRate * inverseRate;
    const int block = info->getBlockSize();
    // At 44.1 kHz a block of 2048 gives about 1.49, so the coefficient becomes 1/2048.
    if (block > 0 && smoothingCoefficient * float(block) > 1.0f)
        smoothingCoefficient = 1.0f / float(block);
    tailLength = int32_t(sampleRate * kTailSeconds);
    streamInfo = info;
    return true;
}

EffectAlgo::Block EffectAlgo::beginBlock(unsigned& flags, int frames)
{
    if (flags & qelPlugin::InputSilent) {
        // The counter may end below zero: 8820 tail frames in blocks of 512 render 18 silent-input
        // blocks, leaving -396, and the next one answers Silent.
        if (tailCounter <= 0) {
            flags |= qelPlugin::OutputSilent;
            return Block::Silent;
        }
        tailCounter -= frames;
    } else {
        tailCounter = tailLength;
    }
    flags &= ~unsigned(qelPlugin::OutputSilent);
    return Block::Render;
}
