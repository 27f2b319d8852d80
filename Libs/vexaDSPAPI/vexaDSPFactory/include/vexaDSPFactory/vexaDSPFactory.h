#pragma once
// The DSP plug-in factory: loads every "*.plugin" file of the plug-in folders
// it is given, registers the type names their creators list and creates DSP
// objects by type name for the instrument and mixer controllers.
//
// The first creator to offer a name keeps it: creators linked into the
// program (Qt static plug-ins) first, then the plug-ins of each folder in the
// order the folders are added, within a folder in case-insensitive file-name
// order. A file name loaded from one folder is skipped in every later one.
//
// A plug-in library stays loaded while the factory or any DSP object it made
// lives; it is unloaded once both are gone.
//
// Main thread only; no lock. One factory per run, shared by reference count.

#include "qelBase/Refcounted.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace qel {
class INode;
}
class StateMap;
class qvStreamInfo;
class vexaDSP;
class vexaDSPFactoryPrivate;

class vexaDSPFactory : public QObject, public virtual qel::refcounted
{
    Q_OBJECT
public:
    /// Registers the creators linked into the program; scans no folder yet.
    vexaDSPFactory();
    /// Unloads every plug-in library that no DSP object still needs.
    ~vexaDSPFactory() override;

    /// Loads the plug-ins of one more folder. False, with a log line, when
    /// the folder does not exist or cannot be read.
    bool addPluginPath(const QString& dir);
    /// Every registered type name, in QString order.
    QStringList dspTypes() const;
    /// A new DSP (count 0) made by the creator that owns `typeName`, as the
    /// child `name` of `parent` with its states below the parent's path; null
    /// (logged) when no creator has the type or the creator fails.
    vexaDSP* createDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                       qvStreamInfo* info);

private:
    vexaDSPFactoryPrivate* d;
};
