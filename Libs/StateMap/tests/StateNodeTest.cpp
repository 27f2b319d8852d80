/*
 * Checks the tree of state nodes: how adding a state puts a property into the shared map and its
 * name into the node's children list, and how edits of that list create or drop child nodes. The
 * main fixture builds Client, Mixer and Master over one map, with a shared log of what the nodes
 * hear, cleared after setup so that a test reads only its own events. A path stays in the map
 * while somebody holds its property, so tests release their references before expecting it to
 * vanish. The later tests copy states between nodes, directly or through a captured snapshot, and
 * watch the target's IsCloning switch around each copy.
 */
#include "ChildListTest.h"

#include "StateMap/ScopedTwoState.h"
#include "StateMap/StateCloner.h"
#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace varnel::test;

namespace {

State gain(double v) { return DoubleTranslator::createInitialState(v); }
State mute(bool on) { return TwoStateTranslator::createInitialState(on, false, "Off", "On"); }

// Gives -1.0 when the property has no DoubleTranslator. No test here uses a negative gain, so a
// missing or foreign translator cannot pass for a value.
double gainOf(const qel::refptr<Property>& p)
{
    auto* t = qobject_cast<DoubleTranslator*>(p->translator());
    return t ? t->value() : -1.0;
}

// Accepts null and also returns null when the translator is of another kind, so callers can tell a
// two-state from other properties by the result.
TwoStateTranslator* twoState(Property* p)
{
    return p ? qobject_cast<TwoStateTranslator*>(p->translator()) : nullptr;
}

/// Logs the states it hears and its resets into a shared log.
class RecordingNode : public StateNode
{
public:
    // m_log is set only after the StateNode constructor has run. Virtual calls made in that
    // constructor go to StateNode's own versions, so they never reach the log through this class.
    RecordingNode(qel::INode* parent, const std::string& name, StateMap* map, std::vector<std::string>* log)
        : StateNode(parent, name, map, true), m_log(log)
    {
    }
    void stateChanged(Property* p) override
    {
        if (m_log)
            m_log->push_back(name() + " heard " + p->path());
    }
    void reset() override
    {
        // Logged before the base class passes the reset on to the children, which puts a parent's
        // line ahead of theirs.
        if (m_log)
            m_log->push_back("reset " + name());
        StateNode::reset();
    }

private:
    std::vector<std::string>* m_log;
};

/// Creates a channel node for every name that appears in the mixer's list
/// (the types it knows), and deletes it when the name leaves.
class ChannelFactory : public ChildListTranslator::ChildFactory
{
public:
    ChannelFactory(StateNode* mixer) : ChildFactory(mixer->childrenProperty()), m_mixer(mixer) {}
    State createChild(const char* name, const char* type) override
    {
        // A StateNode lists itself with its parent under the type "Node". Answering to that type
        // as well would build a second node for each one that lists itself.
        if (std::string(type) == "Channel")
            channels[name] = std::make_unique<StateNode>(m_mixer, name, m_mixer->stateMap(), true);
        return State();
    }
    bool destroyChild(const char* name) override
    {
        // Erasing the entry destroys the node, since the map is its only owner.
        channels.erase(name);
        return true;
    }
    std::map<std::string, std::unique_ptr<StateNode>> channels;

private:
    StateNode* m_mixer;
};

/// A loaded state file holding values for some paths.
class FakeReader : public StateDeSerializer
{
public:
    explicit FakeReader(StateMap* map) : m_map(map) {}
    bool deserializeInto(const QString& path) override
    {
        // False means that the file has nothing for this path, and the map is then left untouched.
        auto it = file.find(path.toStdString());
        if (it == file.end())
            return false;
        qel::refptr<Property>(m_map->getProperty(it->first.c_str()))->assignState(it->second, true);
        return true;
    }
    bool restoreProperty(Property* property) override
    {
        return deserializeInto(QString::fromStdString(property->path().str()));
    }
    bool restoreNode(StateNode* node, bool recursive, StateNode::ProgressHandler* handler) override
    {
        // Keeps the path and the recursive flag in one string, so a test can compare the whole
        // series of calls. The result is true for the mixer only, which lets a test see that
        // deserialize hands it through.
        restored.push_back(node->path() + (recursive ? " recursive" : ""));
        lastHandler = handler;
        return node->path() == "/Client/Mixer";
    }
    std::map<std::string, State> file;
    std::vector<std::string> restored;
    StateNode::ProgressHandler* lastHandler = nullptr;

private:
    StateMap* m_map;
};

/// Client/Mixer/Master with a listed, observed gain and mute, and a channel
/// factory on the mixer's list.
class StateNodeTest : public ::testing::Test
{
protected:
    // Parents come before children because each constructor takes its parent. The channel factory
    // is attached last, when Master is already in the mixer's list.
    void SetUp() override
    {
        client = std::make_unique<RecordingNode>(nullptr, "Client", map.get(), &log);
        mixer = std::make_unique<RecordingNode>(client.get(), "Mixer", map.get(), &log);
        master = std::make_unique<RecordingNode>(mixer.get(), "Master", map.get(), &log);
        masterGain = master->addState("Gain", gain(0.5), StateNode::Observe | StateNode::Listed);
        masterMute = master->addState("Mute", mute(false), StateNode::Observe | StateNode::Listed);
        channels = qel::refptr<ChannelFactory>(new ChannelFactory(mixer.get()));
        // Drops whatever the setup caused, so a test can expect an empty log at its start.
        log.clear();
    }
    void TearDown() override
    {
        // The factory owns nodes whose parent is the mixer and keeps a plain pointer to the mixer,
        // so it has to go first; the nodes then follow from the leaf up.
        channels.reset();
        master.reset();
        mixer.reset();
        client.reset();
    }
    State listOf(const std::string& path) { return map->property(path + "/children")->state(); }
    bool has(const std::string& path) { return map->hasProperty(path.c_str()); }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<DeferringMap> map{new DeferringMap(factory.get())};
    std::vector<std::string> log;
    std::unique_ptr<RecordingNode> client, mixer, master;
    qel::refptr<Property> masterGain, masterMute;
    qel::refptr<ChannelFactory> channels;
};

} // namespace

TEST_F(StateNodeTest, ChildrenListsAfterConstruction)
{
    EXPECT_TRUE(has("/Client/Mixer/children"));
    EXPECT_TRUE(has("/Client/Mixer/IsCloning"));
    // Child nodes are listed with the type "Node" and states with none. The children property
    // itself does not appear in its own list.
    EXPECT_EQ(listOf("/Client"), childList({{"IsCloning", nullptr}, {"Mixer", "Node"}}));
    EXPECT_EQ(listOf("/Client/Mixer"), childList({{"IsCloning", nullptr}, {"Master", "Node"}}));
    EXPECT_EQ(listOf("/Client/Mixer/Master"),
              childList({{"IsCloning", nullptr}, {"Gain", nullptr}, {"Mute", nullptr}}));
    EXPECT_EQ(mixer->child("Master"), master.get());
    EXPECT_EQ(master->path(), "/Client/Mixer/Master");
    // IsCloning: a two-state, off, created with flags 5.
    ASSERT_NE(twoState(master->cloningProperty()), nullptr);
    EXPECT_FALSE(twoState(master->cloningProperty())->state());
    // The three are IsCloning, Gain and Mute; the children property is not counted among the
    // node's states.
    EXPECT_EQ(master->states().size(), 3u);
    EXPECT_EQ(master->states()[0]->path(), "/Client/Mixer/Master/IsCloning");
}

TEST_F(StateNodeTest, AddStateFlagsAgainstLoadedAndExistingValues)
{
    struct Row { int flags; const char* prior; double expected; };
    // prior: "file" (a loaded state file holds 0.9), "existing" (the map
    // already holds 0.7 of the same type), "none".
    const Row rows[] = {
        {4, "file", 0.9}, {6, "file", 0.25}, {0, "file", 0.25}, {2, "file", 0.25},
        {4, "existing", 0.7}, {6, "existing", 0.25}, {0, "existing", 0.25}, {2, "existing", 0.25},
        {4, "none", 0.25}, {0, "none", 0.25},
    };
    int n = 0;
    for (const Row& row : rows) {
        // Each row gets a node name of its own, so no value from an earlier row can pass for a
        // prior one.
        const std::string name = "Row" + std::to_string(n++);
        SCOPED_TRACE(name + " flags " + std::to_string(row.flags) + " " + row.prior);
        const std::string path = "/Client/" + name + "/Gain";
        // Holds the pre-set property until the node has taken its own reference; without a holder
        // the entry would leave the map and the row would test nothing.
        qel::refptr<Property> holder;
        qel::refptr<FakeReader> reader;
        if (std::string(row.prior) == "existing") {
            holder = map->property(path);
            holder->setState(gain(0.7), true);
        } else if (std::string(row.prior) == "file") {
            reader = new FakeReader(map.get());
            reader->file[path] = gain(0.9);
            // Installed before the node is built, so the file's value is there when addState looks
            // for it.
            map->setDeserializer(reader.get());
        }
        StateNode node(client.get(), name, map.get(), true);
        qel::refptr<Property> p = node.addState("Gain", gain(0.25), row.flags);
        // Taken off before the assertion, which may leave the function, because the reader ends
        // with this pass of the loop while the map lives on.
        map->setDeserializer(nullptr);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->path(), path);
        EXPECT_DOUBLE_EQ(gainOf(p), row.expected);
        const bool listed = row.flags & StateNode::Listed;
        EXPECT_EQ(node.childList()->hasChild("Gain"), listed);
    }
}

TEST_F(StateNodeTest, ListedTwiceOneEntryTwoReferencesAndEmptyNameIsTheNodesPath)
{
    const auto before = master->states().size();
    // The second call returns the same property and ignores the new 0.1. The node notes one more
    // reference, but the list keeps its single entry in its old place.
    qel::refptr<Property> again = master->addState("Gain", gain(0.1), StateNode::Listed);
    EXPECT_EQ(again, masterGain);
    EXPECT_DOUBLE_EQ(gainOf(again), 0.5); // listed: the existing value stays
    EXPECT_EQ(master->states().size(), before + 1);
    EXPECT_EQ(master->childList()->children(), (QStringList{"IsCloning", "Gain", "Mute"}));

    // An empty name adds no segment and no trailing slash, so the state lies at the node's own
    // path.
    qel::refptr<Property> own = master->addState("", gain(1.0), 0);
    EXPECT_EQ(own->path(), "/Client/Mixer/Master");
}

/// Lists its states from its constructor, with an unlisted state and a child
/// node among them, as controllers do.
class ListingNode : public StateNode
{
public:
    ListingNode(qel::INode* parent, const std::string& name, StateMap* map)
        : StateNode(parent, name, map, true)
    {
        addState("Start", gain(0.0), Listed);
        addState("Meter", gain(0.0), 0);
        addState("Length", gain(4.0), Observe | Listed);
        // Created between two states on purpose: its place in the list, after Length and before
        // Name, shows that nodes and states share one order.
        sub = std::make_unique<StateNode>(this, "Sub", map, true);
        addState("Name", gain(1.0), Listed | Force);
        // The repeat must neither add a second entry nor move the first one.
        addState("Start", gain(0.0), Listed);
    }
    std::unique_ptr<StateNode> sub;
};

/// Keeps each list the observed property holds when it is told.
struct ListWatcher : Property::Observer
{
    void stateChanged(Property* p) override { seen << ChildListTranslator::namesOf(p->state()).join(","); }
    QStringList seen;
};

TEST_F(StateNodeTest, ListedStatesJoinTheListInTheOrderTheyAreMade)
{
    ListWatcher watcher;
    // Fetched before the node exists, so the watcher hears the list grow from the start. The
    // reference also keeps the list alive after the node is gone, which the last part of the test
    // needs.
    qel::refptr<Property> list = map->property("/Client/Clip/children");
    list->addObserver(&watcher, false);
    auto clip = std::make_unique<ListingNode>(client.get(), "Clip", map.get());
    const State built = childList({{"IsCloning", nullptr}, {"Start", nullptr}, {"Length", nullptr},
                                   {"Sub", "Node"}, {"Name", nullptr}});
    EXPECT_EQ(list->state(), built);
    // Observers and the peer follow the same list: its last report is it.
    ASSERT_FALSE(watcher.seen.isEmpty());
    EXPECT_EQ(watcher.seen.last(), "IsCloning,Start,Length,Sub,Name");
    // Meter is missing from the list, yet its state was made like the others.
    EXPECT_EQ(map->property("/Client/Clip/Meter")->state()._type, StateType::Double);

    clip->addState("Extra", gain(0.0), StateNode::Listed);
    EXPECT_EQ(ChildListTranslator::namesOf(list->state()),
              (QStringList{"IsCloning", "Start", "Length", "Sub", "Name", "Extra"}));
    list->removeObserver(&watcher);
    clip.reset();

    // Over a list that outlived an earlier node of the path, in another
    // order: its names stay where they are, the others follow in order.
    list->setState(childList({{"Name", nullptr}, {"Old", nullptr}, {"IsCloning", nullptr}}), true);
    // The rebuilt node finds Name and IsCloning in the list and leaves them there. Old stays too,
    // although no state of that name is made, and Start, Length and Sub are appended.
    clip = std::make_unique<ListingNode>(client.get(), "Clip", map.get());
    EXPECT_EQ(list->state(), childList({{"Name", nullptr}, {"Old", nullptr}, {"IsCloning", nullptr},
                                        {"Start", nullptr}, {"Length", nullptr}, {"Sub", "Node"}}));
}

/// ListingNode's states made inside a listing batch, with a removal and
/// names it repeats; the batch ends when asked.
class BatchListingNode : public StateNode
{
public:
    BatchListingNode(qel::INode* parent, const std::string& name, StateMap* map)
        : StateNode(parent, name, map, true)
    {
        // The base constructor has already listed IsCloning at this point, so that name is not
        // part of the batch.
        beginListingBatch();
        addState("Start", gain(0.0), Listed);
        addState("Meter", gain(0.0), 0);
        addState("Gone", gain(0.0), Listed);
        beginListingBatch(); // nested: the outer end makes the change
        addState("Length", gain(4.0), Observe | Listed);
        endListingBatch();
        // A child node that lists itself while the batch is open is collected like a state and
        // keeps its turn in the order.
        sub = std::make_unique<StateNode>(this, "Sub", map, true);
        addState("Start", gain(0.0), Listed);
        addState("", gain(0.0), Listed); // the node's own path, an empty name
        addState("", gain(0.0), Listed);
    }
    std::unique_ptr<StateNode> sub;
};

TEST_F(StateNodeTest, AListingBatchMakesTheSameListInOneChange)
{
    ListWatcher watcher;
    qel::refptr<Property> list = map->property("/Client/Clip/children");
    list->addObserver(&watcher, false);
    auto clip = std::make_unique<BatchListingNode>(client.get(), "Clip", map.get());
    // Nothing yet beyond the base's own state, listed before the batch.
    EXPECT_EQ(ChildListTranslator::namesOf(list->state()), (QStringList{"IsCloning"}));
    // Remembering the count here leaves the listing of IsCloning out, so the check after the end
    // measures the batch alone.
    const int heardBefore = watcher.seen.size();
    // The constructor left the outer batch open, so this call turns all collected names into one
    // change, heard once by the watcher.
    clip->endListingBatch();
    const State built = childList({{"IsCloning", nullptr}, {"Start", nullptr}, {"Gone", nullptr},
                                   {"Length", nullptr}, {"Sub", "Node"}, {"", nullptr}});
    EXPECT_EQ(list->state(), built);
    EXPECT_EQ(watcher.seen.size(), heardBefore + 1);
    // The six are IsCloning, Start, Gone, Length, Sub and the empty name; the second Start and the
    // second empty name were dropped.
    EXPECT_EQ(clip->childList()->children().size(), 6);
    EXPECT_TRUE(clip->childList()->hasChild("Sub"));
    EXPECT_FALSE(clip->childList()->hasChild("Meter"));
    clip->endListingBatch(); // nothing open: nothing happens
    EXPECT_EQ(list->state(), built);

    // A removal inside a batch makes what was collected first, in order.
    clip->beginListingBatch();
    // Late is still only collected when the removal of Gone comes. The removal first writes Late
    // to the list and then takes Gone out, while Later waits for the next change.
    clip->addState("Late", gain(0.0), StateNode::Listed);
    clip->removeState("Gone");
    clip->addState("Later", gain(0.0), StateNode::Listed);
    EXPECT_EQ(ChildListTranslator::namesOf(list->state()),
              (QStringList{"IsCloning", "Start", "Length", "Sub", "", "Late"}));
    // Destroying the node makes the rest first, as the additions one by one did.
    clip.reset();
    // Sub is a member of the derived class and goes before the StateNode part, taking its name out
    // of the list. The names of the states stay behind, and Later has joined them at the end.
    EXPECT_EQ(ChildListTranslator::namesOf(list->state()),
              (QStringList{"IsCloning", "Start", "Length", "", "Late", "Later"}));
    list->removeObserver(&watcher);

    // Over a list that outlived an earlier node of the path: the names it
    // has stay where they are and are not listed again.
    list->setState(childList({{"Start", nullptr}, {"Old", nullptr}, {"IsCloning", nullptr}}), true);
    // Start and IsCloning are in the old list already, so the batch appends just Gone, Length, Sub
    // and the empty name.
    clip = std::make_unique<BatchListingNode>(client.get(), "Clip", map.get());
    clip->endListingBatch();
    EXPECT_EQ(list->state(), childList({{"Start", nullptr}, {"Old", nullptr}, {"IsCloning", nullptr},
                                        {"Gone", nullptr}, {"Length", nullptr}, {"Sub", "Node"}, {"", nullptr}}));
    // Batching delays the listing only: the state itself exists with its initial value.
    EXPECT_DOUBLE_EQ(gainOf(map->property("/Client/Clip/Length")), 4.0);
    EXPECT_EQ(clip->states().size(), 8u); // IsCloning, Start, Meter, Gone, Length, Start, "", ""
}

TEST_F(StateNodeTest, AListWithAFactoryHearsEachNameInsideABatch)
{
    // The mixer's list has a factory: each addition reaches it at once.
    mixer->beginListingBatch();
    // No end of the batch comes before the next check, so the channel can exist there only if the
    // addition went to the list at once.
    mixer->childList()->addChild("Ch1", "Channel");
    ASSERT_EQ(channels->channels.count("Ch1"), 1u);
    mixer->addState("Level", gain(0.0), StateNode::Listed);
    EXPECT_EQ(mixer->childList()->children(), (QStringList{"IsCloning", "Master", "Ch1", "Level"}));
    // Both names are in the list by now, so the end has nothing left to add and the list must stay
    // equal.
    mixer->endListingBatch();
    EXPECT_EQ(mixer->childList()->children(), (QStringList{"IsCloning", "Master", "Ch1", "Level"}));
}

TEST_F(StateNodeTest, ObserveFlagAndNotifyStates)
{
    // The node starts observing after the initial value is applied: it hears nothing yet.
    qel::refptr<Property> pan = master->addState("Pan", gain(0.0), StateNode::Observe);
    EXPECT_TRUE(log.empty());
    qel::refptr<Property> quiet = master->addState("Quiet", gain(0.0), 0);
    log.clear();

    // With false the node calls its own handler for each of its states in the order they were
    // added, so it hears even Quiet, which it does not observe.
    master->notifyStates(false);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Master heard /Client/Mixer/Master/IsCloning", "Master heard /Client/Mixer/Master/Gain",
                       "Master heard /Client/Mixer/Master/Mute", "Master heard /Client/Mixer/Master/Pan",
                       "Master heard /Client/Mixer/Master/Quiet"}));
    log.clear();
    master->notifyStates(true); // through the properties: only observers hear
    // The four are IsCloning, Gain, Mute and Pan; Quiet was added without the Observe flag.
    EXPECT_EQ(log.size(), 4u);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Master heard /Client/Mixer/Master/Quiet"), 0);

    log.clear();
    qobject_cast<DoubleTranslator*>(pan->translator())->setValue(0.3);
    EXPECT_EQ(log, (std::vector<std::string>{"Master heard /Client/Mixer/Master/Pan"}));
}

TEST_F(StateNodeTest, RemoveStateTakesNamePathAndReference)
{
    const std::string path = "/Client/Mixer/Master/Gain";
    qel::refptr<Property> handle = map->property(path); // a second holder, as a QML handle
    // Gives up the fixture's reference, so that once the node lets go, the handle above is the
    // last holder.
    masterGain.reset();
    master->removeState("Gain");
    EXPECT_EQ(master->childList()->children(), (QStringList{"IsCloning", "Mute"}));
    for (const auto& s : master->states())
        EXPECT_NE(s->path(), path);
    // The node no longer hears it.
    qobject_cast<DoubleTranslator*>(handle->translator())->setValue(0.1);
    // The value changed through the handle, so silence here means that the node was really taken
    // off as an observer.
    EXPECT_TRUE(log.empty());
    // The entry goes with the last holder.
    EXPECT_TRUE(has(path));
    handle.reset();
    EXPECT_FALSE(has(path));
}

TEST_F(StateNodeTest, DuplicateChildNamesAreRefused)
{
    {
        MessageCapture capture;
        // The constructor itself tries to join the mixer, so the warning comes from here. The twin
        // then exists without being a child.
        StateNode twin(mixer.get(), "Master", map.get(), true);
        ASSERT_EQ(capture.warnings().size(), 1);
        EXPECT_TRUE(capture.warnings()[0].contains("Node Master already is a Child of  Mixer"))
            << capture.warnings()[0].toStdString();
        EXPECT_EQ(mixer->children("Master").size(), 1u);
    }
    // The refused twin's end leaves the real child listed.
    EXPECT_EQ(listOf("/Client/Mixer"), childList({{"IsCloning", nullptr}, {"Master", "Node"}}));

    qel::Node plain;
    plain.setName("Master");
    MessageCapture capture;
    // A plain node of a taken name is refused by both calls too, but without a warning.
    mixer->addChild(&plain, 1);
    mixer->addChildNode(&plain, "Node", 7);
    EXPECT_TRUE(capture.warnings().isEmpty());
    EXPECT_EQ(mixer->children("Master").size(), 1u);
}

TEST_F(StateNodeTest, RemovingAndDestroyingChildNodes)
{
    auto strip = std::make_unique<StateNode>(mixer.get(), "Strip", map.get(), true);
    qel::refptr<Property> level = strip->addState("Level", gain(0.5), StateNode::Listed);
    // Dropped at once so that the strip is the only holder; otherwise the path would outlive the
    // node and the last checks would fail.
    level.reset();
    EXPECT_TRUE(mixer->childList()->hasChild("Strip"));

    // Removal takes the name off the list and clears the parent, so a second try finds no such
    // child and returns false.
    EXPECT_TRUE(mixer->removeChildNode(strip.get()));
    EXPECT_FALSE(mixer->childList()->hasChild("Strip"));
    EXPECT_EQ(strip->parent(), nullptr);
    EXPECT_FALSE(mixer->removeChildNode(strip.get()));

    // The given type goes into the list as it is, so this entry reads "Strip" where a node that
    // lists itself gets "Node".
    mixer->addChildNode(strip.get(), "Strip", 0);
    EXPECT_EQ(listOf("/Client/Mixer"),
              childList({{"IsCloning", nullptr}, {"Master", "Node"}, {"Strip", "Strip"}}));
    // With the mixer as its parent, the strip must leave both the mixer's children and its list
    // when it is destroyed.
    strip->setParent(mixer.get());
    strip.reset(); // unlisted by the parent; its states die and leave the map
    EXPECT_FALSE(mixer->childList()->hasChild("Strip"));
    EXPECT_FALSE(has("/Client/Mixer/Strip/Level"));
    EXPECT_EQ(mixer->children("Strip").size(), 0u);
}

TEST_F(StateNodeTest, TheChildFactoryBuildsAndDropsChannelsFromListEdits)
{
    // The list entry comes first and the factory answers by building the node. That node joins the
    // mixer from its own constructor, yet the name stays in the list once.
    mixer->childList()->addChild("Ch1", "Channel");
    ASSERT_EQ(channels->channels.count("Ch1"), 1u);
    StateNode* ch1 = channels->channels["Ch1"].get();
    EXPECT_EQ(mixer->child("Ch1"), ch1);
    EXPECT_TRUE(has("/Client/Mixer/Ch1/IsCloning"));
    EXPECT_EQ(mixer->childList()->children(), (QStringList{"IsCloning", "Master", "Ch1"}));

    // A whole new list, as a restored session writes it.
    map->property("/Client/Mixer/children")
        ->setState(childList({{"IsCloning", nullptr}, {"Master", "Node"}, {"Ch2", "Channel"}}), true);
    // The new list is compared with the old one: Ch1 is missing and gets destroyed, Ch2 is new and
    // gets built, and Master is in both and stays.
    EXPECT_EQ(channels->channels.count("Ch1"), 0u);
    EXPECT_EQ(channels->channels.count("Ch2"), 1u);
    EXPECT_EQ(mixer->child("Ch1"), nullptr);
    EXPECT_EQ(mixer->childList()->children(), (QStringList{"IsCloning", "Master", "Ch2"}));

    mixer->childList()->removeChild("Ch2");
    EXPECT_TRUE(channels->channels.empty());
    // Only Master is left; the states in the list are not child nodes.
    EXPECT_EQ(mixer->children().size(), 1u);
}

TEST_F(StateNodeTest, ResetVisitsChildrenInOrder)
{
    // These locals are destroyed at the end of the test body, before TearDown takes their parent
    // away.
    RecordingNode a(mixer.get(), "A", map.get(), &log);
    RecordingNode b(mixer.get(), "B", map.get(), &log);
    log.clear();
    client->reset();
    // Each node logs itself before its children, and siblings follow in the order they joined the
    // mixer.
    EXPECT_EQ(log, (std::vector<std::string>{"reset Client", "reset Mixer", "reset Master", "reset A", "reset B"}));
}

TEST_F(StateNodeTest, RestoringAndDeserialize)
{
    StateNode::ProgressHandler handler;
    // A fresh handler has position 1 and total -1 and counts as inactive; giving it a total of 4
    // makes it active.
    EXPECT_FLOAT_EQ(handler.position(), 1.0f);
    EXPECT_FLOAT_EQ(handler.total(), -1.0f);
    EXPECT_FALSE(handler.isActive());
    handler.setTotal(4.0f);
    EXPECT_TRUE(handler.isActive());
    handler.progress(0.25f, "Reading Mixer...");

    EXPECT_FALSE(mixer->isRestoring());
    // With no deserializer in the map there is nothing to read from, so the call fails without
    // touching the node.
    EXPECT_FALSE(mixer->deserialize(true, &handler));

    qel::refptr<FakeReader> reader(new FakeReader(map.get()));
    map->setDeserializer(reader.get());
    // A deserializer set on the map makes the nodes count as restoring, with no switch of their
    // own.
    EXPECT_TRUE(master->isRestoring());
    EXPECT_TRUE(mixer->deserialize(true, &handler));
    // The reader answers true for the mixer alone, so this false shows that its result is passed
    // on and not replaced by a fixed one.
    EXPECT_FALSE(master->deserialize(false, nullptr));
    EXPECT_EQ(reader->restored, (std::vector<std::string>{"/Client/Mixer recursive", "/Client/Mixer/Master"}));
    // The first call handed over a real handler, so null here proves that the second call's
    // argument arrived.
    EXPECT_EQ(reader->lastHandler, nullptr);
    map->setDeserializer(nullptr);

    // The deserializer is gone by now, so only the IsCloning switch can make Master restoring, and
    // it does so without affecting the parent.
    twoState(master->cloningProperty())->setState(true);
    EXPECT_TRUE(master->isRestoring());
    EXPECT_FALSE(mixer->isRestoring());
    twoState(master->cloningProperty())->setState(false);
    EXPECT_FALSE(master->isRestoring());
}

TEST(StateNodeWithoutMapTest, HasNoStates)
{
    StateNode root(nullptr, "Root", nullptr, false);
    StateNode child(&root, "Child", nullptr, true);
    // With no map the node has nowhere to keep a state, so addState returns null. Parents and
    // children work all the same, as the checks below show.
    EXPECT_FALSE(root.addState("Gain", gain(1.0), 5));
    EXPECT_EQ(root.childrenProperty(), nullptr);
    EXPECT_EQ(root.cloningProperty(), nullptr);
    EXPECT_FALSE(root.isRestoring());
    EXPECT_FALSE(root.deserialize(true, nullptr));
    EXPECT_EQ(root.child("Child"), &child);
    root.removeState("Gain");
    EXPECT_TRUE(root.removeChildNode(&child));
}

// ---------------------------------------------------------------- copying

namespace {

/// Records, for every change of the observed states, the path and whether
/// the target node was restoring at that moment.
class CopyObserver : public Property::Observer
{
public:
    explicit CopyObserver(StateNode* target) : m_target(target) {}
    void stateChanged(Property* p) override
    {
        // Keeps what follows the last slash, so /Client/Mixer/Aux/Gain becomes Gain.
        std::string entry(p->path().substr(p->path().rfind('/') + 1));
        // The switch is logged with its new position. Another state gets a suffix only if the
        // target is restoring at that very moment, which is how tests see that a copy ran inside
        // the switched-on span.
        if (auto* t = twoState(p); t && entry == "IsCloning")
            entry += t->state() ? " on" : " off";
        else
            entry += m_target->isRestoring() ? " (restoring)" : "";
        log.push_back(entry);
    }
    std::vector<std::string> log;

private:
    StateNode* m_target;
};

} // namespace

TEST_F(StateNodeTest, CloneChildrenCopiesIntoTheTargetAndItsSameNamedChildren)
{
    // Insert exists under both Master and Aux, Lonely under Master only; the pair shows which
    // children the copy goes into.
    StateNode srcChild(master.get(), "Insert", map.get(), true);
    qel::refptr<Property> srcInsertGain = srcChild.addState("Gain", gain(0.8), StateNode::Listed);
    StateNode lonely(master.get(), "Lonely", map.get(), true);
    qel::refptr<Property> lonelyGain = lonely.addState("Gain", gain(0.6), StateNode::Listed);
    // Neither listed nor observed, which shows that cloneChildren works from the node's states and
    // not from its children list.
    qel::refptr<Property> pan = master->addState("Pan", gain(0.4), 0);
    // Source and target now differ in Mute, so the checks can tell a skipped state from a copied
    // one.
    twoState(masterMute.get())->setState(true);

    StateNode aux(mixer.get(), "Aux", map.get(), true);
    qel::refptr<Property> auxGain = aux.addState("Gain", gain(0.0), StateNode::Listed);
    qel::refptr<Property> auxMute = aux.addState("Mute", mute(false), StateNode::Listed);
    StateNode auxInsert(&aux, "Insert", map.get(), true);
    qel::refptr<Property> auxInsertGain = auxInsert.addState("Gain", gain(0.0), StateNode::Listed);

    CopyObserver watch(&aux);
    aux.cloningProperty()->addObserver(&watch);
    auxGain->addObserver(&watch);
    // Adding the observers may already have logged something, so the record starts here.
    watch.log.clear();

    master->cloneChildren(&aux, {"Mute"});

    EXPECT_EQ(watch.log, (std::vector<std::string>{"IsCloning on", "Gain (restoring)", "IsCloning off"}));
    EXPECT_DOUBLE_EQ(gainOf(auxGain), 0.5);
    EXPECT_FALSE(twoState(auxMute.get())->state()); // skipped
    EXPECT_TRUE(has("/Client/Mixer/Aux/Pan"));      // created, then assigned
    EXPECT_DOUBLE_EQ(gainOf(map->property("/Client/Mixer/Aux/Pan")), 0.4);
    EXPECT_DOUBLE_EQ(gainOf(auxInsertGain), 0.8); // recursion into the same-named child
    // A child without a counterpart in the target is passed over, and nothing is created for it.
    EXPECT_FALSE(has("/Client/Mixer/Aux/Lonely/Gain"));

    // A target already cloning: nothing switched, and the source's own
    // IsCloning (off) is never copied onto it.
    twoState(aux.cloningProperty())->setState(true);
    watch.log.clear();
    // The skip list is empty this time, so Mute is copied as well. Gain is heard again although
    // its value is still 0.5.
    master->cloneChildren(&aux, {});
    EXPECT_EQ(watch.log, (std::vector<std::string>{"Gain (restoring)"}));
    EXPECT_TRUE(twoState(aux.cloningProperty())->state());
    EXPECT_TRUE(twoState(auxMute.get())->state());
    twoState(aux.cloningProperty())->setState(false);
    // The observer is a local and ends before the nodes do, so it is taken off both properties
    // first.
    aux.cloningProperty()->removeObserver(&watch);
    auxGain->removeObserver(&watch);
}

class StateClonerTest : public StateNodeTest
{
protected:
    void SetUp() override
    {
        StateNodeTest::SetUp();
        // Master lists IsCloning, Gain, Mute; then Pan and the child node Fx.
        masterPan = master->addState("Pan", gain(0.3), StateNode::Listed);
        fx = std::make_unique<StateNode>(master.get(), "Fx", map.get(), true);
        twoState(masterMute.get())->setState(true);
        aux = std::make_unique<StateNode>(mixer.get(), "Aux", map.get(), true);
        auxGain = aux->addState("Gain", gain(0.0), StateNode::Listed);
        auxMute = aux->addState("Mute", mute(false), StateNode::Listed);
        auxPan = aux->addState("Pan", gain(0.0), StateNode::Listed);
        watch = std::make_unique<CopyObserver>(aux.get());
        for (Property* p : {aux->cloningProperty(), auxGain.get(), auxMute.get(), auxPan.get()})
            p->addObserver(watch.get());
        // Clears what the setup logged, so the tests see only the events of their own copies.
        watch->log.clear();
    }
    void TearDown() override
    {
        watch.reset();
        aux.reset();
        fx.reset();
        StateNodeTest::TearDown();
    }
    bool copied(const char* name) const
    {
        // Only changes heard while the target was restoring count, so a value set outside a copy
        // does not pass as copied.
        return std::count(watch->log.begin(), watch->log.end(), std::string(name) + " (restoring)") > 0;
    }

    qel::refptr<Property> masterPan, auxGain, auxMute, auxPan;
    std::unique_ptr<StateNode> fx, aux;
    std::unique_ptr<CopyObserver> watch;
};

TEST_F(StateClonerTest, CapturesListedStatesAndCopiesInPathOrder)
{
    // The flags ask for the capture alone, so the log stays empty until copyToTarget is called.
    StateCloner cloner(map, "/Client/Mixer/Master", "/Client/Mixer/Aux", StateCloner::CaptureAll);
    // Fx has no state at its own path; IsCloning is never captured.
    std::vector<QString> keys;
    for (const auto& [path, state] : cloner.captured())
        keys.push_back(path);
    EXPECT_EQ(keys, (std::vector<QString>{"/Client/Mixer/Master/Gain", "/Client/Mixer/Master/Mute",
                                          "/Client/Mixer/Master/Pan"}));
    EXPECT_TRUE(watch->log.empty()); // no copy flag

    cloner.copyToTarget();
    // The switch goes on before the first value and off after the last, and the values come in the
    // order of the captured paths, not of the list.
    EXPECT_EQ(watch->log, (std::vector<std::string>{"IsCloning on", "Gain (restoring)", "Mute (restoring)",
                                                    "Pan (restoring)", "IsCloning off"}));
    EXPECT_DOUBLE_EQ(gainOf(auxGain), 0.5);
    EXPECT_TRUE(twoState(auxMute.get())->state());
    EXPECT_DOUBLE_EQ(gainOf(auxPan), 0.3);

    // The snapshot stays: a later change of the source is not copied.
    qobject_cast<DoubleTranslator*>(masterGain->translator())->setValue(0.9);
    cloner.copyToTarget();
    // The source stands at 0.9 by now, but the second copy writes the captured 0.5 again.
    EXPECT_DOUBLE_EQ(gainOf(auxGain), 0.5);
}

TEST_F(StateClonerTest, ListModes)
{
    struct Case { int flags; std::vector<const char*> copied; };
    // With Gain and IsCloning as the names, the first mode takes what is named, the second what is
    // not, and the two flags together cancel out and take nothing.
    const Case cases[] = {
        {StateCloner::CaptureNamed | StateCloner::CopyAtOnce, {"Gain"}},
        {StateCloner::CaptureUnnamed | StateCloner::CopyAtOnce, {"Mute", "Pan"}},
        {StateCloner::CaptureNamed | StateCloner::CaptureUnnamed | StateCloner::CopyAtOnce, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        watch->log.clear();
        // IsCloning is named on purpose: even then it is not captured, so the first case ends with
        // one state and not two.
        StateCloner cloner(map, "/Client/Mixer/Master", QStringList{"Gain", "IsCloning"}, "/Client/Mixer/Aux",
                           c.flags);
        EXPECT_EQ(cloner.captured().size(), c.copied.size());
        for (const char* name : {"Gain", "Mute", "Pan"}) {
            const bool expected = std::find_if(c.copied.begin(), c.copied.end(), [name](const char* n) {
                                      return std::string(n) == name;
                                  }) != c.copied.end();
            // States that must not be copied are checked as well, so a mode that takes too much
            // fails like one that takes too little.
            EXPECT_EQ(copied(name), expected) << name;
        }
    }
}

TEST_F(StateClonerTest, CopyAtConstructionOrDestruction)
{
    {
        // Gain is captured here as 0.5. The copy happens when the block ends, after the source has
        // moved to 0.9, and still writes 0.5.
        StateCloner cloner(map, "/Client/Mixer/Master", "/Client/Mixer/Aux",
                           StateCloner::CaptureAll | StateCloner::CopyOnDestroy);
        qobject_cast<DoubleTranslator*>(masterGain->translator())->setValue(0.9); // after the capture
        EXPECT_TRUE(watch->log.empty());
    }
    EXPECT_TRUE(copied("Gain"));
    EXPECT_DOUBLE_EQ(gainOf(auxGain), 0.5);

    watch->log.clear();
    // A new cloner takes a new snapshot, now with 0.9, and writes it before its constructor
    // returns, so the check can follow while the object still lives.
    StateCloner atOnce(map, "/Client/Mixer/Master", "/Client/Mixer/Aux",
                       StateCloner::CaptureAll | StateCloner::CopyAtOnce);
    EXPECT_DOUBLE_EQ(gainOf(auxGain), 0.9);
}

TEST_F(StateClonerTest, EmptySourceAndHandPickedCaptures)
{
    StateCloner empty(map, "", "/Client/Mixer/Aux", StateCloner::CaptureAll | StateCloner::CopyAtOnce);
    EXPECT_TRUE(empty.captured().empty());
    // An empty source captures nothing, yet the target is still switched on and off around the
    // empty copy.
    EXPECT_EQ(watch->log, (std::vector<std::string>{"IsCloning on", "IsCloning off"}));

    watch->log.clear();
    StateCloner picked(map, "/Client/Mixer/Master", "/Client/Mixer/Aux", 0);
    picked.captureState("Pan");
    picked.captureState("Missing"); // captured empty, never copied over a value
    picked.captureState("IsCloning");
    // The two are Pan and the empty Missing; IsCloning is turned away even when asked for by name.
    EXPECT_EQ(picked.captured().size(), 2u);
    picked.captureState("Gain");
    // This call takes the bare name of the state, while dropStates below takes full source paths.
    picked.dropState("Gain");
    picked.dropStates({"/Client/Mixer/Master/Missing"});
    EXPECT_EQ(picked.captured().size(), 1u);
    picked.copyTo("/Client/Mixer/Aux");
    EXPECT_EQ(watch->log, (std::vector<std::string>{"IsCloning on", "Pan (restoring)", "IsCloning off"}));

    // An empty capture never wipes the target's value.
    qel::refptr<Property> extra = aux->addState("Extra", gain(0.2), StateNode::Listed);
    StateCloner named(map, "/Client/Mixer/Master", "/Client/Mixer/Aux", 0);
    // Extra exists under Aux but not under Master, so the entry is captured empty. Copying it
    // would replace 0.2 with nothing, so the copy has to leave it out.
    named.captureState("Extra");
    ASSERT_EQ(named.captured().size(), 1u);
    EXPECT_TRUE(named.captured().begin()->second.isEmpty());
    named.copyToTarget();
    EXPECT_DOUBLE_EQ(gainOf(extra), 0.2);
}

TEST_F(StateNodeTest, ScopedTwoStateRestoresWhatItFound)
{
    // Master observes Mute, so a change made by the guard shows up in the log.
    TwoStateTranslator* t = twoState(masterMute.get());
    log.clear();
    {
        ScopedTwoState same(t, false); // already off: nothing set
        EXPECT_TRUE(log.empty());
    }
    EXPECT_TRUE(log.empty());
    {
        // The guard remembers the false it found, not what happens in between, so the state ends
        // at false although it was last set to true.
        ScopedTwoState hold(t, true);
        EXPECT_TRUE(t->state());
        t->setState(false);
        t->setState(true);
    }
    EXPECT_FALSE(t->state());
    {
        ScopedTwoState hold(t, true);
        t->setState(false); // back to the value found: nothing left to restore
        // Cleared inside the block so that only the guard's destructor can add to the log; the
        // state already has its old value, so it adds nothing.
        log.clear();
    }
    EXPECT_TRUE(log.empty());
    // A null translator is accepted: neither the start nor the end of the guard may touch it.
    ScopedTwoState none(nullptr, true);
}
