#pragma once
// A level of 0..1 kept in one byte (type 12), for level displays. QML only
// reads it; the controller interface can set it.
//
// Payload, 16 bytes: the controller header (only flashing is read), uint8
// level at 12 (value = level / 255), 3 reserved bytes.

#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/Translator.h"

class MeterTranslator : public Translator, public ExternalControllerTranslator
{
    Q_OBJECT
    Q_INTERFACES(ExternalControllerTranslator)
    Q_PROPERTY(float value READ value NOTIFY valueChanged)
public:
    ExternalControllerTranslator* controllerFace() override { return this; }
    enum Layout : int { Level = 12, PayloadSize = 16 };
    enum Modification : int32_t {
        SetLevel = 1028,    // 1: uint8 level
        SetFlashing = 1029, // 1
    };

    explicit MeterTranslator(Property* property);
    MeterTranslator();

    /// Type 12, 16 bytes: header {0, 0, 0, 1, 1, 0}, level 0.
    static State createInitialState();
    static bool isValidPayload(const char* data, int32_t size, QString* reason);

    State modifyState(State current, const State& modification) override;
    /// Emits valueChanged only.
    void onStateChanged() override;

    // ExternalControllerTranslator
    /// The level is value x 255 rounded half up, limited to 0..255.
    void setValue(float value, unsigned int mode, unsigned int changeType) override;
    float value() override;
    float defaultValue() override;
    void incValue(float diff, float limit, float lowLimit, bool roundRobin) override;
    void decValue(float diff, float limit, float highLimit, bool roundRobin) override;
    void setValueToDefault() override;
    void storeState() override;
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

private:
    State readableState();
};
