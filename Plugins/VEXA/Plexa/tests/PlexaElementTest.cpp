// The elements: what each common and kind parameter derives and shows (also
// under a comma-decimal locale), names by kind, the knob routes, the mono
// override, the note test with its trigger conditions and sample zones, the
// sample roles, and what an element holds (content entries, its effect) as
// its kind and selection change.
#include "PlexaTestContent.h"
#include "PlexaTestRig.h"

#include "PlexaValues.h"
#include "QVPlexaElement.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/CommaLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using plexatest::EngineRig;
using plexatest::TestContent;
using plexatest::TestEffect;
using Kind = QVPlexaElement::Kind;
using ContentKind = QVPlexaContent::Kind;

namespace {

/// The raw "Element Type" value of a kind.
float kindValue(int kind)
{
    // The added half puts the raw value in the middle of its step, so rounding cannot tip it into
    // a neighbour. Kind 5 gives 5.5 / 15.9 = 0.3459, which scales back to 5.5 and truncates to 5.
    return (float(kind) + 0.5f) / 15.9f;
}
float kindValue(Kind kind)
{
    return kindValue(int(kind));
}
/// The raw value whose trunc(k x) is n.
float setting(int n, float k)
{
    // The half step keeps the result away from both edges of step n, and n must stay below k - 0.5
    // for the value to stay within 1. For n = 60 and k = 128.9 it is 60.5 / 128.9 = 0.4694, which
    // truncates back to 60.
    return (float(n) + 0.5f) / k;
}

/// An engine with a test content and the test effects; element slot 1
/// (group 2) is the one under test.
class ElementRig
{
public:
    // The rig owns the content, and the second member is only a typed view of it. The downcast
    // holds because the object handed over on the same line is a TestContent.
    ElementRig() : rig(std::make_unique<TestContent>()), content(static_cast<TestContent&>(rig.content))
    {
        // The factory has to be in place before a test selects an effect code, since the effect
        // tests cast what the element built to TestEffect and read its log.
        rig.engine->setEffectFactory(&TestEffect::create);
    }

    QVPlexa& engine() { return *rig.engine; }
    QVPlexaElement& element(int slot = 1) { return engine().element(slot); }
    /// Sets a parameter from the main thread and lets the audio thread take
    /// it.
    void set(int index, float value, int slot = 1)
    {
        // Group 0 takes the patch's global parameters, so the element in slot n is addressed as
        // group n + 1; slot 1 is group 2.
        engine().setParameter(slot + 1, index, value);
        // Without this the change would still be queued when a test reads the element's derived
        // values, which the audio side works out as it takes the change.
        rig.drain();
    }
    void setKind(Kind kind, int slot = 1) { set(QVPlexaElement::ElementType, kindValue(kind), slot); }
    std::string text(int index, float value = -1.0f, int slot = 1)
    {
        // The default of -1 asks for the text of the value the parameter holds. A value from 0 up
        // is shown as that value would be, without being set, so a test can ask for "Test 9" while
        // effect 7 stays installed.
        char out[plexa::TextSize];
        engine().getParameterText(slot + 1, index, out, sizeof out, value);
        return out;
    }
    std::string name(int index, int slot = 1)
    {
        // Names are asked of the element itself and not through the engine, so the slot is used
        // here without the group's + 1.
        char out[plexa::TextSize];
        element(slot).parameterName(index, out, sizeof out);
        return out;
    }
    /// The main thread's housekeeping, then a block.
    void idleAndDrain()
    {
        // The order matters: the idle call builds what the audio side asked for, and the block
        // that follows installs it. The other way round, a newly built effect would still be
        // waiting when the test looks for it.
        engine().idle();
        rig.drain();
    }

    // Declared before the content reference because members are initialised in the order of their
    // declaration, and the reference is bound to something inside this one.
    EngineRig rig;
    // Gives the tests the fake's own calls, such as adding entries, reading the log of acquires
    // and releases, and counting uses. It is valid as long as the rig above it.
    TestContent& content;
};

// -- The parameter table -------------------------------------------------------------------------

/// An element parameter set to a value (after its kind and, where a row
/// needs it, another parameter): its text and, where named, a derived value.
struct ElementRow
{
    // The kind's number as an integer, so that numbers without an enumerator, such as 9, can be
    // tested too. With -1 the element keeps the kind it was created with, Effect.
    int kind;
    // A second parameter that the row's text or derived value depends on, set after the kind and
    // before the parameter under test; -1 for none. The "Fade Time" row uses it to choose the unit
    // its text is shown in.
    int preIndex;
    float preValue;
    int index;
    // The raw value as a patch stores it, from 0 to 1, and not the number shown.
    float value;
    const char* text;
    // Null for a row that checks the text alone; the expected number beside it is then not read.
    float (*derived)(const QVPlexaElement&);
    float expected;
};

using E = const QVPlexaElement&;
// These readers turn each derived value, whether integer, flag or float, into a float so that one
// function pointer type serves the whole table. Integers survive this: the largest in the table is
// 2248, which a float holds exactly.
float kindOf(E e) { return float(e.kindNumber()); }
float ecoOf(E e) { return e.eco() ? 1.0f : 0.0f; }
float knobInput1(E e) { return e.knobInput(0); }
float knobTarget1(E e) { return float(e.knobTarget(0)); }
float trigger(E e) { return float(e.values().triggerCondition); }
float muteCondition(E e) { return float(e.values().muteCondition); }
float monoMode(E e) { return float(e.values().monoMode); }
float maxVoices(E e) { return float(e.values().maxVoices); }
float unison(E e) { return float(e.values().unisonVoices); }
float detune(E e) { return e.values().unisonDetune; }
float octave(E e) { return float(e.values().octave); }
float semitones(E e) { return float(e.values().semitones); }
float cents(E e) { return e.values().cents; }
float keytrack(E e) { return e.values().pitchKeytrack; }
float randomPitch(E e) { return e.values().randomPitch; }
// The share of the remaining distance covered in one step of 32 frames. At "1.00 s" it is 1 -
// exp(-3.45 * kTick), so after one second about exp(-3.45), or 3 %, of the distance is left.
float glide(E e) { return e.values().glideCoefficient; }
float attackBend(E e) { return e.values().attackBend; }
float lfoWave(E e) { return float(e.values().lfoWave); }
// Counted per step of 32 frames and at twice the rate shown: "1.00 Hz" is exp(3.4012 - 2.70805) =
// 2 per second, times kTick.
float lfoRate(E e) { return e.values().lfoFreeRate; }
// Envelope times are counted in steps of 32 frames plus one. One second is 44100 / 32 + 1 =
// 1379.125.
float time1(E e) { return e.values().envelopeTime[0]; }
// Parameter 95 lands in the fourth level of the envelope, hence index 3.
float sustainLevel(E e) { return e.values().envelopeLevel[3]; }
float filterType(E e) { return float(e.values().filterType); }
// Pitches and frequencies are natural logarithms, so an octave adds 0.6931. The cutoff's full
// range of 6.931472 is ten octaves above 261.63 Hz, taken relative to the sample rate.
float cutoff(E e) { return e.values().cutoff; }
float filterSustain(E e) { return e.values().filterEnvelope.sustain; }
float filterFade(E e) { return e.values().filterEnvelope.fade; }
float filterVelocityToRelease(E e) { return e.values().filterEnvelope.velocityToRelease; }
float releaseKeytrack(E e) { return e.values().amplitudeEnvelope.releaseKeytrack; }
float muteFade(E e) { return e.values().muteFade; }
float level(E e) { return e.values().level; }
float priority(E e) { return float(e.values().priority); }
// "OFF" is stored as 128, one past the highest key, so that a plain comparison with a key number
// finds none undamped.
float undamped(E e) { return float(e.values().undampedFrom); }
float lfoDepth(E e) { return e.values().lfoDepth; }
float sampleKind(E e) { return float(e.values().sampleContentKind); }
float effectCode(E e) { return float(e.effectCode()); }
float auxOut(E e) { return float(e.auxOut()); }
float send1(E e) { return e.values().effect.sendLevel[0]; }
float send4(E e) { return e.values().effect.sendLevel[3]; }
float lane16(E e) { return e.values().drawbar.weight[0]; }
// The weights are not in the order of the parameters: the second drawbar, parameter 26, is kept in
// weight 5.
float lane513(E e) { return e.values().drawbar.weight[5]; }
float percTrigger(E e) { return float(e.values().drawbar.percussionTrigger); }
float percLevel(E e) { return e.values().drawbar.percussionLevel; }
float percDecay(E e) { return e.values().drawbar.percussionDecay; }
float percHarmonic(E e) { return float(e.values().drawbar.percussionHarmonic); }
float clickLength(E e) { return float(e.values().drawbar.clickLength); }
float randomSpread(E e) { return e.values().sample.randomSpread; }
float velocityRandom(E e) { return e.values().sample.velocityRandom; }
float velocityOffset(E e) { return float(e.values().sample.velocityOffset); }
float velocityScale(E e) { return e.values().sample.velocityScale; }
float velocitySpread(E e) { return e.values().sample.velocitySpread; }
float shift(E e) { return float(e.values().sample.shift); }
float role(E e) { return float(e.values().sample.role); }
float legatoAttack(E e) { return e.values().amplitudeEnvelope.legatoAttack; }
float ratio(E e) { return e.values().oscillator.ratio; }
float extraMode(E e) { return float(e.values().oscillator.extraMode); }
// -1 stands for "OFF", and otherwise the number is twice the frequency shown: "50.00 Hz" is held
// as 100.
float carrier(E e) { return e.values().fm.carrierFrequency; }
float coarse1(E e) { return e.values().fm.op[0].coarse; }
float fmRate(E e) { return e.values().fm.envelopeRate; }
float analogMode(E e) { return float(e.values().analog.mode); }
float osc1Mix(E e) { return e.values().analog.osc1Mix; }
float pulseWidth(E e) { return e.values().analog.minimumPulseWidth; }
float ladder(E e) { return e.values().analog.ladder ? 1.0f : 0.0f; }
float source1(E e) { return float(e.routeRow(0).source); }
float depth1(E e) { return e.routeRow(0).depth; }

// The length of 32 frames at 44.1 kHz in seconds, about 0.73 ms. The expected glide, LFO rate and
// FM envelope rate are worked out per such step, so they hold only at the rig's sample rate.
constexpr float kTick = 32.0f / 44100.0f;
const float kSemitone = plexa::SemitonePitch;

// Columns follow ElementRow: kind, earlier parameter and its value, parameter, value, text,
// reader, expected number. Raw values are scaled and truncated, so 1.0 picks the last step.
// Pitches are natural logarithms: "+36.00 semi" is 3 * 0.6931 = 2.0794. Frequency ratios are plain
// factors: "-50.0" cents is 2^(-50/1200) = 0.9715. A random pitch of 0.5 shows 0.5^4 * 1200 = 75
// cents. A row for a kind-specific slot must name its kind, since the same slot means something
// else under another.
const ElementRow kElementRows[] = {
    // Common parameters.
    {-1, -1, 0, 0, 1.0f, "MUTE", nullptr, 0},
    {-1, -1, 0, 0, 0.0f, "PLAY", nullptr, 0},
    {-1, -1, 0, 1, 0.35f, "Analog", kindOf, 5},
    {-1, -1, 0, 1, 1.0f, " ", kindOf, 15},
    {-1, -1, 0, 3, 1.0f, "XXL", ecoOf, 0},
    {-1, -1, 0, 3, 0.0f, "ECO", ecoOf, 1},
    // Bipolar: the input's 0.5 contributes nothing.
    {-1, -1, 0, 4, 0.67f, "Bipolar", knobInput1, 0.0f},
    {-1, -1, 0, 6, setting(106 - 16, 235.9f), "Cutoff", knobTarget1, 106},
    {-1, -1, 0, 6, 0.0f, "OFF", knobTarget1, 16},
    {-1, -1, 0, 7, 1.0f, "+100.0", nullptr, 0},
    {-1, -1, 0, 49, 0.0f, "C-2", nullptr, 0},
    {-1, -1, 0, 50, 1.0f, "G8", nullptr, 0},
    {-1, -1, 0, 51, 1.0f, "127", nullptr, 0},
    {-1, -1, 0, 55, setting(8, 15.9f), "Even Elem Note", trigger, 8},
    {-1, -1, 0, 55, 1.0f, " ", trigger, 15},
    {-1, -1, 0, 56, 1.0f, "Mute Group 11", muteCondition, 15},
    {-1, -1, 0, 56, setting(4, 15.9f), "None", muteCondition, 4},
    {-1, -1, 0, 57, 0.5f, "Highest Note", monoMode, 2},
    {-1, -1, 0, 58, 1.0f, "64", maxVoices, 64},
    {-1, -1, 0, 60, 0.0f, "OFF", unison, 0},
    {-1, -1, 0, 60, 1.0f, "8 voices", unison, 7},
    {-1, -1, 0, 61, 1.0f, "100.0 c", detune, kSemitone},
    {-1, -1, 0, 63, 1.0f, " ", nullptr, 0},
    {-1, 63, setting(2, 7.9f), 64, 0.5f, "1/4", nullptr, 0},
    {-1, -1, 0, 64, 0.25f, "250 ms", nullptr, 0},
    {int(Kind::Analog), -1, 0, 67, 0.5f, "180\u00B0", nullptr, 0},
    {-1, -1, 0, 67, 0.5f, "50 %", nullptr, 0},
    {-1, -1, 0, 70, 1.0f, "+4", octave, 48},
    {-1, -1, 0, 71, 0.0f, "-12", semitones, -12},
    {-1, -1, 0, 72, 0.5f, " 0.0", cents, 0},
    {-1, -1, 0, 72, 1.0f, "+50.0", cents, 0.5f},
    {-1, -1, 0, 73, 0.5f, "+100.00", keytrack, 1},
    // x⁴ octaves: the whole range is 1200 cents.
    {-1, -1, 0, 74, 1.0f, "1200.0 cents", randomPitch, 0.6931472f},
    {-1, -1, 0, 74, 0.5f, "75.0 cents", nullptr, 0},
    {-1, -1, 0, 78, 0.5f, "1.00 s", glide, 1.0f - std::exp(-3.45f * kTick)},
    {-1, -1, 0, 80, 1.0f, "+36.00 semi", attackBend, 2.0794415f},
    {-1, -1, 0, 85, 0.16f, "Sine", lfoWave, 2},
    {-1, -1, 0, 87, 0.5f, "1.00 Hz", lfoRate, std::exp(6.8024f * 0.5f - 2.70805f) * kTick},
    {-1, 86, 1.0f, 87, 0.5f, "1/4", nullptr, 0},
    {-1, -1, 0, 88, 0.95f, "Random", nullptr, 0},
    {-1, -1, 0, 88, 0.5f, "200\u00B0", nullptr, 0},
    {-1, -1, 0, 90, 0.5f, "1.00 s", time1, 44100.0f / 32.0f + 1.0f},
    {-1, -1, 0, 95, 1.0f, "+100 %", sustainLevel, 1},
    {-1, -1, 0, 103, 1.0f, "(15)", filterType, 15},
    {-1, -1, 0, 103, setting(8, 15.9f), "Damper", filterType, 8},
    {-1, -1, 0, 106, 0.5f, "50 %", cutoff, 0.5f * 6.931472f + std::log(261.62558f / 44100.0f)},
    {-1, -1, 0, 107, 0.5f, "+100 %", nullptr, 0},
    {-1, -1, 0, 113, 1.0f, "100 %", filterSustain, 0.99f},
    {-1, -1, 0, 113, 0.0f, "0 %", filterSustain, 1e-8f},
    // Between 0.48 and 0.52 the sustain holds.
    {-1, -1, 0, 114, 0.5f, "+0 %", filterFade, 0},
    {-1, -1, 0, 114, 1.0f, "+100 %", filterFade, std::exp(-5.0f)},
    {-1, -1, 0, 114, 0.0f, "-100 %", filterFade, -std::exp(-5.0f)},
    {-1, -1, 0, 119, 1.0f, "+100 %", filterVelocityToRelease, -2},
    // At 0.01 or below the release keytrack follows the decay keytrack.
    {-1, 135, 0.0f, 137, 0.01f, "-98 %", releaseKeytrack, 0.6f},
    {-1, 135, 0.0f, 137, 1.0f, "+100 %", releaseKeytrack, -2},
    {-1, -1, 0, 124, 0.5f, "250 ms", muteFade, 0.25f},
    {-1, -1, 0, 139, 0.0f, "-oo", level, 0},
    {-1, -1, 0, 139, 0.5f, "+0.0 dB", level, 0.5f},
    {-1, -1, 0, 140, 0.5f, "<C>", nullptr, 0},
    {-1, -1, 0, 144, 1.0f, "High", priority, 6},
    {-1, -1, 0, 145, 1.0f, "None", nullptr, 0},
    {-1, -1, 0, 145, setting(1, 7.9f), "Knob 1", nullptr, 0},
    {-1, -1, 0, 148, 0.0f, "OFF", undamped, 128},
    {-1, -1, 0, 148, setting(60, 128.9f), "C3", undamped, 60},
    {-1, -1, 0, 150, 0.0f, "+100 %", lfoDepth, 1},
    {-1, -1, 0, 152, 1.0f, "100 %", sampleKind, 7},
    // Effect kind.
    {int(Kind::Effect), -1, 0, 19, 1.0f, "", effectCode, 128},
    {int(Kind::Effect), -1, 0, 20, 1.0f, "Out +13", auxOut, 15},
    {int(Kind::Effect), -1, 0, 20, setting(1, 15.9f), "Split", auxOut, 1},
    {int(Kind::Effect), -1, 0, 21, 0.5f, "+0.0 dB", send1, 1},
    {int(Kind::Effect), -1, 0, 24, 0.0f, "-oo", send4, 0},
    {int(Kind::Effect), -1, 0, 25, 0.5f, "", nullptr, 0},
    // Drawbar kind: 0, 232 and 2248 for settings 0, 1 and 8.
    {int(Kind::Drawbar), -1, 0, 25, 0.0f, "0", lane16, 0},
    {int(Kind::Drawbar), -1, 0, 25, setting(1, 8.9f), "1", lane16, 232},
    {int(Kind::Drawbar), -1, 0, 25, 1.0f, "8", lane16, 2248},
    {int(Kind::Drawbar), -1, 0, 26, 1.0f, "8", lane513, 2248},
    {int(Kind::Drawbar), -1, 0, 20, 1.0f, "Poly", percTrigger, 3},
    {int(Kind::Drawbar), -1, 0, 22, 1.0f, "Loud", percLevel, 12000},
    {int(Kind::Drawbar), -1, 0, 23, 1.0f, "Fast", percDecay, std::exp(-std::exp(6.16f) / 44100.0f)},
    {int(Kind::Drawbar), -1, 0, 24, 1.0f, "3rd", percHarmonic, 1},
    {int(Kind::Drawbar), -1, 0, 35, 1.0f, "100 %", clickLength, 7},
    {int(Kind::Drawbar), -1, 0, 18, 0.0f, "Bank 0", nullptr, 0},
    // Sample kind ("±" in UTF-8).
    {int(Kind::Sample), -1, 0, 24, 0.5f, "\u00B16.0", randomSpread, 6},
    {int(Kind::Sample), -1, 0, 35, 0.5f, "\u00B132", velocityRandom, 32},
    {int(Kind::Sample), -1, 0, 33, 0.5f, "+0", velocityOffset, 64},
    {int(Kind::Sample), -1, 0, 34, 0.5f, "+100 %", velocityScale, 1},
    {int(Kind::Sample), -1, 0, 23, 0.5f, "+0.0", velocitySpread, 0},
    {int(Kind::Sample), 18, 0.0f, 22, 1.0f, "All", shift, 12},
    {int(Kind::Sample), 18, setting(20, 128.9f), 22, 1.0f, "+12", shift, 12},
    {int(Kind::Sample), 18, setting(20, 128.9f), 22, 0.5f, "+0", shift, 0},
    {int(Kind::Sample), -1, 0, 22, 0.0f, "1", shift, -12},
    {int(Kind::Sample), -1, 0, 17, setting(2, 15.9f), "16 %", role, 2},
    {int(Kind::Sample), -1, 0, 29, 1.0f, "100 %", legatoAttack, 0.25f},
    // Wavetable kind: "Semi" and "Cent" in the middle give the ratio 1.
    {int(Kind::Wavetable), 23, 0.5f, 22, 0.5f, "+0", ratio, 1},
    {int(Kind::Wavetable), 22, 0.5f, 23, 0.5f, "+0.0", ratio, 1},
    {int(Kind::Wavetable), 23, 0.5f, 22, 1.0f, "+24", ratio, 4},
    {int(Kind::Wavetable), 22, 0.5f, 23, 0.0f, "-50.0", ratio, 0.97153193f},
    {int(Kind::Wavetable), -1, 0, 28, 1.0f, "", extraMode, 7},
    {int(Kind::Wavetable), -1, 0, 28, 0.0f, "Saw", extraMode, 0},
    {int(Kind::Wavetable), -1, 0, 17, 0.3f, " ", nullptr, 0},
    // FM kind.
    {int(Kind::FM), -1, 0, 35, 0.05f, "OFF", carrier, -1},
    {int(Kind::FM), -1, 0, 35, 1.0f, "50.00 Hz", carrier, 100},
    {int(Kind::FM), -1, 0, 17, 1.0f, "32.0", coarse1, 32},
    {int(Kind::FM), -1, 0, 17, 0.5f, "6.0", coarse1, 6},
    {int(Kind::FM), -1, 0, 34, 0.25f, "To 50 %", nullptr, 0},
    {int(Kind::FM), -1, 0, 34, 0.75f, "From 50 %", nullptr, 0},
    {int(Kind::FM), -1, 0, 23, 0.5f, "D#3", nullptr, 0},
    {int(Kind::FM), -1, 0, 33, 0.5f, "1.00 s", fmRate, 1.0f - std::exp(-3.45f * kTick)},
    // Analog kind.
    {int(Kind::Analog), -1, 0, 19, 1.0f, "", analogMode, 7},
    {int(Kind::Analog), -1, 0, 19, 0.0f, "Saw Sync", analogMode, 0},
    {int(Kind::Analog), 18, 1.0f, 21, 1.0f, "100 %", osc1Mix, -1},
    {int(Kind::Analog), -1, 0, 24, 1.0f, "10.0 %", pulseWidth, 0.101f},
    {int(Kind::Analog), -1, 0, 28, setting(1, 7.9f), "Square", nullptr, 0},
    {int(Kind::Analog), -1, 0, 37, 1.0f, "ON", nullptr, 0},
    {int(Kind::Analog), -1, 0, 17, 1.0f, "Analog", ladder, 1},
    // Kinds above Model store their slots and show percent.
    {9, -1, 0, 25, 0.7f, "70 %", nullptr, 0},
    // Route rows.
    {-1, -1, 0, 172, setting(44, 71.9f), "Row 16", source1, 44},
    {-1, -1, 0, 172, setting(61, 71.9f), "!Knob 6", nullptr, 0},
    {-1, -1, 0, 172, 1.0f, "", source1, 71},
    {-1, -1, 0, 173, setting(29, 71.9f), "Add", nullptr, 0},
    {-1, -1, 0, 173, setting(58, 71.9f), "", nullptr, 0},
    {-1, -1, 0, 173, setting(6, 71.9f), "Mod Wheel", nullptr, 0},
    {-1, 175, setting(1, 15.9f), 176, 1.0f, "+12.00", depth1, 1},
    {-1, -1, 0, 176, 1.0f, "+100.0 %", depth1, 1},
    {-1, 173, setting(47, 71.9f), 174, 0.75f, "+1.00 s", nullptr, 0},
    {-1, 173, setting(47, 71.9f), 174, 0.25f, "-1.00 s", nullptr, 0},
    {-1, 173, setting(29, 71.9f), 174, 1.0f, "+10.000", nullptr, 0},
    {-1, 173, setting(45, 71.9f), 174, 0.5f, "1.00 Hz", nullptr, 0},
    {-1, 173, setting(41, 71.9f), 174, 1.0f, "32", nullptr, 0},
    {-1, 173, setting(37, 71.9f), 174, 1.0f, "4.00 cyc", nullptr, 0},
    {-1, -1, 0, 174, 1.0f, "+100.0 %", nullptr, 0},
    {int(Kind::Analog), -1, 0, 175, setting(2, 15.9f), "Osc1 Wave", nullptr, 0},
    {int(Kind::Wavetable), -1, 0, 175, setting(9, 15.9f), "Osc1 Pitch", nullptr, 0},
    {-1, -1, 0, 175, setting(9, 15.9f), "", nullptr, 0},
    {-1, -1, 0, 175, setting(5, 15.9f), "Amp", nullptr, 0},
};

// Walks the whole table once. It is a function of its own so that the same rows can run under the
// normal locale and under one with a decimal comma.
void checkElementRows()
{
    for (const ElementRow& row : kElementRows) {
        // Adds the row's parameter, value and kind to a failure message; the assertions below
        // would otherwise all report the same line for over a hundred rows.
        SCOPED_TRACE("parameter " + std::to_string(row.index) + " at " + std::to_string(row.value) + " kind "
                     + std::to_string(row.kind));
        // A new engine for each row, so that no kind, selection or route left by one row can alter
        // the next.
        ElementRig r;
        // The kind goes first because it decides what the kind's slots mean, and because a change
        // of kind may reset the data selector and so undo a value set before it.
        if (row.kind >= 0)
            r.set(QVPlexaElement::ElementType, kindValue(row.kind));
        // Comes after the kind, which gives this slot its meaning, and before the value whose text
        // depends on it.
        if (row.preIndex >= 0)
            r.set(row.preIndex, row.preValue);
        // Set last, so the value is derived with the kind and the other parameter already in
        // force.
        r.set(row.index, row.value);
        // Two ways to the same text: the first reads the value the element holds, the next passes
        // the value in. A difference between them would mean that a preview shows something other
        // than what setting the value gives.
        EXPECT_EQ(r.text(row.index), row.text);
        EXPECT_EQ(r.text(row.index, row.value), row.text);
        if (row.derived) {
            // The tolerance grows with the expected number: 0.0001 around zero, about 0.14 around
            // 1379. For the largest integer, 2248, it is about 0.22, so a neighbouring integer
            // still fails.
            EXPECT_NEAR(row.derived(r.element()), row.expected, 1e-4f * (1.0f + std::fabs(row.expected)));
        }
    }
}

// Runs the table in the process's usual locale; the comma test further down repeats it under
// another.
TEST(PlexaElementTest, EachValueDerivesAndShowsWhatItsRowSays)
{
    checkElementRows();
}

TEST(PlexaElementTest, ValuesOutOfRangeScaleToNumbersTheRangeChecksRefuse)
{
    // A patch file's value may be anything; the step it selects is then
    // out of every table, or 0 for no number, and never an overflow.
    EXPECT_EQ(plexa::scaled(0.5f, 128.9f), 64);
    // The factor 15.9 lets a raw value of 1.0 reach step 15 but not 16, while steps 0 to 14 have
    // equal width and the last is a tenth narrower.
    EXPECT_EQ(plexa::scaled(1.0f, 15.9f), 15);
    // Not-a-number fails every comparison, so clamping alone would not catch it, and converting it
    // to an integer is undefined in C++.
    EXPECT_EQ(plexa::scaled(std::nanf(""), 128.9f), 0);
    // The product, about 1.29e32, is far beyond an int. The bound of 1000000000 fits into 32 bits
    // with room to spare and is still outside the range of each table.
    EXPECT_EQ(plexa::scaled(1e30f, 128.9f), 1000000000);
    // Infinity stays infinite when scaled, so the clamp must come before the conversion to an
    // integer.
    EXPECT_EQ(plexa::scaled(std::numeric_limits<float>::infinity(), 15.9f), 1000000000);
    EXPECT_EQ(plexa::scaled(-1e30f, 128.9f), -1000000000);
}

TEST(PlexaElementTest, TextsKeepTheDecimalPointUnderACommaLocale)
{
    // The object has to outlive the checks: the locale is in force from here to the end of the
    // test.
    varnel::test::CommaLocale comma;
    VARNEL_REQUIRE_COMMA_LOCALE(comma);
    // A formatter that follows the locale would give "1,00 s" where the table has "1.00 s", so the
    // rows with decimals are the ones that can fail here.
    checkElementRows();
}

TEST(PlexaElementTest, ANewElementIsMutedAndHoldsNothing)
{
    // Nothing is set in this test, so what it reads is what the constructor left behind.
    ElementRig r;
    const QVPlexaElement& e = r.element();
    EXPECT_TRUE(e.muted());
    EXPECT_TRUE(e.silent());
    EXPECT_EQ(e.kind(), Kind::Effect);
    EXPECT_EQ(e.effect(), nullptr);
    EXPECT_EQ(e.contentCode(), 0u);
    // A destination's step counts from parameter 16, so step 0 gives 16, and that number serves as
    // "no target".
    EXPECT_EQ(e.knobTarget(0), int(QVPlexaElement::NoTarget));
    // 10000 is full weight. A new element has no key or velocity fade, so both ends of the
    // keyboard and the lowest velocity get it.
    EXPECT_EQ(e.keyWeight(0), 10000);
    EXPECT_EQ(e.keyWeight(127), 10000);
    EXPECT_EQ(e.velocityWeight(1), 10000);
    EXPECT_EQ(e.routeCount(), 0);
    EXPECT_EQ(r.text(0), "MUTE");
    // Creating an engine and its elements must not load any content; the log would show an
    // acquire.
    EXPECT_TRUE(r.content.log.empty());
}

TEST(PlexaElementTest, NamesFollowTheKindAndTheRow)
{
    struct Row
    {
        int kind;
        int index;
        const char* name;
    };
    // Slots change their names with the kind: 22 is "FX Send 2" for an effect and "Drum Sel" for a
    // sample. Names that are empty mark slots the kind does not use. Parameters 172 to 251 are the
    // 16 route rows of five columns each, so 172 + 5 * 15 + 4 = 251 is the last depth, and 252 has
    // no name.
    const Row rows[] = {
        {int(Kind::Effect), 19, "FX"},          {int(Kind::Effect), 22, "FX Send 2"},
        {int(Kind::Effect), 25, ""},            {int(Kind::Drawbar), 25, "16    "},
        {int(Kind::Drawbar), 26, "5 1/3"},      {int(Kind::Drawbar), 19, ""},
        {int(Kind::Sample), 22, "Drum Sel"},    {int(Kind::Sample), 28, "Leg>Start"},
        {int(Kind::Wavetable), 24, "Wavetable Aliasing"}, {int(Kind::FM), 27, "Keytrack"},
        {int(Kind::FM), 36, "Vel->Decay"},      {int(Kind::Analog), 37, "Osc3 Mute"},
        {int(Kind::Analog), 67, "Note-on Osc Phase"}, {int(Kind::Analog), 102, "Osc2 Wave"},
        {int(Kind::Effect), 67, "Sample Startpoint"}, {int(Kind::Effect), 102, ""},
        {int(Kind::Model), 20, ""},             {9, 20, ""},
        {-1, 14, "Knob (test only)"},           {-1, 121, ""},
        {-1, 145, "1.  Source"},                {-1, 172, " 1 Src"},
        {-1, 251, " 16 Depth"},                 {-1, 252, ""},
    };
    for (const Row& row : rows) {
        // The name may depend on the kind, the bank and other selections, so each row starts from
        // a new element.
        ElementRig r;
        if (row.kind >= 0)
            r.set(QVPlexaElement::ElementType, kindValue(row.kind));
        EXPECT_EQ(r.name(row.index), row.name) << "parameter " << row.index << " kind " << row.kind;
    }

    ElementRig r;
    // Step 3 of parameter 63 renames parameter 64, which shows that names follow other parameters
    // and not the kind alone.
    r.set(63, setting(3, 7.9f));
    EXPECT_EQ(r.name(64), "Fade Time");
    // Banks below 10 hold drums.
    r.setKind(Kind::Sample);
    // Bank 10 is the first that is not a drum bank, so this checks the boundary itself: at 9 the
    // slot would still be "Drum Sel".
    r.set(QVPlexaElement::KindBank, setting(10, 128.9f));
    EXPECT_EQ(r.name(22), "Formant");
    // A knob route's destination shows the target's name.
    r.set(8, setting(QVPlexaElement::Cutoff - 16, 235.9f));
    // A destination step is the target's index less 16, so the element has to add 16 back before
    // it looks up the name.
    EXPECT_EQ(r.text(8), "Cutoff");
}

// -- Knob routes and overrides ---------------------------------------------------------------------

TEST(PlexaElementTest, RemovingAKnobRouteRestoresTheTargetsOwnValue)
{
    ElementRig r;
    r.set(QVPlexaElement::Cutoff, 0.25f);
    // Copied by value, since the route set up below writes its result over the derived cutoff.
    const float own = r.element().values().cutoff;
    // Knob input 1 at 0.75 (positive) with depth +1 on route 1: the cutoff
    // rises by 0.75.
    r.set(QVPlexaElement::KnobMode1, 0.0f);
    // With the mode at 0 the input is taken as it is, from 0 to 1. In the bipolar mode 0.75 would
    // count from the middle instead.
    r.set(QVPlexaElement::KnobInput1, 0.75f);
    r.set(QVPlexaElement::KnobDepth1, 1.0f);
    r.set(QVPlexaElement::KnobDest1, setting(QVPlexaElement::Cutoff - 16, 235.9f));
    // The target knows that a route drives it: 1 while route 1 points at it, and 0 once the route
    // is gone.
    EXPECT_EQ(r.element().knobRouting(QVPlexaElement::Cutoff), 1);
    // The route adds to the raw value before it is derived: 0.25 + 0.75 * 1 = 1.0, which raises
    // the logarithmic cutoff by 0.75 of its range.
    EXPECT_NEAR(r.element().values().cutoff, own + 0.75f * 6.931472f, 1e-4f);
    // Depth -1 turns it down, clamped at 0.
    r.set(QVPlexaElement::KnobDepth1, 0.0f);
    // The raw depth of 0 means -1, so the sum is 0.25 - 0.75 = -0.5. Clamped to 0, it leaves the
    // bottom of the range, 261.63 Hz.
    EXPECT_NEAR(r.element().values().cutoff, std::log(261.62558f / 44100.0f), 1e-4f);

    r.set(QVPlexaElement::KnobDest1, 0.0f);
    EXPECT_EQ(r.element().knobTarget(0), int(QVPlexaElement::NoTarget));
    EXPECT_EQ(r.element().knobRouting(QVPlexaElement::Cutoff), 0);
    EXPECT_EQ(r.text(QVPlexaElement::KnobDest1), "OFF");
    // The route altered only the derived value. The stored 0.25 was kept, and dropping the route
    // derives the cutoff from it again.
    EXPECT_FLOAT_EQ(r.element().values().cutoff, own);
}

TEST(PlexaElementTest, KnobDestinationsReachTheEnvelopeSustains)
{
    ElementRig r;
    // Knob 1 on "Filt Sus" (destination 14), knob 2 on "Sustain" (13), both
    // with offset 0 and scale 1; the patch's one element (slot 0) follows.
    r.engine().setParameter(0, 112, setting(15, 15.9f));
    // The selector's step is the destination plus one: 15 above for destination 14, and 14 here
    // for destination 13.
    r.engine().setParameter(0, 115, setting(14, 15.9f));
    for (int global : {113, 116})
        r.engine().setParameter(0, global, 0.0f);
    for (int global : {114, 117})
        r.engine().setParameter(0, global, 1.0f);
    // This test works in slot 0 while the others use slot 1, because the patch's own knobs are to
    // reach the patch's element.
    r.set(QVPlexaElement::FilterSustain, 0.25f, 0);
    r.set(QVPlexaElement::Sustain, 0.25f, 0);
    r.engine().setParameter(0, PlexaGlobal::Knob1, 0.5f);
    r.engine().setParameter(0, PlexaGlobal::Knob2, 0.25f);
    // Globals are set on the engine directly and not through the rig's set, so the block that
    // takes them over has to be asked for.
    r.rig.drain();
    const QVPlexaElement& e = r.element(0);
    // The knob is added to the element's own raw value: 0.25 + 0.5 = 0.75 here and 0.25 + 0.25 =
    // 0.5 for the amplitude. Two different knob values show that the two routes are not mixed up.
    EXPECT_NEAR(e.values().filterEnvelope.sustain, 0.75f, 1e-5f);
    EXPECT_NEAR(e.values().amplitudeEnvelope.sustain, 0.5f, 1e-5f);
    // Without controller reception the element keeps its own values.
    r.set(QVPlexaElement::ReceiveControllers, 0.0f, 0);
    // The stored 0.25 comes back although the knobs have not moved, so switching reception off has
    // to derive both sustains anew.
    EXPECT_NEAR(e.values().filterEnvelope.sustain, 0.25f, 1e-5f);
    EXPECT_NEAR(e.values().amplitudeEnvelope.sustain, 0.25f, 1e-5f);
}

TEST(PlexaElementTest, MonoModeFollowsThePatchsOverrides)
{
    struct Row
    {
        float mode;          // element "Mono Mode"
        bool receives;       // "Receive CC/EE"
        float patchOverride; // global 57: poly, default, mono
        int monoOverride;    // global 152 as a mode
        bool routed;         // a knob route targets "Mono Mode"
        int expected;
    };
    // Three sources compete. The patch's "Poly" or "Mono" applies only to an element that receives
    // controllers and whose mode no route drives. Under "Mono" a polyphonic element gets mode 4,
    // or the engine's override when that is set (the last row: 1), while an element with a mono
    // mode of its own keeps it. A raw mode of 0.5 is step 2, "Highest Note".
    const Row rows[] = {
        {0.0f, true, 0.5f, 0, false, 0},
        {0.0f, true, 1.0f, 0, false, 4},  // "Off (Poly)" under "Mono": "Last Note"
        {0.5f, true, 1.0f, 0, false, 2},
        {0.5f, true, 0.0f, 0, false, 0},  // "Poly" forces poly
        {0.0f, false, 1.0f, 0, false, 0}, // not receiving: the override is ignored
        {0.5f, false, 0.0f, 0, false, 2},
        {0.0f, true, 1.0f, 0, true, 0},   // a knob-routed mode ignores it too
        {0.5f, true, 0.5f, 3, false, 3},  // the engine's mono override
        {0.0f, true, 0.5f, 3, false, 0},  // ... only for mono elements
        {0.0f, true, 1.0f, 1, false, 1},
    };
    for (const Row& row : rows) {
        ElementRig r;
        r.set(QVPlexaElement::ReceiveControllers, row.receives ? 1.0f : 0.0f);
        if (row.routed) {
            // An input of 0 adds nothing whatever the depth, so the mode keeps its own value and
            // only the fact that it is routed can change the outcome.
            r.set(QVPlexaElement::KnobInput1, 0.0f);
            r.set(QVPlexaElement::KnobMode1, 0.0f);
            r.set(QVPlexaElement::KnobDest1, setting(QVPlexaElement::MonoMode - 16, 235.9f));
        }
        // The override has five steps, 0 to 4, hence the factor 4.9; 0 means none.
        r.engine().setParameter(0, PlexaGlobal::MonoModeOverride, setting(row.monoOverride, 4.9f));
        r.engine().setParameter(0, PlexaGlobal::PolyMonoOverride, row.patchOverride);
        r.rig.drain();
        // The engine passes its mono override to the patch's elements.
        r.element().setMonoOverride(row.monoOverride);
        // Set last, so that the mode is derived with reception, route and both overrides in place.
        r.set(QVPlexaElement::MonoMode, row.mode);
        EXPECT_EQ(r.element().values().monoMode, row.expected)
            << "mode " << row.mode << " receives " << row.receives << " patch " << row.patchOverride
            << " override " << row.monoOverride << " routed " << row.routed;
    }
}

// -- The note test ---------------------------------------------------------------------------------

TEST(PlexaElementTest, TriggerConditionsPickTheNotesAnElementPlays)
{
    using F = QVPlexaElement;
    struct Row
    {
        int condition;
        // The state at the note, as bits; 0 means wheel down, pedal up, an even note of the patch
        // and a note played by hand.
        int flags;
        bool plays;
    };
    // Conditions 1 to 6 come in pairs that read one flag in opposite senses, so each pair is tried
    // with the flag set where that decides it. Condition 9 looks at the arpeggiator's flag alone:
    // the raised wheel does not stop it.
    const Row rows[] = {
        {0, 0, true},
        {1, F::ModWheelUp, true},         {1, 0, false},
        {2, F::ModWheelUp, false},        {2, 0, true},
        {3, F::SustainDown, false},       {4, F::SustainDown, true},
        {5, F::PatchNoteOdd, true},       {6, F::PatchNoteOdd, false},
        // "No Arp": the arpeggiator's notes pass it by.
        {9, F::FromArpeggiator, false},   {9, F::ModWheelUp, true},
    };
    for (const Row& row : rows) {
        ElementRig r;
        // A new element is of the Effect kind, which plays no notes. FM needs no content entry, so
        // only the trigger condition can refuse the note.
        r.setKind(Kind::FM);
        // A new element is muted, and a muted one would fail each row that expects a note.
        r.set(QVPlexaElement::Mute, 0.0f);
        r.set(55, setting(row.condition, 15.9f));
        // After note, velocity and flags come two switches: whether the note is legato, which
        // ignores velocity, and whether this is the first question about the note or a repeated
        // one that continues the zone search.
        const int32_t weight = r.element().noteWeight(60, 100, row.flags, false, true);
        EXPECT_EQ(weight > 0, row.plays) << "condition " << row.condition << " flags " << row.flags;
    }
}

TEST(PlexaElementTest, EvenElemNoteSkipsTheFirstTestedNote)
{
    ElementRig r;
    r.setKind(Kind::FM);
    r.set(QVPlexaElement::Mute, 0.0f);
    r.set(55, setting(8, 15.9f));
    // One character for each note tested, x for played, so that a failure shows the whole rhythm
    // and not just the first wrong note.
    std::string pattern;
    for (int i = 0; i < 6; ++i)
        pattern += r.element().noteWeight(60 + i, 100, 0, false, true) ? 'x' : '.';
    // The element counts the notes it is asked about, beginning with 1, which is odd and therefore
    // refused. The key plays no part: 60, 61 and so on merely differ.
    EXPECT_EQ(pattern, ".x.x.x");
    r.set(55, setting(7, 15.9f));
    // Changing the condition does not restart the count. Six notes were tested above, so this one
    // is the 7th and the odd condition lets it through.
    EXPECT_EQ(r.element().noteWeight(60, 100, 0, false, true) > 0, true) << "the 7th note tested is odd";
}

TEST(PlexaElementTest, TheWeightIsKeyTimesVelocityOrKeyTimesFullForLegato)
{
    ElementRig r;
    r.setKind(Kind::FM);
    r.set(QVPlexaElement::Mute, 0.0f);
    r.set(QVPlexaElement::KeyLow, 0.5f);
    r.set(QVPlexaElement::KeyFade, 0.2f);
    r.set(QVPlexaElement::VelocityLow, 1.0f);
    r.set(QVPlexaElement::VelocityFade, 1.0f);
    QVPlexaElement& e = r.element();
    // Both weights run from 0 to 10000, so the product is at most 100000000 and fits into 32 bits.
    EXPECT_EQ(e.noteWeight(62, 100, 0, false, true), e.keyWeight(62) * e.velocityWeight(100));
    // With this and the next check, key 62 is known to lie inside the fade. A weight of 0 or 10000
    // would let the product above pass without testing the fade.
    EXPECT_GT(e.keyWeight(62), 0);
    EXPECT_LT(e.keyWeight(62), 10000);
    // A legato note takes the full 10000 in place of the velocity weight, so how hard it is played
    // does not matter.
    EXPECT_EQ(r.element().noteWeight(62, 100, 0, true, true), e.keyWeight(62) * 10000);
    // Key 0 lies far below the fade, and a key weight of 0 makes the whole product 0, which means
    // the element does not play.
    EXPECT_EQ(r.element().noteWeight(0, 100, 0, false, true), 0);
    // Out-of-range notes and velocities are taken at the ends of the tables.
    EXPECT_EQ(r.element().noteWeight(300, 400, 0, false, true), 10000 * e.velocityWeight(127));
    // Effect elements and silent ones play nothing.
    r.set(QVPlexaElement::OutputLevel, 0.0f);
    EXPECT_EQ(r.element().noteWeight(64, 100, 0, false, true), 0);
    // Brings the level back first, so that the next zero is owed to the Effect kind and not to the
    // silent output.
    r.set(QVPlexaElement::OutputLevel, 0.5f);
    r.setKind(Kind::Effect);
    EXPECT_EQ(r.element().noteWeight(64, 100, 0, false, true), 0);
}

TEST(PlexaElementTest, TheSampleRoleChoosesAnEntryFromTheSampleSet)
{
    // Sets: quality × 6 + mode; modes 0..2 model 1, 3..5 model 2.
    struct Row
    {
        int role;
        int set;
        // 40 is the element's own "Wave" selection as passed to the function; 128 is none, one
        // past the last entry.
        int entry;
    };
    // A role accepts certain modes and picks its entry by quality. Set 7 is 1 * 6 + 1, quality 1
    // and mode 1, so role 1 gives 7; set 12 is quality 2 and mode 0 and gives 0. Set 3 is mode 3,
    // which belongs to model 2, so role 1 gets none. Roles 0 and 9 ignore the set and keep "Wave".
    const Row rows[] = {
        {0, 0, 40},    {9, 17, 40},                    // no role: "Wave"
        {1, 0, 8},     {1, 7, 7},      {1, 12, 0},    {1, 3, 128},
        {2, 1, 12},    {2, 0, 128},    {2, 13, 2},
        {3, 2, 40},    {3, 3, 128},
        {4, 2, 12},    {4, 1, 128},
        {5, 3, 10},    {5, 17, 1},     {5, 2, 128},
        {6, 4, 14},    {6, 5, 128},
        {7, 5, 40},    {7, 0, 128},
        {8, 5, 14},    {8, 11, 13},    {8, 4, 128},
    };
    for (const Row& row : rows)
        EXPECT_EQ(QVPlexaElement::sampleEntry(row.role, 40, row.set), row.entry)
            << "role " << row.role << " set " << row.set;

    // Role 2 plays only while the patch selects model 1, sustain mode 1.
    ElementRig r;
    // Entry 12 of bank 3 is what role 2 picks at set 1, so it is the one entry the fake has to
    // offer.
    r.content.addEntry(ContentKind::Samples, 3, 12);
    r.setKind(Kind::Sample);
    r.set(QVPlexaElement::EcoMode, 1.0f);
    r.set(QVPlexaElement::KindBank, setting(3, 128.9f));
    r.set(QVPlexaElement::SampleRole, setting(2, 15.9f));
    // The sustain mode has not been chosen yet, so the role yields no entry and nothing is
    // acquired, though kind and bank are valid.
    EXPECT_EQ(r.element().contentCode(), 0u);
    r.engine().setParameter(0, PlexaGlobal::SustainMode, setting(1, 2.9f));
    r.rig.drain();
    // A content code packs the content kind above bit 24, the bank above bit 8 and the entry in
    // the low byte: kind 2, bank 3, entry 12. Code 0 means the element holds nothing.
    EXPECT_EQ(r.element().contentCode(), (2u << 24) | (3u << 8) | 12u);
    EXPECT_EQ(r.content.uses(ContentKind::Samples, 3, 12), 1);
    r.engine().setParameter(0, PlexaGlobal::SustainMode, setting(2, 2.9f));
    r.rig.drain();
    // The element drops its code as soon as the mode changes, but the use itself is given back
    // only by the unload queue below.
    EXPECT_EQ(r.element().contentCode(), 0u);
    r.engine().processUnloadQueue();
    EXPECT_EQ(r.content.uses(ContentKind::Samples, 3, 12), 0);
}

TEST(PlexaElementTest, ASampleElementFindsItsZoneAndItsSample)
{
    ElementRig r;
    // Two zones for keys up to 59 (soft and loud) and one above.
    r.content.addSampleEntry(ContentKind::Samples, 20, 5,
                             {{0, 59, 1, 63, 0, 100}, {0, 59, 64, 127, 0, 101}, {60, 127, 1, 127, 0, 102}});
    // A zone names its sample by number, and the sample must be there as well for the zone to
    // play.
    for (int s = 100; s <= 102; ++s)
        r.content.addUserSample(ContentKind::Samples, 20, s);
    // The kind comes first, then bank and entry, because a kind change resets the selector and
    // what the slots mean.
    r.setKind(Kind::Sample);
    r.set(QVPlexaElement::Mute, 0.0f);
    r.set(QVPlexaElement::EcoMode, 1.0f);
    r.set(QVPlexaElement::KindBank, setting(20, 128.9f));
    r.set(QVPlexaElement::KindData, setting(5, 128.9f));
    // No formant shift, no key spread by velocity, the velocity as played.
    r.set(QVPlexaElement::SampleShift, 0.5f);
    // In this slot 0.5 is the neutral middle. A spread other than zero would shift the key by the
    // velocity and could move a note across the border at key 60.
    r.set(23, 0.5f);
    r.set(34, 0.5f);
    // The log writes kind, bank and entry. The test stops here if the entry was not taken, since
    // the zone checks below would only fail for the same reason.
    ASSERT_EQ(r.content.log.back(), "acquire 2.20.5");
    QVPlexaElement& e = r.element();
    ASSERT_EQ(e.contentCode(), (2u << 24) | (20u << 8) | 5u);
    // Bank 20 is no drum bank and its first zone does not carry the drum flag 0x200.
    EXPECT_FALSE(e.drum());

    // The zone's velocity follows the note's (Vel Offs 64, Vel Scale 1).
    EXPECT_GT(e.noteWeight(50, 30, 0, false, true), 0);
    // The weight test also leaves the sample it found in the element, so the data must be read
    // after the call it belongs to. Velocity 30 falls in the soft zone, 1 to 63.
    EXPECT_EQ(e.data(), r.content.sample(ContentKind::Samples, 20, 100));
    EXPECT_GT(e.noteWeight(50, 100, 0, false, true), 0);
    EXPECT_EQ(e.data(), r.content.sample(ContentKind::Samples, 20, 101));
    EXPECT_GT(e.noteWeight(72, 100, 0, false, true), 0);
    EXPECT_EQ(e.data(), r.content.sample(ContentKind::Samples, 20, 102));
    // Asked again for the same note, the search goes on past the zone found:
    // none follows.
    EXPECT_EQ(e.noteWeight(72, 100, 0, false, false), 0);

    // "Octave" +1 plays key 62 for note 50; "Formant" +12 takes 12 off again.
    r.set(QVPlexaElement::Octave, 5.0f / 8.0f);
    EXPECT_GT(e.noteWeight(50, 100, 0, false, true), 0);
    // Key 50 + 12 = 62 is past the border at 60, so the upper zone answers. Its velocity range is
    // the full one, so 100 fits there too.
    EXPECT_EQ(e.data(), r.content.sample(ContentKind::Samples, 20, 102));
    r.set(QVPlexaElement::SampleShift, 1.0f);
    EXPECT_GT(e.noteWeight(50, 100, 0, false, true), 0);
    // The two shifts cancel: 50 + 12 - 12 = 50, and the loud lower zone answers again.
    EXPECT_EQ(e.data(), r.content.sample(ContentKind::Samples, 20, 101));

    // A zone whose sample is not loaded plays nothing.
    r.content.addSampleEntry(ContentKind::Samples, 20, 6, {{0, 127, 1, 127, 0, 200}});
    // Entry 6 has a zone for each key but points to sample 200, which was not added above.
    r.set(QVPlexaElement::KindData, setting(6, 128.9f));
    EXPECT_EQ(e.noteWeight(50, 100, 0, false, true), 0);

    // Roles 3 and 7 wait for the model-2 source.
    r.set(QVPlexaElement::KindData, setting(5, 128.9f));
    // Entry 5 is selected again first, so its samples are present and only the role can hold the
    // note back.
    r.set(QVPlexaElement::SampleRole, setting(3, 15.9f));
    EXPECT_EQ(e.noteWeight(50, 100, 0, false, true), 0);
    r.engine().setParameter(0, PlexaGlobal::Model2Source, 1.0f);
    r.rig.drain();
    EXPECT_GT(e.noteWeight(50, 100, 0, false, true), 0);
}

TEST(PlexaElementTest, ADrumZoneTableMapsTheDrumSelection)
{
    ElementRig r;
    // The first record's flag 0x200 marks a drum kit: "Drum Sel" n plays
    // key 35 + n, "All" follows the note.
    r.content.addSampleEntry(ContentKind::Samples, 40, 1, {{36, 36, 1, 127, 0x200, 7}, {60, 60, 1, 127, 0, 8}});
    // The two samples tell the two keys apart: 7 sits on key 36, and 8 on key 60.
    r.content.addUserSample(ContentKind::Samples, 40, 7);
    r.content.addUserSample(ContentKind::Samples, 40, 8);
    r.setKind(Kind::Sample);
    r.set(QVPlexaElement::Mute, 0.0f);
    r.set(QVPlexaElement::EcoMode, 1.0f);
    r.set(QVPlexaElement::KindBank, setting(40, 128.9f));
    r.set(QVPlexaElement::KindData, setting(1, 128.9f));
    r.set(QVPlexaElement::SampleShift, 0.0f);
    r.set(23, 0.5f);
    QVPlexaElement& e = r.element();
    // Raw 0 selects drum 1, which plays key 35 + 1 = 36 whatever the note, so note 72 finds sample
    // 7 although no zone covers key 72.
    EXPECT_GT(e.noteWeight(72, 100, 0, false, true), 0);
    EXPECT_TRUE(e.drum());
    EXPECT_EQ(e.data(), r.content.sample(ContentKind::Samples, 40, 7));
    // Bank 40 is above the drum banks, so it is the flag in the zone table that turns this slot's
    // text into a drum number.
    EXPECT_EQ(r.text(QVPlexaElement::SampleShift), "1");
    r.set(QVPlexaElement::SampleShift, 1.0f);
    EXPECT_EQ(r.text(QVPlexaElement::SampleShift), "All");
    EXPECT_GT(e.noteWeight(60, 100, 0, false, true), 0);
    // With "All" the played key decides: 60 hits the second zone. Its own flag is 0, for the first
    // record speaks for the whole table.
    EXPECT_EQ(e.data(), r.content.sample(ContentKind::Samples, 40, 8));
}

// -- What an element holds -------------------------------------------------------------------------

TEST(PlexaElementTest, AKindChangeReleasesWhatTheOldKindHeld)
{
    ElementRig r;
    // The same bank and entry exist for two content kinds, so a selector carried over by mistake
    // would find a drawbar set and show up in the counts.
    r.content.addEntry(ContentKind::Samples, 1, 2);
    r.content.addEntry(ContentKind::Drawbars, 1, 2);
    r.setKind(Kind::Sample);
    r.set(QVPlexaElement::EcoMode, 1.0f);
    r.set(QVPlexaElement::KindBank, setting(1, 128.9f));
    r.set(QVPlexaElement::KindData, setting(2, 128.9f));
    EXPECT_EQ(r.content.uses(ContentKind::Samples, 1, 2), 1);

    // Sample to Drawbar: "Wave" goes to none first, so the sample is let go
    // and the drawbar set is not taken (its selector is now none too).
    r.setKind(Kind::Drawbar);
    // A raw value of 1.0 is step 128, none. It is read from the engine, so the reset must also
    // reach the stored parameter and not just the element.
    EXPECT_EQ(r.engine().getParameter(2, QVPlexaElement::KindData), 1.0f);
    EXPECT_EQ(r.element().contentCode(), 0u);
    // Entries are not released when the kind changes but when the main thread works off this
    // queue, so the count is read after it.
    r.engine().processUnloadQueue();
    EXPECT_EQ(r.content.uses(ContentKind::Samples, 1, 2), 0);
    r.set(QVPlexaElement::KindData, setting(2, 128.9f));
    // The bank was not set again: it kept its 1 through the kind change, and only the data
    // selector was reset.
    EXPECT_EQ(r.content.uses(ContentKind::Drawbars, 1, 2), 1);
    EXPECT_EQ(r.element().contentCode(), (5u << 24) | (1u << 8) | 2u);

    // Drawbar to Effect keeps the selector (a drawbar set is no kind's to
    // reset) but lets the set go.
    r.setKind(Kind::Effect);
    r.engine().processUnloadQueue();
    EXPECT_EQ(r.content.uses(ContentKind::Drawbars, 1, 2), 0);
    ASSERT_NE(r.element().effect(), nullptr) << "selector 2 is the test effect of code 2";

    // Effect to FM: the effect goes to the dispose queue.
    const int alive = TestEffect::alive().load();
    r.setKind(Kind::FM);
    EXPECT_EQ(r.element().effect(), nullptr);
    // The idle call hands the removed effect to the content's queue, where the next line finds it
    // waiting.
    r.engine().idle();
    EXPECT_EQ(r.content.pendingDisposals(), 1);
    // Disposal waits for several rounds of service, and five are needed; fewer would leave the
    // effect alive when it is counted.
    for (int i = 0; i < 5; ++i)
        r.content.service();
    EXPECT_EQ(TestEffect::alive().load(), alive - 2) << "the effect and its display copy";
}

TEST(PlexaElementTest, TheEcoSwitchSelectsTheAlternateData)
{
    ElementRig r;
    r.content.addEntry(ContentKind::Samples, 1, 2);
    r.setKind(Kind::Sample);
    r.set(QVPlexaElement::KindBank, setting(1, 128.9f));
    // The test does not set the switch before this, so the acquire below shows the default of a
    // new element.
    r.set(QVPlexaElement::KindData, setting(2, 128.9f));
    // A new element's "ECO Mode" is "XXL": the full data.
    EXPECT_EQ(r.content.log.back(), "acquire 2.1.2");
    r.set(QVPlexaElement::EcoMode, 0.0f);
    // The trailing a marks the alternate data. Bank and entry stay the same, so the switch alone
    // must cause the new acquire.
    EXPECT_EQ(r.content.log.back(), "acquire 2.1.2a");
    r.set(QVPlexaElement::EcoMode, 1.0f);
    EXPECT_EQ(r.content.log.back(), "acquire 2.1.2");
    // The patch's override forces the reduced data.
    r.engine().setParameter(0, PlexaGlobal::EcoOverride, 0.0f);
    EXPECT_EQ(r.content.log.back(), "acquire 2.1.2a");
    // The element's own setting is still "XXL"; the brackets show that the patch's override has
    // displaced it.
    EXPECT_EQ(r.text(QVPlexaElement::EcoMode), "(XXL)");
    r.engine().processUnloadQueue();
    // New data is acquired at once, while the data it replaces is let go only when the queue is
    // worked off.
    EXPECT_EQ(r.content.log.back(), "release 2.1.2");
}

TEST(PlexaElementTest, AnEffectElementBuildsItsEffectAndShowsIt)
{
    ElementRig r;
    // Sixteenths are exact in a float and differ from one parameter to the next, so the values can
    // be compared for equality and a swapped pair would show.
    for (int i = 0; i < 12; ++i)
        r.set(QVPlexaElement::FirstEffectParameter + i, float(i) / 16.0f);
    r.set(QVPlexaElement::KindData, setting(7, 128.9f));
    auto* effect = dynamic_cast<TestEffect*>(r.element().effect());
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->code(), 7);
    EXPECT_EQ(r.element().effectCode(), 7);
    // Tempo, shared values, rate (which derives the element's twelve
    // values, handed over before it: once each), then (installed) the
    // tempo of the moment.
    EXPECT_EQ(effect->told(), "TSR0123456789abT");
    // The effect gets a pointer into the engine's context and not a copy, so the context must
    // outlive the effect.
    EXPECT_EQ(effect->shared, r.engine().context() + PlexaContext::MonoPitch);
    EXPECT_EQ(effect->rateSeen, 44100.0f);
    EXPECT_EQ(effect->getParam(3), 3.0f / 16.0f);
    EXPECT_EQ(r.text(QVPlexaElement::KindData), "Test 7");
    // Asks for the name of another code while code 7 is installed. The installed effect must not
    // be touched by this, as the pointer check further down confirms.
    EXPECT_EQ(r.text(QVPlexaElement::KindData, setting(9, 128.9f)), "Test 9");
    EXPECT_EQ(r.name(QVPlexaElement::FirstEffectParameter + 2), "P2");
    // 2/16 is exactly 0.125, a tie that rounds to the even digit, hence "0.12" and not "0.13".
    EXPECT_EQ(r.text(QVPlexaElement::FirstEffectParameter + 2), "0.12");
    EXPECT_EQ(r.text(QVPlexaElement::FirstEffectParameter + 2, 0.5f), "0.50");

    // A parameter change reaches the installed effect.
    effect->forget();
    r.set(QVPlexaElement::FirstEffectParameter + 11, 1.0f);
    // One changed parameter is passed on once and by itself; the other eleven are not sent again.
    EXPECT_EQ(effect->told(), "b");
    EXPECT_EQ(effect->getParam(11), 1.0f);

    // The effect runs on the mix in place.
    float mix[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // Starts as silent although the mix holds sound, so that the 0 below can only come from the
    // effect's processing.
    uint8_t silent = 1;
    r.element().processEffect(mix, 4, 0.0, silent);
    // Four stereo frames are eight floats, and the last of them shows that the count was taken in
    // frames and that the block was processed to its end.
    EXPECT_EQ(mix[7], 0.5f);
    EXPECT_EQ(silent, 0);

    // The same code keeps the effect and its state.
    r.set(QVPlexaElement::KindData, setting(7, 128.9f));
    EXPECT_EQ(r.element().effect(), effect);
    // The count of processed blocks survives, which proves that choosing the same code neither
    // rebuilds nor resets the effect.
    EXPECT_EQ(effect->processed.load(), 1);

    // Another code replaces it; the old one is disposed of later.
    const int alive = TestEffect::alive().load();
    r.set(QVPlexaElement::KindData, setting(8, 128.9f));
    // The old effect is still alive at this point, so the new one cannot have been given the same
    // address.
    EXPECT_NE(r.element().effect(), effect);
    r.engine().idle();
    EXPECT_EQ(r.content.pendingDisposals(), 1);
    for (int i = 0; i < 4; ++i)
        r.content.service();
    // One more than before: the replaced effect waits beside its successor. After four rounds of
    // service it must still exist, as the audio thread might have been using it; the fifth frees
    // it.
    EXPECT_EQ(TestEffect::alive().load(), alive + 1) << "freed too early";
    r.content.service();
    EXPECT_EQ(TestEffect::alive().load(), alive);

    // A code without an effect, and "FX" at 1.0: none, empty texts.
    r.set(QVPlexaElement::KindData, setting(120, 128.9f));
    EXPECT_EQ(r.element().effect(), nullptr);
    // The chosen code is kept even though no effect belongs to it, so the element holds a code and
    // a null effect at once; callers must check the pointer and not the code.
    EXPECT_EQ(r.element().effectCode(), 120);
    EXPECT_EQ(r.text(QVPlexaElement::KindData), "");
    EXPECT_EQ(r.name(QVPlexaElement::FirstEffectParameter), "");
    EXPECT_EQ(r.text(QVPlexaElement::FirstEffectParameter), "");
    r.set(QVPlexaElement::KindData, 1.0f);
    // Raw 1.0 scales to 128, one past the last code, and that is the value that means no effect.
    EXPECT_EQ(r.element().effectCode(), QVPlexaElement::NoEffect);
}

TEST(PlexaElementTest, AnEffectChosenOnTheAudioThreadIsBuiltOnTheMainThread)
{
    ElementRig r;
    // A first block before the counter starts, so that whatever the engine sets up on its first
    // render is not counted.
    r.rig.render(64);
    {
        // A controller moves "FX" on the audio thread: nothing is built there.
        varnel::test::CountAllocations count;
        // This is the audio thread's way in, unlike setParameter, which belongs to the main thread
        // and may build an effect on the spot.
        r.engine().applyParameter(2, QVPlexaElement::KindData, setting(4, 128.9f));
        r.rig.render(64);
        EXPECT_EQ(count.count(), 0);
        // Frees count as well as allocations, since giving memory back can block the audio thread
        // just as taking it can.
        EXPECT_EQ(count.frees(), 0);
    }
    // After the block only the request exists. The effect appears once the main thread has idled
    // and another block has run.
    EXPECT_EQ(r.element().effect(), nullptr);
    r.idleAndDrain();
    ASSERT_NE(r.element().effect(), nullptr);
    EXPECT_EQ(r.element().effectCode(), 4);

    // A kind change there releases the effect the same way.
    r.engine().applyParameter(2, QVPlexaElement::ElementType, kindValue(Kind::Drawbar));
    r.idleAndDrain();
    EXPECT_EQ(r.element().effect(), nullptr);
    // The reset of the selector also happens when the kind changes on the audio thread, and the
    // main thread's stored value must follow it.
    EXPECT_EQ(r.engine().getParameter(2, QVPlexaElement::KindData), 1.0f);
}

TEST(PlexaElementTest, AnEffectBuiltForAnotherRateIsBuiltAgain)
{
    ElementRig r;
    // The main thread builds for 44.1 kHz, then the stream changes to 48 kHz
    // before the block that installs the effect.
    r.engine().setParameter(2, QVPlexaElement::KindData, setting(5, 128.9f));
    // Placed between the build and the block that installs the effect; after the drain, the effect
    // would simply be told the new rate.
    r.engine().setSampleRate(48000.0f, 1024);
    r.rig.drain();
    auto* first = dynamic_cast<TestEffect*>(r.element().effect());
    ASSERT_NE(first, nullptr);
    // The effect prepared for the old rate is installed all the same, so the element is not left
    // without one while the replacement is built.
    EXPECT_EQ(first->rateSeen, 44100.0f);
    r.idleAndDrain();
    auto* second = dynamic_cast<TestEffect*>(r.element().effect());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // Idling notices the mismatch and builds anew for 48 kHz, and the block after it swaps the new
    // effect in.
    EXPECT_EQ(second->rateSeen, 48000.0f);
    // An installed effect follows later rate changes in place.
    r.engine().setSampleRate(96000.0f, 1024);
    EXPECT_EQ(second->rateSeen, 96000.0f);
    r.idleAndDrain();
    // An effect already installed was told the rate itself, so idling finds nothing to rebuild and
    // the pointer stays.
    EXPECT_EQ(r.element().effect(), second);
}

// -- Route rows and bad input ------------------------------------------------------------------------

TEST(PlexaElementTest, TheRouteCountFollowsTheLastRowInUse)
{
    ElementRig r;
    // Rows are counted from 0 here and from 1 in their names, with five parameters to a row: row 4
    // starts at the first route parameter plus 20.
    auto index = [](int row, int column) { return QVPlexaElement::FirstRouteParameter + 5 * row + column; };
    const float* context = r.engine().context();
    EXPECT_EQ(r.element().routeCount(), 0);
    // Row 5 names a scaling source only: it counts.
    r.set(index(4, QVPlexaElement::RouteMod), setting(6, 71.9f));
    // The count is the last used row and not the number of used rows: rows 1 to 4 are empty and
    // still included.
    EXPECT_EQ(r.element().routeCount(), 5);
    // Tells readers of the context that the number of rows has changed, so that they do not go on
    // with the old count.
    EXPECT_EQ(context[PlexaContext::StructureChanged], 1.0f);
    r.set(index(9, QVPlexaElement::RouteSource), setting(3, 71.9f));
    EXPECT_EQ(r.element().routeCount(), 10);
    // Kept to compare with, since the counter only has to move by one from here; its absolute
    // value depends on the changes before.
    const uint32_t changes = r.element().routingChanges();
    r.set(index(9, QVPlexaElement::RouteDepth), 1.0f);
    EXPECT_EQ(r.element().routingChanges(), changes + 1);
    // The row is stamped with the counter's new value, so a reader that remembers the last count
    // it saw can tell which rows have changed since.
    EXPECT_EQ(r.element().rowChanged(9), changes + 1);
    EXPECT_FLOAT_EQ(r.element().routeRow(9).depth, 1.0f);
    r.set(index(9, QVPlexaElement::RouteSource), 0.0f);
    // Clearing row 10 falls back to row 5, which is still in use through its scaling source, and
    // not to 0 or 9.
    EXPECT_EQ(r.element().routeCount(), 5);
    r.set(index(4, QVPlexaElement::RouteMod), 0.0f);
    EXPECT_EQ(r.element().routeCount(), 0);
}

TEST(PlexaElementTest, BadValuesAreClampedAndUnknownKindsOnlyStore)
{
    ElementRig r;
    r.engine().setParameter(2, QVPlexaElement::OutputLevel, 1.5f);
    // Read before any block has run: the value is clamped on its way into the store, so neither
    // the stored patch nor the audio side sees 1.5.
    EXPECT_EQ(r.engine().getParameter(2, QVPlexaElement::OutputLevel), 1.0f);
    r.engine().setParameter(2, QVPlexaElement::OutputLevel, std::nanf(""));
    // Not-a-number becomes 0, which for the level is silence, the harmless end of the range.
    EXPECT_EQ(r.engine().getParameter(2, QVPlexaElement::OutputLevel), 0.0f);
    r.engine().setParameter(2, QVPlexaElement::OutputLevel, -3.0f);
    r.rig.drain();
    EXPECT_EQ(r.element().values().level, 0.0f);
    // A value passed in for display is clamped as well: 7.0 shows the text of 1.0, while the
    // stored level stays at 0.
    EXPECT_EQ(r.text(QVPlexaElement::OutputLevel, 7.0f), "+12.0 dB");

    // Numbers 7 to 15 can be selected by a raw value but name no kind, so the element has to carry
    // them without acting on them.
    for (int kind = 7; kind <= 15; ++kind) {
        r.set(QVPlexaElement::ElementType, kindValue(kind));
        ASSERT_EQ(r.element().kindNumber(), kind);
        for (int i = QVPlexaElement::FirstKindSlot; i <= QVPlexaElement::LastKindSlot; ++i) {
            r.set(i, 0.9f);
            // Exact equality, because these slots are stored as they came, with no scaling or
            // rounding to steps.
            EXPECT_EQ(r.engine().getParameter(2, i), 0.9f);
            EXPECT_EQ(r.name(i), "");
            EXPECT_EQ(r.text(i), "90 %");
        }
        EXPECT_EQ(r.text(QVPlexaElement::ElementType), " ");
        // The loop has also put 0.9 into the data selector, which under the Effect kind would have
        // asked for an effect.
        EXPECT_EQ(r.element().effect(), nullptr);
        EXPECT_EQ(r.element().contentCode(), 0u);
    }
    EXPECT_TRUE(r.content.log.empty()) << "no kind above Model acquires anything";

    // Past the route rows values are only stored.
    for (int i = QVPlexaElement::LastRouteParameter + 1; i < QVPlexaElement::ParameterCount; ++i) {
        // Parameters past the last route row have no meaning to the element, but a patch's values
        // for them must survive being loaded and read back.
        r.set(i, 0.25f);
        EXPECT_EQ(r.engine().getParameter(2, i), 0.25f);
        EXPECT_EQ(r.name(i), "");
        EXPECT_EQ(r.text(i), "25 %");
    }
    // Writing just past the rows must not be taken for a 17th row.
    EXPECT_EQ(r.element().routeCount(), 0);
}

} // namespace
