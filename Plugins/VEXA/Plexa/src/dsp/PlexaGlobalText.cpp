// The display texts of the parameters: the globals' here, an element's from
// the element.
#include "QVPlexa.h"

#include "PlexaValues.h"
#include "QVPlexaContent.h"
#include "QVPlexaElement.h"

#include "K7Engine/k7CLocale.h"
#include "qelBase/Clamp.h"

#include <algorithm>
#include <cmath>

using plexa::copyText;
using plexa::scaled;

namespace {

// Text of entry `i` of a list, `other` past its end.
template <size_t N>
const char* entry(const char* const (&names)[N], int i, const char* other)
{
    // The upper bound matters because some callers scale to more steps than their list has names.
    return i >= 0 && i < int(N) ? names[i] : other;
}

// Indexed by the stored mode, so the order is fixed: globalText tests for 8, "Elem Seq". The
// stored value can reach 15, and 10 to 15 have no name.
const char* const kArpModes[] = {"Up",       "Down",     "Up & Down", "As Played", "Random",
                                 "Step Seq", "Rand Seq", "Ctrl Seq",  "Elem Seq",  "Phrase"};
// Three names for a value that runs to 7; the rest show as empty text.
const char* const kArpSyncs[] = {"First Note", "Each Note", "Beat Sync"};
// "OFF" and the 24 major and minor keys from A.
const char* const kScaleKeys[] = {"OFF", "A",  "Am", "A#", "A#m", "B",  "Bm", "C",  "Cm",
                                  "C#",  "C#m", "D",  "Dm", "D#",  "D#m", "E",  "Em", "F",
                                  "Fm",  "F#",  "F#m", "G",  "Gm",  "G#",  "G#m"};
const char* const kEcoOverrides[] = {"ECO", "Default", "XXL"};
const char* const kGlideOverrides[] = {"Off", "Default", "Legato", "On"};
const char* const kPolyMono[] = {"Poly", "Default", "Mono"};
const char* const kSustainModes[] = {"Off", "Sustain", "Always"};
const char* const kQualities[] = {"ECO", "MID", "XXL"};
// In the order of PlexaDestination, 0 to 14. A destination added there needs its name at the same
// position here.
const char* const kDestinations[] = {"Wave",     "LFO Rate", "Cutoff",  "Reso",       "Filt Env",
                                     "Filt Att", "Filt Dec", "Attack",  "Decay",      "Release",
                                     "Start",    "Glide",    "(Rot Spkr)", "Sustain", "Filt Sus"};

// Searches kPlexaKnobs, because the destination globals (112, 115, 118, 138, 141 and 123) are not
// consecutive and have no names in PlexaGlobal.
bool isKnobDestination(int index)
{
    for (const PlexaKnob& knob : kPlexaKnobs) {
        if (knob.destination == index)
            return true;
    }
    return false;
}

} // namespace

void QVPlexa::getParameterText(int group, int index, char* out, size_t size, float value) const
{
    if (!out || size == 0)
        return;
    // Past this check group - 1 is used as an index into m_elements, so an unknown pair must end
    // here, with empty text.
    if (!validGroupIndex(group, index)) {
        copyText("", out, size);
        return;
    }
    // A negative value asks for the text of the stored value; any other gives the text that value
    // would have, without setting it.
    const float x = value < 0.0f ? getParameter(group, index) : qel::clamp01(value);
    if (group == 0)
        globalText(index, x, out, size);
    else
        m_elements[group - 1]->parameterText(index, x, out, size);
}

// Steps and knob destinations are recognised by index first, and the switch handles the rest.
// Where a text depends on a second global, that one is read with rawGlobal, so a previewed x is
// combined with the stored state of its neighbour.
void QVPlexa::globalText(int index, float x, char* out, size_t size) const
{
    namespace G = PlexaGlobal;

    // Globals 172 to 251 hold 16 steps of five fields each. Index 179 gives 7 % 5 = 2, the third
    // field of the second step.
    if (index >= G::FirstStep) {
        // Step fields: pitch, a doubled value, a value, two signed values.
        switch ((index - G::FirstStep) % 5) {
        case 0:
            // In mode 8 the field reads as a number from 0 to 16, otherwise as a signed offset
            // from -24 to +24. Adding 0.5 rounds to the nearest: x = 0.5 gives int(24.5) - 24 = 0,
            // shown as "+0".
            if (scaled(rawGlobal(G::ArpMode), 15.9f) == 8)
                k7FormatC(out, size, "%d", int(16.0f * x + 0.5f));
            else
                k7FormatC(out, size, "%+d", int(48.0f * x + 0.5f) - 24);
            return;
        case 1:
            k7FormatC(out, size, "%.0f %%", 200.0f * x);
            return;
        case 2:
            plexa::percentText(x, out, size);
            return;
        default:
            k7FormatC(out, size, "%+.0f", 200.0f * x - 100.0f);
            return;
        }
    }
    if (isKnobDestination(index)) {
        // The stored choice is one above PlexaDestination: 0 becomes None (-1) and 15 becomes 14,
        // the last name.
        const int destination = scaled(x, 15.9f) - 1;
        // The first knob shows the rotary destination as "(none)"; the other five knobs show its
        // name.
        const bool firstKnobRotary = index == kPlexaKnobs[0].destination
                                     && destination == int(PlexaDestination::RotarySpeakers);
        copyText(destination < 0 || firstKnobRotary ? "(none)" : entry(kDestinations, destination, ""), out, size);
        return;
    }

    switch (index) {
    case G::PatchMute:
        copyText(x > 0.5f ? "MUTE" : "-", out, size);
        return;
    case G::EcoOverride:
        copyText(entry(kEcoOverrides, scaled(x, 2.9f), ""), out, size);
        return;
    case 2:
    case 150:
        copyText(x > 0.5f ? "ON" : "OFF", out, size);
        return;
    case G::GlideOverride:
        // The factor is the highest index plus 0.9, so x = 1 reaches entry 3 and not 4. The other
        // lists and counts scale the same way.
        copyText(entry(kGlideOverrides, scaled(x, 3.9f), ""), out, size);
        return;
    case 17:
    case 18:
        copyText(x > 0.5f ? "ON" : "OFF", out, size);
        return;
    case G::ArpMode:
        copyText(entry(kArpModes, scaled(x, 15.9f), " "), out, size);
        return;
    case 20:
        k7FormatC(out, size, "%d", 1 + scaled(x, 3.9f));
        return;
    case 21: {
        const int n = scaled(x, 16.9f);
        if (n == 0)
            copyText("Default", out, size);
        else
            k7FormatC(out, size, "%d", n);
        return;
    }
    case 22:
        copyText(entry(kArpSyncs, scaled(x, 7.9f), ""), out, size);
        return;
    case 23:
        plexa::beatLengthText(x, out, size);
        return;
    case 25:
        // Runs from 50.00 % at x = 0 to 83.33 % at x = 1.
        k7FormatC(out, size, "%.2f %%", 50.0f + 33.3333f * x);
        return;
    case G::PhraseBank:
    case G::PhraseNumber:
        copyText(" ", out, size);
        return;
    case 28:
        k7FormatC(out, size, "%+d", int(48.0f * x + 0.5f) - 24);
        return;
    case 29:
    case 30:
    case 151:
        // These three run from 0 to 128, one step more than KeyLow and KeyHigh, which stop at 127.
        plexa::noteName(scaled(x, 128.9f), out, size);
        return;
    case G::ArpScaleKey:
        // 25 entries: the full range reaches the last key, "G#m".
        copyText(entry(kScaleKeys, scaled(x, 24.9f), ""), out, size);
        return;
    case G::KeyLow:
    case G::KeyHigh:
        plexa::noteName(scaled(x, 127.9f), out, size);
        return;
    case G::VelocityLow:
    case G::VelocityHigh:
        k7FormatC(out, size, "%d", scaled(x, 127.9f));
        return;
    case G::KeyFade:
    case G::VelocityFade:
        // Squaring gives short fades finer steps: the middle of the control reads about a quarter
        // of the range, not half.
        k7FormatC(out, size, "%d", scaled(x * x, 127.9f));
        return;
    case G::Transpose:
        k7FormatC(out, size, "%+d", int(72.0f * x + 0.5f) - 36);
        return;
    case G::FineTune:
        k7FormatC(out, size, "%+.1f", 200.0f * x - 100.0f);
        return;
    case G::PolyMonoOverride:
        copyText(entry(kPolyMono, scaled(x, 2.9f), ""), out, size);
        return;
    case G::Polyphony:
        k7FormatC(out, size, "%d", 1 + scaled(x, 63.9f));
        return;
    case G::Level:
    // 63 to 66 are the four sends, FirstSend to LastSend.
    case G::Volume:
    case 63:
    case 64:
    case 65:
    case 66:
        plexa::gainText(x, out, size);
        return;
    case G::Pan:
        plexa::panText(x, out, size);
        return;
    case G::MainOutput: {
        // Shows the pair within what exists: a stored 8 with 4 output pairs reads "4", and with no
        // pairs it reads "OFF".
        const int pair = std::min(scaled(x, 32.9f), m_outputPairs);
        if (pair == 0)
            copyText("OFF", out, size);
        else
            k7FormatC(out, size, "%d", pair);
        return;
    }
    case G::EffectMode:
        copyText(x > 0.5f ? "Patch" : "Global", out, size);
        return;
    case G::SustainDamping:
        // Tested as a step of 0 to 127, so a tiny value above zero also reads "OFF".
        if (scaled(x, 127.9f) == 0)
            copyText("OFF", out, size);
        else
            plexa::percentText(x, out, size);
        return;
    case G::LfoRouting: {
        // One bit per LFO: 5 has bits 1 and 4 set and reads "1 - 3".
        const int bits = scaled(x, 7.9f);
        k7FormatC(out, size, "%c %c %c", (bits & 1) ? '1' : '-', (bits & 2) ? '2' : '-', (bits & 4) ? '3' : '-');
        return;
    }
    case G::Model2Source:
        // Equals 4 × (x - 0.375), so the text passes zero where the value in
        // PlexaContext::Model2Source does. The ends read -1.50 and +2.50.
        k7FormatC(out, size, "%+.2f", 4.0f * x - 1.5f);
        return;
    case G::DrawbarModel:
        copyText(x > 0.5f ? "Model 2" : "Model 1", out, size);
        return;
    case G::SustainMode:
        copyText(entry(kSustainModes, scaled(x, 2.9f), ""), out, size);
        return;
    case G::Quality:
        copyText(entry(kQualities, scaled(x, 2.9f), ""), out, size);
        return;
    case G::BendUp:
    case G::BendDown: {
        // 0 to 12 are shown as numbers; 13, 14 and 15 are special settings with their own texts.
        const int range = scaled(x, 15.9f);
        if (range <= 12)
            k7FormatC(out, size, "%d", range);
        else
            copyText(range == 13 ? "12 Q" : range == 14 ? "Harm" : "24", out, size);
        return;
    }
    case G::TuningBankA:
    case G::TuningBankB:
        // -1 stands in place of an entry number, as only the bank is to be named.
        m_content->entryName(QVPlexaContent::Kind::Tunings, scaled(x, 128.9f), -1, out, size);
        return;
    case G::TuningNumberA:
    case G::TuningNumberB: {
        // The bank is the global just before the number (76 for 77, 80 for 81), so these pairs
        // must stay adjacent in PlexaGlobal.
        const int bank = scaled(rawGlobal(index - 1), 128.9f);
        m_content->entryName(QVPlexaContent::Kind::Tunings, bank, scaled(x, 128.9f), out, size);
        return;
    }
    case G::TuningRootA:
    case G::TuningRootB:
        // Rounds to notes 48 to 72; x = 0.5 gives int(60.5) = 60.
        plexa::noteName(int(24.0f * x + 48.5f), out, size);
        return;
    case G::TuningAmountB:
        // A square that keeps its sign: fabs is applied to one factor only. x = 0.75 gives 0.25 ×
        // 0.25 × 1600 = +100.0 %, and the ends are ±400 %.
        k7FormatC(out, size, "%+.1f %%", (x - 0.5f) * std::fabs(x - 0.5f) * 1600.0f);
        return;
    case G::Lfo1Wave:
    case G::Lfo2Wave:
        copyText(plexa::lfoWaveName(scaled(x, 15.9f), "OFF"), out, size);
        return;
    case G::Lfo1Sync:
    case G::Lfo2Sync:
        copyText(plexa::lfoSyncName(scaled(x, 4.9f)), out, size);
        return;
    case G::Lfo1Rate:
    case G::Lfo2Rate: {
        // With a wave value of 0 or 1 the second LFO shows no rate; the first LFO has no such
        // case.
        if (index == G::Lfo2Rate && scaled(rawGlobal(G::Lfo2Wave), 15.9f) < 2) {
            copyText("-", out, size);
            return;
        }
        // The sync setting of the same LFO decides how its rate is written.
        const int sync = scaled(rawGlobal(index == G::Lfo1Rate ? G::Lfo1Sync : G::Lfo2Sync), 4.9f);
        plexa::lfoRateText(x, sync, out, size);
        return;
    }
    case G::Lfo1Phase:
    case G::Lfo2Phase:
        plexa::lfoPhaseText(x, out, size);
        return;
    case G::Lfo1Depth:
    case G::Lfo2Depth:
        // The stored value runs backwards: x = 0 is full depth.
        plexa::percentText(1.0f - x, out, size);
        return;
    case G::Lfo1Delay:
    case G::Lfo2Delay:
        plexa::timeText(x, out, size);
        return;
    case 149: {
        const int n = scaled(x, 64.9f);
        if (n == 0)
            copyText("-", out, size);
        else
            k7FormatC(out, size, "%d", n);
        return;
    }
    default:
        // Globals without a case of their own land here, the performance knobs' values among them,
        // so a new global reads as a percentage until it gets one.
        plexa::percentText(x, out, size);
        return;
    }
}
