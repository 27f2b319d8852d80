#pragma once
// Which keyboard controller the user works with: the one that
// "/Client/KeyboardControllerName" names. A new name deactivates the
// controller the main scene holds as "keyboardController" (when it is one of
// the client's), publishes the named one there and activates it.
//
// The scene never sees a controller that is gone: when the published one is
// destroyed (its device went away), "keyboardController" becomes null.
//
// A name the client has no controller for falls back to "Default": the
// name state is rewritten, which switches to "Default" at once; the run for
// the unknown name then stops, so "Default" stays active. Without a
// "Default" nothing changes and the previous controller stays active.
//
// GUI thread only.

#include "controller/MIDIKeyboardController.h"

#include <QPointer>

class Property;
class QQmlContext;

class KeyboardControllerSwitch
{
public:
    /// `controllers` is the client's map and `name` the name state; either
    /// may be null (then nothing switches). Neither is owned.
    KeyboardControllerSwitch(const KeyboardControllerMap* controllers, Property* name);

    /// Switches to the controller named `name`. Without a scene (`context`
    /// null) a known name does nothing.
    void switchTo(const QString& name, QQmlContext* context);

    /// The controller a new scene is given: the active one, else "Default",
    /// else null.
    MIDIKeyboardController* published() const;
    /// Sets "keyboardController" of `context` to `controller`, and to null
    /// once that is destroyed.
    void publish(QQmlContext* context, MIDIKeyboardController* controller);

private:
    MIDIKeyboardController* find(const QString& name) const;
    bool holds(const MIDIKeyboardController* controller) const;

    const KeyboardControllerMap* const m_controllers;
    Property* const m_name;
    QPointer<MIDIKeyboardController> m_active;
    QMetaObject::Connection m_guard;
};
