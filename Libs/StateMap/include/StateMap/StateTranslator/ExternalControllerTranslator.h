#pragma once
// The interface through which hardware controllers drive a value normalised
// to 0..1. Implemented as the second base (after Translator) by the switch,
// action, delta, normalised-float, bilinear, meter and string-list
// translators; reach it with Translator::controllerFace() (or
// qobject_cast<ExternalControllerTranslator*>, as QML does).

#include <QObject>
#include <QString>

class ExternalControllerTranslator
{
public:
    virtual ~ExternalControllerTranslator() = default;

    /// `mode`: 0 a direct set (QML, the translators' own operations), 1 a set
    /// that takes effect at once, 2 and above one particular hardware control
    /// (soft takeover). `changeType` is recorded as the last change type.
    virtual void setValue(float value, unsigned int mode, unsigned int changeType) = 0;
    virtual float value() = 0;
    virtual float defaultValue() = 0;
    virtual void incValue(float diff, float limit, float lowLimit, bool roundRobin) = 0;
    virtual void decValue(float diff, float limit, float highLimit, bool roundRobin) = 0;
    virtual void setValueToDefault() = 0;
    virtual void storeState() = 0;
    virtual void restoreState() = 0;
    virtual void forceCatch() = 0;
    /// "DiscreteValue", "ContinuousValue", "TwoStateValue", "Action",
    /// "HoldAction" or "Meter".
    virtual const char* valueKind() = 0;
    virtual QString text() = 0;
    virtual int lastChangeType() = 0;
    virtual bool flashing() = 0;
    virtual void setFlashing(bool on) = 0;
    virtual bool editable() = 0;
    virtual void setEditable(bool on) = 0;
    virtual void setShowSoft(bool on) = 0;
    /// The value in the translator's own units.
    virtual float unnormalized() = 0;
    virtual void setLearnedExpression(QString) {}
    virtual QString learnedExpression() { return QString(); }
};

Q_DECLARE_INTERFACE(ExternalControllerTranslator, "ExternalControllerTranslator")
