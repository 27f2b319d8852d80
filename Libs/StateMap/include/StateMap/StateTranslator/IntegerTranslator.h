#pragma once
// 32-bit integers kept inside a minimum and a maximum (type 9).
//
// Payload, 12 bytes: int32 value, int32 minimum, int32 maximum. An empty
// payload reads as 0. Setters clamp the value into the range; increments
// (modification 1012) do not.

#include "StateMap/Translator.h"

class IntegerTranslator : public Translator
{
    Q_OBJECT
    Q_PROPERTY(int value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(int minimum READ minimum NOTIFY valueChanged)
    Q_PROPERTY(int maximum READ maximum NOTIFY valueChanged)
public:
    enum Layout : int { Value = 0, Minimum = 4, Maximum = 8, PayloadSize = 12 };
    enum Modification : int32_t {
        Add = 1012, // 12: int32 delta, int32 0, int32 0
    };

    explicit IntegerTranslator(Property* property);
    IntegerTranslator();

    /// Type 9, 12 bytes, the value clamped into the range.
    static State createInitialState(int value, int minimum, int maximum);
    /// max(minimum, min(v, maximum)): the minimum wins when it exceeds the maximum.
    static int clamp(int v, int minimum, int maximum);

    /// 1012 adds its delta without clamping (wrapping at the int32 limits).
    State modifyState(State current, const State& modification) override;
    /// The value in decimal.
    QString string() override;
    void onStateChanged() override;

    int value();
    int minimum();
    int maximum();
    // Each submits a new State with the value clamped into the (new) range.
    void setValue(int v);
    void setMinimum(int m);
    void setMaximum(int m);
    void inc(int delta);
    void dec(int delta);

signals:
    void valueChanged();

private:
    int field(int offset);
    void setField(int offset, int v);
};
