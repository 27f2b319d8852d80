/*
 * Keeps two times, ToTime and FromTime, in a ping payload and works them out from clock readings.
 * ping() submits a modification that carries the current Clock in 4 bytes, and modifyState stores
 * the difference between Clock at that moment and the carried reading. onStateChanged completes a
 * negative FromTime by adding Clock, and does so before the signals go out, so that listeners read
 * the finished value.
 */
#include "StateMap/StateTranslator/PingTranslator.h"

#include "qelBase/ByteOrder.h"

#include <QDebug>

PingTranslator::PingTranslator(Property* property) : Translator(property) {}

State PingTranslator::createInitialState()
{
    return State(StateType::Ping, PayloadSize);
}

bool PingTranslator::isValidPayload(const char*, int32_t size, QString* reason)
{
    // Only a short payload is refused; extra bytes at the end pass.
    if (size >= PayloadSize)
        return true;
    if (reason)
        *reason = QStringLiteral("a ping payload has %1 bytes, not %2").arg(size).arg(int(PayloadSize));
    return false;
}

State PingTranslator::modifyState(State current, const State& modification)
{
    if (modification._type != Ping)
        return current.deepCopy();
    if (!canApply(current, {StateType::Ping}, modification))
        return current;
    State next = current.deepCopy();
    // The difference is taken in 64 bits and cut to 32 through unsigned, so it cannot overflow a
    // signed int. A carried reading of 4200 and a Clock of 5000 give 800.
    const int64_t answer = int64_t(Clock) - qel::le::load<int32_t>(modification.data());
    qel::le::store<int32_t>(next.mutableData() + ToTime, static_cast<int32_t>(static_cast<uint32_t>(answer)));
    qel::le::store<int32_t>(next.mutableData() + FromTime, 1);
    return next;
}

void PingTranslator::onStateChanged()
{
    const State s = propertyState();
    if (readable(s, {StateType::Ping})) {
        const int32_t from = qel::le::load<int32_t>(s.data() + FromTime);
        // A negative value still has to be counted: -5000 with a Clock of 5030 becomes 30. Once
        // the result is zero or more, a later call leaves it alone.
        if (from < 0) {
            qDebug() << "Calculating back time:" << from;
            qDebug() << "Curent Time:" << Clock;
            // Stored as a new buffer, without filters and without telling
            // anyone: the current bytes are shared with other holders.
            State next = s.deepCopy();
            const int64_t counted = int64_t(from) + Clock;
            qel::le::store<int32_t>(next.mutableData() + FromTime, static_cast<int32_t>(static_cast<uint32_t>(counted)));
            if (Property* p = property())
                p->assignState(next, false);
        }
    }
    emit timeChanged();
    emit stateChanged();
}

int PingTranslator::toTime()
{
    const State s = propertyState();
    return readable(s, {StateType::Ping}) ? qel::le::load<int32_t>(s.data() + ToTime) : 0;
}

int PingTranslator::fromTime()
{
    const State s = propertyState();
    return readable(s, {StateType::Ping}) ? qel::le::load<int32_t>(s.data() + FromTime) : 0;
}

void PingTranslator::ping()
{
    State m(Ping, 4);
    qel::le::store<int32_t>(m.mutableData(), Clock);
    submitModification(m);
}
