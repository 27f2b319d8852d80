/*
 * Defines the constant type objects that engine parameters share, each holding a range, a unit and
 * number format, or a list of choices. Choices are one string split at "|", so an entry is known
 * by its place and inserting one shifts all that follow. Two macros hold the texts that several
 * lists have in common, and they are undefined again at the end. A namespace-scope const is
 * private to its file by default, so each object needs an extern declaration ahead of it to be
 * usable elsewhere.
 */
#include "K7Engine/EngineParameterTypes.h"

namespace k7types {

// Starts with a separator so that the compiler can join it to a literal holding the first choice.
// With that choice at place 0, "Out 7" is at place 7.
#define K7_OUT_1_TO_32                                                                     \
    "|Out 1|Out 2|Out 3|Out 4|Out 5|Out 6|Out 7|Out 8|Out 9|Out 10|Out 11|Out 12|Out 13"     \
    "|Out 14|Out 15|Out 16|Out 17|Out 18|Out 19|Out 20|Out 21|Out 22|Out 23|Out 24|Out 25" \
    "|Out 26|Out 27|Out 28|Out 29|Out 30|Out 31|Out 32"

// Has 33 entries, "-" at place 0 and "Random" at 32. A change here moves entries in both modSource
// and modModifier.
#define K7_MOD_SOURCES                                                                       \
    "-|LFO 1|LFO 2|LFO 3|LFO 4|Filt Env|Amp Env|Pitch Bend|Aftertouch|Poly Press|Mod Wheel" \
    "|Breath Ctl|Wheel 3|Foot Ctl|Sustain|Soft Pedal|Knob 1|Knob 2|Knob 3|Knob 4|Knob 5"    \
    "|Knob 6|Bus A|Bus B|Gate|Legato|Vel|Off Vel|Key|Pitch|Constant|Alternate|Random"

const qvParameterTypeInt masterTranspose(-24, 24, "semi", nullptr);
const qvParameterTypeInt maxPolyphony(32, 1024, nullptr, nullptr);
const qvParameterTypeInt knobDefaultCC(0, 119, nullptr, nullptr);
const qvParameterTypeString octaveDisplay("60|C3|C4");
const qvParameterTypeFloat maxCPUUsage(20.0f, 90.0f, "%", "%.0f");

// The plus in the format prints a sign on positive values as well: 6 appears as "+6.0".
const qvParameterTypedB level12dB(12.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypedB level6dB(6.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypeOnOff onOff;
const qvParameterTypePercent percent("%.0f");
const qvParameterTypeFloat bipolarPercent(-100.0f, 100.0f, "%", "%+.0f");
const qvParameterTypeFloat percent200(0.0f, 200.0f, "%", "%.0f");
const qvParameterTypeInt octave(-4, 4, "oct", nullptr);
const qvParameterTypeInt semitones12(-12, 12, "semi", nullptr);
const qvParameterTypeFloat fineTune(-100.0f, 100.0f, "cents", "%+.1f");
const qvParameterTypePan pan(100, "LCR");
const qvParameterTypeNote note(0, 127, "%s%d");
// Starts at 1 because a MIDI note-on with velocity 0 counts as a note-off.
const qvParameterTypeInt velocity(1, 127, nullptr, nullptr);
const qvParameterTypeInt fade127(0, 127, nullptr, nullptr);

const qvParameterTypeOff123 midiChannel(16, "OMNI");
const qvParameterTypeString midiBus("A|B|C|D|E|F|G|H|FX");
const qvParameterTypeInt bendRange(0, 24, nullptr, nullptr);
// Has 25 entries in semitone order, so the transposition is the place minus 12: "0  (C)" is at
// place 12.
const qvParameterTypeString liveTranspose(
    "-12  (C)|-11  (C#)|-10  (D)|-9  (D#)|-8  (E#)|-7  (F)|-6  (F#)|-5  (G)|-4  (G#)|-3  (A)"
    "|-2  (A#)|-1  (B)|0  (C)|+1  (C#)|+2  (D)|+3  (D#)|+4  (E#)|+5  (F)|+6  (F#)|+7  (G)"
    "|+8  (G#)|+9  (A)|+10  (A#)|+11  (B)|+12  (C)");
const qvParameterTypeOff123 maxPoly(256, "Any");
const qvParameterTypeString priority("Low|Normal|High");
const qvParameterTypeString monoMode("-|Poly|Mono");
const qvParameterTypeString glideMode("-|Off|Legato|On");
// 3.321928 = log2(10): the middle of the knob is a tenth of the range.
const qvParameterTypePower glideTime(1000.0f, 3.321928f, "%", "%.0f");
const qvParameterTypeString modDestination("-|Pitch|Cutoff|Reso|Amp|Pan");
const qvParameterTypeInt currentKeyswitch(-1, 31, nullptr, nullptr);
const qvParameterTypeString editDisplay("Value|Percent|Bipolar");
const qvParameterTypeInt muteGroupPoly(1, 32, nullptr, nullptr);
const qvParameterTypeString automationChannel("-|A|B|C|D|E|F|G|H|I|J|K|L|M|N|O|P");
const qvParameterTypeString uiGroup("A|B|C|D|E|F|G|H");
const qvParameterTypeString auxEffectPatch("-|Master|Send 1|Send 2|Send 3|Send 4");
const qvParameterTypeString filterMode(
    "OFF|LP24|LP12|LP6|BP24|BP12|HP24|HP12|HQ LP24|HQ LP18|HQ LP12|HQ LP6|HQ BP24|HQ BP12"
    "|HQ HP24|HQ HP18|HQ HP12|HQ HP6|HQ BR24|HQ BR12|ECO LP6|Multiple");
// This list and groupOutputBus differ only in the first entry, so a place above 0 names the same
// output in both.
const qvParameterTypeString patchOutputBus("None" K7_OUT_1_TO_32);
const qvParameterTypeString groupOutputBus("Patch" K7_OUT_1_TO_32);

const qvParameterTypeString modMode("Ramp|Step");
// Ordered from longest to shortest, with D for dotted and T for triplet. In quarter notes, "3/4"
// is 3, "1T" is 8/3 and "2" is 2.
const qvParameterTypeString modSyncRate("8/4|6/4|5/4|4/4|3/4|1T|2|4D|2T|4|8D|4T|8|16D|8T|16");
const qvParameterTypeString modTrigger("Off|1st|On");
const qvParameterTypeString modSource(K7_MOD_SOURCES);
// Begins with the full source list, so a source has the same place here as in modSource; the extra
// entries start with "Switch" at 33.
const qvParameterTypeString modModifier(
    K7_MOD_SOURCES "|Switch|Offset|Scale|Clip +|Clip -|Drive|Wrap|X-Fade|Curve|Exp|Quantize"
                   "|S&H|Drift|Fade In|Fade Out|Lag|Smooth|Peak Hold");
const qvParameterTypeString modMatrixDestination(
    "-|Delay|Pitch|Cutoff|Reso|Amp|Pan|Filt Attack|Filt Hold|Filt Decay|Filt Release"
    "|Amp Attack|Amp Hold|Amp Decay|Amp Release|LFO 3 Rate|LFO 4 Rate|Bus A|Bus B");
const qvParameterTypeBiSquared pitchAmount(12.0f, "semi", "%+.2f");
const qvParameterTypeBiPercent modAmount("%+.1f");
// Fractions grouped by denominator from 2 to 6, 20 in all. n/d is at place d * (d - 1) / 2 + n -
// 2, so "3/4" is at 6 + 3 - 2 = 7.
const qvParameterTypeString modifierSetting(
    "1/2|2/2|1/3|2/3|3/3|1/4|2/4|3/4|4/4|1/5|2/5|3/5|4/5|5/5|1/6|2/6|3/6|4/6|5/6|6/6");
const qvParameterTypeSquared modFactor(1.0f, 10.0f, "x", "%.2f");
const qvParameterTypeInt modSteps(2, 32, "steps", nullptr);

#undef K7_OUT_1_TO_32
#undef K7_MOD_SOURCES

} // namespace k7types
