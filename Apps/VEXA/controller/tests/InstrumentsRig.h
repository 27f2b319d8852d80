#pragma once
// An Instruments node on a state map of its own, as the client builds it:
// under a "Client" node, with a conductor, a DSP factory (which registers
// the test creator, ControllersTest/TestInstruments.h), an undo manager, a
// temporary folder that instrument files may be written to, and a content
// file system that tests mount containers into.

#include "ControllersTest/TestInstruments.h"

#include "Files/WritableLocations.h"
#include "Instruments/InstrumentController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"
#include "dsp/VEXAConductor.h"

#include "ContainerBuilder.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/TempDir.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"
#include "vexaDSPFactory/vexaDSPFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace controllerstest {

class InstrumentsRig
{
public:
    /// Without `withNode` the test builds the node itself (build()).
    explicit InstrumentsRig(bool withNode = true)
        : map(new StateMap(translators.get())), client(nullptr, "Client", map.get(), false),
          conductor(new VEXAConductor(&client, "Conductor", map.get(), true)), vfsAccess(vfs.get())
    {
        dspCalls().clear();
        writable->addFolder(dir.path());
        if (withNode)
            build();
    }
    ~InstrumentsRig() { instruments = nullptr; }

    /// A new Instruments node (the old one goes first), as a client restarts
    /// it or a session brings it back.
    void build()
    {
        instruments = nullptr;
        instruments = new InstrumentControllerManager(conductor.get(), dspFactory.get(), &undo, &client,
                                                      "Instruments", map.get());
        instruments->setWritableLocations(writable.get());
    }

    /// Mounts a container with these files into the content file system.
    void mount(const vfstest::ContainerBuilder& files)
    {
        const QString container = dir.filePath(QString("content%1.vfsb").arg(++m_containers));
        ASSERT_TRUE(files.write(container));
        ASSERT_TRUE(vfs->addContainer(container));
    }

    /// The node `id`, which must exist.
    InstrumentController& node(const QString& id)
    {
        qel::refptr<InstrumentController> found = instruments->instrumentController(id);
        EXPECT_TRUE(found) << id.toStdString();
        return *found;
    }
    /// A state's text by path.
    QString text(const std::string& path) { return controllers::text(map->property(path).get()); }
    void setText(const std::string& path, const QString& value)
    {
        controllers::setText(map->property(path).get(), value);
    }
    /// A state of the node `id`.
    Property* state(const QString& id, const std::string& name)
    {
        return map->property("/Client/Instruments/" + id.toStdString() + "/" + name).get();
    }
    QStringList childList(const std::string& nodePath)
    {
        return ChildListTranslator::namesOf(map->property(nodePath + "/children")->state());
    }

    varnel::test::TempDir dir;
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map;
    StateNode client;
    qel::refptr<VEXAConductor> conductor;
    qel::refptr<vexaDSPFactory> dspFactory{new vexaDSPFactory};
    UndoManager undo;
    qel::refptr<WritableLocations> writable{new WritableLocations};
    qel::refptr<qelVfs> vfs{new qelVfs};
    qelVfsFileEngineHandler vfsAccess;
    qel::refptr<InstrumentControllerManager> instruments;

private:
    int m_containers = 0;
};

/// An instrument file's text: `instrument` with `dsp`, `content`, `patch`
/// and `vfs`, then `extra` inside the element.
inline QByteArray instrumentFile(const QString& name, const QString& type, const QString& content,
                                 const QString& patch, const QString& extra = QString())
{
    return QString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<instrument name=\"%1\"><dsp type=\"%2\"><content path=\"%3\"/><patch name=\"%4\"/></dsp>"
                   "<vfs name=\"Factory\" url=\"\"/>%5</instrument>\n")
        .arg(name, type, content, patch, extra)
        .toUtf8();
}

/// An effect file's text: `dsp` and the InstrumentType attribute only.
inline QByteArray effectFile(const QString& name, const QString& type, const QString& extra = QString())
{
    return QString("<instrument name=\"%1\"><dsp type=\"%2\"/>"
                   "<attribute name=\"InstrumentType\">Effect</attribute>%3</instrument>")
        .arg(name, type, extra)
        .toUtf8();
}

} // namespace controllerstest
