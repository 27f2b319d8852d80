#pragma once
// The interface through which a hardware controller reads and sets a clock
// display (four 8-bit fields) and its flashing flag. Implemented as the
// second base of TimeTranslator; reach it with
// qobject_cast<ExternalTimeControllerTranslator*> on a Translator.

#include <QObject>

class ExternalTimeControllerTranslator
{
public:
    virtual ~ExternalTimeControllerTranslator() = default;
    /// The four fields, 0..255 each.
    virtual void getTime(int* f1, int* f2, int* f3, int* f4) = 0;
    /// Stores the low 8 bits of each argument and shows the time.
    virtual void setTime(int f1, int f2, int f3, int f4) = 0;
    virtual bool flashing() = 0;
    virtual void setFlashing(bool on) = 0;
};

Q_DECLARE_INTERFACE(ExternalTimeControllerTranslator, "ExternalTimeControllerTranslator")
