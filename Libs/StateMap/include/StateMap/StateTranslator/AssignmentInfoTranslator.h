#pragma once
// Read-only information about one assignment (type 19): the assigned path,
// the assignment's own state path "/Engine/Device%1/Assignment%2", its type
// and its flags.
//
// Payload, n + 17 bytes (n: the path's UTF-8 length):
//   0 uint8 device   1 uint8 type   4 int32 flags   8 int32 assignment
//   12 int32 n   16 the path and a NUL

#include "StateMap/Translator.h"

class AssignmentInfoTranslator : public Translator
{
    Q_OBJECT
    Q_PROPERTY(QString path READ path NOTIFY changed)
    Q_PROPERTY(QString pathToAssignment READ pathToAssignment NOTIFY changed)
    Q_PROPERTY(int type READ type NOTIFY changed)
    Q_PROPERTY(int flags READ flags NOTIFY changed)
public:
    enum Layout : int { Device = 0, Type = 1, Flags = 4, Assignment = 8, PathLength = 12, Path = 16 };

    explicit AssignmentInfoTranslator(Property* property);
    AssignmentInfoTranslator();

    static State createInitialState(const QString& path, int assignment, uint8_t device, uint8_t type, int flags);
    /// The header, and a path length that fits the size with its NUL.
    static bool isValidPayload(const char* data, int32_t size, QString* reason);

    /// Emits changed, then stateChanged.
    void onStateChanged() override;

    QString path();
    QString pathToAssignment();
    int type();
    int flags();

signals:
    void changed();

private:
    bool current(State* out) const;
};
