/*
 * Keeps an integer together with its limits in one payload of three little-endian int32 fields.
 * The absolute setters share setField, which edits a private copy and pulls the value back into
 * the limits before submitting it. Relative changes travel as an Add modification instead, which
 * modifyState applies to whatever state is current then, without clamping.
 */
#include "StateMap/StateTranslator/IntegerTranslator.h"

#include "qelBase/ByteOrder.h"

#include <algorithm>
#include <climits>

IntegerTranslator::IntegerTranslator(Property* property) : Translator(property) {}

IntegerTranslator::IntegerTranslator() : Translator() {}

int IntegerTranslator::clamp(int v, int minimum, int maximum)
{
    // The minimum is applied last and therefore wins when the limits are crossed: clamp(5, 10, 3)
    // gives 10.
    return std::max(minimum, std::min(v, maximum));
}

State IntegerTranslator::createInitialState(int value, int minimum, int maximum)
{
    State s(StateType::Integer, PayloadSize);
    qel::le::store<int32_t>(s.mutableData() + Value, clamp(value, minimum, maximum));
    qel::le::store<int32_t>(s.mutableData() + Minimum, minimum);
    qel::le::store<int32_t>(s.mutableData() + Maximum, maximum);
    return s;
}

State IntegerTranslator::modifyState(State current, const State& modification)
{
    if (modification._type != Add)
        return current;
    // An empty payload holds no value to add to, so the modification leaves it as it is.
    if (current._size == 0 || !canApply(current, {StateType::Integer}, modification))
        return current;
    State next = current.deepCopy();
    // Unclamped, as increments are; unsigned so that the int32 limits wrap
    // instead of overflowing.
    const uint32_t sum = static_cast<uint32_t>(qel::le::load<int32_t>(next.data() + Value)) +
                         static_cast<uint32_t>(qel::le::load<int32_t>(modification.data()));
    qel::le::store<int32_t>(next.mutableData() + Value, static_cast<int32_t>(sum));
    return next;
}

QString IntegerTranslator::string()
{
    return QString::number(value());
}

void IntegerTranslator::onStateChanged()
{
    emit valueChanged();
    emit stateChanged();
}

int IntegerTranslator::field(int offset)
{
    const State s = propertyState();
    checkState(s, StateType::Integer);
    if (s._size == 0 || !readable(s, {StateType::Integer}))
        return 0;
    return qel::le::load<int32_t>(s.data() + offset);
}

int IntegerTranslator::value()
{
    return field(Value);
}

int IntegerTranslator::minimum()
{
    return field(Minimum);
}

int IntegerTranslator::maximum()
{
    return field(Maximum);
}

void IntegerTranslator::setField(int offset, int v)
{
    const State s = propertyState();
    checkState(s, StateType::Integer);
    State next;
    if (s._size == 0)
        next = createInitialState(0, INT_MIN, INT_MAX); // an empty payload stands for the full range
    else if (readable(s, {StateType::Integer}))
        next = s.deepCopy(); // never the shared bytes: a filter may still refuse
    else
        return;
    char* p = next.mutableData();
    qel::le::store<int32_t>(p + offset, v);
    // Runs after any field was written, so moving a limit can move the value: with value 5 in
    // 0..10, setMinimum(7) submits value 7 as well.
    qel::le::store<int32_t>(p + Value, clamp(qel::le::load<int32_t>(p + Value), qel::le::load<int32_t>(p + Minimum),
                                             qel::le::load<int32_t>(p + Maximum)));
    submitState(next);
}

void IntegerTranslator::setValue(int v)
{
    setField(Value, v);
}

void IntegerTranslator::setMinimum(int m)
{
    setField(Minimum, m);
}

void IntegerTranslator::setMaximum(int m)
{
    setField(Maximum, m);
}

void IntegerTranslator::inc(int delta)
{
    State m(Add, 12);
    qel::le::store<int32_t>(m.mutableData(), delta);
    submitModification(m);
}

void IntegerTranslator::dec(int delta)
{
    // Negated in unsigned arithmetic, since -INT_MIN would overflow an int. dec(3) adds -3, and
    // dec(INT_MIN) adds INT_MIN, which gives the same wrapped sum as subtracting it.
    inc(static_cast<int32_t>(0u - static_cast<uint32_t>(delta)));
}
