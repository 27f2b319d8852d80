#include "vexaDSPFactory/vexaDSPFactory.h"

#include "vexaDSPFactoryPrivate.h"

#include <QDebug>
#include <QDir>
#include <QPluginLoader>

#include <exception>

// ------------------------------------------------------------ vexaPluginLibrary

vexaPluginLibrary::vexaPluginLibrary(QPluginLoader* loader) : m_loader(loader) {}

vexaPluginLibrary::~vexaPluginLibrary()
{
    m_loader->unload();
    delete m_loader;
}

// -------------------------------------------------------- vexaDSPFactoryPrivate

vexaDSPFactoryPrivate::vexaDSPFactoryPrivate()
{
    registerStaticCreators();
}

vexaDSPFactoryPrivate::~vexaDSPFactoryPrivate()
{
    // The creators die with their libraries.
    m_creators.clear();
    for (auto it = m_loaders.begin(); it != m_loaders.end(); ++it) {
        if (it.value()->refCount() > 1)
            qDebug() << it.key() << "stays loaded until the DSP objects made from it are gone";
        it.value().reset();
    }
}

bool vexaDSPFactoryPrivate::scan(QString dir)
{
    // An empty name would make QDir scan the working folder.
    const QFileInfo folder(dir);
    if (dir.isEmpty() || !folder.isDir() || !folder.isReadable()) {
        qDebug() << "Plug-in folder missing or unreadable:" << dir;
        return false;
    }
    // QDir's defaults: all entries, sorted by name ignoring case.
    const QFileInfoList entries = QDir(dir).entryInfoList(QStringList{QStringLiteral("*.plugin")});
    for (const QFileInfo& entry : entries) {
        const QString fileName = entry.fileName();
        if (m_loaders.contains(fileName))
            continue;
        if (qel::refptr<vexaPluginLibrary> library = load(entry))
            m_loaders.insert(fileName, library);
    }
    return true;
}

qel::refptr<vexaPluginLibrary> vexaDSPFactoryPrivate::load(const QFileInfo& entry)
{
    QString path = entry.filePath();
    if (entry.isDir())
        path += QStringLiteral("/Contents/MacOS/") + entry.baseName();
    auto* loader = new QPluginLoader(path);
    // Qt keeps plug-ins mapped for good by default; these are unloaded for
    // real once the factory and every DSP made from them are gone.
    loader->setLoadHints(loader->loadHints() & ~QLibrary::PreventUnloadHint);
    if (!loader->load()) {
        qDebug() << "Couldn't load" << entry.filePath() << ", error:" << loader->errorString();
        delete loader;
        return qel::refptr<vexaPluginLibrary>();
    }
    qel::refptr<vexaPluginLibrary> library(new vexaPluginLibrary(loader));
    QObject* root = loader->instance();
    if (auto* creator = qobject_cast<vexaDSPCreator*>(root))
        registerCreators(creator, library.get());
    else
        qDebug() << "No DSP creator in" << entry.filePath();
    return library;
}

void vexaDSPFactoryPrivate::registerCreators(vexaDSPCreator* creator, vexaPluginLibrary* library)
{
    const QStringList names = creator->typeNames();
    for (const QString& name : names) {
        if (m_creators.contains(name)) {
            qDebug() << "Duplicate entry found in creator! (" << name << ") skipping.";
            continue;
        }
        // A name may be the plug-in's own data (a QStringLiteral), which goes
        // when the library is unloaded, while lists of names the factory
        // handed out may live on: the registry keeps a copy of its own.
        m_creators.insert(QString(name.constData(), name.size()), Creator{creator, library});
    }
}

void vexaDSPFactoryPrivate::registerStaticCreators()
{
    const QObjectList instances = QPluginLoader::staticInstances();
    for (QObject* object : instances) {
        if (auto* creator = qobject_cast<vexaDSPCreator*>(object))
            registerCreators(creator, nullptr);
    }
}

vexaDSP* vexaDSPFactoryPrivate::createDSP(qel::INode* parent, const QString& name, StateMap* map,
                                          const QString& typeName, qvStreamInfo* info)
{
    const auto it = m_creators.constFind(typeName);
    if (it == m_creators.constEnd()) {
        qDebug() << "There is no creator for this type:" << typeName;
        return nullptr;
    }
    vexaDSP* dsp = nullptr;
    // A creator's failure must not unwind through the caller's event handling.
    try {
        dsp = it->creator->createDSP(parent, name, map, typeName, info);
    } catch (const std::exception& e) {
        qDebug() << "The creator of" << typeName << "failed:" << e.what();
        return nullptr;
    } catch (...) {
        qDebug() << "The creator of" << typeName << "failed";
        return nullptr;
    }
    if (dsp && it->library)
        dsp->setLibrary(it->library);
    return dsp;
}

// --------------------------------------------------------------- vexaDSPFactory

vexaDSPFactory::vexaDSPFactory() : qel::refcounted(), QObject(nullptr), d(new vexaDSPFactoryPrivate) {}

vexaDSPFactory::~vexaDSPFactory()
{
    qDebug() << Q_FUNC_INFO;
    delete d;
}

bool vexaDSPFactory::addPluginPath(const QString& dir)
{
    return d->scan(dir);
}

QStringList vexaDSPFactory::dspTypes() const
{
    return d->dspTypes();
}

vexaDSP* vexaDSPFactory::createDSP(qel::INode* parent, const QString& name, StateMap* map,
                                   const QString& typeName, qvStreamInfo* info)
{
    return d->createDSP(parent, name, map, typeName, info);
}
