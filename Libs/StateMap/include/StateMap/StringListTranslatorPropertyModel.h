#pragma once
// A list model for QML views that keeps its rows equal to the entries of the
// string list held by a QObjProperty's property. Rows whose text stays keep
// their identity: only rows that differ are removed, inserted or set. Lives
// in StateMapQml; owner thread of the state map (the GUI thread).

#include "StateMap/Property.h"
#include "StateMap/QObjProperty.h"

#include "qelBase/Refcounted.h"

#include <QPointer>
#include <QStringList>
#include <QStringListModel>

class StringListTranslator;

class StringListTranslatorPropertyModel : public QStringListModel, public Property::Observer
{
    Q_OBJECT
    Q_PROPERTY(QObjProperty* stateProperty READ stateProperty WRITE setStateProperty NOTIFY statePropertyChanged)
public:
    explicit StringListTranslatorPropertyModel(QObject* parent = nullptr);
    ~StringListTranslatorPropertyModel() override;

    void stateChanged(Property* changed) override;

    QObjProperty* stateProperty() const;
    /// Attaches to the handle's property (null detaches; the rows stay).
    void setStateProperty(QObjProperty* handle);
    /// The attached property's translator when it is a string list, else null.
    StringListTranslator* translator() const;
    Property* property() const { return m_property.get(); }

signals:
    void statePropertyChanged();

private:
    void update(const QStringList& entries);

    QPointer<QObjProperty> m_stateProperty;
    qel::refptr<Property> m_property;
    QStringList m_lastEntries;
};
