/*
 * Timing arithmetic for the sequencers, in beats: where a pattern stands for a song position, how
 * far a groove shifts a step, and which rates turn samples into pattern beats. Song positions are
 * wrapped with a modulo that adds the length to a negative rest, so a position before the bar
 * origin also finds its place. The rates carry a bar folded to between 2 and 7 beats.
 */
#include "K7Midi/MidiTiming.h"

#include "K7Base/k7Random.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/qvStreamInfo.h"
#include "K7Engine/qvParameterType.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Rises from 0 to b / 3 at a = b and falls back to 0 at 2b: a = 0.75 with b = 0.5 gives about
// 0.083. The negated test also catches a b that is not a number.
float triangleOfPhase(float a, float b)
{
    if (!(b > 0.0f))
        return 0.0f;
    const float d = std::fmod(a, 2.0f * b);
    const int n = int(d / b);
    if (n == 0)
        return d * 0.333333f;
    if (n == 1)
        return b * 0.333333f * (1.0f - (d - b) / b);
    return 0.0f;
}

float offsetToGrid(float a, float b, float* result)
{
    float offset = 0.0f;
    if (b >= 0.1f) {
        const float n = float(int(a / b));
        const float up = b * (n + 1.0f) - a;
        const float down = a - b * n;
        offset = up < down ? up : -down;
    }
    if (result)
        *result = offset;
    return offset;
}

double foldBarBeats(double beats)
{
    // Infinity has to be caught here, as halving it would never end the loop below. 12 beats fold
    // to 6, and 1.5 to 3.
    if (!(beats > 0.0) || !std::isfinite(beats))
        return 4.0;
    while (beats > 7.0)
        beats *= 0.5;
    while (beats < 2.0)
        beats *= 2.0;
    return beats;
}
namespace {

// Offsets per sixteenth of a bar, with the first repeated at the end.
constexpr float kLaidBack[17] = {0.4f, 0.3f, 0.15f, 0.25f, 0.3f, 0.2f, 0.0f, 0.2f, 0.4f,
                                 0.3f, 0.15f, 0.25f, 0.3f, 0.2f, 0.0f, 0.2f, 0.4f};
constexpr float kAhead[17] = {0.4f, 0.35f, 0.1f, 0.3f, 0.3f, 0.3f, 0.2f, 0.3f, 0.2f,
                              0.3f, 0.1f, 0.3f, 0.3f, 0.35f, 0.2f, 0.3f, 0.4f};
constexpr float kTableScale = 0.2f;
constexpr float kRandomDepth = 0.05f;

// a modulo b in [0, b), also for a negative a.
double flooredModulo(double a, double b)
{
    const double r = std::fmod(a, b);
    return r < 0.0 ? r + b : r;
}

// The sixteenth of the bar (0 <= j < 16) at beat y.
double sixteenthOf(double y, double bar)
{
    // The outer modulo wraps bars longer than four beats: beat 5 of a 6-beat bar is sixteenth 20,
    // read as 4.
    return flooredModulo(std::fmod(y, bar) * 4.0, 16.0);
}

// Linear between entries j and j + 1 (with `wrap`, entry 15 leads to 0).
float interpolate(const float* table, double j, bool wrap)
{
    // Without wrap, entry 15 reads table[16], so such a table needs 17 entries.
    const int i = std::clamp(int(j), 0, 15);
    const float frac = float(j - i);
    const float a = table[i];
    const float b = table[wrap ? (i + 1) % 16 : i + 1];
    return a + (b - a) * frac;
}

} // namespace

double syncedPatternPosition(SequencerSync sync, double song, double bar, double loopStart, double loopLength,
                             double current, bool restart)
{
    switch (sync) {
    case SequencerSync::Bar: {
        // A loop of one bar to 16 beats repeats on its own length.
        const double span = bar <= loopLength && loopLength <= 16.0 ? loopLength : bar;
        const double y = flooredModulo(song, span) + loopStart;
        // Just before the end the position turns slightly negative, so the start still lies ahead:
        // 3.99 in a span of 4 gives -0.01. The same step folds back a loop start that carries past
        // the span.
        return y > span - 0.02 ? y - span : y;
    }
    case SequencerSync::Beat: {
        const double r = flooredModulo(song, bar);
        // A running pattern keeps its bar and takes only the place within it from the song: at 5.3
        // with a 4-beat bar, song beat 10.5 gives 2.5 + 4 = 6.5.
        if (!restart)
            return r + std::trunc(current / bar) * bar;
        return r + loopStart > bar - 0.5 ? r + loopStart - bar : r + loopStart;
    }
    case SequencerSync::Sixteenth: {
        const double r = flooredModulo(song, 1.0);
        // Here only the fraction of the beat follows the song: current 5.3 and song 10.75 give
        // 5.75.
        if (!restart)
            return r + std::trunc(current);
        return r + loopStart > 0.98 ? r + loopStart - 1.0 : r + loopStart;
    }
    case SequencerSync::Off:
        break;
    }
    return restart ? loopStart : current;
}

float grooveOffset(double y, SequencerGroove groove, double bar, const float* master, K7Rand15* random)
{
    if (!(bar > 0.0))
        bar = 4.0;
    switch (groove) {
    case SequencerGroove::Master:
        return master ? interpolate(master, sixteenthOf(y, bar), true) : 0.0f;
    case SequencerGroove::Swing32:
    case SequencerGroove::Swing16:
    case SequencerGroove::Swing8:
    case SequencerGroove::Swing4: {
        // A triangle over two grid steps: 0 on the even step, g / 3 on the
        // odd one.
        const double g = 0.125 * double(1 << (int(groove) - int(SequencerGroove::Swing32)));
        // For Swing32 g is 0.125: beat 0.125 shifts by about 0.042, and beat 0.1875 by half of
        // that.
        const double c = flooredModulo(y, 2.0 * g);
        if (c < g)
            return float(c * (g * 0.333333) / g);
        return float((1.0 - (c - g) / g) * g * 0.333333);
    }
    case SequencerGroove::LaidBack:
        return interpolate(kLaidBack, sixteenthOf(y, bar), false) * kTableScale;
    case SequencerGroove::Ahead:
        return interpolate(kAhead, sixteenthOf(y, bar), false) * kTableScale;
    case SequencerGroove::Random:
        return random ? random->nextUnipolar() * kRandomDepth : 0.0f;
    }
    return 0.0f;
}

namespace k7types {

const qvParameterTypeString sequencerSpeed("1/1 Note|1/2 Note|1/4 Note|1/8 Note|1/16 Note");
const qvParameterTypeString sequencerSync("Bar|Beat|1/16|Off");
const qvParameterTypeString sequencerGroove("Master|1/32 Sw|1/16 Sw|1/8 Sw|1/4 Sw|Laid Back|Ahead|Random");
const qvParameterTypeString sequencerScale(
    "Off|C|cm|C#|c#m|D|dm|D#|d#m|E|em|F|fm|F#|f#m|G|gm|G#|g#m|A|am|A#|a#m|B|bm");
const qvParameterTypeString phraseNoteRange("Trigger Phrase|Transpose Phrase|Play Notes");
const qvParameterTypeString phraseFillMode("Off|Auto Fill|While Held");

} // namespace k7types

bool k7MasterGroove(K7Patch* patch, float* steps)
{
    if (!patch)
        return false;
    int n = 0;
    const void* answer = patch->getData(int(qvFourCC("mgrv")), n);
    if (!answer || n != int(MasterGrooveSteps * sizeof(float)))
        return false;
    std::memcpy(steps, answer, MasterGrooveSteps * sizeof(float));
    return true;
}

bool k7DefaultVelocity(qvDSP* answerer, int32_t& velocity)
{
    int n = 0;
    const void* answer = answerer ? answerer->getData(int(qvFourCC("dfvl")), n) : nullptr;
    if (!answer || n != 4)
        return false;
    std::memcpy(&velocity, answer, 4);
    return true;
}

// On refusal nothing is written, so the earlier rates stay in use. Speed divides, so it must not
// be 0: at speed 2, 24000 samples per beat become 12000 and beatsPerSample doubles, while the bar
// is not scaled.
bool SequencerRates::take(const qvStreamInfo* info, double speed)
{
    // Written so that a rate or tempo that is not a number is refused too.
    if (!info || !(info->getTempo() > 0.0) || !(info->getBeatsPerSample() > 0.0))
        return false;
    sampleRate = info->getSampleRate() > 0.0f ? info->getSampleRate() : 44100.0f;
    samplesPerBeat = info->getSamplesPerBeat() / speed;
    beatsPerSample = info->getBeatsPerSample() * speed;
    bar = foldBarBeats(info->getBeatsPerBar());
    return true;
}
