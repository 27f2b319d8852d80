/*
 * Plays the input back at the pitches of the keys held, by restarting short grains of recent input
 * at a new rate. renderBlock records each frame in a one-second stereo ring that fills downwards,
 * while analyse tracks the input's period on a decimated copy. Each voice then crossfades from
 * grain to grain: the grain rate sets the pitch, the reading step the formant. Voices are rendered
 * once the whole block is recorded, because they measure their distance from the newest frame. A
 * released voice stays listed until it has faded and renderBlock frees it.
 */
#include "voice/Harmonizer.h"

#include "K7Engine/K7Patch.h"
#include "common/EffectContract.h"
#include "voice/VoiceParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr ParameterDescriptor kHarmonizerParameters[] = {
    {0, "Thru", 0, 0.0f, "Thru", &voxThruType, nullptr, 0},
    {1, "Mode", 0, 0.0f, "Mode", &voxPitchModeType, nullptr, 0},
    {2, "Poly", 0, 0.0f, "Polyphonic", &voxOnOffType, nullptr, 0},
    {3, "Formant", 0, 0.5f, "Formant", &voxSignedFormantType, nullptr, 0},
    {4, "KeyFormant", 0, 1.0f, "Key>Formant", &voxPercentType, nullptr, 0},
    {5, "Test", 0, 0.0f, "Test", &voxPercentType, nullptr, 0},
};
// Only the number of rows is checked here; their order has to follow the Parameter values by which
// apply reads them.
static_assert(sizeof(kHarmonizerParameters) / sizeof(kHarmonizerParameters[0]) == Harmonizer::ParameterCount,
              "one row per parameter");

// Analysis decimation A = int(rate / 7200) (6 at 44.1 and 48 kHz).
constexpr float kHarmonizerAnalysisRate = 0.00013888889f;
// The tracker's window, in analysis samples, and the window length L =
// rate / (95 A) + 85 (periods down to 95 Hz).
constexpr int kHarmonizerWindow = 85;
constexpr float kHarmonizerLowestHz = 95.0f;
// L at any rate: A is at least rate / 7200 - 1 (and at least 1), so rate /
// (95 A) stays below 2 x 7200 / 95 where A >= 1, and below 7200 / 95 where
// the rate is under 7200.
constexpr int kHarmonizerLongestAnalysis = int(2.0f / (kHarmonizerAnalysisRate * kHarmonizerLowestHz)) + 1 + kHarmonizerWindow;
// With A = 6 at 48 kHz, a lag of 3 stands for 18 frames, or 2667 Hz.
constexpr int kHarmonizerMinLag = 3;
// Detections come at least this many analysis ticks apart.
constexpr int kHarmonizerDetectEvery = 43;
constexpr float kHarmonizerConfidence = 0.1f;
// The period before anything was detected: rate / 1800.
constexpr float kHarmonizerStartHz = 1800.0f;
// Voices fade by 500 / rate per sample; below this level they end.
constexpr float kHarmonizerLevelHz = 500.0f;
constexpr float kHarmonizerSilent = 0.0001f;
// The output smoother overshoots by design (a mild brightening).
constexpr float kHarmonizerSmoother = 1.35f;
constexpr float kHarmonizerThruSnap = 0.0001f;
constexpr float kHarmonizerTestHz = 4000.0f;
constexpr float kHarmonizerTestLevel = 0.25f;
constexpr int kAllSoundOff = 120;
constexpr int kAllNotesOff = 123;
// A voice held by its key, and one released.
constexpr int32_t kHarmonizerHeld = 4;
constexpr int32_t kHarmonizerReleased = 1;

// Copies the bytes, since a float inside an event need not be aligned.
float readFloat(const uint8_t* p)
{
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

Harmonizer::Harmonizer(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kHarmonizerParameters, ParameterCount, ParameterCount);
    // The ring and the tracker are sized once for the longest analysis at any rate, so prepare
    // only picks a length within them. Both must exist before prepare runs, as it clears the ring.
    m_analysisRing.reset(new float[std::size_t(2 * kHarmonizerLongestAnalysis)]);
    m_tracker.setSize(kHarmonizerWindow, kHarmonizerLongestAnalysis - kHarmonizerWindow);
    if (K7Patch* patch = k7PatchOf(parent))
        init(patch);
    m_bend = 1.0f;
    Harmonizer::prepare(streamInfo);
}

Harmonizer::~Harmonizer()
{
    retireVoices();
}

bool Harmonizer::prepare(qvStreamInfo* info)
{
    // Voices hold indices into the ring, which may change its size below, so they are released
    // first.
    releaseAll();
    K7Effect::prepare(info);
    const int frames = std::max(1, int(sampleRate));
    m_ringFloats = 2 * frames;
    // The two extra floats hold a copy of the frame that follows the last one, so interpolation
    // there needs no wrap. A grown block does not keep its contents, hence the clearing.
    m_ring.reserve(std::size_t(m_ringFloats) + 2);
    std::memset(m_ring.get(), 0, sizeof(float) * (std::size_t(m_ringFloats) + 2));
    m_write = 0;

    m_analysisStep = std::max(1, int(sampleRate * kHarmonizerAnalysisRate));
    // At 48 kHz this is int(48000 / (95 x 6)) + 85 = 84 + 85 = 169 samples.
    const int length = std::min(
        int(sampleRate / (kHarmonizerLowestHz * float(m_analysisStep))) + kHarmonizerWindow, kHarmonizerLongestAnalysis);
    m_analysisLength = length;
    std::memset(m_analysisRing.get(), 0, sizeof(float) * std::size_t(2 * length));
    m_analysisWrite = 0;
    m_period = sampleRate / kHarmonizerStartHz;
    m_analysisSplit.reset();
    m_analysisSplit.setFrequency(1.0f / float(m_analysisStep));
    // Both countdowns at 1 make the very first frame an analysis tick with a detection.
    m_analysisCountdown = 1;
    m_detectCountdown = 1;
    m_levelSmoothing = kHarmonizerLevelHz * sampleRateReciprocal;
    // The Test increment depends on the sample rate, so the parameters are applied again; thru
    // then starts at its target without a fade.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_thru = m_thruTarget.get();
    return true;
}

void Harmonizer::idle()
{
    m_ring.freeOutgrown();
    K7Effect::idle();
}

Harmonizer::GrowingBlock::~GrowingBlock()
{
    freeOutgrown();
}

// Makes room for at least this many floats, without keeping the old contents. The outgrown block
// is parked for idle to free, and the capacity at least doubles each time, which keeps growths
// few.
void Harmonizer::GrowingBlock::reserve(std::size_t floats)
{
    if (floats <= m_capacity)
        return;
    const std::size_t capacity = std::max(floats, 2 * m_capacity);
    std::unique_ptr<float[]> grown(new float[capacity]);
    float* outgrown = m_block.release();
    m_block = std::move(grown);
    m_capacity = capacity;
    if (!outgrown)
        return;
    // Acq_rel: the control thread that takes the block sees the audio
    // thread's last use of it before.
    for (std::atomic<float*>& slot : m_parked) {
        // A failed exchange writes the slot's pointer into this variable, so it has to be null
        // again for each slot.
        float* empty = nullptr;
        if (slot.compare_exchange_strong(empty, outgrown, std::memory_order_acq_rel))
            return;
    }
    // Every slot taken: only after more growths without an idle than
    // doubling allows below the highest rate (never in practice).
    delete[] outgrown;
}

void Harmonizer::GrowingBlock::freeOutgrown()
{
    // The exchange takes the block and empties the slot in one step, so a block is deleted once
    // and the slot can serve the next growth.
    for (std::atomic<float*>& slot : m_parked)
        delete[] slot.exchange(nullptr, std::memory_order_acq_rel);
}

int Harmonizer::GrowingBlock::outgrownCount() const
{
    int count = 0;
    for (const std::atomic<float*>& slot : m_parked)
        count += slot.load(std::memory_order_acquire) != nullptr;
    return count;
}

void Harmonizer::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void Harmonizer::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Thru: m_thruTarget = x * x; break;
    // In semitones: 0.5 means no shift, 0 and 1 an octave down and up.
    case Formant: m_formant = 24.0f * x - 12.0f; break;
    case KeyFormant: m_keyTracking = x; break;
    // In cycles per frame; x = 0.5 stands for 1000 Hz.
    case Test: m_testIncrement = double(kHarmonizerTestHz * x * x) / double(sampleRate); break;
    default: break; // Mode and Poly are kept with the patch only
    }
}

// ---------------------------------------------------------------------------
// MIDI and voices

bool Harmonizer::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    switch (event[0] & 0xF0) {
    case VoiceStart: startNote(event); return true;
    case PitchState: {
        const float b = readFloat(event + 4);
        // Upward and downward bends have separate ranges: b = -0.5 with event[2] = 2 is one
        // semitone down, a factor of 0.944 if the float at byte 8 is 0. The factor applies to all
        // voices.
        const float range = float(b > 0.0f ? event[1] : event[2]);
        m_bend = std::exp2((b * range + readFloat(event + 8)) / 12.0f);
        return true;
    }
    case NoteOn:
    // A NoteOn starts nothing here: like a NoteOff it releases the voices on its note. New voices
    // come from VoiceStart.
    case NoteOff: releaseNote(event[1] & 0x7F); return true;
    case Controller:
        if (event[1] == kAllSoundOff || event[1] == kAllNotesOff)
            releaseEveryVoice();
        return true;
    default: return false;
    }
}

void Harmonizer::startNote(const uint8_t* event)
{
    K7Voice* record = startVoice(0, nullptr);
    // Without a voice record the note is dropped.
    if (!record)
        return;
    Voice* v = K7Voice::emplace<Voice>(record);
    int32_t transposition = 0;
    std::memcpy(&transposition, event + 4, sizeof transposition);
    const float offset = readFloat(event + 8);
    v->note = event[1] & 0x7F;
    // Note 60 gives 0.5 and note 72 gives 1; render multiplies by 2, so note 60 keeps the input's
    // pitch.
    v->ratio = 0.5f * std::exp2((float(v->note) + float(transposition) + offset - 60.0f) / 12.0f);
    // Every read position starts at the newest frame.
    v->primary = v->secondary = v->nextStart = ReadPosition{m_write, 0.0f};
    v->crossfade = 0.0f;
    // Velocity 127 gives 0.5, which balances the two reads that readHalfSteps adds up.
    v->levelTarget = float(event[2] & 0x7F) * 0.5f / 127.0f;
    v->level = 0.0f;
    v->smoothL = v->smoothR = 0.0f;
    v->state = kHarmonizerHeld;
}

void Harmonizer::releaseNote(int note)
{
    // The whole list is searched, as several voices may hold the same note. Only the state
    // changes; render does the fading.
    for (K7Voice* v = voices(); v; v = v->nextOfUser) {
        if (static_cast<Voice*>(v)->note == note)
            v->state = kHarmonizerReleased;
    }
}

void Harmonizer::releaseEveryVoice()
{
    for (K7Voice* v = voices(); v; v = v->nextOfUser)
        v->state = kHarmonizerReleased;
}

// Gives up no record: it reports the voice's levels if asked, lets the voice fade and returns
// null.
K7Voice* Harmonizer::stealVoice(K7Voice* voice, float* out)
{
    if (!voice)
        return nullptr;
    if (out) {
        out[0] = voice->firstLevel();
        out[1] = voice->secondLevel();
    }
    // Released, it fades with the usual 500 / rate and is then freed.
    voice->state = kHarmonizerReleased;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Rendering

void Harmonizer::analyse(double low)
{
    if (--m_analysisCountdown > 0)
        return;
    m_analysisCountdown = m_analysisStep;
    if (--m_analysisWrite < 0)
        m_analysisWrite = m_analysisLength - 1;
    float* ring = m_analysisRing.get();
    // Each sample is stored twice, one length apart, so the newest m_analysisLength samples always
    // lie in one piece from the write position, newest first.
    ring[m_analysisWrite] = ring[m_analysisWrite + m_analysisLength] = float(low);
    if (--m_detectCountdown > 0)
        return;
    float confidence = 0.0f;
    // The largest lag plus the window stays below the length: 83 + 85 = 168 of 169 at 48 kHz.
    const float lag = m_tracker.detect(ring + m_analysisWrite, kHarmonizerMinLag,
                                       m_analysisLength - kHarmonizerWindow - 1, &confidence);
    m_detectCountdown = kHarmonizerDetectEvery;
    // An unsure detection leaves the last period in force. After a sure one the wait is at least
    // one period: a lag of 80 waits 80 ticks instead of 43.
    if (confidence > kHarmonizerConfidence) {
        m_period = lag * float(m_analysisStep);
        m_detectCountdown = std::max(kHarmonizerDetectEvery, int(lag));
    }
}

// Adds two interpolated reads, half an output sample apart, and advances the position after each.
// Higher indices are older, so reading moves away from the write position.
void Harmonizer::readHalfSteps(ReadPosition& p, float step, float& left, float& right) const
{
    const float* ring = m_ring.get();
    left = right = 0.0f;
    for (int half = 0; half < 2; ++half) {
        const int i = p.index;
        const float f = p.fraction;
        left += ring[i] + f * (ring[i + 2] - ring[i]);
        right += ring[i + 1] + f * (ring[i + 3] - ring[i + 1]);
        p.fraction += step;
        // A loop, because a high formant can make one half step pass several frames.
        while (p.fraction >= 1.0f) {
            p.fraction -= 1.0f;
            p.index += 2;
            if (p.index >= m_ringFloats)
                p.index = 0;
        }
    }
}

// Brings the next grain's start closer to the newest frame by a multiple of the period, so
// successive grains begin at a similar point of the wave. With P = 200 and a distance of 450, k =
// ceil(1.25) = 2 and the start moves 400 frames, to 50 behind. A start within one period stays
// where it is.
void Harmonizer::moveNextStart(ReadPosition& p) const
{
    // Frames between the start and the newest frame.
    int behind = (p.index - m_write) / 2;
    // The start lies past the ring's end, seen from the write position.
    if (behind < 0)
        behind += m_ringFloats / 2;
    const float dist = float(behind) + p.fraction;
    const float period = m_period;
    if (!(period < dist))
        return;
    // The smallest k >= 1 with (k + 1) P >= dist, so the start lands within
    // the newest period.
    const float k = std::max(1.0f, std::ceil(dist / period - 1.0f));
    const float move = k * period;
    const int whole = int(move);
    p.fraction -= move - float(whole);
    p.index -= 2 * whole;
    while (p.fraction < 0.0f) {
        p.fraction += 1.0f;
        p.index += 2;
    }
    while (p.index < 0)
        p.index += m_ringFloats;
    while (p.index >= m_ringFloats)
        p.index -= m_ringFloats;
}

bool Harmonizer::render(Voice& v, float* outL, float* outR, int frames)
{
    const float step = 0.5f * std::exp2((float(v.note - 60) * m_keyTracking.get() + m_formant.get()) / 12.0f);
    // Grains per frame: a period of 200 and note 72 without bend give 1 x 2 / 200 = 0.01, a new
    // grain every 100 frames, an octave up.
    const float grainRate = m_bend * v.ratio * 2.0f / m_period;
    for (int i = 0; i < frames; ++i) {
        float pL, pR, sL, sR;
        readHalfSteps(v.primary, step, pL, pR);
        readHalfSteps(v.secondary, step, sL, sR);
        const float x = v.crossfade;
        const float left = pL + x * (sL - pL);
        const float right = pR + x * (sR - pR);
        v.crossfade += grainRate;
        if (v.crossfade >= 1.0f) {
            v.crossfade -= 1.0f;
            // At this point the secondary grain carries practically the full weight, so making it
            // the primary causes no jump; the new grain enters at a weight near 0.
            v.primary = v.secondary;
            v.secondary = v.nextStart;
            moveNextStart(v.nextStart);
        }
        // Held voices (state 4) aim at their level, released ones (state 1) at 0.
        const float target = v.state >= 2 ? v.levelTarget : 0.0f;
        v.level += (target - v.level) * m_levelSmoothing;
        // With a factor above 1 the smoother overshoots, then settles: a step to 1 gives 1.35,
        // 0.88, 1.04.
        v.smoothL += (left + k7DenormalGuard - v.smoothL) * kHarmonizerSmoother;
        v.smoothR += (right + k7DenormalGuard - v.smoothR) * kHarmonizerSmoother;
        outL[i] += v.level * v.smoothL;
        outR[i] += v.level * v.smoothR;
    }
    // The state outweighs the level, which is at most about 0.5, so a held voice ranks above any
    // released one.
    v.stealLevel = float(v.state) + v.level;
    return v.level > kHarmonizerSilent;
}

void Harmonizer::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    float* inL = in[0] + offset;
    float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    const double test = m_testIncrement.get();
    if (test > 0.0) {
        // The test tone replaces the input in its own buffers, so from here on it is recorded,
        // tracked and passed through like a real signal.
        f &= ~unsigned(qelPlugin::InputSilent);
        for (int i = 0; i < frames; ++i) {
            m_testPhase += test;
            if (m_testPhase >= 1.0)
                m_testPhase -= 1.0;
            inL[i] = inR[i] = kHarmonizerTestLevel * float(std::sin(2.0 * M_PI * m_testPhase));
        }
    }
    const float thruTarget = m_thruTarget.get();
    float thruStep = 0.0f;
    // The step stays fixed for the block, so thru moves in a straight line; the snap ends an
    // approach that would otherwise keep shrinking.
    if (std::fabs(thruTarget - m_thru) < kHarmonizerThruSnap)
        m_thru = thruTarget;
    else
        thruStep = (thruTarget - m_thru) * smoothingStep;
    float* ring = m_ring.get();
    // The write position, the thru level and the analysis split in locals:
    // as members, which the ring's and the outputs' stores might alias,
    // they went through memory every sample.
    int write = m_write;
    float thru = m_thru;
    AllpassCrossover split = m_analysisSplit;
    for (int i = 0; i < frames; ++i) {
        write -= 2;
        if (write < 0) {
            // Before the write position wraps to the last frame, the frame just older than it, at
            // index 0, is copied behind the end for interpolation.
            ring[m_ringFloats] = ring[0];
            ring[m_ringFloats + 1] = ring[1];
            write = m_ringFloats - 2;
        }
        // Both inputs are read before the outputs are written, as they may share buffers.
        const float l = inL[i];
        const float r = inR[i];
        ring[write] = l;
        ring[write + 1] = r;
        outL[i] = l * thru;
        outR[i] = r * thru;
        thru += thruStep;
        // The filter has to see every frame, though analyse uses only one in A. The unequal
        // weights leave a tenth of the left signal when the right one is its exact opposite.
        analyse(split.step(double((l + 0.8f * r + k7DenormalGuard) * 0.5f)).low);
    }
    // Stored before the voices are rendered, since moveNextStart measures from it.
    m_write = write;
    m_thru = thru;
    m_analysisSplit = split;
    K7Voice* v = voices();
    while (v) {
        // Fetched first, because the record may be freed below.
        K7Voice* next = v->nextOfUser;
        if (!render(*static_cast<Voice*>(v), outL, outR, frames) && unlink(v))
            freeVoice(v);
        v = next;
    }
    // Thru counts while either its target or its present level is above 0, so a fade-out still
    // marks the output as sounding.
    if (voices() || (!(f & qelPlugin::InputSilent) && thruTarget + m_thru > 0.0f))
        f &= ~unsigned(qelPlugin::OutputSilent);
}
