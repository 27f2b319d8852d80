// The creator registry: order of names, exact lookup, replacement, the
// empty-factory error, and the plug-in root object's interface answers.
#include "vexaDSPAPI/vexaDSPCreator.h"

#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"

#include <gtest/gtest.h>

#include <QObject>

#include <string>

namespace {

class EchoDSP : public vexaDSP
{
public:
    using vexaDSP::vexaDSP;
    bool prepare(qvStreamInfo*) override { return true; }
    void streamInfoChanged(int, double) override {}
    void process(int, float**, int, float**, int, unsigned*, int) override {}
    bool midi(const unsigned char*) override { return false; }
};

/// The arguments a factory received.
struct Call
{
    qel::INode* parent = nullptr;
    QString name;
    StateMap* map = nullptr;
    QString typeName;
    qvStreamInfo* info = nullptr;
    // The label given to recording(), which tells two factories registered under the same name
    // apart; it stays empty until a factory runs.
    QString factory;
};

// Makes a factory that notes its arguments and label in *call, then builds an EchoDSP. The pointer
// is captured, not the Call, so the Call must outlive each use of the factory; every run
// overwrites the record of the one before.
vexaDSPCreator::Factory recording(Call* call, const QString& which)
{
    return [call, which](qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                         qvStreamInfo* info) -> vexaDSP* {
        *call = Call{parent, name, map, typeName, info, which};
        return new EchoDSP(parent, name, map, typeName, info);
    };
}

TEST(vexaDSPCreatorTest, NamesComeInQStringOrderAndLookUpIsExact)
{
    Call call;
    vexaDSPCreator creator;
    creator.registerDSP("Reverb", recording(&call, "reverb"), 2);
    creator.registerDSP("Delay", recording(&call, "delay"), 2);
    creator.registerDSP("AudioPlayback", recording(&call, "playback"), 0);
    EXPECT_EQ(creator.typeNames(), (QStringList{"AudioPlayback", "Delay", "Reverb"}));
    EXPECT_EQ(creator.typeCode("AudioPlayback"), 0);
    EXPECT_EQ(creator.typeCode("Reverb"), 2);
    EXPECT_EQ(creator.typeCode("Chorus"), -1);

    EXPECT_EQ(creator.createDSP(nullptr, "DSP", nullptr, "delay", nullptr), nullptr) << "case-sensitive";
    EXPECT_EQ(creator.createDSP(nullptr, "DSP", nullptr, "Chorus", nullptr), nullptr);
    // Still empty, so neither failed lookup ran a factory.
    EXPECT_TRUE(call.factory.isEmpty());

    // Upper case sorts before lower case by UTF-16 code unit.
    vexaDSPCreator mixed;
    // Registered as b, a, B so that a list in registration order would fail: the code units 0x42,
    // 0x61 and 0x62 put B first, then a, then b.
    mixed.registerDSP("b", recording(&call, "b"), 0);
    mixed.registerDSP("a", recording(&call, "a"), 0);
    mixed.registerDSP("B", recording(&call, "B"), 0);
    EXPECT_EQ(mixed.typeNames(), (QStringList{"B", "a", "b"}));
}

TEST(vexaDSPCreatorTest, CreatePassesAllFiveValuesUnchanged)
{
    // The map and the instrument are declared before the DSP, so they are destroyed after it: the
    // DSP is attached to both and has to go first.
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    StateNode instrument(nullptr, "Piano", map.get(), false);
    // A distinct non-null address is enough here, since the recording factory only stores it and
    // neither vexaDSP's constructor nor EchoDSP looks at it.
    qvStreamInfo* info = reinterpret_cast<qvStreamInfo*>(&instrument); // identity only, never read
    Call call;
    vexaDSPCreator creator;
    creator.registerDSP("Delay", recording(&call, "delay"), 2);

    // The refptr takes the new object over from its count of 0 and destroys it when the test ends.
    qel::refptr<vexaDSP> dsp(creator.createDSP(&instrument, "DSP", map.get(), "Delay", info));
    ASSERT_TRUE(dsp);
    EXPECT_EQ(call.factory, "delay");
    EXPECT_EQ(call.parent, &instrument);
    EXPECT_EQ(call.name, "DSP");
    EXPECT_EQ(call.map, map.get());
    EXPECT_EQ(call.typeName, "Delay");
    EXPECT_EQ(call.info, info);
    EXPECT_EQ(dsp->name(), "DSP");
    EXPECT_EQ(dsp->typeName(), "Delay");
    EXPECT_EQ(dsp->refCount(), 1) << "created with count 0; the refptr holds the one reference";
}

TEST(vexaDSPCreatorTest, RegisteringANameAgainReplacesItsEntry)
{
    Call call;
    vexaDSPCreator creator;
    creator.registerDSP("Delay", recording(&call, "first"), 2);
    // A different type code as well as a different factory, so the checks below show that both
    // halves of the entry were replaced.
    creator.registerDSP("Delay", recording(&call, "second"), 7);
    EXPECT_EQ(creator.typeNames(), QStringList{"Delay"});
    EXPECT_EQ(creator.typeCode("Delay"), 7);
    qel::refptr<vexaDSP> dsp(creator.createDSP(nullptr, "DSP", nullptr, "Delay", nullptr));
    EXPECT_EQ(call.factory, "second");
}

TEST(vexaDSPCreatorTest, AnEmptyFactoryThrowsTheFunctionLibrarysError)
{
    vexaDSPCreator creator;
    // Registration accepts the empty factory and lists its name; the error appears only when
    // createDSP calls it.
    creator.registerDSP("Broken", vexaDSPCreator::Factory(), 0);
    EXPECT_EQ(creator.typeNames(), QStringList{"Broken"});
    try {
        creator.createDSP(nullptr, "DSP", nullptr, "Broken", nullptr);
        FAIL() << "no exception";
    } catch (const boost::bad_function_call& e) {
        // The text is that of boost::bad_function_call, so this check also fails if Factory
        // becomes another function type with its own message.
        EXPECT_EQ(std::string(e.what()), "call to empty boost::function");
    }
}

/// A plug-in root object as the plug-ins declare it.
class RootCreator : public QObject, public vexaDSPCreator
{
    Q_OBJECT
    Q_INTERFACES(vexaDSPCreator)
public:
    // Types are registered in the constructor, so the object can answer for them as soon as it
    // exists, with no separate set-up call.
    RootCreator()
    {
        registerDSP("Echo", [](qel::INode* p, const QString& n, StateMap* m, const QString& t,
                               qvStreamInfo* i) -> vexaDSP* { return new EchoDSP(p, n, m, t, i); }, 0);
    }
};

// Checks how a loader that holds only a QObject reaches the creator: the cast goes through
// qt_metacast with the interface id, and the pointer that comes back has to be the creator part,
// not the start of the object.
TEST(vexaDSPCreatorTest, TheRootObjectAnswersTheInterfaceIdAndTheClassNames)
{
    RootCreator root;
    vexaDSPCreator* part = &root;
    // With two base classes the parts lie at different addresses. Were they equal, the checks
    // below could not tell an adjusted pointer from an unadjusted one.
    EXPECT_NE(static_cast<void*>(part), static_cast<void*>(static_cast<QObject*>(&root)))
        << "the creator part does not lie at the start of the object";
    EXPECT_EQ(root.qt_metacast("com.oclo.vexa.dspcreator/1.0"), static_cast<void*>(part));
    EXPECT_EQ(root.qt_metacast("vexaDSPCreator"), static_cast<void*>(part));
    // The class's own name gives the whole object, unlike the interface id and the interface's
    // class name, which give the creator part.
    EXPECT_EQ(root.qt_metacast("RootCreator"), static_cast<void*>(&root));
    EXPECT_EQ(qobject_cast<vexaDSPCreator*>(static_cast<QObject*>(&root)), part);
    EXPECT_EQ(qobject_interface_iid<vexaDSPCreator*>(), std::string("com.oclo.vexa.dspcreator/1.0"));
    // Calling through the pointer shows that it reaches a working registry, filled by the root's
    // constructor.
    EXPECT_EQ(part->typeNames(), QStringList{"Echo"});
}

} // namespace

#include "vexaDSPCreatorTest.moc"
