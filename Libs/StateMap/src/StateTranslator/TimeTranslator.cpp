/*
 * Holds a time as four unsigned byte fields plus a shown and a flashing flag. Each setter submits
 * one modification, which modifyState() applies to a deep copy; the getters check the payload
 * first and answer 0, false or an empty text when it cannot be read. Setting a time also shows it,
 * while hiding it keeps the fields.
 */
#include "StateMap/StateTranslator/TimeTranslator.h"

#include <QStringList>
#include <algorithm>

TimeTranslator::TimeTranslator(Property* property) : Translator(property) {}

TimeTranslator::TimeTranslator() : Translator() {}

// The argument has no effect. The fresh payload is zeroed, so the time starts hidden and getText()
// stays empty until setTime() or setTimeShown() is applied.
State TimeTranslator::createInitialState(bool)
{
    return State(StateType::Time, PayloadSize);
}

bool TimeTranslator::isValidPayload(const char*, int32_t size, QString* reason)
{
    if (size >= PayloadSize)
        return true;
    if (reason)
        *reason = QStringLiteral("a time payload has %1 bytes, not %2").arg(size).arg(int(PayloadSize));
    return false;
}

State TimeTranslator::modifyState(State current, const State& modification)
{
    const int32_t code = modification._type;
    if (code < SetTime || code > SetShown || !canApply(current, {StateType::Time}, modification))
        return current;
    State next = current.deepCopy();
    char* p = next.mutableData();
    const char* m = modification.data();
    switch (code) {
    case SetTime:
        std::copy(m, m + 4, p + Fields);
        p[Shown] = 1;
        break;
    case SetFlashing:
        p[Flashing] = m[0];
        break;
    case SetShown:
        p[Shown] = m[0];
        break;
    }
    return next;
}

void TimeTranslator::onStateChanged()
{
    emit timeChanged();
    emit flashingChanged();
    emit stateChanged();
}

// Fills *out even when it returns false, so the result has to be tested before the bytes are read.
bool TimeTranslator::currentTime(State* out)
{
    *out = propertyState();
    checkState(*out, StateType::Time);
    return readable(*out, {StateType::Time});
}

bool TimeTranslator::isTimeShown()
{
    const State s = propertyState();
    return readable(s, {StateType::Time}) && s.data()[Shown] != 0;
}

void TimeTranslator::setTimeShown(bool shown)
{
    State m(SetShown, 1);
    m.mutableData()[0] = shown ? 1 : 0;
    submitModification(m);
}

void TimeTranslator::getTime(int* f1, int* f2, int* f3, int* f4)
{
    State s;
    const bool ok = currentTime(&s);
    // Without the unsigned cast a byte of 200 would read as -56 where char is signed.
    const auto field = [&](int i) { return ok ? int(static_cast<unsigned char>(s.data()[Fields + i])) : 0; };
    *f1 = field(0);
    *f2 = field(1);
    *f3 = field(2);
    *f4 = field(3);
}

// Keeps the low 8 bits of each field: 256 becomes 0 and -1 becomes 255.
void TimeTranslator::setTime(int f1, int f2, int f3, int f4)
{
    State m(SetTime, 4);
    char* p = m.mutableData();
    p[0] = static_cast<char>(f1 & 0xFF);
    p[1] = static_cast<char>(f2 & 0xFF);
    p[2] = static_cast<char>(f3 & 0xFF);
    p[3] = static_cast<char>(f4 & 0xFF);
    submitModification(m);
}

bool TimeTranslator::flashing()
{
    State s;
    return currentTime(&s) && s.data()[Flashing] != 0;
}

void TimeTranslator::setFlashing(bool on)
{
    State m(SetFlashing, 1);
    m.mutableData()[0] = on ? 1 : 0;
    submitModification(m);
}

QString TimeTranslator::getText()
{
    State s;
    if (!currentTime(&s) || s.data()[Shown] == 0)
        return QString();
    QStringList fields;
    for (int i = 0; i < 4; ++i)
        fields << QString::number(static_cast<unsigned char>(s.data()[Fields + i])).rightJustified(2, QLatin1Char('0'));
    return fields.join(QLatin1Char(':'));
}

// Eight characters cover the first three fields, "01:02:03" of "01:02:03:04", as long as each has
// two digits; values from 100 up take three.
QString TimeTranslator::shortText()
{
    return getText().left(8);
}
