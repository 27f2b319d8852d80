/*
 * Plays a source at another speed with two read cursors: m_x carries on the sound already playing
 * while m_y fades in from another place in the source. readBlock drives everything: a jump in
 * position calls restart, render mixes one block, and the cursors are replanned when they reach
 * their end or the segment runs out of blocks. countBlocks splits a segment's output blocks into
 * phase A, planned as crossfades, and phase B, planned as plain copies. prepare has to run before
 * the first read, because it sizes the scratch buffers.
 */
#include "AudioPlayback/AudioTimeStretcher.h"

#include "AudioPlayback/CAudioSource.h"

#include "K7Engine/qvStreamInfo.h"

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace {
constexpr double kHalfPi = 1.57079632679489661923;
// Tables 0..4 fade out, 5..9 fade in; t and t + 5 belong together.
constexpr int kFirstFadeIn = 5;
// Frames of the shortest crossfade, and the largest block when R is not 1.
constexpr int kCrossfade = 1024;
} // namespace

AudioTimeStretcher::AudioTimeStretcher(CAudioSource* source) : ITimeStretcher(source)
{
    buildFadeTables();
}

AudioTimeStretcher::~AudioTimeStretcher() = default;

void AudioTimeStretcher::buildFadeTables()
{
    // One flat array with a row of 4096 gains per table, so table 5 begins at index 20480.
    m_fades.assign(size_t(kFadeTables) * kFadeLength, 0.0f);
    // Ramp lengths of tables 0..4 (and 5..9); beyond its ramp a fade-out
    // holds 0 and a fade-in 1.
    static const int kRamp[5] = {1024, 1024, 2048, 3072, 4096};
    for (int t = 0; t < 5; ++t) {
        float* out = &m_fades[size_t(t) * kFadeLength];
        float* in = &m_fades[size_t(t + kFirstFadeIn) * kFadeLength];
        const int ramp = kRamp[t];
        for (int i = 0; i < kFadeLength; ++i) {
            if (i >= ramp) {
                out[i] = 0.0f;
                in[i] = 1.0f;
                continue;
            }
            const double x = double(i) / ramp;
            // Halfway up the ramp both gains of a pair are 0.5 when linear, about 0.707 when equal
            // power and about 0.604 when blended. Linear pairs sum to 1; equal-power pairs have
            // squares that sum to 1.
            switch (t) {
            case 0: // linear
                out[i] = float(1 - x);
                in[i] = float(x);
                break;
            case 1: // half linear, half equal power
            case 2:
                out[i] = float((std::cos(x * kHalfPi) + 1 - x) / 2);
                in[i] = float((std::sin(x * kHalfPi) + x) / 2);
                break;
            default: // equal power
                out[i] = float(std::cos(x * kHalfPi));
                in[i] = float(std::sin(x * kHalfPi));
                break;
            }
        }
    }
}

float AudioTimeStretcher::fade(int table, int i) const
{
    // A table outside 0..9, such as the -1 of a Plain cursor, means no fade: full gain.
    if (table < 0 || table >= kFadeTables)
        return 1.0f;
    const bool fadeIn = table >= kFirstFadeIn;
    if (i < 0)
        return fadeIn ? 0.0f : 1.0f;
    if (i >= kFadeLength)
        return fadeIn ? 1.0f : 0.0f;
    return m_fades[size_t(table) * kFadeLength + size_t(i)];
}

void AudioTimeStretcher::setAnalysis(const AnalysisEntry* entries, int count)
{
    m_analysis = entries;
    m_analysisCount = entries ? std::max(count, 0) : 0;
}

void AudioTimeStretcher::setSamples(const float* interleaved)
{
    m_samples = interleaved;
}

void AudioTimeStretcher::setRatio(double ratio)
{
    // Zero, negative and NaN ratios are ignored, since lengths and positions are divided by the
    // ratio. Cursors already planned stay as they are; the new ratio counts from the next plan on.
    if (ratio > 0)
        m_ratio = ratio;
}

void AudioTimeStretcher::prepare(qvStreamInfo* info)
{
    // The block size given here is also the largest read that readBlock accepts, as render mixes
    // through these buffers without resizing them.
    const int block = std::max(info->blockSize(), 1);
    for (int c = 0; c < 2; ++c) {
        m_scratchA[c].assign(size_t(block), 0.0f);
        m_scratchB[c].assign(size_t(block), 0.0f);
    }
    m_replanTarget = -1.0;
    // A position no ordinary read asks for, so the next read goes through restart.
    m_nextPosition = -1;
}

void AudioTimeStretcher::setTempo(double) {}

bool AudioTimeStretcher::createTempFile(qelAudioFormatWriter*, double, const QString& path)
{
    qWarning("The onset stretcher renders no file (%s)", qUtf8Printable(path));
    return false;
}

int AudioTimeStretcher::sourceLength()
{
    return m_source ? m_source->length() : kLengthWithoutSource;
}

int AudioTimeStretcher::length()
{
    // The fraction is cut off: 49152 frames at ratio 1.5 make 32768.
    return int(sourceLength() / m_ratio);
}

int AudioTimeStretcher::read(int pos, int count, float* left, float* right)
{
    float* out[2] = {left, right};
    return readBlock(out, pos, count);
}

int AudioTimeStretcher::readBlock(float* out[2], int pos, int n)
{
    // Before prepare the scratch buffers are empty, so each read is refused here. A refused read
    // leaves the cursors and m_nextPosition alone, and the next read in sequence carries on
    // undisturbed.
    const bool fits = n > 0 && size_t(n) <= m_scratchA[0].size() && (m_ratio == 1.0 || n <= kCrossfade);
    if (!fits) {
        if (n > 0) {
            std::fill(out[0], out[0] + n, 0.0f);
            std::fill(out[1], out[1] + n, 0.0f);
        }
        return 0;
    }
    if (pos != m_nextPosition)
        restart(pos, n);
    render(out, n);
    m_nextPosition += n;
    // Each read uses up one block of the segment, phase A first. When both phases are spent,
    // nextSegment replaces the cursors, so they need no advancing.
    if (m_phaseA > 0)
        --m_phaseA;
    else if (m_phaseB > 0)
        --m_phaseB;
    if (m_phaseA <= 0 && m_phaseB <= 0) {
        nextSegment(n, m_nextPosition);
        return n;
    }
    // Both cursors move in step, which lets render use one fade index for the two of them.
    m_x.position += n;
    m_y.position += n;
    if (m_y.position >= m_y.end)
        planCrossfade(n, int(m_replanTarget));
    return n;
}

void AudioTimeStretcher::restart(int pos, int n)
{
    m_outputStart = int32_t(pos / m_ratio);
    m_nextPosition = pos;
    if (m_ratio != 1.0)
        m_sourceEnd = nextOnsetAfter(pos).position;
    else
        m_sourceEnd = m_source ? sourceLength() : pos + n;
    m_outputEnd = int32_t(m_sourceEnd / m_ratio);
    m_sourceStart = pos;
    countBlocks(n);
    m_x = {pos, pos + kCrossfade, pos, CursorMode::Plain, -1};
    m_y = {pos, pos + kCrossfade, pos, CursorMode::Idle, -1};
}

void AudioTimeStretcher::countBlocks(int n)
{
    // Adding n / 2 rounds to the nearest whole block: with n = 512, 1300 output frames give (256 +
    // 1300) / 512 = 3 blocks.
    m_blockCount = (n / 2 - m_outputStart + m_outputEnd) / n;
    // A segment under half a block long still gets one block.
    if (m_blockCount == 0) {
        m_phaseA = 1;
        m_phaseB = 0;
    } else if (m_ratio != 1.0) {
        // q is the number of blocks in a 1024-frame crossfade. Phase A takes whole groups of q and
        // leaves 1 to q blocks for phase B: with n = 512 and 7 blocks, q is 2, phase A gets 6 and
        // phase B gets 1.
        const int q = std::max(kCrossfade / n, 1);
        m_phaseA = ((m_blockCount - 1) / q) * q;
        m_phaseB = m_blockCount - m_phaseA;
    } else {
        m_phaseA = 0;
        m_phaseB = m_blockCount;
    }
}

void AudioTimeStretcher::nextSegment(int n, int target)
{
    const int32_t e = m_y.end;
    // m_y may end beyond the old segment end, so the onset search starts from whichever lies
    // further on.
    const int32_t x = std::max(m_sourceEnd, e);
    const int32_t p = m_ratio != 1.0 ? nextOnsetAfter(x).position : sourceLength();
    m_sourceStart = e;
    m_sourceEnd = p;
    m_outputStart = int32_t(e / m_ratio);
    m_outputEnd = int32_t(p / m_ratio);
    countBlocks(n);
    planCrossfade(n, target);
}

void AudioTimeStretcher::planCrossfade(int n, int target)
{
    if (m_phaseA > 0) {
        const int32_t span = m_phaseA * n;
        const int32_t e = m_y.end;
        // Exactly one shortest crossfade is left in phase A, so it uses the linear pair and takes
        // its start from the target instead of the period.
        if (span == kCrossfade) {
            m_x = {e, e + kCrossfade, e, CursorMode::FadeOut, 0};
            const int32_t s = target + int32_t(kCrossfade * m_ratio) - kCrossfade;
            m_y = {s, s + kCrossfade, s, CursorMode::FadeIn, kFirstFadeIn};
            return;
        }
        int period = 0, score = 0;
        analysisAt(e, &period, &score);
        // Longer, smoother fades where the sound repeats well and there is
        // room for them.
        int length = kCrossfade, outTable = 0;
        // outTable has to match length, because each table's ramp is that long: 4 goes with 4096,
        // 3 with 3072, 2 with 2048. With 50 blocks, a span of 5000 and a score of 15, the second
        // case is chosen.
        if (m_blockCount > 80 && span > 4096 && score < 10) {
            length = 4096;
            outTable = 4;
        } else if (m_blockCount > 40 && span > 3072 && score < 20) {
            length = 3072;
            outTable = 3;
        } else if (span > 2048 && score < 35) {
            length = 2048;
            outTable = 2;
        } else {
            outTable = score < 50 ? 1 : 0;
        }
        const int32_t d = int32_t((1 - m_ratio) * 2 * length);
        // Dividing by the period and multiplying back makes the jump a whole number of periods,
        // which keeps the incoming sound in step with the outgoing one. With a period of 200 and a
        // quotient of 3, m_y starts 600 frames before e.
        int32_t s = e - period * ((period / 2 + d / 2 - target + e) / period);
        if (s + 2 * length > m_sourceEnd)
            s = m_sourceEnd - 2 * length;
        // Checked last, so the segment start wins when the segment is too short for both limits.
        if (s < m_sourceStart)
            s = m_sourceStart;
        // m_x starts where the previous m_y ended, so the sound that was faded in continues
        // without a gap.
        m_x = {e, e + length, e, CursorMode::FadeOut, outTable};
        m_y = {s, s + length, s, CursorMode::FadeIn, outTable + kFirstFadeIn};
    } else if (m_phaseB > 0) {
        const int32_t e = m_y.end;
        m_x = {e, e + n, e, CursorMode::Plain, -1};
        m_y = {e, e + n, e, CursorMode::Idle, -1};
    }
}

AudioTimeStretcher::Onset AudioTimeStretcher::nextOnsetAfter(int pos)
{
    if (!m_analysis)
        return {0, 0};
    const int32_t limit = pos + kAnalysisBlock;
    const Onset fallback{m_source ? sourceLength() : m_analysisCount * kAnalysisBlock, 0};
    // The loop stops one entry early because it also looks at entry b + 1.
    for (int b = limit / kAnalysisBlock; b >= 0 && b <= m_analysisCount - 2; ++b) {
        const int32_t onset = b * kAnalysisBlock + m_analysis[b].offset;
        if (onset <= limit || m_analysis[b].strength <= 9)
            continue;
        // For example, strength 20 at frame 7644 followed by strength 50 at 8292 answers 8292, as
        // they are only 648 frames apart.
        const AnalysisEntry& next = m_analysis[b + 1];
        const int32_t nextOnset = (b + 1) * kAnalysisBlock + next.offset;
        // A stronger onset right behind the first one is the real one.
        if (next.strength > m_analysis[b].strength && nextOnset - onset < kAnalysisBlock)
            return {nextOnset, next.strength};
        return {onset, m_analysis[b].strength};
    }
    return fallback;
}

void AudioTimeStretcher::analysisAt(int pos, int* period, int* score) const
{
    if (!m_analysis || m_analysisCount == 0) {
        *period = 1000;
        *score = 0;
        return;
    }
    // Picks the nearest block start: position 3000 uses entry 1, 3100 uses entry 2. The period is
    // kept at 1 or more because planCrossfade divides by it.
    const int index = std::clamp((pos + 1024) / kAnalysisBlock, 0, m_analysisCount - 1);
    *period = std::max<int>(m_analysis[index].period, 1);
    *score = m_analysis[index].score;
}

void AudioTimeStretcher::render(float* out[2], int n)
{
    // Cursors with the same start read the same frames, so one copy is enough; an equal-power mix
    // of them would swell to about 1.41 times the level halfway through.
    if (m_x.mode != CursorMode::Plain && m_y.start != m_x.start) {
        readFrames(m_x.position, n, m_scratchA[0].data(), m_scratchA[1].data());
        readFrames(m_y.position, n, m_scratchB[0].data(), m_scratchB[1].data());
        for (int j = 0; j < n; ++j) {
            const int i = m_x.position - m_x.start + j;
            const float a = fade(m_x.table, i);
            const float b = fade(m_y.table, i);
            out[0][j] = a * m_scratchA[0][size_t(j)] + b * m_scratchB[0][size_t(j)];
            out[1][j] = a * m_scratchA[1][size_t(j)] + b * m_scratchB[1][size_t(j)];
        }
        return;
    }
    readFrames(m_x.position, n, out[0], out[1]);
}

void AudioTimeStretcher::readFrames(int pos, int n, float* left, float* right)
{
    std::fill(left, left + n, 0.0f);
    std::fill(right, right + n, 0.0f);
    // Frames before the start or past the end of the source are silent.
    const int first = std::max(pos, 0);
    // A read of 512 frames from -100 takes source frames 0 to 411 and puts them after 100 silent
    // ones.
    const int last = std::min(pos + n, sourceLength());
    if (last <= first)
        return;
    const int skip = first - pos;
    if (m_source) {
        m_source->read(first, last - first, left + skip, right + skip);
    } else if (m_samples) {
        for (int f = first; f < last; ++f) {
            left[f - pos] = m_samples[size_t(2 * f)];
            right[f - pos] = m_samples[size_t(2 * f + 1)];
        }
    }
}
