#pragma once
// The factory's loaded libraries and the registry of creators.

#include "vexaDSPAPI/vexaDSPCreator.h"

#include "qelBase/Refcounted.h"

#include <QFileInfo>
#include <QMap>
#include <QObject>
#include <QString>

class QPluginLoader;

/// One loaded plug-in file. Held by the factory and by every DSP object made
/// from it (vexaDSP::setLibrary); the last holder unloads it.
class vexaPluginLibrary : public qel::refcounted
{
public:
    /// Takes a loader whose library is loaded.
    explicit vexaPluginLibrary(QPluginLoader* loader);
    /// Unloads (which deletes the plug-in's root object) and deletes the loader.
    ~vexaPluginLibrary() override;

    QPluginLoader* loader() const { return m_loader; }

private:
    QPluginLoader* m_loader;
};

class vexaDSPFactoryPrivate : public QObject
{
    Q_OBJECT
public:
    vexaDSPFactoryPrivate();
    ~vexaDSPFactoryPrivate() override;

    /// Loads one "*.plugin" entry (a directory stands for the bundle library
    /// inside it) and registers its creator; null, logged, when it does not
    /// load. A library without the creator interface is kept all the same.
    qel::refptr<vexaPluginLibrary> load(const QFileInfo& entry);
    /// Registers every name the creator lists that no creator has yet.
    void registerCreators(vexaDSPCreator* creator, vexaPluginLibrary* library);
    void registerStaticCreators();
    vexaDSP* createDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                       qvStreamInfo* info);
    QStringList dspTypes() const { return m_creators.keys(); }

public slots:
    /// Loads each "*.plugin" entry of `dir` whose file name was not loaded
    /// before; false when the folder cannot be read.
    bool scan(QString dir);

private:
    struct Creator
    {
        vexaDSPCreator* creator = nullptr;
        /// Null for creators linked into the program.
        vexaPluginLibrary* library = nullptr;
    };

    /// By file name without folder.
    QMap<QString, qel::refptr<vexaPluginLibrary>> m_loaders;
    /// By type name; the creators belong to their libraries.
    QMap<QString, Creator> m_creators;
};
