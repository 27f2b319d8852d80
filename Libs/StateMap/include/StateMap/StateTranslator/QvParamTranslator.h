#pragma once
// One parameter of a DSP module (type 23) as the parameter bridge publishes
// it: normalised value, default value, display text and a step count. The
// bridge replaces the whole State whenever the engine changes the parameter.
//
// Payload, n + 20 bytes (n the UTF-8 length of the text):
//   0 float value   4 float defaultValue   8 int32 steps   12 int32 n
//   16 text, NUL   then 3 reserved bytes

#include "StateMap/Translator.h"

class QvParamTranslator : public Translator
{
    Q_OBJECT
    Q_PROPERTY(float value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(float defaultValue READ defaultValue WRITE setDefaultValue NOTIFY defaultValueChanged)
    Q_PROPERTY(QString string READ string WRITE setString NOTIFY stringChanged)
    Q_PROPERTY(bool editable READ editable NOTIFY editableChanged)
    Q_PROPERTY(int steps READ steps WRITE setSteps NOTIFY stepsChanged)
public:
    enum Layout : int { Value = 0, DefaultValue = 4, Steps = 8, TextLength = 12, Text = 16, MinimumSize = 20 };

    explicit QvParamTranslator(Property* property);
    QvParamTranslator();

    /// Type 23, size strlen(text) + 20, steps 0.
    static State createInitialState(float value, float defaultValue, const char* text);
    /// Value and default value x, empty text.
    static State createInitialState(float x);
    static bool isValidPayload(const char* data, int32_t size, QString* reason);

    /// Modifications do not change a parameter State.
    State modifyState(State current, const State& modification) override;
    bool canMerge(const State& a, const State& b) override;
    /// The display text.
    QString string() override;
    void onStateChanged() override;

    /// Clamped to 0..1 (NaN gives 0); submits only when the value differs.
    virtual void setValue(float x);
    virtual float value();
    virtual float defaultValue();
    /// Not clamped; submits only when it differs.
    virtual void setDefaultValue(float x);
    virtual const char* typeName();
    virtual bool editable();
    virtual void setEditable(bool);

    int steps();
    void setSteps(int n);
    /// A new State with the text; the step count goes back to 0.
    void setString(const QString& text);

signals:
    void valueChanged();
    void defaultValueChanged();
    void stringChanged();
    void editableChanged();
    void stepsChanged();

private:
    State readableState();
    template <class T>
    void setField(int offset, T v);
};
