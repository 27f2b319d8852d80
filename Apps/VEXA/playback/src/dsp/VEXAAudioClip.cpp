/*
 * Turns a range of clip beats into stereo frames for the instrument's DSP. renderContent cuts the
 * range to the audible part and converts it to frames, readSpan fills m_output from the source,
 * directly or by interpolation, and fade ramps the edges before the span is handed over. The
 * resampling buffers are sized from two sides with the same formula, resampleNeed: setAudioSource
 * does it for a new source, prepare for the adopted one when the stream format changes.
 */
#include "dsp/VEXAAudioClip.h"

#include "AudioPlayback/StretchableAudioSource.h"
#include "dsp/VEXAConductor.h"
#include "dsp/AudioEventProcessor.h"

#include "K7Engine/qvStreamInfo.h"
#include "vexaDSPAPI/vexaDSP.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

VEXAAudioClip::VEXAAudioClip(VEXAConductor* conductor) : VEXAMusicClip(conductor)
{
    setMute(true);
    // An empty set has no source, so a render that adopts it stops at the source test in
    // renderContent.
    publishCopy(m_resources, Resources());
}

VEXAAudioClip::~VEXAAudioClip()
{
    m_resources.clear();
}

void VEXAAudioClip::addMidiMessages(int, int, const qelMidiMessage*) {}

// The play-state machine calls this at a loop end or a stop; this clip holds no notes that would
// have to end there.
void VEXAAudioClip::silence(int) {}

void VEXAAudioClip::stopSounding() {}

bool VEXAAudioClip::acceptsProcessor(AudioEventProcessor* processor) const
{
    return processor != nullptr;
}

int VEXAAudioClip::resampleNeed(StretchableAudioSource* source, int blockSize, float engineRate)
{
    const double ratio = source && engineRate > 0.0f ? double(source->sampleRate()) / engineRate : 1.0;
    // Rounded, plus 2 because interpolation also reads the frame after the current one. A 44100 Hz
    // file in a 48000 Hz engine with 512-frame blocks needs 470 + 2 = 472 frames.
    return int(std::trunc(blockSize * ratio + 0.5)) + 2;
}

void VEXAAudioClip::setAudioSource(AudioSource* source)
{
    auto* stretchable = dynamic_cast<StretchableAudioSource*>(source);
    if (!stretchable)
        return;
    auto resources = std::make_unique<Resources>();
    resources->source = stretchable;
    const int blockSize = std::max(m_capacity.load(std::memory_order_relaxed),
                                   conductor()->getMaxBlockSize());
    // Before the first prepare the rate is 0 and the ratio counts as 1; prepare enlarges the
    // buffers of the set it adopts once it knows the rate.
    const int need = resampleNeed(stretchable, blockSize, m_engineRate.load(std::memory_order_relaxed));
    for (auto& channel : resources->resample)
        channel.assign(size_t(need), 0.0f);
    m_resources.publish(std::move(resources));
}

const VEXAAudioClip::Resources* VEXAAudioClip::adoptResources()
{
    m_resources.adopt([](const Resources&) {});
    return m_resources.audioList();
}

bool VEXAAudioClip::prepare(qvStreamInfo* info)
{
    const int blockSize = info->blockSize();
    // Buffers only grow, while m_capacity follows the current block size, so after a change to
    // smaller blocks the limit in renderContent is below the buffer size.
    for (auto& channel : m_output)
        if (int(channel.size()) < blockSize)
            channel.resize(size_t(blockSize), 0.0f);
    m_capacity.store(blockSize, std::memory_order_relaxed);
    m_engineRate.store(info->sampleRate(), std::memory_order_relaxed);
    if (const Resources* resources = adoptResources()) {
        if (resources->source) {
            const int need = resampleNeed(resources->source.get(), blockSize, info->sampleRate());
            for (auto& channel : resources->resample)
                if (int(channel.size()) < need)
                    channel.resize(size_t(need), 0.0f);
        }
    }
    return true;
}

void VEXAAudioClip::renderContent(double from, double to, double blockOffset)
{
    AudioEventProcessor* target = processor();
    if (!target)
        return;
    const Resources* resources = adoptResources();
    const double startBeat = getStartBeat();
    const double a1 = playStartBeat() - startBeat;
    const double a2 = playEndBeat() - startBeat;
    // Both ends are clamped into [from, to], so a range wholly outside the audible part gives s ==
    // e. An audible end before its start can give e < s, which the n <= 0 test below catches.
    const double s = std::max(from, std::min(to, a1));
    const double e = std::min(to, std::max(from, a2));
    if (s == e)
        return;

    const double sps = conductor()->getStreamInfo()->samplesPerBeat();
    // At 24000 samples per beat, with from 0, to 0.02, a1 0.005, start beat 2 and no block offset,
    // the span starts at output frame 120 and file position 48120 (in engine frames) and lasts 360
    // frames.
    const int outOffset = int(std::trunc((s - from + blockOffset) * sps + 0.5));
    // A content start far into a long song at a slow tempo lies beyond what
    // a frame count holds, so past any file: the span is silent.
    const double srcStart = std::trunc((s + startBeat) * sps + 0.5);
    const bool inAnyFile = std::abs(srcStart) < double(INT_MAX / 2);
    const int srcPos = inAnyFile ? int(srcStart) : 0;
    const int n = int(std::trunc((e - s) * sps + 0.5));
    const int capacity = m_capacity.load(std::memory_order_relaxed);
    // Before the first prepare there is no rate to play at.
    if (!(m_engineRate.load(std::memory_order_relaxed) > 0.0f) || outOffset + n > capacity || outOffset < 0
        || !resources || !resources->source || n <= 0)
        return;
    // An empty source hands nothing to the DSP, whereas a span that fails to read is still handed
    // over as zeros.
    if (resources->source->playbackLength() == 0)
        return;

    int rendered = 0;
    // When the position is out of range, srcPos is only a placeholder; the short circuit keeps it
    // from being read.
    const bool read = inAnyFile && readSpan(*resources, srcPos, n, outOffset, &rendered);
    if (!read)
        rendered = 0;
    // What the file did not fill is silent.
    std::fill(m_output[0].begin() + outOffset + rendered, m_output[0].begin() + outOffset + n, 0.0f);
    std::fill(m_output[1].begin() + outOffset + rendered, m_output[1].begin() + outOffset + n, 0.0f);
    // The exact comparisons work because clamping copies a1 or a2 unchanged into s or e. A file
    // that ends inside the span also gets a fade out, at its last rendered frame.
    if (read)
        fade(outOffset, rendered, s == a1, rendered < n || e == a2);

    float* channels[2] = {m_output[0].data() + outOffset, m_output[1].data() + outOffset};
    int flags = 0;
    if (vexaDSP* dsp = target->getDSP())
        dsp->addAudio(2, channels, n, &flags, outOffset);
}

bool VEXAAudioClip::readSpan(const Resources& resources, int srcPos, int n, int outOffset, int* rendered)
{
    StretchableAudioSource& source = *resources.source;
    const int len = source.playbackLength();
    const float engineRate = m_engineRate.load(std::memory_order_relaxed);
    float* left = m_output[0].data() + outOffset;
    float* right = m_output[1].data() + outOffset;

    if (float(source.sampleRate()) == engineRate) {
        const int count = std::min(len - srcPos, n);
        if (srcPos >= len || count < FadeFrames)
            return false;
        source.read(srcPos, count, left, right);
        *rendered = count;
        return true;
    }

    const double ratio = double(source.sampleRate()) / engineRate;
    // srcPos counts engine frames, x file frames. It is worked out anew for each span, so no
    // resampling phase has to be carried between blocks.
    const double x = srcPos * ratio;
    const int first = int(std::trunc(x));
    const int remaining = len - first;
    // File frames left, converted to engine frames: 100 left at ratio 0.91875 give 108.
    const int count = std::min(int(std::trunc(remaining / ratio)), n);
    if (first >= len || count < FadeFrames)
        return false;
    const int need = int(std::trunc(n * ratio + 0.5)) + 2;
    std::vector<float>* input = resources.resample;
    // A span the buffers cannot hold is silent rather than written past
    // their end.
    if (need > int(input[0].size()) || need > int(input[1].size()))
        return false;
    const int readable = std::clamp(std::min(need, remaining), 0, need);
    if (readable > 0)
        source.read(first, readable, input[0].data(), input[1].data());
    // Near the end of the file, interpolation may look past the last frame; zeros there replace
    // what an earlier span left in the buffer.
    std::fill(input[0].begin() + readable, input[0].begin() + need, 0.0f);
    std::fill(input[1].begin() + readable, input[1].begin() + need, 0.0f);
    // At ratio 0.91875, srcPos 1000 gives x = 918.75: reading starts at file frame 918, and the
    // first output is 0.25 of input frame 0 plus 0.75 of frame 1.
    double p = std::fmod(x, 1.0);
    for (int i = 0; i < count; ++i) {
        const int k = int(std::trunc(p));
        const float f = float(std::fmod(p, 1.0));
        left[i] = f * input[0][size_t(k) + 1] + (1.0f - f) * input[0][size_t(k)];
        right[i] = f * input[1][size_t(k) + 1] + (1.0f - f) * input[1][size_t(k)];
        p += ratio;
    }
    *rendered = count;
    return true;
}

void VEXAAudioClip::fade(int outOffset, int rendered, bool fadeIn, bool fadeOut)
{
    const int frames = std::min(rendered, FadeFrames);
    if (frames <= 0)
        return;
    float* channels[2] = {m_output[0].data() + outOffset, m_output[1].data() + outOffset};
    // Over 5 frames the gains are 0, 0.2, 0.4, 0.6 and 0.8, so the frame after the ramp is the
    // first at full level.
    if (fadeIn)
        for (float* channel : channels)
            for (int i = 0; i < frames; ++i)
                channel[i] *= float(i) / float(frames);
    if (fadeOut) {
        // Dividing by one less than the fade in does brings the last frame to exactly 0: 1, 0.75,
        // 0.5, 0.25, 0. The max avoids a division by zero for a single frame.
        const float steps = float(std::max(frames - 1, 1));
        for (float* channel : channels)
            for (int j = 0; j < frames; ++j)
                channel[rendered - frames + j] *= 1.0f - float(j) / steps;
    }
}
