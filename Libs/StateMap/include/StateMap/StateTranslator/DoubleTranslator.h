#pragma once
// Double-precision numbers (type 13), such as clip positions.
// Payload: 8 bytes, IEEE-754 binary64, little-endian; an empty payload reads 0.

#include "StateMap/Translator.h"

class DoubleTranslator : public Translator
{
    Q_OBJECT
    Q_PROPERTY(double value READ value WRITE setValue NOTIFY valueChanged)
public:
    enum Layout : int { PayloadSize = 8 };

    explicit DoubleTranslator(Property* property);
    DoubleTranslator();

    static State createInitialState(double value);

    /// The number a Double State holds: 0 for an empty payload and for a
    /// malformed one (reported, naming `property`, which may be null). The
    /// reader for callers that have the State but no translator; value()
    /// reads through it.
    static double valueIn(const State& state, const Property* property);

    void onStateChanged() override;
    double value();
    /// Submits a new 8-byte State, also when the value is unchanged.
    void setValue(double value);

signals:
    void valueChanged();
};
