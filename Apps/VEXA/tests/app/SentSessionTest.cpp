// A session someone sent is opened by the whole program: what it names is
// not acted on without the user.

#include "ProgramRig.h"

#include "StateMap/StateTranslator/StringTranslator.h"

#include <QFileInfo>

namespace sentsessiontest {

using apptest::committedDemo;
using apptest::Program;
using apptest::readAll;
using apptest::writeAll;

/// A saved string state, as the program writes one.
QByteArray stringState(const char* name, const QString& value)
{
    const State s = StringTranslator::createInitialState(value.toStdString(), false);
    return QByteArray("<state name=\"") + name + "\" type=\"" + QByteArray::number(s._type) + "\" size=\"" +
           QByteArray::number(s._size) + "\"><![CDATA[" + QByteArray(s.data(), s._size).toBase64() + "]]></state>";
}

TEST(SentSession, ABounceNeverWritesToAFileTheSessionNames)
{
    varnel::test::TempDir dir;
    const QString victim = dir.writeFile("Mine.txt", "the user's own");
    QByteArray sent = readAll(committedDemo());
    const QByteArray empty = stringState("OutputFileName", "");
    ASSERT_EQ(sent.count(empty), 1) << "the demo saves an empty output file";
    sent.replace(empty, stringState("OutputFileName", victim));
    const QString file = dir.filePath("Sent.vns");
    ASSERT_TRUE(writeAll(file, sent));

    Program program(dir);
    program.open(file);
    ASSERT_TRUE(program.client->sessionController()->loaded());
    EXPECT_EQ(program.text("/Client/BounceController/OutputFileName"), "");

    // The user's bounce asks where to write, and writes there.
    const QString chosen = dir.filePath("Chosen.wav");
    ASSERT_GT(program.bounce(chosen), 0.0);
    EXPECT_EQ(program.output.asked, 1);
    EXPECT_TRUE(QFileInfo::exists(chosen));
    EXPECT_EQ(readAll(victim), "the user's own");
}

} // namespace sentsessiontest
