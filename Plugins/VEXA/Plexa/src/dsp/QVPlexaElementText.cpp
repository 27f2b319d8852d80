// An element's parameter names and display texts, on the main thread. They
// read the raw values (what the user set), never the audio thread's derived
// state: the kind a text follows is the kind the raw "Element Type" selects.
#include "QVPlexaElement.h"

#include "PlexaFX.h"
#include "PlexaValues.h"
#include "QVPlexa.h"
#include "QVPlexaContent.h"

#include "K7Engine/k7CLocale.h"

#include <cmath>

using plexa::copyText;
using plexa::scaled;

namespace {

// Text of entry `i` of a list, `other` past its end.
template <size_t N>
const char* listEntry(const char* const (&names)[N], int i, const char* other = "")
{
    // N is deduced from the array, so the bound follows the list when entries are added. Negative
    // indices get the fallback too, which lets callers subtract a base without checking first.
    return i >= 0 && i < int(N) ? names[i] : other;
}

// Names of the common parameters 0..171; the kind slots 17..48 have their
// own, and a few depend on the kind (below).
const char* commonName(int index)
{
    // Both lists are positional: this one covers 0..16 and kBody starts at KeyLow. Inserting or
    // dropping a string shifts the names after it, so the empty strings must stay as placeholders
    // for parameters without a common name.
    static const char* const kHead[17] = {
        "Mute",   "Element Type", "Receive CC/EE", "ECO Mode", "Mode",    "Mode",    "Dest 1",
        "Depth 1", "Dest 2",      "Depth 2",       "Dest 1",   "Depth 1", "Dest 2",  "Depth 2",
        "Knob (test only)", "Knob (test only)", "OFF"};
    static const char* const kBody[] = {
        "Keyrange Low", "Keyrange High", "Keyrange X-fade", "Velocity Low", "Velocity High",
        "Velocity X-fade", "Trigger Condition", "Mute Condition", "Mono Mode", "Max Voices",
        "Envelope Mode", "Mono Unison Voices", "Unison Voice Detune", "Unison Voice Pan", "Note Delay",
        "Delay Time", "Velocity to Delay", "Random Delay", "Sample Startpoint", "Velocity to Startpoint",
        "Random Startpoint", "Octave", "Semitones", "Cents", "Pitch Keytrack", "Random Pitch",
        "Patch Pitch Bend", "Glide Mode", "Glide Type", "Glide Time", "Velocity to Glide Time", "Attack Bend",
        "Velocity to Bend", "Release Bend", "Mono Legato Retrig", "Mono Release Retrig", "(Poly) LFO3 Wave",
        "Sync", "Rate", "Phase", "Level 1", "Time 1", "Level 2", "Time 2", "Level 3", "Time 3",
        "Sustain Level", "Release Time", "Level 5", "Wave", "Key to Waveform", "Vel to Waveform",
        "Random Waveform", "", "Mode", "Resonance", "Vel to Resonance", "Cutoff", "Key", "Velocity",
        "Random Cutoff", "Env2", "F. Attack", "F. Decay", "F. Sustain", "F. Fade Up/Down", "F. Release",
        "F. Decay Curve", "F. Velocity to Level", "F. Velocity to Attack", "F. Velocity to Decay",
        "F. Dec/Rel Keytrack", "", "", "Tempo to Env Rates", "Voice Mute Fadeout", "Note-on Click", "Attack",
        "Decay", "Sustain", "Fade Up/Down", "Release", "Decay Curve", "Velocity to Level",
        "Velocity to Attack", "Velocity to Decay", "Decay Keytrack", "", "Release Keytrack",
        "Receive Velocity", "Output Level", "Output Pan", "Pan Keytrack", "Random Pan", "Alternating Pan",
        "Priority", "1.  Source", "2.  Source", "Receive AT", "Undamped >", "Receive MW", "LFO3 Depth",
        "LFO3 Delay"};
    if (index >= 0 && index < 17)
        return kHead[index];
    // A kind slot would give a negative position here, and the last common parameters lie past the
    // end of kBody; both come back as an empty name.
    return listEntry(kBody, index - QVPlexaElement::KeyLow);
}

// The Analog kind names its start and wave parameters after its oscillators.
const char* analogName(int index)
{
    // A null result means the kind does not rename this parameter, and parameterName goes on to
    // the common name. Parameter 102 is blank in the common list, so it has a name in the Analog
    // kind alone.
    switch (index) {
    case 67:
        return "Note-on Osc Phase";
    case 68:
        return "Vel to Osc Phase";
    case 69:
        return "Random Osc Phase";
    case 98:
        return "Osc1 Wave";
    case 99:
        return "Key to Osc1 Wave";
    case 100:
        return "Vel to Osc1 Wave";
    case 101:
        return "Random Osc1 Wave";
    case 102:
        return "Osc2 Wave";
    default:
        return nullptr;
    }
}

// The element type selector runs to 15 but seven kinds are named; parameterText shows a blank for
// the others.
const char* const kKinds[] = {"Effect", "Drawbar", "Sample", "Wavetable", "FM", "Analog", "Model"};
const char* const kKnobModes[] = {"Positive", "Negative", "Bipolar", "Switch"};
const char* const kTriggers[] = {"None",           "Mod Wheel Up",    "Mod Wheel Down", "Sustain Up",
                                 "Sustain Down",   "Odd Patch Note",  "Even Patch Note", "Odd Elem Note",
                                 "Even Elem Note", "No Arp"};
// Code 4 reads "None" just as code 0 does. Codes from 5 up are mute groups, which parameterText
// formats itself and never looks up here.
const char* const kMuteConditions[] = {"None", "Mute Same Note", "Mute Other Elems", "Mute Whole Patch", "None"};
const char* const kMonoModes[] = {"Off (Poly)", "Lowest Note", "Highest Note", "First Note", "Last Note"};
// The positions matter elsewhere: mode 2 makes parameter 64 read as a beat length, and mode 3
// renames it to "Fade Time".
const char* const kNoteDelays[] = {"Off", "Time", "Tempo", "Note Off"};
const char* const kGlideModes[] = {"Off", "Bend Only", "Fingered", "On"};
const char* const kRetriggers[] = {"Start New Voice", "All Modulation", "Filt+Amp Env", "Filt Env",
                                   "New Pitch Only"};
const char* const kFilterTypes[] = {"Off",     "Low 24",  "Low 12",   "Band 18", "Band 12",
                                    "High 12", "Peak EQ", "Presence", "Damper"};
const char* const kPriorities[] = {"Low", "Normal", "High"};

const char* const kPercussionTriggers[] = {"Normal", "+ Vel", "Mono", "Poly"};
// Drawbar footages, padded to six characters but for the fractions.
const char* const kFootages[] = {"16    ", "5 1/3", "8     ", "4     ", "2 2/3", "2     ", "1 3/5", "1 1/3",
                                 "1     "};
const char* const kSecondOscillatorWaves[] = {"Saw", "Square", "Tri", "Saw+Tri", "Noise", "Tab x Nse", "Tab x Tri"};
const char* const kAnalogWaves[] = {"Saw Sync",  "Sqr Sync",   "Sqr PWM",  "Saw Pitch",
                                    "Sqr Pitch", "Saw Unison", "Wavetable"};
const char* const kThirdOscillatorWaves[] = {"Saw", "Square", "Tri"};

// The position is the route code, 0 to 28. Codes from 29 up are route rows in the source column,
// which is why sourceText tests for those before it falls back on this list.
const char* const kSources[] = {"",           "Constant",   "Random",     "Velocity", "Key",    "Pitch",
                                "Mod Wheel",  "Aftertouch", "Pitch Bend", "Breath Ctl", "Wheel3", "Foot Ctl",
                                "SusPed",     "SoftPed",    "Knob 1",     "Knob 2",   "Knob 3", "Knob 4",
                                "Knob 5",     "Knob 6",     "Scale2",     "Seq 1",    "Seq 2",  "LFO 1",
                                "LFO 2",      "LFO 3",      "Mod Env",    "Filt Env", "Amp Env"};
// Indexed from PlexaRoute::FirstFunction, not from zero. The number tests in routeText's parameter
// column depend on this order, so a new function has to be matched there as well.
const char* const kFunctions[] = {"Add",       "Multiply",  "Drive",      "Clip +",     "Clip -",    "Rect +",
                                  "Rect -",    "Curve",     "Sine",       "Exp",        "Log",       "Switch",
                                  "Quant 1",   "Quant 2",   "S+H",        "Drift",      "Sine Amp",  "Sine Freq",
                                  "Lin Ramp",  "Delay Ramp", "Exp Ramp",  "Log Ramp",   "Tri Env",   "Gate Env",
                                  "Log Lag",   "Lin Lag",   "Peak Hold",  "Diff Hold",  "X-Fade"};
// Position is the destination code. The two oscillator destinations change meaning with the kind,
// so routeText handles them before it consults this list.
const char* const kRouteDestinations[] = {"", "Pitch", "Wave", "Cutoff", "Reso", "Amp", "Pan", "LFO3 Rate", "Mod Env",
                                     "", "LFO3 Depth"};

// "Semi" and "Cent" of an oscillator (Wavetable, and both of Analog's).
void semitoneText(float x, char* out, size_t size)
{
    // Gives the same whole number as updateOscillatorRatio: for x from 0 up, truncation and floor
    // agree. 0.5 reads +0 and the ends read -24 and +24.
    k7FormatC(out, size, "%+ld", long(int(48.0f * x + 0.5f) - 24));
}
void centText(float x, char* out, size_t size)
{
    // The audio side keeps this part in semitones as 2 times the curve, so 200 times the curve is
    // the same amount in cents.
    k7FormatC(out, size, "%+.1f", 200.0f * plexa::centredSquare(x));
}

void onOff(bool on, const char* yes, const char* no, char* out, size_t size)
{
    copyText(on ? yes : no, out, size);
}

// Route source texts: the Src column's codes, and the Mod column's sources.
void sourceText(int code, char* out, size_t size)
{
    // Row codes start at 29, so 29 reads "Row 1" and 44 reads "Row 16". The three codes with an
    // exclamation mark are named one by one, and a code that matches nothing is left blank.
    if (code >= PlexaRoute::FirstRow && code <= PlexaRoute::Row16)
        k7FormatC(out, size, "Row %ld", long(code - 28));
    else if (code == PlexaRoute::NoteOnBend)
        copyText("!Bend", out, size);
    else if (code == PlexaRoute::NoteOnModWheel)
        copyText("!Mod Wheel", out, size);
    else if (code == PlexaRoute::NoteOnKnob6)
        copyText("!Knob 6", out, size);
    else
        copyText(listEntry(kSources, code), out, size);
}

} // namespace

// -- Names -----------------------------------------------------------------------------------------------

void QVPlexaElement::parameterName(int index, char* out, size_t size) const
{
    // Route rows and kind slots are taken out first because their names are built or depend on the
    // kind. What remains goes through the Analog names, the one name that depends on another
    // parameter, and then the common list.
    if (index >= FirstRouteParameter && index <= LastRouteParameter) {
        routeName(index, out, size);
        return;
    }
    if (index >= FirstKindSlot && index <= LastKindSlot) {
        kindSlotName(index, out, size);
        return;
    }
    const Kind k = Kind(scaled(raw(ElementType), 15.9f));
    if (k == Kind::Analog && analogName(index)) {
        copyText(analogName(index), out, size);
        return;
    }
    // Parameter 63 is the note delay mode. At 3, "Note Off", the time in 64 is named as a fade;
    // its text in parameterText is still an ordinary time.
    if (index == 64 && scaled(raw(63), 7.9f) == 3) {
        copyText("Fade Time", out, size);
        return;
    }
    // The range check also serves parameterText, which names knob targets through this method. An
    // index outside the known ranges gives an empty name.
    copyText(index >= 0 && index < FirstRouteParameter ? commonName(index) : "", out, size);
}

// Names a slot by the kind the raw element type selects. Branches that format or fetch a name
// write straight to out and return; the others set name and share the copy at the end, where an
// unset name comes out as an empty string.
void QVPlexaElement::kindSlotName(int index, char* out, size_t size) const
{
    const int slot = index - FirstKindSlot;
    const char* name = "";
    switch (Kind(scaled(raw(ElementType), 15.9f))) {
    case Kind::Effect:
        if (slot == 2) {
            name = "FX";
        } else if (slot == 3) {
            name = "Aux Out";
        } else if (slot >= 4 && slot <= 7) {
            k7FormatC(out, size, "FX Send %ld", long(slot - 3));
            return;
        } else if (slot >= 8 && slot <= 19) {
            // Names come from m_display, the main thread's own copy that prepareHoldings builds
            // along with the audio effect, so m_effect is not touched from here. It is null when
            // the code selects no effect, and the slot is then unnamed.
            if (m_display)
                m_display->paramName(slot - 8, out, size);
            else
                copyText("", out, size);
            return;
        }
        break;
    case Kind::Drawbar: {
        // The table stops at slot 7 because the branches below take 8 to 19 before it is
        // consulted; slots past 19 fall off its end and stay blank.
        static const char* const kNames[] = {"", "", "", "Perc Trig", "Percussion", "Perc Level", "Perc Decay",
                                             "Perc Harm"};
        if (slot >= 8 && slot <= 16)
            name = kFootages[slot - 8];
        else if (slot == 17)
            name = "Key Click";
        else if (slot == 18)
            name = "Click Length";
        else if (slot == 19)
            name = "Off Click";
        else
            name = listEntry(kNames, slot);
        break;
    }
    case Kind::Sample: {
        static const char* const kNames[] = {"",         "Bank",       "Wave",         "Force Mono", "",
                                             "",         "Velocity",   "Random",       "",           "",
                                             "",         "Leg>Start",  "Leg>Attack",   "Leg>F.Attack", "",
                                             "",         "Vel Offs",   "Vel Scale",    "Vel Rnd"};
        // The same slot picks a drum or shifts the formant. kindSlotText makes the same drum()
        // test, and the two must agree or the name would not fit the value shown.
        name = slot == 5 ? (drum() ? "Drum Sel" : "Formant") : listEntry(kNames, slot);
        break;
    }
    case Kind::Wavetable: {
        static const char* const kNames[] = {"", "Bank", "Wave", "", "Sync", "Semi", "Cent", "Wavetable Aliasing",
                                             "", "",     "",     "Osc2 Wave", "Osc2 Mix"};
        name = listEntry(kNames, slot);
        break;
    }
    case Kind::FM: {
        // The first two rows are the two operators, slots 0..7 and 8..15. They differ in their
        // third entry: slot 2 is the thru mix and slot 10 the key tracking, which applyKind stores
        // for the element and not for one operator.
        static const char* const kNames[] = {
            "Coarse", "Fine",   "Thru Mix", "Depth", "Vel Sens", "Lo Scale",  "Breakpoint", "Hi Scale",
            "Coarse", "Fine",   "Keytrack", "Depth", "Vel Sens", "Lo Scale",  "Breakpoint", "Hi Scale",
            "Env Rate", "Env Level", "LF Carrier", "Vel->Decay"};
        name = listEntry(kNames, slot);
        break;
    }
    case Kind::Analog: {
        // Slot 19 has the name that slot 7 has in the Wavetable kind, in line with the translation
        // in sharedOscillatorSlot.
        static const char* const kNames[] = {
            "Filter",    "Osc1 Phase", "Wave",      "Highpass Filter", "Osc1 Mix",  "Semi",     "Cent",
            "Minimum Pulse Width", "Osc2 Semi", "Osc2 Cent", "Osc2 Wave", "Osc3 Wave", "Osc3 Mix", "Sub Osc",
            "Noise",     "Osc3 Filter Mod", "Osc2 Mix", "Wavetable", "Filt Dist", "Wavetable Aliasing",
            "Osc3 Mute"};
        name = listEntry(kNames, slot);
        break;
    }
    default:
        break;
    }
    copyText(name, out, size);
}

void QVPlexaElement::routeName(int index, char* out, size_t size) const
{
    // The order has to match the column offsets, since the remainder by five selects the format.
    // Rows are shown from one: an offset of 12 gives row index 2, column 2, and reads " 3 Param".
    static const char* const kColumns[] = {" %ld Src", " %ld Mod", " %ld Param", " %ld Dest", " %ld Depth"};
    const int row = (index - FirstRouteParameter) / 5;
    k7FormatC(out, size, kColumns[(index - FirstRouteParameter) % 5], long(row + 1));
}

// -- Texts -----------------------------------------------------------------------------------------------

void QVPlexaElement::parameterText(int index, float x, char* out, size_t size) const
{
    // Formats x, which need not be the stored value, so a text can be asked for a setting that is
    // not in force. Other parameters that influence the text are read through raw() and keep their
    // current setting. The method returns without writing when there is no buffer.
    if (!out || size == 0)
        return;
    if (index >= FirstRouteParameter && index <= LastRouteParameter) {
        routeText(index, x, out, size);
        return;
    }
    if (index >= FirstKindSlot && index <= LastKindSlot) {
        kindSlotText(index, x, out, size);
        return;
    }
    const Kind k = Kind(scaled(raw(ElementType), 15.9f));
    const float centred = plexa::centredSquare(x);
    switch (index) {
    case Mute:
        onOff(x > 0.5f, "MUTE", "PLAY", out, size);
        return;
    case ElementType:
        copyText(listEntry(kKinds, scaled(x, 15.9f), " "), out, size);
        return;
    case ReceiveControllers:
    case 147:
    case 149:
        onOff(x > 0.5f, "ON", "OFF", out, size);
        return;
    case EcoMode: {
        // Whether the element's setting is in force or the patch overrides
        // it: the one not in force is shown in brackets.
        const int override = scaled(m_engine->getParameter(0, PlexaGlobal::EcoOverride), 2.9f);
        // The rule of mainEco, with x in place of the stored setting. With override 0, ECO is in
        // force, so x = 0.8 reads "(XXL)"; with override 2 it is not, so x = 0.2 reads "(ECO)".
        // With override 1 the element decides and no brackets appear.
        const bool effective = override == 0 || (override != 2 && x <= 0.5f);
        if (x <= 0.5f)
            copyText(effective ? "ECO" : "(ECO)", out, size);
        else
            copyText(effective ? "(XXL)" : "XXL", out, size);
        return;
    }
    case KnobMode1:
    case KnobMode2:
        copyText(listEntry(kKnobModes, scaled(x, 3.9f)), out, size);
        return;
    case 6:
    case 8:
    case 10:
    case 12:
        // A knob target is stored as a distance from NoTarget and shown by the target's own name.
        // If the target is a kind slot, this text changes with the element type although the
        // parameter itself has not moved.
        parameterName(NoTarget + scaled(x, 235.9f), out, size);
        return;
    case 7:
    case 9:
    case 11:
    case 13:
        k7FormatC(out, size, "%+.1f", 200.0f * x - 100.0f);
        return;
    case KeyLow:
    case KeyHigh:
        plexa::noteName(scaled(x, 127.9f), out, size);
        return;
    case KeyFade:
    case VelocityFade:
        // Squaring gives the low end finer steps: half travel reads 31, not 63.
        k7FormatC(out, size, "%ld", long(scaled(x * x, 127.9f)));
        return;
    case VelocityLow:
    case VelocityHigh:
        k7FormatC(out, size, "%ld", long(scaled(x, 127.9f)));
        return;
    case 55:
        copyText(listEntry(kTriggers, scaled(x, 15.9f), " "), out, size);
        return;
    case 56: {
        // Codes 5 to 15 are mute groups 1 to 11; lower codes come from the list.
        const int n = scaled(x, 15.9f);
        if (n >= 5)
            k7FormatC(out, size, "Mute Group %ld", long(n - 4));
        else
            copyText(listEntry(kMuteConditions, n), out, size);
        return;
    }
    case MonoMode:
        copyText(listEntry(kMonoModes, scaled(x, 4.9f)), out, size);
        return;
    case 58:
        k7FormatC(out, size, "%ld", long(1 + scaled(x, 63.9f)));
        return;
    case 59:
    case 77:
        onOff(x > 0.5f, "Analog (Resume)", "Digital (Restart)", out, size);
        return;
    case 60: {
        // Zero is off and the next step is already two voices, so n = 1 reads "2 voices" and n = 7
        // reads "8 voices". A single voice is never shown.
        const int n = scaled(x, 7.9f);
        if (n == 0)
            copyText("OFF", out, size);
        else
            k7FormatC(out, size, "%ld voices", long(n + 1));
        return;
    }
    case 61:
        // The cube leaves most of the travel for small detunes: half travel is 12.5 cents, full
        // travel 100.
        k7FormatC(out, size, "%.1f c", 100.0f * x * x * x);
        return;
    case 63:
        copyText(listEntry(kNoteDelays, scaled(x, 7.9f), " "), out, size);
        return;
    case 64:
        // With the delay mode at 2, "Tempo", the value is a beat length and runs the other way,
        // hence 1 - x. In the other modes it is a plain time.
        if (scaled(raw(63), 7.9f) == 2)
            plexa::beatLengthText(1.0f - x, out, size);
        else
            plexa::timeText(x, out, size);
        return;
    case StartPoint:
        // Analog renames this parameter to an oscillator phase, so it reads in degrees; for the
        // other kinds it is a position in percent.
        if (k == Kind::Analog)
            plexa::degreeText(360.0f * x, out, size);
        else
            plexa::percentText(x, out, size);
        return;
    case Octave:
        // Adding 0.5 before truncating rounds to the nearest octave: 0.5 becomes int(4.5) - 4 = 0,
        // and the ends are -4 and +4.
        k7FormatC(out, size, "%+ld", long(int(8.0f * x + 0.5f) - 4));
        return;
    case Semitones:
        k7FormatC(out, size, "%+ld", long(int(24.0f * x + 0.5f) - 12));
        return;
    case Cents:
        // 0.00025 times 200 is 0.05, half of the last digit shown. Anything smaller would print as
        // a signed zero, so it gets a plain one.
        if (std::fabs(centred) < 0.00025f)
            copyText(" 0.0", out, size);
        else
            k7FormatC(out, size, "%+.1f", 200.0f * centred);
        return;
    case 73:
        // Quarter travel is zero and half travel +100, so the range is lopsided: from -100 up to
        // +300.
        k7FormatC(out, size, "%+.2f", 400.0f * x - 100.0f);
        return;
    case 74:
        // The spread is x⁴ octaves.
        k7FormatC(out, size, "%.1f cents", 1200.0f * x * x * x * x);
        return;
    case 75:
        onOff(x > 0.5f, "Receive", "Ignore", out, size);
        return;
    case 76:
        copyText(listEntry(kGlideModes, scaled(x, 3.9f)), out, size);
        return;
    case 80:
    case 82:
        k7FormatC(out, size, "%+.2f semi", 144.0f * centred);
        return;
    case 83:
    case 84:
        copyText(listEntry(kRetriggers, scaled(x, 4.9f)), out, size);
        return;
    case 85:
        copyText(plexa::lfoWaveName(scaled(x, 15.9f), " "), out, size);
        return;
    case 86:
        copyText(plexa::lfoSyncName(scaled(x, 4.9f)), out, size);
        return;
    case LfoRate:
        // The rate's text depends on the sync mode in parameter 86, which is read with the same
        // scale that its own text uses.
        plexa::lfoRateText(x, scaled(raw(86), 4.9f), out, size);
        return;
    case 88:
        plexa::lfoPhaseText(x, out, size);
        return;
    case FilterType: {
        const int type = scaled(x, 15.9f);
        // The selector reaches 15 but nine types are named. Types from 9 up show their number in
        // brackets, so a stored value without a name can still be told apart.
        if (type < int(sizeof kFilterTypes / sizeof kFilterTypes[0]))
            copyText(kFilterTypes[type], out, size);
        else
            k7FormatC(out, size, "(%ld)", long(type));
        return;
    }
    case 107:
        k7FormatC(out, size, "%+.0f %%", 400.0f * x - 100.0f);
        return;
    case 124:
        k7FormatC(out, size, "%.0f ms", 1000.0f * x * x);
        return;
    case 138:
        onOff(x > 0.5f, "On", "Amp Env Only", out, size);
        return;
    case OutputLevel:
        plexa::levelText(x, out, size);
        return;
    case 140:
        plexa::panText(x, out, size);
        return;
    case 144:
        copyText(listEntry(kPriorities, scaled(x, 2.9f)), out, size);
        return;
    case KnobSource1:
    case KnobSource2: {
        // The selector has eight steps and six of them are knobs; both 0 and 7 read "None".
        const int knob = scaled(x, 7.9f);
        if (knob >= 1 && knob <= 6)
            k7FormatC(out, size, "Knob %ld", long(knob));
        else
            copyText("None", out, size);
        return;
    }
    case 148: {
        // Zero is shown as 128, so both ends of the range share one text. Keys 1 to 127 read as
        // themselves.
        const int key = scaled(x, 128.9f);
        plexa::noteName(key == 0 ? 128 : key, out, size);
        return;
    }
    case 150:
        // Runs backwards: x = 0 reads +100 % and x = 1 reads +0 %.
        k7FormatC(out, size, "%+.0f %%", 100.0f * (1.0f - x));
        return;
    // Times.
    case 78:
    case 90:
    case 92:
    case 94:
    case 96:
    case FilterAttack:
    case FilterDecay:
    case FilterRelease:
    case Attack:
    case Decay:
    case Release:
    case 151:
        plexa::timeText(x, out, size);
        return;
    // Signed percentages.
    case 65:
    case 68:
    case 79:
    case 81:
    case 89:
    case 91:
    case 93:
    case 95:
    case 97:
    case 99:
    case 100:
    case 105:
    case 108:
    case FilterEnvelope:
    case 114:
    case 117:
    case 118:
    case FilterVelocityToDecay:
    case FilterKeytrack:
    case 129:
    case 132:
    case 133:
    case 134:
    case DecayKeytrack:
    case ReleaseKeytrack:
    case 141:
    case 143:
        plexa::signedPercentText(x, out, size);
        return;
    // Parameters without a case read as a plain percentage. A new time or signed amount needs its
    // own label above, or it will show up in this form.
    default:
        plexa::percentText(x, out, size);
        return;
    }
}

void QVPlexaElement::kindSlotText(int index, float x, char* out, size_t size) const
{
    const int slot = index - FirstKindSlot;
    // The value taken as a bank, entry or effect code, 0 to 128. The slots that are not such
    // selectors ignore it and scale x themselves.
    const int k = scaled(x, 128.9f);
    using ContentKind = QVPlexaContent::Kind;
    switch (Kind(scaled(raw(ElementType), 15.9f))) {
    case Kind::Effect:
        if (slot == 2) {
            // The title of the effect the code selects.
            if (k == m_heldEffectCode) {
                // The code is the one prepareHoldings last built for, so the existing display
                // effect can give its title. Null means that the code selects no effect.
                if (m_display)
                    m_display->paramName(-1, out, size);
                else
                    copyText("", out, size);
            } else {
                // For any other code a temporary effect is built just to ask for its title and is
                // destroyed at the end of the block. The factory can return null, which gives an
                // empty text.
                std::unique_ptr<FX> effect(m_engine->effectFactory()(k));
                if (effect)
                    effect->paramName(-1, out, size);
                else
                    copyText("", out, size);
            }
        } else if (slot == 3) {
            // 0 is "Off" and 1 is "Split"; numbered outputs start at code 2 with "Out +0" and end
            // at code 15 with "Out +13".
            const int n = scaled(x, 15.9f);
            if (n >= 2)
                k7FormatC(out, size, "Out +%ld", long(n - 2));
            else
                copyText(n ? "Split" : "Off", out, size);
        } else if (slot >= 4 && slot <= 7) {
            plexa::levelText(x, out, size);
        } else if (slot >= 8 && slot <= 19) {
            effectParameterText(slot - 8, x, out, size);
        } else {
            plexa::percentText(x, out, size);
        }
        return;
    case Kind::Drawbar:
        switch (slot) {
        case 1:
            // An entry of -1 asks for the bank's own name, so k is the bank here. In the next slot
            // k is the entry and the bank comes from the raw KindBank, which means that changing
            // the bank changes that text too.
            m_content->entryName(ContentKind::Drawbars, k, -1, out, size);
            return;
        case 2:
            m_content->entryName(ContentKind::Drawbars, scaled(raw(KindBank), 128.9f), k, out, size);
            return;
        case 3:
            copyText(listEntry(kPercussionTriggers, scaled(x, 3.9f)), out, size);
            return;
        case 4:
            onOff(x > 0.5f, "On", "OFF", out, size);
            return;
        case 5:
            onOff(x > 0.5f, "Loud", "Soft", out, size);
            return;
        case 6:
            onOff(x > 0.5f, "Fast", "Slow", out, size);
            return;
        case 7:
            onOff(x > 0.5f, "3rd", "2nd", out, size);
            return;
        default:
            if (slot >= 8 && slot <= 16)
                k7FormatC(out, size, "%ld", long(scaled(x, 8.9f)));
            else
                plexa::percentText(x, out, size);
            return;
        }
    case Kind::Sample: {
        // The same test as in prepareHoldings, so the names come from the list that the element
        // takes its samples from.
        const auto contentKind = raw(SampleContentKind) >= 0.5f ? ContentKind::UserSamples : ContentKind::Samples;
        switch (slot) {
        case 1:
            m_content->entryName(contentKind, k, -1, out, size);
            return;
        case 2:
            // This is the entry the user chose. With a sample role of 1 to 8, sampleEntry may make
            // the element hold a different entry or none, which is not shown here.
            m_content->entryName(contentKind, scaled(raw(KindBank), 128.9f), k, out, size);
            return;
        case 3:
            onOff(x > 0.5f, "ON", "OFF", out, size);
            return;
        case 5: {
            // 25 steps. As a formant they read -12 to +12; for a drum kit they read 1 to 24, with
            // the last step meaning all drums.
            const int n = int(24.0f * x + 0.5f);
            if (!drum())
                k7FormatC(out, size, "%+ld", long(n - 12));
            else if (n == 24)
                copyText("All", out, size);
            else
                k7FormatC(out, size, "%ld", long(n + 1));
            return;
        }
        case 6:
            k7FormatC(out, size, "%+.1f", 24.0f * x - 12.0f);
            return;
        case 7:
            k7FormatC(out, size, "\u00B1%.1f", 12.0f * x);
            return;
        case 16:
            k7FormatC(out, size, "%+.0f", 256.0f * x - 128.0f);
            return;
        case 17:
            k7FormatC(out, size, "%+.0f %%", 400.0f * x - 100.0f);
            return;
        case 18:
            k7FormatC(out, size, "\u00B1%.0f", 64.0f * x);
            return;
        default:
            plexa::percentText(x, out, size);
            return;
        }
    }
    case Kind::Wavetable:
        switch (slot) {
        case 0:
            copyText(" ", out, size);
            return;
        case 1:
            m_content->entryName(ContentKind::Wavetables, k, -1, out, size);
            return;
        case 2:
            m_content->entryName(ContentKind::Wavetables, scaled(raw(KindBank), 128.9f), k, out, size);
            return;
        case 4:
            onOff(x > 0.5f, "ON", "OFF", out, size);
            return;
        case 5:
            semitoneText(x, out, size);
            return;
        case 6:
            centText(x, out, size);
            return;
        case 11:
            copyText(listEntry(kSecondOscillatorWaves, scaled(x, 7.9f)), out, size);
            return;
        default:
            plexa::percentText(x, out, size);
            return;
        }
    case Kind::FM:
        switch (slot) {
        case 0:
        case 8:
            k7FormatC(out, size, "%.1f", plexa::halfStepCount(x));
            return;
        case 1:
        case 9:
            k7FormatC(out, size, "%.4f", 0.5f * x * x);
            return;
        case 5:
        case 13:
        case 7:
        case 15:
            // Shows the control's travel, not the stored factor: half travel reads 0 %, where
            // lowScale and highScale are both 1.
            k7FormatC(out, size, "%.0f %%", 200.0f * (x - 0.5f));
            return;
        case 6:
        case 14:
            plexa::noteName(scaled(x, 127.9f), out, size);
            return;
        case 16:
            plexa::timeText(x, out, size);
            return;
        case 17:
            // The two halves mirror each other around 100 %: 0.25 reads "To 50 %" and 0.75 reads
            // "From 50 %". The stored level is 2x in both halves.
            if (x <= 0.5f)
                k7FormatC(out, size, "To %.0f %%", 200.0f * x);
            else
                k7FormatC(out, size, "From %.0f %%", 200.0f * (1.0f - x));
            return;
        case 18:
            if (x > 0.05f)
                k7FormatC(out, size, "%.2f Hz", 50.0f * x * x * x * x);
            else
                copyText("OFF", out, size);
            return;
        default:
            plexa::percentText(x, out, size);
            return;
        }
    case Kind::Analog:
        switch (slot) {
        case 0:
            onOff(x > 0.5f, "Analog", "Digital", out, size);
            return;
        case 1:
            onOff(x > 0.5f, "Inverted", "Normal", out, size);
            return;
        case 2:
        case 10:
            copyText(listEntry(kAnalogWaves, scaled(x, 7.9f)), out, size);
            return;
        case 5:
        case 8:
            semitoneText(x, out, size);
            return;
        case 6:
        case 9:
            centText(x, out, size);
            return;
        case 7:
            // The text leaves out the small fixed floor: full travel reads 10.0 %, while applyKind
            // stores 0.101.
            k7FormatC(out, size, "%.1f %%", 10.0f * x);
            return;
        case 11:
            copyText(listEntry(kThirdOscillatorWaves, scaled(x, 7.9f)), out, size);
            return;
        case 17:
            // Analog has no bank selector. The bank is fixed at 0, as it is where prepareHoldings
            // packs this kind's content code.
            m_content->entryName(ContentKind::Wavetables, 0, k, out, size);
            return;
        case 20:
            onOff(x > 0.5f, "ON", "OFF", out, size);
            return;
        default:
            plexa::percentText(x, out, size);
            return;
        }
    default:
        plexa::percentText(x, out, size);
        return;
    }
}

// Although const, this changes the effect that m_display points to, so it relies on the texts
// staying on the main thread. Without an effect the text is empty.
void QVPlexaElement::effectParameterText(int parameter, float x, char* out, size_t size) const
{
    if (!m_display) {
        copyText("", out, size);
        return;
    }
    // The display effect takes the engine's rate and the raw values (a text
    // may depend on them), shows `x` for the one asked for and goes back to
    // its own.
    m_display->setTextRate(m_engine->publishedRate());
    // Parameter changes reach the audio effect through applyKind, which does not touch m_display.
    // Its values may therefore be old and are all loaded again before a text is made.
    for (int i = 0; i < FX::ParameterCount; ++i)
        m_display->setParam(i, raw(FirstEffectParameter + i));
    m_display->setParam(parameter, x);
    m_display->paramText(parameter, out, size);
    m_display->setParam(parameter, raw(FirstEffectParameter + parameter));
}

// A row's columns explain one another, so base is the row's first parameter and raw(base + column)
// reads a neighbour. For an offset of 13 the base lies 10 past the first route parameter.
void QVPlexaElement::routeText(int index, float x, char* out, size_t size) const
{
    const int base = FirstRouteParameter + 5 * ((index - FirstRouteParameter) / 5);
    const float centred = plexa::centredSquare(x);
    switch ((index - FirstRouteParameter) % 5) {
    case RouteSource:
        sourceText(scaled(x, 71.9f), out, size);
        return;
    case RouteMod: {
        const int code = scaled(x, 71.9f);
        // From FirstFunction up, a code means a function here, while the source column reads the
        // same numbers as rows. The range test must therefore come before sourceText is used.
        // Codes that are neither a function nor a source stay blank.
        if (code >= PlexaRoute::FirstFunction && code <= PlexaRoute::LastFunction)
            copyText(kFunctions[code - PlexaRoute::FirstFunction], out, size);
        else if (code < PlexaRoute::FirstFunction || (code >= 59 && code <= 61))
            sourceText(code, out, size);
        else
            copyText("", out, size);
        return;
    }
    case RouteParam: {
        // What the parameter means depends on the function in the same row's mod column, so this
        // text can change when that column moves and x does not.
        const int function = scaled(raw(base + RouteMod), 71.9f);
        if (function == 43 || function == 44 || (function >= 53 && function <= 56)) {
            plexa::timeText(x, out, size);
        } else if (function >= 47 && function <= 52) {
            // The same mapping to -1..1 that applyRouteColumn stores. The size is shown as a time
            // with the sign put in front; exactly half travel counts as negative.
            const float a = 2.0f * x - 1.0f;
            char time[plexa::TextSize];
            plexa::timeText(std::fabs(a), time, sizeof time);
            k7FormatC(out, size, "%s%s", a > 0.0f ? "+" : "-", time);
        } else if (function == 45 || function == 46) {
            // 4.6051702 is the natural logarithm of 100, so the range is two decades: 0.1 Hz at 0,
            // 1 Hz at half travel and 10 Hz at full travel.
            k7FormatC(out, size, "%.2f Hz", std::exp(4.6051702f * (x - 0.5f)));
        } else if (function == 41 || function == 42) {
            // From 2 to 32 steps, finer at the low end: half travel gives 2 + 7 = 9.
            k7FormatC(out, size, "%ld", long(2 + scaled(x * x, 30.9f)));
        } else if (function == 37) {
            k7FormatC(out, size, "%.2f cyc", 8.0f * (x - 0.5f));
        } else if (function >= 29 && function <= 31) {
            // The cube keeps the middle fine while the ends reach -10 and +10; x = 0.75 reads
            // +1.250.
            const float d = x - 0.5f;
            k7FormatC(out, size, "%+.3f", 80.0f * d * d * d);
        } else {
            k7FormatC(out, size, "%+.1f %%", 200.0f * x - 100.0f);
        }
        return;
    }
    case RouteDest: {
        const int code = scaled(x, 15.9f);
        const Kind k = Kind(scaled(raw(ElementType), 15.9f));
        // The first oscillator destination has a special name for Analog and otherwise uses the
        // list. The second is named for Wavetable and Analog and is blank for the other kinds.
        if (code == PlexaRoute::OscillatorA && k == Kind::Analog)
            copyText("Osc1 Wave", out, size);
        else if (code == PlexaRoute::OscillatorB)
            copyText(k == Kind::Wavetable ? "Osc1 Pitch" : k == Kind::Analog ? "Osc2 Wave" : "", out, size);
        else
            copyText(listEntry(kRouteDestinations, code), out, size);
        return;
    }
    default:
        // The stored depth is 4 times the curve. Shown as 48 times the curve for the pitch
        // destination, a depth of 1 reads +12.00; for the other destinations the same depth reads
        // +100.0 %.
        if (scaled(raw(base + RouteDest), 15.9f) == PlexaRoute::DestPitch)
            k7FormatC(out, size, "%+.2f", 48.0f * centred);
        else
            k7FormatC(out, size, "%+.1f %%", 400.0f * centred);
        return;
    }
}
