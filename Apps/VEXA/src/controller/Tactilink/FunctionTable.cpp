/*
 * Builds the named set of controller functions and turns a control's or group's numeric choice
 * into one of those names. The name from functionNameForControl or functionNameForGroup goes to
 * findFunction, which returns the object from the table. The strings are the link between these
 * steps: a key spelled differently in the table and in a switch ends as a null function, with no
 * error reported.
 */
#include "controller/Tactilink/FunctionTable.h"

#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/KnobFunctions.h"
#include "controller/Tactilink/MixerFunctions.h"

namespace qel::Tactilink {

namespace {

// Function has to be named at the call, since it cannot be deduced; the argument types are deduced
// and passed by value. The new object goes straight into a reference-counted pointer, which keeps
// it alive in the table.
template <class Function, class... Arguments>
qel::refptr<qelMidiControllerFunction> makeFunction(Arguments... arguments)
{
    return qel::refptr<qelMidiControllerFunction>(new Function(arguments...));
}

} // namespace

using TableControl = Scripted::Control;
using TableGroup = Scripted::ControlGroup;

FunctionTable buildFunctionTable(StateMap* map, int32_t bankSize)
{
    FunctionTable table;
    // In this order, as the personality's bank size is taken once.
    table["Open"] = makeFunction<qelMixerChannelGUIOpenFunction>(map, bankSize);
    table["Mute"] = makeFunction<qelMixerChannelMuteFunction>(map, bankSize);
    table["Solo"] = makeFunction<qelMixerChannelSoloFunction>(map, bankSize);
    // Keys need not resemble class names: "Chord" selects qelCompKnobsFunction, and
    // "SelectedMixerChannelVolume" further down selects qelCurrentInstrumentVolumeFunction.
    table["Chord"] = makeFunction<qelCompKnobsFunction>(map, bankSize);
    table["Phrase"] = makeFunction<qelPhraseKnobsFunction>(map, bankSize);
    table["Arp"] = makeFunction<qelArpKnobsFunction>(map, bankSize);
    table["InstrumentParameters"] = makeFunction<qelSmartKnobsFunction>(map, bankSize);
    table["MixerChannelVolume"] = makeFunction<qelMixerChannelVolumeFunction>(map, bankSize);
    table["MixerChannelPan"] = makeFunction<qelMixerChannelPanFunction>(map, bankSize);
    table["FX"] = makeFunction<qelFxKnobsFunction>(map, bankSize);
    table["Reverb"] = makeFunction<qelReverbKnobsFunction>(map, bankSize);
    table["FXReverb"] = makeFunction<qelFxReverbKnobsFunction>(map, bankSize);
    // From here on the constructors get the map alone, so bankSize has no influence on these
    // functions.
    table["MasterVolume"] = makeFunction<qelMasterVolumeFunction>(map);
    table["SelectedClipPlayCued"] = makeFunction<qelSelectedClipPlayCuedFunction>(map);
    table["AutomaticNoteMapping"] = makeFunction<qelAutomaticNoteMappingFunction>(map);
    table["SelectedMixerChannelVolume"] = makeFunction<qelCurrentInstrumentVolumeFunction>(map);
    table["SelectedMixerChannelPan"] = makeFunction<qelSelectedMixerChannelPanFunction>(map);
    table["SelectedMixerChannelUIOpen"] = makeFunction<qelSelectedMixerChannelUIOpenFunction>(map);
    table["SelectedMixerChannelMute"] = makeFunction<qelSelectedMixerChannelMuteFunction>(map);
    table["SelectedMixerChannelSolo"] = makeFunction<qelSelectedMixerChannelSoloFunction>(map);
    return table;
}

const char* functionNameForControl(int controlFunction)
{
    switch (controlFunction) {
    case TableControl::MasterVolume:
        return "MasterVolume";
    case TableControl::SelectedMixerChannelVolume:
        return "SelectedMixerChannelVolume";
    case TableControl::SelectedMixerChannelPan:
        return "SelectedMixerChannelPan";
    case TableControl::SelectedMixerChannelUIOpen:
        return "SelectedMixerChannelUIOpen";
    case TableControl::SelectedMixerChannelMute:
        return "SelectedMixerChannelMute";
    case TableControl::SelectedMixerChannelSolo:
        return "SelectedMixerChannelSolo";
    case TableControl::SelectedClipPlayCuedToggle:
        return "SelectedClipPlayCued";
    case TableControl::AutomaticNoteMappingToggle:
        return "AutomaticNoteMapping";
    default: // Custom and unknown values
        // findFunction accepts this null and answers null in turn, so the two calls can be chained
        // without a check between them.
        return nullptr;
    }
}

const char* functionNameForGroup(int groupFunction, ViewArea area)
{
    switch (groupFunction) {
    case TableGroup::InstrumentParameters:
        return "InstrumentParameters";
    case TableGroup::FX:
        return "FX";
    case TableGroup::Reverb:
        return "Reverb";
    case TableGroup::FXAndReverb:
        return "FXReverb";
    case TableGroup::MixerChannelUIOpen:
        return "Open";
    case TableGroup::MixerChannelVolume:
        return "MixerChannelVolume";
    case TableGroup::MixerChannelPan:
        return "MixerChannelPan";
    case TableGroup::MixerChannelMute:
        return "Mute";
    case TableGroup::MixerChannelSolo:
        return "Solo";
    case TableGroup::Arpeggiator:
        return "Arp";
    case TableGroup::ChordPlayer:
        return "Chord";
    case TableGroup::PhrasePlayer:
        return "Phrase";
    // The one group whose name depends on the area: in the Arpeggiator area it gives "Arp", and so
    // the same object an Arpeggiator group gets.
    case TableGroup::SmartKnobs:
        switch (area) {
        case ViewArea::Effects:
            return "FXReverb";
        case ViewArea::ChordPlayer:
            return "Chord";
        case ViewArea::Arpeggiator:
            return "Arp";
        case ViewArea::PhrasePlayer:
            return "Phrase";
        case ViewArea::Default:
        case ViewArea::OnScreenKeyboard:
            // Leaves the inner switch; the return after it answers for these two areas and for a
            // value outside the enumeration.
            break;
        }
        return "InstrumentParameters";
    default:
        return nullptr;
    }
}

qelMidiControllerFunction* findFunction(const FunctionTable& table, const char* name)
{
    // Must come before the lookup: find builds a std::string key from the name, which a null
    // pointer does not allow.
    if (!name)
        return nullptr;
    const auto found = table.find(name);
    // The pointer is borrowed: it stays valid while the table, or another holder of a reference,
    // keeps the function.
    return found == table.end() ? nullptr : found->second.get();
}

} // namespace qel::Tactilink
