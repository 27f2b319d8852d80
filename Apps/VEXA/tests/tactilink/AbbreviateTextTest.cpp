// Names shortened for a device's character display.
#include "controller/Tactilink/AbbreviateText.h"

#include <QString>

#include <gtest/gtest.h>

namespace abbreviatetexttest {

using qel::Tactilink::abbreviateText;

// Takes and returns QString, but the length still counts UTF-8 bytes, not characters. Decoding
// with fromUtf8 turns a broken sequence into U+FFFD, which the last test looks for.
QString shortened(const QString& text, int length)
{
    return QString::fromUtf8(abbreviateText(text.toUtf8(), length));
}

TEST(AbbreviateText, NamesLoseCharactersClassByClassKeepingBothEnds)
{
    struct Row
    {
        const char* text;
        int length;
        const char* result;
    };
    // "Delay Time" to 7 shows the order: the space goes first, then vowels from the right (i, then
    // a), and removal stops once 7 bytes remain, so the first e stays. "Volume" to 3 runs out of
    // inner vowels and loses the m as well.
    const Row rows[] = {
        {"Cutoff Frequency", 8, "CtfFrqny"}, {"Cutoff Frequency", 5, "CtfFy"},   {"Reverb Send", 6, "RvrbSd"},
        {"MIDI Channel", 6, "MidiCl"},       {"Filter Resonance", 10, "FltrRsnnce"}, {"Chorus Depth 2", 6, "ChrsD2"},
        {"Stereo Piano 01", 8, "SterPn01"},  {"Delay Time", 7, "DelyTme"},    {"Attack", 8, "Attack"},
        {"Volume", 3, "Vle"},                {"Grand Piano", 1, "o"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(abbreviateText(row.text, row.length), QByteArray(row.result)) << row.text << " to " << row.length;
}

TEST(AbbreviateText, LengthsOfOneAndBelowLeaveTheLastCharacter)
{
    for (int length : {1, 0, -1, -100})
        EXPECT_EQ(abbreviateText("Grand Piano", length), QByteArray("o")) << length;
    // An empty text has no last character to keep, so the result is empty.
    EXPECT_EQ(abbreviateText("", -1), QByteArray());
    EXPECT_EQ(abbreviateText("", 0), QByteArray());
}

TEST(AbbreviateText, ALongTextIsFirstCutTo127Bytes)
{
    const QByteArray text(200, 'x');
    EXPECT_EQ(abbreviateText(text, 150), text.left(127)) << "short enough after the cut";
    // A cut that would split a character takes the character out whole.
    const QByteArray split = QByteArray(126, 'a') + "\xC3\xA9" + QByteArray(10, 'b');
    // Byte 127 is the first half of the two-byte é, so the cut falls back to 126 bytes, which
    // already fit in 130.
    const QByteArray cut = abbreviateText(split, 130);
    EXPECT_EQ(cut, QByteArray(126, 'a'));
    EXPECT_FALSE(QString::fromUtf8(cut).contains(QChar::ReplacementCharacter));
}

// Multi-byte characters are kept or removed whole: the result stays valid
// UTF-8, also when the name ends in one.
TEST(AbbreviateText, AMultiByteCharacterIsKeptOrRemovedWhole)
{
    EXPECT_EQ(shortened(QStringLiteral("Volume Café"), 6), QStringLiteral("VlmCé")) << "ends in a two-byte letter";
    EXPECT_EQ(shortened(QStringLiteral("Fülle"), 5), QStringLiteral("Flle")) << "one byte too many: both go";
    // The last character outranks the limit: é takes two bytes although the length is 1.
    EXPECT_EQ(shortened(QStringLiteral("Grand Café"), 1), QStringLiteral("é")) << "the last character, whole";
    EXPECT_EQ(shortened(QStringLiteral("Echo → Hall"), 8), QStringLiteral("EchoHall")) << "three bytes at once";
    EXPECT_EQ(shortened(QStringLiteral("Bass ♪"), 3), QStringLiteral("♪"));
    // The longest text here has 24 bytes, so lengths up to 29 also cover the unshortened case.
    for (const QString& text : {QStringLiteral("Ünterschiedliche Räume"), QStringLiteral("ééééé"),
                                QStringLiteral("Tempo ♩♩♩ Größe")})
        for (int length = -1; length < 30; ++length)
            EXPECT_FALSE(shortened(text, length).contains(QChar::ReplacementCharacter)) << text.toStdString() << " " << length;
}

} // namespace abbreviatetexttest
