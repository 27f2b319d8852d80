// The instrument requests: each request as one undo step with its title
// whose undo takes channel and instrument away together, the preview table,
// creating from and replacing with a previewed file, a channel file that
// names more than the channel holds, a file that does not load, and the
// names taken from paths.

#include "RequestsRig.h"

#include "ProgramConstants.h"

#include "Instruments/InstrumentFile.h"

#include "StateMap/State.h"
#include "TestSupport/FifoRescue.h"
#include "TestSupport/MessageCapture.h"

#include <QFile>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace instrumentManagerTest {

using controllerstest::effectPath;
using controllerstest::kBass;
using controllerstest::kGrand;
using controllerstest::kLoop;
using controllerstest::kUpright;
using controllerstest::RequestsRig;

/// A rig with one channel whose instrument the edited clip "Clip1" plays:
/// made from `file`, or a TestTone without a file.
struct EditedRig : RequestsRig
{
    explicit EditedRig(const QString& file = QString())
    {
        editedChannel = currentChannel();
        edited = file.isEmpty() ? addTone() : instruments->createInstrumentFromXml(file);
        RequestsRig::setText(slotPath(editedChannel, "Instrument", 1), edited);
        RequestsRig::setText("/Client/Arranger/Clips/Clip1/InstrumentId", edited);
        RequestsRig::setText("/Client/Arranger/EditClip", "Clip1");
        RequestsRig::setText("/Client/Arranger/SelectedClip", "Clip1");
        // A second channel, for the reorder.
        mixer->addChannel();
        undo.clear();
    }
    QString previewFile() { return text("/Client/Instruments/Preview/InstrumentXml"); }
    QStringList instrumentIds() const
    {
        QStringList ids;
        for (const auto& instrument : instruments->instruments())
            ids << QString::fromStdString(instrument->name());
        return ids;
    }

    QString editedChannel;
    QString edited;
};

struct RequestRow
{
    const char* name;
    /// The edited instrument's file ("" for a TestTone).
    QString editedFile;
    std::function<void(EditedRig&)> act;
    const char* title;
};

TEST(InstrumentManager, EachRequestIsOneUndoStepThatTakesItsChangesBack)
{
    auto write = [](const char* path, const QString& value) {
        return [path, value](EditedRig& rig) { rig.setText(path, value); };
    };
    const std::vector<RequestRow> rows{
        {"create from a path", "", write("/Client/Instruments/CreateInstrumentWithPath", kBass), "Create Bass"},
        {"create the default", "",
         [](EditedRig& rig) { rig.set("/Client/Instruments/CreateInstrument", true); }, "Create Grand Piano"},
        {"create from outside the library", "",
         write("/Client/Instruments/CreateInstrumentWithPath", effectPath("A")), "Create A"},
        {"replace an empty patch", "", write("/Client/GUI/Browser/SelectedPatch", kUpright),
         "Replace empty patch with Upright"},
        {"replace a patch", kGrand, write("/Client/GUI/Browser/SelectedPatch", kUpright),
         "Replace Grand Piano with Upright"},
        {"load a preview", kGrand, write("/Client/Instruments/LoadUnloadInstrumentPreview", kBass),
         "Load Preview Bass"},
        {"reorder the instruments", "",
         [](EditedRig& rig) { rig.manager->onReorderInstruments(0, 1); },
         "Reorder Instruments"},
    };
    for (const RequestRow& row : rows) {
        SCOPED_TRACE(row.name);
        EditedRig rig(row.editedFile);
        const QStringList channelsBefore = rig.visible();
        const QStringList instrumentsBefore = rig.instrumentIds();
        const QString editedFile = rig.text("/Client/Instruments/" + rig.edited.toStdString() + "/InstrumentXml");
        row.act(rig);
        ASSERT_EQ(rig.undo.count(), 1);
        EXPECT_EQ(rig.undo.text(0), row.title);
        EXPECT_FALSE(rig.on("/Client/Instruments/CreateInstrument"));
        EXPECT_EQ(rig.text("/Client/Instruments/CreateInstrumentWithPath"), "");
        EXPECT_EQ(rig.text("/Client/GUI/Browser/SelectedPatch"), "");
        EXPECT_TRUE(rig.visible() != channelsBefore || rig.instrumentIds() != instrumentsBefore
                    || rig.text("/Client/Instruments/" + rig.edited.toStdString() + "/InstrumentXml") != editedFile
                    || !rig.previewFile().isEmpty())
            << "the request changed something";
        rig.undo.undo();
        EXPECT_EQ(rig.visible(), channelsBefore);
        EXPECT_EQ(rig.channelNames().size(), channelsBefore.size() + 5) << "no channel node left behind";
        EXPECT_EQ(rig.instrumentIds(), instrumentsBefore);
        EXPECT_EQ(rig.text("/Client/Instruments/" + rig.edited.toStdString() + "/InstrumentXml"), editedFile);
    }
}

TEST(InstrumentManager, CreatingMakesANewChannelEachTimeAndShowsItInThePreviewClip)
{
    EditedRig rig;
    rig.setText("/Client/Instruments/CreateInstrumentWithPath", kBass);
    rig.setText("/Client/Instruments/CreateInstrumentWithPath", kBass);
    ASSERT_EQ(rig.visible().size(), 4);
    const QString first = rig.slot(rig.visible().at(2), 1);
    const QString second = rig.slot(rig.visible().at(3), 1);
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(first, second);
    EXPECT_EQ(rig.node(second).dspType(), "TestEffect");
    EXPECT_EQ(rig.text("/Client/Instruments/" + second.toStdString() + "/InstrumentXml"), kBass);
    EXPECT_EQ(rig.text("/Client/Arranger/Clips/Preview/InstrumentId"), second);
    EXPECT_EQ(rig.text("/Client/Arranger/EditClipProxy"), "Preview");
    EXPECT_EQ(rig.text("/Client/Arranger/SelectedClip"), "Preview");
    EXPECT_EQ(rig.undo.count(), 2);

    // The client's default instrument.
    const QString piano = rig.manager->createInstrument(ProgramConstants::kDefaultInstrumentPatch, "", true);
    EXPECT_EQ(rig.node(piano).displayName(), "Grand Piano");
    EXPECT_EQ(rig.visible().size(), 5);
}

struct PreviewRow
{
    const char* name;
    QString editedFile;
    std::function<void(EditedRig&)> before;
    QString request;
    /// The preview file afterwards.
    QString previewed;
    int steps;
};

TEST(InstrumentManager, PreviewTable)
{
    auto load = [](const QString& file) {
        return [file](EditedRig& rig) {
            rig.setText("/Client/Instruments/LoadUnloadInstrumentPreview", file);
            rig.undo.clear();
        };
    };
    auto nothing = [](EditedRig&) {};
    const std::vector<PreviewRow> rows{
        {"a file", kGrand, nothing, kBass, kBass, 1},
        {"the edited instrument's own file", kGrand, nothing, kGrand, "", 0},
        {"the file already previewed", kGrand, load(kBass), kBass, kBass, 0},
        {"another file replaces the preview", kGrand, load(kBass), kUpright, kUpright, 1},
        {"an audio instrument", kGrand, nothing, kLoop, "", 0},
        {"without an edited clip", kGrand,
         [](EditedRig& rig) { rig.setText("/Client/Arranger/EditClip", ""); }, kBass, "", 0},
        {"while an undo is applied", kGrand, [](EditedRig& rig) { rig.undo.setActing(true); }, kBass, "", 0},
        {"unload", kGrand, load(kBass), "", "", 1},
        {"unload without a preview", kGrand, nothing, "", "", 0},
    };
    for (const PreviewRow& row : rows) {
        SCOPED_TRACE(row.name);
        EditedRig rig(row.editedFile);
        row.before(rig);
        rig.manager->loadUnloadPreview(row.request);
        rig.undo.setActing(false);
        EXPECT_EQ(rig.previewFile(), row.previewed);
        EXPECT_EQ(rig.undo.count(), row.steps);
        if (!row.previewed.isEmpty()) {
            EXPECT_EQ(rig.text("/Client/Arranger/EditClipProxy"), "Preview");
            EXPECT_EQ(rig.text("/Client/Arranger/SelectedClip"), "Preview");
        }
    }
}

TEST(InstrumentManager, APreviewFromTheEditedFamilyTakesItsEffectsAndUnloadingDropsThem)
{
    EditedRig rig(kGrand);
    const QString effect = rig.instruments->createInstrumentFromXml(effectPath("A"));
    rig.setText(rig.slotPath(rig.editedChannel, "Instrument", 2), effect);
    rig.setLevel(effect, 0.25);
    rig.setNormalized(rig.channelPath("Preview", "AUX1-1"), 0.5f);

    rig.setText("/Client/Instruments/LoadUnloadInstrumentPreview", kUpright);
    const QString copy = rig.slot("Preview", 2);
    ASSERT_FALSE(copy.isEmpty()) << "same folder as the edited file";
    EXPECT_NE(copy, effect);
    EXPECT_EQ(rig.level(copy), 0.25);

    rig.setText("/Client/Instruments/LoadUnloadInstrumentPreview", "");
    EXPECT_EQ(rig.slot("Preview", 2), "");
    EXPECT_FALSE(rig.instruments->instrumentController(copy)) << "released";
    EXPECT_EQ(rig.previewFile(), "");
    EXPECT_EQ(rig.undo.text(rig.undo.count() - 1), "Unload Preview Upright");

    // Another family: the preview's sends go back to their defaults.
    rig.setNormalized(rig.channelPath("Preview", "AUX1-1"), 0.5f);
    rig.setText("/Client/Instruments/LoadUnloadInstrumentPreview", kBass);
    EXPECT_FLOAT_EQ(rig.channel("Preview").sends()[0]->level(), 0.0f);
    EXPECT_EQ(rig.slot("Preview", 2), "");
}

TEST(InstrumentManager, CreatingOrReplacingWithThePreviewedFileTakesThePreviewsSettingsAndEffects)
{
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replace" : "create");
        EditedRig rig;
        rig.setText("/Client/Instruments/LoadUnloadInstrumentPreview", kBass);
        ASSERT_EQ(rig.previewFile(), kBass);
        rig.setLevel("Preview", 0.3);
        const QString effect = rig.instruments->createInstrumentFromXml(effectPath("B"));
        rig.setText(rig.slotPath("Preview", "Instrument", 2), effect);
        rig.setLevel(effect, 0.6);
        rig.undo.clear();

        rig.setText(replace ? "/Client/GUI/Browser/SelectedPatch" : "/Client/Instruments/CreateInstrumentWithPath",
                    kBass);
        const QString channel = replace ? rig.editedChannel : rig.visible().back();
        const QString made = rig.slot(channel, 1);
        if (replace) {
            EXPECT_EQ(made, rig.edited);
        }
        EXPECT_EQ(rig.text("/Client/Instruments/" + made.toStdString() + "/InstrumentXml"), kBass);
        EXPECT_DOUBLE_EQ(rig.level(made), 0.3) << "the preview's DSP states";
        const QString copied = rig.slot(channel, 2);
        ASSERT_FALSE(copied.isEmpty());
        EXPECT_NE(copied, effect);
        EXPECT_DOUBLE_EQ(rig.level(copied), 0.6) << "the preview's effects";
        EXPECT_EQ(rig.previewFile(), "") << "unloaded";
        EXPECT_EQ(rig.slot("Preview", 2), "");
        EXPECT_FALSE(rig.on("/Client/Instruments/InstrumentIsCreatedFromPreview"));
        ASSERT_EQ(rig.undo.count(), 1);
        EXPECT_EQ(rig.undo.text(0), replace ? "Replace empty patch with Bass" : "Create Bass");
    }
}

/// The arranger's part: the edit clip follows the request for it.
class EditClipFollowsProxy : public Property::Observer
{
public:
    explicit EditClipFollowsProxy(EditedRig& rig)
        : m_proxy(rig.map->property("/Client/Arranger/EditClipProxy")),
          m_editClip(rig.map->property("/Client/Arranger/EditClip"))
    {
        m_proxy->addObserver(this, false);
    }
    ~EditClipFollowsProxy() override { m_proxy->removeObserver(this); }
    void stateChanged(Property*) override
    {
        if (!controllers::text(m_proxy.get()).isEmpty())
            controllers::setText(m_editClip.get(), controllers::text(m_proxy.get()));
    }

private:
    qel::refptr<Property> m_proxy;
    qel::refptr<Property> m_editClip;
};

/// An edited rig whose edit clip follows the proxy (as the arranger's
/// does), with a second instrument `other` in a channel of its own, and the
/// chosen clips followed by undo as the main window has them.
struct ChoosingRig : EditedRig
{
    explicit ChoosingRig(const QString& file = QString()) : EditedRig(file), arranger(*this)
    {
        setText("/Client/Arranger/EditClipProxy", "Clip1");
        other = manager->createInstrument(kBass, "", false);
        for (const char* path : {"/Client/Arranger/EditClipProxy", "/Client/Arranger/SelectedClip"})
            undo.registerProperty(map->property(path).get(), UndoManager::Change::Selection);
    }

    EditClipFollowsProxy arranger;
    QString other;
};

// A click on an instrument's row or mixer strip: the instrument becomes the
// one the edited clip plays (so the library's sounds and the effects go to
// it), with a clip of its own or without. A choice, not an edit: no undo
// step is left (undo takes back the edit before it) and the session is no
// more modified than it was.
TEST(InstrumentManager, ChoosingAnInstrumentShowsItInThePreviewClipAndIsNoEdit)
{
    ChoosingRig rig;
    const QString other = rig.other;
    ASSERT_FALSE(other.isEmpty());
    rig.undo.clear();
    // The edit before the choice, saved.
    Property* channels = rig.map->property("/Client/Mixer/Channels").get();
    const State before = channels->state().deepCopy();
    rig.manager->onReorderInstruments(0, 1);
    ASSERT_EQ(rig.undo.count(), 1);
    const State reordered = channels->state().deepCopy();
    rig.undo.setClean();

    rig.setText("/Client/Instruments/ChooseInstrument", other);
    EXPECT_EQ(rig.text("/Client/Arranger/Clips/Preview/InstrumentId"), other);
    EXPECT_EQ(rig.text("/Client/Arranger/EditClipProxy"), "Preview");
    EXPECT_EQ(rig.text("/Client/Arranger/SelectedClip"), "Preview");
    EXPECT_EQ(rig.text("/Client/Instruments/ChooseInstrument"), "") << "the request is answered";
    EXPECT_EQ(rig.undo.count(), 1) << "the choice left a step: " << rig.undo.undoText().toStdString();
    EXPECT_FALSE(rig.undo.isModified()) << "the choice marked the session modified";
    EXPECT_TRUE(channels->state() == reordered);
    // Undo takes back the edit before; the choice stays.
    rig.undo.undo();
    EXPECT_TRUE(channels->state() == before);
    EXPECT_EQ(rig.text("/Client/Arranger/Clips/Preview/InstrumentId"), other);
    EXPECT_EQ(rig.text("/Client/Arranger/EditClipProxy"), "Preview");
    rig.undo.redo();

    // The edited clip's own instrument, and an id in no channel: nothing.
    rig.setText("/Client/Arranger/EditClipProxy", "Clip1");
    for (const QString& id : {rig.edited, QStringLiteral("NoSuchInstrument")}) {
        SCOPED_TRACE(id.toStdString());
        rig.undo.clear();
        rig.setText("/Client/Instruments/ChooseInstrument", id);
        EXPECT_EQ(rig.undo.count(), 0);
        EXPECT_EQ(rig.text("/Client/Arranger/EditClipProxy"), "Clip1");
        EXPECT_EQ(rig.text("/Client/Instruments/ChooseInstrument"), "");
    }
}

TEST(InstrumentManager, ChoosingAnInstrumentEndsAPreview)
{
    EditedRig rig(kGrand);
    EditClipFollowsProxy arranger(rig);
    rig.setText("/Client/Instruments/LoadUnloadInstrumentPreview", kBass);
    ASSERT_EQ(rig.previewFile(), kBass);
    ASSERT_EQ(rig.text("/Client/Arranger/EditClip"), "Preview");
    rig.undo.clear();
    // The edited clip's instrument: the preview ends and the clip is edited
    // again, as a choice, not an edit.
    rig.setText("/Client/Instruments/ChooseInstrument", rig.edited);
    EXPECT_EQ(rig.previewFile(), "");
    EXPECT_EQ(rig.text("/Client/Arranger/EditClipProxy"), "Clip1");
    EXPECT_EQ(rig.undo.count(), 0);
    EXPECT_FALSE(rig.undo.isModified());
}

/// A "state" element of the state file format holding `state`.
QString stateElement(const QString& name, const State& state)
{
    return QString("<state name=\"%1\" type=\"%2\" size=\"%3\">%4</state>")
        .arg(name)
        .arg(state.type())
        .arg(state.size())
        .arg(QString::fromLatin1(QByteArray(state.data(), state.size()).toBase64()));
}

TEST(InstrumentManager, AChannelFileFillsOnlyTheChannelsSlotsAndItsOwnSends)
{
    EditedRig rig;
    // Two send levels as states, taken from a channel set by hand.
    const QString scratch = rig.mixer->addChannel();
    rig.setNormalized(rig.channelPath(scratch, "AUX1-1"), 0.25f);
    const State quarter = rig.map->property(rig.channelPath(scratch, "AUX1-1"))->state();
    rig.setNormalized(rig.channelPath(scratch, "AUX1-1"), 1.0f);
    const State full = rig.map->property(rig.channelPath(scratch, "AUX1-1"))->state();

    QString text = "<channel><aux>" + stateElement("AUX1-1", quarter) + stateElement("Volume", full)
        + stateElement("AUX9-1", full) + "<state type=\"8\" size=\"1\">AA==</state>"
        + stateElement("AUX1-2", full) + "</aux>";
    for (int i = 1; i <= 9; ++i)
        text += QString::fromUtf8(controllerstest::effectFile(QString("E%1").arg(i), "TestEffect"));
    text += "</channel>";
    const QString path = rig.dir.filePath("Nine.xml");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
    file.close();

    const QString channel = rig.mixer->addChannel();
    const float volume = rig.channel(channel).sends()[0]->level();
    const size_t instrumentsBefore = rig.instruments->instruments().size();
    ASSERT_TRUE(rig.manager->loadChannelXml(path, channel));
    EXPECT_EQ(rig.instruments->instruments().size(), instrumentsBefore + 7) << "one per slot, none beyond";
    for (int n = 1; n <= 7; ++n)
        EXPECT_EQ(rig.node(rig.slot(channel, n)).displayName(), QString("E%1").arg(n)) << n;
    EXPECT_FALSE(rig.map->hasProperty(rig.slotPath(channel, "Instrument", 8).c_str()));
    EXPECT_FALSE(rig.map->hasProperty(rig.channelPath(channel, "AUX9-1").c_str())) << "a foreign send";
    EXPECT_FLOAT_EQ(rig.channel(channel).sends()[0]->level(), 0.25f);
    EXPECT_FLOAT_EQ(rig.channel(channel).sends()[1]->level(), volume)
        << "the state without a name ended the section";
    EXPECT_NE(rig.map->property(rig.channelPath(channel, "Volume"))->state().type(), -1);
    EXPECT_NE(rig.map->property(rig.channelPath(channel, "Volume"))->state(), full) << "not a send: not taken";

    EXPECT_FALSE(rig.manager->loadChannelXml(rig.dir.filePath("missing.xml"), channel));
}

TEST(InstrumentManager, AFileThatDoesNotLoadLeavesNoChannel)
{
    const std::pair<const char*, const char*> rows[] = {
        {"missing.xml", "No such file or directory"},
        {"Empty.xml", "it holds no instrument"},
        // The XML reader compares every attribute of an element with every
        // other: 40,000 of them (400 kB) held it for half a minute.
        {"Attributes.xml", "an element of more than 64 attributes"},
    };
    for (const auto& [name, why] : rows) {
        SCOPED_TRACE(name);
        EditedRig rig;
        QFile empty(rig.dir.filePath("Empty.xml"));
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        empty.write("<channel/>");
        empty.close();
        QByteArray attributes = "<channel><instrument";
        for (int a = 0; a < 1000; ++a)
            attributes += " a" + QByteArray::number(a) + "=\"x\"";
        rig.dir.writeFile("Attributes.xml", attributes + "/></channel>");
        const QStringList before = rig.channelNames();
        varnel::test::MessageCapture log;
        const QString path = rig.dir.filePath(name);
        rig.setText("/Client/Instruments/CreateInstrumentWithPath", path);
        EXPECT_EQ(rig.channelNames(), before);
        EXPECT_EQ(rig.visible().size(), 2);
        EXPECT_TRUE(log.saw(QString("Couldn't load instrument file %1: %2").arg(path, why)))
            << log.warnings().join("\n").toStdString();
        EXPECT_EQ(rig.text("/Client/Instruments/CreateInstrumentWithPath"), "");
        EXPECT_EQ(rig.manager->createInstrument(path, "", false), "");
    }
}

// A file the replace cannot read (what it names is no regular file, or it
// is too large) changes nothing: the channel keeps its instrument and its
// effects, a preview stays, no step is left, and a warning says why.
TEST(InstrumentManager, AReplaceWithAFileThatCannotBeReadChangesNothingAndSaysWhy)
{
    EditedRig rig(kGrand);
    const QString fifo = rig.dir.filePath("Fifo.xml");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Sparse: a byte past the bound, and nothing of it on the disk.
    const QString large = rig.dir.filePath("Large.xml");
    {
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kMaxInstrumentFileBytes + 1));
    }
    const QString effect = rig.instruments->createInstrumentFromXml(effectPath("B"));
    rig.setText(rig.slotPath(rig.editedChannel, "Instrument", 2), effect);
    rig.setText("/Client/Instruments/LoadUnloadInstrumentPreview", kBass);
    ASSERT_EQ(rig.previewFile(), kBass);
    rig.undo.clear();
    const std::pair<QString, QString> rows[] = {
        {fifo, "it is a FIFO"},
        {large, QStringLiteral("it is larger than %1 bytes").arg(kMaxInstrumentFileBytes)},
    };
    for (const auto& [path, why] : rows) {
        SCOPED_TRACE(path.toStdString());
        varnel::test::FifoRescue rescue(fifo);
        varnel::test::MessageCapture log;
        rig.setText("/Client/GUI/Browser/SelectedPatch", path);
        EXPECT_FALSE(rescue.stop()) << "the replace waited on the FIFO";
        EXPECT_EQ(rig.slot(rig.editedChannel, 1), rig.edited);
        EXPECT_EQ(rig.text("/Client/Instruments/" + rig.edited.toStdString() + "/InstrumentXml"), kGrand);
        EXPECT_EQ(rig.slot(rig.editedChannel, 2), effect) << "its effects stay";
        EXPECT_EQ(rig.previewFile(), kBass);
        EXPECT_EQ(rig.undo.count(), 0);
        EXPECT_TRUE(log.saw(QString("Couldn't load instrument file %1: %2").arg(path, why)))
            << log.warnings().join("\n").toStdString();
    }
}

/// The edit before a choice or a refused request, saved, then undone when
/// `undone`: the reorder of the two channels.
void editSaveAndMaybeUndo(EditedRig& rig, bool undone)
{
    rig.manager->onReorderInstruments(0, 1);
    ASSERT_EQ(rig.undo.count(), 1);
    rig.undo.setClean();
    if (undone)
        rig.undo.undo();
}

/// The stack as the edit left it: its one step, undone or not, the saved
/// point on it, redone and undone again as saved.
void expectTheEditAsItWas(EditedRig& rig, bool undone)
{
    EXPECT_EQ(rig.undo.count(), 1) << rig.undo.text(rig.undo.count() - 1).toStdString();
    EXPECT_EQ(rig.undo.index(), undone ? 0 : 1);
    EXPECT_EQ(rig.undo.cleanIndex(), 1);
    EXPECT_EQ(rig.undo.isModified(), undone);
    if (!undone)
        return;
    EXPECT_TRUE(rig.undo.canRedo());
    rig.undo.redo();
    EXPECT_EQ(rig.undo.index(), 1);
    EXPECT_FALSE(rig.undo.isModified()) << "redone to the saved point";
}

// A create whose file does not load (what it names is a FIFO, is too large,
// is missing, or holds no instrument) changes nothing: no channel, no step,
// the session no more modified than it was, and an undone edit still to
// redo.
TEST(InstrumentManager, ACreateWhoseFileDoesNotLoadLeavesNoStepAndTheSavedPoint)
{
    const std::pair<const char*, std::function<QString(EditedRig&, QString*)>> rows[] = {
        {"a FIFO",
         [](EditedRig& rig, QString* why) {
             const QString path = rig.dir.filePath("Fifo.xml");
             *why = "it is a FIFO";
             return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 ? path : QString();
         }},
        {"too large",
         [](EditedRig& rig, QString* why) {
             // Sparse: a byte past the bound, and nothing of it on the disk.
             const QString path = rig.dir.filePath("Large.xml");
             QFile file(path);
             *why = QStringLiteral("it is larger than %1 bytes").arg(kMaxInstrumentFileBytes);
             return file.open(QIODevice::WriteOnly) && file.resize(kMaxInstrumentFileBytes + 1) ? path : QString();
         }},
        {"missing",
         [](EditedRig& rig, QString* why) {
             *why = "No such file or directory";
             return rig.dir.filePath("missing.xml");
         }},
        {"no instrument in it",
         [](EditedRig& rig, QString* why) {
             const QString path = rig.dir.filePath("Empty.xml");
             QFile file(path);
             *why = "it holds no instrument";
             return file.open(QIODevice::WriteOnly) && file.write("<channel/>") > 0 ? path : QString();
         }},
    };
    for (const auto& [name, make] : rows)
        for (const bool undone : {false, true}) {
            SCOPED_TRACE(std::string(name) + (undone ? ", after an undo" : ""));
            EditedRig rig;
            QString why;
            const QString path = make(rig, &why);
            ASSERT_FALSE(path.isEmpty());
            editSaveAndMaybeUndo(rig, undone);
            const QStringList before = rig.channelNames();
            varnel::test::FifoRescue rescue(path);
            varnel::test::MessageCapture log;
            rig.setText("/Client/Instruments/CreateInstrumentWithPath", path);
            EXPECT_FALSE(rescue.stop()) << "the create waited on the FIFO";
            EXPECT_EQ(rig.channelNames(), before);
            EXPECT_EQ(rig.text("/Client/Instruments/CreateInstrumentWithPath"), "");
            EXPECT_TRUE(log.saw(QString("Couldn't load instrument file %1: %2").arg(path, why)))
                << log.warnings().join("\n").toStdString();
            expectTheEditAsItWas(rig, undone);
        }
}

// Edit, save, undo, then an instrument chosen (by a row, a strip, or one
// that ends a preview): Ctrl+Y still redoes the edit, back to the saved
// song.
TEST(InstrumentManager, ChoosingAnInstrumentAfterAnUndoLeavesTheRedoAndTheSavedPoint)
{
    for (const bool preview : {false, true})
        for (const bool undone : {false, true}) {
            SCOPED_TRACE(std::string(preview ? "a preview loaded" : "no preview") + (undone ? ", after an undo" : ""));
            ChoosingRig rig(kGrand);
            const QString other = rig.other;
            ASSERT_FALSE(other.isEmpty());
            if (preview)
                rig.setText("/Client/Instruments/LoadUnloadInstrumentPreview", kUpright);
            rig.undo.clear();
            editSaveAndMaybeUndo(rig, undone);
            rig.setText("/Client/Instruments/ChooseInstrument", other);
            EXPECT_EQ(rig.text("/Client/Arranger/Clips/Preview/InstrumentId"), other);
            EXPECT_EQ(rig.previewFile(), "");
            expectTheEditAsItWas(rig, undone);
        }
}

TEST(InstrumentManager, ReorderOutsideTheListChangesNothing)
{
    EditedRig rig;
    const QStringList before = rig.visible();
    rig.undo.clear();
    for (auto [from, to] : {std::pair{-1, 0}, std::pair{0, 2}, std::pair{2, 0}})
        rig.manager->onReorderInstruments(from, to);
    EXPECT_EQ(rig.visible(), before);
    EXPECT_EQ(rig.undo.count(), 0);
    rig.manager->onReorderInstruments(1, 0);
    EXPECT_EQ(rig.visible(), (QStringList{before.at(1), before.at(0)}));
}

TEST(InstrumentManager, AReplaceWithoutAnEditedClipDoesNothingAndIsReset)
{
    EditedRig rig(kGrand);
    rig.setText("/Client/Arranger/EditClip", "");
    rig.undo.clear();
    rig.setText("/Client/GUI/Browser/SelectedPatch", kBass);
    EXPECT_EQ(rig.text("/Client/GUI/Browser/SelectedPatch"), "");
    EXPECT_EQ(rig.text("/Client/Instruments/" + rig.edited.toStdString() + "/InstrumentXml"), kGrand);
    EXPECT_EQ(rig.undo.count(), 0);
}

// Made with a sound another instrument of the list has, or given it, an
// instrument takes the sound's name with the first number free; a name the
// user gave stays, and counts as taken.
TEST(InstrumentManager, InstrumentsOfOneSoundAreToldApartWhenMadeOrGivenIt)
{
    EditedRig rig(kGrand);
    const auto names = [&rig] {
        QStringList shown;
        for (const QString& channel : rig.visible())
            if (const QString id = rig.slot(channel, 1); !id.isEmpty())
                shown << rig.node(id).displayName();
        return shown;
    };
    const auto defaultName = [&rig](const QString& id) {
        return rig.text("/Client/Instruments/" + id.toStdString() + "/DefaultDisplayName");
    };
    ASSERT_EQ(names(), QStringList{"Grand Piano"});
    const auto create = [&rig](const QString& file) {
        rig.setText("/Client/Instruments/CreateInstrumentWithPath", file);
        return rig.slot(rig.visible().last(), 1);
    };
    const QString second = create(kGrand);
    const QString third = create(kGrand);
    EXPECT_EQ(names(), (QStringList{"Grand Piano", "Grand Piano 2", "Grand Piano 3"}));
    EXPECT_EQ(defaultName(second), "Grand Piano 2") << "a name of the program's, not the user's";

    // The first given another sound: its name is free again for the next.
    rig.setText("/Client/GUI/Browser/SelectedPatch", kUpright);
    const QString fourth = create(kGrand);
    EXPECT_EQ(names(), (QStringList{"Upright", "Grand Piano 2", "Grand Piano 3", "Grand Piano"}));
    // Given the piano back, it takes the next number.
    rig.setText("/Client/GUI/Browser/SelectedPatch", kGrand);
    EXPECT_EQ(rig.node(rig.edited).displayName(), "Grand Piano 4");
    // One undo step takes the sound and its name back together.
    rig.undo.undo();
    EXPECT_EQ(rig.node(rig.edited).displayName(), "Upright");

    // A name the user gave stays when the sound changes, and is taken.
    rig.setText("/Client/Instruments/" + third.toStdString() + "/DisplayName", "Bass");
    const QString bass = create(kBass);
    EXPECT_EQ(rig.node(bass).displayName(), "Bass 2");
    rig.setText("/Client/Arranger/Clips/Clip1/InstrumentId", third);
    rig.setText("/Client/GUI/Browser/SelectedPatch", kUpright);
    EXPECT_EQ(rig.node(third).displayName(), "Bass");
    EXPECT_EQ(rig.node(fourth).displayName(), "Grand Piano");
}

TEST(InstrumentManager, DistinctNamesTakeTheFirstFreeNumber)
{
    const struct
    {
        const char* wanted;
        QStringList taken;
        const char* named;
    } rows[] = {
        {"Pad", {}, "Pad"},
        {"Pad", {"Bass", "Pad 2"}, "Pad"},
        {"Pad", {"Pad"}, "Pad 2"},
        {"Pad", {"Pad", "Pad 2", "Pad 4"}, "Pad 3"},
        {"Pad 2", {"Pad 2"}, "Pad 2 2"},
        {"Bass %1", {"Bass %1"}, "Bass %1 2"},
        {"", {""}, ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(InstrumentController::distinctName(row.wanted, row.taken), row.named) << row.wanted;
}

TEST(InstrumentManager, NamesAndFamiliesFromPaths)
{
    EXPECT_EQ(InstrumentManager::patchNameFromPath(kGrand), "Grand Piano");
    EXPECT_EQ(InstrumentManager::familyFromPath(kGrand), "03 Keys");
    EXPECT_EQ(InstrumentManager::patchNameFromPath("/home/u/My.Own.xml"), "My");
    EXPECT_EQ(InstrumentManager::familyFromPath("/home/u/Audio/My.xml"), "");
    EXPECT_EQ(InstrumentManager::familyFromPath(kLoop), "Audio");
}

} // namespace instrumentManagerTest
