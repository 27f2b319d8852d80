/*
 * Runs sendMail against a fake launcher that records each message and answers with a chosen
 * result, using real files in a temporary folder. The tests follow a request from its text to the
 * recorded message, then check that refused requests record nothing.
 */
#include "qelUtils/qelUtils.h"

#include "platform/mail/FakeMailLauncher.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QFile>

namespace {

using platform::MailResult;

class SendMailTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        a = dir.writeFile("session/a.wav", "RIFF");
        b = dir.writeFile("session/b.wav", "RIFF");
        outside = dir.writeFile("private/key.txt", "secret");
    }
    // The folder list outlives the fixture; left set, it would make later tests' attachments count
    // as outside.
    void TearDown() override { qelUtils::setMailAttachmentFolders({}); }

    const std::vector<platform::FakeMailLauncher::Message>& sent() const { return mail.fake.messages; }

    varnel::test::TempDir dir;
    platform::ScopedFakeMailLauncher mail;
    QString a, b, outside;
};

TEST_F(SendMailTest, ParsesSubjectAndAttachments)
{
    // In "someone?subject=Hi" there is no "&", so all of it is the unread first part. "subjectX"
    // loses its X as the skipped character and leaves an empty subject. A later subject replaces
    // an earlier one. Without the exact lower-case scheme nothing is parsed, yet an empty message
    // still goes out.
    const struct { QString url; QString subject; QStringList files; } cases[] = {
        {"mailto:someone&subject=Take one&attachment=" + a + "&attachment=" + b, "Take one", {a, b}},
        {"mailto:someone?subject=Hi", "", {}},
        {"mailto:x&subjectX", "", {}},
        {"mailto:x&subject=Hi&subject=Later", "Later", {}},
        {"mailto:&&subject=S&", "S", {}},
        {"MAILTO:x&subject=Hi", "", {}},
        {"x&subject=Hi&attachment=" + a, "", {}},
        {"mailto:x&subject=Grüße&body=ignored", "Grüße", {}},
        {"mailto:x&subject=a=b%20c", "a=b%20c", {}},
    };
    for (const auto& c : cases) {
        // Emptied for each row, so that sent()[0] is this row's message.
        mail.fake.messages.clear();
        EXPECT_TRUE(qelUtils::sendMail(c.url)) << c.url.toStdString();
        ASSERT_EQ(sent().size(), 1u) << c.url.toStdString();
        EXPECT_EQ(sent()[0].subject, c.subject) << c.url.toStdString();
        EXPECT_EQ(sent()[0].attachments, c.files) << c.url.toStdString();
    }
}

TEST_F(SendMailTest, ResultOfTheMailProgram)
{
    const struct { MailResult result; bool answer; } cases[] = {
        {MailResult::Opened, true}, {MailResult::UserAbort, true},
        {MailResult::LoginFailure, false}, {MailResult::Failure, false},
    };
    for (const auto& c : cases) {
        mail.fake.result = c.result;
        EXPECT_EQ(qelUtils::sendMail("mailto:x&subject=S"), c.answer) << int(c.result);
    }
}

TEST_F(SendMailTest, RefusedRequestsStartNothing)
{
    QStringList many;
    // One more than the limit of 32. The same file repeated counts each time, so one real file is
    // enough.
    for (int i = 0; i < 33; ++i)
        many << "attachment=" + a;
    // Lengths count UTF-8 bytes, not letters: 130 letters of two bytes make 260, one over the
    // limit. In the last row the good file must not go out alone.
    const struct { const char* why; QString url; } cases[] = {
        {"missing file", "mailto:x&attachment=" + dir.filePath("session/none.wav")},
        {"a folder", "mailto:x&attachment=" + dir.filePath("session")},
        {"33 attachments", "mailto:x&" + many.join('&')},
        {"subject of 260 bytes", "mailto:x&subject=" + QString(260, 'x')},
        {"subject of 130 two-byte letters", "mailto:x&subject=" + QString(130, QChar(0xE9))},
        {"path of 260 bytes", "mailto:x&attachment=/" + QString(259, 'p')},
        {"a good file then a missing one", "mailto:x&attachment=" + a + "&attachment=/no/such"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(qelUtils::sendMail(c.url)) << c.why;
    EXPECT_TRUE(sent().empty());

    EXPECT_TRUE(qelUtils::sendMail("mailto:x&subject=" + QString(259, 'x')));
    // Dropping one of the 33 entries leaves exactly 32.
    EXPECT_TRUE(qelUtils::sendMail("mailto:x&" + many.mid(1).join('&')));
    EXPECT_EQ(sent().size(), 2u) << "259 bytes and 32 attachments are within the limits";
}

TEST_F(SendMailTest, AttachmentsStayInsideTheAllowedFolders)
{
    qelUtils::setMailAttachmentFolders({dir.filePath("session")});
    EXPECT_TRUE(qelUtils::sendMail("mailto:x&attachment=" + a));
    EXPECT_FALSE(qelUtils::sendMail("mailto:x&attachment=" + outside));
    // As text this path starts with the allowed folder; it is refused because the check uses the
    // resolved path.
    EXPECT_FALSE(qelUtils::sendMail("mailto:x&attachment=" + dir.filePath("session/../private/key.txt")));
    const QString link = dir.filePath("session/link.txt");
    ASSERT_TRUE(QFile::link(outside, link));
    EXPECT_FALSE(qelUtils::sendMail("mailto:x&attachment=" + link)) << "a link inside leading outside";
    // Of the four requests just the first reached the launcher.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].attachments, QStringList{a});
}

} // namespace
