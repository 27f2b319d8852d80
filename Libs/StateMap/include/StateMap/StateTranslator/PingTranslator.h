#pragma once
// Pings (type 8): a ping travels through the state map as modification 1102
// carrying the sender's clock reading, and applying it writes the answer into
// the payload.
//
// Payload, 8 bytes: int32 toTime (result of the last ping), int32 fromTime (1
// after a ping was applied; a negative value counts down by one per change).
// The clock reading is the constant -1 throughout.

#include "StateMap/Translator.h"

class PingTranslator : public Translator
{
    Q_OBJECT
    Q_PROPERTY(int toTime READ toTime NOTIFY timeChanged)
    Q_PROPERTY(int fromTime READ fromTime NOTIFY timeChanged)
public:
    enum Layout : int { ToTime = 0, FromTime = 4, PayloadSize = 8 };
    enum Modification : int32_t { Ping = 1102 }; // 4: int32 clock reading
    /// The reading the ping uses wherever it needs the time.
    static constexpr int32_t Clock = -1;

    explicit PingTranslator(Property* property);

    /// Type 8, both fields 0.
    static State createInitialState();
    static bool isValidPayload(const char* data, int32_t size, QString* reason);

    /// A copy of `current`; for 1102, toTime = clock - reading and fromTime = 1.
    State modifyState(State current, const State& modification) override;
    /// Counts a negative fromTime down (stored without notifying anyone), then
    /// emits timeChanged and stateChanged.
    void onStateChanged() override;

    int toTime();
    int fromTime();
    Q_INVOKABLE void ping();

signals:
    void timeChanged();
};
