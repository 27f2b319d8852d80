#pragma once
// A normalised float (type 10) whose mapping is two straight lines joined at
// a centre value shown at x = 0.5: minimum..center over 0..0.5 and
// center..maximum over 0.5..1.
//
// Payload, 80 bytes: the normalised-float payload with curve 0, then float
// center at 76.

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"

class BiLinearTranslator : public NormalizedFloatTranslator
{
    Q_OBJECT
public:
    enum Layout : int { Center = 76, PayloadSize = 80 };

    explicit BiLinearTranslator(Property* property);
    BiLinearTranslator();

    static State createInitialState(float value, float defaultValue, float minimum, float center, float maximum,
                                    float step, const char format[]);
    static void resetNonValueRelated(State& state);
    static bool isValidPayload(const char* data, int32_t size, QString* reason);

    /// No step snapping in this mapping.
    float unnormalize(const State& s, float x) override;
    float normalize(const State& s, float u) override;

protected:
    int32_t payloadSize() const override { return PayloadSize; }
};
