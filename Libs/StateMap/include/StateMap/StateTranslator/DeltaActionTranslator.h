#pragma once
// A relative control such as an endless encoder (type 6): it reports signed
// steps instead of keeping a position. Each step replaces the value.
//
// Payload, 16 bytes: controller header (12), float32 value at 12.

#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/Translator.h"

class DeltaActionTranslator : public Translator, public ExternalControllerTranslator
{
    Q_OBJECT
    Q_INTERFACES(ExternalControllerTranslator)
    Q_PROPERTY(float value READ value WRITE setValueFromQml NOTIFY valueChanged)
    Q_PROPERTY(QString string READ string WRITE ignoreString NOTIFY stringChanged)
public:
    ExternalControllerTranslator* controllerFace() override { return this; }
    enum Layout : int { Value = 12, PayloadSize = 16 };
    enum Modification : int32_t {
        SetValue = 1019,             // 12: int32 changeType, int32 mode, float32 value
        Increment = 1020,            // 8: float32 step, float32 limit (ignored)
        Decrement = 1021,            // 8: as Increment; the sender negates the step
        SetFlashing = 1022,          // 1
        SetEditable = 1023,          // 1
        SetShowSoft = 1024,          // 1
        Restore = 1025,              // 0
        ForceCatch = 1026,           // 0 (no operation sends it)
        ResetNonValueRelated = 1027, // 0
    };

    explicit DeltaActionTranslator(Property* property);
    DeltaActionTranslator();

    /// Type 6, 16 bytes: header {0, 0, 0, 1, 1, 0}, value 0.
    static State createInitialState();
    static bool isValidPayload(const char* data, int32_t size, QString* reason);

    State modifyState(State current, const State& modification) override;
    /// The value with 6 significant digits in general form ("0.5", "-1", "1e-07").
    QString string() override;
    void resetNonValueRelated() override;
    void onStateChanged() override;

    // ExternalControllerTranslator
    /// Not clamped.
    void setValue(float value, unsigned int mode, unsigned int changeType) override;
    float value() override;
    float defaultValue() override;
    void incValue(float diff, float limit, float lowLimit, bool roundRobin) override;
    void decValue(float diff, float limit, float highLimit, bool roundRobin) override;
    void setValueToDefault() override;
    void storeState() override;
    /// Clears the value to 0.
    void restoreState() override;
    void forceCatch() override;
    const char* valueKind() override;
    QString text() override;
    int lastChangeType() override;
    bool flashing() override;
    void setFlashing(bool on) override;
    bool editable() override;
    void setEditable(bool on) override;
    void setShowSoft(bool on) override;
    float unnormalized() override;

signals:
    void valueChanged();
    void stringChanged();
    void flashChanged();

private:
    void setValueFromQml(float v) { setValue(v, 0, 0); }
    void ignoreString(const QString&) {}
    State readableState();
    void submitStep(int32_t code, float step, float limit);
};
