/*
 * Shows a level that is kept as one byte and exposed as a float from 0 to 1. The level and the
 * flashing flag are the only things that can be changed; both travel as one-byte modifications,
 * which modifyState writes into a deep copy of the payload. The remaining controller operations do
 * nothing or return constants.
 */
#include "StateMap/StateTranslator/MeterTranslator.h"

#include "StateMap/StateTranslator/ControllerHeader.h"

#include <cmath>

MeterTranslator::MeterTranslator(Property* property) : Translator(property) {}

MeterTranslator::MeterTranslator() : Translator() {}

State MeterTranslator::createInitialState()
{
    State s(StateType::Meter, PayloadSize);
    ControllerHeader::writeInitial(s.mutableData());
    return s;
}

bool MeterTranslator::isValidPayload(const char*, int32_t size, QString* reason)
{
    if (size == PayloadSize)
        return true;
    if (reason)
        *reason = QStringLiteral("a meter payload has %1 bytes, not %2").arg(size).arg(PayloadSize);
    return false;
}

State MeterTranslator::modifyState(State current, const State& modification)
{
    const int32_t code = modification._type;
    // Every other code leaves the state as it is, so the line that writes has just two possible
    // targets.
    if (code != SetLevel && code != SetFlashing)
        return current;
    if (!canApply(current, {StateType::Meter}, modification))
        return current;
    State next = current.deepCopy();
    next.mutableData()[code == SetLevel ? int(Level) : int(ControllerHeader::Flashing)] = modification.data()[0];
    return next;
}

void MeterTranslator::onStateChanged()
{
    // Also emitted when only the flashing byte changed, as the states are not compared.
    emit valueChanged();
}

State MeterTranslator::readableState()
{
    State s = propertyState();
    return readable(s, {StateType::Meter}) ? s : State();
}

void MeterTranslator::setValue(float value, unsigned int, unsigned int)
{
    // Rounded half up; values outside 0..1 (and NaN, as 0) are limited
    // rather than wrapped into the byte.
    const float scaled = std::floor(value * 255.0f + 0.5f);
    const uint8_t level = scaled >= 255.0f ? 255 : scaled >= 0.0f ? static_cast<uint8_t>(scaled) : 0;
    submitByteModification(SetLevel, level);
}

float MeterTranslator::value()
{
    const State s = readableState();
    if (s.isEmpty())
        return 0.0f;
    // Without the cast a platform with signed char would read levels above 127 as negative, 200 as
    // -56 for instance.
    return static_cast<uint8_t>(s.data()[Level]) * (1.0f / 255.0f);
}

float MeterTranslator::defaultValue()
{
    return 0.0f;
}

void MeterTranslator::incValue(float, float, float, bool) {}

void MeterTranslator::decValue(float, float, float, bool) {}

void MeterTranslator::setValueToDefault()
{
    submitByteModification(SetLevel, 0);
}

void MeterTranslator::storeState() {}

void MeterTranslator::restoreState() {}

void MeterTranslator::forceCatch() {}

const char* MeterTranslator::valueKind()
{
    return "Meter";
}

QString MeterTranslator::text()
{
    return QString();
}

int MeterTranslator::lastChangeType()
{
    return 0;
}

bool MeterTranslator::flashing()
{
    return ControllerHeader::flag(readableState(), ControllerHeader::Flashing);
}

void MeterTranslator::setFlashing(bool on)
{
    submitByteModification(SetFlashing, on ? 1 : 0);
}

bool MeterTranslator::editable()
{
    return true;
}

void MeterTranslator::setEditable(bool) {}

void MeterTranslator::setShowSoft(bool) {}

float MeterTranslator::unnormalized()
{
    return value();
}
