// A song from elsewhere with a clip whose number the program cannot show or
// play, opened by the program's objects: the clip is left out of the song
// (its name leaves the clip list, the edit and the selected clip leave it
// for the preview clip), the song saved again opens whole and without a
// word, and a song the program made opens as it did.

#include "ProgramRig.h"
#include "SongStates.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"

#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "TestSupport/MessageCapture.h"

#include <QDir>

#include <cmath>

namespace songnumberstest {

using apptest::Program;

using apptest::withNumber;

TEST(SongNumbers, AClipLeftOutOfASongLeavesTheListAndTheEditorsAndTheSongSavedAgainOpensWhole)
{
    varnel::test::TempDir dir;
    Program program(dir);
    SongArrangerController* arranger = program.client->arrangerController();
    // Two clips, one of them the edit and the selected clip.
    ClipController* clip = arranger->clipFactory()->createClip("DSPClip");
    ClipController* other = arranger->clipFactory()->createClip("DSPClip");
    ASSERT_TRUE(clip && other);
    const QString edited = QString::fromStdString(clip->name());
    const QString kept = QString::fromStdString(other->name());
    controllers::setText(program.state("/Client/Arranger/EditClipProxy"), edited);
    controllers::setText(program.state("/Client/Arranger/SelectedClip"), edited);
    ASSERT_EQ(program.text("/Client/Arranger/EditClip"), edited);
    SessionController* session = program.client->sessionController();
    ASSERT_TRUE(session->saveSession(dir.filePath("Made.vns")));
    const QString made = session->sessionFileName();
    const QByteArray saved = apptest::readAll(made);

    // As the program made it: opened again without a word.
    {
        varnel::test::MessageCapture log;
        program.open(made);
        EXPECT_TRUE(session->loaded());
        EXPECT_NE(arranger->findClip(edited), nullptr);
        EXPECT_TRUE(log.warnings().filter(edited).isEmpty()) << log.warnings().join('\n').toStdString();
    }

    const QString file = dir.filePath("Hostile.vns");
    ASSERT_TRUE(apptest::writeAll(file, withNumber(saved, edited.toUtf8(), "Length", std::nan(""))));
    varnel::test::MessageCapture log;
    program.open(file);
    ASSERT_TRUE(session->loaded());
    EXPECT_EQ(arranger->findClip(edited), nullptr);
    EXPECT_NE(arranger->findClip(kept), nullptr);
    EXPECT_EQ(log.matching({edited, "is left out of the song: its Length of nan"}).size(), 1)
        << log.warnings().join('\n').toStdString();
    const QStringList listed = ChildListTranslator::namesOf(program.state("/Client/Arranger/Clips/children")->copyState());
    EXPECT_TRUE(listed.contains(kept));
    EXPECT_FALSE(listed.contains(edited));
    EXPECT_EQ(program.text("/Client/Arranger/EditClip"), "Preview");
    EXPECT_EQ(program.text("/Client/Arranger/SelectedClip"), "Preview");

    // Saved again: the song without the clip, which opens without a word.
    ASSERT_TRUE(session->saveSession(dir.filePath("Again.vns")));
    const QString again = session->sessionFileName();
    EXPECT_FALSE(apptest::readAll(again).contains(edited.toUtf8()));
    varnel::test::MessageCapture reopened;
    program.open(again);
    EXPECT_TRUE(session->loaded());
    EXPECT_NE(arranger->findClip(kept), nullptr);
    EXPECT_TRUE(reopened.warnings().filter(edited).isEmpty()) << reopened.warnings().join('\n').toStdString();
}

TEST(SongNumbers, ThePreviewClipWhichLivesBeforeASongIsReadKeepsItsNumbersAgainstTheSongsWithAWarning)
{
    varnel::test::TempDir dir;
    Program program(dir);
    SessionController* session = program.client->sessionController();
    ASSERT_TRUE(session->saveSession(dir.filePath("Made.vns")));
    const QByteArray saved = apptest::readAll(session->sessionFileName());
    SongArrangerController* arranger = program.client->arrangerController();
    const struct
    {
        const char* state;
        double value;
    } rows[] = {
        {"LoopedLength", HUGE_VAL}, {"LoopedLength", std::nan("")}, {"Length", 1e-30},
        {"StartBeat", -1e30},       {"Height", 1e300},
    };
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.state) + " " + std::to_string(r.value));
        const double before = controllers::number(program.state(std::string("/Client/Arranger/Clips/Preview/") + r.state));
        const QString file = dir.filePath(QStringLiteral("Preview%1.vns").arg(++row));
        ASSERT_TRUE(apptest::writeAll(file, withNumber(saved, "Preview", r.state, r.value)));
        varnel::test::MessageCapture log;
        program.open(file);
        EXPECT_TRUE(session->loaded());
        EXPECT_NE(arranger->previewClip(), nullptr);
        EXPECT_EQ(controllers::number(program.state(std::string("/Client/Arranger/Clips/Preview/") + r.state)), before);
        EXPECT_EQ(log.matching({"The clip \"", "(Preview): its " + QString::fromLatin1(r.state) + " of "}).size(), 1)
            << log.warnings().join('\n').toStdString();
    }
}

} // namespace songnumberstest
