// The MIDI export node: a request checks the selection and asks for a file;
// the next idle pass exports what is selected then. Dialogs are scripted;
// files go to a temporary folder.

#include "ArrangerRig.h"
#include "SessionRig.h"

#include "Arranger/MIDIExportController.h"
#include "Undo/UndoManager.h"

#include "TestSupport/LinkTraps.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>

namespace {

using arrangertest::ArrangerRig;
using namespace controllers;

// Drives the MIDI export node through its state map properties, the way the client does, and
// checks the files, states, dialogs and log messages that result. A test selects a clip, then
// request() scripts the answer of the save dialog and switches StartMidiExport on. The node asks
// for the file name inside that call, and IsExporting stays on until node->idle() carries the
// export out. The tests look at the states between these two steps, or change the selection there,
// so the order select, request, idle matters.
class MidiExportNode : public ::testing::Test
{
protected:
    MidiExportNode() : node(new MIDIExportController(&rig.instruments.client, "MidiExportController", rig.map,
                                                     rig.arranger.get()))
    {
        rig.arranger->setDialogs(&dialogs);
    }
    ~MidiExportNode() override
    {
        // Members are destroyed in reverse order, so dialogs goes before rig; the arranger must
        // let go of the pointer while both still exist.
        rig.arranger->setDialogs(nullptr);
        // Checked after each test: whatever the export did, no undo macro may be left open.
        EXPECT_EQ(rig.undo().macroDepth(), 0);
    }

    // The middle of the path is the name the node was constructed with; the two must agree.
    Property* state(const char* name) { return rig.state(std::string("/Client/MidiExportController/") + name); }
    bool exporting() { return isOn(state("IsExporting")); }
    void select(const QString& id) { setText(rig.state("/Client/Arranger/SelectedClip"), id); }
    /// A new (empty) MIDI clip, selected.
    ClipController& selectNewMidiClip()
    {
        ClipController& clip = rig.addDSPClip();
        select(QString::fromStdString(clip.name()));
        return clip;
    }
    /// Asks for an export answered with `fileName`.
    void request(const QString& fileName)
    {
        // The answer has to be in place before the trigger, because the dialog is answered while
        // setOn is still running. Assigning a new list also drops an answer an earlier request
        // left unused.
        dialogs.saveAnswers = QStringList{fileName};
        setOn(state("StartMidiExport"), true);
    }

    varnel::test::TempDir dir;
    // Declared before node, whose constructor takes the rig's client, map and arranger.
    ArrangerRig rig;
    sessiontest::ScriptedDialogs dialogs;
    qel::refptr<MIDIExportController> node;
};

TEST_F(MidiExportNode, TheNextIdlePassWritesTheSelectedClipsFile)
{
    selectNewMidiClip();
    const QString file = dir.filePath("clip.mid");
    request(file);
    // The question comes with the request itself, before any idle pass.
    ASSERT_EQ(dialogs.kinds(), QStringList{"save"});
    EXPECT_EQ(dialogs.shown[0].title, "MIDI Export: Select Output File");
    EXPECT_FALSE(isOn(state("StartMidiExport")));
    EXPECT_TRUE(exporting());
    EXPECT_EQ(node->outputFileName(), file);
    // A chosen name alone creates no file; writing waits for the idle pass.
    EXPECT_FALSE(QFileInfo::exists(file));

    // A request while one is pending only resets the trigger.
    setOn(state("StartMidiExport"), true);
    EXPECT_EQ(dialogs.kinds(), QStringList{"save"});
    EXPECT_FALSE(isOn(state("StartMidiExport")));

    node->idle();
    EXPECT_FALSE(exporting());
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // MThd is the tag that opens a Standard MIDI File, so even a clip without notes gives a file
    // with a header.
    EXPECT_TRUE(written.readAll().startsWith("MThd"));
    // Nothing is pending any more: a second pass writes nothing.
    written.remove();
    node->idle();
    EXPECT_FALSE(QFileInfo::exists(file));
}

// A new name typed without an ending gets the MIDI file's, as Save gives a
// session its own; one that has it, or names a file already there, is
// taken as typed.
TEST_F(MidiExportNode, ANameWithoutAMidiEndingGetsDotMid)
{
    // An unknown ending is kept and the new one added after it: "song.v2" becomes "song.v2.mid",
    // not "song.mid". A dot in a folder's name does not count as an ending, and the comparison
    // ignores case.
    const struct
    {
        const char* typed;
        const char* written;
    } cases[] = {
        {"song1", "song1.mid"},
        {"song.v2", "song.v2.mid"},
        {"Song.MID", "Song.MID"},
        {"song.midi", "song.midi"},
        {"dotted.folder/take", "dotted.folder/take.mid"},
        // A file of that name the user chose to overwrite.
        {"earlier", "earlier"},
    };
    QDir(dir.path()).mkpath("dotted.folder");
    // Has to exist before the request, since that is what makes the node take "earlier" as typed.
    dir.writeFile("earlier", "an earlier export");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        selectNewMidiClip();
        request(dir.filePath(QString::fromLatin1(c.typed)));
        // The ending is already settled when the request returns, before the export runs.
        EXPECT_EQ(node->outputFileName(), dir.filePath(QString::fromLatin1(c.written)));
        node->idle();
        EXPECT_TRUE(QFileInfo::exists(dir.filePath(QString::fromLatin1(c.written))));
        // Where the two names are equal, the typed path is the exported file itself, so its
        // absence is checked only when an ending was added.
        if (QString::fromLatin1(c.typed) != QString::fromLatin1(c.written))
            EXPECT_FALSE(QFileInfo::exists(dir.filePath(QString::fromLatin1(c.typed))));
    }
}

TEST_F(MidiExportNode, ALinkUnderTheNameIsReplacedAndNeverWrittenThrough)
{
    QDir(dir.path()).mkpath("Shared");
    varnel::test::LinkTraps traps(dir.filePath("Shared"), "clip.mid", "song.mid");
    ASSERT_TRUE(traps.laid());
    for (const varnel::test::LinkTraps::Trap& trap : traps.all()) {
        selectNewMidiClip();
        request(trap.name);
        node->idle();
        EXPECT_TRUE(varnel::test::LinkTraps::replacedByFile(trap.name)) << trap.kind;
        QFile written(trap.name);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << trap.kind;
        EXPECT_TRUE(written.readAll().startsWith("MThd")) << trap.kind;
        // Checked within the loop, so that a failure names the kind of link that was written
        // through.
        EXPECT_TRUE(traps.untouched()) << trap.kind;
    }
}

TEST_F(MidiExportNode, NoClipOrThePreviewSelectedAsksNothing)
{
    for (const char* selection : {"", "Preview"}) {
        select(selection);
        // Starts after the selection, so the warning found below comes from the request.
        varnel::test::MessageCapture log;
        request(dir.filePath("none.mid"));
        // An answer was scripted, so an empty list shows that the node refused before asking.
        EXPECT_TRUE(dialogs.shown.isEmpty()) << selection;
        EXPECT_FALSE(exporting()) << selection;
        // A refused request resets the trigger too, so it can be switched on again.
        EXPECT_FALSE(isOn(state("StartMidiExport"))) << selection;
        EXPECT_TRUE(log.saw("MIDIExportController: Clip is not selected or selected clip is Preview clip"))
            << selection;
    }
}

TEST_F(MidiExportNode, ACancelledDialogLeavesNothingPending)
{
    selectNewMidiClip();
    // A null file name stands for a dialog the user cancelled.
    request(QString());
    EXPECT_EQ(dialogs.kinds(), QStringList{"save"});
    EXPECT_FALSE(exporting());
}

TEST_F(MidiExportNode, ASelectionThatChangedBeforeTheIdlePassDecides)
{
    struct Case {
        const char* name;
        // Runs between the request and the idle pass, when the file name is already chosen.
        std::function<void(ArrangerRig&, ClipController&)> change;
        // Looked up together; they must match exactly one logged message.
        QStringList warning;
    };
    const Case cases[] = {
        {"preview selected",
         [](ArrangerRig& r, ClipController&) { setText(r.state("/Client/Arranger/SelectedClip"), "Preview"); },
         {"MIDIExportController: Can't export Preview clip or clip is not selected"}},
        {"selected clip deleted", [](ArrangerRig& r, ClipController& clip) { r.arranger->deleteClip(&clip, true); },
         {"MIDIExportController: Can't export Preview clip or clip is not selected"}},
        {"no such clip",
         [](ArrangerRig& r, ClipController&) { setText(r.state("/Client/Arranger/SelectedClip"), "{gone}"); },
         {"MIDIExportController: Can't find this clip:", "{gone}", "so nothing was exported!"}},
    };
    for (const Case& c : cases) {
        ClipController& clip = selectNewMidiClip();
        const QString file = dir.filePath(QString("%1.mid").arg(c.name));
        request(file);
        ASSERT_TRUE(exporting()) << c.name;
        // One of the changes deletes the clip, so the reference is not used after this call.
        c.change(rig, clip);
        varnel::test::MessageCapture log;
        node->idle();
        // A failed export ends the pending state as well; it is not tried again on the next pass.
        EXPECT_FALSE(exporting()) << c.name;
        EXPECT_FALSE(QFileInfo::exists(file)) << c.name;
        EXPECT_EQ(log.matching(c.warning).size(), 1) << c.name << log.messages().join('\n').toStdString();
    }
}

TEST_F(MidiExportNode, AnAudioClipOrAnUnwritableFileLeavesNoFileAndTellsTheUser)
{
    ClipController* audio = rig.arranger->clipFactory()->createClip("AudioClip");
    ASSERT_NE(audio, nullptr);
    struct Case {
        const char* name;
        ClipController* clip;
        QString file;
    };
    // One clip of the wrong kind with a good path, then two MIDI clips with paths that cannot be
    // written: a folder that does not exist and the temporary folder itself.
    const Case cases[] = {
        {"audio clip", audio, dir.filePath("audio.mid")},
        {"missing folder", &rig.addDSPClip(), dir.filePath("missing/clip.mid")},
        {"a folder", &rig.addDSPClip(), dir.path()},
    };
    for (const Case& c : cases) {
        // The list grows over the cases; without this the comparison below would also see the
        // dialogs of earlier ones.
        dialogs.shown.clear();
        select(QString::fromStdString(c.clip->name()));
        request(c.file);
        node->idle();
        EXPECT_FALSE(exporting()) << c.name;
        // Asks for a regular file rather than mere existence, because the last path does exist, as
        // a folder.
        EXPECT_FALSE(QFileInfo(c.file).isFile()) << c.name;
        EXPECT_EQ(dialogs.kinds(), QStringList({"save", "message"})) << c.name;
    }
}

} // namespace
