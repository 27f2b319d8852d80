// StateXML files: the byte-exact format, round trips through files and
// strings, versions, merge, and input that must be refused without loss.
#include "ChildListTest.h"
#include "StateXmlTestUtil.h"

#include "StateMap/StateChannel.h"
#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateSerializer.h"

#include "TestSupport/FifoRescue.h"
#include "TestSupport/SmallFileSystem.h"
#include "TestSupport/TempDir.h"

#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QDomDocument>
#include <QFileInfo>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace statexmltest {

/// The file whose reads the test watches (device and inode; 0: none): each
/// read of it is counted and fails, so that a reader that reads what it
/// should refuse unread is caught at its first read.
std::atomic<dev_t> g_watchedDevice{0};
std::atomic<ino_t> g_watchedInode{0};
std::atomic<long long> g_watchedReads{0};

} // namespace statexmltest

// This program's own read, which the library's calls reach first.
extern "C" ssize_t read(int fd, void* into, size_t count)
{
    using namespace statexmltest;
    static const auto real = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(::dlsym(RTLD_NEXT, "read"));
    struct stat status;
    if (g_watchedInode.load(std::memory_order_relaxed) != 0 && ::fstat(fd, &status) == 0
        && status.st_ino == g_watchedInode.load() && status.st_dev == g_watchedDevice.load()) {
        g_watchedReads.fetch_add(1);
        errno = EIO;
        return -1;
    }
    return real(fd, into, count);
}

using namespace varnel::test;

namespace {

const QString kRev = QStringLiteral("1.4.1.0");

/// A load of a session file into a fresh map holding the session tree,
/// begun as a session's is: the test restores the tree and ends the load.
struct FreshLoad
{
    FreshLoad(TranslatorFactory* factory, const QString& file, std::vector<std::string>* log)
        : target(new StateMap(factory)), tree(target.get(), log),
          reader(new StateDeSerializer(file, target.get(), kRev, QString(), QString(),
                                       StateDeSerializer::CheckVersion)),
          scope(reader.get())
    {
    }

    qel::refptr<StateMap> target;
    SessionTree tree;
    qel::refptr<StateDeSerializer> reader;
    StateDeSerializer::LoadScope scope;
};

class StateXmlTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    /// A reader over `xml` written to a file, loaded as a session is.
    /// `flags`: StateDeSerializer::LoadFlag.
    qel::refptr<StateDeSerializer> load(StateMap* target, const QByteArray& xml,
                                        int flags = StateDeSerializer::Merge)
    {
        const QString file = dir.writeFile(QStringLiteral("load-%1.xml").arg(++m_files), xml);
        return qel::refptr<StateDeSerializer>(new StateDeSerializer(file, target, kRev, QString(), QString(), flags));
    }
    qel::refptr<StateMap> freshMap() { return qel::refptr<StateMap>(new StateMap(factory.get())); }
    /// A session file of a mixer with the channels "Ch0" to "Ch<count - 1>";
    /// empty when it could not be written.
    QString channelsFile(int count)
    {
        const QString file = dir.filePath("Channels.xml");
        SessionTree source(map.get());
        for (int c = 0; c < count; ++c)
            source.addChannel("Ch" + std::to_string(c));
        return StateSerializer(map.get()).saveFile(file, {"/Client/"}, kRev, nullptr) ? file : QString();
    }

    TempDir dir;
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    std::vector<std::string> log;

private:
    int m_files = 0;
};

// ------------------------------------------------------------------ format

const char* const kIsCloningB64 =
    "AAAAAAAAAAAAAQEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAFVuYXNz"
    "aWduZWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const char* const kFlagOnB64 =
    "AAAAAAAAAAAAAQEAAQAAT2ZmAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABPbgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAFVuYXNz"
    "aWduZWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

QByteArray guiFlagBody()
{
    return QByteArray("    <subset name=\"Client\" type=\"\">\n"
                      "        <state name=\"IsCloning\" type=\"1\" size=\"144\"><![CDATA[") + kIsCloningB64 +
           "]]></state>\n"
           "        <node name=\"Gui\" type=\"Node\">\n"
           "            <state name=\"IsCloning\" type=\"1\" size=\"144\"><![CDATA[" + kIsCloningB64 + "]]></state>\n"
           "            <state name=\"Flag\" type=\"1\" size=\"144\"><![CDATA[" + kFlagOnB64 + "]]></state>\n"
           "        </node>\n"
           "    </subset>\n";
}

TEST_F(StateXmlTest, GuiFlagExampleIsWrittenByteForByte)
{
    StateNode client(nullptr, "Client", map.get(), false);
    StateNode gui(&client, "Gui", map.get(), true);
    auto flagState = gui.addState("Flag", flag(true), StateNode::Listed);
    ASSERT_EQ(bytesOf(flagState->state()), twoStateBytes(true, false, "Off", "On"));
    ASSERT_EQ(QByteArray::fromBase64(kIsCloningB64), twoStateBytes(false, false, "", ""));
    ASSERT_EQ(QByteArray::fromBase64(kFlagOnB64), twoStateBytes(true, false, "Off", "On"));

    StateSerializer writer(map.get());
    const QString file = dir.filePath("Session.xml");
    ASSERT_TRUE(writer.saveFile(file, {"/Client/"}, kRev, nullptr));
    EXPECT_EQ(readAll(file).toStdString(),
              ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<StateXML rev=\"1.4.1.0\">\n" + guiFlagBody() +
               "</StateXML>\n").toStdString());

    QString document;
    ASSERT_TRUE(writer.writeDocument(&document, "/Client/"));
    EXPECT_EQ(document.toStdString(),
              ("<?xml version=\"1.0\"?>\n<StateXML>\n" + guiFlagBody() + "</StateXML>\n").toStdString())
        << "a document in a string has no encoding and no rev";
}

TEST_F(StateXmlTest, TheKindOfAStatesLastChangeIsNotWrittenItsValueAndEditabilityAre)
{
    // Made not editable (a change of presentation, marked with its kind):
    // the file holds each state as a read would put it back, without the
    // kind, so the same values are the same bytes whatever came last.
    StateNode client(nullptr, "Client", map.get(), false);
    StateNode gui(&client, "Gui", map.get(), true);
    const struct
    {
        const char* name;
        State initial;
    } states[] = {
        {"Flag", flag(true)},
        {"Choice", StringListTranslator::createInitialState(1, 0, {"a", "b", "c"})},
    };
    std::vector<qel::refptr<Property>> made;
    for (const auto& s : states) {
        made.push_back(gui.addState(s.name, s.initial, StateNode::Listed));
        auto* face = made.back()->translator()->controllerFace();
        ASSERT_NE(face, nullptr) << s.name;
        face->setEditable(false);
        ASSERT_NE(face->lastChangeType(), 0) << s.name;
    }
    StateSerializer writer(map.get());
    QString document;
    ASSERT_TRUE(writer.writeDocument(&document, "/Client/"));
    QDomDocument dom;
    ASSERT_TRUE(dom.setContent(document));
    for (const qel::refptr<Property>& property : made) {
        SCOPED_TRACE(property->path().str());
        State expected = property->state().deepCopy();
        factory->resetNonValueRelated(expected);
        ASSERT_NE(bytesOf(expected), bytesOf(property->state()));
        const QString name = QString::fromStdString(property->path().str()).section('/', -1);
        QByteArray written;
        const QDomNodeList elements = dom.elementsByTagName("state");
        for (int i = 0; i < elements.size(); ++i)
            if (elements.at(i).toElement().attribute("name") == name)
                written = QByteArray::fromBase64(elements.at(i).toElement().text().toLatin1());
        EXPECT_EQ(written, bytesOf(expected));
        EXPECT_FALSE(property->translator()->controllerFace()->editable());
    }
}

TEST_F(StateXmlTest, FourBytesAreEightBase64CharactersAndComeBack)
{
    StateNode client(nullptr, "Client", map.get(), false);
    client.addState("Raw", byteArray(QByteArray("\x01\x02\x03\x04", 4)), StateNode::Listed);
    QString document;
    ASSERT_TRUE(StateSerializer(map.get()).writeDocument(&document, "/Client/"));
    EXPECT_TRUE(document.contains("<state name=\"Raw\" type=\"14\" size=\"4\"><![CDATA[AQIDBA==]]></state>"))
        << document.toStdString();

    auto other = freshMap();
    qel::refptr<Property> raw(other->property("/Copy/Raw"));
    QDomDocument dom;
    qel::refptr<StateDeSerializer> reader(new StateDeSerializer(&dom, other.get(), "/", true));
    ASSERT_TRUE(reader->readString(document, "/Client", "/Copy/"));
    EXPECT_EQ(bytesOf(raw->state()), QByteArray("\x01\x02\x03\x04", 4));
    EXPECT_EQ(raw->state()._type, StateType::ByteArray);
    other->setDeserializer(nullptr);
}

TEST_F(StateXmlTest, EmptyStatesAndUnlistedNamesWriteNothing)
{
    StateNode client(nullptr, "Client", map.get(), false);
    client.addState("Later", State(), StateNode::Listed);   // empty State: not written
    client.childList()->addChild("Ghost", nullptr);         // neither state nor node
    client.addState("Hidden", gain(1.0), 0);                // unlisted: not written
    QString document;
    ASSERT_TRUE(StateSerializer(map.get()).writeDocument(&document, "/Client/"));
    EXPECT_FALSE(document.contains("Later"));
    EXPECT_FALSE(document.contains("Ghost"));
    EXPECT_FALSE(document.contains("Hidden"));
    EXPECT_FALSE(document.contains("children"));
    EXPECT_TRUE(document.contains("IsCloning"));
}

// ------------------------------------------------------------------ saving

/// Accepts `room` bytes, then fails every write (a full disk).
class FullDevice : public QIODevice
{
public:
    explicit FullDevice(qint64 room) : m_room(room) { open(QIODevice::WriteOnly); }
    QByteArray written;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override
    {
        if (length > m_room)
            return -1;
        m_room -= length;
        written.append(data, int(length));
        return length;
    }

private:
    qint64 m_room;
};

TEST_F(StateXmlTest, SaveResultReflectsEveryPathAndEveryByte)
{
    StateNode client(nullptr, "Client", map.get(), false);
    StateNode host(nullptr, "Host", map.get(), false);
    StateSerializer writer(map.get());
    const QString file = dir.filePath("Both.xml");
    EXPECT_TRUE(writer.saveFile(file, {"/Client/", "/Host/"}, kRev, nullptr));
    EXPECT_TRUE(readAll(file).contains("<subset name=\"Host\""));

    FullDevice full(100);
    EXPECT_FALSE(writer.writeFile(&full, {"/Client/"}, kRev, nullptr)) << "a write error is a failure";
    FullDevice roomy(1 << 20);
    EXPECT_TRUE(writer.writeFile(&roomy, {"/Client/"}, kRev, nullptr));

    // A children path holding something else fails its path, and a failure of
    // the first path is not hidden by a good second one.
    qel::refptr<Property> bad(map->property("/Broken/children"));
    bad->setState(gain(1.0), true);
    EXPECT_FALSE(writer.saveFile(file, {"/Broken/", "/Client/"}, kRev, nullptr));
    EXPECT_FALSE(writer.saveFile(file, {}, kRev, nullptr)) << "no path";
    EXPECT_TRUE(readAll(file).contains("<subset name=\"Host\"")) << "failed saves left the old file";
}

class StateXmlOnAFullDisk : public StateXmlTest, public ::testing::WithParamInterface<FullDiskWay>
{
};

// A disk that takes fewer bytes than the new document needs, both ways it
// fills: a few bytes past the old file for each file (the file-size
// limit), or no block more (a small file system of the test's own). The
// document is smaller than a file's write buffer: the short write happens
// only when the file is committed. The old file stays, and no work file.
TEST_P(StateXmlOnAFullDisk, AFailedSaveLeavesTheOldFile)
{
    FullDisk disk(GetParam());
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    StateNode client(nullptr, "Client", map.get(), false);
    client.addState("Gain", gain(0.25), StateNode::Listed);
    StateSerializer writer(map.get());
    const QString file = disk.filePath("Session.xml");
    ASSERT_TRUE(writer.saveFile(file, {"/Client/"}, kRev, nullptr));
    const QByteArray old = readAll(file);
    for (int n = 0; n < 20; ++n)
        client.addState("Extra" + std::to_string(n), gain(0.5), StateNode::Listed);
    {
        const auto full = disk.fill(GetParam() == FullDiskWay::NoSpace ? 0 : old.size() + 64);
        ASSERT_TRUE(full);
        EXPECT_FALSE(writer.saveFile(file, {"/Client/"}, kRev, nullptr));
    }
    EXPECT_EQ(readAll(file), old);
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Session.xml"});
}

INSTANTIATE_TEST_SUITE_P(Ways, StateXmlOnAFullDisk, ::testing::Values(FullDiskWay::FileSizeLimit, FullDiskWay::NoSpace),
                         [](const auto& info) { return std::string(FullDisk::nameOf(info.param)); });

TEST_F(StateXmlTest, FailedSaveLeavesTheOldFile)
{
    StateNode client(nullptr, "Client", map.get(), false);
    client.addState("Gain", gain(0.25), StateNode::Listed);
    StateSerializer writer(map.get());
    const QString file = dir.filePath("Session.xml");
    ASSERT_TRUE(writer.saveFile(file, {"/Client/"}, kRev, nullptr));
    const QByteArray old = readAll(file);

    qel::refptr<Property> bad(map->property("/Client/Mixer/children"));
    bad->setState(gain(1.0), true);
    client.childList()->addChild("Mixer", "Node");
    client.addState("Gain", gain(0.75), StateNode::Force | StateNode::Listed);
    EXPECT_FALSE(writer.saveFile(file, {"/Client/"}, kRev, nullptr));
    EXPECT_EQ(readAll(file), old);

    // Folders we cannot write into (the tests run as root, so permissions do
    // not stop them): a "folder" that is a file, and a target that is a folder.
    const QString plain = dir.writeFile("plain", "not a folder");
    EXPECT_FALSE(writer.saveFile(plain + "/Session.xml", {"/Client/"}, kRev, nullptr));
    EXPECT_EQ(readAll(plain), QByteArray("not a folder"));
    QDir(dir.path()).mkpath("Taken/inside");
    EXPECT_FALSE(writer.saveFile(dir.filePath("Taken"), {"/Client/"}, kRev, nullptr));
    EXPECT_TRUE(QFileInfo(dir.filePath("Taken/inside")).isDir());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2)
        << "no temporary file is left behind: " << QDir(dir.path()).entryList().join(",").toStdString();
}

/// Records a write's steps and the shares they tell; asks it to stop once
/// `stopAfter` steps were heard (0: never).
struct CountingProgress : LoadProgress
{
    void progress(float step, const QString&) override
    {
        ++steps;
        told += step;
        if (step > 0.0f)
            toldAt.push_back({steps, told});
    }
    bool stopped() const override { return stopAfter > 0 && steps >= stopAfter; }

    int stopAfter = 0;
    int steps = 0;
    double told = 0.0;
    /// The steps that told a share, with what was told by then.
    std::vector<std::pair<int, double>> toldAt;
};

/// The document `writer` writes of "/Client/" through `progress` (none when
/// null); whether it was written whole in `whole`.
QByteArray documentOf(StateSerializer& writer, LoadProgress* progress, bool* whole)
{
    QByteArray document;
    QBuffer buffer(&document);
    buffer.open(QIODevice::WriteOnly);
    *whole = writer.writeFile(&buffer, {"/Client/"}, kRev, progress);
    return document;
}

// A write tells its handler a step for every state it writes, even when the
// whole song is one path, so that a handler that lets the program's events
// run at its steps keeps the window answering however large the song; the
// shares told follow the states written (the channels are one list among
// the client's entries, and most of the bytes), add up to the whole, and
// the bytes are those written without a handler. A handler that asks to
// stop ends the write at that step: it fails and hears nothing more.
TEST_F(StateXmlTest, AWriteStepsItsProgressForEveryStateItWritesAndStopsWhenAsked)
{
    constexpr int kChannels = 2000;
    SessionTree tree(map.get());
    for (int c = 0; c < kChannels; ++c)
        tree.addChannel("Ch" + std::to_string(c));
    StateSerializer writer(map.get());
    bool whole = false;
    const QByteArray plain = documentOf(writer, nullptr, &whole);
    ASSERT_TRUE(whole);
    const int states = plain.count("<state ");
    ASSERT_GT(states, kChannels);

    CountingProgress progress;
    EXPECT_EQ(documentOf(writer, &progress, &whole), plain);
    EXPECT_TRUE(whole);
    // The count before the write hears a step of no share for each node.
    EXPECT_GE(progress.steps, states);
    EXPECT_NEAR(progress.told, 1.0, 1e-6);
    ASSERT_FALSE(progress.toldAt.empty());
    const int counting = progress.steps - states;
    for (const auto& [step, told] : progress.toldAt)
        EXPECT_NEAR(told, double(step - counting) / states, 2.0 / 4096.0) << "at step " << step;

    CountingProgress stopping;
    stopping.stopAfter = progress.steps / 2;
    const QByteArray cut = documentOf(writer, &stopping, &whole);
    EXPECT_FALSE(whole);
    EXPECT_EQ(stopping.steps, stopping.stopAfter) << "steps heard once the write was asked to stop";
    EXPECT_LT(cut.size(), plain.size());
}

// ------------------------------------------------------------------ round trip

TEST_F(StateXmlTest, RoundTripRecreatesFactoryMadeChildrenInAFreshMap)
{
    const QString file = dir.filePath("Session.xml");
    {
        SessionTree source(map.get());
        Channel* a = source.addChannel("A");
        Channel* b = source.addChannel("Kanal Ä");
        ASSERT_TRUE(a && b);
        a->gainState->setState(gain(0.25), true);
        a->labelState->setState(text("Größe"), true);
        a->meterState->setState(gain(0.9), true);
        b->gainState->setState(gain(0.75), true);
        source.mute->setState(flag(true), true);
        ASSERT_TRUE(StateSerializer(map.get()).saveFile(file, {"/Client/"}, kRev, nullptr));
    }

    auto target = freshMap();
    SessionTree tree(target.get(), &log);
    struct Progress : StateNode::ProgressHandler
    {
        void progress(float step, const QString& text) override
        {
            // The factory's steps of no share are for the events only.
            if (step == 0.0f)
                return;
            steps.push_back(step);
            texts << text;
        }
        std::vector<float> steps;
        QStringList texts;
    } progress;
    {
        qel::refptr<StateDeSerializer> reader(
            new StateDeSerializer(file, target.get(), kRev, QString(), QString(),
                                  StateDeSerializer::CheckVersion | StateDeSerializer::Merge));
        StateDeSerializer::LoadScope scope(reader.get());
        ASSERT_TRUE(reader->isRegistered());
        EXPECT_TRUE(reader->compatible());
        EXPECT_TRUE(tree.mixer.isRestoring());
        EXPECT_TRUE(tree.client.deserialize(true, &progress));
        EXPECT_TRUE(log.empty()) << "observers stay silent while the file loads";
    }
    EXPECT_FALSE(target->hasDeserializer());

    Channel* a = tree.factory->channel("A");
    Channel* b = tree.factory->channel("Kanal Ä");
    ASSERT_TRUE(a && b) << "the factory made the channels the file names";
    EXPECT_EQ(ChildListTranslator::namesOf(tree.mixer.childrenProperty()->state()),
              (QStringList{"IsCloning", "Mute", "A", "Kanal Ä"}));
    EXPECT_STREQ(tree.mixer.childList()->childTypeAt(2), "Channel");
    EXPECT_DOUBLE_EQ(gainOf(a->gainState.get()), 0.25);
    EXPECT_EQ(qobject_cast<StringTranslator*>(a->labelState->translator())->string(), QString("Größe"));
    EXPECT_DOUBLE_EQ(gainOf(b->gainState.get()), 0.75);
    EXPECT_DOUBLE_EQ(gainOf(a->meterState.get()), 0.0) << "unlisted states are not saved";
    EXPECT_EQ(bytesOf(tree.mute->state()), twoStateBytes(true, false, "Off", "On"));

    // The refresh tells each observed state once, with the loaded value.
    for (const char* path : {"/Client/Mixer/A/Gain", "/Client/Mixer/A/Label", "/Client/Mixer/Kanal Ä/Gain",
                             "/Client/Mixer/Mute"})
        EXPECT_EQ(std::count(log.begin(), log.end(), path), 1) << path;

    EXPECT_EQ(progress.texts, (QStringList{"Reading Mixer...", "Reading A...", "Reading Kanal Ä..."}));
    ASSERT_EQ(progress.steps.size(), 3u);
    EXPECT_FLOAT_EQ(progress.steps[0], 1.0f / 3.0f);
}

// Opening a node of many children costs what the file holds, not its
// square: the children list changes once for all the names it lacks (not
// once per name, which copies the whole list each time), and finding each
// child by its name never rebuilds the node's name index.
TEST_F(StateXmlTest, ANodeOfManyChildrenIsRestoredWithOneListChange)
{
    constexpr int kChannels = 300;
    const QString file = dir.filePath("Wide.xml");
    {
        SessionTree source(map.get());
        for (int c = 0; c < kChannels; ++c)
            source.addChannel("Ch" + std::to_string(c))->gainState->setState(gain(c / 1000.0), true);
        ASSERT_TRUE(StateSerializer(map.get()).saveFile(file, {"/Client/"}, kRev, nullptr));
    }
    struct ListChanges : Property::Filter
    {
        bool filter(int kind, const State&) override
        {
            stores += kind == Store;
            return true;
        }
        int stores = 0;
    };
    auto target = freshMap();
    SessionTree tree(target.get());
    qel::refptr<ListChanges> changes(new ListChanges);
    tree.mixer.childrenProperty()->addFilter(changes.get());
    const uint64_t buildsBefore = qel::Node::indexBuilds();
    {
        qel::refptr<StateDeSerializer> reader(new StateDeSerializer(
            file, target.get(), kRev, QString(), QString(), StateDeSerializer::CheckVersion));
        StateDeSerializer::LoadScope scope(reader.get());
        ASSERT_TRUE(tree.client.deserialize(true, nullptr));
    }
    EXPECT_EQ(changes->stores, 1) << "one change of the mixer's list for all its channels";
    EXPECT_LE(qel::Node::indexBuilds() - buildsBefore, 8u) << "name indexes rebuilt per child";
    ASSERT_EQ(tree.factory->channels.size(), size_t(kChannels));
    const QStringList names = ChildListTranslator::namesOf(tree.mixer.childrenProperty()->state());
    ASSERT_EQ(names.size(), kChannels + 2);
    for (int c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(names[c + 2], QStringLiteral("Ch%1").arg(c)) << "document order";
        Channel* channel = tree.factory->channel("Ch" + std::to_string(c));
        ASSERT_TRUE(channel);
        EXPECT_EQ(tree.mixer.child("Ch" + std::to_string(c)), channel);
        EXPECT_DOUBLE_EQ(gainOf(channel->gainState.get()), c / 1000.0);
    }

    // A file without most of them (a session closed, another opened): they
    // leave in one change of the list too.
    const QString fewer = dir.filePath("Fewer.xml");
    {
        auto other = freshMap();
        SessionTree source(other.get());
        for (int c = 0; c < kChannels; c += 100)
            source.addChannel("Ch" + std::to_string(c));
        ASSERT_TRUE(StateSerializer(other.get()).saveFile(fewer, {"/Client/"}, kRev, nullptr));
    }
    changes->stores = 0;
    {
        qel::refptr<StateDeSerializer> reader(new StateDeSerializer(
            fewer, target.get(), kRev, QString(), QString(), StateDeSerializer::CheckVersion));
        StateDeSerializer::LoadScope scope(reader.get());
        ASSERT_TRUE(tree.client.deserialize(true, nullptr));
    }
    EXPECT_EQ(changes->stores, 1) << "one change of the mixer's list for all the channels that go";
    EXPECT_EQ(tree.factory->channels.size(), 3u);
    EXPECT_EQ(ChildListTranslator::namesOf(tree.mixer.childrenProperty()->state()),
              (QStringList{"IsCloning", "Mute", "Ch0", "Ch100", "Ch200"}));
    EXPECT_EQ(tree.mixer.children().size(), 3u);
}

// A load's progress hears a step for every node a factory makes from a
// restored list and for every state the refresh that ends the load tells: a
// handler that lets the program's events run at its steps keeps the window
// answering however many nodes a song has and however long each takes.
TEST_F(StateXmlTest, ALoadStepsItsProgressForEveryNodeMadeAndEveryStateTold)
{
    constexpr int kChannels = 10;
    const QString file = channelsFile(kChannels);
    ASSERT_FALSE(file.isEmpty());
    FreshLoad load(factory.get(), file, &log);
    SessionTree& tree = load.tree;

    WatchingProgress reading;
    reading.done = [&] { return int(tree.factory->channels.size()); };
    ASSERT_TRUE(tree.client.deserialize(true, &reading));
    ASSERT_EQ(tree.factory->channels.size(), size_t(kChannels));
    for (int made = 1; made <= kChannels; ++made)
        EXPECT_NE(std::find(reading.seen.begin(), reading.seen.end(), made), reading.seen.end())
            << "no step while the factory had made " << made << " channels";

    WatchingProgress telling;
    telling.done = [&] { return int(log.size()); };
    load.scope.finish(&telling);
    ASSERT_GE(log.size(), size_t(3 * kChannels)) << "every channel's states heard";
    for (int told = 1; told <= int(log.size()); ++told)
        EXPECT_NE(std::find(telling.seen.begin(), telling.seen.end(), told), telling.seen.end())
            << "no step after the refresh had told " << told << " states";
    EXPECT_EQ(load.target->loadProgress(), nullptr) << "the progress outlived its step";
}

// A load asked to stop (the program is ending) leaves the rest undone: the
// factory makes no further node and the restore answers false, or the
// refresh tells no further state.
TEST_F(StateXmlTest, ALoadAskedToStopLeavesTheRestUndone)
{
    constexpr int kChannels = 10;
    const QString file = channelsFile(kChannels);
    ASSERT_FALSE(file.isEmpty());
    struct Case
    {
        const char* when;
        int stopAtChannels; ///< -1: the restore is not stopped
        int stopAtStatesTold; ///< -1: the refresh is not stopped
        int channels;
        int statesTold;
    };
    const Case cases[] = {
        {"while the factory makes channels", 3, -1, 3, 0},
        {"while the refresh tells", -1, 4, kChannels, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        log.clear();
        FreshLoad load(factory.get(), file, &log);
        WatchingProgress progress;
        progress.done = [] { return 0; };
        progress.stopWhen = [&] {
            return (c.stopAtChannels >= 0 && int(load.tree.factory->channels.size()) >= c.stopAtChannels)
                   || (c.stopAtStatesTold >= 0 && int(log.size()) >= c.stopAtStatesTold);
        };
        EXPECT_EQ(load.tree.client.deserialize(true, &progress), c.stopAtChannels < 0);
        EXPECT_EQ(load.tree.factory->channels.size(), size_t(c.channels));
        load.scope.finish(&progress);
        EXPECT_EQ(log.size(), size_t(c.statesTold));
    }
}

TEST_F(StateXmlTest, ListedStatesTakeLoadedValuesUnlistedKeepTheirInitialOnes)
{
    const QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">"
                           "<state name=\"Kept\" type=\"13\" size=\"8\"><![CDATA[" +
                           bytesOf(gain(0.9)).toBase64() +
                           "]]></state>"
                           "<state name=\"Fresh\" type=\"13\" size=\"8\"><![CDATA[" +
                           bytesOf(gain(0.9)).toBase64() + "]]></state></subset></StateXML>";
    StateNode client(nullptr, "Client", map.get(), false);
    auto reader = load(map.get(), xml);
    StateDeSerializer::LoadScope scope(reader.get());
    auto kept = client.addState("Kept", gain(0.1), StateNode::Listed);
    auto fresh = client.addState("Fresh", gain(0.1), 0);
    EXPECT_DOUBLE_EQ(gainOf(kept.get()), 0.9);
    EXPECT_DOUBLE_EQ(gainOf(fresh.get()), 0.1) << "an unlisted state starts from its initial value";
    auto forced = client.addState("Kept", gain(0.2), StateNode::Listed | StateNode::Force);
    EXPECT_DOUBLE_EQ(gainOf(forced.get()), 0.2);

    // A listed state whose type changed since the file was written starts
    // from its initial value in its own type.
    auto retyped = client.addState("Fresh", flag(true), StateNode::Listed);
    EXPECT_EQ(retyped->state()._type, StateType::TwoState);
    EXPECT_EQ(bytesOf(retyped->state()), twoStateBytes(true, false, "Off", "On"));
    auto brandNew = client.addState("Other", flag(true), StateNode::Listed);
    EXPECT_EQ(brandNew->state()._type, StateType::TwoState);
}

TEST_F(StateXmlTest, AFileTheQuickReaderLeavesHalfWayIsReadWhole)
{
    // The quick reader takes a file's text into the file's own bytes as it
    // goes; where it gives up late in the file (a processing instruction,
    // here), what reads it again sees the file as it was.
    const QByteArray state = "<state name=\"Gain\" type=\"13\" size=\"8\"><![CDATA[" +
                             bytesOf(gain(0.9)).toBase64() + "]]></state>";
    struct Case
    {
        const char* what;
        QByteArray late;
    };
    const Case cases[] = {
        {"read by the quick reader", ""},
        {"left to the stream reader", "<?later x?>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qel::refptr<StateMap> target = freshMap();
        StateNode client(nullptr, "Client", target.get(), false);
        QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">" + state;
        for (int i = 0; i < 50; ++i)
            xml += "<node name=\"N" + QByteArray::number(i) + "\" type=\"Node\">" + state + "</node>";
        xml += c.late + "</subset></StateXML>";
        auto reader = load(target.get(), xml);
        StateDeSerializer::LoadScope scope(reader.get());
        EXPECT_TRUE(reader->isRegistered());
        EXPECT_DOUBLE_EQ(gainOf(client.addState("Gain", gain(0.1), StateNode::Listed).get()), 0.9);
        StateNode last(&client, "N49", target.get(), false);
        EXPECT_DOUBLE_EQ(gainOf(last.addState("Gain", gain(0.1), StateNode::Listed).get()), 0.9);
    }
}

/// The file a hook puts under the name the reader opened, once the quick
/// reader has given the file up.
QString g_replacement;
QString g_replaced;

void replaceTheFile(StateDeSerializerPausePoint point, const void*)
{
    if (point == StateDeSerializerPausePoint::QuickReadGivenUp)
        ::rename(QFile::encodeName(g_replacement).constData(), QFile::encodeName(g_replaced).constData());
}

TEST_F(StateXmlTest, WhatTheQuickReaderGivesUpIsReadAgainFromTheFileOpenedNotFromItsName)
{
    // Left to the stream reader by its processing instruction.
    auto song = [](double value) {
        return "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\"><?later x?>"
               "<state name=\"Gain\" type=\"13\" size=\"8\"><![CDATA[" +
               bytesOf(gain(value)).toBase64() + "]]></state></subset></StateXML>";
    };
    g_replaced = dir.writeFile("song.xml", song(0.9));
    g_replacement = dir.writeFile("other.xml", song(0.2));
    struct Hook
    {
        Hook() { qel::PauseHook<StateDeSerializerPausePoint>::set(replaceTheFile); }
        ~Hook() { qel::PauseHook<StateDeSerializerPausePoint>::set(nullptr); }
    } hook;
    qel::refptr<StateMap> target = freshMap();
    StateNode client(nullptr, "Client", target.get(), false);
    qel::refptr<StateDeSerializer> reader(
        new StateDeSerializer(g_replaced, target.get(), kRev, QString(), QString(), StateDeSerializer::Merge));
    StateDeSerializer::LoadScope scope(reader.get());
    ASSERT_FALSE(QFileInfo::exists(g_replacement)) << "the quick reader gave the file up";
    EXPECT_TRUE(reader->isRegistered()) << reader->errorString().toStdString();
    EXPECT_DOUBLE_EQ(gainOf(client.addState("Gain", gain(0.1), StateNode::Listed).get()), 0.9);
}

// ------------------------------------------------------------------ versions

TEST_F(StateXmlTest, CompareVersions)
{
    const struct { const char* a; const char* b; int result; } cases[] = {
        {"1.4.1", "1.4.1.0", 0}, {"", "0", 0}, {"1.0.1", "1.4.1.0", 1}, {"1.5", "1.4.1.0", -1},
        {"1.10", "1.9", -1}, {"x.1", "0.1", 0}, {"2.0.0", "2.1.0", 1}, {"1..2", "1.0.2", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StateDeSerializer::compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
        EXPECT_EQ(StateDeSerializer::isNewerVersion(c.a, c.b), c.result < 0) << c.a << " vs " << c.b;
    }
}

TEST_F(StateXmlTest, UpgradeTable)
{
    const State value = gain(0.5);
    State list(StateType::StringList, 0);
    struct Case { const char* file; const char* app; const char* path; bool stringList; bool kept; };
    const Case cases[] = {
        {"1.0.1", "1.4.1.0", "/Client/QualityLevelMp3", false, false},
        {"1.0.1", "1.4.1.0", "/Client/QualityLevelWav", false, false},
        {"1.0.1", "1.4.1.0", "/Client/Gui/ContentX", false, false},
        {"1.0.1", "1.4.1.0", "/Client/Gui/ContentY", false, false},
        {"1.0.1", "1.4.1.0", "/Client/Other", false, true},
        {"1.0.2", "1.4.1.0", "/Client/QualityLevelMp3", false, true},
        {"1.1", "1.4.1.0", "/Client/QualityLevelWav", false, true},
        {"1.5", "1.4.1.0", "/Client/Other", false, false},
        {"1.4.1", "1.4.1.0", "/Client/QualityLevelMp3", false, true},
        {"2.0.0", "2.1.0", "/Host/DoubleInstanceTarget", true, false},
        {"2.0.0", "2.1.0", "/Host/DoubleInstanceTarget", false, true},
        {"2.0.0", "2.1.0", "/Host/Other", true, true},
        {"2.0.0", "2.2.0", "/Host/Other", false, true},
        {"2.0.0", "1.4.1.0", "/Host/Other", false, false},
        {"", "", "/Client/QualityLevelMp3", false, true},
    };
    for (const Case& c : cases) {
        const State in = c.stringList ? list : value;
        const State out = StateDeSerializer::upgradeState(c.file, c.app, c.path, in);
        EXPECT_EQ(!out.isEmpty(), c.kept) << c.file << " by " << c.app << " " << c.path;
        if (c.kept) {
            EXPECT_EQ(out, in);
        }
    }
}

TEST_F(StateXmlTest, FileVersionsDecideWhatIsApplied)
{
    auto document = [](const char* rev) {
        const QByteArray v = bytesOf(gain(0.9)).toBase64();
        return QByteArray("<StateXML rev=\"") + rev + "\"><subset name=\"Client\" type=\"\">"
               "<state name=\"QualityLevelMp3\" type=\"13\" size=\"8\"><![CDATA[" + v + "]]></state>"
               "<state name=\"Other\" type=\"13\" size=\"8\"><![CDATA[" + v + "]]></state>"
               "</subset></StateXML>";
    };
    const struct { const char* rev; bool compatible; double mp3; double other; } cases[] = {
        {"1.0.1", true, 0.1, 0.9}, {"1.4.1.0", true, 0.9, 0.9}, {"1.5", false, 0.1, 0.1},
    };
    for (const auto& c : cases) {
        auto target = freshMap();
        StateNode client(nullptr, "Client", target.get(), false);
        auto mp3 = client.addState("QualityLevelMp3", gain(0.1), StateNode::Force | StateNode::Listed);
        auto other = client.addState("Other", gain(0.1), StateNode::Force | StateNode::Listed);
        auto reader = load(target.get(), document(c.rev));
        StateDeSerializer::LoadScope scope(reader.get());
        EXPECT_EQ(reader->fileVersion(), QString(c.rev));
        EXPECT_EQ(reader->compatible(), c.compatible) << c.rev;
        EXPECT_TRUE(reader->restoreNode(&client, true, nullptr));
        EXPECT_DOUBLE_EQ(gainOf(mp3.get()), c.mp3) << c.rev;
        EXPECT_DOUBLE_EQ(gainOf(other.get()), c.other) << c.rev;
    }
}

TEST_F(StateXmlTest, VersionCheckComparesTheText)
{
    MessageCapture warnings;
    constexpr int checked = StateDeSerializer::Merge | StateDeSerializer::CheckVersion;
    auto refused = load(map.get(), "<StateXML rev=\"1.4.1\"/>", checked);
    EXPECT_FALSE(refused->isRegistered());
    EXPECT_TRUE(refused->fileVersion().isEmpty());
    EXPECT_TRUE(refused->compatible());
    ASSERT_EQ(warnings.warnings().size(), 3);
    EXPECT_TRUE(warnings.warnings()[0].startsWith("StateSerializer denied the File due to version mismatch. FileName: "));
    EXPECT_EQ(warnings.warnings()[1], "File Version: 1.4.1");
    EXPECT_EQ(warnings.warnings()[2], "Application Version: 1.4.1.0");

    auto wrongRoot = load(map.get(), "<Other rev=\"1.4.1.0\"/>", checked);
    EXPECT_FALSE(wrongRoot->isRegistered());
    auto accepted = load(map.get(), "<StateXML rev=\"1.4.1.0\"/>", checked);
    EXPECT_TRUE(accepted->isRegistered());
    EXPECT_EQ(accepted->fileVersion(), kRev);
    auto unchecked = load(map.get(), "<Other rev=\"9\"/>", StateDeSerializer::Merge);
    EXPECT_TRUE(unchecked->isRegistered()) << "without the check any root registers";
    EXPECT_TRUE(unchecked->fileVersion().isEmpty());
    map->setDeserializer(nullptr);
}

TEST_F(StateXmlTest, SingleStatesAreFoundAsTheSearchFromTheRootFindsThem)
{
    QString stateElement;
    {
        StateNode client(nullptr, "Client", map.get(), false);
        client.addState("Gain", gain(0.25), StateNode::Listed);
        StateSerializer writer(map.get());
        QString document;
        ASSERT_TRUE(writer.writeDocument(&document, "/Client/"));
        const int from = document.indexOf("<state name=\"Gain\"");
        stateElement = document.mid(from, document.indexOf("</state>", from) + 8 - from);
    }
    // Two nodes "A": only the first counts, and it has no Gain.
    const QByteArray xml = QString("<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">"
                                   "<node name=\"A\" type=\"Node\"/><node name=\"A\" type=\"Node\">%1</node>"
                                   "<node name=\"B\" type=\"Node\"><node name=\"C\" type=\"Node\">%1</node></node>"
                                   "</subset></StateXML>")
                               .arg(stateElement)
                               .toUtf8();
    qel::refptr<StateMap> target = freshMap();
    auto reader = load(target.get(), xml);
    qel::refptr<Property> held(target->property("/Client/B/C/Gain"));
    const struct
    {
        const char* path;
        bool found;
    } cases[] = {{"/Client/A/Gain", false}, {"/Client/B/C/Gain", true}, {"/Client/B/Gain", false},
                 {"/Client/B/C/Gain/", true}, {"/Client/C/Gain", false}};
    for (const auto& c : cases) {
        const QString lookup = QString(c.path).mid(1);
        EXPECT_EQ(StateDeSerializer::findElement(reader->document().documentElement(), lookup).isNull(), !c.found)
            << c.path;
        EXPECT_EQ(reader->deserializeInto(c.path), c.found) << c.path;
    }
    EXPECT_DOUBLE_EQ(gainOf(held.get()), 0.25);
    target->setDeserializer(nullptr);
}

TEST_F(StateXmlTest, UnreadableFilesLeaveTheReaderUnregistered)
{
    StateNode client(nullptr, "Client", map.get(), false);
    const QByteArray cases[] = {"", "not xml at all", "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\"",
                                "<StateXML><subset></StateXML>"};
    for (const QByteArray& xml : cases) {
        auto reader = load(map.get(), xml);
        EXPECT_FALSE(reader->isRegistered()) << xml.constData();
        EXPECT_FALSE(reader->compatible()) << xml.constData();
        EXPECT_FALSE(reader->restoreNode(&client, true, nullptr)) << xml.constData();
        EXPECT_FALSE(reader->deserializeInto("/Client/IsCloning")) << xml.constData();
    }
    qel::refptr<StateDeSerializer> missing(
        new StateDeSerializer(dir.filePath("none.xml"), map.get(), kRev, QString(), QString(),
                              StateDeSerializer::Merge));
    EXPECT_FALSE(missing->isRegistered());
    EXPECT_FALSE(missing->compatible());
}

// A state file comes from anywhere: a name that leads to a FIFO or a device,
// or a file larger than the bound (a gibibyte), is refused without waiting
// on it or reading it, and the reader says why. Not a byte of the large
// file is read: a reader that tried would fail at its first read.
TEST_F(StateXmlTest, AFileThatIsNoRegularFileOrTooLargeIsRefusedUnreadWithWhy)
{
    constexpr qint64 kGibibyte = 1073741824;
    const QString fifo = dir.filePath("fifo.xml");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = dir.filePath("zero.xml");
    ASSERT_TRUE(QFile::link("/dev/zero", zero));
    // Sparse: a byte past the bound, and nothing of it on the disk.
    const QString large = dir.filePath("large.xml");
    {
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kGibibyte + 1));
    }
    const std::pair<QString, QString> rows[] = {
        {fifo, "it is a FIFO"},
        {zero, "it is a device"},
        {large, "it is larger than 1073741824 bytes"},
    };
    // Every read of the large file fails at once and is counted: a bound
    // that is gone shows at the first read, not after a gibibyte.
    struct stat largeStatus;
    ASSERT_EQ(::stat(QFile::encodeName(large).constData(), &largeStatus), 0);
    statexmltest::g_watchedDevice = largeStatus.st_dev;
    statexmltest::g_watchedInode = largeStatus.st_ino;
    statexmltest::g_watchedReads = 0;
    struct Unwatch
    {
        ~Unwatch() { statexmltest::g_watchedInode = 0; }
    } unwatch;
    for (const auto& [file, why] : rows) {
        SCOPED_TRACE(file.toStdString());
        FifoRescue rescue(fifo);
        qel::refptr<StateDeSerializer> reader(
            new StateDeSerializer(file, map.get(), kRev, QString(), QString(), StateDeSerializer::Merge));
        const bool fragmentRead = reader->readFile(file, "/Client", "/");
        EXPECT_EQ(statexmltest::g_watchedReads.load(), 0) << "the file past the bound was read";
        EXPECT_FALSE(rescue.stop()) << "the open waited on the FIFO";
        EXPECT_FALSE(reader->hasDocument());
        EXPECT_FALSE(reader->isRegistered());
        EXPECT_EQ(reader->errorString().toStdString(), why.toStdString());
        EXPECT_FALSE(fragmentRead);
    }
}

// ------------------------------------------------------------------ merge, proxy, fragments

TEST_F(StateXmlTest, MergeKeepsOrRemovesChildrenTheFileDoesNotName)
{
    const QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">"
                           "<node name=\"Mixer\" type=\"Node\"><node name=\"A\" type=\"Channel\"/></node>"
                           "</subset></StateXML>";
    for (bool merge : {true, false}) {
        auto target = freshMap();
        SessionTree tree(target.get());
        tree.addChannel("A");
        tree.addChannel("B");
        tree.addChannel("C");
        auto reader = load(target.get(), xml, merge ? StateDeSerializer::Merge : 0);
        StateDeSerializer::LoadScope scope(reader.get());
        EXPECT_TRUE(tree.client.deserialize(true, nullptr));
        const QStringList expected = merge ? QStringList{"IsCloning", "Mute", "A", "B", "C"}
                                           : QStringList{"IsCloning", "Mute", "A"};
        EXPECT_EQ(ChildListTranslator::namesOf(tree.mixer.childrenProperty()->state()), expected) << merge;
        EXPECT_EQ(tree.factory->channels.size(), merge ? 3u : 1u) << merge;
        EXPECT_TRUE(tree.mute) << "states the file does not name stay";
        EXPECT_TRUE(target->hasProperty("/Client/Mixer/Mute"));
    }
}

TEST_F(StateXmlTest, AFixedChildStaysWhateverTheFileLists)
{
    // The mixer is fixed in its client and the channel "Out" in the mixer
    // (built by code, not by the factory); a file naming neither keeps both,
    // listed, while the factory's channel it does not name goes.
    const QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">"
                           "<node name=\"Other\" type=\"Node\"/></subset></StateXML>";
    auto target = freshMap();
    SessionTree tree(target.get());
    tree.addChannel("A");
    HearingNode out(&tree.mixer, "Out", target.get(), nullptr);
    out.setFixed(true);
    tree.mixer.setFixed(true);
    auto reader = load(target.get(), xml, 0);
    StateDeSerializer::LoadScope scope(reader.get());
    MessageCapture warnings;
    EXPECT_TRUE(tree.client.deserialize(true, nullptr));
    EXPECT_EQ(ChildListTranslator::namesOf(tree.client.childrenProperty()->state()),
              (QStringList{"IsCloning", "Mixer", "Other"}));
    EXPECT_EQ(warnings.warnings(),
              QStringList{"StateDeSerializer: nothing below /Client makes the node Other (type Node); its states are "
                          "skipped"})
        << "a node nobody knows is named";
    EXPECT_EQ(tree.client.child("Mixer"), &tree.mixer);
    EXPECT_EQ(tree.mixer.child("Out"), &out);
    EXPECT_EQ(tree.factory->channels.size(), 1u) << "the mixer is not restored: its channels stay too";

    // Restored from a file that names the mixer but not its channels.
    const QByteArray mixerOnly = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">"
                                 "<node name=\"Mixer\" type=\"Node\"/></subset></StateXML>";
    scope.finish();
    auto second = load(target.get(), mixerOnly, 0);
    StateDeSerializer::LoadScope secondScope(second.get());
    EXPECT_TRUE(tree.client.deserialize(true, nullptr));
    EXPECT_EQ(ChildListTranslator::namesOf(tree.mixer.childrenProperty()->state()),
              (QStringList{"IsCloning", "Mute", "Out"}));
    EXPECT_EQ(tree.mixer.child("Out"), &out);
    EXPECT_TRUE(tree.factory->channels.empty()) << "the factory's channel the file does not name goes";
}

TEST_F(StateXmlTest, StateGoesToItsProxyAndNewNamesAreListed)
{
    const QByteArray v = bytesOf(gain(0.9)).toBase64();
    const QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">"
                           "<state name=\"Gain\" type=\"13\" size=\"8\"><![CDATA[" + v + "]]></state>"
                           "<state name=\"Learned\" type=\"13\" size=\"8\"><![CDATA[" + v + "]]></state>"
                           "</subset></StateXML>";
    StateNode client(nullptr, "Client", map.get(), false);
    auto gainState = client.addState("Gain", gain(0.1), StateNode::Listed);
    auto proxy = client.addState("GainProxy", gain(0.1), 0);
    // Held without a value yet, as a mapper learning its sets holds it: a
    // state a file may bring.
    qel::refptr<Property> learned(map->property("/Client/Learned"));
    auto reader = load(map.get(), xml);
    StateDeSerializer::LoadScope scope(reader.get());
    EXPECT_TRUE(client.deserialize(false, nullptr));
    EXPECT_DOUBLE_EQ(gainOf(proxy.get()), 0.9);
    EXPECT_DOUBLE_EQ(gainOf(gainState.get()), 0.1);
    EXPECT_DOUBLE_EQ(gainOf(learned.get()), 0.9);
    ASSERT_EQ(client.childList()->numChildren(), 3);
    EXPECT_STREQ(client.childList()->childAt(2), "Learned");
    EXPECT_STREQ(client.childList()->childTypeAt(2), "Property");
}

TEST_F(StateXmlTest, AProxyHeldOutsideTheNodeTakesItsState)
{
    // A "...Proxy" state another object made through the map, before the
    // node is restored, takes the file's value; the node's own state keeps
    // its value.
    const QByteArray v = bytesOf(gain(0.9)).toBase64();
    const QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">"
                           "<state name=\"Gain\" type=\"13\" size=\"8\"><![CDATA[" + v + "]]></state>"
                           "<state name=\"Pan\" type=\"13\" size=\"8\"><![CDATA[" + v + "]]></state>"
                           "</subset></StateXML>";
    StateNode client(nullptr, "Client", map.get(), false);
    auto gainState = client.addState("Gain", gain(0.1), StateNode::Listed);
    auto panState = client.addState("Pan", gain(0.1), StateNode::Listed);
    auto reader = load(map.get(), xml);
    StateDeSerializer::LoadScope scope(reader.get());
    qel::refptr<Property> outside(map->property("/Client/GainProxy"));
    EXPECT_TRUE(client.deserialize(false, nullptr));
    EXPECT_DOUBLE_EQ(gainOf(outside.get()), 0.9);
    EXPECT_DOUBLE_EQ(gainOf(gainState.get()), 0.1);
    EXPECT_DOUBLE_EQ(gainOf(panState.get()), 0.9);
}

TEST_F(StateXmlTest, RestoringANodeStoresTheFilesValueAgainAfresh)
{
    // A listed state takes the file's value when its node creates it, and
    // again when the node is restored: a filter installed in between judges
    // the file's value, whatever the state was changed to meanwhile, even
    // in place.
    const QByteArray v = bytesOf(gain(0.9)).toBase64();
    const QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">"
                           "<state name=\"Gain\" type=\"13\" size=\"8\"><![CDATA[" + v + "]]></state>"
                           "</subset></StateXML>";
    struct Seen : Property::Filter
    {
        bool filter(int kind, const State& state) override
        {
            double value = 0.0;
            if (kind == Store && state._size == int(sizeof value))
                std::memcpy(&value, state.data(), sizeof value);
            values.push_back(value);
            return true;
        }
        std::vector<double> values;
    };
    auto reader = load(map.get(), xml);
    StateDeSerializer::LoadScope scope(reader.get());
    StateNode client(nullptr, "Client", map.get(), false);
    auto gainState = client.addState("Gain", gain(0.1), StateNode::Listed);
    EXPECT_DOUBLE_EQ(gainOf(gainState.get()), 0.9);
    const double changed = 0.25;
    std::memcpy(gainState->state().mutableData(), &changed, sizeof changed);
    ASSERT_DOUBLE_EQ(gainOf(gainState.get()), 0.25);
    qel::refptr<Seen> seen(new Seen);
    gainState->addFilter(seen.get());
    for (int pass = 0; pass < 2; ++pass) {
        std::memcpy(gainState->state().mutableData(), &changed, sizeof changed);
        EXPECT_TRUE(client.deserialize(false, nullptr));
        EXPECT_DOUBLE_EQ(gainOf(gainState.get()), 0.9) << pass;
    }
    EXPECT_EQ(seen->values, (std::vector<double>{0.9, 0.9}));
    seen->detach();
}

TEST_F(StateXmlTest, APeerHearsEveryStoreOfARestoredState)
{
    // A node's pass stores the file's value again though the state holds it
    // already: a peer is told each time, as the map it mirrors was.
    struct Peer : StateChannelPeer
    {
        int deliver(const char* data, int length) override
        {
            // Reports of the state's own path.
            const QByteArray path("/Client/Gain");
            if (length >= 12 + path.size() && qel::le::load<qint32>(data + 4) == StateChannel::Report &&
                qel::le::load<quint32>(data + 8) == quint32(path.size()) &&
                QByteArray(data + 12, path.size()) == path)
                ++reports;
            return 1;
        }
        int reports = 0;
    } peer;
    qel::refptr<StateMap> peered(new StateMap(factory.get(), &peer));
    const QByteArray v = bytesOf(gain(0.9)).toBase64();
    const QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">"
                           "<state name=\"Gain\" type=\"13\" size=\"8\"><![CDATA[" + v + "]]></state>"
                           "</subset></StateXML>";
    auto reader = load(peered.get(), xml);
    StateDeSerializer::LoadScope scope(reader.get());
    StateNode client(nullptr, "Client", peered.get(), false);
    auto gainState = client.addState("Gain", gain(0.1), StateNode::Listed);
    ASSERT_DOUBLE_EQ(gainOf(gainState.get()), 0.9);
    EXPECT_EQ(peer.reports, 1);
    EXPECT_TRUE(client.deserialize(false, nullptr));
    EXPECT_DOUBLE_EQ(gainOf(gainState.get()), 0.9);
    EXPECT_EQ(peer.reports, 2);
}

TEST_F(StateXmlTest, HoldsValueForAnswersWhatARestoreWouldTake)
{
    // Each case: the element for the state (none when empty), the value the
    // property holds when asked, and the answer. Asking changes nothing.
    const QByteArray v = bytesOf(gain(0.9)).toBase64();
    struct Case
    {
        const char* what;
        QByteArray element;
        State held;
        bool holds;
    };
    const std::vector<Case> cases = {
        {"a well-formed payload", "type=\"13\" size=\"8\"><![CDATA[" + v + "]]>", gain(0.25), true},
        {"held without a value", "type=\"13\" size=\"8\"><![CDATA[" + v + "]]>", State(), true},
        {"a payload of another size", "type=\"13\" size=\"4\"><![CDATA[" + v + "]]>", gain(0.25), false},
        {"a payload outside Base64", "type=\"13\" size=\"8\">!!!!!!!!!!!!", gain(0.25), false},
        {"a type that is no number", "type=\"x\" size=\"8\"><![CDATA[" + v + "]]>", gain(0.25), false},
        {"no type", "size=\"8\"><![CDATA[" + v + "]]>", gain(0.25), false},
        {"another type than held", "type=\"13\" size=\"8\"><![CDATA[" + v + "]]>", text("t"), false},
        {"no element", QByteArray(), gain(0.25), false},
    };
    for (const Case& c : cases) {
        auto target = freshMap();
        QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">";
        if (!c.element.isEmpty())
            xml += "<state name=\"Gain\" " + c.element + "</state>";
        xml += "</subset></StateXML>";
        auto reader = load(target.get(), xml);
        StateDeSerializer::LoadScope scope(reader.get());
        qel::refptr<Property> property(target->property("/Client/Gain"));
        if (!c.held.isEmpty())
            property->setState(c.held, true);
        EXPECT_EQ(reader->holdsValueFor(property.get()), c.holds) << c.what;
        EXPECT_EQ(property->state(), c.held) << c.what;
        // As the restore it stands for answers.
        EXPECT_EQ(reader->restoreProperty(property.get()), c.holds) << c.what;
    }
}

TEST_F(StateXmlTest, NamesBeyondAsciiAreMatchedAsTheyAreListed)
{
    // Child nodes and states named in other scripts, a node named twice, and
    // a listed child the file does not name.
    const QByteArray v = bytesOf(gain(0.9)).toBase64();
    const QByteArray gainXml = "<state name=\"Gain\" type=\"13\" size=\"8\"><![CDATA[" + v + "]]></state>";
    const QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">"
                           "<node name=\"Mixer\" type=\"Node\">"
                           "<node name=\"Kan\xc3\xa4l\" type=\"Channel\">" + gainXml + "</node>"
                           "<node name=\"A\" type=\"Channel\">" + gainXml + "</node>"
                           "<node name=\"A\" type=\"Channel\"/>"
                           "<state name=\"Lautst\xc3\xa4rke\" type=\"13\" size=\"8\"><![CDATA[" + v + "]]></state>"
                           "</node></subset></StateXML>";
    for (bool merge : {true, false}) {
        auto target = freshMap();
        SessionTree tree(target.get());
        tree.addChannel("Kan\xc3\xa4l");
        tree.addChannel("B\xc3\xa4ss");
        tree.addChannel("A");
        // Held without a value, as a state a file may bring.
        qel::refptr<Property> volumeState(target->property(std::string("/Client/Mixer/Lautst\xc3\xa4rke")));
        auto reader = load(target.get(), xml, merge ? StateDeSerializer::Merge : 0);
        StateDeSerializer::LoadScope scope(reader.get());
        EXPECT_TRUE(tree.client.deserialize(true, nullptr));
        const QString kanal = QString::fromUtf8("Kan\xc3\xa4l");
        const QString bass = QString::fromUtf8("B\xc3\xa4ss");
        const QString volume = QString::fromUtf8("Lautst\xc3\xa4rke");
        const QStringList expected = merge ? QStringList{"IsCloning", "Mute", kanal, bass, "A", volume}
                                           : QStringList{"IsCloning", "Mute", kanal, "A", volume};
        EXPECT_EQ(ChildListTranslator::namesOf(tree.mixer.childrenProperty()->state()), expected) << merge;
        ASSERT_NE(tree.factory->channel("Kan\xc3\xa4l"), nullptr);
        EXPECT_DOUBLE_EQ(gainOf(tree.factory->channel("Kan\xc3\xa4l")->gainState.get()), 0.9);
        ASSERT_NE(tree.factory->channel("A"), nullptr);
        EXPECT_DOUBLE_EQ(gainOf(tree.factory->channel("A")->gainState.get()), 0.9);
        EXPECT_EQ(tree.factory->channel("B\xc3\xa4ss") != nullptr, merge);
        EXPECT_DOUBLE_EQ(gainOf(volumeState.get()), 0.9);
    }
}

TEST_F(StateXmlTest, AFileNeverWritesAStateItsNodeDoesNotSave)
{
    // Requests and triggers are states a node makes without listing them:
    // written, they act (write a file, create an instrument). A file that
    // names one is someone else's input, so its value is ignored, whether
    // the file is a session restored into nodes or a fragment read below a
    // prefix, and the name stays off the node's list (no later save names
    // it either).
    const QByteArray v = bytesOf(text("/etc/passwd")).toBase64();
    const QByteArray size = QByteArray::number(bytesOf(text("/etc/passwd")).size());
    const QByteArray states = "<state name=\"Label\" type=\"" + QByteArray::number(text("")._type) +
                              "\" size=\"" + size + "\"><![CDATA[" + v + "]]></state>"
                              "<state name=\"Write\" type=\"" + QByteArray::number(text("")._type) +
                              "\" size=\"" + size + "\"><![CDATA[" + v + "]]></state>";
    enum class Way { Session, Fragment };
    for (const Way way : {Way::Session, Way::Fragment}) {
        SCOPED_TRACE(way == Way::Session ? "session" : "fragment");
        qel::refptr<StateMap> target = freshMap();
        StateNode node(nullptr, "Client", target.get(), false);
        auto label = node.addState("Label", text(""), StateNode::Observe | StateNode::Listed);
        auto write = node.addState("Write", text(""), StateNode::Observe);
        if (way == Way::Session) {
            auto reader = load(target.get(), "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">" +
                                                 states + "</subset></StateXML>");
            StateDeSerializer::LoadScope scope(reader.get());
            EXPECT_TRUE(node.deserialize(false, nullptr));
        } else {
            QDomDocument dom;
            ASSERT_TRUE(dom.setContent("<node name=\"Client\">" + states + "</node>"));
            EXPECT_TRUE(StateDeSerializer::readNode(target.get(), dom.documentElement(), "/Client/", "", ""));
        }
        EXPECT_EQ(label->state(), text("/etc/passwd"));
        EXPECT_EQ(write->state(), text(""));
        EXPECT_FALSE(ChildListTranslator::namesOf(node.childrenProperty()->state()).contains("Write"));
    }
}

TEST_F(StateXmlTest, NestingIsBoundedBeforeTheDocumentIsParsed)
{
    struct Case
    {
        int depth;
        bool taken;
    };
    for (const Case c : {Case{StateDeSerializer::kMaxDepth, true}, Case{StateDeSerializer::kMaxDepth + 1, false},
                         Case{30000, false}}) {
        SCOPED_TRACE(c.depth);
        // The root counts as the first level.
        QByteArray xml = "<StateXML rev=\"1.4.1.0\">";
        for (int level = 1; level < c.depth; ++level)
            xml += "<node name=\"n\">";
        for (int level = 1; level < c.depth; ++level)
            xml += "</node>";
        xml += "</StateXML>";
        QDomDocument document;
        QString error;
        EXPECT_EQ(StateDeSerializer::parseDocument(xml, &document, &error), c.taken) << error.toStdString();
        qel::refptr<StateMap> target = freshMap();
        auto reader = load(target.get(), xml, StateDeSerializer::CheckVersion);
        // Ends the registration of a reader that took its file.
        StateDeSerializer::LoadScope scope(reader.get());
        EXPECT_EQ(reader->document().documentElement().isNull(), !c.taken);
        if (!c.taken) {
            EXPECT_EQ(reader->errorString(), "elements nested deeper than 256 levels");
            EXPECT_FALSE(reader->isRegistered());
        }
    }
}

// A fragment (an instrument's DSP values, kept as text in a song) is held
// to the bounds of a state file before it is parsed: the parsers would
// compare each of an element's attributes with every other.
TEST_F(StateXmlTest, AFragmentBeyondTheBoundsIsRefusedBeforeItIsParsed)
{
    const auto attributes = [](int count) {
        // The name and `count` more.
        QByteArray xml = "<node name=\"DSP\"";
        for (int i = 0; i < count; ++i)
            xml += " a" + QByteArray::number(i) + "=\"\"";
        return xml + "/>";
    };
    QDomDocument document;
    QString error;
    EXPECT_TRUE(StateDeSerializer::parseDocument(attributes(63), &document, &error)) << error.toStdString();
    EXPECT_FALSE(StateDeSerializer::parseDocument(attributes(64), &document, &error));
    EXPECT_EQ(error, "an element of more than 64 attributes");
    EXPECT_FALSE(StateDeSerializer::parseDocument("<node name=\"" + QByteArray(1025, 'n') + "\"/>", &document, &error));
    EXPECT_EQ(error, "an attribute value longer than 1024 bytes");
}

TEST_F(StateXmlTest, FragmentsAndSingleStates)
{
    // readNode lists every child element (other tags and nameless ones too)
    // without types, and reads states below the prefix.
    QDomDocument dom;
    ASSERT_TRUE(dom.setContent(QByteArray("<node name=\"DSP\">"
                                          "<state name=\"Gain\" type=\"13\" size=\"8\"><![CDATA[") +
                               bytesOf(gain(0.9)).toBase64() +
                               "]]></state><node name=\"Env\" type=\"X\"/><other/><extra name=\"E\"/></node>"));
    qel::refptr<Property> dspGain(map->property("/Inst/DSP/Gain"));
    qel::refptr<Property> list(map->property("/Inst/DSP/children"));
    ASSERT_TRUE(StateDeSerializer::readNode(map.get(), dom.documentElement(), "/Inst/DSP/", "", ""));
    EXPECT_DOUBLE_EQ(gainOf(dspGain.get()), 0.9);
    EXPECT_EQ(ChildListTranslator::namesOf(list->state()), (QStringList{"Gain", "Env", "", "E"}));
    EXPECT_EQ(list->state(), childList({{"Gain", nullptr}, {"Env", nullptr}, {"", nullptr}, {"E", nullptr}}));
    qel::refptr<Property> notAList(map->property("/Taken/children"));
    notAList->setState(gain(1.0), true);
    EXPECT_FALSE(StateDeSerializer::readNode(map.get(), dom.documentElement(), "/Taken/", "", ""));

    // readState needs name, type and size.
    qel::refptr<Property> volume(map->property("/Inst/Volume"));
    auto readOne = [this](const QByteArray& element) {
        QXmlStreamReader reader(element);
        reader.readNextStartElement();
        return StateDeSerializer::readState(map.get(), reader, "/Inst/");
    };
    const QByteArray v = bytesOf(gain(0.7)).toBase64();
    EXPECT_FALSE(readOne("<state name=\"Volume\" type=\"13\"><![CDATA[" + v + "]]></state>"));
    EXPECT_FALSE(readOne("<state type=\"13\" size=\"8\"><![CDATA[" + v + "]]></state>"));
    EXPECT_EQ(volume->state()._type, StateType::Empty);
    EXPECT_TRUE(readOne("<state name=\"Volume\" type=\"13\" size=\"8\"><![CDATA[" + v + "]]></state>"));
    EXPECT_DOUBLE_EQ(gainOf(volume.get()), 0.7);

    // restorePath with the prefix "/" walks Client, Conductor, Signature.
    QDomDocument session;
    ASSERT_TRUE(session.setContent(QByteArray("<StateXML><subset name=\"Client\"><node name=\"Conductor\">"
                                              "<state name=\"Signature\" type=\"13\" size=\"8\">") +
                                   v + "</state></node></subset></StateXML>"));
    qel::refptr<Property> signature(map->property("/Client/Conductor/Signature"));
    EXPECT_TRUE(StateDeSerializer::restorePath(map.get(), session, "/", "/Client/Conductor/Signature", "", ""));
    EXPECT_DOUBLE_EQ(gainOf(signature.get()), 0.7);
    EXPECT_FALSE(StateDeSerializer::restorePath(map.get(), session, "/", "/Client/Conductor/Tempo", "", ""));
    EXPECT_EQ(StateDeSerializer::countNodes(session.documentElement()), 1);
    EXPECT_EQ(StateDeSerializer::countNodes(dom.documentElement()), 1);
    EXPECT_TRUE(StateDeSerializer::findElement(session.documentElement(), "/Client/").isElement());
    EXPECT_TRUE(StateDeSerializer::findElement(session.documentElement(), "Client/Conductor/").isElement());
    EXPECT_TRUE(StateDeSerializer::findElement(session.documentElement(), "/Nothing/").isNull());
}

TEST_F(StateXmlTest, InitialStateSnapshotThroughADocument)
{
    SessionTree tree(map.get());
    Channel* a = tree.addChannel("A");
    a->gainState->setState(gain(0.3), true);
    QString snapshot;
    ASSERT_TRUE(StateSerializer(map.get()).writeDocument(&snapshot, "/Client/"));
    a->gainState->setState(gain(0.8), true);
    tree.addChannel("B");

    QDomDocument dom;
    ASSERT_TRUE(dom.setContent(snapshot));
    qel::refptr<StateDeSerializer> reader(new StateDeSerializer(&dom, map.get(), "/Client", false));
    {
        StateDeSerializer::LoadScope scope(reader.get());
        EXPECT_TRUE(reader->isRegistered());
        EXPECT_TRUE(reader->restoreNode(&tree.client, true, nullptr));
    }
    EXPECT_DOUBLE_EQ(gainOf(a->gainState.get()), 0.3);
    EXPECT_EQ(tree.factory->channel("B"), nullptr) << "merge off drops what the snapshot did not have";
}

// ------------------------------------------------------------------ bad input

TEST_F(StateXmlTest, BadStatesAreSkippedAndTheLoadGoesOn)
{
    const QByteArray good = bytesOf(gain(0.9)).toBase64();
    const QByteArray flagOff = twoStateBytes(false, false, "Off", "On").toBase64();
    struct Case { const char* why; QByteArray element; };
    const Case cases[] = {
        {"Base64 shorter than size", "<state name=\"Flag\" type=\"1\" size=\"145\"><![CDATA[" + flagOff + "]]></state>"},
        {"Base64 longer than size", "<state name=\"Flag\" type=\"1\" size=\"4\"><![CDATA[" + flagOff + "]]></state>"},
        {"missing type", "<state name=\"Flag\" size=\"144\"><![CDATA[" + flagOff + "]]></state>"},
        {"missing size", "<state name=\"Flag\" type=\"1\"><![CDATA[" + flagOff + "]]></state>"},
        {"type -1", "<state name=\"Flag\" type=\"-1\" size=\"144\"><![CDATA[" + flagOff + "]]></state>"},
        {"type not a number", "<state name=\"Flag\" type=\"1x\" size=\"144\"><![CDATA[" + flagOff + "]]></state>"},
        {"not Base64", "<state name=\"Flag\" type=\"1\" size=\"3\"><![CDATA[@@@@]]></state>"},
        {"two-state of 4 bytes", "<state name=\"Flag\" type=\"1\" size=\"4\"><![CDATA[AAAAAA==]]></state>"},
        {"type change", "<state name=\"Flag\" type=\"13\" size=\"8\"><![CDATA[" + good + "]]></state>"},
        {"a modification type", "<state name=\"Flag\" type=\"1013\" size=\"6\"><![CDATA[AAAAAAEB]]></state>"},
        {"an internal type", "<state name=\"Flag\" type=\"-10\" size=\"8\"><![CDATA[" + good + "]]></state>"},
        {"child list running past its end",
         "<state name=\"Flag\" type=\"5\" size=\"12\"><![CDATA[" +
             QByteArray("\x01\x00\x00\x00\x40\x00\x00\x00" "abcd", 12).toBase64() + "]]></state>"},
        {"a name with a slash", "<state name=\"../Flag\" type=\"1\" size=\"144\"><![CDATA[" + flagOff + "]]></state>"},
        {"no name", "<state type=\"1\" size=\"144\"><![CDATA[" + flagOff + "]]></state>"},
    };
    for (const Case& c : cases) {
        auto target = freshMap();
        StateNode client(nullptr, "Client", target.get(), false);
        auto flagState = client.addState("Flag", flag(true), StateNode::Listed);
        auto after = client.addState("After", gain(0.1), StateNode::Listed);
        const State before = flagState->state();
        const QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">" + c.element +
                               "<state name=\"After\" type=\"13\" size=\"8\"><![CDATA[" + good +
                               "]]></state></subset></StateXML>";
        MessageCapture warnings;
        auto reader = load(target.get(), xml);
        StateDeSerializer::LoadScope scope(reader.get());
        EXPECT_TRUE(client.deserialize(true, nullptr)) << c.why;
        EXPECT_EQ(flagState->state(), before) << c.why;
        EXPECT_EQ(bytesOf(flagState->state()), twoStateBytes(true, false, "Off", "On")) << c.why;
        EXPECT_DOUBLE_EQ(gainOf(after.get()), 0.9) << c.why << ": the load goes on";
        EXPECT_FALSE(target->hasProperty("/Flag")) << c.why;
        EXPECT_EQ(ChildListTranslator::namesOf(client.childrenProperty()->state()).size(), 3) << c.why;
    }
}

// A name or a path from a file is as long as its bounds allow, and a
// message of the reader's may quote the file: a warning carries the start of
// each, and how much was cut.
TEST_F(StateXmlTest, AWarningCarriesAPieceOfTheFileCutWithHowMuchWasCut)
{
    const QByteArray name(1000, 'n');
    const QByteArray flagOff = twoStateBytes(false, false, "Off", "On").toBase64();
    const QByteArray elements[] = {
        "<node name=\"" + name + "\" type=\"" + QByteArray(1000, 't') + "\"/>",
        "<state name=\"../" + name + "\" type=\"1\" size=\"144\"><![CDATA[" + flagOff + "]]></state>",
        "<state name=\"" + name + "\" type=\"1x\" size=\"144\"><![CDATA[" + flagOff + "]]></state>",
        "<state name=\"" + name + "\" type=\"1\" size=\"145\"><![CDATA[" + flagOff + "]]></state>",
    };
    for (const QByteArray& element : elements) {
        SCOPED_TRACE(element.left(40).toStdString());
        auto target = freshMap();
        StateNode client(nullptr, "Client", target.get(), false);
        const QByteArray xml =
            "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">" + element + "</subset></StateXML>";
        MessageCapture warnings;
        auto reader = load(target.get(), xml);
        StateDeSerializer::LoadScope scope(reader.get());
        EXPECT_TRUE(client.deserialize(true, nullptr));
        scope.finish();
        const QRegularExpression cut("\\.\\.\\. \\(\\d+ more (characters|bytes)\\)");
        EXPECT_FALSE(warnings.warnings().filter(cut).isEmpty()) << warnings.warnings().join("\n").toStdString();
        for (const QString& warning : warnings.warnings())
            EXPECT_LT(warning.size(), 700) << warning.toStdString();
    }
    // The reader's own message names an entity the file did not declare.
    MessageCapture warnings;
    auto reader = load(map.get(), "<!DOCTYPE a><a>&" + QByteArray(3000, 'e') + ";</a>");
    EXPECT_FALSE(reader->hasDocument());
    EXPECT_TRUE(reader->errorString().contains(QRegularExpression(" more (characters|bytes)\\)"))) << reader->errorString().toStdString();
    EXPECT_LT(reader->errorString().size(), 300);
    for (const QString& warning : warnings.warnings())
        EXPECT_LT(warning.size(), 700) << warning.toStdString();
}

TEST_F(StateXmlTest, TypeAndSizeAreReadAsDecimalNumbers)
{
    // Written plain by this program; a hand-edited file may space or sign
    // them. Anything that is not one decimal number refuses the state.
    const QByteArray flagOn = twoStateBytes(true, false, "Off", "On").toBase64();
    struct Case { QByteArray type; QByteArray size; bool read; };
    const Case cases[] = {
        {"1", "144", true},        {" 1", "144", true},      {"1 ", " 144 ", true}, {"+1", "+144", true},
        {"01", "0144", true},      {"1", "00000000144", true}, {"1x", "144", false}, {"1", "14 4", false},
        {"", "144", false},        {"1", "", false},         {"0x1", "144", false}, {"1", "1e2", false},
        {"1", "99999999999", false}, {"-", "144", false},    {"1", "+-144", false}, {"\xd9\xa1", "144", false},
    };
    for (const Case& c : cases) {
        const QByteArray element = "<state name=\"Flag\" type=\"" + c.type + "\" size=\"" + c.size +
                                   "\"><![CDATA[" + flagOn + "]]></state>";
        for (const bool throughNode : {false, true}) {
            SCOPED_TRACE(element.constData());
            auto target = freshMap();
            StateNode client(nullptr, "Client", target.get(), false);
            MessageCapture warnings;
            auto reader = load(target.get(), "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\">" +
                                                 element + "</subset></StateXML>");
            StateDeSerializer::LoadScope scope(reader.get());
            // Created while the file is loaded (the value comes from the file),
            // or held without a value and restored with its node.
            qel::refptr<Property> flagState;
            if (throughNode) {
                flagState = target->property("/Client/Flag");
                EXPECT_TRUE(client.deserialize(false, nullptr));
            } else {
                flagState = client.addState("Flag", flag(false), StateNode::Listed);
            }
            auto* translator = qobject_cast<TwoStateTranslator*>(flagState->translator());
            EXPECT_EQ(translator && translator->state(), c.read)
                << (throughNode ? "restored with its node" : "created while loading");
        }
    }
}

TEST_F(StateXmlTest, ApplyStateChecksBeforeStoring)
{
    qel::refptr<Property> p(map->property("/X/Flag"));
    const QString flagOff = QString::fromLatin1(twoStateBytes(false, false, "", "").toBase64());
    EXPECT_TRUE(StateDeSerializer::applyState(map.get(), "/X/Flag", 1, 144, flagOff, "", ""));
    EXPECT_EQ(p->state()._type, StateType::TwoState);
    EXPECT_FALSE(StateDeSerializer::applyState(map.get(), "/X/Flag", 13, 8,
                                               QString::fromLatin1(bytesOf(gain(1)).toBase64()), "", ""));
    EXPECT_TRUE(StateDeSerializer::applyState(map.get(), "/X/Flag", 1, 144, " " + flagOff.left(10) + "\n" +
                                                                                  flagOff.mid(10) + "\n", "", ""))
        << "white space around and inside the Base64 text is allowed";

    qel::refptr<Property> list(map->property("/X/children"));
    const QByteArray pastEnd("\x01\x00\x00\x00\x40\x00\x00\x00" "abcd", 12);
    EXPECT_FALSE(StateDeSerializer::applyState(map.get(), "/X/children", 5, 12,
                                               QString::fromLatin1(pastEnd.toBase64()), "", ""));
    EXPECT_TRUE(list->state().isEmpty()) << "a child list whose name runs past its end";
}

TEST_F(StateXmlTest, PayloadsAreTakenExactlyAsTheGeneralDecoderTakesThem)
{
    // Plain Base64 has a fast path of its own; every text, plain or not,
    // gives what QByteArray's decoder gives, or is refused where it refuses.
    const struct
    {
        const char* text;
        int size;
    } cases[] = {{"AQIDBA==", 4}, {"AQIDBAU=", 5}, {"AQIDBAUG", 6}, {"AQIDBB==", 4}, {"AQIDBA==", 5},
                 {"AQIDBA=", 4},  {"AQID=A==", 4}, {"AQIDBA-_", 6}, {"AQ==AQ==", 2}, {"A===", 0},
                 {"AQIDBA===", 4}, {"\xe9QIDBA==", 4}, {"", 0}, {"AQIDBA", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qel::refptr<StateMap> target = freshMap();
        qel::refptr<Property> raw(target->property("/X/Raw"));
        const QByteArray text = QByteArray(c.text);
        const QByteArray::FromBase64Result expected =
            QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        const bool taken = expected && expected.decoded.size() == c.size;
        EXPECT_EQ(StateDeSerializer::applyState(target.get(), "/X/Raw", StateType::ByteArray, c.size,
                                                QString::fromLatin1(text), "", ""),
                  taken);
        if (taken)
            EXPECT_EQ(bytesOf(raw->state()), expected.decoded);
        else
            EXPECT_TRUE(raw->state().isEmpty());
    }
}

TEST_F(StateXmlTest, EveryByteInEveryPlaceOfALongPayloadIsJudgedAsTheGeneralDecoderJudgesIt)
{
    // Long payloads are decoded many characters at a time: each byte value
    // in each place of one (whole blocks, a rest, padding) is taken or
    // refused exactly as QByteArray's decoder takes or refuses it.
    QByteArray bytes;
    for (int i = 0; i < 46; ++i)
        bytes += char(i * 37 + 11);
    const QByteArray plain = bytes.toBase64();
    ASSERT_TRUE(plain.endsWith("="));
    qel::refptr<Property> raw(map->property("/X/Raw"));
    int taken = 0;
    for (int place = 0; place < plain.size(); ++place) {
        for (int value = 0; value < 256; ++value) {
            QByteArray text = plain;
            text[place] = char(value);
            const QByteArray::FromBase64Result expected = QByteArray::fromBase64Encoding(
                text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
            const bool take = expected && expected.decoded.size() == bytes.size();
            raw->setState(State(), true);
            ASSERT_EQ(StateDeSerializer::applyEncodedState(map.get(), "/X/Raw", StateType::ByteArray, bytes.size(),
                                                           text, "", ""),
                      take)
                << place << " " << value;
            if (take) {
                ++taken;
                ASSERT_EQ(bytesOf(raw->state()), expected.decoded) << place << " " << value;
            }
        }
    }
    // Each place takes the 64 characters of the alphabet, the padding some.
    EXPECT_GE(taken, 64 * (plain.size() - 2));
}

// ------------------------------------------------------------------ ending a load

TEST_F(StateXmlTest, LoadScopeEndsTheLoadOnEveryWayOut)
{
    StateNode client(nullptr, "Client", map.get(), false);
    HearingNode gui(&client, "Gui", map.get(), &log);
    auto flagState = gui.addState("Flag", flag(false), StateNode::Observe | StateNode::Listed);
    const QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\"><node name=\"Gui\" "
                           "type=\"Node\"><state name=\"Flag\" type=\"1\" size=\"144\"><![CDATA[" +
                           twoStateBytes(true, false, "Off", "On").toBase64() +
                           "]]></state></node></subset></StateXML>";
    try {
        auto reader = load(map.get(), xml);
        StateDeSerializer::LoadScope scope(reader.get());
        client.deserialize(true, nullptr);
        EXPECT_TRUE(log.empty()) << "silent while loading";
        throw std::runtime_error("the loader gave up");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(map->hasDeserializer());
    EXPECT_EQ(std::count(log.begin(), log.end(), "/Client/Gui/Flag"), 1) << "refreshed once";
    log.clear();
    qobject_cast<TwoStateTranslator*>(flagState->translator())->setState(false);
    EXPECT_EQ(log, (std::vector<std::string>{"/Client/Gui/Flag"})) << "observers hear changes again";

    // A scope whose reader is no longer the registered one leaves the newer
    // registration alone.
    auto first = load(map.get(), xml);
    auto second = load(map.get(), xml);
    {
        StateDeSerializer::LoadScope scope(first.get());
    }
    EXPECT_EQ(map->deserializer(), second.get());
    {
        StateDeSerializer::LoadScope scope(second.get());
        scope.finish();
        EXPECT_FALSE(map->hasDeserializer());
    }
}

} // namespace
