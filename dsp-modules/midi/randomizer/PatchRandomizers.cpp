/*
 * Turns random draws into usable parameter values for four instruments. Each constructor fixes the
 * span of kept parameters and its groups; a randomisation then takes one blend amount from
 * drawAmount and puts the blended parameters through shape, which can replace the plain blend with
 * a switch, a list entry or a biased curve. The drum module has no shape of its own: it picks
 * parameters pad by pad in randomizes and stores its text rows beside the parameter values.
 * Several rules draw further random numbers, so the order of the draws decides what a seeded run
 * repeats.
 */
#include "randomizer/PatchRandomizers.h"

#include "K7Base/k7Random.h"
#include "K7Engine/qvDSP.h"
#include "K7Engine/qvParameterType.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

/// A switch: on above the middle.
float switchOf(float v)
{
    // Exactly 0.5 counts as off. Callers pass the blended value, so a switch that is on in the
    // base goes off only from an amount of 0.5: at 0.3 the lowest blend is 0.7.
    return v > 0.5f ? 1.0f : 0.0f;
}

/// `target` blended into the base by the call's amount.
float blendTo(float target, float amount, float old)
{
    return (1.0f - amount) * old + amount * target;
}

} // namespace

// ---------------------------------------------------------------------------
// VintageBassline

VintageBasslineRandomizer::VintageBasslineRandomizer(qvDSP& owner) : AbstractRandomizerModel(owner, 0, 13, 0)
{
    addGroup("Oscillator", {{0, 2}});
    addGroup("Filter", {{3, 5}});
    addGroup("Envelope", {{6, 7}});
    addGroup("Accent", {{8, 9}});
    addGroup("Distortion", {{10, 12}});
}

float VintageBasslineRandomizer::drawAmount()
{
    // Draws of 0..1 give 0.2..1, so even the weakest call moves a parameter a fifth of the way to
    // its draw.
    return 0.2f + 0.8f * k7Random();
}

float VintageBasslineRandomizer::shape(int index, float r, float amount, float old)
{
    const float v = AbstractRandomizerModel::shape(index, r, amount, old);
    switch (index) {
    case 6:
    case 11: return switchOf(v);
    case 12: {
        // Drive leans toward its ends.
        const float c = 2.0f * v - 1.0f;
        // Squaring with the sign kept leaves 0, 0.5 and 1 in place; 0.75 gives c = 0.5 and comes
        // out as 0.625.
        return (c * std::fabs(c) + 1.0f) * 0.5f;
    }
    default: return v;
    }
}

// ---------------------------------------------------------------------------
// ElectricPianoModel

ElectricPianoRandomizer::ElectricPianoRandomizer(qvDSP& owner) : AbstractRandomizerModel(owner, 0, 33, 0)
{
    addGroup("Pickup/Model", {{0, 6}});
    addGroup("Shape", {{7, 12}});
    addGroup("Bell", {{13, 19}});
    addGroup("Noise", {{20, 26}});
    addGroup("Tremolo", {{27, 31}});
}

float ElectricPianoRandomizer::drawAmount()
{
    const float amount = 0.2f + 0.8f * k7Random();
    // Held for the whole call so that parameters 18 and 19 follow the same decision in shape. It
    // must stay the second draw, or a seeded run changes.
    m_bellSteps = k7Random();
    return amount;
}

float ElectricPianoRandomizer::shape(int index, float r, float amount, float old)
{
    const float v = AbstractRandomizerModel::shape(index, r, amount, old);
    const bool bellInSteps = m_bellSteps > 0.7f;
    switch (index) {
    case 29:
    case 31: return switchOf(v);
    // The sections' own switches stay on.
    case 13:
    case 20:
    case 27: return 1.0f;
    // Only a blend above 0.93 gives 0; from a base of 0 at amount 0.5 the blend cannot get there,
    // so the result is 1.
    case 0: return v > 0.93f ? 0.0f : 1.0f;
    case 21:
    case 22:
    // Only the upper half is squared: 0.8 becomes 0.64, while 0.4 stays.
    case 26: return v > 0.5f ? v * v : v;
    // Rounds to the nearest fifth: 0.47 gives trunc(2.85) = 2, so 0.4.
    case 18: return bellInSteps ? std::trunc(5.0f * v + 0.5f) * 0.2f : v;
    case 19: return bellInSteps ? 1.0f : v;
    default: return v;
    }
}

// ---------------------------------------------------------------------------
// AnaloguePoly

AnalogueRandomizer::AnalogueRandomizer(qvDSP& owner) : AbstractRandomizerModel(owner, 0, 68, 0)
{
    // The order of these calls sets the group indices: Filter is group 1 although its parameters
    // come after those of Oscillators, group 2.
    addGroup("Easy Edit", {{0, 7}});
    addGroup("Filter", {{30, 35}});
    addGroup("Oscillators", {{9, 29}});
    addGroup("Envelopes", {{36, 48}});
    addGroup("Modulation", {{49, 61}, {65, 67}});
    addGroup("Amp", {{62, 64}});
}

float AnalogueRandomizer::drawAmount()
{
    const float r = k7Random();
    // Squaring the draw favours gentle blends: 0.5 gives 0.325, within a range of 0.1..1.
    return 0.1f + 0.9f * r * r;
}

const qvParameterType* AnalogueRandomizer::typeOf(int index) const
{
    const ParameterDescriptor* row = owner().getParameterDescriptor(index);
    return row ? row->type : nullptr;
}

float AnalogueRandomizer::listEntry(int index, float blend) const
{
    const qvParameterType* type = typeOf(index);
    const int n = type ? type->stepCount() + 1 : 0;
    // Also keeps the division by n - 1 below away from zero.
    if (n < 2)
        return blend;
    // The 0.01 keeps a blend of 1 on the last entry: with five entries, 1 gives trunc(4.99) = 4,
    // so 1.0, and 0.5 gives entry 2, so 0.5.
    return std::trunc(blend * (float(n) - 0.01f)) / float(n - 1);
}

float AnalogueRandomizer::shape(int index, float r, float amount, float old)
{
    const float b = blendTo(r, amount, old);
    switch (index) {
    case 9: return r < 0.75f ? 1.0f : 0.0f;
    case 16: return r > 0.75f ? 1.0f : 0.0f;
    case 24: return switchOf(b);
    case 12:
    // The first entry gets an extra chance that grows with the amount, up to one in ten.
    case 18: return r < 0.1f * amount ? 0.0f : listEntry(index, b);
    // Uses a draw of its own for the odds, because r already steers the entry through b.
    case 48: return k7Random() < 0.7f ? 0.0f : listEntry(index, b);
    case 49:
    case 51:
    case 53:
    case 55:
    case 59:
    case 61: {
        const qvParameterType* type = typeOf(index);
        // The round trip through the step number puts the blend on a value the type has.
        return type ? type->fromStep(type->toStep(b)) : b;
    }
    case 13:
    case 19: {
        // Oscillator intervals: mostly none, sometimes a fifth, fourth or
        // octave, sometimes anything.
        if (r < 0.6f)
            return 0.5f;
        if (r >= 0.8f) {
            const float u = 2.0f * r - 1.0f;
            return blendTo((u * u * u + 1.0f) * 0.5f, amount, old);
        }
        // An offset from -12 to 12 semitones.
        int w = int(std::trunc(24.0f * k7Random() + 0.5f)) - 12;
        if (k7Random() < 0.7f) {
            const int magnitude = std::abs(w);
            // 1..4 become a fourth (5), 5..8 a fifth (7) and larger ones an octave (12); the other
            // 30 % of draws keep w as it is.
            const int snapped = magnitude == 0 ? 0 : magnitude <= 4 ? 5 : magnitude <= 8 ? 7 : 12;
            w = w < 0 ? -snapped : snapped;
        }
        // The distance from the centre goes with the square root of the interval: 7 gives 0.5 +
        // 0.382 = 0.882, and -12 gives 0. Base and amount play no part, since a partial blend
        // would miss the interval.
        const float half = std::sqrt(float(std::abs(w)) / 12.0f) / 2.0f;
        return w >= 0 ? 0.5f + half : 0.5f - half;
    }
    case 17:
    case 52:
    case 63: {
        if (r > 0.8f)
            return blendTo(0.5f, amount, old);
        // Stretches 0..0.8 to -1..1, then crowds the targets around the centre: r = 0.6 gives c =
        // 0.5 and a target of 0.625.
        const float c = 2.5f * r - 1.0f;
        return blendTo((c * std::fabs(c) + 1.0f) / 2.0f, amount, old);
    }
    case 28:
    case 36:
    case 39:
    case 40:
    case 43:
    case 45:
    case 50:
    // 1.5625 is 1 / 0.8², so the target climbs from 0 to 1 as r reaches 0.8 (0.4 gives 0.25);
    // above that the target is 0.
    case 54: return r <= 0.8f ? blendTo(1.5625f * r * r, amount, old) : (1.0f - amount) * old;
    case 30: return blendTo(r * (2.0f - r), amount, old);
    case 46:
    // Three draws in four set the centre outright, whatever the base; the rest aim at 0..1, with r
    // = 0.875 giving 0.25.
    case 47: return r < 0.75f ? 0.5f : blendTo(16.0f * (r - 0.75f) * (r - 0.75f), amount, old);
    // Inside the Oscillators group, yet they keep their base value.
    case 22:
    case 23: return old;
    default: return b;
    }
}

// ---------------------------------------------------------------------------
// DrumModule

namespace {

/// Where pad k's parameters start.
int padSection(int pad)
{
    // Pad 0 gives 42, pad 1 gives 123. This is a reference point inside the pad's numbers:
    // randomizes also reaches 33 below it.
    return 42 + 81 * pad;
}

/// A text row's place in the snapshot: its length, then its bytes.
constexpr int kDrumRowSlot = 4 + DrumModuleRandomizer::TextRowBytes;

} // namespace

DrumModuleRandomizer::DrumModuleRandomizer(qvDSP& owner)
    : AbstractRandomizerModel(owner, 5, 1296, TextRows * kDrumRowSlot)
{
    // The calls must follow the order of the group enum, and exactly one of these first two may
    // start enabled.
    addGroup("Presets", {});
    addGroup("Parameters", {}, false);
    static const char* const names[Pads] = {"Pad 1", "Pad 2", "Pad 3", "Pad 4",  "Pad 5",  "Pad 6",
                                            "Pad 7", "Pad 8", "Pad 9", "Pad 10", "Pad 11", "Pad 12"};
    for (const char* name : names)
        addGroup(name, {});
}

float DrumModuleRandomizer::drawAmount()
{
    return 0.2f + 0.8f * k7Random();
}

bool DrumModuleRandomizer::randomizes(int i, float amount) const
{
    if (!groupEnabled(Parameters))
        return false;
    for (int k = 0; k < Pads; ++k) {
        if (!groupEnabled(FirstPad + k))
            continue;
        const int o = padSection(k);
        // For pad 0 this is 9..40, open to a call of any amount.
        if (o - 33 <= i && i <= o - 2)
            return true;
        // Strong calls only: for pad 0 these are 49..62 without 51 and 68..81 without 70.
        if (amount > 0.7f
            && ((o + 6 < i && i <= o + 20 && i != o + 9) || (o + 25 < i && i <= o + 39 && i != o + 28)))
            return true;
    }
    return false;
}

void DrumModuleRandomizer::commitSnapshot()
{
    record();
}

void DrumModuleRandomizer::setGroupState(int index, int state)
{
    // Leaving here also skips the rebase, so a bad index does not move the base.
    if (index < 0 || index >= int(groupList().size()))
        return;
    AbstractRandomizerModel::setGroupState(index, state);
    // Presets and Parameters: one or the other.
    if (index == Presets || index == Parameters) {
        const int other = index == Presets ? Parameters : Presets;
        AbstractRandomizerModel::setGroupState(other, groupEnabled(index) ? Disable : Enable);
    }
    // Later blends start from the sound as it is at this change.
    rebase();
}

void DrumModuleRandomizer::setAllGroups(bool enabled)
{
    // Kept across the call below, which would otherwise give both the same state; in effect only
    // the pad groups change.
    const bool presets = groupEnabled(Presets);
    const bool parameters = groupEnabled(Parameters);
    AbstractRandomizerModel::setAllGroups(enabled);
    AbstractRandomizerModel::setGroupState(Presets, presets ? Enable : Disable);
    AbstractRandomizerModel::setGroupState(Parameters, parameters ? Enable : Disable);
    rebase();
}

void DrumModuleRandomizer::captureExtra(uint8_t* out) const
{
    // Clears the bytes behind short texts, so equal rows give equal snapshots.
    std::memset(out, 0, std::size_t(TextRows) * kDrumRowSlot);
    for (int row = 0; row < TextRows; ++row) {
        int length = 0;
        const void* text = owner().getData(FirstTextRow + row, length);
        // A missing text is stored as length 0, and one over 256 bytes is cut to fit its slot.
        const int32_t kept = text ? std::clamp(length, 0, TextRowBytes) : 0;
        uint8_t* slot = out + std::size_t(row) * kDrumRowSlot;
        std::memcpy(slot, &kept, 4);
        if (kept > 0)
            std::memcpy(slot + 4, text, std::size_t(kept));
    }
}

void DrumModuleRandomizer::restoreExtra(const uint8_t* in)
{
    for (int row = 0; row < TextRows; ++row) {
        const uint8_t* slot = in + std::size_t(row) * kDrumRowSlot;
        int32_t kept = 0;
        std::memcpy(&kept, slot, 4);
        // Bounds the reads below to the slot, whatever length was stored.
        kept = std::clamp(kept, 0, int32_t(TextRowBytes));
        // Only rows that differ: a row may name a sample to load.
        int length = 0;
        const void* now = owner().getData(FirstTextRow + row, length);
        const int current = now ? std::clamp(length, 0, TextRowBytes) : 0;
        // Two empty rows match without a compare, as `now` may be null then.
        if (current == kept && (kept == 0 || std::memcmp(now, slot + 4, std::size_t(kept)) == 0))
            continue;
        owner().setData(FirstTextRow + row, slot + 4, kept);
    }
}
