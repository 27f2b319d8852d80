#pragma once
// An untagged byte array (type 14), offered to QML as a QByteArray. The
// whole payload is the array; an empty array has size 0.

#include "StateMap/Translator.h"

#include <QByteArray>

class ByteArrayTranslator : public Translator
{
    Q_OBJECT
    Q_PROPERTY(QByteArray bytearray READ bytearray WRITE setByteArray NOTIFY valueChanged)
public:
    explicit ByteArrayTranslator(Property* property);
    ByteArrayTranslator();

    /// Type 14, size 0.
    static State createInitialState();

    void onStateChanged() override;
    QByteArray bytearray();
    /// Submits a new State with a copy of the bytes, also when they are unchanged.
    void setByteArray(const QByteArray& bytes);

signals:
    void valueChanged();
};
