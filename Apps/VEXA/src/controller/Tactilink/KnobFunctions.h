#pragma once
// The controller functions that give a row of knobs the parameters of what
// the user is working on. None reads the bank window: each starts at its
// first parameter.
//
// - "InstrumentParameters": the six knob states the DSP of the edited (or,
//   while one is previewed, the preview) instrument publishes under its
//   "DSP" node: "Param<i>", "ParamName<i>", "ParamText<i>". The only
//   functions here with display-text paths.
// - "Chord", "Phrase", "Arp": four fixed parameters of a MIDI processor,
//   named by translated words (context "MIDI processor parameters"); the
//   arpeggiator leaves its first place empty.
// - "FX", "Reverb", "FXReverb": the entries of the factory's lists
//   "KnobParameters" and "ReverbParameters", named by the translation
//   (context "Effect parameter name") of each path's last part, or by
//   "Reverb <k>"; "FXReverb" spreads four knob and two reverb parameters
//   over two rows of four places.
//
// Words the functions make themselves go out behind StaticTextMarker.

#include "controller/Tactilink/ControllerFunction.h"

class qelSmartKnobsFunction : public qelMidiControllerFunction
{
public:
    static constexpr int KnobCount = 6;

    qelSmartKnobsFunction(StateMap* map, int32_t bankSize) : qelMidiControllerFunction(map, bankSize) {}

    Paths propertyPaths() const override { return knobPaths("Param"); }
    Paths namePaths() const override { return knobPaths("ParamName"); }
    Paths textPaths() const override { return knobPaths("ParamText"); }

    /// "/Client/Instruments/Preview" while an instrument is previewed, else
    /// the edited clip's instrument's node; empty when there is neither.
    std::string currentInstrumentPath() const;

private:
    Paths knobPaths(const char* state) const;
};

/// One fixed place of a MIDI processor's knob row: its value path and the
/// key of its name; a null path leaves the place empty (and unnamed).
struct ProcessorKnob
{
    const char* path;
    const char* nameKey;
};

class qelProcessorKnobsFunction : public qelMidiControllerFunction
{
public:
    static constexpr int KnobCount = 4;
    using Row = ProcessorKnob[KnobCount];

    qelProcessorKnobsFunction(StateMap* map, int32_t bankSize, const Row& row);

    Paths propertyPaths() const override;
    Paths namePaths() const override;
    Paths textPaths() const override { return {}; }

private:
    const Row& m_row;
};

class qelCompKnobsFunction : public qelProcessorKnobsFunction
{
public:
    qelCompKnobsFunction(StateMap* map, int32_t bankSize);
};

class qelPhraseKnobsFunction : public qelProcessorKnobsFunction
{
public:
    qelPhraseKnobsFunction(StateMap* map, int32_t bankSize);
};

class qelArpKnobsFunction : public qelProcessorKnobsFunction
{
public:
    qelArpKnobsFunction(StateMap* map, int32_t bankSize);
};

namespace qel::Tactilink {
/// The translated name of an effect parameter path: its part after the last
/// "/" (the whole path when it has none), as a key of "Effect parameter
/// name".
QString effectParameterName(const std::string& path);
} // namespace qel::Tactilink

class qelFxKnobsFunction : public qelMidiControllerFunction
{
public:
    using qelMidiControllerFunction::qelMidiControllerFunction;
    Paths propertyPaths() const override;
    Paths namePaths() const override;
    Paths textPaths() const override { return {}; }
};

class qelReverbKnobsFunction : public qelMidiControllerFunction
{
public:
    using qelMidiControllerFunction::qelMidiControllerFunction;
    Paths propertyPaths() const override;
    /// "Reverb 0", "Reverb 1", ...: counted from 0.
    Paths namePaths() const override;
    Paths textPaths() const override { return {}; }
};

class qelFxReverbKnobsFunction : public qelMidiControllerFunction
{
public:
    static constexpr int PlaceCount = 8;

    using qelMidiControllerFunction::qelMidiControllerFunction;
    Paths propertyPaths() const override { return places().values; }
    Paths namePaths() const override { return places().names; }
    Paths textPaths() const override { return {}; }

private:
    struct Places
    {
        Paths values;
        Paths names;
    };
    Places places() const;
};
