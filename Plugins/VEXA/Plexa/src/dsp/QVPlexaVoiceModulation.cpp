// The voice's control-rate modulation: envelopes 1, 3 and 4, LFO 3 and the
// routes, once per tick of 32 frames.
#include "QVPlexaVoice.h"

#include "PlexaElementValues.h"
#include "PlexaValues.h"
#include "QVPlexaElement.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <new>

namespace {

// A stage that lasts "for ever": 1e10 ticks is some 230 years at 44.1 kHz.
constexpr float kHold = 1e10f;
// Bounds no envelope value reaches: the stage ends only when the next one is
// entered from outside.
constexpr float kUnbounded = 256.0f;
// Where a release or a fade-out heads: never 0, never denormal.
constexpr float kReleaseFloor = 1e-10f;
// The attack heads for 3.4 × its peak and ends at the peak, so it covers
// 1 / 3.4 of its way: at a tenth of the tick period the one-pole coefficient
// gets there in the attack's time.
constexpr float kAttackOvershoot = 3.4f;
constexpr float kAttackPeriodFactor = 0.1f;
// A sustain above this starts at once: the decay would not be heard.
constexpr float kSkipDecaySustain = 0.98f;
// Below this a voice cannot be heard.
constexpr float kVoiceInaudible = 0.0001f;
// The cutoff and filter-envelope amount glide to a changed element's values
// by this part of the way per tick.
constexpr float kElementGlideStep = 0.03f;

float clampRate(float factor)
{
    return factor > 0.0f ? std::min(factor, 10.0f) : 0.0f;
}

} // namespace

void QVPlexaVoice::clear()
{
    // The record points into itself (the bend and the routes' zero and
    // scratch words), so it is rebuilt in place rather than copied.
    this->~QVPlexaVoice();
    new (this) QVPlexaVoice();
}

void QVPlexaVoice::clearRoutes()
{
    for (ModRoute& route : routes)
        route.reset(&zero, &modulation[PlexaRoute::Scratch]);
    routeCount = 0;
    // Until the first tick sets them, the rate and depth words hold their
    // neutral values.
    modulation[PlexaRoute::Amplitude] = 1.0f;
    modulation[PlexaRoute::Lfo3Rate] = 1.0f;
    modulation[PlexaRoute::Envelope1Rate] = 1.0f;
    modulation[PlexaRoute::Lfo3Depth] = 1.0f;
}

// -- Envelopes --------------------------------------------------------------------------------

void QVPlexaVoice::envelopeStage(int envelope, int stage)
{
    if (!element)
        return;
    const PlexaElementValues& values = element->values();
    switch (envelope) {
    case ModEnvelope: {
        PlexaLinearEnvelope& e = modEnvelope;
        const float f = element->tempoScale();
        const float* level = values.envelopeLevel;
        const float* time = values.envelopeTime;
        stage = std::max(stage, 0);
        e.stage = stage + 1;
        e.elapsed = 0.0f;
        // Stages 0..2 run from the value to levels 2, 3 and the sustain in
        // times 1..3; 3 holds the sustain; 4 releases to level 5; after it,
        // level 5 holds.
        auto segment = [&](float target, float ticks) {
            e.length = std::max(ticks * f, 1e-6f);
            e.slope = (target - e.value) / e.length;
        };
        switch (stage) {
        case 0:
            segment(level[1], time[0]);
            break;
        case 1:
        case 2:
            e.value = level[stage];
            segment(level[stage + 1], time[stage]);
            break;
        case 4:
            segment(level[4], time[3]);
            break;
        default:
            e.value = level[stage == 3 ? 3 : 4];
            e.length = kHold;
            e.slope = 0.0f;
            break;
        }
        break;
    }
    case FilterEnvelope:
        enterExpStage(filterEnvelope, values.filterEnvelope, stage, false);
        break;
    case AmpEnvelope:
        enterExpStage(ampEnvelope, values.amplitudeEnvelope, stage, true);
        break;
    default:
        break;
    }
}

void QVPlexaVoice::enterExpStage(PlexaExpEnvelope& e, const PlexaEnvelopeValues& values, int stage, bool amplitude)
{
    const float period = element->tickPeriod();
    const float f = element->tempoScale();
    const float peak = e.peak;
    e.stage = stage == Restart ? Decay : stage + 1;
    switch (stage) {
    case Restart:
    case Attack: {
        if (amplitude)
            endFlag = Running;
        e.upper = peak;
        e.lower = -kUnbounded;
        e.target = peak * kAttackOvershoot;
        const float extra = stage == Restart ? values.legatoAttack : 0.0f;
        const float seconds = std::exp(values.velocityToAttack * velocity) * (values.attack + extra) * f;
        e.coefficient = plexa::onePoleCoefficient(seconds, period * kAttackPeriodFactor);
        break;
    }
    case Decay: {
        const float sustain = peak * values.sustain;
        if (values.sustain > kSkipDecaySustain) {
            enterExpStage(e, values, Sustain, amplitude);
            return;
        }
        e.value = peak;
        // The decay aims below the sustain by the curve and ends when it
        // passes the sustain; the period stretches with the curve so the
        // crossing takes the decay's time. A curve of 0 never crosses.
        const float curve = values.decayCurve;
        e.target = sustain - (peak - sustain) * curve;
        e.lower = sustain;
        e.upper = kUnbounded;
        const float seconds =
            std::exp(values.velocityToDecay * velocity + values.decayKeytrack * key) * values.decay * f;
        const float decayPeriod = -0.3f * period * std::log((curve + 0.01f) / (curve + 1.0f));
        e.coefficient = plexa::onePoleCoefficient(seconds, decayPeriod);
        if (amplitude && sustain < 1e-6f && values.fade <= 0.0f)
            endFlag = Released;
        break;
    }
    case Sustain: {
        const float sustain = peak * values.sustain;
        e.value = sustain;
        e.target = sustain;
        e.lower = -kUnbounded;
        e.upper = kUnbounded;
        e.coefficient = 0.0f;
        if (values.fade != 0.0f) {
            // A negative fade falls to nothing, a positive one rises back to
            // the peak, in |fade| seconds (shorter for higher keys).
            if (values.fade < 0.0f) {
                e.target = kReleaseFloor;
                if (amplitude)
                    endFlag = Released;
            } else {
                e.target = peak;
            }
            const float seconds = std::fabs(values.fade) * std::exp(0.5f * values.decayKeytrack * key);
            e.coefficient = plexa::onePoleCoefficient(seconds, period);
        }
        // A note that waited for its note-off has no sustain of its own.
        if (element->values().noteDelayMode == 3)
            enterExpStage(e, values, Release, amplitude);
        break;
    }
    default: {
        if (amplitude)
            endFlag = Released;
        e.target = kReleaseFloor;
        e.lower = -kUnbounded;
        e.upper = kUnbounded;
        const float base = stage == SecondRelease ? values.decay : values.release;
        const float seconds =
            std::exp(values.velocityToRelease * velocity + values.releaseKeytrack * key) * base * f;
        e.coefficient = plexa::onePoleCoefficient(seconds, period);
        break;
    }
    }
}

void QVPlexaVoice::muteFade()
{
    if (!element)
        return;
    enterExpStage(ampEnvelope, element->values().amplitudeEnvelope, Release, true);
    ampEnvelope.coefficient = plexa::onePoleCoefficient(element->values().muteFade, element->tickPeriod());
    endFlag = Faded;
}

void QVPlexaVoice::holdAmplitude()
{
    PlexaExpEnvelope& e = ampEnvelope;
    e.target = e.value;
    e.coefficient = 0.0f;
    e.lower = -kUnbounded;
    e.upper = kUnbounded;
    e.stage = Sustain + 1;
    endFlag = Running;
}

bool QVPlexaVoice::finished() const
{
    if (endFlag != Running && ampEnvelope.value < kVoiceInaudible)
        return true;
    // A sample that has played out, once the filter has rung out too.
    const PlexaFilterChain& c = filter.chain[0];
    return playsSample() && sourceStep == 0 && std::fabs(c.low) + std::fabs(c.band) < kVoiceInaudible;
}

// -- The control tick -----------------------------------------------------------------------

void QVPlexaVoice::updateModulation(K7Rand15& random)
{
    if (lfoBuffer && lfoRead + 2 <= lfoBufferSize) {
        globalLfo[0] = lfoBuffer[lfoRead];
        globalLfo[1] = lfoBuffer[lfoRead + 1];
        lfoRead += 2;
    }
    lfo3Output = lfo3.tick(lfo3Rate * clampRate(modulation[PlexaRoute::Lfo3Rate]), random)
                 * modulation[PlexaRoute::Lfo3Depth];

    if (elementGlide > 0 && element) {
        --elementGlide;
        const PlexaElementValues& values = element->values();
        cutoffBase += (values.cutoff + cutoffOffset - cutoffBase) * kElementGlideStep;
        filterEnvelopeAmount += (values.filterEnvelopeAmount - filterEnvelopeAmount) * kElementGlideStep;
    }

    const float rate = clampRate(modulation[PlexaRoute::Envelope1Rate]);
    modEnvelope.elapsed += rate;
    modEnvelope.value += modEnvelope.slope * rate;
    if (modEnvelope.elapsed > modEnvelope.length)
        envelopeStage(ModEnvelope, modEnvelope.stage);

    // value += (target - value) × coefficient, written so that a
    // coefficient of 1 lands exactly on the target.
    PlexaExpEnvelope& fe = filterEnvelope;
    fe.value = fe.target + (fe.value - fe.target) * (1.0f - fe.coefficient);
    if (fe.value > fe.upper || fe.value < fe.lower)
        envelopeStage(FilterEnvelope, fe.stage);
    PlexaExpEnvelope& ae = ampEnvelope;
    ae.value = ae.target + (ae.value - ae.target) * (1.0f - ae.coefficient);
    if (ae.value > ae.upper || ae.value < ae.lower)
        envelopeStage(AmpEnvelope, ae.stage);

    glidePitch += (glideTarget - glidePitch) * glideCoefficient;

    setModulationBases();
    runRoutes(random);
    lastPitch = modulation[PlexaRoute::DestPitch];
}

void QVPlexaVoice::setModulationBases()
{
    using namespace PlexaRoute;
    modulation[DestPitch] = glidePitch + pitchOffset + *bend;
    modulation[OscillatorA] = oscillatorABase;
    modulation[OscillatorB] = oscillatorBBase;
    modulation[Resonance] = resonanceBase;
    modulation[Cutoff] = filterEnvelope.value * filterEnvelopeAmount + cutoffBase;
    modulation[Amplitude] = 1.0f;
    modulation[Pan] = panBase;
    modulation[Lfo3Rate] = 1.0f;
    modulation[Envelope1Rate] = 1.0f;
    modulation[Lfo3Depth] = lfoDepthBase;
}

void QVPlexaVoice::runRoutes(K7Rand15& random)
{
    for (int i = 0; i < routeCount; ++i)
        routes[i].run(random);
}

// -- Note-on values ---------------------------------------------------------------------------

float QVPlexaVoice::evaluateOnce(int word, float start, K7Rand15& random)
{
    float words[PlexaRoute::DestinationCount];
    std::copy(std::begin(modulation), std::end(modulation), words);
    float memory[RouteCount][2];
    for (int i = 0; i < routeCount; ++i) {
        memory[i][0] = routes[i].output;
        memory[i][1] = routes[i].state;
    }
    setModulationBases();
    modulation[word] = start;
    runRoutes(random);
    const float result = modulation[word];
    for (int i = 0; i < routeCount; ++i) {
        routes[i].output = memory[i][0];
        routes[i].state = memory[i][1];
    }
    std::copy(words, words + PlexaRoute::DestinationCount, modulation);
    return result;
}

float QVPlexaVoice::noteOnValue(float start, K7Rand15& random)
{
    return evaluateOnce(PlexaRoute::OscillatorA, start, random);
}

float QVPlexaVoice::noteOnLevel(K7Rand15& random)
{
    return evaluateOnce(PlexaRoute::Amplitude, 1.0f, random);
}
