/*
 * Presents the bar, beat and tick payload of TimeCodeTranslator as a length with a state type of
 * its own: the numbers appear as stored, where the base class adds 1 to bar and beat.
 */
#include "StateMap/StateTranslator/TimeCodeLengthTranslator.h"

TimeCodeLengthTranslator::TimeCodeLengthTranslator(Property* property) : TimeCodeTranslator(property) {}

TimeCodeLengthTranslator::TimeCodeLengthTranslator() : TimeCodeTranslator() {}

State TimeCodeLengthTranslator::createInitialState(const TimeCode& t)
{
    return payloadOf(StateType::TimeCodeLength, t);
}

State TimeCodeLengthTranslator::createInitialState(int bar, int beat, int tick)
{
    return createInitialState(TimeCode(bar, beat, tick));
}

// A stored beat of 2 and tick of 5 read "0| 2| 005".
QString TimeCodeLengthTranslator::timeString()
{
    const TimeCode t = timeCode();
    return QStringLiteral("%1| %2| %3").arg(QString::number(t.bar), QString::number(t.beat), tickString());
}

QString TimeCodeLengthTranslator::beatString()
{
    return QString::number(timeCode().beat);
}

QString TimeCodeLengthTranslator::barString()
{
    return QString::number(timeCode().bar);
}
