/*
 * Stores a position as three int32 fields, bar, beat and tick, where bar and beat count from 0 but
 * are displayed from 1. The TimeCode constructor carries excess ticks into beats and excess beats
 * into bars, payloadOf() writes the fields, and timeCode() reads them back for the text getters
 * without normalising them again. Lengths share the payload and differ in the state type.
 */
#include "StateMap/StateTranslator/TimeCodeTranslator.h"

#include "qelBase/ByteOrder.h"

namespace {

// Wider arithmetic: field values come from payloads and may sit at the ends
// of the int32 range.
int32_t narrow(int64_t v)
{
    // Keeps the low 32 bits, so a sum past the range wraps: INT32_MAX + 1 becomes INT32_MIN.
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

QString decimal(int64_t v)
{
    return QString::number(static_cast<qlonglong>(v));
}

} // namespace

// Ticks are carried before beats, since their carry may complete a bar. Division truncates toward
// zero, so a small negative tick stays negative and borrows no beat.
TimeCode::TimeCode(int32_t bar_, int32_t beat_, int32_t tick_)
{
    const int64_t beats = int64_t(beat_) + tick_ / TicksPerBeat;
    tick = tick_ % TicksPerBeat;
    const int32_t beat32 = narrow(beats);
    bar = narrow(int64_t(bar_) + beat32 / BeatsPerBar);
    beat = beat32 % BeatsPerBar;
}

TimeCodeTranslator::TimeCodeTranslator(Property* property) : Translator(property) {}

TimeCodeTranslator::TimeCodeTranslator() : Translator() {}

State TimeCodeTranslator::payloadOf(int32_t type, const TimeCode& t)
{
    State s(type, PayloadSize);
    char* p = s.mutableData();
    qel::le::store<int32_t>(p + Bar, t.bar);
    qel::le::store<int32_t>(p + Beat, t.beat);
    qel::le::store<int32_t>(p + Tick, t.tick);
    return s;
}

State TimeCodeTranslator::createInitialState(const TimeCode& t)
{
    return payloadOf(StateType::TimeCode, t);
}

State TimeCodeTranslator::createInitialState(int bar, int beat, int tick)
{
    return createInitialState(TimeCode(bar, beat, tick));
}

// Longer payloads pass too; bytes beyond the three fields are ignored.
bool TimeCodeTranslator::isValidPayload(const char*, int32_t size, QString* reason)
{
    if (size >= PayloadSize)
        return true;
    if (reason)
        *reason = QStringLiteral("a time-code payload has %1 bytes, not %2").arg(size).arg(int(PayloadSize));
    return false;
}

void TimeCodeTranslator::onStateChanged()
{
    emit timeChanged();
    emit stateChanged();
}

// A length stays a length; any other current type, even that of an unset state, becomes TimeCode.
void TimeCodeTranslator::setTimeCode(const TimeCode& t)
{
    // A fresh State rather than a write into the current bytes: those are
    // shared with every other holder, and a filter may still refuse the change.
    const int32_t current = propertyState()._type;
    submitState(payloadOf(current == StateType::TimeCodeLength ? StateType::TimeCodeLength
                                                               : StateType::TimeCode,
                          t));
}

TimeCode TimeCodeTranslator::timeCode()
{
    const State s = propertyState();
    TimeCode t;
    if (!readable(s, {StateType::TimeCode, StateType::TimeCodeLength}))
        return t;
    t.bar = qel::le::load<int32_t>(s.data() + Bar);
    t.beat = qel::le::load<int32_t>(s.data() + Beat);
    t.tick = qel::le::load<int32_t>(s.data() + Tick);
    return t;
}

QString TimeCodeTranslator::tickString()
{
    return decimal(timeCode().tick).rightJustified(3, QLatin1Char('0'));
}

// The 1 is added in 64 bits, so a bar of INT32_MAX prints as 2147483648 instead of overflowing.
QString TimeCodeTranslator::timeString()
{
    const TimeCode t = timeCode();
    return QStringLiteral("%1| %2| %3").arg(decimal(int64_t(t.bar) + 1), decimal(int64_t(t.beat) + 1), tickString());
}

QString TimeCodeTranslator::beatString()
{
    return decimal(int64_t(timeCode().beat) + 1);
}

QString TimeCodeTranslator::barString()
{
    return decimal(int64_t(timeCode().bar) + 1);
}
