// The parameter bridge over the real state map: module parameters published
// as typed states of a node, kept in step both ways, with module reports made
// on another thread delivered at idle.

#include "K7Engine/K7ObserverChain.h"
#include "K7Engine/K7ParamWrapper.h"

#include "K7ModuleFixtures.h"

#include "StateMap/IdleStateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/QvParamTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include "qelBase/ByteOrder.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace k7test;

// The publishing options are flags: some tests combine them with |, and an empty {} asks for
// neither.
constexpr K7ParamWrapper::StateOption Transient = K7ParamWrapper::StateOption::Transient;
constexpr K7ParamWrapper::StateOption FollowModule = K7ParamWrapper::StateOption::FollowModule;

// Named rather than anonymous: the fixture below derives from these types,
// and the test program compiles as one unity source.
namespace paramwrappertest {

/// A controller node exposing module parameters, as the MIDI-processor
/// controllers do: one stateChanged for both of its bases.
class ControllerNode : public StateNode, public K7ParamWrapper
{
public:
    // StateNode is listed first among the bases, so the node part is already constructed when
    // K7ParamWrapper receives this.
    ControllerNode(StateMap* map, const std::string& name = "Arp")
        : StateNode(nullptr, name, map, false), K7ParamWrapper(this)
    {
    }
    // One override answers for both bases and hides the wrapper's own version, so the explicit
    // call is what hands a changed property on to the wrapper.
    void stateChanged(Property* property) override
    {
        ++changes;
        K7ParamWrapper::stateChanged(property);
    }
    int changes = 0;
};

/// Counts what a property's observers hear.
class Listener : public Property::Observer
{
public:
    // Counts calls without looking at the property, so attach a listener to a single property if
    // the number is to mean that property's changes.
    void stateChanged(Property*) override { ++heard; }
    int heard = 0;
};

// Gives null both for a missing property and for a translator of another kind. The tests mostly
// dereference the result directly and rely on a preceding ASSERT that the parameter was added.
QvParamTranslator* parameter(Property* p)
{
    return p ? qobject_cast<QvParamTranslator*>(p->translator()) : nullptr;
}
StringListTranslator* list(Property* p)
{
    return p ? qobject_cast<StringListTranslator*>(p->translator()) : nullptr;
}
// Reads the step field straight from the state's raw bytes as a little-endian 32-bit integer.
// Nothing is checked, so the property must exist and hold a QvParam state.
int32_t stepsOf(Property* p)
{
    return qel::le::load<int32_t>(p->state().data() + QvParamTranslator::Steps);
}

class K7ParamWrapperTest : public ::testing::Test
{
protected:
    // Declared before the map, which is built from it; members are destroyed in reverse order, so
    // the map also goes first. The nodes are locals of the test bodies and are gone before any of
    // these members.
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<IdleStateMap> map{new IdleStateMap(factory.get())};
    TestModule module;
};

} // namespace paramwrappertest

using namespace paramwrappertest;

TEST_F(K7ParamWrapperTest, NothingIsPublishedBeforeAModuleIsSet)
{
    ControllerNode node(map.get());
    // Without a module there is no description to build a state from, so the call fails and leaves
    // no property in the map.
    EXPECT_FALSE(node.addParameter(0, "Rate", FollowModule));
    EXPECT_FALSE(map->hasProperty("/Arp/Rate"));
    node.setDSP(&module);
    EXPECT_FALSE(node.addParameter(6, "Hidden", FollowModule)); // a row without a type
    EXPECT_FALSE(node.addParameter(40, "Nothing", FollowModule));
    EXPECT_FALSE(map->hasProperty("/Arp/Hidden"));
    // A requested kind must suit the row. Rate is continuous and has no items to list, so List is
    // refused, whereas the next test forces the on/off row to a continuous state successfully.
    EXPECT_FALSE(node.addParameter(0, "RateAsList", FollowModule, K7ParamWrapper::List));
}

TEST_F(K7ParamWrapperTest, KindsFollowTheParameterTypes)
{
    ControllerNode node(map.get());
    node.setDSP(&module);
    ASSERT_TRUE(node.addParameter(0, "Rate", FollowModule));
    ASSERT_TRUE(node.addParameter(1, "Sync", FollowModule));
    ASSERT_TRUE(node.addParameter(2, "Speed", FollowModule));
    // The same row 1 is published a second time under another name. ForceContinuous overrides the
    // kind its type would give, so one parameter has a TwoState and a QvParam property side by
    // side.
    ASSERT_TRUE(node.addParameter(1, "SyncValue", FollowModule, K7ParamWrapper::ForceContinuous));
    EXPECT_EQ(map->property("/Arp/Rate")->state().type(), StateType::QvParam);
    EXPECT_EQ(map->property("/Arp/Sync")->state().type(), StateType::TwoState);
    EXPECT_EQ(map->property("/Arp/Speed")->state().type(), StateType::StringList);
    EXPECT_EQ(map->property("/Arp/SyncValue")->state().type(), StateType::QvParam);

    // The descriptor defaults (-999): Rate 0.25, Speed "Normal".
    EXPECT_EQ(parameter(node.stateOf(0))->value(), 0.25f);
    EXPECT_EQ(parameter(node.stateOf(0))->defaultValue(), 0.25f);
    EXPECT_EQ(list(node.stateOf(2))->string(), "Normal");
    EXPECT_EQ(list(node.stateOf(2))->getQStringList(), (QStringList{"Double", "Normal", "Half"}));
    // Publishing with the default leaves state and module in agreement: both hold 0.25.
    EXPECT_EQ(module.getParameter(0), 0.25f);
    // Listed and observed by the node (flags 5).
    EXPECT_TRUE(node.childList()->hasChild("Rate"));
}

TEST_F(K7ParamWrapperTest, AStoredSessionValueWinsAndATransientStateTakesItsInitialValue)
{
    // The values a loaded session put into the map before the node exists.
    qel::refptr<Property> storedRate = map->property("/Arp/Rate");
    qel::refptr<Property> storedDepth = map->property("/Arp/Depth");
    // 0.8 differs from the descriptor default 0.25 and from the 0.1 passed for Depth below, so
    // each later check shows which source won.
    storedRate->setState(QvParamTranslator::createInitialState(0.8f, 0.8f, ""), true);
    storedDepth->setState(QvParamTranslator::createInitialState(0.8f, 0.8f, ""), true);
    ControllerNode node(map.get());
    node.setDSP(&module);
    ASSERT_TRUE(node.addParameter(0, "Rate", FollowModule));
    EXPECT_EQ(module.getParameter(0), 0.8f);
    // Transient turns the precedence around: the stored 0.8 is dropped and the 0.1 given here goes
    // to both the state and the module. Such a state is also left out of the node's child list.
    ASSERT_TRUE(node.addParameter(3, "Depth", Transient | FollowModule, K7ParamWrapper::Continuous, 0.1f));
    EXPECT_EQ(module.getParameter(3), 0.1f);
    EXPECT_EQ(parameter(node.stateOf(3))->value(), 0.1f);
    EXPECT_FALSE(node.childList()->hasChild("Depth"));
}

TEST_F(K7ParamWrapperTest, StateChangesReachTheModuleOnceAndComeBackWithText)
{
    ControllerNode node(map.get());
    node.setDSP(&module);
    ASSERT_TRUE(node.addParameter(0, "Rate", FollowModule));
    Property* rate = node.stateOf(0);
    // Read after addParameter, so that calls made while publishing are not counted.
    const int before = module.setCalls;
    // The text is left empty on purpose: a "50%" found in the state later can only have come from
    // the module.
    const State half = QvParamTranslator::createInitialState(0.5f, 0.25f, "");
    rate->setState(half, true);
    EXPECT_EQ(module.getParameter(0), 0.5f);
    // The module's notice wrote the value back with its text and unit.
    EXPECT_EQ(parameter(rate)->string(), "50%");
    EXPECT_EQ(parameter(rate)->defaultValue(), 0.25f);
    // The state now carries the module's text, so this write differs from it in text but not in
    // value. The module already holds 0.5 and must not be set again, nor may the module's own
    // write-back have caused a second call.
    rate->setState(half, true);
    EXPECT_EQ(module.setCalls - before, 1);

    ASSERT_TRUE(node.addParameter(5, "Steps", FollowModule, K7ParamWrapper::ForceContinuous));
    module.setParameter(5, 1.0f);
    EXPECT_EQ(parameter(node.stateOf(5))->string(), "16steps");
    // At full value 1.0 the text reads 16steps while the stored field is 15: sixteen positions
    // have fifteen intervals between them.
    EXPECT_EQ(stepsOf(node.stateOf(5)), 15);
}

TEST_F(K7ParamWrapperTest, OnOffStatesSetOneOrZero)
{
    ControllerNode node(map.get());
    node.setDSP(&module);
    ASSERT_TRUE(node.addParameter(1, "Sync", FollowModule));
    auto* sync = qobject_cast<TwoStateTranslator*>(node.stateOf(1)->translator());
    ASSERT_NE(sync, nullptr);
    EXPECT_FALSE(sync->state());
    // Changes made through the translator take the same way to the module as whole states, and
    // arrive at once with no idle call.
    sync->setState(true);
    EXPECT_EQ(module.getParameter(1), 1.0f);
    sync->setState(false);
    EXPECT_EQ(module.getParameter(1), 0.0f);
}

TEST_F(K7ParamWrapperTest, ListLabelsRenameItemsAndHiddenEntriesAreSkipped)
{
    ControllerNode node(map.get());
    node.setDSP(&module);
    ASSERT_TRUE(node.addParameter(2, "Speed", FollowModule, K7ParamWrapper::Continuous,
                                  K7ParamWrapper::DescriptorDefault, {"Double", "Normal", "Half"}));
    StringListTranslator* speed = list(node.stateOf(2));
    // Selected by label, not by a fixed number. Half is entry 2 of three, so the module gets 2 /
    // (3 - 1) = 1.0.
    speed->setCurrentIdx(speed->getQStringList().indexOf("Half"));
    EXPECT_EQ(module.getParameter(2), 1.0f); // fromStep(2)

    // "A|B|C|D" shown as One, Three, Four: the second item is hidden.
    ASSERT_TRUE(node.addParameter(4, "Letter", FollowModule, K7ParamWrapper::Continuous, 2.0f,
                                  {"One", "---", "Three", "Four"}));
    // Hiding the second item separates list positions from module steps: entries 0, 1 and 2 stand
    // for steps 0, 2 and 3. The initial value 2.0 is a step, so it selects Three and sets the
    // module to 2 / (4 - 1).
    StringListTranslator* letter = list(node.stateOf(4));
    EXPECT_EQ(letter->getQStringList(), (QStringList{"One", "Three", "Four"}));
    EXPECT_EQ(letter->string(), "Three"); // initial step 2
    EXPECT_NEAR(module.getParameter(4), 2.0f / 3.0f, 1e-6);
    // Entry 2 is Four, which is step 3, so the module gets 3 / 3 = 1.0. Sending the list position
    // itself would have given 2 / 3.
    letter->setCurrentIdx(2);
    EXPECT_EQ(module.getParameter(4), 1.0f);
    // A module report selects the entry of its step.
    module.setParameter(4, 0.0f);
    EXPECT_EQ(letter->string(), "One");
    // A label list of the wrong length: the type's items.
    ASSERT_TRUE(node.addParameter(4, "Letter2", FollowModule, K7ParamWrapper::List,
                                  K7ParamWrapper::DescriptorDefault, {"x", "y"}));
    // stateOf still answers with the first property published for row 4, so Letter2 has to be
    // looked up by its path.
    EXPECT_EQ(list(node.stateOf(4))->getQStringList(), (QStringList{"One", "Three", "Four"}));
    EXPECT_EQ(list(map->property("/Arp/Letter2").get())->getQStringList(),
              (QStringList{"A", "B", "C", "D"}));
}

TEST_F(K7ParamWrapperTest, ModuleReportsAreFollowedOnlyWhereAsked)
{
    ControllerNode node(map.get());
    node.setDSP(&module);
    // Published without FollowModule: the state keeps 0.25 although the module moves to 0.9.
    ASSERT_TRUE(node.addParameter(0, "Rate", {}));
    ASSERT_TRUE(node.addParameter(3, "Depth", FollowModule));
    module.setParameter(0, 0.9f);
    module.setParameter(3, 0.9f);
    EXPECT_EQ(parameter(node.stateOf(0))->value(), 0.25f);
    EXPECT_EQ(parameter(node.stateOf(3))->value(), 0.9f);
    // Kind 2: the module changed the value itself.
    module.storeSilently(3, 0.3f);
    // The notice carries only the parameter's index, so the wrapper has to read 0.3 back from the
    // module.
    module.raise(qvObserver::ParameterChanged, 3);
    EXPECT_EQ(parameter(node.stateOf(3))->value(), 0.3f);
}

TEST_F(K7ParamWrapperTest, AReportFromAnotherThreadArrivesAtIdleOnceWithTheLastValue)
{
    ControllerNode node(map.get());
    node.setDSP(&module);
    ASSERT_TRUE(node.addParameter(0, "Rate", FollowModule));
    Listener listener;
    node.stateOf(0)->addObserver(&listener, false);
    // The thread is joined before anything is checked, so both reports have been made by then and
    // the outcome does not depend on timing.
    std::thread audio([&] {
        module.setParameter(0, 0.3f);
        module.setParameter(0, 0.6f);
    });
    audio.join();
    // The map's idle pass does not deliver module reports; that happens in module.idle() below.
    map->processIdle();
    EXPECT_EQ(listener.heard, 0);
    EXPECT_EQ(parameter(node.stateOf(0))->value(), 0.25f);

    module.idle();
    // Two reports become one change: the state goes from 0.25 straight to 0.6 and observers never
    // hear of 0.3. The next idle call finds nothing left to deliver.
    EXPECT_EQ(listener.heard, 1);
    EXPECT_EQ(parameter(node.stateOf(0))->value(), 0.6f);
    EXPECT_EQ(parameter(node.stateOf(0))->string(), "60%");
    module.idle();
    EXPECT_EQ(listener.heard, 1);
    // The listener is declared after the node and dies before it, so it must be taken off while it
    // still exists.
    node.stateOf(0)->removeObserver(&listener);
}

TEST_F(K7ParamWrapperTest, DataStatesFollowModuleEvents)
{
    ControllerNode node(map.get());
    node.setDSP(&module);
    ASSERT_TRUE(node.addDataState(kInfo, "Info"));
    Property* info = map->property("/Arp/Info").get();
    auto* text = qobject_cast<StringTranslator*>(info->translator());
    ASSERT_NE(text, nullptr);
    // The state is filled when it is added, without waiting for an event.
    EXPECT_EQ(text->string(), "first");
    EXPECT_FALSE(node.childList()->hasChild("Info"));

    std::thread audio([&] {
        module.setText("second");
        module.raise(qvObserver::ModuleEvent, kInfo);
    });
    audio.join();
    // The event was raised on another thread, so the state keeps its old text until the module's
    // idle call.
    EXPECT_EQ(text->string(), "first");
    module.idle();
    EXPECT_EQ(text->string(), "second");

    module.setText("third");
    module.raise(qvObserver::ModuleEvent, kInfo); // on the main thread: at once
    EXPECT_EQ(text->string(), "third");
}

TEST_F(K7ParamWrapperTest, SyncAllPushesStatesAndFixedValuesAgain)
{
    ControllerNode node(map.get());
    node.setDSP(&module);
    ASSERT_TRUE(node.addParameter(0, "Rate", FollowModule));
    // Row 3 has no state here; setValue fixes its value on the wrapper alone. The second call
    // replaces the first, so syncAll must push 0.7 and not 0.9.
    node.setValue(3, 0.9f);
    node.setValue(3, 0.7f);
    EXPECT_EQ(module.getParameter(3), 0.7f);
    // New content loaded into the module overwrote everything silently.
    module.storeSilently(0, 1.0f);
    module.storeSilently(3, 0.0f);
    // The push goes from states to module: Rate's 1.0 is overwritten by the state's 0.25, not the
    // other way round.
    node.syncAll();
    EXPECT_EQ(module.getParameter(0), 0.25f);
    EXPECT_EQ(module.getParameter(3), 0.7f);
}

TEST_F(K7ParamWrapperTest, AfterAnotherModuleEarlierStatesReachNoModule)
{
    ControllerNode node(map.get());
    node.setDSP(&module);
    ASSERT_TRUE(node.addParameter(0, "Rate", FollowModule));
    // An own reference keeps the property usable whatever the node does with it when the module is
    // exchanged.
    qel::refptr<Property> rate(node.stateOf(0));
    TestModule other;
    node.setDSP(&other);
    // Setting another module does not carry the published parameters over: the write reaches
    // neither module, and other stays at its default until addParameter is called again.
    rate->setState(QvParamTranslator::createInitialState(0.9f, 0.25f, ""), true);
    EXPECT_EQ(module.getParameter(0), 0.25f);
    EXPECT_EQ(other.getParameter(0), 0.25f);
    // And the first module's reports no longer reach the state.
    module.setParameter(0, 0.1f);
    EXPECT_EQ(parameter(rate.get())->value(), 0.9f);
}

TEST_F(K7ParamWrapperTest, AReleasedModuleIsForgotten)
{
    auto* released = new TestModule;
    ControllerNode node(map.get());
    node.setDSP(released);
    ASSERT_TRUE(node.addParameter(0, "Rate", FollowModule));
    released->release();
    // The node must notice the release by itself, since nobody calls setDSP(nullptr) here.
    EXPECT_EQ(node.dsp(), nullptr);
    // Writing the state now touches nothing (the address sanitizer would see it).
    node.stateOf(0)->setState(QvParamTranslator::createInitialState(0.9f, 0.25f, ""), true);
    node.syncAll();
}

TEST_F(K7ParamWrapperTest, WrappersComeAndGoWhileTheModuleReportsOnAnotherThread)
{
    std::atomic<bool> stop{false};
    // An ASSERT in the loop below returns from the test before stop is set there, so the thread is
    // given its own way of being told to end.
    varnel::test::JoinedThread audio([&] { stop.store(true); }, [&] {
        int i = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            // Rows 0 to 3 are reported though only 0 and 2 are published, so the wrappers also
            // meet reports that concern no state of theirs.
            module.setParameter(i % 4, float(i % 100) / 100.0f);
            module.raise(qvObserver::ParameterChanged, i % 4);
            module.raise(qvObserver::ModuleEvent, kInfo);
            module.raise(qvObserver::FirstPatchKind, i);
            ++i;
        }
    });
    int rounds = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Runs for at least 300 ms and at least 30 rounds, so a slow, instrumented build still does a
    // useful number of rounds.
    while (std::chrono::steady_clock::now() < until || rounds < 30) {
        // Three names in rotation make each round after the third publish paths that an earlier
        // node has used.
        auto node = std::make_unique<ControllerNode>(map.get(), "Arp" + std::to_string(rounds % 3));
        node->setDSP(&module);
        ASSERT_TRUE(node->addParameter(0, "Rate", FollowModule));
        ASSERT_TRUE(node->addParameter(2, "Speed", FollowModule));
        ASSERT_TRUE(node->addDataState(kInfo, "Info"));
        for (int i = 0; i < 3; ++i) {
            module.idle();
            map->processIdle();
        }
        // The node goes while the other thread is still reporting, which is the moment this test
        // is about.
        node.reset();
        ++rounds;
    }
    stop.store(true);
    audio.join();
    EXPECT_EQ(map->droppedChanges(), 0u);
}
