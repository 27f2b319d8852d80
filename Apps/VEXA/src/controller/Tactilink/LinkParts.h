#pragma once
// What a personality's host and the program say about the personality's
// objects (see PersonalityLink.h).
//
// The parts: the root Keyboard, then its controls and groups in the order
// the controller has always found them (every Control, then every
// ControlGroup among the root's descendants), then the first
// NoteSubstitution, TempoSync, Navigation, Transport and Display found
// there (direct children first). A part is named by its place in that list
// (-1: none).
//
// The fields: the values of a part the other side keeps a copy of. Those
// the personality writes travel from the host to the program's copy of the
// part (Changed); those the controller writes from the program to the
// personality's object (Set). The active switch of a NoteSubstitution goes
// both ways. readField and writeField reach a field of an object through its
// typed accessors, so a write notifies as the personality's own write does.
//
// The signals the program emits on its copy are emitted again on the
// personality's object (Emit); the personality's calls of "varnel" come to
// the program as Operations (no answer) and Queries (answered).

#include <QString>

#include <cstdint>
#include <vector>

class QObject;

namespace qel::Tactilink::Link {

enum class PartKind : uint8_t {
    Root = 0,
    Control = 1,
    ControlGroup = 2,
    NoteSubstitution = 3,
    TempoSync = 4,
    Navigation = 5,
    Transport = 6,
    Display = 7,
};
constexpr int kPartKinds = 8;

enum class Field : uint8_t {
    // The personality writes these.
    ObjectName = 0,
    Enabled = 1,
    Snap = 2,
    SoftTakeOver = 3,
    Suppress = 4,
    Type = 5,
    ButtonActs = 6,
    /// controlFunction, groupFunction.
    Function = 7,
    /// A Control's cc.
    Number = 8,
    /// A group's cc list; the transport's and the navigation's numbers.
    Numbers = 9,
    Channels = 10,
    BankSize = 11,
    DeviceNameRegExp = 12,
    PortNameRegExp = 13,
    /// A NoteSubstitution's rules: six numbers each (NoteMap::Rule order).
    NoteRules = 14,
    InstrumentNameMaxLength = 15,
    // Both (NoteSubstitution), or the program (Root, TempoSync).
    Active = 16,
    // The program writes these.
    Reassigning = 17,
    ViewArea = 18,
    CurrentInstrumentName = 19,
    Bpm = 20,
};
constexpr int kFields = 21;

/// A field's value: a number, a text or a list of numbers.
struct Value
{
    enum class Shape : uint8_t { Number = 0, Text = 1, Numbers = 2 };
    Shape shape = Shape::Number;
    int32_t number = 0;
    QString text;
    std::vector<int32_t> numbers;

    static Value of(int32_t number) { return {Shape::Number, number, {}, {}}; }
    static Value of(const QString& text) { return {Shape::Text, 0, text, {}}; }
    static Value of(std::vector<int32_t> numbers) { return {Shape::Numbers, 0, {}, std::move(numbers)}; }
    bool operator==(const Value& other) const
    {
        return shape == other.shape && number == other.number && text == other.text && numbers == other.numbers;
    }
};

/// Signals of the personality's objects that the program emits.
enum class Signal : uint8_t {
    Initialized = 0,
    Finalized = 1,
    Activated = 2,
    Deactivated = 3,
    Idle = 4,
    MixerChannelReorder = 5,
    /// Numbers: the bytes.
    SysExReceived = 6,
    /// Numbers: status, note, velocity.
    NoteReceived = 7,
    /// Numbers: the value (a control) or index and value (a group).
    ValueChangedFromDevice = 8,
    ValueChangedFromApp = 9,
    /// Numbers: none or the index; text: the name or value text.
    ValueNameChangedFromApp = 10,
    ValueTextualRepresentationChangedFromApp = 11,
    /// Numbers: the button.
    ButtonPressed = 12,
    ButtonReleased = 13,
};
constexpr int kSignals = 14;

/// The personality's calls of "varnel" that answer nothing.
enum class Operation : uint8_t {
    /// Numbers: group part, index, value.
    ControlGroupValueChanged = 0,
    /// Numbers: control part, value.
    ControlValueChanged = 1,
    /// Numbers: button.
    NavigationButtonPressed = 2,
    NavigationButtonReleased = 3,
    TransportButtonPressed = 4,
    TransportButtonReleased = 5,
    BankPrev = 6,
    BankNext = 7,
    /// Numbers: seconds.
    SetTimeOut = 8,
    /// Numbers: group part.
    UpdateControlGroup = 9,
};
constexpr int kOperations = 10;

/// The personality's calls of "varnel" that answer.
enum class Query : uint8_t {
    /// Numbers: desired length. Text.
    CurrentInstrumentName = 0,
    /// Numbers: control part, desired length. Text.
    ControlParameterName = 1,
    ControlParameterText = 2,
    /// Numbers: group part, index, desired length. Text.
    GroupParameterName = 3,
    GroupParameterText = 4,
    /// Numbers: control part. A number, 0 or 1.
    ControlAssigned = 5,
    /// Numbers: group part, index. 0 or 1.
    GroupAssigned = 6,
    /// 0 or 1.
    SessionReady = 7,
    TimeOutExpired = 8,
};
constexpr int kQueries = 9;

/// The kind of a personality object; false for none of the kinds.
bool kindOf(const QObject* object, PartKind* kind);
/// The fields the personality writes for a part of `kind`, in the order
/// Created lists them.
const std::vector<Field>& personalityFields(PartKind kind);
/// Whether the host may tell the program of `field` of a `kind` part, and
/// the program the host.
bool fromPersonality(PartKind kind, Field field);
bool fromProgram(PartKind kind, Field field);

/// The field of `object` (of `kind`) as a Value.
Value readField(const QObject* object, PartKind kind, Field field);
/// Writes the field through the object's setter; false (nothing written)
/// when the kind has no such field or the value has another shape.
bool writeField(QObject* object, PartKind kind, Field field, const Value& value);

/// The personality's parts of `root` in link order (see above).
std::vector<QObject*> findParts(QObject* root);

} // namespace qel::Tactilink::Link

namespace qel::Tactilink::Link {

class FrameReader;
class FrameWriter;

/// A Value in a frame: its shape (1 byte), then the number, text or list.
void writeValue(FrameWriter& writer, const Value& value);
bool readValue(FrameReader& reader, Value* value);

} // namespace qel::Tactilink::Link
