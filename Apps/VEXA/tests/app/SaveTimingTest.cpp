// A session saves the same bytes whatever ran between its making or opening
// and its save. The program's idle passes bring derived presentation into
// the state tree (which states a user may change now: the signature of a
// song that holds clips), changes of presentation mark a state with the kind
// of its last change, and the MIDI mapper packs its value sets: none of
// that may depend on whether an idle pass has run yet, nor on where the
// properties lie in memory.

#include "ProgramRig.h"

#include "TestSupport/EventWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace savetimingtest {

using apptest::committedDemo;
using apptest::Program;
using apptest::readAll;
using demosession::Song;

/// The first line where two files differ, for a readable failure.
std::string firstDifferingLine(const QByteArray& a, const QByteArray& b)
{
    const QList<QByteArray> left = a.split('\n'), right = b.split('\n');
    for (int i = 0; i < std::min(left.size(), right.size()); ++i)
        if (left[i] != right[i])
            return "line " + std::to_string(i + 1) + ":\n  " + left[i].toStdString() + "\n  " + right[i].toStdString();
    return "their lengths";
}

/// Lets `program` run until its idle tick has passed a few times.
void letIdlePassesRun(Program& program)
{
    const int from = program.ticks;
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program.ticks - from >= 5; }));
}

TEST(SaveTiming, ASessionOpenedAndSavedAtOnceIsTheFileOneSavedAfterIdlePassesIs)
{
    for (const Song& song : demosession::songs()) {
        SCOPED_TRACE(song.name);
        varnel::test::TempDir dir;
        Program program(dir);
        SessionController* session = program.client->sessionController();
        // Opened and saved with no idle pass between (a fast machine, or a
        // save straight after the open).
        program.tick.stop();
        program.client->openSession(committedDemo(song));
        ASSERT_TRUE(session->loaded()) << program.answers.shown.join("\n").toStdString();
        ASSERT_TRUE(session->saveSession(dir.filePath("Quick.vns")));
        const QByteArray quick = readAll(session->sessionFileName());
        // The same, opened again, with idle passes before its save (a loaded
        // machine, or a user who looks first).
        program.tick.start();
        program.client->openSession(committedDemo(song));
        ASSERT_TRUE(session->loaded());
        letIdlePassesRun(program);
        ASSERT_TRUE(session->saveSession(dir.filePath("Later.vns")));
        const QByteArray later = readAll(session->sessionFileName());
        EXPECT_TRUE(quick == later) << "the two saves differ at " << firstDifferingLine(quick, later);
        // And the same session saved twice: the same bytes.
        ASSERT_TRUE(session->saveSession(session->sessionFileName()));
        EXPECT_TRUE(readAll(session->sessionFileName()) == later);
    }
}

TEST(SaveTiming, ASongMadeAndSavedAtOnceIsTheFileOneSavedAfterIdlePassesIs)
{
    // The song's clips made in the program, then saved before any idle pass
    // and, in a second program, after some.
    const Song& song = demosession::songs().front();
    varnel::test::TempDir dir;
    QByteArray saved[2];
    for (const bool idle : {false, true}) {
        SCOPED_TRACE(idle ? "after idle passes" : "at once");
        Program program(dir);
        if (!idle)
            program.tick.stop();
        ASSERT_TRUE(demosession::build(*program.client, song));
        if (idle)
            letIdlePassesRun(program);
        SessionController* session = program.client->sessionController();
        ASSERT_TRUE(session->saveSession(dir.filePath(idle ? "Later.vns" : "Quick.vns")));
        saved[idle] = demosession::withNumberedIdentifiers(readAll(session->sessionFileName()));
    }
    EXPECT_TRUE(saved[0] == saved[1]) << "the two saves differ at " << firstDifferingLine(saved[0], saved[1]);
}

} // namespace savetimingtest
