// The Sample element's voices: the set-up at note-on from the zone record
// and the sample block, and the render routines of the four source formats
// (16-bit, float, looped 16-bit, adaptive delta), mono and stereo. Audio
// thread.
//
// Every routine interpolates linearly: the voice keeps the current source
// sample (value) and the step to the next (delta); each frame outputs value
// + phase × delta and moves the phase on by the voice's increment, and each
// whole step of phase takes the next source sample. The end and the loop
// are tested before each fetch, so the per-frame loop has no format tests.
#include "QVPlexa.h"
#include "QVPlexaVoice.h"

#include "PlexaElementValues.h"
#include "PlexaSampleBlock.h"
#include "PlexaValues.h"
#include "PlexaVoiceFrame.h"
#include "QVPlexaElement.h"

#include "qelBase/ByteOrder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using plexa::SampleFormat;
namespace zone = plexa::zone;

// A sample voice's step is at most 16 source samples a frame.
constexpr float kMaxSampleIncrement = 16.0f;
constexpr int kLastStartStep = 63;
// A zone's cutoff offset of 0.1 is an octave (natural-log cutoff).
constexpr float kCutoffOctaves = 6.931472f;
// Start offsets of blocks this long or longer are worked out on a coarser
// scale, so that they stay within 32 bits.
constexpr int32_t kCoarseStart = 65536;

float sample16(const uint8_t* data, int32_t index)
{
    return float(plexaframe::sample16(data, index)) * (1.0f / 32768.0f);
}

float sampleFloat(const uint8_t* data, int32_t index)
{
    float value;
    std::memcpy(&value, data + 4 * index, sizeof value);
    return value;
}

/// The decoder's state from restart entry `k` of channel `c`: the shift in
/// the top byte, the value + 2^21 in the low 24 bits, in units of 2^-21.
void restartAdpcm(PlexaSampleState& s, int channels, int k, int c)
{
    const int32_t word = qel::le::load<int32_t>(s.block + plexa::SampleHeaderBytes + 4 * (channels * k + c));
    s.shift[c] = std::clamp(int32_t(int8_t(uint32_t(word) >> 24)), int32_t(0), int32_t(plexa::MaxShift));
    s.value[c] = float(int32_t(uint32_t(word) & 0xFFFFFF) - 0x200000) * (1.0f / 2097152.0f);
}

// -- Formats: the fetch of the next source sample, with the end and the
// loop tested first. `step` is the voice's source step (0 once a one-shot
// ended); `Channels` the samples fetched (1 also for a stereo block played
// on its left channel).

/// 16-bit and float data: `Read` gives sample `index` as -1..1.
template <int Channels, float (*Read)(const uint8_t*, int32_t)>
struct Linear
{
    static void fetch(QVPlexaVoice& v, PlexaSampleState& s, int& step)
    {
        if (step != 0 && s.position >= s.end) {
            if (s.loopLength == 0) {
                // The last frame repeats: the output settles on it.
                s.position = s.end - step;
                step = 0;
            } else {
                s.position -= s.loopLength;
                v.baseLogFrequency += s.loopPitchStep;
            }
        }
        for (int c = 0; c < Channels; ++c)
            s.delta[c] = Read(s.samples, s.position + c) - s.value[c];
        s.position += step;
    }
};
template <int Channels>
using Pcm16 = Linear<Channels, &sample16>;
template <int Channels>
using Float32 = Linear<Channels, &sampleFloat>;

struct Looped
{
    static void fetch(QVPlexaVoice& v, PlexaSampleState& s, int& step)
    {
        if (s.loopLength != 0 && s.position == s.loopEnd) {
            // The loop wraps a fraction of a sample early; the phase keeps
            // what is left of it.
            s.position -= s.loopLength;
            s.phase -= s.loopFraction;
            if (s.phase < 0.0f) {
                s.position += step;
                s.phase += 1.0f;
            }
            v.baseLogFrequency += s.loopPitchStep;
        }
        if (step != 0 && s.position >= s.end) {
            s.position = s.end - step;
            step = 0;
        }
        s.delta[0] = sample16(s.samples, s.position) - s.value[0];
        s.position += step;
    }
};

template <int Channels>
struct Adpcm
{
    static void fetch(QVPlexaVoice& v, PlexaSampleState& s, int& step)
    {
        if (step != 0 && s.position >= s.end) {
            if (s.loopLength == 0) {
                // An ended one-shot holds its value.
                s.position = 0;
                step = 0;
            } else {
                s.position -= s.loopLength;
                for (int c = 0; c < Channels; ++c)
                    restartAdpcm(s, step, 0, c);
                v.baseLogFrequency += s.loopPitchStep;
            }
        }
        if (step == 0) {
            for (int c = 0; c < Channels; ++c)
                s.delta[c] = 0.0f;
            return;
        }
        for (int c = 0; c < Channels; ++c)
            s.delta[c] = plexa::decodeAdpcm(s.samples[s.position + c], s.shift[c]);
        s.position += step;
    }
    // The decoder's delta is the step to the next sample itself.
};

/// A one-channel source of format F.
template <class F>
struct MonoSource
{
    PlexaSampleState s;
    int step;
    explicit MonoSource(QVPlexaVoice& v) : s(v.sample), step(v.sourceStep) {}
    void store(QVPlexaVoice& v)
    {
        v.sample = s;
        v.sourceStep = step;
    }
    static void tick(QVPlexaVoice&) {}

    float next(QVPlexaVoice& v, PlexaVoiceFilter&)
    {
        while (s.phase > 1.0f) {
            s.phase -= 1.0f;
            s.value[0] += s.delta[0];
            F::fetch(v, s, step);
        }
        const float out = s.value[0] + s.phase * s.delta[0];
        s.phase += v.increment;
        return out;
    }
};

/// A two-channel source of format F.
template <class F>
struct StereoSource
{
    PlexaSampleState s;
    int step;
    explicit StereoSource(QVPlexaVoice& v) : s(v.sample), step(v.sourceStep) {}
    void store(QVPlexaVoice& v)
    {
        v.sample = s;
        v.sourceStep = step;
    }
    static void tick(QVPlexaVoice&) {}

    void next(QVPlexaVoice& v, float (&x)[2])
    {
        while (s.phase > 1.0f) {
            s.phase -= 1.0f;
            s.value[0] += s.delta[0];
            s.value[1] += s.delta[1];
            F::fetch(v, s, step);
        }
        x[0] = s.value[0] + s.phase * s.delta[0];
        x[1] = s.value[1] + s.phase * s.delta[1];
        s.phase += v.increment;
    }
};

template <class F>
void renderMono(QVPlexaVoice& v, float* mix, int frames)
{
    if (v.sample.samples)
        plexaframe::renderThroughStateVariable<MonoSource<F>>(v, mix, frames);
}

template <class F>
void renderStereo(QVPlexaVoice& v, float* mix, int frames)
{
    if (!v.sample.samples)
        return;
    if (v.filter.secondStage)
        plexaframe::renderVoice<StereoSource<F>, plexaframe::StateVariable<true>, true>(v, mix, frames);
    else
        plexaframe::renderVoice<StereoSource<F>, plexaframe::StateVariable<false>, true>(v, mix, frames);
}

} // namespace

float plexa::decodeAdpcm(uint8_t code, int32_t& shift)
{
    // The step is built on the bits of 6.0 (its last mantissa bit is
    // 2^-21), which stays exact while the shift is at most 15.
    int32_t offset;
    if (code >= 128) {
        shift = std::min(shift + 1, MaxShift);
        offset = int32_t(code) - 192;
    } else {
        offset = int32_t(code) - 64;
    }
    int32_t bits;
    const float six = 6.0f;
    std::memcpy(&bits, &six, sizeof bits);
    bits += offset * (int32_t(1) << shift);
    float step;
    std::memcpy(&step, &bits, sizeof step);
    if (code >= 32 && code <= 95 && shift > 0)
        --shift;
    return step - 6.0f;
}

// -- Render routines ---------------------------------------------------------------------------------

void QVPlexaVoice::renderSampleAdpcm(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    renderMono<Adpcm<1>>(voice, mix, frames);
}

void QVPlexaVoice::renderSamplePcm16(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    renderMono<Pcm16<1>>(voice, mix, frames);
}

void QVPlexaVoice::renderSampleFloat(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    renderMono<Float32<1>>(voice, mix, frames);
}

void QVPlexaVoice::renderSampleAdpcmStereo(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    renderStereo<Adpcm<2>>(voice, mix, frames);
}

void QVPlexaVoice::renderSamplePcm16Stereo(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    renderStereo<Pcm16<2>>(voice, mix, frames);
}

void QVPlexaVoice::renderSampleFloatStereo(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    renderStereo<Float32<2>>(voice, mix, frames);
}

void QVPlexaVoice::renderSampleLooped(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    renderMono<Looped>(voice, mix, frames);
}

// -- Set-up at note-on -----------------------------------------------------------------------------------

void QVPlexa::setupSample(QVPlexaVoice& v, const QVPlexaElement& element, float key, float vel)
{
    const PlexaElementValues& e = element.values();
    v.renderCode = 0;
    v.sourceStep = 0;
    v.sample = PlexaSampleState();
    const QVPlexaData* data = element.data();
    const uint8_t* record = element.zoneRecord();
    plexa::SampleInfo info;
    if (!data || !record || !plexa::readSampleInfo(*data, info))
        return;
    PlexaSampleState& s = v.sample;
    const int step = info.channels;
    const bool adpcm = info.format == SampleFormat::Adpcm;
    const bool looped = info.format == SampleFormat::Looped;
    const bool tagged = plexa::hasLoopTag(record);
    s.block = data->bytes;
    s.samples = data->bytes + info.dataOffset;

    // End and loop, in elements.
    const int32_t limit = qel::le::load<int32_t>(record + zone::FrameLimit);
    const int32_t frames = limit > 0 ? std::min(info.frames, limit) : info.frames;
    s.end = frames * step;
    int32_t loop = qel::le::load<int32_t>(record + zone::LoopLength);
    s.loopLength = loop > 0 && loop <= frames ? loop * step : 0;
    if (looped) {
        const int mode = tagged ? int(int8_t(record[zone::LoopMode])) : int(info.loopMode);
        s.loopEnd = info.loopEnd * step;
        s.loopFraction = float(info.loopFraction) * (1.0f / 65536.0f);
        // A loop the samples cannot hold does not loop.
        if ((mode != 0 && mode != 1) || s.loopEnd > s.end || s.loopLength > s.loopEnd)
            s.loopLength = 0;
    }
    s.loopPitchStep = qel::le::load<float>(record + zone::LoopPitchStep) * plexa::SemitonePitch;
    if (!std::isfinite(s.loopPitchStep))
        s.loopPitchStep = 0.0f;

    // Where it starts: a start-point step k moves in by L k² / 4096.
    const bool legato = m_heldCount > 1 && e.monoMode != 0;
    const float l = legato ? e.sample.legatoStart : 0.0f;
    const float h = 63.0f * (l + plexa::randomBipolar(m_random) * e.randomStart * 0.5f + e.start
                             - e.velocityToStart * vel
                             + v.noteOnValue(e.oscillatorA + v.oscillatorAOffset, m_random));
    int k = std::isfinite(h) ? int(std::clamp(h, -63.0f, 63.0f)) : 0;
    if (!adpcm)
        k = std::abs(k);
    int32_t offset = 0;
    if (k > 0) {
        const int32_t span = limit > 0 ? limit : info.frames;
        offset = span >= kCoarseStart ? (span / 4096) * k * k : int32_t((int64_t(span) * k * k) / 4096);
    }
    if (adpcm) {
        s.shift[0] = info.initialShift[0];
        s.shift[1] = info.initialShift[1];
        if (k > 0 && k <= kLastStartStep && int64_t(offset) * step < s.end) {
            s.position = offset * step;
            for (int c = 0; c < step; ++c)
                restartAdpcm(s, step, k, c);
        }
    } else {
        s.position = looped && info.startPosition < s.end ? info.startPosition - info.startPosition % step : 0;
        // Moved by an even number of elements, so a stereo block stays on
        // its left channel.
        const int32_t moved = offset & ~1;
        if (moved > 0 && int64_t(s.position) + moved < s.end)
            s.position += moved;
    }
    if (legato)
        v.envelopeStage(QVPlexaVoice::AmpEnvelope, QVPlexaVoice::Restart);

    // The zone's level, pan and pitch.
    const float levelFactor = qel::le::load<float>(record + zone::LevelFactor);
    const float panOffset = qel::le::load<float>(record + zone::PanOffset);
    float gain = std::isfinite(levelFactor) ? levelFactor : 1.0f;
    if (tagged && looped) {
        const float toLevel = qel::le::load<float>(record + zone::VelocityToLevel);
        const float cutoff = qel::le::load<float>(record + zone::CutoffOffset);
        if (std::isfinite(toLevel))
            gain *= std::exp2(std::clamp(24.0f * toLevel * vel, -60.0f, 60.0f));
        if (std::isfinite(cutoff))
            v.cutoffOffset += cutoff * kCutoffOctaves;
    }
    v.levelFactor *= gain;
    if (std::isfinite(panOffset))
        v.panOffset += panOffset;

    const uint32_t flags = qel::le::load<uint32_t>(record + zone::Flags);
    float fineTune = qel::le::load<float>(record + zone::FineTune);
    if (!std::isfinite(fineTune))
        fineTune = 0.0f;
    float semitones;
    if (tagged && looped && record[zone::FixedPitch] != 0) {
        semitones = fineTune;
    } else if (flags & zone::DrumFlag) {
        int c;
        if (e.sample.shift == 12) {
            c = 60 - m_globals.transpose;
        } else {
            const int low = plexa::scaled(element.raw(QVPlexaElement::KeyLow), 127.9f);
            const int high = plexa::scaled(element.raw(QVPlexaElement::KeyHigh), 127.9f);
            if (high - low > 23) {
                const int a = low < 49 ? 60 : low + 12;
                c = high < 72 ? std::min(a, high - 12) : a;
            } else {
                c = low + (high - low) / 2;
            }
        }
        semitones = float(60 - c) * e.pitchKeytrack + fineTune;
    } else {
        semitones = float(60 - int(flags & 0x7F)) + fineTune;
    }
    float base = std::log(float(info.rate) / m_sampleRate) + semitones * plexa::SemitonePitch;
    // "All" drums: each key plays its own drum at the drum's pitch, so the
    // note's key tracking is taken back out.
    if ((flags & zone::DrumFlag) && e.sample.shift == 12 && !(tagged && looped && record[zone::FixedPitch] != 0))
        base -= key * e.pitchKeytrack;
    v.baseLogFrequency = base;
    v.maxIncrement = kMaxSampleIncrement;

    // The routine: by format, channels and the element's mono flag.
    const bool stereo = step == 2 && !e.sample.forceMono;
    switch (info.format) {
    case SampleFormat::Looped:
        v.renderCode = 24;
        break;
    case SampleFormat::Pcm16:
        v.renderCode = stereo ? (v.filter.secondStage ? 21 : 22) : 17;
        break;
    case SampleFormat::Float:
        v.renderCode = stereo ? 23 : 18;
        break;
    case SampleFormat::Adpcm:
        v.renderCode = stereo ? (v.filter.secondStage ? 19 : 20) : (e.filterType == QVPlexaVoice::Low12 ? 16 : 2);
        break;
    }
    v.sourceStep = step;
}
