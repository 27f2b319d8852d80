#pragma once
// On/off switches (type 1) with a label for each state; the action
// translators (types 2 and 3) share the payload and the behaviour.
//
// Payload, 144 bytes:
//   0 controller header (12)   12 uint8 value   13 uint8 defaultValue
//   14 uint8 storedValue   15 char[32] offLabel   47 char[32] onLabel
//   79 char[64] learnedExpression (NUL-padded; no NUL when all 64 are used)
//   143 uint8 reserved

#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/Translator.h"

#include <QStringList>

class TwoStateTranslator : public Translator, public ExternalControllerTranslator
{
    Q_OBJECT
    Q_INTERFACES(ExternalControllerTranslator)
    Q_PROPERTY(QString string READ string NOTIFY valueChanged)
    Q_PROPERTY(QString translatedString READ translatedString NOTIFY valueChanged)
    Q_PROPERTY(float value READ value WRITE setValueFromQml NOTIFY valueChanged)
    Q_PROPERTY(bool state READ state WRITE setState NOTIFY toggled)
    Q_PROPERTY(bool flashing READ flashing WRITE setFlashing NOTIFY flashChanged)
    Q_PROPERTY(bool editable READ editable NOTIFY editableChanged)
    Q_PROPERTY(int index READ index WRITE setIndex NOTIFY valueChanged)
    Q_PROPERTY(int numEntries READ numEntries NOTIFY stringChanged)
    Q_PROPERTY(QStringList entries READ entries NOTIFY stringChanged)
    Q_PROPERTY(QStringList translatedEntries READ translatedEntries NOTIFY stringChanged)
    Q_PROPERTY(QString learnedExpression READ learnedExpression NOTIFY valueChanged)
public:
    ExternalControllerTranslator* controllerFace() override { return this; }
    enum Layout : int {
        Value = 12,
        DefaultValue = 13,
        StoredValue = 14,
        OffLabel = 15,
        OnLabel = 47,
        LabelSize = 32,
        LearnedExpression = 79,
        LearnedExpressionSize = 64,
        PayloadSize = 144,
    };
    /// Modification codes of the family; sizes in the comments.
    enum Modification : int32_t {
        SetValue = 1013,             // 6: int32 changeType, uint8 mode, uint8 value
        SetShowSoft = 1014,          // 1
        SetFlashing = 1015,          // 1
        ResetNonValueRelated = 1016, // 0
        SetEditable = 1017,          // 1
        SetLearnedExpression = 1018, // 64: the field's bytes
    };

    explicit TwoStateTranslator(Property* property);
    TwoStateTranslator();

    /// Type 1, 144 bytes. A label longer than 31 bytes of UTF-8 is cut at a
    /// character boundary; null reads as empty.
    static State createInitialState(bool value, bool defaultValue, const char* offLabel, const char* onLabel);
    /// True for a well-formed two-state payload (size and label NULs).
    static bool isValidPayload(const char* data, int32_t size, QString* reason);

    // Readers of a State of the family (types 1 to 3) for callers that have
    // the State but no translator; the members read through them. A
    // malformed payload reads as off/0 and is reported naming `property`
    // (may be null) and `reader`, by default the class of the State's type.
    /// The payload when readable, else null; valid while `state` is.
    static const char* payloadIn(const State& state, const Property* property, const QMetaObject* reader = nullptr);
    static bool isOn(const State& state, const Property* property, const QMetaObject* reader = nullptr);
    static bool isEditable(const State& state, const Property* property, const QMetaObject* reader = nullptr);
    static bool isFlashing(const State& state, const Property* property, const QMetaObject* reader = nullptr);
    static int lastChangeTypeIn(const State& state, const Property* property, const QMetaObject* reader = nullptr);

    State modifyState(State current, const State& modification) override;
    bool canMerge(const State& a, const State& b) override;
    QString string() override;
    void onStateChanged() override;

    virtual void setState(bool on);
    virtual bool state();

    // ExternalControllerTranslator
    void setValue(float value, unsigned int mode, unsigned int changeType) override;
    float value() override;
    float defaultValue() override;
    void setValueToDefault() override;
    /// Remembers the value in storedValue (a new State is submitted).
    void storeState() override;
    /// Puts storedValue back (a new State is submitted).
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
    /// Stored as up to 64 bytes of UTF-8, cut at a character boundary.
    void setLearnedExpression(QString text) override;
    QString learnedExpression() override;

    QString translatedString();
    int index();
    void setIndex(int index);
    int numEntries() const { return 2; }
    QStringList entries();
    QStringList translatedEntries();

public slots:
    void incValue(float diff, float limit, float lowLimit, bool roundRobin) override;
    void incValue(float diff, float limit, float lowLimit);
    void incValue(float diff, float limit);
    void decValue(float diff, float limit, float highLimit, bool roundRobin) override;
    void decValue(float diff, float limit, float highLimit);
    void decValue(float diff, float limit);
    void resetNonValueRelated() override;

signals:
    void valueChanged();
    void toggled();
    void flashChanged();
    void stringChanged();
    void editableChanged();

protected:
    /// Builds the 1013 modification.
    static State setValueModification(int32_t changeType, uint8_t mode, bool on);
    /// The current State when it is a readable two-state payload, else empty.
    State readableState();
    /// The payload of the current State when it is readable, else null; valid
    /// until the property's State changes. Readers that only look use it:
    /// no copy of the State, no reference count touched.
    const char* readablePayload();

private:
    void setValueFromQml(float v) { setValue(v, 0, 0); }
    /// Submits a copy of the current State whose `to` byte takes the `from` byte.
    void copyValueByte(int from, int to);
};
