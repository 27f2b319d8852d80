#pragma once
// A DSP plug-in file as the program meets it, for the tests of each plug-in:
// the built file copied into a fresh plug-in folder and loaded by the
// program's factory, a state map with the instrument nodes the DSPs hang
// under ("/Client/Instruments/<id>", as the program's instruments), and the
// stream information a device gives. Plus the check every plug-in file must
// pass (its metadata and the answers of its root object), and what every
// DSP type must do (expectDSPContract). A test that calls the latter links
// VarnelAllocationCounter.
//
// GUI thread, like the factory and the state map.

#include "vexaDSPFactory/vexaDSPFactory.h"

#include "vexaDSPAPI/vexaDSP.h"
#include "vexaDSPAPI/vexaDSPCreator.h"

#include "K7Engine/qvStreamInfo.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/AllocationCounter.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace varnel::test {

class PluginRig
{
public:
    /// Copies `builtFile` into the rig's plug-in folder and loads the folder.
    explicit PluginRig(const char* builtFile)
    {
        const QString folder = dir.filePath("plugins");
        QDir().mkpath(folder);
        file = folder + "/" + QFileInfo(QString::fromUtf8(builtFile)).fileName();
        loaded = QFile::copy(QString::fromUtf8(builtFile), file) && factory->addPluginPath(folder);
    }

    /// The DSPs a test made are gone by now; their libraries' references
    /// are released from the event loop, before the factory goes.
    ~PluginRig() { QCoreApplication::sendPostedEvents(); }

    /// A new DSP of `type` through the factory, as the child "DSP" of the
    /// instrument `instrumentId` (made on first use); null when the factory
    /// has none.
    qel::refptr<vexaDSP> create(const QString& type, const std::string& instrumentId = "Instrument1")
    {
        return qel::refptr<vexaDSP>(factory->createDSP(instrument(instrumentId), "DSP", map.get(), type, &info));
    }

    StateNode* instrument(const std::string& id)
    {
        std::unique_ptr<StateNode>& node = m_instruments[id];
        if (!node)
            node.reset(new StateNode(&instruments, id, map.get(), true));
        return node.get();
    }

    qel::refptr<Property> state(const std::string& path) { return map->getProperty(path.c_str()); }

    /// The stream format a device gives, then the DSP's prepare.
    bool prepare(vexaDSP* dsp, float sampleRate, int blockSize)
    {
        info.setSampleRate(sampleRate);
        info.setBlockSize(blockSize);
        return dsp->prepare(&info);
    }

    TempDir dir;
    QString file;
    bool loaded = false;
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(translators.get())};
    StateNode client{nullptr, "Client", map.get(), false};
    StateNode instruments{&client, "Instruments", map.get(), true};
    qvStreamInfo info;
    qel::refptr<vexaDSPFactory> factory{new vexaDSPFactory};

private:
    std::map<std::string, std::unique_ptr<StateNode>> m_instruments;
};

/// What the program's loader relies on, and the metadata Qt's tools wrote:
/// the IID, the class name (also the metadata's one key), one root object
/// for every call of the plug-in entry, the creator interface answered by
/// its name and by its id with one pointer (the second base, not the
/// QObject), and the creator's type names in the registry's order.
inline void expectPluginAnswers(const QString& file, const char* iid, const char* className,
                                const QStringList& typeNames)
{
    QPluginLoader loader(file);
    const QJsonObject metaData = loader.metaData();
    EXPECT_EQ(metaData.value("IID").toString(), QString::fromUtf8(iid));
    EXPECT_EQ(metaData.value("className").toString(), QString::fromUtf8(className));
    EXPECT_EQ(metaData.value("MetaData").toObject().value("Keys").toArray(),
              QJsonArray{QString::fromUtf8(className)});

    QObject* root = loader.instance();
    ASSERT_NE(root, nullptr) << loader.errorString().toStdString();
    QLibrary library(file);
    using Instance = QObject* (*)();
    auto entry = reinterpret_cast<Instance>(library.resolve("qt_plugin_instance"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(), root);
    EXPECT_EQ(entry(), root);

    void* creator = root->qt_metacast("vexaDSPCreator");
    ASSERT_NE(creator, nullptr);
    EXPECT_NE(creator, static_cast<void*>(root));
    EXPECT_EQ(root->qt_metacast("com.oclo.vexa.dspcreator/1.0"), creator);
    EXPECT_EQ(root->qt_metacast(className), static_cast<void*>(root));
    EXPECT_EQ(root->qt_metacast(nullptr), nullptr);
    EXPECT_EQ(qobject_cast<vexaDSPCreator*>(root), creator);
    EXPECT_EQ(static_cast<vexaDSPCreator*>(creator)->typeNames(), typeNames);
}

/// What the program relies on of every DSP type a plug-in offers: made by
/// the factory as the child "DSP" of an instrument under its type name (and
/// seen by the program's code as the state node it is), the library kept
/// loaded for it, the patch state left alone, MIDI taken, nothing written
/// before the first prepare, and after it nothing outside the frames asked
/// for and no allocation while processing.
inline void expectDSPContract(PluginRig& rig, const QString& type)
{
    qel::refptr<vexaDSP> dsp = rig.create(type);
    ASSERT_TRUE(dsp) << type.toStdString();
    StateNode* instrument = rig.instrument("Instrument1");
    EXPECT_EQ(dsp->name(), "DSP");
    EXPECT_EQ(dsp->typeName(), type);
    EXPECT_EQ(dsp->path(), "/Client/Instruments/Instrument1/DSP");
    EXPECT_EQ(dsp->parent(), static_cast<qel::INode*>(instrument));
    ChildListTranslator* children = instrument->childList();
    ASSERT_NE(children, nullptr);
    QString listedType;
    for (int i = 0; i < children->numChildren(); ++i)
        if (std::string(children->childAt(i)) == "DSP")
            listedType = QString::fromUtf8(children->childTypeAt(i));
    EXPECT_EQ(listedType, type) << "listed by the instrument under its type name";
    qel::INode* asNode = dsp.get();
    EXPECT_EQ(dynamic_cast<StateNode*>(asNode), static_cast<StateNode*>(dsp.get()));
    EXPECT_EQ(dynamic_cast<vexaDSP*>(asNode), dsp.get());
    EXPECT_NE(dsp->library(), nullptr);

    dsp->setPatch("Elsewhere");
    auto* patch = qobject_cast<StringTranslator*>(dsp->patchProperty()->translator());
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->string(), "");

    // A note, then a block before any prepare: nothing is written.
    const unsigned char noteOn[3] = {0x90, 60, 100};
    EXPECT_TRUE(dsp->midi(noteOn));
    constexpr float kUntouched = 7.0f;
    constexpr int kFrames = 256;
    constexpr int kSpare = 32;
    std::vector<float> left(kFrames + kSpare, kUntouched), right(kFrames + kSpare, kUntouched);
    float* out[2] = {left.data(), right.data()};
    unsigned flags = 0;
    dsp->process(0, nullptr, 2, out, kFrames, &flags, 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), kUntouched), kFrames + kSpare) << type.toStdString();
    EXPECT_EQ(std::count(right.begin(), right.end(), kUntouched), kFrames + kSpare) << type.toStdString();

    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kFrames));
    ASSERT_EQ(uncountedAllocationKinds(), "");
    long allocations = 0;
    for (int block = 0; block < 4; ++block) {
        CountAllocations audioThread;
        dsp->process(0, nullptr, 2, out, kFrames, &flags, 0);
        allocations += audioThread.count();
    }
    EXPECT_EQ(allocations, 0) << type.toStdString();
    EXPECT_EQ(std::count(left.begin() + kFrames, left.end(), kUntouched), kSpare) << type.toStdString();
    EXPECT_EQ(std::count(right.begin() + kFrames, right.end(), kUntouched), kSpare) << type.toStdString();
}

} // namespace varnel::test
