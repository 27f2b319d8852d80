// StateMapper: named sets of values packed into "state_<name>" buffer states.
#include "ChildListTest.h"
#include "StateXmlTestUtil.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateMapper.h"
#include "StateMap/StateSerializer.h"

#include <gtest/gtest.h>

#include <map>

using namespace varnel::test;

namespace {

// The value goes in as four little-endian bytes, so 20 becomes 14 00 00 00 in hex. The length is
// passed to append explicitly because these bytes hold zeros, at which a plain C string would end.
void appendInt(QByteArray& b, int32_t v)
{
    char le[4];
    qel::le::store<int32_t>(le, v);
    b.append(le, 4);
}

/// One blob entry from the layout table.
QByteArray entry(const QByteArray& path, int32_t type, const QByteArray& data)
{
    // The order is path length, path, data size, type, data. The three integers make 12 bytes of
    // overhead, so Gain1 with its 20-byte path and 4 data bytes takes 36 bytes.
    QByteArray b;
    appendInt(b, path.size());
    b += path;
    appendInt(b, data.size());
    appendInt(b, type);
    b += data;
    return b;
}

// Built by count, since a literal of zero bytes read as a C string would come out empty.
QByteArray subType0() { return QByteArray(4, '\0'); }

State blobOf(const QByteArray& bytes) { return State(StateType::Buffer, bytes.size(), bytes.constData()); }

/// Counts the notifications of one property.
struct Counter : Property::Observer
{
    void stateChanged(Property*) override { ++count; }
    int count = 0;
};

/// /Client/Mapped holds Gain1 (20-byte path, 4 bytes) and Switch (21 bytes,
/// 1 byte); the mapper sits at /Client/Mapper.
class StateMapperTest : public ::testing::Test
{
protected:
    // Both values are set before addMappedState runs, because the mapper takes a state's value at
    // that moment as its default. The tests below rely on 01 02 03 04 and 09 being those defaults.
    void SetUp() override
    {
        gain1 = mapped.addState("Gain1", byteArray("\x01\x02\x03\x04"), StateNode::Listed);
        sw = mapped.addState("Switch", byteArray("\x09"), StateNode::Listed);
        mapper->addMappedState(gain1.get());
        mapper->addMappedState(sw.get());
        gain1->addObserver(&gainHeard);
    }
    // gainHeard is declared after gain1 and so is destroyed before it. Taking it off here keeps
    // the property from holding a pointer to a dead observer.
    void TearDown() override { gain1->removeObserver(&gainHeard); }

    qel::refptr<Property> blob(const std::string& set) { return map->getProperty(("/Client/Mapper/state_" + set).c_str()); }
    QStringList listed() { return ChildListTranslator::namesOf(mapper->childrenProperty()->state()); }
    /// The blob of the two mapped states, entries in their paths' order.
    QByteArray expectedBlob(const QByteArray& gainBytes, const QByteArray& switchBytes)
    {
        const QByteArray g = entry("/Client/Mapped/Gain1", StateType::ByteArray, gainBytes);
        const QByteArray s = entry("/Client/Mapped/Switch", StateType::ByteArray, switchBytes);
        return subType0() + g + s;
    }

    // The declaration order matters: each member is built from those above it, and destruction
    // runs backwards, so the mapper goes before the nodes and the nodes before the fixture's
    // reference to the map.
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    StateNode client{nullptr, "Client", map.get(), false};
    StateNode mapped{&client, "Mapped", map.get(), true};
    qel::refptr<StateMapper> mapper{new StateMapper(&client, "Mapper", map.get(), true)};
    qel::refptr<Property> gain1, sw;
    Counter gainHeard;
};

TEST_F(StateMapperTest, BlobOfTwoStatesIs74Bytes)
{
    // The sum of 74 rests on these two path lengths, so they are checked before anything is
    // packed.
    ASSERT_EQ(gain1->path().size(), 20u);
    ASSERT_EQ(sw->path().size(), 21u);
    mapper->selectMapping("A", false);
    // Selecting a new set leaves its blob at the bare four-byte sub-type; the values get in only
    // when they are packed.
    mapper->packStates();
    const State packed = blob("A")->state();
    EXPECT_EQ(packed._type, StateType::Buffer);
    EXPECT_EQ(packed._size, 74) << "4 + (20 + 4 + 12) + (21 + 1 + 12)";
    EXPECT_EQ(bytesOf(packed), expectedBlob("\x01\x02\x03\x04", "\x09"));
}

TEST_F(StateMapperTest, ABlobListsItsStatesInTheirPathsOrderWhereverTheyLie)
{
    // States made and mapped in an order of their own: the blob is the same
    // bytes in every run, whatever addresses the properties got.
    const char* names[] = {"Mu", "Delta", "Zeta", "Alpha", "Omega", "Kappa", "Beta", "Eta"};
    qel::refptr<StateMapper> other(new StateMapper(&client, "Other", map.get(), true));
    // The std::map sorts by path and so gives the expected order, Alpha, Beta, Delta, Eta and so
    // on, whatever the order of creation.
    std::map<std::string, QByteArray> sorted;
    std::vector<qel::refptr<Property>> made;
    for (const char* name : names) {
        // The eight first letters all differ, so two swapped entries would also show in their
        // data.
        const QByteArray value(1, char(name[0]));
        made.push_back(mapped.addState(name, byteArray(value), StateNode::Listed));
        other->addMappedState(made.back().get());
        sorted[made.back()->path().str()] = value;
    }
    other->selectMapping("A", false);
    other->packStates();
    QByteArray expected = subType0();
    for (const auto& [path, value] : sorted)
        expected += entry(path.c_str(), StateType::ByteArray, value);
    EXPECT_EQ(bytesOf(map->getProperty("/Client/Other/state_A")->state()), expected);
}

TEST_F(StateMapperTest, SwitchingWithoutCopyStoresValuesAndRestoresDefaults)
{
    mapper->selectMapping("A", false);
    EXPECT_EQ(bytesOf(blob("A")->state()), subType0()) << "a new set starts empty";
    gain1->setState(byteArray("\x05\x06\x07\x08"), true);
    sw->setState(byteArray("\x01"), true);

    // Leaving A packs the current values into its blob before B is started, and B, being new, puts
    // the defaults back into the mapped states.
    mapper->selectMapping("B", false);
    EXPECT_EQ(bytesOf(blob("A")->state()), expectedBlob("\x05\x06\x07\x08", "\x01")) << "A keeps the values";
    EXPECT_EQ(bytesOf(blob("B")->state()), subType0());
    EXPECT_TRUE(listed().contains("state_B"));
    EXPECT_EQ(bytesOf(gain1->state()), QByteArray("\x01\x02\x03\x04")) << "B starts from the defaults";
    EXPECT_EQ(bytesOf(sw->state()), QByteArray("\x09"));

    // The changes made so far were counted too, so the count restarts to isolate the one made by
    // loading A.
    gainHeard.count = 0;
    mapper->selectMapping("A", false);
    EXPECT_EQ(bytesOf(gain1->state()), QByteArray("\x05\x06\x07\x08"));
    EXPECT_EQ(bytesOf(sw->state()), QByteArray("\x01"));
    EXPECT_EQ(gainHeard.count, 1) << "observers hear the values coming back";
    EXPECT_EQ(bytesOf(blob("B")->state()), expectedBlob("\x01\x02\x03\x04", "\x09"));

    gainHeard.count = 0;
    // This copy keeps the old buffer alive. Otherwise a repacked blob could land at the freed
    // address and the pointer comparison below would prove nothing.
    const State before = blob("A")->state();
    mapper->selectMapping("A", false);
    EXPECT_EQ(gainHeard.count, 0);
    EXPECT_EQ(blob("A")->state()._data.get(), before._data.get()) << "selecting the current set packs nothing";
}

TEST_F(StateMapperTest, SwitchingWithCopyKeepsTheValues)
{
    mapper->selectMapping("A", false);
    gain1->setState(byteArray("\x05\x06\x07\x08"), true);
    // With the copy flag the values stay in place and are packed into the new set as well, so A
    // and B end up with equal blobs.
    mapper->selectMapping("B", true);
    EXPECT_EQ(bytesOf(blob("B")->state()), bytesOf(blob("A")->state()));
    EXPECT_EQ(bytesOf(blob("B")->state()), expectedBlob("\x05\x06\x07\x08", "\x09"));
    EXPECT_EQ(bytesOf(gain1->state()), QByteArray("\x05\x06\x07\x08"));
    EXPECT_EQ(mapper->currentName(), "B");
    EXPECT_EQ(mapper->currentMapping(), blob("B"));

    // Copying onto a known set overwrites it with the current one.
    gain1->setState(byteArray("\x0a\x0b\x0c\x0d"), true);
    // The blob of A still holds gain 05 06 07 08 here. Without the copy flag those bytes would be
    // loaded over 0a 0b 0c 0d; with it they are replaced.
    mapper->selectMapping("A", true);
    EXPECT_EQ(bytesOf(blob("A")->state()), expectedBlob("\x0a\x0b\x0c\x0d", "\x09"));
    EXPECT_EQ(bytesOf(gain1->state()), QByteArray("\x0a\x0b\x0c\x0d"));
}

TEST_F(StateMapperTest, DefaultsAreTheValuesOfTheMomentTheStateWasAdded)
{
    // Even a writer that changes the property's buffer in place must not
    // reach the default.
    const_cast<char*>(gain1->state().data())[0] = 0x7f;
    // A new set loads the defaults, so the first byte returns from 7f to 01. Had the mapper shared
    // the property's buffer, its default would now read 7f as well.
    mapper->selectMapping("A", false);
    EXPECT_EQ(bytesOf(gain1->state()), QByteArray("\x01\x02\x03\x04"));
    mapper->addMappedState(gain1.get());
    EXPECT_EQ(mapper->mappedStates().size(), 2u) << "mapping a state twice changes nothing";
}

TEST_F(StateMapperTest, ListedBlobNamesBecomeKnownSets)
{
    // The blob is filled before its name is listed; the name joining the list is what makes X a
    // known set, and the handle keeps the property alive meanwhile.
    qel::refptr<Property> restored(map->property("/Client/Mapper/state_X"));
    restored->setState(blobOf(expectedBlob("\x11\x12\x13\x14", "\x02")), true);
    mapper->childList()->addChild("state_X", "Property");
    ASSERT_TRUE(mapper->hasMapping("X"));
    EXPECT_EQ(mapper->mapping("X"), restored.get());

    // Cutting six characters off this name without comparing them would leave "ningToo", so the
    // check shows that the prefix is really tested.
    mapper->childList()->addChild("IsCloningToo", nullptr);
    EXPECT_FALSE(mapper->hasMapping("ningToo")) << "names without \"state_\" are no sets";

    mapper->selectMapping("X", false);
    EXPECT_EQ(bytesOf(gain1->state()), QByteArray("\x11\x12\x13\x14"));
    EXPECT_EQ(bytesOf(sw->state()), QByteArray("\x02"));

    mapper->childList()->removeChild("state_X");
    EXPECT_TRUE(mapper->hasMapping("X")) << "a blob name leaving the list keeps its set";
    mapper->removeMapping("X");
    EXPECT_FALSE(mapper->hasMapping("X"));
}

TEST_F(StateMapperTest, ClearMappingForgetsEverySetAndStartsTheEmptyOne)
{
    mapper->selectMapping("A", false);
    mapper->selectMapping("B", false);
    // Afterwards the current set is the one with the empty name, whose blob state is therefore
    // called just "state_".
    mapper->clearMapping();
    EXPECT_FALSE(mapper->hasMapping("A"));
    EXPECT_FALSE(mapper->hasMapping("B"));
    EXPECT_TRUE(mapper->hasMapping(""));
    EXPECT_EQ(mapper->currentMapping(), blob(""));
    EXPECT_TRUE(listed().contains("state_"));
    EXPECT_TRUE(listed().contains("state_A")) << "the blob states themselves stay";
}

TEST_F(StateMapperTest, RemoveMappingDropsTheBlobState)
{
    mapper->selectMapping("A", false);
    mapper->selectMapping("B", false);
    // B is current at this point, so the removed set is not the one in use. Its blob leaves the
    // list and also the map, as nobody here keeps a reference to it.
    mapper->removeMapping("A");
    EXPECT_FALSE(mapper->hasMapping("A"));
    EXPECT_FALSE(listed().contains("state_A"));
    EXPECT_FALSE(map->hasProperty("/Client/Mapper/state_A"));
    mapper->removeMapping("nothing");
}

TEST_F(StateMapperTest, MalformedOrForeignBlobsAreRefusedWhole)
{
    // Both values differ from the defaults and from what the loop sets, so even one entry taken
    // from a refused blob would show.
    const QByteArray good = expectedBlob("\x11\x12\x13\x14", "\x02");
    QByteArray negativePath = subType0();
    appendInt(negativePath, -5);
    // A path as long as a payload may be: the warning carries its start.
    const QByteArray longPath = "/Client/" + QByteArray(100000, 'p');
    // The entry announces one data byte, and chopping the last byte leaves none, so the check on
    // the data size has to fail while the path is 100008 bytes long.
    QByteArray longPathPastTheEnd = subType0() + entry(longPath, 14, "x");
    longPathPastTheEnd.chop(1);
    // In the case that patches byte 25, the 4-byte length and the 21-byte path come first, so that
    // byte is the low one of the data size. It then claims 127 bytes where one follows.
    const struct { const char* why; State blob; } cases[] = {
        {"truncated", blobOf(good.left(good.size() - 1))},
        {"over-long", blobOf(good + QByteArray("\0\0", 2))},
        {"cut in a path length", blobOf(good + QByteArray("\x01\0", 2))},
        {"negative path length", blobOf(negativePath)},
        {"data size past the end", blobOf(subType0() + entry("/Client/Mapped/Switch", 14, "x").replace(25, 1, "\x7f"))},
        {"an unmapped state", blobOf(good + entry("/Client/Instruments/CreateInstrumentWithPath", 14, "x"))},
        {"an unmapped state of a long path", blobOf(good + entry(longPath, 14, "x"))},
        {"data of a long path past the end", blobOf(longPathPastTheEnd)},
        {"a mapped state twice", blobOf(good + entry("/Client/Mapped/Switch", 14, "\x03"))},
        {"another type", blobOf(subType0() + entry("/Client/Mapped/Switch", StateType::Double, QByteArray(8, '\0')))},
        {"a payload its type cannot read", blobOf(subType0() + entry("/Client/Mapped/Switch", StateType::TwoState, "ab"))},
        {"not a buffer", byteArray("\0\0\0\0")},
        {"shorter than the sub-type", State(StateType::Buffer, 2)},
    };
    mapper->selectMapping("A", false);
    for (const auto& c : cases) {
        qel::refptr<Property> restored(map->property("/Client/Mapper/state_Bad"));
        restored->setState(c.blob, true);
        mapper->childList()->addChild("state_Bad", "Property");
        // These bytes are neither the default nor those in the good blob, so the check below tells
        // a refusal apart from both a reset and a load.
        gain1->setState(byteArray("\x21\x22\x23\x24"), true);
        // The capture starts right before the selection, so the single warning it must hold comes
        // from that call.
        MessageCapture warnings;
        mapper->selectMapping("Bad", false);
        EXPECT_EQ(bytesOf(gain1->state()), QByteArray("\x21\x22\x23\x24")) << c.why;
        EXPECT_EQ(bytesOf(sw->state()), QByteArray("\x09")) << c.why;
        EXPECT_FALSE(map->hasProperty("/Client/Instruments/CreateInstrumentWithPath")) << c.why;
        EXPECT_EQ(warnings.warnings().size(), 1) << c.why;
        EXPECT_TRUE(warnings.warnings().value(0).startsWith("StateMapper: set \"Bad\"")) << c.why;
        EXPECT_LT(warnings.warnings().value(0).size(), 1000) << c.why;
        // Going back to A first means that Bad is not the current set when it is removed, and the
        // next case can reuse the name.
        mapper->selectMapping("A", false);
        mapper->removeMapping("Bad");
    }
    // The good blob passes.
    qel::refptr<Property> restored(map->property("/Client/Mapper/state_Good"));
    // The same bytes that several cases above damage or extend load without trouble, so it was the
    // damage that got those refused.
    restored->setState(blobOf(good), true);
    mapper->childList()->addChild("state_Good", "Property");
    mapper->selectMapping("Good", false);
    EXPECT_EQ(bytesOf(gain1->state()), QByteArray("\x11\x12\x13\x14"));
}

TEST_F(StateMapperTest, SetsSurviveASessionFile)
{
    mapper->selectMapping("A", false);
    gain1->setState(byteArray("\x05\x06\x07\x08"), true);
    mapper->selectMapping("B", false);
    sw->setState(byteArray("\x03"), true);
    // Leaving B is what packs switch 3 into its blob. Written earlier, the document would hold
    // only the four-byte sub-type for B.
    mapper->selectMapping("A", false);
    QString document;
    ASSERT_TRUE(StateSerializer(map.get()).writeDocument(&document, "/Client/"));

    // Blob entries name their states by full path, so the second map needs nodes and states at the
    // same paths for the sets to apply.
    qel::refptr<StateMap> other(new StateMap(factory.get()));
    StateNode client2(nullptr, "Client", other.get(), false);
    StateNode mapped2(&client2, "Mapped", other.get(), true);
    auto g = mapped2.addState("Gain1", byteArray("\x01\x02\x03\x04"), 0);
    auto s = mapped2.addState("Switch", byteArray("\x09"), 0);
    qel::refptr<StateMapper> mapper2(new StateMapper(&client2, "Mapper", other.get(), true));
    mapper2->addMappedState(g.get());
    mapper2->addMappedState(s.get());

    QDomDocument dom;
    ASSERT_TRUE(dom.setContent(document));
    {
        // The reader and its load scope end with this block, so the sets are selected after
        // loading is over.
        qel::refptr<StateDeSerializer> reader(new StateDeSerializer(&dom, other.get(), "/", true));
        StateDeSerializer::LoadScope scope(reader.get());
        ASSERT_TRUE(reader->restoreNode(&client2, true, nullptr));
    }
    // Nothing adds these sets by hand: they are known because the restored children list brings
    // the names state_A and state_B.
    ASSERT_TRUE(mapper2->hasMapping("A"));
    ASSERT_TRUE(mapper2->hasMapping("B"));
    // B was left with the default gain and switch 3, A with gain 5..8 and
    // the default switch.
    mapper2->selectMapping("B", false);
    EXPECT_EQ(bytesOf(g->state()), QByteArray("\x01\x02\x03\x04"));
    EXPECT_EQ(bytesOf(s->state()), QByteArray("\x03"));
    mapper2->selectMapping("A", false);
    EXPECT_EQ(bytesOf(g->state()), QByteArray("\x05\x06\x07\x08"));
    EXPECT_EQ(bytesOf(s->state()), QByteArray("\x09"));
}

} // namespace
