// The patch browser on a content container of the test's own: the tree,
// its roles and order, the pick written into the state, rescans, and the
// order of a seeded mix of numbered and unnumbered patches.
#include "gui/BrowserController.h"
#include "gui/BrowserListModel.h"
#include "gui/BrowserOrder.h"

#include "Support/PropertyValues.h"

#include "ContainerBuilder.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/TempDir.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVariantList>

#include <random>

// Defined in BrowserOrderDebugCheck.cpp and declared by hand, so a change of signature must be
// made in both places. It stands outside the unnamed namespace, because inside it would name a
// different function, local to this file.
int sortSeededMixUnderLibraryChecks(unsigned seed, int count);

namespace {

// `inside` goes in after the dsp element. Both strings are filled in by one arg call, so a "%2"
// within a name would not be replaced in turn.
QByteArray patchFile(const QString& name, const QString& inside = QString())
{
    return QString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<instrument name=\"%1\">"
                   "<dsp type=\"TestEffect\"/>%2</instrument>\n")
        .arg(name, inside)
        .toUtf8();
}

// The series and its sortIndex together become the patch's group: "Core" with 3 is read back as
// "03-Core", with 12 as "12-Core". The number orders patches within that group.
QString numbered(int number, const QString& series, int sortIndex)
{
    return QString("<attribute name=\"PatchNumber\">%1</attribute><vfs name=\"%2\" sortIndex=\"%3\" url=\"\"/>")
        .arg(number)
        .arg(series)
        .arg(sortIndex);
}

// A place in the tree as a list of child indexes from the root down: {0, 1, 0} is the first
// category, its second sub-category, the first patch in it. An empty list is the root itself.
QVariant path(std::initializer_list<int> indexes)
{
    QVariantList list;
    for (int i : indexes)
        list << i;
    return list;
}

const char* const kGrand = "vfs:/Instrument/Patches/01 Keys/Piano/Grand.xml";
const char* const kUpright = "vfs:/Instrument/Patches/01 Keys/Piano/Upright.xml";

class BrowserTest : public ::testing::Test
{
protected:
    BrowserTest()
    {
        // Only collected here; mount() writes the container. The folders under a root are
        // category, sub-category and patch. The image named like the category without its prefix
        // is its icon, and the empty file fc_3A7BD5 gives its colour by name alone. Broken.xml is
        // cut off in the middle of a tag, and Notes.txt is no patch file.
        m_files.add("Instrument/Patches/01 Keys/Keys.png", "png")
            .add("Instrument/Patches/01 Keys/fc_3A7BD5", "")
            .add("Instrument/Patches/01 Keys/Piano/Grand.xml", patchFile("Grand", numbered(2, "Core", 3)))
            .add("Instrument/Patches/01 Keys/Piano/Upright.xml", patchFile("Upright"))
            .add("Instrument/Patches/01 Keys/Piano/Broken.xml", "<instrument name=\"Broken\"><dsp")
            .add("Instrument/Patches/01 Keys/Piano/Notes.txt", "not a patch")
            .add("Instrument/Patches/01 Keys/Organ/Drawbar.xml", patchFile("Drawbar", numbered(1, "Core", 12)))
            .add("Instrument/Patches/01 Keys/Organ/Church.xml", patchFile("Church", numbered(1, "Core", 3)))
            .add("Instrument/Patches/02 Lead.Synth/Lead.png", "png")
            .add("Instrument/Patches/02 Lead.Synth/Saw/Saw.xml", patchFile("Saw Lead", "<vfs name=\"X\" sortIndex=\"a\"/>"))
            .add("Effects/Patches/Dynamics/Comp/Basic.xml", patchFile("Basic"));
    }

    // To be called before make(): the tests read the tree straight after making a browser, without
    // a scan of their own, so the content has to be in place by then.
    void mount()
    {
        const QString container = m_dir.filePath(QStringLiteral("content.vfsb"));
        ASSERT_TRUE(m_files.write(container));
        ASSERT_TRUE(m_vfs->addContainer(container));
    }
    BrowserController* make(const char* name, const char* root)
    {
        // The list holds a reference, so the returned plain pointer stays good until the fixture
        // is destroyed.
        m_browsers.push_back(new BrowserController(&m_gui, name, m_map.get(), m_vfs.get(), root));
        return m_browsers.back().get();
    }
    // A path without a node is recorded as a failure and answered with an empty node, so the test
    // can go on to its other checks without following a null pointer.
    const BrowserNode& node(BrowserController* b, std::initializer_list<int> indexes)
    {
        const BrowserNode* n = b->model()->nodeAt(path(indexes));
        EXPECT_NE(n, nullptr);
        // Static, because the method returns a reference that has to outlive the call.
        static const BrowserNode none;
        return n ? *n : none;
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // browsers are released before the state nodes, the map and the file system they were given
    // pointers to.
    varnel::test::TempDir m_dir;
    vfstest::ContainerBuilder m_files;
    qel::refptr<TranslatorFactory> m_translators{new TranslatorFactory};
    qel::refptr<StateMap> m_map{new StateMap(m_translators.get())};
    StateNode m_client{nullptr, "Client", m_map.get(), false};
    // The two nodes give the browsers their place in the state, so one made with the name
    // "Browser" has its selection at /Client/GUI/Browser/SelectedPatch.
    StateNode m_gui{&m_client, "GUI", m_map.get(), true};
    qel::refptr<qelVfs> m_vfs{new qelVfs};
    qelVfsFileEngineHandler m_access{m_vfs.get()};
    std::vector<qel::refptr<BrowserController>> m_browsers;
};

TEST_F(BrowserTest, TreeRolesAndOrderOfTheKeysFolder)
{
    mount();
    BrowserController* browser = make("Browser", "vfs:/Instrument/Patches/");
    BrowserModel* model = browser->model();

    EXPECT_EQ(model->count(QVariant()).toInt(), 2) << "a non-list counts the categories";
    EXPECT_EQ(model->item(path({0}), "name").toString(), "Keys") << "the two-digit prefix is not shown";
    // Taken from the file name fc_3A7BD5, with "#" in place of the prefix.
    EXPECT_EQ(model->item(path({0}), "color").toString(), "#3A7BD5");
    EXPECT_EQ(model->item(path({0}), "icon").toString(), "vfs://Instrument/Patches/01 Keys/Keys.png");
    EXPECT_EQ(model->item(path({0}), "source").toString(), "");
    EXPECT_EQ(model->count(path({0})).toInt(), 2);

    // Sub-categories keep the listing order of their folder (Organ, Piano):
    // neither is numbered, so they go by name.
    EXPECT_EQ(model->item(path({0, 0}), "name").toString(), "Organ");
    EXPECT_EQ(model->item(path({0, 1}), "name").toString(), "Piano");
    // A sub-category does not take on its category's colour, though the patches below it do: Grand
    // shows #3A7BD5 again.
    EXPECT_EQ(model->item(path({0, 1}), "color").toString(), "#FF0000");

    // Numbered first by group then number: 03-Core 1 (Church), 12-Core 1
    // (Drawbar); in Piano numbered Grand before unnumbered Upright; the
    // broken file and the text file are left out.
    EXPECT_EQ(node(browser, {0, 0, 0}).group, "03-Core");
    EXPECT_EQ(model->item(path({0, 0, 0}), "name").toString(), "Church");
    EXPECT_EQ(node(browser, {0, 0, 1}).group, "12-Core");
    // Two of the four files in the Piano folder remain. Fatal, since the checks below look at both
    // by index.
    ASSERT_EQ(model->count(path({0, 1})).toInt(), 2);
    EXPECT_EQ(model->item(path({0, 1, 0}), "name").toString(), "Grand");
    EXPECT_EQ(node(browser, {0, 1, 0}).patchNumber, 2);
    EXPECT_EQ(model->item(path({0, 1, 0}), "source").toString(), kGrand);
    EXPECT_EQ(model->item(path({0, 1, 0}), "color").toString(), "#3A7BD5");
    EXPECT_EQ(model->item(path({0, 1, 0}), "icon").toString(), "vfs://Instrument/Patches/01 Keys/Keys.png");
    EXPECT_EQ(model->item(path({0, 1, 1}), "name").toString(), "Upright");
    // -1 is the mark for a patch without a number.
    EXPECT_EQ(node(browser, {0, 1, 1}).patchNumber, -1);
    EXPECT_EQ(node(browser, {0, 1, 1}).group, "Patches") << "an unnumbered patch keeps the root folder's name";

    // A category folder with a "." stores its icon under the name up to the
    // dot: the category shows none, its patches still carry it; a sortIndex
    // that is no number leaves the group alone.
    EXPECT_EQ(model->item(path({1}), "icon").toString(), "");
    EXPECT_EQ(model->item(path({1, 0, 0}), "icon").toString(), "vfs://Instrument/Patches/02 Lead.Synth/Lead.png");
    // The name comes from the instrument element, not from the file, which is called Saw.xml.
    EXPECT_EQ(model->item(path({1, 0, 0}), "name").toString(), "Saw Lead");
    EXPECT_EQ(node(browser, {1, 0, 0}).group, "Patches");
    EXPECT_EQ(browser->categoryIcons().value("02 Lead"), "vfs://Instrument/Patches/02 Lead.Synth/Lead.png");

    // Paths past the end.
    EXPECT_FALSE(model->item(path({0, 1, 2}), "isValid").toBool());
    EXPECT_TRUE(model->item(path({0, 1, 1}), "isValid").toBool());
    EXPECT_TRUE(model->item(path({}), "isValid").toBool()) << "the empty path is the root";
    EXPECT_FALSE(model->item(path({0, -1}), "isValid").toBool());
    // A list that leads nowhere counts 0, unlike a value that is no list, which counts as the
    // root.
    EXPECT_EQ(model->count(path({0, 1, 2})).toInt(), 0);
    EXPECT_FALSE(model->item(path({0}), "unknownRole").isValid());
    // item() does not share count()'s leniency: a value that is no list gives an invalid result
    // here.
    EXPECT_FALSE(model->item(QVariant(3), "name").isValid());

    // File paths name the tree's own folders.
    EXPECT_FALSE(model->modelPathFromFilePath(kGrand).isValid());
    // The last part may be the file name with its extension or the name shown; a further part
    // below a patch fails.
    EXPECT_EQ(model->modelPathFromFilePath("01 Keys/Piano/Grand.xml"), path({0, 1, 0}));
    EXPECT_EQ(model->modelPathFromFilePath("01 Keys/Piano/Upright"), path({0, 1, 1})) << "by display name";
    EXPECT_FALSE(model->modelPathFromFilePath("01 Keys/Piano/Grand.xml/x").isValid());
}

TEST_F(BrowserTest, PickWritesTheSelectedPatchStateAndResetClearsIt)
{
    mount();
    BrowserController* browser = make("Browser", "vfs:/Instrument/Patches/");
    // The browser has already created this property; the test only looks it up.
    qel::refptr<Property> selected = m_map->property("/Client/GUI/Browser/SelectedPatch");
    ASSERT_TRUE(selected);
    EXPECT_EQ(controllers::text(selected.get()), "");

    QSignalSpy instrument(browser->model(), &BrowserModel::instrumentChanged);
    // Emitting the model's signal stands in for a pick on the screen. The selected patch's source
    // then shows up in the state and in instrumentChanged.
    emit browser->model()->selectionChanged(path({0, 1, 1}));
    EXPECT_EQ(controllers::text(selected.get()), kUpright);
    ASSERT_EQ(instrument.count(), 1);
    EXPECT_EQ(instrument.at(0).at(0).toString(), kUpright);

    // The first category has only two sub-categories, so index 5 names no node; the string after
    // it is no index path at all.
    emit browser->model()->selectionChanged(path({0, 5}));
    emit browser->model()->selectionChanged(QVariant("01 Keys"));
    EXPECT_EQ(instrument.count(), 1) << "no node, no pick";

    browser->reset();
    EXPECT_EQ(controllers::text(selected.get()), "");
}

TEST_F(BrowserTest, EffectBrowserHasNoColours)
{
    mount();
    BrowserController* fx = make("FxBrowser", "vfs:/Effects/Patches/");
    // Each browser keeps its selection under its own name, so the effect browser and the patch
    // browser do not overwrite each other.
    EXPECT_TRUE(m_map->hasProperty("/Client/GUI/FxBrowser/SelectedPatch"));
    EXPECT_EQ(fx->model()->item(path({0, 0, 0}), "name").toString(), "Basic");
    // The Dynamics folder has no fc_ file, so its patch has an empty colour; the sub-category
    // still answers its fixed #FF0000.
    EXPECT_EQ(fx->model()->item(path({0, 0, 0}), "color").toString(), "");
    EXPECT_EQ(fx->model()->item(path({0, 0}), "color").toString(), "#FF0000");
}

TEST_F(BrowserTest, RescanRebuildsWithoutDuplicatesAndAnnouncesTheReset)
{
    mount();
    BrowserController* browser = make("Browser", "vfs:/Instrument/Patches/");
    // Attached after the browser is made, so only the three rescans below are counted, not the
    // first fill.
    QSignalSpy reset(browser->model(), &BrowserModel::modelReset);
    // Counts from before the rescans: a scan that added to the old tree would turn these 2
    // categories into 4, 6 and then 8.
    const int categories = browser->model()->count(QVariant()).toInt();
    const int pianos = browser->model()->count(path({0, 1})).toInt();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(browser->scan(browser->rootFolder()));
    EXPECT_EQ(browser->model()->count(QVariant()).toInt(), categories);
    EXPECT_EQ(browser->model()->count(path({0, 1})).toInt(), pianos);
    EXPECT_EQ(reset.count(), 3);
}

/// A role of every row of `list`, in order.
QStringList column(const BrowserListModel& list, BrowserListModel::Role role)
{
    QStringList values;
    for (int row = 0; row < list.rowCount(); ++row)
        values << list.data(list.index(row), role).toString();
    return values;
}

// The screens list one level of the tree at a time (or every patch below a
// node, for the effect library), as rows with roles, in the tree's order.
TEST_F(BrowserTest, AListModelShowsOneLevelOrEveryPatchBelowANode)
{
    mount();
    BrowserController* browser = make("Browser", "vfs:/Instrument/Patches/");
    BrowserListModel list;
    QSignalSpy counted(&list, &BrowserListModel::countChanged);
    // No path has been set yet, which means the root. The rows arrive as one change of count, not
    // one for each row.
    list.setBrowser(browser->model());
    ASSERT_EQ(list.count(), 2) << "the root's children: the categories";
    EXPECT_EQ(counted.count(), 1);
    // Only the number prefix is dropped; the "." stays in the name shown, although the icon's key
    // is cut there.
    EXPECT_EQ(column(list, BrowserListModel::NameRole), QStringList({"Keys", "Lead.Synth"}));
    EXPECT_EQ(column(list, BrowserListModel::ColorRole).at(0), "#3A7BD5");
    EXPECT_EQ(column(list, BrowserListModel::IconRole).at(0), "vfs://Instrument/Patches/01 Keys/Keys.png");
    EXPECT_EQ(list.data(list.index(0), BrowserListModel::ChildCountRole).toInt(), 2);
    // PathRole gives the path from the root, not the row, so it can be handed straight back to
    // setPath to go a level down.
    EXPECT_EQ(list.data(list.index(1), BrowserListModel::PathRole), path({1}));
    EXPECT_TRUE(list.roleNames().values().contains("childCount"));

    list.setPath(path({0, 1}));
    EXPECT_EQ(column(list, BrowserListModel::NameRole), QStringList({"Grand", "Upright"}));
    EXPECT_EQ(column(list, BrowserListModel::SourceRole), QStringList({kGrand, kUpright}));
    EXPECT_EQ(list.data(list.index(1), BrowserListModel::PathRole), path({0, 1, 1}));
    EXPECT_EQ(list.indexOfSource(kUpright), 1);
    // -1 is the answer for a source that is not among the rows listed now.
    EXPECT_EQ(list.indexOfSource("elsewhere.xml"), -1);

    // Every patch below the keys, group by group.
    list.setPath(path({0}));
    // Without this the rows would be Organ and Piano; with it the levels between are skipped, and
    // the patches follow in tree order.
    list.setPatchesOnly(true);
    EXPECT_EQ(column(list, BrowserListModel::NameRole), QStringList({"Church", "Drawbar", "Grand", "Upright"}));
    // A flattened row still knows its true place: row 2 is the first patch in the second
    // sub-category.
    EXPECT_EQ(list.data(list.index(2), BrowserListModel::PathRole), path({0, 1, 0}));

    // A path that names nothing lists nothing.
    list.setPatchesOnly(false);
    list.setPath(path({0, 7}));
    EXPECT_EQ(list.count(), 0);

    // A rescan rereads the rows once each; the view hears one reset.
    list.setPath(path({0, 1}));
    // Made after setPath, so that the reset caused by changing the path is not counted with the
    // rescan's.
    QSignalSpy reset(&list, &QAbstractItemModel::modelReset);
    EXPECT_TRUE(browser->scan(browser->rootFolder()));
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(column(list, BrowserListModel::NameRole), QStringList({"Grand", "Upright"}));

    // Another object than a browser's model lists nothing.
    list.setBrowser(&list);
    EXPECT_EQ(list.count(), 0);
}

TEST_F(BrowserTest, UnreadablePatchIsLeftOutWithOneDebugLine)
{
    // These files lie in the temporary folder on disk, so neither a mounted container nor a
    // browser is needed.
    BrowserModel::Patch patch;
    EXPECT_FALSE(BrowserController::readPatchFile(m_dir.filePath("missing.xml"), &patch));
    const QString broken = m_dir.writeFile("Cat/Sub/Broken.xml", "<instrument name=\"B\"><dsp");
    EXPECT_FALSE(BrowserController::readPatchFile(broken, &patch));
    // Category and sub-category are read from the two folders directly above the file, here Cat
    // and Sub; what lies further up does not matter.
    const QString good = m_dir.writeFile("Root/Cat/Sub/Good.xml", patchFile("Good", numbered(7, "Core", 3)));
    ASSERT_TRUE(BrowserController::readPatchFile(good, &patch));
    EXPECT_EQ(patch.name, "Good");
    EXPECT_EQ(patch.category, "Cat");
    EXPECT_EQ(patch.subCategory, "Sub");
    EXPECT_EQ(patch.group, "03-Core");
    EXPECT_EQ(patch.patchNumber, 7);
}

// -- Order --------------------------------------------------------------------------

struct Entry
{
    QString name;
    QString group;
    // -1 stands for no number, as in the tree's nodes.
    int patchNumber;
};

TEST(BrowserOrder, IsAStrictWeakOrderOverAMixOfNumberedAndUnnumberedPatches)
{
    // The seed is fixed and std::mt19937 gives the same sequence everywhere, so a failing pair
    // comes up again on each run.
    std::mt19937 random(20261214);
    std::vector<Entry> entries;
    const QString groups[] = {"", "03-Core", "12-Core", "Patches", "A"};
    for (int i = 0; i < 60; ++i) {
        // Gives -1 to 2, so about a quarter of the entries have no number. With only six names and
        // five groups, ties are frequent, and ties are where an order tends to break its rules.
        const int number = int(random() % 4) - 1;
        entries.push_back({QString("%1").arg(QChar('A' + int(random() % 6))), groups[random() % 5], number});
    }
    for (const Entry& a : entries) {
        // Nothing may come before itself.
        EXPECT_FALSE(browser::entryBefore(a, a));
        for (const Entry& b : entries) {
            const bool ab = browser::entryBefore(a, b);
            // Two entries may not each come before the other; the message prints both so that the
            // pair can be tried alone.
            ASSERT_FALSE(ab && browser::entryBefore(b, a))
                << a.name.toStdString() << "/" << a.group.toStdString() << "/" << a.patchNumber << " against "
                << b.name.toStdString() << "/" << b.group.toStdString() << "/" << b.patchNumber;
            // Every triple is tried, 60 * 60 * 60 = 216000 at most, and the inner comparisons
            // count only where a comes before b.
            for (const Entry& c : entries)
                if (ab && browser::entryBefore(b, c))
                    ASSERT_TRUE(browser::entryBefore(a, c)) << "transitive";
        }
    }
    // Numbered entries (a group and a number) come first, then by name.
    const Entry numberedEntry{"Z", "03-Core", 1};
    const Entry plain{"A", "03-Core", -1};
    // It has a number but no group, so it counts as unnumbered and goes by name: "A" before "B",
    // whatever the 4 says.
    const Entry noGroup{"B", "", 4};
    EXPECT_TRUE(browser::entryBefore(numberedEntry, plain));
    EXPECT_TRUE(browser::entryBefore(plain, noGroup));
    // Numbers compare as integers, so 2 comes before 10 even though "10" is smaller as text; the
    // name "B" does not matter here.
    EXPECT_TRUE(browser::entryBefore(Entry{"B", "03-Core", 2}, Entry{"A", "03-Core", 10}));
    // The group decides before the number: 9 in 03-Core precedes 1 in 12-Core.
    EXPECT_TRUE(browser::entryBefore(Entry{"B", "03-Core", 9}, Entry{"A", "12-Core", 1}));
}

TEST(BrowserOrder, SortsSeededMixesUnderTheLibrarysDebugChecks)
{
    // 200 entries are well past the short ranges that the library's std::sort handles by insertion
    // alone, so its partitioning runs under the checks too. The seed in the message is enough to
    // repeat a failing mix.
    for (unsigned seed = 1; seed <= 20; ++seed)
        EXPECT_EQ(sortSeededMixUnderLibraryChecks(seed, 200), 0) << "seed " << seed;
}

} // namespace
