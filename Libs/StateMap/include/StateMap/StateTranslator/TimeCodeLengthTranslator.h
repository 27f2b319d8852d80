#pragma once
// Musical lengths (type 21): the time-code payload, shown zero-based
// ("0| 0| 005").

#include "StateMap/StateTranslator/TimeCodeTranslator.h"

class TimeCodeLengthTranslator : public TimeCodeTranslator
{
    Q_OBJECT
public:
    explicit TimeCodeLengthTranslator(Property* property);
    TimeCodeLengthTranslator();

    /// Type 21 with the fields of `t` as they are.
    static State createInitialState(const TimeCode& t);
    /// Type 21 with the normalised TimeCode(bar, beat, tick).
    static State createInitialState(int bar, int beat, int tick);

    QString timeString() override;
    QString beatString() override;
    QString barString() override;
};
