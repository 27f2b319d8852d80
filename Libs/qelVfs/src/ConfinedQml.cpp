/*
 * Marks a QML engine with a dynamic property and lets an object find out whether its own engine
 * carries that mark. The property is read afresh at each check, so an engine has to be marked
 * before its objects ask.
 */
#include "qelVfs/ConfinedQml.h"

#include <QObject>
#include <QQmlEngine>
#include <QQmlInfo>
#include <QVariant>

namespace qel {
namespace {

/// Dynamic properties: the engine's mark, and an object's refusal told.
constexpr char kConfinedMark[] = "qelConfinedQml";
constexpr char kRefusedMark[] = "qelRefusedInConfinedQml";

} // namespace

void markConfinedQml(QQmlEngine* engine)
{
    engine->setProperty(kConfinedMark, true);
}

bool madeByConfinedQml(const QObject* object)
{
    const QQmlEngine* engine = object ? qmlEngine(object) : nullptr;
    return engine && engine->property(kConfinedMark).toBool();
}

// Every call for such an object returns true, but the warning and the deletion happen once.
// Deletion waits for the event loop because the object may still be in use by the caller.
bool refuseConfinedQml(QObject* object)
{
    if (!madeByConfinedQml(object))
        return false;
    if (!object->property(kRefusedMark).toBool()) {
        object->setProperty(kRefusedMark, true);
        qmlWarning(object) << "Refused to serve " << object->metaObject()->className()
                           << " to QML from outside the program's content (the program's own type, it reaches"
                              " files, servers or the user's accounts)";
        object->deleteLater();
    }
    return true;
}

} // namespace qel
