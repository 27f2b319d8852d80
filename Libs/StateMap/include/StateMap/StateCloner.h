#pragma once
// Captures the listed states of one node path and copies them onto the
// same-named states of another, with the target's "IsCloning" on while it
// copies. Owner thread only, for the cloner's whole life.
//
// Captures walk the source's "children" list in list order; copies go in
// ascending order of the captured full paths. The snapshot stays, so a copy
// may be repeated.

#include "StateMap/Property.h"
#include "StateMap/State.h"
#include "StateMap/StateMap.h"

#include "qelBase/Refcounted.h"

#include <QString>
#include <QStringList>

#include <map>
#include <set>

class StateCloner
{
public:
    enum Flag {
        CaptureAll = 1,      ///< path constructor: every listed state of the source
        CaptureNamed = 2,    ///< list constructor: the listed states the list names
        CaptureUnnamed = 4,  ///< list constructor: the listed states it does not name
        CopyAtOnce = 8,      ///< copy at the end of construction
        CopyOnDestroy = 16,  ///< copy in the destructor
    };

    StateCloner(qel::refptr<StateMap> map, const QString& source, const QString& target, int flags);
    StateCloner(qel::refptr<StateMap> map, const QString& source, const QStringList& names,
                const QString& target, int flags);
    /// With CopyOnDestroy, copies the snapshot first.
    ~StateCloner();
    StateCloner(const StateCloner&) = delete;
    StateCloner& operator=(const StateCloner&) = delete;

    /// A new source path drops the snapshot and starts a new one.
    void setSource(const QString& source, bool captureAll);
    /// Adds the listed states of the source that `names` select: mode 2 those
    /// named, mode 4 those not named; any other mode nothing.
    void captureListed(const QStringList& names, int mode);
    /// Adds the source's state `name` (an empty State when it has none).
    void captureState(const QString& name);
    void dropState(const QString& name);
    /// Drops each full path from the snapshot.
    void dropStates(const QStringList& paths);
    void setTarget(const QString& target);
    void copyToTarget();
    void copyTo(const QString& target);

    /// The snapshot: full source path to State.
    const std::map<QString, State>& captured() const { return m_captured; }

private:
    void capture(const QStringList& names, int mode);
    qel::refptr<Property> property(const QString& path) const;

    qel::refptr<StateMap> m_map;
    QString m_sourcePath;
    qel::refptr<Property> m_sourceChildren;
    std::set<QString> m_skip;
    QString m_targetPath;
    qel::refptr<Property> m_targetCloning;
    int m_flags;
    std::map<QString, State> m_captured;
};
