#pragma once
// The QML handle on one state path: holds and observes one Property and shows
// QML its current translator, the translator's type and the path. QML binds to
// the translator's own properties through `translator`. Lives in StateMapQml.
//
// Owner thread of the state map only; translatorChanged is emitted where the
// property replaces its translator.

#include "StateMap/Property.h"
#include "StateMap/Translator.h"

#include "qelBase/Refcounted.h"

#include <QObject>
#include <QString>

class QObjProperty : public QObject, public Property::Observer
{
    Q_OBJECT
    Q_PROPERTY(Translator* translator READ translator NOTIFY translatorChanged)
    Q_PROPERTY(int translatorType READ translatorType NOTIFY translatorChanged)
    Q_PROPERTY(QString path READ path CONSTANT)
public:
    /// Holds and observes `property` (which may be null). When the property
    /// already has a translator, translatorChanged is emitted right here.
    QObjProperty(Property* property, QObject* parent);
    /// A handle on no state, as QML makes one: no translator, type 0, no path.
    QObjProperty();
    ~QObjProperty() override;

    void translatorChanged(Property* property, Translator* translator) override;

    Property* stateProperty() const { return m_property.get(); }
    /// The property's path (UTF-8); empty without a property.
    QString path() const;

public slots:
    /// The property's current translator, or null. Handed to QML with C++
    /// ownership: the property owns its translator.
    Translator* translator();
    /// The type of the property's State (-1 while empty); 0 without a property.
    int translatorType();
    void emitValueWillChange();
    void emitUpdateFinished();

signals:
    void translatorChanged();
    void valueWillChange();
    void updateFinished();

private:
    qel::refptr<Property> m_property;
};
