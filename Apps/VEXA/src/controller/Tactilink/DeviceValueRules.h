#pragma once
// How a 7-bit value from a device moves the state a control is bound to,
// and how that state reads back as 0..127 for the device.
//
// Kinds of bound value (by state type): a normalised float (driven through
// its ExternalControllerTranslator, with soft takeover when asked), a
// switch, a string list, a DSP-module parameter. Any other kind is never
// changed.
//
// - Absolute (knobs, faders): x = v / 127; with snap, x lands on the
//   default value when it lies strictly within 0.04 of it. A string list
//   takes entry trunc(x n) (the last at x >= 1); a switch goes on at 127
//   and off at 0 and ignores the values between. With soft takeover a
//   normalised float is set as change source (member index + 2), so the
//   translator waits until the knob reaches the value before following.
// - Relative (encoders): v is a signed step (1..63 forward, 64..127 back
//   by 128 - v) of 1/127 from the member's accumulator, clamped to 0..1,
//   never with soft takeover. A string list moves one entry (wrapping) per
//   13 ticks: the detent counter counts 12 ticks first; the controller puts
//   it back to 0 when the list reports its change.
// - Button: a switch toggles when the button acts (on press, on release,
//   or both); anything else is set as an absolute control without snap or
//   soft takeover.
//
// Every write is announced to the edit grouping first (undo steps).
//
// GUI thread (the personality's script), no locks.

#include <QFlags>

#include <cstdint>

class Property;

namespace qel::Tactilink {

class DeviceEditGrouping;

/// The kinds of bound value the rules know.
enum class BoundKind { NormalizedFloat, TwoState, StringList, DspParameter, Other };
/// Other also for a missing property or one without a translator.
BoundKind boundKind(const Property* property);

/// The property's value on the device's scale, 0..127: 0 without a value
/// or of another kind; a string list's index spread over 0..127.
uint8_t valueAsMidi(const Property* property);

/// The step of 1/127 as the 32-bit float the relative rule and the
/// accumulators use.
constexpr float kMidiStep = 0.007874016f;

class DeviceValueRules
{
public:
    enum AbsoluteOption { Snap = 1, SoftTakeOver = 2 };
    Q_DECLARE_FLAGS(AbsoluteOptions, AbsoluteOption)

    /// The button's moment of acting (a personality's buttonActs).
    enum ButtonAction { OnPress = 0, OnRelease = 1, OnPressAndOnRelease = 2 };

    /// Snapping reaches this far, exclusive, either side of the default.
    static constexpr float SnapWindow = 0.04f;
    /// A string list moves once per this many encoder ticks.
    static constexpr int32_t ListTicksPerStep = 13;

    explicit DeviceValueRules(DeviceEditGrouping& edits) : m_edits(edits) {}

    /// `index`: the member's index in its group (0 for a single control);
    /// only the bits of `value` below 256 are read.
    void applyAbsolute(Property* property, int index, int value, AbsoluteOptions options);
    /// `accumulator` and `detents`: the member's working pair.
    void applyRelative(Property* property, int value, float& accumulator, int32_t& detents);
    /// `buttonActs`: a ButtonAction; another number never acts.
    void applyButton(Property* property, int index, int value, int buttonActs);

private:
    DeviceEditGrouping& m_edits;
};

} // namespace qel::Tactilink

Q_DECLARE_OPERATORS_FOR_FLAGS(qel::Tactilink::DeviceValueRules::AbsoluteOptions)
