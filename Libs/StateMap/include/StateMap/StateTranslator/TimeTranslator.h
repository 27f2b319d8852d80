#pragma once
// Clock displays (type 11): four 8-bit fields shown as "01:02:03:04", a
// flashing flag and a shown flag.
//
// Payload, 6 bytes: uint8 field 1..4, uint8 flashing, uint8 shown (0: the
// text is empty). Changes travel as modifications:
//   1030  four uint8: the fields; also shows the time
//   1031  uint8 flashing
//   1032  uint8 shown

#include "StateMap/StateTranslator/ExternalTimeControllerTranslator.h"
#include "StateMap/Translator.h"

class TimeTranslator : public Translator, public ExternalTimeControllerTranslator
{
    Q_OBJECT
    Q_INTERFACES(ExternalTimeControllerTranslator)
    Q_PROPERTY(QString string READ getText WRITE ignoreText NOTIFY timeChanged)
    Q_PROPERTY(QString shortString READ shortText WRITE ignoreText NOTIFY timeChanged)
    Q_PROPERTY(bool flashing READ flashing WRITE setFlashing NOTIFY flashingChanged)
public:
    enum Layout : int { Fields = 0, Flashing = 4, Shown = 5, PayloadSize = 6 };
    enum Modification : int32_t { SetTime = 1030, SetFlashing = 1031, SetShown = 1032 };

    explicit TimeTranslator(Property* property);
    TimeTranslator();

    /// Type 11, six zero bytes (fields 0, not flashing, not shown) whatever
    /// the argument.
    static State createInitialState(bool shown = false);
    static bool isValidPayload(const char* data, int32_t size, QString* reason);

    State modifyState(State current, const State& modification) override;
    /// Emits timeChanged, flashingChanged, stateChanged.
    void onStateChanged() override;
    virtual bool isTimeShown();
    virtual void setTimeShown(bool shown);

    void getTime(int* f1, int* f2, int* f3, int* f4) override;
    void setTime(int f1, int f2, int f3, int f4) override;
    bool flashing() override;
    void setFlashing(bool on) override;

    /// Fields joined by ":", each with at least two digits; empty when not shown.
    QString getText();
    /// getText cut to its first 8 characters ("01:02:03").
    QString shortText();

signals:
    void flashingChanged();
    void timeChanged();

private:
    void ignoreText(const QString&) {}
    /// The current payload after the type check; false when it is malformed.
    bool currentTime(State* out);
};
