#pragma once
// Musical positions (type 20) shown one-based as "bar| beat| tick" (the start
// is "1| 1| 000"). TimeCodeLengthTranslator shows lengths zero-based.
//
// Payload, 12 bytes: int32 bar, int32 beat, int32 tick, as stored (not
// normalised).

#include "StateMap/Translator.h"

#include <cstdint>

/// A musical position or length: 960 ticks make a beat and 4 beats a bar.
struct TimeCode
{
    enum : int32_t { TicksPerBeat = 960, BeatsPerBar = 4 };

    TimeCode() = default;
    /// Normalised: whole beats move out of the ticks and whole bars out of the
    /// beats, by truncating division (remainders keep the dividend's sign).
    TimeCode(int32_t bar, int32_t beat, int32_t tick);

    int32_t bar = 0;
    int32_t beat = 0;
    int32_t tick = 0;
};

class TimeCodeTranslator : public Translator
{
    Q_OBJECT
    Q_PROPERTY(QString string READ timeString NOTIFY timeChanged)
    Q_PROPERTY(QString tick READ tickString NOTIFY timeChanged)
    Q_PROPERTY(QString beat READ beatString NOTIFY timeChanged)
    Q_PROPERTY(QString bar READ barString NOTIFY timeChanged)
public:
    enum Layout : int { Bar = 0, Beat = 4, Tick = 8, PayloadSize = 12 };

    explicit TimeCodeTranslator(Property* property);
    TimeCodeTranslator();

    /// Type 20 with the fields of `t` as they are.
    static State createInitialState(const TimeCode& t);
    /// Type 20 with the normalised TimeCode(bar, beat, tick).
    static State createInitialState(int bar, int beat, int tick);
    static bool isValidPayload(const char* data, int32_t size, QString* reason);

    /// Emits timeChanged, then stateChanged.
    void onStateChanged() override;
    /// Submits a fresh State of the current type with the fields of `t`.
    virtual void setTimeCode(const TimeCode& t);
    /// "%1| %2| %3": bar + 1, beat + 1 and the tick text.
    virtual QString timeString();
    virtual QString beatString();
    virtual QString barString();

    TimeCode timeCode();
    /// The tick padded on the left with "0" to at least three characters.
    QString tickString();

signals:
    /// Part of the QML face shared with the clock display; never emitted here.
    void flashingChanged();
    void timeChanged();

protected:
    static State payloadOf(int32_t type, const TimeCode& t);
};
