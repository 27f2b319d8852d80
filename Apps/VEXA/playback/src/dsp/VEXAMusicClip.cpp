/*
 * Splits a range of clip beats where the content loop wraps, ending the sounding notes between the
 * two parts, and hands a new processor to the audio thread through the conductor's queue.
 */
#include "dsp/VEXAMusicClip.h"

#include "dsp/VEXAConductor.h"
#include "dsp/AudioEventProcessor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

VEXAMusicClip::VEXAMusicClip(VEXAConductor* conductor) : VEXAClip(conductor) {}

VEXAMusicClip::~VEXAMusicClip() = default;

void VEXAMusicClip::renderRange(double from, double to, double blockOffset)
{
    VEXAClip::renderRange(from, to, blockOffset);
    if (mute()) {
        silence(0);
        return;
    }
    const double loop = length();
    // Negated so that a NaN length returns too; fmod by 0 would give NaN.
    if (!(loop > 0.0))
        return;
    // With loop 4, the range 7.5 to 8.5 gives local 3.5 and e 4.5: content 3.5 to 4 renders first,
    // then 0 to 0.5, half a beat later in the block.
    const double local = std::fmod(from, loop);
    const double e = local + (to - from);
    renderContent(local, std::min(e, loop), blockOffset);
    // Equality counts as a wrap: the next range then starts at local 0 and would not notice it.
    if (e >= loop)
        silence(frameOf(loop - local + blockOffset));
    if (e > loop)
        renderContent(0.0, e - loop, blockOffset + loop - local);
}

void VEXAMusicClip::setStartBeat(double beats)
{
    m_startBeat.store(beats, std::memory_order_relaxed);
}

void VEXAMusicClip::setEndBeat(double beats)
{
    m_endBeat.store(beats, std::memory_order_relaxed);
}

void VEXAMusicClip::setProcessor(AudioEventProcessor* processor)
{
    if (!acceptsProcessor(processor))
        return;
    // The swap leaves the previous processor in the holder, which the queue
    // keeps until a producer frees the closure: its last release never
    // happens on the audio thread.
    auto holder = std::make_shared<qel::refptr<AudioEventProcessor>>(processor);
    // Keeps the clip alive while the closure waits.
    qel::refptr<VEXAMusicClip> self(this);
    conductor()->postToAudioThread([self, holder] { std::swap(self->m_processor, *holder); });
}

void VEXAMusicClip::setProcessorNow(AudioEventProcessor* processor)
{
    if (acceptsProcessor(processor))
        m_processor = processor;
}

bool VEXAMusicClip::acceptsProcessor(AudioEventProcessor*) const
{
    return true;
}
