#pragma once
// A byte buffer tagged with a 32-bit sub-type (type 22): arrays of records
// kept by the clip controllers and the piano-roll model, and the packed sets
// of StateMapper.
//
// Payload: int32 sub-type, then size - 4 bytes.

#include "StateMap/Translator.h"

class BufferTranslator : public Translator
{
    Q_OBJECT
    Q_PROPERTY(int subType READ subType NOTIFY subTypeChanged)
public:
    enum Layout : int { SubType = 0, Data = 4 };

    explicit BufferTranslator(Property* property);
    BufferTranslator();

    /// Type 22, size length + 4: the sub-type, then `length` bytes of `data`
    /// (none when length <= 0; data may then be null).
    static State createInitialState(int subType, const void* data, int length);
    /// The bytes after the sub-type and, in *length, their count. A State
    /// shorter than the sub-type gives null and 0.
    static const void* bufferData(const State& state, int* length);

    void onStateChanged() override;
    virtual const char* valueKind();
    int32_t subType();

signals:
    void subTypeChanged();
};
