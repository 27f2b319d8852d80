/*
 * Represents a switch as a fixed-size payload: controller header, value, default and stored bytes,
 * two labels and a learned expression. Action-hold and action-trigger states are read and modified
 * through the same layout. Setters submit modifications that modifyState() applies to a deep copy,
 * except store and restore, which submit a whole new state. Getters go through payloadIn(), which
 * returns null for an unreadable state, or readableState(), which returns an empty one, and then
 * fall back to off, 0 or empty texts.
 */
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include "StateMap/StateTranslator/ActionHoldTranslator.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/ControllerHeader.h"
#include "StateMap/StateTranslator/PayloadText.h"

#include "qelBase/ByteOrder.h"

#include <QCoreApplication>
#include <cstring>

namespace {

// A null label is written as an empty one. A false result means the text did not fit; the limit of
// LabelSize - 1 leaves a byte for the NUL.
void writeLabel(char* field, const char* label, const char* which)
{
    const size_t length = label ? std::strlen(label) : 0;
    if (!qel::payload::writeTextField(field, TwoStateTranslator::LabelSize, label, length))
        qWarning("TwoStateTranslator: %s label \"%s\" cut to %d bytes", which, label,
                 TwoStateTranslator::LabelSize - 1);
}

/// Whether resetting the transient header fields would leave every byte
/// as it is (see ControllerHeader::resetTransient).
bool transientFieldsAreReset(const char* payload)
{
    // Has to test the same fields that ControllerHeader::resetTransient() writes, against the same
    // values; otherwise modifyState() would skip a reset that is needed. The caught flag rests at
    // 1, not 0.
    return ControllerHeader::lastChangeType(payload) == ChangeType::Set && ControllerHeader::mode(payload) == 0
           && payload[ControllerHeader::Caught] == 1 && payload[ControllerHeader::ShowSoft] == 0;
}

} // namespace

TwoStateTranslator::TwoStateTranslator(Property* property) : Translator(property) {}

TwoStateTranslator::TwoStateTranslator() : Translator() {}

State TwoStateTranslator::createInitialState(bool value, bool defaultValue, const char* offLabel,
                                             const char* onLabel)
{
    State s(StateType::TwoState, PayloadSize);
    char* p = s.mutableData();
    ControllerHeader::writeInitial(p);
    // StoredValue keeps the zero of the fresh buffer, so restoreState() before any storeState()
    // switches off.
    p[Value] = value ? 1 : 0;
    p[DefaultValue] = defaultValue ? 1 : 0;
    writeLabel(p + OffLabel, offLabel, "off");
    writeLabel(p + OnLabel, onLabel, "on");
    qel::payload::writeTextField(p + LearnedExpression, LearnedExpressionSize, QByteArrayLiteral("Unassigned"),
                                 false);
    return s;
}

bool TwoStateTranslator::isValidPayload(const char* data, int32_t size, QString* reason)
{
    // The size is tested first because the labels are searched at fixed offsets, which a shorter
    // buffer would not contain. Unlike the time payloads, it must match exactly.
    if (size != PayloadSize) {
        if (reason)
            *reason = QStringLiteral("a two-state payload has %1 bytes, not %2").arg(size).arg(PayloadSize);
        return false;
    }
    if (!qel::payload::hasNul(data + OffLabel, LabelSize) || !qel::payload::hasNul(data + OnLabel, LabelSize)) {
        if (reason)
            *reason = QStringLiteral("a two-state label has no NUL");
        return false;
    }
    return true;
}

// Packs the change type into bytes 0 to 3, the mode into byte 4 and the value into byte 5, just as
// the SetValue case of modifyState() unpacks them.
State TwoStateTranslator::setValueModification(int32_t changeType, uint8_t mode, bool on)
{
    State m(SetValue, 6);
    qel::le::store<int32_t>(m.mutableData(), changeType);
    m.mutableData()[4] = static_cast<char>(mode);
    m.mutableData()[5] = on ? 1 : 0;
    return m;
}

// Hands back the state passed in when the code is foreign or cannot be applied. Flag changes leave
// the value alone but record their own change type, which replaces that of the last value change.
// A new code needs a case and a place between SetValue and SetLearnedExpression, or the range test
// drops it.
State TwoStateTranslator::modifyState(State current, const State& modification)
{
    const int32_t code = modification._type;
    if (code < SetValue || code > SetLearnedExpression)
        return current;
    if (!canApply(current, {StateType::TwoState, StateType::ActionHold, StateType::ActionTrigger}, modification))
        return current;
    // A reset that changes nothing keeps the buffer: an opened session resets
    // every switch it reads, whose fields the reader has reset already.
    if (code == ResetNonValueRelated && transientFieldsAreReset(current.data()))
        return current;
    State next = current.deepCopy();
    char* p = next.mutableData();
    const char* m = modification.data();
    switch (code) {
    case SetValue:
        p[Value] = m[5];
        ControllerHeader::setLastChangeType(p, qel::le::load<int32_t>(m));
        ControllerHeader::setMode(p, static_cast<uint8_t>(m[4]));
        break;
    case SetShowSoft:
        p[ControllerHeader::ShowSoft] = m[0];
        ControllerHeader::setLastChangeType(p, ChangeType::ShowSoft);
        break;
    case SetFlashing:
        p[ControllerHeader::Flashing] = m[0];
        ControllerHeader::setLastChangeType(p, ChangeType::Flashing);
        break;
    case ResetNonValueRelated:
        ControllerHeader::resetTransient(p);
        break;
    case SetEditable:
        p[ControllerHeader::Editable] = m[0];
        ControllerHeader::setLastChangeType(p, ChangeType::Editable);
        break;
    case SetLearnedExpression:
        // Copies the full field, so the modification must carry LearnedExpressionSize bytes
        // however short the text is; setLearnedExpression() builds it that way.
        std::memcpy(p + LearnedExpression, m, LearnedExpressionSize);
        ControllerHeader::setLastChangeType(p, ChangeType::LearnedExpression);
        break;
    }
    return next;
}

// Each SetValue overwrites value, change type and mode completely, so the later of two gives the
// same result alone. Flag changes and resets are not merged.
bool TwoStateTranslator::canMerge(const State& a, const State& b)
{
    return a._type == SetValue && b._type == SetValue;
}

// Serves callers that hold on to the state while they build a new one or read several fields; an
// unreadable state comes back empty.
State TwoStateTranslator::readableState()
{
    const State& s = propertyState();
    if (!readable(s, {StateType::TwoState, StateType::ActionHold, StateType::ActionTrigger}))
        return State();
    return s;
}

// The pointer borrows the state's bytes, so it must not be kept past a change of the property.
// Passing metaObject() makes the most derived translator the reader.
const char* TwoStateTranslator::readablePayload()
{
    return payloadIn(propertyState(), property(), metaObject());
}

const char* TwoStateTranslator::payloadIn(const State& s, const Property* property, const QMetaObject* reader)
{
    // A readable payload has its full size, so it is never empty. A sound
    // one is known here; any other goes through readableBy(), which says what
    // is wrong with it.
    const bool ownType =
        s._type == StateType::TwoState || s._type == StateType::ActionHold || s._type == StateType::ActionTrigger;
    if (ownType && s.data() && isValidPayload(s.data(), s._size, nullptr))
        return s.data();
    // A caller without an object may pass no reader; the state's type then picks one, and a
    // foreign type falls to this class.
    if (!reader) {
        reader = s._type == StateType::ActionHold      ? &ActionHoldTranslator::staticMetaObject
                 : s._type == StateType::ActionTrigger ? &ActionTriggerTranslator::staticMetaObject
                                                       : &staticMetaObject;
    }
    if (!readableBy(*reader, property, s, {StateType::TwoState, StateType::ActionHold, StateType::ActionTrigger}))
        return nullptr;
    return s.data();
}

bool TwoStateTranslator::isOn(const State& state, const Property* property, const QMetaObject* reader)
{
    const char* p = payloadIn(state, property, reader);
    return p && p[Value] != 0;
}

bool TwoStateTranslator::isEditable(const State& state, const Property* property, const QMetaObject* reader)
{
    const char* p = payloadIn(state, property, reader);
    return p && ControllerHeader::flag(p, ControllerHeader::Editable);
}

bool TwoStateTranslator::isFlashing(const State& state, const Property* property, const QMetaObject* reader)
{
    const char* p = payloadIn(state, property, reader);
    return p && ControllerHeader::flag(p, ControllerHeader::Flashing);
}

int TwoStateTranslator::lastChangeTypeIn(const State& state, const Property* property, const QMetaObject* reader)
{
    const char* p = payloadIn(state, property, reader);
    return p ? ControllerHeader::lastChangeType(p) : 0;
}

QString TwoStateTranslator::string()
{
    const char* p = readablePayload();
    if (!p)
        return QString();
    return qel::payload::readTextField(p + (p[Value] ? OnLabel : OffLabel), LabelSize);
}

void TwoStateTranslator::onStateChanged()
{
    emit valueChanged();
    emit toggled();
    emit flashChanged();
    emit editableChanged();
    emit stateChanged();
}

void TwoStateTranslator::setState(bool on)
{
    submitModification(setValueModification(ChangeType::Set, 0, on));
}

bool TwoStateTranslator::state()
{
    return isOn(propertyState(), property(), metaObject());
}

// No threshold applies: 0.3 and -1 switch on just as 1 does. Only the low byte of the mode
// survives, so 256 arrives as 0.
void TwoStateTranslator::setValue(float value, unsigned int mode, unsigned int changeType)
{
    // A NaN compares unequal to 0 and so switches on.
    submitModification(setValueModification(static_cast<int32_t>(changeType), static_cast<uint8_t>(mode & 0xFF),
                                            value != 0.0f));
}

float TwoStateTranslator::value()
{
    return state() ? 1.0f : 0.0f;
}

float TwoStateTranslator::defaultValue()
{
    const char* p = readablePayload();
    return p && p[DefaultValue] != 0 ? 1.0f : 0.0f;
}

// Switches on whatever the arguments are and does not wrap round to off, even when round robin is
// asked for; decValue() likewise always switches off.
void TwoStateTranslator::incValue(float, float, float, bool)
{
    submitModification(setValueModification(ChangeType::Increment, 0, true));
}

void TwoStateTranslator::incValue(float diff, float limit, float lowLimit)
{
    incValue(diff, limit, lowLimit, true);
}

void TwoStateTranslator::incValue(float diff, float limit)
{
    incValue(diff, limit, 0.0f, true);
}

void TwoStateTranslator::decValue(float, float, float, bool)
{
    submitModification(setValueModification(ChangeType::Decrement, 0, false));
}

void TwoStateTranslator::decValue(float diff, float limit, float highLimit)
{
    decValue(diff, limit, highLimit, true);
}

void TwoStateTranslator::decValue(float diff, float limit)
{
    decValue(diff, limit, 1.0f, true);
}

// Reads the default at the time of the call and sends it as a plain value; an unreadable state is
// left alone.
void TwoStateTranslator::setValueToDefault()
{
    const State s = readableState();
    if (s.isEmpty())
        return;
    submitModification(setValueModification(ChangeType::Default, 0, s.data()[DefaultValue] != 0));
}

// Submits a whole state instead of a modification, so the last change type and mode in the header
// stay as they were, even when restoreState() changes the value.
void TwoStateTranslator::copyValueByte(int from, int to)
{
    const State s = readableState();
    if (s.isEmpty())
        return;
    State next = s.deepCopy();
    next.mutableData()[to] = next.data()[from];
    submitState(next);
}

void TwoStateTranslator::storeState()
{
    copyValueByte(Value, StoredValue);
}

void TwoStateTranslator::restoreState()
{
    copyValueByte(StoredValue, Value);
}

void TwoStateTranslator::forceCatch() {}

const char* TwoStateTranslator::valueKind()
{
    return "TwoStateValue";
}

QString TwoStateTranslator::text()
{
    return string();
}

int TwoStateTranslator::lastChangeType()
{
    return lastChangeTypeIn(propertyState(), property(), metaObject());
}

bool TwoStateTranslator::flashing()
{
    return isFlashing(propertyState(), property(), metaObject());
}

bool TwoStateTranslator::editable()
{
    return isEditable(propertyState(), property(), metaObject());
}

void TwoStateTranslator::setFlashing(bool on)
{
    submitByteModification(SetFlashing, on ? 1 : 0);
}

void TwoStateTranslator::setEditable(bool on)
{
    submitByteModification(SetEditable, on ? 1 : 0);
}

void TwoStateTranslator::setShowSoft(bool on)
{
    submitByteModification(SetShowSoft, on ? 1 : 0);
}

float TwoStateTranslator::unnormalized()
{
    return value();
}

void TwoStateTranslator::setLearnedExpression(QString text)
{
    State m(SetLearnedExpression, LearnedExpressionSize);
    qel::payload::writeTextField(m.mutableData(), LearnedExpressionSize, text.toUtf8(), false);
    submitModification(m);
}

QString TwoStateTranslator::learnedExpression()
{
    const char* p = readablePayload();
    if (!p)
        return QString();
    return qel::payload::readTextField(p + LearnedExpression, LearnedExpressionSize);
}

// The modification carries no bytes, since the reset case reads none.
void TwoStateTranslator::resetNonValueRelated()
{
    submitModification(State(ResetNonValueRelated, 0));
}

// Looks the label up in the context "PropertyValue", while translatedEntries() uses the context
// "TwoStateTranslator" with "PropertyValue" as disambiguation, so the two consult separate
// translation entries.
QString TwoStateTranslator::translatedString()
{
    return QCoreApplication::translate("PropertyValue", string().toUtf8().constData());
}

int TwoStateTranslator::index()
{
    return state() ? 1 : 0;
}

// Any index other than 0, a negative one included, means on.
void TwoStateTranslator::setIndex(int index)
{
    setState(index != 0);
}

// Returns two items in each case, off before on, so index() is a valid subscript even when the
// state is unreadable and both texts are null.
QStringList TwoStateTranslator::entries()
{
    const State s = readableState();
    if (s.isEmpty())
        return {QString(), QString()};
    return {qel::payload::readTextField(s.data() + OffLabel, LabelSize),
            qel::payload::readTextField(s.data() + OnLabel, LabelSize)};
}

QStringList TwoStateTranslator::translatedEntries()
{
    QStringList list = entries();
    for (QString& label : list)
        label = QCoreApplication::translate("TwoStateTranslator", label.toUtf8().constData(), "PropertyValue");
    return list;
}
