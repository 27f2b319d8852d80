// The patch's own parameters: the table, and what setting each one does.

#include "K7Engine/K7Patch.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModMatrix.h"
#include "K7Engine/K7ModulationTypes.h"
#include "K7Engine/K7StreamManager.h"
#include "qelBase/Clamp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// ---------------------------------------------------------------------------
// Types and table

qvParameterTypeModSourceMix::qvParameterTypeModSourceMix() : qvParameterTypeFloat(0.0f, 100.0f, nullptr, "%.2f")
{
}

void qvParameterTypeModSourceMix::format(char* out, float x) const
{
    // Rounds to whole percent and gives the rest to the first figure, so the two add up to 100:
    // 0.3 prints as "70:30".
    const int a = int(100.0f * x + 0.5f);
    std::snprintf(out, TextSize, "%d:%d", 100 - a, a);
}

void qvParameterTypeModSourceMix::unit(char* out, float) const
{
    // The ratio has no unit; without this override the float type's unit text would be used.
    out[0] = '\0';
}

qvParameterTypeMacroKnobDisplay::qvParameterTypeMacroKnobDisplay() : qvParameterTypeFloat(0.0f, 1.0f, nullptr, "%.2f")
{
}

// Leaves the destination for the next format() call. The type is kept as a pointer, so it has to
// live until the text and its unit have been made.
void qvParameterTypeMacroKnobDisplay::setDestination(Shows shows, const qvParameterType* type, float value) const
{
    m_told = true;
    m_shows = shows;
    m_type = type;
    m_value = value;
}

void qvParameterTypeMacroKnobDisplay::format(char* out, float x) const
{
    const bool told = m_told;
    // The destination is good for one call. A later format() without a fresh setDestination()
    // shows the knob's own value instead of stale text.
    m_told = false;
    // Cleared up front, so that unit() cannot pick up the type of an earlier text when this call
    // leaves by another path.
    m_unitType = nullptr;
    if (!told) {
        qvParameterTypeFloat::format(out, x);
        return;
    }
    switch (m_shows) {
    case Shows::Mute:
    case Shows::Solo:
        // Below 0.5 neither switch is set and the text is "On" for both; from 0.5 up it names the
        // switch.
        std::snprintf(out, TextSize, "%s", m_value < 0.5f ? "On" : m_shows == Shows::Mute ? "Mute" : "Solo");
        return;
    case Shows::Parameter:
        break;
    }
    if (m_type) {
        m_type->format(out, m_value);
        m_unitType = m_type;
    } else {
        qvParameterTypeFloat::format(out, m_value);
    }
}

void qvParameterTypeMacroKnobDisplay::unit(char* out, float x) const
{
    // Depends on the format() call before it: the unit comes from the destination's type when the
    // text did, and from this type otherwise.
    if (m_unitType)
        m_unitType->unit(out, m_value);
    else
        qvParameterTypeFloat::unit(out, x);
}

namespace {

const qvParameterTypeModSourceMix kSourceMix;

constexpr uint32_t kOrdinary = ParameterDescriptor::Ordinary;
constexpr uint32_t kText = ParameterDescriptor::Text;
constexpr int32_t kRouting = ParameterDescriptor::RoutingFlags;

#define K7_ROW(i, id, def, label, type) {i, id, kOrdinary, def, label, &k7types::type, nullptr, 0}
// Same as K7_ROW, but with the routing flags set.
#define K7_ROUTING(i, id, def, label, type) {i, id, kOrdinary, def, label, &k7types::type, nullptr, kRouting}
#define K7_TEXT(i, id) {i, id, kText, 0.0f, nullptr, nullptr, nullptr, 0}
// An ordinary row without label or type, so stepOf() gives 0 for it.
#define K7_DATA(i, id) {i, id, kOrdinary, 0.0f, nullptr, nullptr, nullptr, 0}
// Takes up three indexes, so the uses in the table are three apart: 6, 9, 12 and 15.
#define K7_SEND(i, n)                                                        \
    K7_ROW(i, "Send" #n "On", 1.0f, "Send " #n, onOff),                      \
        K7_ROW(i + 1, "Send" #n "Pre", 0.0f, "Send " #n " Pre", onOff),      \
        K7_ROW(i + 2, "Send" #n "Level", 0.0f, "Send " #n " Level", sendLevel)
// Takes up thirteen indexes: 47 to 59 for LFO 1 and 60 to 72 for LFO 2. Offsets 0 to 9 are handed
// to the LFO as its own parameter numbers, so their order must match the LFO's. Source,
// destination and depth, at 10 to 12, belong to the patch's route.
#define K7_LFO(i, n, dest)                                                                \
    K7_ROW(i, "Mod" #n "On", 1.0f, "LFO" #n " On", onOff),                                \
        K7_ROW(i + 1, "Mod" #n "Mode", 0.0f, "LFO" #n " Mode", modMode),                  \
        K7_ROW(i + 2, "Mod" #n "Sync", 0.0f, "LFO" #n " Sync", onOff),                    \
        K7_ROW(i + 3, "Mod" #n "Rate", 0.5f, "LFO" #n " Rate", lfoRate),                  \
        K7_ROW(i + 4, "Mod" #n "Trig", 0.0f, "LFO" #n " Key Trig", modTrigger),           \
        K7_ROW(i + 5, "Mod" #n "Delay", 0.0f, "LFO" #n " Delay", lfoTime),                \
        K7_ROW(i + 6, "Mod" #n "Fade", 0.0f, "LFO" #n " Fade", lfoTime),                  \
        K7_ROW(i + 7, "Mod" #n "RandomRate", 0.0f, "LFO" #n " Random Rate", percent),     \
        K7_ROW(i + 8, "Mod" #n "RandomDepth", 0.0f, "LFO" #n " Random Depth", percent200), \
        K7_ROW(i + 9, "Mod" #n "RandomStart", 0.0f, "LFO" #n " Random Start", percent),   \
        {i + 10, "Mod" #n "Source", kOrdinary, 0.5f, "LFO" #n " Source Mix", &kSourceMix, nullptr, 0}, \
        K7_ROW(i + 11, "Mod" #n "Dest", dest, "LFO" #n " Dest", modDestination),          \
        K7_ROW(i + 12, "Mod" #n "Depth", 0.5f, "LFO" #n " Depth", bipolarPercent)
#define K7_SF(i, id, label) K7_ROW(i, id, 0.5f, label, bipolarPercent)

// The order matters beyond the table. The output stage, the zones, the smart knobs, the LFOs and
// the mute groups are recognised by index ranges and offsets, for example KeyLow to VelHighFade in
// groups of four. A row moved or inserted inside such a block would send values to the wrong
// setting.
const ParameterDescriptor kTable[] = {
    K7_ROW(0, "Mute", 0.0f, "Mute", onOff),
    K7_ROW(1, "Solo", 0.0f, "Solo", onOff),
    K7_ROW(2, "LevelTrim", 0.5f, "Level Trim", level12dB),
    K7_ROW(3, "Level", 0.7072f, "Level", level6dB), // just above sqrt(1/2): unity
    K7_ROW(4, "Pan", 0.5f, "Pan", pan),
    K7_ROUTING(5, "OutputBus", 0.03f, "Output", patchOutputBus),
    K7_SEND(6, 1),
    K7_SEND(9, 2),
    K7_SEND(12, 3),
    K7_SEND(15, 4),
    K7_ROW(18, "PartSends", 1.0f, "Enable Part Sends", onOff),
    K7_ROW(19, "PartOutputs", 1.0f, "Enable Part Outputs", onOff),
    K7_ROUTING(20, "MidiChannel", 0.0f, "MIDI Channel", midiChannel),
    K7_ROUTING(21, "MidiBus", 0.0f, "MIDI Bus", midiBus),
    K7_ROW(22, "Octave", 0.5f, "Octave", octave),
    K7_ROW(23, "Transpose", 0.5f, "Semitones", semitones12),
    K7_ROW(24, "LiveTranspose", 0.5f, "Semitones", liveTranspose),
    K7_ROW(25, "FineTune", 0.5f, "Fine Tune", fineTune),
    K7_ROW(26, "BendRangeUp", 0.1f, "Pitch Bend Up", bendRange),
    K7_ROW(27, "BendRangeDown", 0.1f, "Pitch Bend Down", bendRange),
    K7_ROUTING(28, "KeyLow", 0.0f, "Key Range Low", note),
    K7_ROUTING(29, "KeyLowFade", 0.0f, "Key Fade Low", fade127),
    K7_ROUTING(30, "KeyHigh", 1.0f, "Key Range High", note),
    K7_ROUTING(31, "KeyHighFade", 0.0f, "Key Fade High", fade127),
    K7_ROUTING(32, "VelLow", 0.0f, "Vel Range Low", velocity),
    K7_ROUTING(33, "VelLowFade", 0.0f, "Vel Fade Low", fade127),
    K7_ROUTING(34, "VelHigh", 1.0f, "Vel Range High", velocity),
    K7_ROUTING(35, "VelHighFade", 0.0f, "Vel Fade High", fade127),
    K7_ROW(36, "MonoMode", 0.0f, "Mono/Poly Mode", monoMode),
    K7_ROW(37, "GlideMode", 0.0f, "Glide Mode", glideMode),
    K7_ROW(38, "GlideTime", 0.5f, "Glide Time", glideTime),
    K7_ROW(39, "MaxPoly", 0.125f, "Max Polyphony", maxPoly), // 32 of 256 voices
    K7_ROW(40, "Priority", 0.5f, "Priority", priority),
    K7_ROW(41, "Edit1", 0.5f, "Smart Knob 1", percent),
    K7_ROW(42, "Edit2", 0.5f, "Smart Knob 2", percent),
    K7_ROW(43, "Edit3", 0.5f, "Smart Knob 3", percent),
    K7_ROW(44, "Edit4", 0.5f, "Smart Knob 4", percent),
    K7_ROW(45, "Edit5", 0.5f, "Smart Knob 5", percent),
    K7_ROW(46, "Edit6", 0.5f, "Smart Knob 6", percent),
    K7_LFO(47, 1, 0.2f),
    K7_LFO(60, 2, 0.4f),
    K7_ROW(73, "MasterVolume", 0.5f, "Master Volume", level12dB),
    K7_ROW(74, "MasterTranspose", 0.5f, "Master Transpose", masterTranspose),
    K7_ROW(75, "MasterFineTune", 0.5f, "Master Fine Tune", fineTune),
    K7_ROW(76, "AutomationChannel", 0.0f, "Automation Channel", automationChannel),
    K7_ROW(77, "SendAllCCsToParts", 0.0f, "Also Send Assigned CCs to Parts", onOff),
    K7_ROW(78, "KeyswitchStartNote", 0.1875f, "Keyswitch Start Note", note), // note 24
    K7_ROW(79, "KeyswitchMidiEnable", 1.0f, "Keyswitch MIDI Enable", onOff),
    K7_ROW(80, "CurrentKeyswitch", 0.0f, "Current Keyswitch", currentKeyswitch),
    K7_ROW(81, "SoloSafe", 0.0f, "Solo Safe", onOff),
    K7_ROW(82, "AuxEffectPatch", 0.0f, "Patch Renders Aux FX", auxEffectPatch),
    K7_ROW(83, "AuxMasterSend", 0.7072f, "Master Send Level", level6dB), // unity
    K7_ROW(84, "BypassAllFX", 0.0f, "Disable All Effects", onOff),
    K7_ROW(85, "Disabled", 0.0f, "Disable Patch MIDI Input", onOff),
    {86, "SoloActive", kOrdinary, 0.0f, nullptr, nullptr, nullptr, 0},
    K7_ROW(87, "Edit1Display", 0.5f, "Smart Knob 1 Display", editDisplay),
    K7_ROW(88, "Edit2Display", 0.5f, "Smart Knob 2 Display", editDisplay),
    K7_ROW(89, "Edit3Display", 0.5f, "Smart Knob 3 Display", editDisplay),
    K7_ROW(90, "Edit4Display", 0.5f, "Smart Knob 4 Display", editDisplay),
    K7_ROW(91, "Edit5Display", 0.5f, "Smart Knob 5 Display", editDisplay),
    K7_ROW(92, "Edit6Display", 0.5f, "Smart Knob 6 Display", editDisplay),
    K7_ROW(93, "MuteGroup1Poly", 0.0f, "Mute Group 1 Polyphony", muteGroupPoly),
    K7_ROW(94, "MuteGroup2Poly", 0.0f, "Mute Group 2 Polyphony", muteGroupPoly),
    K7_ROW(95, "MuteGroup3Poly", 0.0f, "Mute Group 3 Polyphony", muteGroupPoly),
    K7_ROW(96, "MuteGroup4Poly", 0.0f, "Mute Group 4 Polyphony", muteGroupPoly),
    K7_ROW(97, "MuteGroup5Poly", 0.0f, "Mute Group 5 Polyphony", muteGroupPoly),
    K7_ROW(98, "MuteGroup6Poly", 0.0f, "Mute Group 6 Polyphony", muteGroupPoly),
    K7_ROW(99, "MuteGroup7Poly", 0.0f, "Mute Group 7 Polyphony", muteGroupPoly),
    K7_ROW(100, "MuteGroup8Poly", 0.0f, "Mute Group 8 Polyphony", muteGroupPoly),
    K7_TEXT(101, "Mod1Name"),
    K7_DATA(102, "Mod1Data"),
    K7_TEXT(103, "Mod2Name"),
    K7_DATA(104, "Mod2Data"),
    K7_TEXT(105, "Comment"),
    K7_TEXT(106, "Keywords"),
    K7_TEXT(107, "Author"),
    K7_TEXT(108, "Name"),
    K7_TEXT(109, "MetaData"),
    K7_DATA(110, "LogoBitmap"),
    K7_TEXT(111, "UiRef"),
    K7_ROW(112, "UiGroup", 0.0f, "UI Group", uiGroup),
    K7_ROW(113, "SFFiltMode", 1.0f, "Filter Mode", filterMode),
    K7_SF(114, "SFCutoff", "Cutoff"),
    K7_SF(115, "SFReso", "Resonance"),
    K7_SF(116, "SFFiltEnvDepth", "Filter Env Depth"),
    K7_SF(117, "SFFiltAttack", "Filter Attack"),
    K7_SF(118, "SFFiltHold", "Filter Hold"),
    K7_SF(119, "SFFiltDecay", "Filter Decay"),
    K7_SF(120, "SFFiltSustain", "Filter Sustain"),
    K7_SF(121, "SFFiltRelease", "Filter Release"),
    K7_SF(122, "SFAmpAttack", "Attack"),
    K7_SF(123, "SFAmpHold", "Hold"),
    K7_SF(124, "SFAmpDecay", "Decay"),
    K7_SF(125, "SFAmpSustain", "Sustain"),
    K7_SF(126, "SFAmpRelease", "Release"),
    K7_SF(127, "SFAmpVel", "Vel Sens"),
    K7_DATA(128, "SFPartParamTable"),
};

#undef K7_ROW
#undef K7_ROUTING
#undef K7_TEXT
#undef K7_DATA
#undef K7_SEND
#undef K7_LFO
#undef K7_SF

// Catches a missing or extra row, but not two swapped rows or a wrong index within one.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == K7PatchParameter::Count, "one row per parameter");

} // namespace

const ParameterDescriptor* K7PatchParameter::table()
{
    return kTable;
}

// ---------------------------------------------------------------------------
// Setting parameters

namespace {

// The Level parameter's default: just above sqrt(1/2), the level at which
// the patch's gain law below gives unity with the trim at its middle.
constexpr float kDefaultLevel = 0.7072f;

} // namespace

// ---------------------------------------------------------------------------
// Rows whose type follows the patch

namespace {

/// Kind of a row that offsets another parameter: a knob on such a row shows
/// its own value, not the row's text.
constexpr uint32_t kOffsetKind = qvFourCC("offs");

/// Smart-knob display steps (rows Edit1Display..Edit6Display).
enum KnobDisplay { ShowValue = 0, ShowPercent = 1, ShowBipolar = 2 };

} // namespace

// Returns the static row unless the type depends on the patch's state; then it returns a copy with
// the type exchanged. That copy lives in m_switchedRows and is rewritten by the next query for the
// same row, so a caller should not hold on to it.
const ParameterDescriptor* K7Patch::getParameterDescriptor(int index) const
{
    using namespace K7PatchParameter;
    const ParameterDescriptor* row = qvDSP::getParameterDescriptor(index);
    if (!row)
        return row;
    const qvParameterType* type = row->type;
    // A slot of -1 marks a row whose type is fixed. The knobs come first in m_switchedRows, then
    // the two LFO rates, then the two depths, so the depth of LFO 2 is at EditCount + 3.
    int slot = -1;
    if (index >= Edit1 && index <= Edit6) {
        const int knob = index - Edit1;
        slot = knob;
        type = knobType(knob);
    } else if (index == Mod1Rate || index == Mod2Rate) {
        const int k = index == Mod1Rate ? 0 : 1;
        slot = K7Source::EditCount + k;
        // The LFO chooses the type of its rate, which changes with its sync setting.
        type = m_lfo[k].rateType();
    } else if (index == Mod1Depth || index == Mod2Depth) {
        const int k = index == Mod1Depth ? 0 : 1;
        slot = K7Source::EditCount + 2 + k;
        const K7PatchLfoRoute& route = k == 0 ? m_state.lfo1 : m_state.lfo2;
        // Routed to pitch, the depth reads as a pitch amount; other destinations keep the row's
        // percent type.
        if (route.destination == K7ModMatrix::PitchDestination)
            type = &k7types::pitchAmount;
    }
    if (slot < 0 || type == row->type)
        return row;
    // The slot is filled from the static row each time, so nothing is left over from an earlier
    // type.
    ParameterDescriptor& switched = m_switchedRows[slot];
    switched = *row;
    switched.type = type;
    return &switched;
}

// Picks the type that prints a smart knob's value. For the value display it also loads the current
// value of the knob's first destination into the knob's own display type, ready for one format()
// call.
const qvParameterType* K7Patch::knobType(int knob) const
{
    using namespace K7PatchParameter;
    switch (stepOf(Edit1Display + knob, qvDSP::getParameter(Edit1Display + knob))) {
    case ShowPercent:
        return &k7types::percent;
    case ShowBipolar:
        return &k7types::bipolarPercent;
    default:
        break;
    }
    // The value display shows what the knob's first assignment sets.
    using Shows = qvParameterTypeMacroKnobDisplay::Shows;
    const K7Assignment* first = m_assignments.first(K7Source::slot(K7SourceGroup::Edit, knob));
    const K7PartRecord* record = first ? first->record : nullptr;
    // An unassigned knob, or one whose part has no module, reads as plain percent.
    if (!record || !record->module)
        return &k7types::percent;
    const uint32_t code = uint32_t(first->parameter);
    if (code == MuteCode || code == SoloCode) {
        // Mute and solo are kept behind the part's ordinary values: mute at index count, solo at
        // count + 1.
        const float value = record->values[record->count + (code == MuteCode ? 0 : 1)].base;
        m_knobTypes[knob].setDestination(code == MuteCode ? Shows::Mute : Shows::Solo, nullptr, value);
        return &m_knobTypes[knob];
    }
    // The patch's own rows by their static table: a knob on a knob would
    // otherwise ask for that knob's switched type, and round again.
    const ParameterDescriptor* row = record == &m_record ? qvDSP::getParameterDescriptor(first->parameter)
                                                         : record->module->getParameterDescriptor(first->parameter);
    // A row that is absent or merely offsets another parameter has no text worth showing, so the
    // knob shows its own percent.
    if (!row || row->kind == kOffsetKind)
        return &k7types::percent;
    m_knobTypes[knob].setDestination(Shows::Parameter, row->type, record->module->getParameter(first->parameter));
    return &m_knobTypes[knob];
}

// Converts a 0..1 value to the whole step of the row's type. A row that is unknown or has no type
// gives step 0.
int K7Patch::stepOf(int index, float value) const
{
    const ParameterDescriptor* row = qvDSP::getParameterDescriptor(index);
    return row && row->type ? row->type->toStep(value) : 0;
}

float K7Patch::getParameter(int index) const
{
    // Automatable parameters have two values: the base that was set, returned here, and the
    // effective one that qvDSP holds after modulation. Code that acts on a parameter therefore
    // reads qvDSP::getParameter(), while editors get back what they set.
    if (index >= 0 && index < K7PatchParameter::AutomatableCount)
        return m_record.values[index].base;
    return qvDSP::getParameter(index);
}

void K7Patch::setParameter(int index, float value)
{
    using namespace K7PatchParameter;
    // An infinite or not-a-number value is dropped here, because clamping would not reliably
    // remove it.
    if (!isValidIndex(index) || !std::isfinite(value))
        return;
    value = qel::clamp01(value);
    // The key zone cannot turn inside out.
    if (index == KeyLow)
        value = std::min(value, qvDSP::getParameter(KeyHigh));
    else if (index == KeyHigh)
        value = std::max(value, qvDSP::getParameter(KeyLow));
    // The base is stored untouched and modulation is worked out on top of it. The sum is clamped
    // again because modulation can push it out of 0..1. Rows past the automatable ones have no
    // base and use the value directly.
    float effective = value;
    if (index < AutomatableCount) {
        m_record.values[index].base = value;
        effective = qel::clamp01(effectiveValue(m_record, index));
    }
    // Store first, then apply: updateLevel(), updateSilenced(), applyDepth() and others read the
    // value back from qvDSP and would otherwise work with the old one.
    qvDSP::setParameter(index, effective);
    applyParameter(index, effective);
}

// The chain stops at the first group that returns true, so a group must return true for just the
// indexes it owns, or it hides them from the groups after it.
void K7Patch::applyParameter(int index, float v)
{
    // Each group takes its own indexes; the rest (display and text rows,
    // the sound-font rows) only keep their value.
    applySilenceParameter(index) || applyLevelParameter(index, v) || applyOutputParameter(index, v)
        || applyMidiParameter(index, v) || applyPitchParameter(index, v) || applyZoneParameter(index, v)
        || applyVoiceParameter(index, v) || applyKnobParameter(index, v) || applyLfoParameter(index, v)
        || applyAuxParameter(index, v);
}

// ---------------------------------------------------------------------------
// Mute, solo and the silence they cause

bool K7Patch::applySilenceParameter(int index)
{
    using namespace K7PatchParameter;
    switch (index) {
    case Mute:
    case SoloActive:
        updateSilenced();
        return true;
    case Solo:
        updateSilenced();
        // The instance re-reads every patch's solo.
        if (!m_preparing && m_dspParent)
            m_dspParent->setData(int(qvFourCC("K7so")), nullptr, 0);
        return true;
    case SoloSafe:
        // A patch with an aux step other than 0 counts as solo safe whatever this parameter says.
        // applyAuxParameter() comes through here for that reason.
        m_soloSafe = qvDSP::getParameter(SoloSafe) >= 0.5f || m_auxStep != 0;
        updateSilenced();
        return true;
    default:
        return false;
    }
}

// A patch is silent if it is muted, or if some solo is active while it is neither soloed nor solo
// safe. Mute wins: a patch both muted and soloed stays silent.
void K7Patch::updateSilenced()
{
    using namespace K7PatchParameter;
    const bool silenced = qvDSP::getParameter(Mute) >= 0.5f
                          || (qvDSP::getParameter(Solo) < 0.5f && qvDSP::getParameter(SoloActive) >= 0.5f
                              && !m_soloSafe);
    const bool was = m_silenced;
    m_silenced = silenced;
    // Sent on the change to silence alone. Repeating it on later calls, or during prepare, would
    // serve no purpose, since the patch is already quiet or just being set up.
    if (silenced && !was && !m_preparing)
        queueControlEvent(0xB0, 120, 0); // all sound off
    // Sends, outputs and level all depend on m_silenced, so they are worked out again after it has
    // changed. The parameters keep their values, which is how the old settings return when the
    // silence ends.
    applyLevelParameter(PartSends, qvDSP::getParameter(PartSends));
    applyLevelParameter(PartOutputs, qvDSP::getParameter(PartOutputs));
    updateLevel();
}

// ---------------------------------------------------------------------------
// Levels

bool K7Patch::applyLevelParameter(int index, float v)
{
    using namespace K7PatchParameter;
    switch (index) {
    case LevelTrim:
    case Level:
        updateLevel();
        return true;
    case PartSends:
        // The switch is forced to 0 in the state alone; the stored parameter stays, and
        // updateSilenced() puts it back later.
        m_state.partSends = m_silenced ? 0.0f : v;
        bumpPatchState();
        return true;
    case PartOutputs:
        m_state.partOutputs = m_silenced ? 0.0f : v;
        bumpPatchState();
        return true;
    case MasterVolume: {
        // A square law: unity at the middle, x4 (+12 dB) at the top.
        const float gain = 4.0f * v * v;
        // The same gain goes to the output stage and into the patch state, so the two have to be
        // changed together.
        m_sendAndOutput.setParameter(K7SendAndOutput::MasterGain, gain);
        m_state.masterGain = gain;
        bumpPatchState();
        return true;
    }
    default:
        return false;
    }
}

// Works out the patch gain from trim, level and silence, and is called when one of them changes.
// With the trim at 0.5 and the level halved to 0.3536, the gain is 8 x 0.1768^2 = 0.25, or -12 dB.
void K7Patch::updateLevel()
{
    using namespace K7PatchParameter;
    const float trim = qvDSP::getParameter(LevelTrim);
    float level = trim * qvDSP::getParameter(Level);
    // A silenced patch that renders the master bus still passes it, at the
    // default level.
    if (m_silenced)
        level = m_auxStep == 1 ? trim * kDefaultLevel : 0.0f;
    // A square law on trim x level: unity at the defaults,
    // 8 x (0.5 x 0.7072)^2 = 1, and x8 (+18 dB: +12 of trim, +6 of level) at
    // the top of both.
    const float gain = 8.0f * level * level;
    m_sendAndOutput.setParameter(K7SendAndOutput::Level, gain);
    m_state.levelGain = gain;
    bumpPatchState();
}

bool K7Patch::applyOutputParameter(int index, float v)
{
    using namespace K7PatchParameter;
    // Relies on Pan to Send4Level being one unbroken run of rows.
    if (index < Pan || index > Send4Level)
        return false;
    // Pan, output bus and the sends are the stage's own parameters, in the
    // same order.
    m_sendAndOutput.setParameter(index - Pan + K7SendAndOutput::Pan, v);
    return true;
}

// ---------------------------------------------------------------------------
// MIDI input

bool K7Patch::applyMidiParameter(int index, float v)
{
    using namespace K7PatchParameter;
    K7PatchMidiRouter::Settings& midi = m_midi.settings();
    switch (index) {
    case MidiChannel:
    case MidiBus: {
        // Notes held on the old channel or bus would never end.
        K7Relaxed<int>& setting = index == MidiChannel ? midi.channel : midi.bus;
        // Whole steps are compared, so a small movement of the value within one step does not cut
        // off notes.
        const int value = stepOf(index, v);
        const int previous = setting.get();
        setting = value;
        // Channel 0 listens to every channel, so note-offs for the held notes still arrive and
        // nothing needs releasing. Going from channel 3 to 5 releases the notes; going from 3 to 0
        // does not.
        const bool channelWithNotes = index == MidiBus || value > 0;
        if (value != previous && channelWithNotes && !m_preparing)
            requestHeldNotesRelease();
        return true;
    }
    case Disabled: {
        const bool was = midi.disabled;
        midi.disabled = v >= 0.5f;
        // Runs on the change to disabled alone, so setting the same value again does not disturb
        // the parts.
        if (midi.disabled && !was && !m_preparing)
            disableMidiOfParts();
        return true;
    }
    case SendAllCCsToParts:
        midi.sendAllCCs = v >= 0.5f;
        return true;
    case KeyswitchStartNote:
        midi.keyswitchStart = stepOf(index, v);
        return true;
    case KeyswitchMidiEnable:
        midi.keyswitchMidi = v >= 0.5f;
        return true;
    case CurrentKeyswitch: {
        // The old keyswitch is remembered before the state is overwritten. Choosing the current
        // one again releases nothing, and a negative previous value means there was none.
        const int previous = m_state.currentKeyswitch;
        const int current = stepOf(index, v);
        m_state.currentKeyswitch = current;
        // The keyswitch that is no longer the current one lets go of what its
        // Current-mode assignments hold.
        if (current != previous && previous >= 0)
            m_assignments.releaseCurrent(K7Source::slot(K7SourceGroup::Keyswitch, previous));
        bumpPatchState();
        return true;
    }
    default:
        return false;
    }
}

void K7Patch::disableMidiOfParts()
{
    // The list in use: safe on the audio thread (assignments) and on the
    // control thread, which alone frees lists.
    const K7PartList* list = m_parts.current();
    if (!list)
        return;
    const int code = int(qvFourCC("K7zz"));
    // Goes to every part in the list, nested ones included, unlike MIDI messages, which are
    // offered to the top level.
    list->forEachPart([&](const K7PartEntry& entry) { entry.record->module->setData(code, nullptr, 0); });
}

// ---------------------------------------------------------------------------
// Pitch

bool K7Patch::applyPitchParameter(int index, float v)
{
    using namespace K7PatchParameter;
    // The two kinds of pitch take different routes. Transposition is written into each note event,
    // so a change is heard from the next note on. The offset and bend ranges travel in the pitch
    // state, which is requested again after a change.
    switch (index) {
    case Octave:
    case Transpose:
    case MasterTranspose:
        updateTransposition();
        return true;
    case LiveTranspose:
    case FineTune:
    case MasterFineTune:
        updatePitchOffset();
        return true;
    case BendRangeUp:
    case BendRangeDown:
        (index == BendRangeUp ? m_midi.settings().bendUp : m_midi.settings().bendDown) = stepOf(index, v);
        requestPitchState();
        return true;
    default:
        return false;
    }
}

void K7Patch::updateTransposition()
{
    using namespace K7PatchParameter;
    // The sum in semitones is rebuilt from the stored values, so it does not matter which of them
    // changed. One octave up with a transpose of -2 gives 10.
    m_midi.settings().transposition = 12 * stepOf(Octave, qvDSP::getParameter(Octave))
                                      + stepOf(MasterTranspose, qvDSP::getParameter(MasterTranspose))
                                      + stepOf(Transpose, qvDSP::getParameter(Transpose));
}

// Example: live transpose step 14 gives +2, and fine tunes of 0.75 and 0.5 give 2 x 1.25 - 2 =
// 0.5, so the offset is 2.5 semitones.
void K7Patch::updatePitchOffset()
{
    using namespace K7PatchParameter;
    // Live transpose: steps 0..24 are -12..+12 semitones. Each fine tune
    // spans -1..+1 semitone (0..1, centred at 0.5): 2 x (a + b) - 2.
    m_midi.settings().pitchOffset =
        float(stepOf(LiveTranspose, qvDSP::getParameter(LiveTranspose)) - 12)
        + 2.0f * (qvDSP::getParameter(FineTune) + qvDSP::getParameter(MasterFineTune)) - 2.0f;
    requestPitchState();
}

// ---------------------------------------------------------------------------
// Key and velocity zones

bool K7Patch::applyZoneParameter(int index, float v)
{
    using namespace K7PatchParameter;
    if (index < KeyLow || index > VelHighFade)
        return false;
    // Four rows per zone, in the order low, low fade, high, high fade.
    K7RangeFade& zone = index < VelLow ? m_midi.settings().keyZone : m_midi.settings().velocityZone;
    const int step = stepOf(index, v);
    // The remainder tells which of the four edges is meant, for both zones alike: VelLowFade is 5
    // rows past KeyLow, and 5 % 4 = 1 is the low fade.
    switch ((index - KeyLow) % 4) {
    case 0:
        zone.setLow(step);
        break;
    case 1:
        zone.setLowFade(step);
        break;
    case 2:
        zone.setHigh(step);
        break;
    default:
        zone.setHighFade(step);
        break;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Voices

bool K7Patch::applyVoiceParameter(int index, float v)
{
    using namespace K7PatchParameter;
    // Glide and mono mode go into the patch state, and bumpPatchState() follows the write. The
    // voice limits and the priority have setters of their own.
    switch (index) {
    case MonoMode:
        m_state.monoMode = stepOf(index, v);
        bumpPatchState();
        return true;
    case GlideMode:
        m_state.glideMode = stepOf(index, v);
        bumpPatchState();
        return true;
    case GlideTime: {
        // An exponential knob around 1 s in the middle: e^(6.1 (v - 0.5))
        // runs from e^-3.05 = 47 ms to e^3.05 = 21 s. Below 0.04 it falls on a
        // line to 0 (25 v is 1 at 0.04, so the two meet there).
        float seconds = std::exp(6.1f * (v - 0.5f));
        // At v = 0.02 the curve gives 53 ms and the line halves it to 27 ms; at 0 the glide time
        // is exactly 0, which the exponential alone would not reach.
        if (v <= 0.04f)
            seconds *= 25.0f * v;
        m_state.glideTime = seconds;
        bumpPatchState();
        return true;
    }
    case MaxPoly:
        setMaxPolyphony(stepOf(index, v));
        return true;
    case Priority:
        setPriorityStep(stepOf(index, v));
        return true;
    default:
        if (index < MuteGroup1Poly || index > MuteGroup8Poly)
            return false;
        // Mute groups are numbered from 1: MuteGroup3Poly is 2 rows past the first and sets group
        // 3.
        setMuteGroupLimit(index - MuteGroup1Poly + 1, stepOf(index, v));
        return true;
    }
}

// ---------------------------------------------------------------------------
// Smart knobs

bool K7Patch::applyKnobParameter(int index, float v)
{
    using namespace K7PatchParameter;
    if (index < Edit1 || index > Edit6)
        return false;
    const int knob = index - Edit1;
    // Kept for the comparison below: a knob set to the value it already has does not drive its
    // assignments, so destinations changed since then stay as they are.
    const float previous = m_state.knobValues[knob];
    m_state.knobValues[knob] = v;
    // Not while prepare re-applies the values: the destinations keep their
    // own.
    if (v != previous && !m_preparing)
        m_assignments.drive(K7Source::slot(K7SourceGroup::Edit, knob), v);
    // Rises for unchanged values and during prepare too, so it counts settings of a knob, not
    // movements.
    m_state.knobChangeCounter.increment();
    return true;
}

// ---------------------------------------------------------------------------
// The two LFOs and their fixed routes

bool K7Patch::applyLfoParameter(int index, float v)
{
    using namespace K7PatchParameter;
    if (index < Mod1On || index > Mod2Depth)
        return false;
    // Both LFOs have the same row layout, so the case labels are written as offsets of LFO 1 and
    // serve LFO 2 as well.
    const int k = index < Mod2On ? 0 : 1;
    const int first = k == 0 ? Mod1On : Mod2On;
    K7PatchLfoRoute& route = k == 0 ? m_state.lfo1 : m_state.lfo2;
    switch (index - first) {
    case Mod1Source - Mod1On: {
        // LFO 1 mixes itself with the wheel, LFO 2 with aftertouch: below
        // the middle the LFO leads, above it the other source; the mix is
        // 1 in the middle and 0.5 at either end.
        const int own = k == 0 ? K7ModMatrix::Lfo1 : K7ModMatrix::Lfo2;
        const int other = k == 0 ? K7ModMatrix::ModWheel : K7ModMatrix::Aftertouch;
        // At v = 0.25 the LFO is the source with a mix of 0.75. At 0.75 the other source leads,
        // again with 0.75. Exactly 0.5 counts as the upper half, with a mix of 1.
        route.source = v < 0.5f ? own : other;
        route.modifier = v < 0.5f ? other : own;
        (k == 0 ? m_state.lfo1Mix : m_state.lfo2Mix) = v < 0.5f ? v + 0.5f : 1.5f - v;
        bumpPatchState();
        return true;
    }
    case Mod1Dest - Mod1On: {
        // The list's Pitch, Cutoff, Reso, Amp and Pan (steps 1..5) are the
        // matrix's destinations 2..6; "-" is none.
        const int step = stepOf(index, v);
        // Step 3, Reso, becomes destination 4. Step 0 and steps out of range mean no destination.
        route.destination = step >= 1 && step <= 5 ? step + 1 : K7ModMatrix::NoDestination;
        // The depth is scaled by destination, so it has to be worked out again once the new one is
        // in the route.
        applyDepth(k);
        return true;
    }
    case Mod1Depth - Mod1On:
        applyDepth(k);
        return true;
    default: {
        // On .. RandomStart are the LFO's own parameters, in its order.
        const int own = index - first;
        m_lfo[k].setParameter(own, v);
        // The same 0..1 rate means something else after sync is switched, so the stored value is
        // sent again under the new setting.
        if (own == ModulatorParams::Sync) // the rate changes its type
            m_lfo[k].setParameter(ModulatorParams::Rate, qvDSP::getParameter(first + ModulatorParams::Rate));
        return true;
    }
    }
}

// Called when either the depth or the destination changes. It reads both from where they are
// stored, and the route must hold its new destination by then. It also bumps the patch state for
// the caller.
void K7Patch::applyDepth(int k)
{
    using namespace K7PatchParameter;
    K7PatchLfoRoute& route = k == 0 ? m_state.lfo1 : m_state.lfo2;
    const float depth = qvDSP::getParameter(k == 0 ? Mod1Depth : Mod2Depth);
    (k == 0 ? m_state.lfo1Depth : m_state.lfo2Depth) = K7ModMatrix::scaledDepth(route.destination, depth);
    bumpPatchState();
}

// ---------------------------------------------------------------------------
// Aux effects

bool K7Patch::applyAuxParameter(int index, float v)
{
    using namespace K7PatchParameter;
    switch (index) {
    case AuxEffectPatch: {
        const int step = stepOf(index, v);
        // Set before the silence is worked out below, because both the solo-safe test and
        // updateLevel() read it.
        m_auxStep = step;
        // Turning the step back to another value does not undo these two calls here; the block
        // acts on the step "Master" alone.
        if (step == 1) {
            // "Master": the patch renders the master bus into the main output.
            if (m_streamManager)
                m_streamManager->setMasterRendered(true);
            m_sendAndOutput.fixOutputToMain();
        }
        // An aux-effect patch is never silenced by solo.
        return applySilenceParameter(SoloSafe);
    }
    case AuxMasterSend:
        // A square law: unity at sqrt(1/2) (the default 0.7072), x2 (+6 dB)
        // at the top.
        m_auxTarget = 2.0f * v * v;
        return true;
    case BypassAllFX:
        // Switches are 0..1 values like the rest; from 0.5 up they count as on.
        m_bypassEffects = v >= 0.5f;
        return true;
    default:
        return false;
    }
}
