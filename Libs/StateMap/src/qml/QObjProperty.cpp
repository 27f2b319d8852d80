/*
 * Wraps a Property as a QObject, so that QML can read its path, type and translator and hear of
 * changes through signals. The handle observes its property from construction to destruction.
 * Without a property it answers with an empty path, a null translator and type 0.
 */
#include "StateMap/QObjProperty.h"

#include "StateMap/Translator.h"

#include <QQmlEngine>

QObjProperty::QObjProperty(Property* property, QObject* parent) : QObject(parent), m_property(property)
{
    if (m_property)
        m_property->addObserver(this);
}

QObjProperty::QObjProperty() : QObjProperty(nullptr, nullptr) {}

QObjProperty::~QObjProperty()
{
    // Stop observing while the reference is still held, or the property would go on calling a
    // destroyed handle.
    if (m_property)
        m_property->removeObserver(this);
    m_property.reset();
}

void QObjProperty::translatorChanged(Property*, Translator*)
{
    emit translatorChanged();
}

QString QObjProperty::path() const
{
    return m_property ? QString::fromStdString(m_property->path().str()) : QString();
}

Translator* QObjProperty::translator()
{
    Translator* t = m_property ? m_property->translator() : nullptr;
    // A parentless object returned from a method call would otherwise pass
    // to the JavaScript collector, which would delete it under the property.
    if (t)
        QQmlEngine::setObjectOwnership(t, QQmlEngine::CppOwnership);
    return t;
}

int QObjProperty::translatorType()
{
    return m_property ? m_property->state()._type : 0;
}

void QObjProperty::emitValueWillChange()
{
    emit valueWillChange();
}

void QObjProperty::emitUpdateFinished()
{
    emit updateFinished();
}
