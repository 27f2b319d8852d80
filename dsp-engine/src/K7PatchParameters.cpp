// The patch's own parameters: the table, and what setting each one does.

#include "K7Engine/K7Patch.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModMatrix.h"
#include "K7Engine/K7ModulationTypes.h"
#include "K7Engine/K7StreamManager.h"

#include "qelBase/Clamp.h"

#include <cmath>
#include <cstdio>

// ---------------------------------------------------------------------------
// Types and table

qvParameterTypeModSourceMix::qvParameterTypeModSourceMix() : qvParameterTypeFloat(0.0f, 100.0f, nullptr, "%.2f")
{
}

void qvParameterTypeModSourceMix::format(char* out, float x) const
{
    const int a = int(100.0f * x + 0.5f);
    std::snprintf(out, TextSize, "%d:%d", 100 - a, a);
}

void qvParameterTypeModSourceMix::unit(char* out, float) const
{
    out[0] = '\0';
}

namespace {

const qvParameterTypeModSourceMix kSourceMix;

constexpr uint32_t kOrdinary = ParameterDescriptor::Ordinary;
constexpr uint32_t kText = ParameterDescriptor::Text;
constexpr int32_t kRouting = ParameterDescriptor::RoutingFlags;

#define K7_ROW(i, id, def, label, type) {i, id, kOrdinary, def, label, &k7types::type, nullptr, 0}
#define K7_ROUTING(i, id, def, label, type) {i, id, kOrdinary, def, label, &k7types::type, nullptr, kRouting}
#define K7_TEXT(i, id) {i, id, kText, 0.0f, nullptr, nullptr, nullptr, 0}
#define K7_DATA(i, id) {i, id, kOrdinary, 0.0f, nullptr, nullptr, nullptr, 0}
#define K7_SEND(i, n)                                                        \
    K7_ROW(i, "Send" #n "On", 1.0f, "Send " #n, onOff),                      \
        K7_ROW(i + 1, "Send" #n "Pre", 0.0f, "Send " #n " Pre", onOff),      \
        K7_ROW(i + 2, "Send" #n "Level", 0.0f, "Send " #n " Level", sendLevel)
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

const ParameterDescriptor kTable[] = {
    K7_ROW(0, "Mute", 0.0f, "Mute", onOff),
    K7_ROW(1, "Solo", 0.0f, "Solo", onOff),
    K7_ROW(2, "LevelTrim", 0.5f, "Level Trim", level12dB),
    K7_ROW(3, "Level", 0.7072f, "Level", level6dB),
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
    K7_ROW(39, "MaxPoly", 0.125f, "Max Polyphony", maxPoly),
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
    K7_ROW(78, "KeyswitchStartNote", 0.1875f, "Keyswitch Start Note", note),
    K7_ROW(79, "KeyswitchMidiEnable", 1.0f, "Keyswitch MIDI Enable", onOff),
    K7_ROW(80, "CurrentKeyswitch", 0.0f, "Current Keyswitch", currentKeyswitch),
    K7_ROW(81, "SoloSafe", 0.0f, "Solo Safe", onOff),
    K7_ROW(82, "AuxEffectPatch", 0.0f, "Patch Renders Aux FX", auxEffectPatch),
    K7_ROW(83, "AuxMasterSend", 0.7072f, "Master Send Level", level6dB),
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

static_assert(sizeof(kTable) / sizeof(kTable[0]) == K7PatchParameter::Count, "one row per parameter");

using qel::clamp01;

} // namespace

const ParameterDescriptor* K7PatchParameter::table()
{
    return kTable;
}

// ---------------------------------------------------------------------------
// Setting parameters

int K7Patch::stepOf(int index, float value) const
{
    const ParameterDescriptor* row = qvDSP::getParameterDescriptor(index);
    return row && row->type ? row->type->toStep(value) : 0;
}

float K7Patch::getParameter(int index) const
{
    if (index >= 0 && index < K7PatchParameter::AutomatableCount)
        return m_record.values[index].base;
    return qvDSP::getParameter(index);
}

void K7Patch::setParameter(int index, float value)
{
    using namespace K7PatchParameter;
    if (!isValidIndex(index) || std::isnan(value))
        return;
    value = clamp01(value);
    // The key zone cannot turn inside out.
    if (index == KeyLow)
        value = std::min(value, qvDSP::getParameter(KeyHigh));
    else if (index == KeyHigh)
        value = std::max(value, qvDSP::getParameter(KeyLow));
    float effective = value;
    if (index < AutomatableCount) {
        m_record.values[index].base = value;
        effective = clamp01(effectiveValue(m_record.values[index]));
    }
    qvDSP::setParameter(index, effective);
    applyParameter(index, effective);
}

void K7Patch::bumpPatchState()
{
    m_stateCounter.fetch_add(1, std::memory_order_relaxed);
    m_dirty.store(true, std::memory_order_release);
}

void K7Patch::updateSilenced()
{
    using namespace K7PatchParameter;
    const bool silenced = qvDSP::getParameter(Mute) >= 0.5f
                          || (qvDSP::getParameter(Solo) < 0.5f && qvDSP::getParameter(SoloActive) >= 0.5f
                              && !m_soloSafe);
    const bool was = m_silenced;
    m_silenced = silenced;
    if (silenced && !was && !m_preparing)
        queueControlEvent(0xB0, 120, 0); // all sound off
    applyParameter(PartSends, qvDSP::getParameter(PartSends));
    applyParameter(PartOutputs, qvDSP::getParameter(PartOutputs));
    updateLevel();
}

void K7Patch::updateLevel()
{
    using namespace K7PatchParameter;
    const float trim = qvDSP::getParameter(LevelTrim);
    float level = trim * qvDSP::getParameter(Level);
    if (m_silenced)
        level = m_auxStep == 1 ? trim * 0.7072f : 0.0f;
    // Unity at the defaults: 8 x (0.5 x 0.7072)^2 = 1.
    const float gain = 8.0f * level * level;
    m_sendAndOutput.setParameter(K7SendAndOutput::Level, gain);
    m_state.levelGain = gain;
    bumpPatchState();
}

void K7Patch::updateTransposition()
{
    using namespace K7PatchParameter;
    m_transposition = 12 * stepOf(Octave, qvDSP::getParameter(Octave))
                      + stepOf(MasterTranspose, qvDSP::getParameter(MasterTranspose))
                      + stepOf(Transpose, qvDSP::getParameter(Transpose));
}

void K7Patch::updatePitchOffset()
{
    using namespace K7PatchParameter;
    m_pitchOffset = float(stepOf(LiveTranspose, qvDSP::getParameter(LiveTranspose)) - 12)
                    + 2.0f * (qvDSP::getParameter(FineTune) + qvDSP::getParameter(MasterFineTune)) - 2.0f;
    m_pitchCounter.fetch_add(1, std::memory_order_relaxed);
    m_dirty.store(true, std::memory_order_release);
}

void K7Patch::applyDepth(int k)
{
    using namespace K7PatchParameter;
    K7PatchLfoRoute& route = k == 0 ? m_state.lfo1 : m_state.lfo2;
    const float depth = qvDSP::getParameter(k == 0 ? Mod1Depth : Mod2Depth);
    (k == 0 ? m_state.lfo1Depth : m_state.lfo2Depth) = K7ModMatrix::scaledDepth(route.destination, depth);
    bumpPatchState();
}

void K7Patch::applyParameter(int index, float v)
{
    using namespace K7PatchParameter;
    switch (index) {
    case Mute:
    case SoloActive:
        updateSilenced();
        return;
    case Solo:
        updateSilenced();
        if (!m_preparing && m_dspParent)
            m_dspParent->setData(int(qvFourCC("K7so")), nullptr, 0);
        return;
    case LevelTrim:
    case Level:
        updateLevel();
        return;
    case PartSends:
        m_state.partSends = m_silenced ? 0.0f : v;
        bumpPatchState();
        return;
    case PartOutputs:
        m_state.partOutputs = m_silenced ? 0.0f : v;
        bumpPatchState();
        return;
    case MidiChannel: {
        const int channel = stepOf(index, v);
        const int previous = m_midiChannel.get();
        m_midiChannel = channel;
        if (channel != previous && channel > 0 && !m_preparing) {
            m_releaseHeldNotes.store(true, std::memory_order_relaxed);
            m_dirty.store(true, std::memory_order_release);
        }
        return;
    }
    case MidiBus: {
        const int bus = stepOf(index, v);
        const int previous = m_midiBus.get();
        m_midiBus = bus;
        if (bus != previous && !m_preparing) {
            m_releaseHeldNotes.store(true, std::memory_order_relaxed);
            m_dirty.store(true, std::memory_order_release);
        }
        return;
    }
    case Octave:
    case Transpose:
    case MasterTranspose:
        updateTransposition();
        return;
    case LiveTranspose:
    case FineTune:
    case MasterFineTune:
        updatePitchOffset();
        return;
    case BendRangeUp:
    case BendRangeDown:
        (index == BendRangeUp ? m_bendUp : m_bendDown) = stepOf(index, v);
        m_pitchCounter.fetch_add(1, std::memory_order_relaxed);
        m_dirty.store(true, std::memory_order_release);
        return;
    case KeyLow:
        m_keyZone.setLow(stepOf(index, v));
        return;
    case KeyLowFade:
        m_keyZone.setLowFade(stepOf(index, v));
        return;
    case KeyHigh:
        m_keyZone.setHigh(stepOf(index, v));
        return;
    case KeyHighFade:
        m_keyZone.setHighFade(stepOf(index, v));
        return;
    case VelLow:
        m_velocityZone.setLow(stepOf(index, v));
        return;
    case VelLowFade:
        m_velocityZone.setLowFade(stepOf(index, v));
        return;
    case VelHigh:
        m_velocityZone.setHigh(stepOf(index, v));
        return;
    case VelHighFade:
        m_velocityZone.setHighFade(stepOf(index, v));
        return;
    case MonoMode:
        m_state.monoMode = stepOf(index, v);
        bumpPatchState();
        return;
    case GlideMode:
        m_state.glideMode = stepOf(index, v);
        bumpPatchState();
        return;
    case GlideTime: {
        float seconds = std::exp(6.1f * (v - 0.5f));
        if (v <= 0.04f)
            seconds *= 25.0f * v;
        m_state.glideTime = seconds;
        bumpPatchState();
        return;
    }
    case MaxPoly:
        setMaxPolyphony(stepOf(index, v));
        return;
    case Priority:
        setPriorityStep(stepOf(index, v));
        return;
    case Edit1:
    case Edit2:
    case Edit3:
    case Edit4:
    case Edit5:
    case Edit6:
        m_state.knobValues[index - Edit1] = v;
        m_state.knobChangeCounter = m_state.knobChangeCounter + 1;
        return;
    case Mod1Source:
    case Mod2Source: {
        const int k = index == Mod1Source ? 0 : 1;
        // LFO 1 mixes itself with the wheel, LFO 2 with aftertouch.
        const int own = k == 0 ? K7ModMatrix::Lfo1 : K7ModMatrix::Lfo2;
        const int other = k == 0 ? K7ModMatrix::ModWheel : K7ModMatrix::Aftertouch;
        K7PatchLfoRoute& route = k == 0 ? m_state.lfo1 : m_state.lfo2;
        route.source = v < 0.5f ? own : other;
        route.modifier = v < 0.5f ? other : own;
        (k == 0 ? m_state.lfo1Mix : m_state.lfo2Mix) = v < 0.5f ? v + 0.5f : 1.5f - v;
        bumpPatchState();
        return;
    }
    case Mod1Dest:
    case Mod2Dest: {
        const int k = index == Mod1Dest ? 0 : 1;
        const int step = stepOf(index, v);
        (k == 0 ? m_state.lfo1 : m_state.lfo2).destination = step >= 1 && step <= 5 ? step + 1 : 0;
        applyDepth(k);
        return;
    }
    case Mod1Depth:
    case Mod2Depth:
        applyDepth(index == Mod1Depth ? 0 : 1);
        return;
    case MasterVolume: {
        const float gain = 4.0f * v * v;
        m_sendAndOutput.setParameter(K7SendAndOutput::MasterGain, gain);
        m_state.masterGain = gain;
        bumpPatchState();
        return;
    }
    case SendAllCCsToParts:
        m_sendAllCCs = v >= 0.5f;
        return;
    case KeyswitchStartNote:
        m_keyswitchStart = stepOf(index, v);
        return;
    case KeyswitchMidiEnable:
        m_keyswitchMidi = v >= 0.5f;
        return;
    case CurrentKeyswitch:
        m_state.currentKeyswitch = stepOf(index, v);
        bumpPatchState();
        return;
    case SoloSafe:
    case AuxEffectPatch: {
        if (index == AuxEffectPatch) {
            const int step = stepOf(index, v);
            m_auxStep = step;
            if (step == 1) {
                if (m_streamManager)
                    m_streamManager->setMasterRendered(true);
                m_sendAndOutput.fixOutputToMain();
            }
        }
        m_soloSafe = qvDSP::getParameter(SoloSafe) >= 0.5f || m_auxStep != 0;
        updateSilenced();
        return;
    }
    case AuxMasterSend:
        m_auxTarget = 2.0f * v * v;
        return;
    case BypassAllFX:
        m_bypassEffects = v >= 0.5f;
        return;
    case Disabled: {
        const bool was = m_midiDisabled;
        m_midiDisabled = v >= 0.5f;
        if (m_midiDisabled && !was && !m_preparing) {
            // The list in use: safe on the audio thread (assignments) and on
            // the control thread, which alone frees lists.
            const PartList* list = m_current.load(std::memory_order_acquire);
            const int zz = int(qvFourCC("K7zz"));
            for (int i = 0; list && i < list->count; ++i) {
                const K7PartRecord* record = list->entries[i].record;
                if (record && record->module)
                    record->module->setData(zz, nullptr, 0);
            }
        }
        return;
    }
    case MuteGroup1Poly:
    case MuteGroup2Poly:
    case MuteGroup3Poly:
    case MuteGroup4Poly:
    case MuteGroup5Poly:
    case MuteGroup6Poly:
    case MuteGroup7Poly:
    case MuteGroup8Poly:
        setMuteGroupLimit(index - MuteGroup1Poly + 1, stepOf(index, v));
        return;
    default:
        if (index >= Mod1On && index <= Mod1RandomStart) {
            m_lfo[0].setParameter(index - Mod1On, v);
            if (index == Mod1Sync)
                m_lfo[0].setParameter(ModulatorParams::Rate, qvDSP::getParameter(Mod1Rate));
        } else if (index >= Mod2On && index <= Mod2RandomStart) {
            m_lfo[1].setParameter(index - Mod2On, v);
            if (index == Mod2Sync)
                m_lfo[1].setParameter(ModulatorParams::Rate, qvDSP::getParameter(Mod2Rate));
        } else if (index >= Pan && index <= Send4Level) {
            m_sendAndOutput.setParameter(index - Pan + K7SendAndOutput::Pan, v);
        }
        return;
    }
}
