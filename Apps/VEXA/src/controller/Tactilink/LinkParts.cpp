/*
 * Turns the state of a personality's objects into values tagged with a shape, and back, so that it
 * can travel in link frames. findParts lists the objects, kindOf tells the kind of each, and
 * readField and writeField dispatch on that kind and a Field to the object's getters and setters.
 * Two rule sets, kPersonalityFields and isProgramField, say which side a field may come from.
 * writeField does not consult them, so a caller that cares about direction asks fromPersonality or
 * fromProgram first. writeValue and readValue carry a value as one shape byte and its content.
 */
#include "controller/Tactilink/LinkParts.h"

#include "controller/Tactilink/LinkFrames.h"
#include "controller/Tactilink/PersonalityTypes.h"

#include <QVariantList>

#include <algorithm>
#include <array>

namespace qel::Tactilink::Link {

namespace Scripted = qel::Tactilink::Scripted;

namespace {

// Indexed by PartKind's number, so the rows have to stay in the order of that enum. The order
// within a row counts too: Created carries every field of a part in the order of this list, so
// both ends need the same table.
const std::array<std::vector<Field>, kPartKinds> kPersonalityFields = {{
    /* Root */ {Field::ObjectName, Field::BankSize, Field::DeviceNameRegExp},
    /* Control */
    {Field::ObjectName, Field::Enabled, Field::Snap, Field::SoftTakeOver, Field::Suppress, Field::Type,
     Field::ButtonActs, Field::Function, Field::Number},
    /* ControlGroup */
    {Field::ObjectName, Field::Enabled, Field::Snap, Field::SoftTakeOver, Field::Suppress, Field::Type,
     Field::ButtonActs, Field::Function, Field::Numbers, Field::Channels},
    /* NoteSubstitution */ {Field::ObjectName, Field::Active, Field::PortNameRegExp, Field::NoteRules},
    /* TempoSync */ {Field::ObjectName, Field::PortNameRegExp},
    /* Navigation */ {Field::ObjectName, Field::Numbers},
    /* Transport */ {Field::ObjectName, Field::Numbers},
    /* Display */ {Field::ObjectName, Field::InstrumentNameMaxLength},
}};

// The fields the program may set in a part. The two directions are not exclusive: a
// NoteSubstitution's Active is here and in kPersonalityFields, while the root's Active is only
// here.
bool isProgramField(PartKind kind, Field field)
{
    switch (kind) {
    case PartKind::Root:
        return field == Field::Active;
    case PartKind::Control:
    case PartKind::ControlGroup:
        return field == Field::Reassigning;
    case PartKind::NoteSubstitution:
        return field == Field::Active;
    case PartKind::TempoSync:
        return field == Field::Active || field == Field::Bpm;
    case PartKind::Display:
        return field == Field::ViewArea || field == Field::CurrentInstrumentName;
    // These kinds take nothing from the program. They are listed instead of covered by a default,
    // so that a compiler can warn when a new PartKind is not handled.
    case PartKind::Navigation:
    case PartKind::Transport:
        break;
    }
    return false;
}

/// `value` when it is one of `Enum`'s enumerators (numbered 0 to `last`),
/// else the first: a number a personality made up selects nothing new.
template <class Enum>
Enum enumerator(int32_t value, Enum last)
{
    // With `last` at 2, the value 2 passes, while 3 and -1 both become 0. The range is tested on
    // the integer, before the cast, so no enum value outside the known ones is made.
    return value >= 0 && value <= int32_t(last) ? Enum(value) : Enum(0);
}

// An entry that does not convert to a number becomes 0 and is not dropped, so the later entries
// keep their positions.
std::vector<int32_t> numbersOf(const QVariantList& list)
{
    std::vector<int32_t> numbers;
    numbers.reserve(size_t(list.size()));
    for (const QVariant& entry : list)
        numbers.push_back(entry.toInt());
    return numbers;
}

// The way back from numbersOf, for the setters that take a script's list type.
QVariantList listOf(const std::vector<int32_t>& numbers)
{
    QVariantList list;
    list.reserve(int(numbers.size()));
    for (int32_t number : numbers)
        list.append(number);
    return list;
}

template <size_t N>
std::vector<int32_t> numbersOf(const std::array<int, N>& numbers)
{
    return std::vector<int32_t>(numbers.begin(), numbers.end());
}

/// The switches a Control and a ControlGroup share.
template <class Part>
bool readSetting(const Part& part, Field field, Value* value)
{
    // Answers false for a field that is not a shared switch and leaves `value` alone. The caller
    // takes that as the sign to look among the part's own fields.
    switch (field) {
    case Field::Enabled:
        *value = Value::of(part.isEnabled());
        return true;
    case Field::Snap:
        *value = Value::of(part.snap());
        return true;
    case Field::SoftTakeOver:
        *value = Value::of(part.softTakeOver());
        return true;
    case Field::Suppress:
        *value = Value::of(part.suppress());
        return true;
    case Field::Reassigning:
        *value = Value::of(part.isReassigning());
        return true;
    default:
        return false;
    }
}

// The counterpart of readSetting: false means that the field is no shared switch and nothing was
// set. A switch added to one of the two belongs in the other as well.
template <class Part>
bool writeSetting(Part& part, Field field, bool on)
{
    switch (field) {
    case Field::Enabled:
        part.setEnabled(on);
        return true;
    case Field::Snap:
        part.setSnap(on);
        return true;
    case Field::SoftTakeOver:
        part.setSoftTakeOver(on);
        return true;
    case Field::Suppress:
        part.setSuppress(on);
        return true;
    case Field::Reassigning:
        part.setReassigning(on);
        return true;
    default:
        return false;
    }
}

Value readControl(const Scripted::Control& control, Field field)
{
    Value value;
    // The shared switches come first; what is left are the fields with a getter of their own. A
    // field that a Control does not have gives a default Value.
    if (readSetting(control, field, &value))
        return value;
    switch (field) {
    case Field::Type:
        return Value::of(int32_t(control.type()));
    case Field::ButtonActs:
        return Value::of(int32_t(control.buttonActs()));
    case Field::Function:
        return Value::of(int32_t(control.controlFunction()));
    case Field::Number:
        return Value::of(int32_t(control.cc()));
    default:
        return value;
    }
}

bool writeControl(Scripted::Control& control, Field field, const Value& value)
{
    using C = Scripted::Control;
    // Switches, enums and the controller number all travel as a single number, so one shape test
    // covers every field of a Control.
    if (value.shape != Value::Shape::Number)
        return false;
    // The comparison is made for every field but used only when the field is a switch; any number
    // other than 0 turns it on.
    if (writeSetting(control, field, value.number != 0))
        return true;
    switch (field) {
    case Field::Type:
        // The enumerator named here is the upper bound enumerator() accepts. If the enum grows at
        // its end, this bound has to move too, or the new value arrives as the first one.
        control.setType(enumerator(value.number, C::Button));
        return true;
    case Field::ButtonActs:
        control.setButtonActs(enumerator(value.number, C::OnPressAndOnRelease));
        return true;
    case Field::Function:
        control.setControlFunction(enumerator(value.number, C::AutomaticNoteMappingToggle));
        return true;
    case Field::Number:
        control.setCC(value.number);
        return true;
    default:
        return false;
    }
}

Value readGroup(const Scripted::ControlGroup& group, Field field)
{
    Value value;
    // Works like readControl, except that a group gives lists for its controller numbers and
    // channels where a Control gives one number.
    if (readSetting(group, field, &value))
        return value;
    switch (field) {
    case Field::Type:
        return Value::of(int32_t(group.type()));
    case Field::ButtonActs:
        return Value::of(int32_t(group.buttonActs()));
    case Field::Function:
        return Value::of(int32_t(group.groupFunction()));
    case Field::Numbers:
        return Value::of(numbersOf(group.cc()));
    case Field::Channels:
        return Value::of(numbersOf(group.channels()));
    default:
        return value;
    }
}

bool writeGroup(Scripted::ControlGroup& group, Field field, const Value& value)
{
    using G = Scripted::ControlGroup;
    // The two list fields are settled before the shape test below, which would turn them away for
    // not being a single number.
    if (field == Field::Numbers || field == Field::Channels) {
        if (value.shape != Value::Shape::Numbers)
            return false;
        if (field == Field::Numbers)
            group.setCC(listOf(value.numbers));
        else
            group.setChannels(listOf(value.numbers));
        return true;
    }
    if (value.shape != Value::Shape::Number)
        return false;
    if (writeSetting(group, field, value.number != 0))
        return true;
    // As in writeControl, an enum number outside the known range selects the first enumerator and
    // still counts as written.
    switch (field) {
    case Field::Type:
        group.setType(enumerator(value.number, G::Buttons));
        return true;
    case Field::ButtonActs:
        group.setButtonActs(enumerator(value.number, G::OnPressAndOnRelease));
        return true;
    case Field::Function:
        group.setGroupFunction(enumerator(value.number, G::SmartKnobs));
        return true;
    default:
        return false;
    }
}

// Flattens the rules to six numbers each, in list order, so two rules give 12 numbers. writeRules
// reads them back by position, so the order of the six has to be the same in both.
std::vector<int32_t> rulesOf(const Scripted::NoteSubstitution& substitution)
{
    std::vector<int32_t> numbers;
    for (const Scripted::NoteMap* map : substitution.noteMapRules()) {
        const Scripted::NoteMap::Rule& rule = map->rule();
        numbers.insert(numbers.end(), {rule.channelIn, rule.noteIn, rule.velocityIn, rule.channelOut, rule.noteOut,
                                       rule.velocityOut});
    }
    return numbers;
}

/// The rules become NoteMaps of the substitution's own; those it made
/// before go once the new list is in place.
bool writeRules(Scripted::NoteSubstitution& substitution, const std::vector<int32_t>& numbers)
{
    // Only whole rules are taken: 12 numbers make two rules, 13 are refused before anything has
    // changed. An empty list passes and leaves the substitution without rules.
    if (numbers.size() % 6 != 0)
        return false;
    // Taken before setNoteMap, since afterwards noteMapRules() no longer tells which maps were
    // there before.
    const QList<Scripted::NoteMap*> previous = substitution.noteMapRules();
    QVariantList rules;
    for (size_t i = 0; i < numbers.size(); i += 6) {
        // The substitution is the parent and so owns the map. That parent is also how a later call
        // recognises the map as one it may delete.
        auto* map = new Scripted::NoteMap(&substitution);
        map->setChannelIn(numbers[i]);
        map->setNoteIn(numbers[i + 1]);
        map->setVelocityIn(numbers[i + 2]);
        map->setChannelOut(numbers[i + 3]);
        map->setNoteOut(numbers[i + 4]);
        map->setVelocityOut(numbers[i + 5]);
        // Stored as a plain QObject pointer, so the list holds objects in the general form a
        // script's list would.
        rules.append(QVariant::fromValue<QObject*>(map));
    }
    substitution.setNoteMap(rules);
    // The old maps go only now, because until setNoteMap has run the substitution still refers to
    // them. A map with another parent belongs to someone else and stays.
    for (Scripted::NoteMap* map : previous)
        if (map->parent() == &substitution)
            delete map;
    return true;
}

template <class Part, size_t N>
bool writeNumbers(Part& part, const Value& value, const std::array<void (Part::*)(int), N>& setters)
{
    // The count has to match exactly and is tested before the first setter runs, so a list of the
    // wrong length changes nothing.
    if (value.shape != Value::Shape::Numbers || value.numbers.size() != N)
        return false;
    // Position decides the meaning: the number at index i goes to the setter at index i.
    for (size_t i = 0; i < N; ++i)
        (part.*setters[i])(value.numbers[i]);
    return true;
}

} // namespace

// The first cast that fits wins, and a cast also fits for derived classes, so a class derived from
// another one listed here would have to be tested before it. For a null or unrelated object the
// answer is false and `kind` stays as it was.
bool kindOf(const QObject* object, PartKind* kind)
{
    if (qobject_cast<const Scripted::Keyboard*>(object))
        *kind = PartKind::Root;
    else if (qobject_cast<const Scripted::Control*>(object))
        *kind = PartKind::Control;
    else if (qobject_cast<const Scripted::ControlGroup*>(object))
        *kind = PartKind::ControlGroup;
    else if (qobject_cast<const Scripted::NoteSubstitution*>(object))
        *kind = PartKind::NoteSubstitution;
    else if (qobject_cast<const Scripted::TempoSync*>(object))
        *kind = PartKind::TempoSync;
    else if (qobject_cast<const Scripted::Navigation*>(object))
        *kind = PartKind::Navigation;
    else if (qobject_cast<const Scripted::Transport*>(object))
        *kind = PartKind::Transport;
    else if (qobject_cast<const Scripted::Display*>(object))
        *kind = PartKind::Display;
    else
        return false;
    return true;
}

const std::vector<Field>& personalityFields(PartKind kind)
{
    // There is no range check: `kind` has to be a real PartKind, such as one kindOf gave. A number
    // read from a frame must be checked before it is cast and passed here.
    return kPersonalityFields[size_t(kind)];
}

bool fromPersonality(PartKind kind, Field field)
{
    const std::vector<Field>& fields = personalityFields(kind);
    // A linear search is enough, as the longest row has ten fields.
    return std::find(fields.begin(), fields.end(), field) != fields.end();
}

bool fromProgram(PartKind kind, Field field)
{
    return isProgramField(kind, field);
}

// `kind` has to be what kindOf says of `object`: the static casts below rely on it and check
// nothing. A field the kind does not have gives a default Value, not an error.
Value readField(const QObject* object, PartKind kind, Field field)
{
    // Every part is a QObject and has a name, so this field needs no dispatch on the kind.
    if (field == Field::ObjectName)
        return Value::of(object->objectName());
    switch (kind) {
    case PartKind::Root: {
        const auto& root = *static_cast<const Scripted::Keyboard*>(object);
        if (field == Field::BankSize)
            return Value::of(root.bankSize());
        if (field == Field::DeviceNameRegExp)
            return Value::of(root.deviceNameRegExp());
        if (field == Field::Active)
            return Value::of(root.isActive());
        break;
    }
    case PartKind::Control:
        return readControl(*static_cast<const Scripted::Control*>(object), field);
    case PartKind::ControlGroup:
        return readGroup(*static_cast<const Scripted::ControlGroup*>(object), field);
    case PartKind::NoteSubstitution: {
        const auto& substitution = *static_cast<const Scripted::NoteSubstitution*>(object);
        if (field == Field::Active)
            return Value::of(substitution.isActive());
        if (field == Field::PortNameRegExp)
            return Value::of(substitution.portNameRegExp());
        if (field == Field::NoteRules)
            return Value::of(rulesOf(substitution));
        break;
    }
    case PartKind::TempoSync: {
        const auto& sync = *static_cast<const Scripted::TempoSync*>(object);
        if (field == Field::PortNameRegExp)
            return Value::of(sync.portNameRegExp());
        if (field == Field::Active)
            return Value::of(sync.isActive());
        if (field == Field::Bpm)
            return Value::of(sync.bpm());
        break;
    }
    case PartKind::Navigation:
        // One list stands for all the numbers of the part; writeField hands them out again by
        // position.
        if (field == Field::Numbers)
            return Value::of(numbersOf(static_cast<const Scripted::Navigation*>(object)->numbers()));
        break;
    case PartKind::Transport:
        if (field == Field::Numbers)
            return Value::of(numbersOf(static_cast<const Scripted::Transport*>(object)->numbers()));
        break;
    case PartKind::Display: {
        const auto& display = *static_cast<const Scripted::Display*>(object);
        if (field == Field::InstrumentNameMaxLength)
            return Value::of(display.instrumentNameMaxLength());
        if (field == Field::ViewArea)
            return Value::of(int32_t(display.viewArea()));
        if (field == Field::CurrentInstrumentName)
            return Value::of(display.currentInstrumentName());
        break;
    }
    }
    return Value();
}

// The same rule for `kind` as in readField. False means that the kind has no such field or that
// the value has the wrong shape, and then the object is unchanged. True means a setter was called,
// not that the value was kept as sent, since an unknown enum number is replaced.
bool writeField(QObject* object, PartKind kind, Field field, const Value& value)
{
    const bool number = value.shape == Value::Shape::Number;
    const bool text = value.shape == Value::Shape::Text;
    if (field == Field::ObjectName) {
        if (!text)
            return false;
        object->setObjectName(value.text);
        return true;
    }
    switch (kind) {
    case PartKind::Root: {
        auto& root = *static_cast<Scripted::Keyboard*>(object);
        // Field and shape are tested together, so a known field with the wrong shape ends in the
        // same refusal as an unknown field.
        if (field == Field::BankSize && number)
            root.setBankSize(value.number);
        else if (field == Field::DeviceNameRegExp && text)
            root.setDeviceNameRegExp(value.text);
        else if (field == Field::Active && number)
            root.setActive(value.number != 0);
        else
            return false;
        return true;
    }
    case PartKind::Control:
        return writeControl(*static_cast<Scripted::Control*>(object), field, value);
    case PartKind::ControlGroup:
        return writeGroup(*static_cast<Scripted::ControlGroup*>(object), field, value);
    case PartKind::NoteSubstitution: {
        auto& substitution = *static_cast<Scripted::NoteSubstitution*>(object);
        if (field == Field::Active && number)
            substitution.setActive(value.number != 0);
        else if (field == Field::PortNameRegExp && text)
            substitution.setPortNameRegExp(value.text);
        else if (field == Field::NoteRules && value.shape == Value::Shape::Numbers)
            return writeRules(substitution, value.numbers);
        else
            return false;
        return true;
    }
    case PartKind::TempoSync: {
        auto& sync = *static_cast<Scripted::TempoSync*>(object);
        if (field == Field::PortNameRegExp && text)
            sync.setPortNameRegExp(value.text);
        else if (field == Field::Active && number)
            sync.setActive(value.number != 0);
        else if (field == Field::Bpm && number)
            sync.setBpm(value.number);
        else
            return false;
        return true;
    }
    case PartKind::Navigation: {
        using N = Scripted::Navigation;
        // The order has to be that of Navigation::numbers(), because the list readField makes from
        // it is what arrives here. A list that is not exactly seven long is refused.
        static const std::array<void (N::*)(int), 7> kSetters = {
            &N::setLeft, &N::setRight, &N::setUp, &N::setDown, &N::setEnter, &N::setFocusNext, &N::setFocusPrev};
        return field == Field::Numbers &&
               writeNumbers(*static_cast<N*>(object), value, kSetters);
    }
    case PartKind::Transport: {
        using T = Scripted::Transport;
        // Tied to Transport::numbers() in the same way, with six entries.
        static const std::array<void (T::*)(int), 6> kSetters = {&T::setRecord, &T::setPlay,   &T::setStop,
                                                                 &T::setFfwd,   &T::setRewind, &T::setLoop};
        return field == Field::Numbers &&
               writeNumbers(*static_cast<T*>(object), value, kSetters);
    }
    case PartKind::Display: {
        auto& display = *static_cast<Scripted::Display*>(object);
        if (field == Field::InstrumentNameMaxLength && number)
            display.setInstrumentNameMaxLength(value.number);
        else if (field == Field::ViewArea && number)
            display.setViewArea(enumerator(value.number, Scripted::Display::PhrasePlayerArea));
        else if (field == Field::CurrentInstrumentName && text)
            display.setCurrentInstrumentName(value.text);
        else
            return false;
        return true;
    }
    }
    return false;
}

// `root` must not be null. The order is fixed: the root at index 0, then the Controls, the
// ControlGroups and the single parts, so the same object tree gives the same positions each time.
std::vector<QObject*> findParts(QObject* root)
{
    std::vector<QObject*> parts{root};
    // findChildren searches the whole tree below the root, so controls nested in other objects are
    // found too.
    for (QObject* control : root->findChildren<Scripted::Control*>())
        parts.push_back(control);
    for (QObject* group : root->findChildren<Scripted::ControlGroup*>())
        parts.push_back(group);
    // findChild gives one object or null, so at most one part of each of these kinds is listed,
    // even if the personality has several.
    const std::array<QObject*, 5> singles = {
        root->findChild<Scripted::NoteSubstitution*>(), root->findChild<Scripted::TempoSync*>(),
        root->findChild<Scripted::Navigation*>(), root->findChild<Scripted::Transport*>(),
        root->findChild<Scripted::Display*>()};
    // Absent kinds are left out, not kept as null: a personality with only a Display has it
    // directly after its controls and groups. A position alone therefore does not tell the kind.
    for (QObject* single : singles)
        if (single)
            parts.push_back(single);
    return parts;
}

// The shape goes first, because the reader needs it to know how to read the rest; a number takes 5
// bytes in all.
void writeValue(FrameWriter& writer, const Value& value)
{
    writer.u8(uint8_t(value.shape));
    switch (value.shape) {
    case Value::Shape::Number:
        writer.i32(value.number);
        break;
    case Value::Shape::Text:
        writer.text(value.text);
        break;
    case Value::Shape::Numbers:
        writer.ints(value.numbers);
        break;
    }
}

// On false, `value` may already have been reset to the new shape, so it is to be used only after
// true.
bool readValue(FrameReader& reader, Value* value)
{
    uint8_t shape = 0;
    if (!reader.u8(&shape))
        return false;
    switch (Value::Shape(shape)) {
    case Value::Shape::Number:
        *value = Value::of(0);
        // Value::of has set the shape just before; the read then fills the member that belongs to
        // it.
        return reader.i32(&value->number);
    case Value::Shape::Text:
        *value = Value::of(QString());
        return reader.text(&value->text);
    case Value::Shape::Numbers:
        *value = Value::of(std::vector<int32_t>());
        return reader.ints(&value->numbers);
    }
    // Reached for a shape byte that matches no case. The reader itself has not failed then and its
    // ok() stays true, so the caller has to heed this answer.
    return false;
}

} // namespace qel::Tactilink::Link
