#pragma once
// The typed face of one Property for QML and hardware controllers. A
// translator holds no value: reads go to the property's current State, writes
// build a new State (or a modification State) and submit it to the map, which
// applies it on its owner thread.

#include "StateMap/Property.h"
#include "StateMap/Refcounted.h"
#include "StateMap/State.h"

#include <QObject>
#include <QString>

class Translator : public QObject, public qel::refcounted
{
    Q_OBJECT
public:
    explicit Translator(Property* property);
    ~Translator() override;

    /// The new State for a modification; never changes `current`'s buffer.
    /// The base understands no modification and returns `current`.
    virtual State modifyState(State current, const State& modification);
    /// Hands a new State to the property's map.
    virtual void submitState(State newState);
    /// Hands a modification State to the property's map.
    virtual void submitModification(State modification);
    virtual bool canMerge(const State& a, const State& b);
    virtual QString string();
    virtual void resetNonValueRelated();
    /// Called by the property after its observers, for every stored change.
    virtual void onStateChanged();

    /// True when `state` has `expectedType`; ends the program otherwise.
    bool checkState(const State& state, int expectedType) const;
    /// The property's current State; ends the program when the property died.
    const State& propertyState() const;
    /// The property while it lives, else null.
    Property* property() const { return m_property.get(); }

public slots:
    QString toString();
    QString valueOf();

signals:
    void stateChanged();

private:
    qel::weakptr<Property> m_property;
};
