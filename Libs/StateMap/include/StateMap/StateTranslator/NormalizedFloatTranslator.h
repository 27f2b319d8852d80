#pragma once
// Continuous controls (type 0): a value normalised to 0..1 that a curve, a
// range, a step and a printf format turn into the number and text the user
// sees. Hardware controls drive it with soft takeover: an absolute knob takes
// over the value only once it has reached it.
//
// Payload, 76 bytes (plus extension bytes of derived kinds):
//   0 controller header (12)   12 float value   16 float defaultValue
//   20 float softValue   24 float storedValue   28 float minimum
//   32 float maximum   36 float step   40 int32 curve   44 char[32] format

#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/Translator.h"

/// The mapping between the normalised value x and the user's units; stored
/// as an int32 at offset 40 of the payload. A payload may hold a number that
/// names no curve: it reads as Linear.
enum class NormalizedCurve : int32_t {
    Linear = 0,         // min + x (max - min)
    Bipolar = 1,        // 0 at x = 0.5, min at 0, max at 1
    Decibel = 2,        // 20 log10(x)
    Balance = 3,        // as Linear; text "50:100" .. "100:100" .. "100:50"
    SquaredBipolar = 4, // (2x - 1)^2 max, signed; text in ms or s
    Exponential = 5,    // min (max / min)^x
    GainDecibel = 6,    // a gain of 0 to about 4, shown in dB, floored at min dB
};

class NormalizedFloatTranslator : public Translator, public ExternalControllerTranslator
{
    Q_OBJECT
    Q_INTERFACES(ExternalControllerTranslator)
    Q_PROPERTY(float value READ value WRITE setValueFromQml NOTIFY valueChanged)
    Q_PROPERTY(float unnormalized READ unnormalized WRITE setUnnormalized NOTIFY valueChanged)
    Q_PROPERTY(float defaultValue READ defaultValue WRITE setDefaultValue NOTIFY defaultValueChanged)
    Q_PROPERTY(bool flashing READ flashing NOTIFY flashChanged)
    Q_PROPERTY(float softValue READ softValue NOTIFY softValueChanged)
    Q_PROPERTY(QString string READ string WRITE setString NOTIFY stringChanged)
    Q_PROPERTY(bool editable READ editable NOTIFY editableChanged)
    Q_PROPERTY(float minimum READ minimum NOTIFY minimumChanged)
    Q_PROPERTY(float maximum READ maximum NOTIFY maximumChanged)
    Q_PROPERTY(bool showSoft READ showSoft NOTIFY showSoftChanged)
    Q_PROPERTY(float zeroValue READ zeroValue NOTIFY minimumChanged)
public:
    ExternalControllerTranslator* controllerFace() override { return this; }
    enum Layout : int {
        Value = 12,
        DefaultValue = 16,
        SoftValue = 20,
        StoredValue = 24,
        Minimum = 28,
        Maximum = 32,
        Step = 36,
        Curve = 40,
        Format = 44,
        FormatSize = 32,
        PayloadSize = 76,
    };
    enum Modification : int32_t {
        SetValue = 1001,             // 12: int32 changeType, int32 mode, float value (soft takeover)
        SetDefaultValue = 1002,      // 4: float
        SetStoredValue = 1003,       // 4: float
        Restore = 1004,              // 0: value = storedValue
        SetFlashing = 1005,          // 1
        SetEditable = 1006,          // 1
        SetShowSoft = 1007,          // 1
        SetRange = 1008,             // 8: float minimum, float maximum
        AddValue = 1009,             // 4: float delta in normalised units
        ForceCatch = 1010,           // 0
        ResetNonValueRelated = 1011, // 0
    };
    /// Bit 28 of a mode asks a hardware control's set to take effect at once.
    static constexpr uint32_t ForceTakeover = 0x10000000;

    explicit NormalizedFloatTranslator(Property* property);
    NormalizedFloatTranslator();

    /// Type 0, size 76 + extraSize; the extension bytes are left zero for the
    /// caller. A format of 32 bytes or more is not stored (the text is then
    /// empty); a format that is not a single floating conversion is stored
    /// but shown as "%.2f", with a warning either way.
    static State createInitialState(float value, float defaultValue, float minimum, float maximum, float step,
                                    const char format[], NormalizedCurve curve, int extraSize = 0);
    /// In place: lastChangeType 0, mode 0, caught 1, showSoft 0. The State
    /// must own its buffer. A payload shorter than the header is left alone.
    static void resetNonValueRelated(State& state);
    static bool isValidPayload(const char* data, int32_t size, QString* reason);
    /// 0 when step exceeds |u|, else step * round(u / step) (halves away
    /// from zero taken as floor(u / step + 0.5)).
    static float quantize(float u, float step);

    State modifyState(State current, const State& modification) override;
    /// True for two 1001 modifications with equal changeType and mode.
    bool canMerge(const State& a, const State& b) override;
    QString string() override;
    void resetNonValueRelated() override;
    void onStateChanged() override;

    virtual void setDefaultValue(float x);
    virtual float softValue();
    virtual bool showSoft();
    virtual void setUnnormalized(float u);
    virtual void setMinimum(float m);
    virtual void setMaximum(float m);
    virtual void setRange(float minimum, float maximum);
    virtual float minimum();
    virtual float maximum();
    /// The user value of x under the curve, range and step of `s`.
    virtual float unnormalize(const State& s, float x);
    /// Adds `delta` in normalised units (1009), clamped to 0..1.
    Q_INVOKABLE virtual void inc(float delta);
    Q_INVOKABLE virtual void dec(float delta);
    /// The normalised value of the user value u under `s`.
    virtual float normalize(const State& s, float u);

    /// Reads `text` as a number (C locale) and stores its normalised value;
    /// a text that is no number only re-emits stringChanged.
    void setString(const QString& text);
    /// The normalised position of the user value 0, clamped to 0..1.
    float zeroValue();

    // ExternalControllerTranslator
    void setValue(float value, unsigned int mode, unsigned int changeType) override;
    float value() override;
    float defaultValue() override;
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

public slots:
    void incValue(float diff, float limit, float lowLimit, bool roundRobin) override;
    void decValue(float diff, float limit, float highLimit, bool roundRobin) override;

signals:
    void valueChanged();
    void defaultValueChanged();
    void stringChanged();
    void softValueChanged();
    void flashChanged();
    void editableChanged();
    void showSoftChanged();
    void minimumChanged();
    void maximumChanged();

protected:
    /// The current State when it is a readable payload of this kind, else empty.
    State readableState();
    /// The smallest payload this kind reads (76; the bilinear kind 80).
    virtual int32_t payloadSize() const { return PayloadSize; }
    void submitSetValue(int32_t changeType, int32_t mode, float value);
    void submitFloat(int32_t code, float v);

private:
    void setValueFromQml(float v) { setValue(v, 0, 0); }
};
