// What the kind-specific parameters (17..48) and the route rows (172..251)
// derive, on the audio thread.
#include "QVPlexaElement.h"

#include "PlexaFX.h"
#include "PlexaValues.h"
#include "QVPlexaContent.h"

#include <cmath>

using plexa::scaled;

namespace {

// The drawbar slots in the renderer's lane order (see PlexaDrawbarValues).
constexpr int kLaneOfSlot[9] = {0, 5, 1, 2, 6, 3, 8, 7, 4};
// The Sample kind's "Drum Sel" / "Formant" slot follows knob destination
// "Wave".
constexpr int kWaveDestination = 0;

// The Analog slots that share the Wavetable kind's oscillator fields, as the
// Wavetable slot they act as (0: none).
int sharedOscillatorSlot(int analogSlot)
{
    // Slots 5, 6, 11 and 12 mean the same in both kinds. The aliasing limit sits at 19 in the
    // Analog kind, which uses slot 7 for its minimum pulse width, so 19 is translated to 7.
    // Returning 0 is unambiguous, since slot 0 is not a shared one.
    switch (analogSlot) {
    case 5:
    case 6:
    case 11:
    case 12:
        return analogSlot;
    case 19:
        return 7;
    default:
        return 0;
    }
}

} // namespace

// Turns a raw 0..1 value into the derived figures in m_values. The same slot number means
// different things in different kinds, so the kind is settled first, and a slot without a case
// derives nothing here. Results that use m_invRate, m_sampleRate or m_tickPeriod stay tied to the
// old rate until their parameter is applied again.
void QVPlexaElement::applyKind(int index, float x)
{
    const int slot = index - FirstKindSlot;
    PlexaElementValues& v = m_values;
    switch (kind()) {
    case Kind::Effect: {
        PlexaEffectValues& e = v.effect;
        if (slot == 3) {
            e.auxOut = scaled(x, 15.9f);
        } else if (slot >= 4 && slot <= 7) {
            e.sendLevel[slot - 4] = 4.0f * x * x;
        } else if (slot >= 8 && slot <= 19) {
            // There may be no effect installed. A value that arrives then is not lost, because
            // buildEffect reads the raw parameters when the next effect is made.
            if (m_effect)
                m_effect->setParam(slot - 8, x);
        }
        // Slot 2, the effect code: the effect comes with the swap the main
        // thread built for it.
        break;
    }
    case Kind::Drawbar: {
        PlexaDrawbarValues& d = v.drawbar;
        switch (slot) {
        case 2:
            markStructureChanged();
            break;
        case 3:
            d.percussionTrigger = scaled(x, 3.9f);
            break;
        case 4:
            d.percussion = x > 0.5f;
            break;
        case 5:
            d.percussionLevel = x <= 0.5f ? 4000.0f : 12000.0f;
            break;
        case 6:
            // A decay factor whose exponent is about 174 for the slow setting and 473 for the fast
            // one, scaled by m_invRate so that the decay time does not depend on the sample rate.
            d.percussionDecay = std::exp(-std::exp(x <= 0.5f ? 5.16f : 6.16f) * m_invRate);
            break;
        case 7:
            d.percussionHarmonic = x <= 0.5f ? 0 : 1;
            break;
        case 17:
            d.keyClick = 6.0f * x * x;
            break;
        case 18:
            // Between 30 and 160 microseconds in whole samples; at 48000 Hz that is 1 to 7.
            d.clickLength = int((0.00013f * x + 0.00003f) * m_sampleRate);
            break;
        case 19:
            d.offClick = x;
            break;
        default:
            if (slot >= 8 && slot <= 16) {
                // Nine steps, 0 to 8. Zero is a true off, while the offset of 200 lifts step 1 to
                // 232 and step 8 reaches 2248.
                const int setting = scaled(x, 8.9f);
                d.weight[kLaneOfSlot[slot - 8]] = setting ? float(32 * setting * setting + 200) : 0.0f;
                count();
            }
            break;
        }
        break;
    }
    case Kind::Sample: {
        PlexaSampleValues& s = v.sample;
        switch (slot) {
        case 0:
            s.role = scaled(x, 15.9f);
            break;
        case 1:
            // Banks below 10 hold drum kits; the zone table may say so too.
            m_drum.store(scaled(x, 128.9f) < 10, std::memory_order_relaxed);
            break;
        case 2:
            markStructureChanged();
            break;
        case 3:
            s.forceMono = x > 0.5f;
            break;
        case 5:
            // Controller offsets are mixed in before rounding, so the stored shift can differ from
            // the displayed one. Without offsets 0.5 gives 0 and the ends give -12 and +12.
            s.shift = int(withControllerOffsets(kWaveDestination, x) * 24.0f + 0.5f) - 12;
            break;
        case 6:
            s.velocitySpread = 0.381f * x - 0.1905f;
            break;
        case 7:
            s.randomSpread = 12.0f * x;
            break;
        case 11:
            s.legatoStart = x;
            break;
        case 12:
            v.amplitudeEnvelope.legatoAttack = 0.25f * x * x;
            break;
        case 13:
            v.filterEnvelope.legatoAttack = 0.25f * x * x;
            break;
        case 16:
            // Runs from -64 to 192, which is 64 above the displayed number: 0.5 stores 64 and
            // reads +0.
            s.velocityOffset = int(256.0f * x + 0.5f) - 64;
            break;
        case 17:
            s.velocityScale = 4.0f * x - 1.0f;
            break;
        case 18:
            s.velocityRandom = 64.0f * x;
            break;
        default:
            break;
        }
        break;
    }
    case Kind::Wavetable:
        switch (slot) {
        case 2:
            markStructureChanged();
            break;
        case 4:
            v.oscillator.sync = x > 0.5f;
            count();
            break;
        default:
            applyOscillator(slot, x);
            break;
        }
        break;
    case Kind::FM: {
        PlexaFmValues& f = v.fm;
        // Slots 0..7 belong to the first operator and 8..15 to the second. From slot 16 on the
        // reference is bound but not used.
        PlexaFmOperatorValues& op = f.op[slot < 8 ? 0 : 1];
        switch (slot) {
        case 0:
        case 8:
            op.coarse = plexa::halfStepCount(x);
            break;
        case 1:
        case 9:
            op.fine = 0.5f * x * x;
            break;
        case 2:
            f.thruMix = 3.0f * x;
            break;
        case 10:
            f.keytrack = 1.0f - x;
            break;
        case 3:
        case 11:
            op.depth = 3.0f * x * x;
            break;
        case 4:
        case 12:
            op.velocitySensitivity = x;
            break;
        case 5:
        case 13:
            // Both key scales pass through 1 at half travel: this one falls from 3 to -1, while
            // highScale below rises from -2 to 2.
            op.lowScale = 3.0f - 4.0f * x;
            break;
        case 6:
        case 14:
            op.breakpoint = 127.9f * x;
            break;
        case 7:
        case 15:
            op.highScale = 8.0f * x - 4.0f * x * x - 2.0f;
            break;
        case 16:
            f.envelopeRate = plexa::onePoleCoefficient(plexa::timeCurve(x), m_tickPeriod);
            break;
        case 17:
            f.envelopeLevel = 2.0f * x;
            break;
        case 18:
            // The bottom twentieth of the travel stores -1 in place of a frequency, matching the
            // OFF that kindSlotText shows.
            f.carrierFrequency = x > 0.05f ? 100.0f * x * x * x * x : -1.0f;
            break;
        default:
            break;
        }
        break;
    }
    case Kind::Analog: {
        PlexaAnalogValues& a = v.analog;
        if (const int shared = sharedOscillatorSlot(slot)) {
            applyOscillator(shared, x);
            break;
        }
        switch (slot) {
        case 0:
            a.ladder = x > 0.5f;
            break;
        case 1:
            a.phaseSign = x > 0.5f ? -1.0f : 1.0f;
            // The sign is baked into osc1Mix, so the mix slot is applied again; otherwise the
            // inversion would wait for the next move of that slot.
            applyParameter(FirstKindSlot + 4);
            break;
        case 2:
            a.mode = scaled(x, 7.9f);
            break;
        case 3:
            a.highpass = 1.0f - std::exp(3.0f + 7.0f * x) * m_invRate;
            break;
        case 4:
            // The tiny offset keeps the mix from being exactly zero at x = 0.
            a.osc1Mix = (x * x + 1e-8f) * a.phaseSign;
            count();
            break;
        case 7:
            a.minimumPulseWidth = 0.1f * x + 0.001f;
            break;
        case 8:
        case 9:
            updateOscillatorRatio(x, slot == 9, true);
            break;
        case 10:
            a.osc2Mode = scaled(x, 7.9f);
            break;
        case 13:
            a.sub = 0.7079458f * x * x + 1e-8f;
            count();
            break;
        case 14:
            a.noise = x * x;
            count();
            break;
        case 15:
            a.osc3FilterModulation = 0.68f * x * x;
            count();
            break;
        case 16:
            a.osc2Mix = x + 1e-8f;
            count();
            break;
        case 17:
            markStructureChanged();
            break;
        case 18:
            a.filterDistortion = 0.5f * x;
            count();
            break;
        default:
            break;
        }
        break;
    }
    default:
        // Model and the kinds above it only store their slots.
        break;
    }
}

// Slots follow the Wavetable kind's numbering; applyKind translates Analog's first. Both kinds
// write the same m_values.oscillator, and slots not listed are ignored.
void QVPlexaElement::applyOscillator(int slot, float x)
{
    PlexaOscillatorValues& o = m_values.oscillator;
    switch (slot) {
    case 5:
    case 6:
        updateOscillatorRatio(x, slot == 6, false);
        break;
    case 7:
        o.aliasingLimit = int(16383.0f * x * x);
        count();
        break;
    case 11:
        o.extraMode = scaled(x, 7.9f);
        break;
    case 12:
        o.extraMix = x + 1e-8f;
        count();
        break;
    default:
        break;
    }
}

// A call replaces one part and reads the other as an earlier call left it, so the two may arrive
// in either order. Both are in semitones: 0.75 on the coarse control gives floor(36.5) - 24 = 12.
void QVPlexaElement::updateOscillatorRatio(float x, bool cents, bool second)
{
    // Semitones and cents combine into one frequency ratio.
    int* semitones = second ? &m_values.analog.osc2Semitones : &m_values.oscillator.semitones;
    float* fine = second ? &m_values.analog.osc2Cents : &m_values.oscillator.cents;
    float* ratio = second ? &m_values.analog.osc2Ratio : &m_values.oscillator.ratio;
    if (cents)
        *fine = 2.0f * plexa::centredSquare(x);
    else
        *semitones = int(std::floor(48.0f * x + 0.5f)) - 24;
    *ratio = std::exp((float(*semitones) + *fine) * plexa::SemitonePitch);
    count();
}

// Five consecutive parameters form one row: an offset of 12 is row 2, column 2, counting from
// zero. Source, mod and destination also mark the structure as changed; the parameter and depth
// columns do not.
void QVPlexaElement::applyRouteColumn(int index, float x)
{
    const int row = (index - FirstRouteParameter) / 5;
    PlexaRouteRow& r = m_rows[row];
    switch ((index - FirstRouteParameter) % 5) {
    case RouteSource:
        r.source = scaled(x, 71.9f);
        markStructureChanged();
        break;
    case RouteMod:
        r.mod = scaled(x, 71.9f);
        markStructureChanged();
        break;
    case RouteParam:
        r.a = 2.0f * x - 1.0f;
        break;
    case RouteDest:
        r.destination = scaled(x, 15.9f);
        markStructureChanged();
        break;
    default:
        r.depth = 4.0f * plexa::centredSquare(x);
        break;
    }
    r.compile(m_tickPeriod);
    // The count is one past the last used row, so unused rows in between stay inside it: with rows
    // 0 and 3 used it is 4, with none used it is 0.
    m_routeCount = 0;
    for (int i = RouteRowCount - 1; i >= 0; --i) {
        if (m_rows[i].used()) {
            m_routeCount = i + 1;
            break;
        }
    }
    // The counter goes up before it is stored, so a later change leaves a different number from
    // the one before.
    m_rowChanged[row] = ++m_routingChanges;
}
