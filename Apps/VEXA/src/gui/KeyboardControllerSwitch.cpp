/*
 * Looks up controllers by name, swaps the active one and exposes it to the QML context. A switch
 * runs through find, holds and publish; m_active remembers the last controller activated, and
 * m_guard the connection that clears the context name when the published one is destroyed.
 */
#include "gui/KeyboardControllerSwitch.h"

#include "gui/MainWindowRootContext.h"

#include "Support/PropertyValues.h"

#include <QQmlContext>

namespace {

const QString kDefault = QStringLiteral("Default");

} // namespace

KeyboardControllerSwitch::KeyboardControllerSwitch(const KeyboardControllerMap* controllers, Property* name)
    : m_controllers(controllers), m_name(name)
{
}

MIDIKeyboardController* KeyboardControllerSwitch::find(const QString& name) const
{
    if (!m_controllers)
        return nullptr;
    const auto it = m_controllers->find(name);
    return it == m_controllers->end() ? nullptr : it->second.get();
}

// Compares addresses without touching the controller.
bool KeyboardControllerSwitch::holds(const MIDIKeyboardController* controller) const
{
    if (!m_controllers || !controller)
        return false;
    for (const auto& entry : *m_controllers)
        if (entry.second.get() == controller)
            return true;
    return false;
}

void KeyboardControllerSwitch::switchTo(const QString& name, QQmlContext* context)
{
    MIDIKeyboardController* next = find(name);
    // With "Default" itself missing the name is left alone, so the fallback cannot repeat itself.
    if (!next) {
        // The nested switch to "Default" does all there is to do.
        if (find(kDefault) && m_name)
            controllers::setText(m_name, kDefault);
        return;
    }
    // Tested after the fallback, so an unknown name is rewritten even without a scene.
    if (!context)
        return;
    // The one the scene holds; one the client dropped was deactivated when
    // it left the map.
    MIDIKeyboardController* current = m_active.data();
    if (holds(current))
        current->deactivate();
    publish(context, next);
    next->activate();
    m_active = next;
}

MIDIKeyboardController* KeyboardControllerSwitch::published() const
{
    // A controller can be alive yet gone from the map; it is not offered to a new scene.
    if (m_active && holds(m_active.data()))
        return m_active.data();
    return find(kDefault);
}

void KeyboardControllerSwitch::publish(QQmlContext* context, MIDIKeyboardController* controller)
{
    const QString contextName = QLatin1String(mainwindow::kKeyboardControllerContextName);
    // Otherwise the end of an earlier controller would null the name while its successor is
    // published.
    QObject::disconnect(m_guard);
    context->setContextProperty(contextName, controller);
    if (controller)
        m_guard = QObject::connect(controller, &QObject::destroyed, context, [context, contextName] {
            context->setContextProperty(contextName, static_cast<QObject*>(nullptr));
        });
}
