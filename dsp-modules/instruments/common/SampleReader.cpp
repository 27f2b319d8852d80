/*
 * Walks a sample frame by frame and interpolates between the last two frames loaded. After start,
 * each read adds the step to the fraction and loads one frame per whole unit passed. A null data
 * pointer is the stopped state, entered at the end of an unlooped sample, and read then gives
 * silence.
 */
#include "SampleReader.h"

#include "K7Samples/Sample.h"

#include <algorithm>
#include <cmath>

void SampleReader::start(const Sample* sample, float semitones, float rateReciprocal)
{
    stop();
    if (!sample || !sample->data || sample->channels <= 0 || sample->frames <= 0)
        return;
    const bool floats = sample->bits == 32;
    if (!floats && sample->bits != 16)
        return;
    const int64_t bytesPerFrame = int64_t(sample->channels) * (floats ? 4 : 2);
    // Stereo 16-bit data takes 4 bytes per frame, so a block of 400 bytes yields at most 100
    // frames.
    const int32_t frames = int32_t(std::min<int64_t>(sample->frames, int64_t(sample->size) / bytesPerFrame));
    if (frames <= 0)
        return;
    data = sample->data;
    isFloat = floats;
    channels = sample->channels;
    end = frames;
    loopLength = 0;
    if (sample->loopEnd > 0 && sample->loopLength > 0) {
        end = std::min(sample->loopEnd, frames);
        // A loop no longer than its end keeps the jump back in read at frame 0 or later.
        loopLength = std::min(sample->loopLength, end);
    }
    // One before the first frame with a full fraction: the first read steps onto frame 0, and at
    // steps up to 1 it outputs exactly that frame.
    frame = -1;
    fraction = 1.0f;
    setStep(std::exp2(semitones / 12.0f) * sample->sampleRate * rateReciprocal);
    load(0);
    previousLeft = currentLeft;
    previousRight = currentRight;
}

void SampleReader::setStep(float newStep)
{
    // A NaN fails the comparison too and becomes 0, which holds the position.
    step = newStep > 0.0f ? std::min(newStep, MaxStep) : 0.0f;
}

void SampleReader::stop()
{
    data = nullptr;
    frame = 0;
    step = 0.0f;
    fraction = 0.0f;
    previousLeft = previousRight = currentLeft = currentRight = 0.0f;
}

void SampleReader::load(int32_t at)
{
    const int64_t i = int64_t(at) * channels;
    if (isFloat) {
        const float* p = static_cast<const float*>(data) + i;
        currentLeft = p[0];
        currentRight = channels == 2 ? p[1] : p[0];
    } else {
        const int16_t* p = static_cast<const int16_t*>(data) + i;
        constexpr float kScale = 1.0f / 32768.0f;
        currentLeft = float(p[0]) * kScale;
        currentRight = channels == 2 ? float(p[1]) * kScale : currentLeft;
    }
}

void SampleReader::read(float& left, float& right)
{
    if (!data) {
        left = right = 0.0f;
        return;
    }
    fraction += step;
    while (fraction >= 1.0f) {
        fraction -= 1.0f;
        if (++frame >= end) {
            if (loopLength <= 0) {
                stop();
                left = right = 0.0f;
                return;
            }
            // With end 100 and a loop of 40, frame 100 becomes 60, and the output interpolates
            // from frame 99 to 60.
            frame -= loopLength;
        }
        previousLeft = currentLeft;
        previousRight = currentRight;
        load(frame);
    }
    left = previousLeft + (currentLeft - previousLeft) * fraction;
    right = previousRight + (currentRight - previousRight) * fraction;
}
