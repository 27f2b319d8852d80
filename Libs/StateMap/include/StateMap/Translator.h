#pragma once
// The typed face of one Property for QML and hardware controllers. A
// translator holds no value: reads go to the property's current State, writes
// build a new State (or a modification State) and submit it to the map, which
// applies it on its owner thread.
//
// A writer never changes the bytes of the current State: those bytes are
// shared with every other holder (undo entries, snapshots, States queued for
// the owner thread), and a filter may still veto the change. Writers build a
// fresh State (or State::deepCopy) and submit that.
//
// The audio thread may submit (submitState, submitModification, and the
// setters that only submit, such as a meter's level) through a translator
// made before (Property::translator makes one on its first ask, which
// allocates), but reads nothing: every
// reader, and every setter that builds the next State from the current one,
// copies the property's State under its spin lock (SpinLock.h).

#include "StateMap/Property.h"
#include "StateMap/State.h"

#include "qelBase/Refcounted.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <initializer_list>

class ExternalControllerTranslator;

class Translator : public QObject, public qel::refcounted
{
    Q_OBJECT
public:
    explicit Translator(Property* property);
    /// A translator of no property, as QML makes one: it shows nothing and
    /// submits nothing.
    Translator();
    ~Translator() override;

    /// The new State for a modification; never changes `current`'s buffer.
    /// The base understands no modification and returns `current`.
    virtual State modifyState(State current, const State& modification);
    /// Hands a new State to the property's map.
    virtual void submitState(State newState);
    /// Hands a modification State to the property's map.
    virtual void submitModification(State modification);
    /// Whether two modification States may stand for each other.
    virtual bool canMerge(const State& a, const State& b);
    virtual QString string();
    virtual void resetNonValueRelated();
    /// Called by the property after its observers, for every stored change.
    virtual void onStateChanged();
    /// The face hardware controllers drive this translator through, or null:
    /// qobject_cast's answer, without its search by class name (observers ask
    /// on every change they hear).
    virtual ExternalControllerTranslator* controllerFace() { return nullptr; }
    /// For walks that tell many translators in turn: asks the cache for what
    /// taking a reference and emitting a signal read (the count's block, the
    /// object's signal bookkeeping). Reads only this translator.
    void prefetchReferenceAndSignals() const
    {
        __builtin_prefetch(weakBlock());
        __builtin_prefetch(d_ptr.data());
    }

    /// True when `state` has `expectedType`; ends the program otherwise.
    bool checkState(const State& state, int expectedType) const;
    /// The property's current State; ends the program when the property died.
    const State& propertyState() const;
    /// The property while it lives, else null.
    Property* property() const { return m_property.get(); }
    using QObject::property; // the Qt property reader stays reachable

public slots:
    QString toString();
    QString valueOf();

signals:
    void stateChanged();

protected:
    /// True when `state` has one of `types` and a payload validateState
    /// accepts. Otherwise logs a warning naming the path and returns false;
    /// the accessor then answers as for an empty payload.
    bool readable(const State& state, std::initializer_list<int32_t> types) const;
    /// readable() for a reader without a translator at hand (the class
    /// statics that read a State): `reader` is the class the warning names,
    /// `property` (may be null) gives the path.
    static bool readableBy(const QMetaObject& reader, const Property* property, const State& state,
                           std::initializer_list<int32_t> types);
    /// For modifyState: true when `current` is readable for `types` and the
    /// modification carries the bytes its code needs (warns otherwise; the
    /// caller then returns `current` unchanged).
    bool canApply(const State& current, std::initializer_list<int32_t> types, const State& modification) const;
    /// Submits a modification of one byte (a flag, a level).
    void submitByteModification(int32_t code, uint8_t byte);

private:
    qel::weakptr<Property> m_property;
};
