/*
 * Keeps a control whose float is the latest step rather than a running total: an increment or
 * decrement replaces the stored number. Setters pack their arguments into a small modification and
 * submit it, and modifyState applies such a modification to a deep copy of the current payload.
 * Getters go through readableState, which hands out an empty State when the payload can't be read,
 * so that value() falls back to 0. The payload is a controller header plus one little-endian float
 * at Value.
 */
#include "StateMap/StateTranslator/DeltaActionTranslator.h"

#include "StateMap/StateTranslator/ControllerHeader.h"
#include "StateMap/StateTranslator/NumberFormat.h"

#include "qelBase/ByteOrder.h"

DeltaActionTranslator::DeltaActionTranslator(Property* property) : Translator(property) {}

DeltaActionTranslator::DeltaActionTranslator() : Translator() {}

State DeltaActionTranslator::createInitialState()
{
    State s(StateType::DeltaAction, PayloadSize);
    ControllerHeader::writeInitial(s.mutableData());
    qel::le::store<float>(s.mutableData() + Value, 0.0f);
    return s;
}

// The size must match exactly, so a longer payload is refused too. `reason` may be null when the
// caller wants only the verdict.
bool DeltaActionTranslator::isValidPayload(const char*, int32_t size, QString* reason)
{
    if (size == PayloadSize)
        return true;
    if (reason)
        *reason = QStringLiteral("a delta-action payload has %1 bytes, not %2").arg(size).arg(PayloadSize);
    return false;
}

State DeltaActionTranslator::modifyState(State current, const State& modification)
{
    const int32_t code = modification._type;
    // Codes outside this range get the current state back untouched; a code inside it without a
    // case below yields an equal copy.
    if (code < SetValue || code > ResetNonValueRelated)
        return current;
    // Has to precede the switch, which reads both payloads at fixed offsets and checks no size
    // itself.
    if (!canApply(current, {StateType::DeltaAction}, modification))
        return current;
    State next = current.deepCopy();
    char* p = next.mutableData();
    const char* m = modification.data();
    using namespace ControllerHeader;
    switch (code) {
    case SetValue:
        // Same layout as in setValue: change type at byte 0, mode at 4, value at 8.
        qel::le::store<float>(p + Value, qel::le::load<float>(m + 8));
        setLastChangeType(p, qel::le::load<int32_t>(m));
        setMode(p, qel::le::load<int32_t>(m + 4));
        break;
    case Increment:
    case Decrement: {
        const float step = qel::le::load<float>(m);
        // Replaces instead of adding: two increments of 0.1 leave 0.1, not 0.2.
        qel::le::store<float>(p + Value, step);
        // The sign decides, not the code: incValue(-0.1) is recorded as a Decrement, and so is a
        // step of 0.
        setLastChangeType(p, step > 0.0f ? ChangeType::Increment : ChangeType::Decrement);
        setMode(p, 0);
        break;
    }
    case SetFlashing:
        p[Flashing] = m[0];
        setLastChangeType(p, ChangeType::Flashing);
        break;
    case SetEditable:
        p[Editable] = m[0];
        setLastChangeType(p, ChangeType::Editable);
        break;
    case SetShowSoft:
        p[ShowSoft] = m[0];
        setLastChangeType(p, ChangeType::ShowSoft);
        break;
    case Restore:
        // This payload is given no stored value to go back to, so restoring means 0.
        qel::le::store<float>(p + Value, 0.0f);
        setLastChangeType(p, ChangeType::Set);
        setMode(p, 0);
        break;
    case ForceCatch:
    case ResetNonValueRelated:
        // Only the reset makes the control editable again; everything after this is common to both
        // codes.
        if (code == ResetNonValueRelated)
            setFlag(p, Editable, true);
        setFlag(p, Caught, true);
        setFlag(p, ShowSoft, false);
        setMode(p, 0);
        setLastChangeType(p, ChangeType::ShowSoft);
        break;
    }
    return next;
}

State DeltaActionTranslator::readableState()
{
    State s = propertyState();
    return readable(s, {StateType::DeltaAction}) ? s : State();
}

QString DeltaActionTranslator::string()
{
    checkState(propertyState(), StateType::DeltaAction);
    return qel::format::printfDouble("%g", value());
}

void DeltaActionTranslator::resetNonValueRelated()
{
    // Size 0, because the code alone tells modifyState what to do; its branch reads no
    // modification bytes.
    submitModification(State(ResetNonValueRelated, 0));
}

void DeltaActionTranslator::onStateChanged()
{
    // Nothing is compared with the previous state, so the four signals go out whichever field
    // changed.
    emit valueChanged();
    emit stringChanged();
    emit flashChanged();
    emit stateChanged();
}

void DeltaActionTranslator::setValue(float value, unsigned int mode, unsigned int changeType)
{
    State m(SetValue, 12);
    qel::le::store<int32_t>(m.mutableData(), static_cast<int32_t>(changeType));
    qel::le::store<int32_t>(m.mutableData() + 4, static_cast<int32_t>(mode));
    qel::le::store<float>(m.mutableData() + 8, value);
    submitModification(m);
}

float DeltaActionTranslator::value()
{
    const State s = readableState();
    return s.isEmpty() ? 0.0f : qel::le::load<float>(s.data() + Value);
}

float DeltaActionTranslator::defaultValue()
{
    return 0.0f;
}

void DeltaActionTranslator::submitStep(int32_t code, float step, float limit)
{
    State m(code, 8);
    qel::le::store<float>(m.mutableData(), step);
    qel::le::store<float>(m.mutableData() + 4, limit);
    submitModification(m);
}

void DeltaActionTranslator::incValue(float diff, float limit, float, bool)
{
    submitStep(Increment, diff, limit);
}

void DeltaActionTranslator::decValue(float diff, float limit, float, bool)
{
    // Negated here because modifyState stores the step as it arrives: decValue(0.1) leaves -0.1 in
    // the payload.
    submitStep(Decrement, -diff, limit);
}

void DeltaActionTranslator::setValueToDefault()
{
    setValue(0.0f, 0, ChangeType::Default);
}

void DeltaActionTranslator::storeState() {}

void DeltaActionTranslator::restoreState()
{
    submitModification(State(Restore, 0));
}

void DeltaActionTranslator::forceCatch() {}

const char* DeltaActionTranslator::valueKind()
{
    return "ContinuousValue";
}

QString DeltaActionTranslator::text()
{
    return string();
}

int DeltaActionTranslator::lastChangeType()
{
    return ControllerHeader::lastChangeType(readableState());
}

bool DeltaActionTranslator::flashing()
{
    return ControllerHeader::flag(readableState(), ControllerHeader::Flashing);
}

bool DeltaActionTranslator::editable()
{
    return ControllerHeader::flag(readableState(), ControllerHeader::Editable);
}

void DeltaActionTranslator::setFlashing(bool on)
{
    submitByteModification(SetFlashing, on ? 1 : 0);
}

void DeltaActionTranslator::setEditable(bool on)
{
    submitByteModification(SetEditable, on ? 1 : 0);
}

void DeltaActionTranslator::setShowSoft(bool on)
{
    submitByteModification(SetShowSoft, on ? 1 : 0);
}

float DeltaActionTranslator::unnormalized()
{
    return value();
}
