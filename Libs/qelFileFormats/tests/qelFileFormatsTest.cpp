// The audio format registry.
#include "qelFileFormats/qelFileFormats.h"
#include "qelFileFormats/wavFileReader.h"

#include "RiffBuilder.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <stdexcept>

namespace {

using varnel::test::MessageCapture;

// Paths are matched by their ending and format ids by their whole text. Case counts for an id both
// ways, but for a path only in writing: TAKE.WAV can be read yet not written, while AUDIO::WAV is
// neither. Null and the empty string are valid questions, answered with no.
TEST(qelFileFormatsTest, WhoReadsAndWhoWrites)
{
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    struct Case { const char* name; bool read; bool write; };
    const Case cases[] = {
        {"/music/take.wav", true, true},
        {"/music/TAKE.WAV", true, false},  // writers look at the last three letters as written
        {"AUDIO::wav", true, true},
        {"AUDIO::WAV", false, false},
        {"/music/take.wave", false, false},
        {"/music/take.aiff", false, false},
        {"AUDIO::aiff", false, false},
        {"/music/tåke.wav", true, true},
        {"", false, false},
        {nullptr, false, false},
    };
    for (const Case& c : cases) {
        // The null entry needs the conditional, because streaming a null char pointer into the
        // failure message is undefined.
        EXPECT_EQ(formats->canRead(c.name), c.read) << (c.name ? c.name : "null");
        EXPECT_EQ(formats->canWrite(c.name), c.write) << (c.name ? c.name : "null");
    }
    EXPECT_EQ(formats->formatNames(), std::list<std::string>{"AUDIO::wav"});
    EXPECT_EQ(formats->writableFormatNames(), std::list<std::string>{"AUDIO::wav"});
}

TEST(qelFileFormatsTest, AFileThatCannotBeOpenedIsNullAndLoggedWithWhy)
{
    varnel::test::TempDir dir;
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    const QByteArray missing = dir.filePath("missing.wav").toUtf8();
    MessageCapture capture;
    // The same string serves two failing calls, so the second check also shows that an older
    // reason is overwritten.
    std::string error;
    EXPECT_FALSE(formats->createAudioReaderFor(missing.constData(), &error));
    EXPECT_EQ(error, "No such file or directory");
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_EQ(capture.messages()[0],
              QString("Couldn't open \"%1\" . Error: No such file or directory").arg(QString::fromUtf8(missing)));
    const QByteArray text = dir.writeFile("text.wav", "no wave").toUtf8();
    EXPECT_FALSE(formats->createAudioReaderFor(text.constData(), &error));
    EXPECT_EQ(error, "Unsupported wave file format!");
    // Whatever the refusal of text.wav logged is dropped here, so the empty log checked below
    // speaks for the mp3 name alone.
    capture.clear();

    // The bytes are a valid wave file. Only the name is foreign, so the null answer comes from the
    // choice by name and not from parsing.
    const QByteArray mp3 = wavtest::save(dir.filePath("song.mp3"), wavtest::stereo16(10)).toUtf8();
    EXPECT_FALSE(formats->createAudioReaderFor(mp3.constData()));
    EXPECT_TRUE(capture.messages().isEmpty()) << "no reader tried: nothing logged";
}

TEST(qelFileFormatsTest, ReadersAndWritersByKind)
{
    varnel::test::TempDir dir;
    const QByteArray path = wavtest::save(dir.filePath("ok.wav"), wavtest::stereo16(10)).toUtf8();
    // Both pointers are declared outside the block that owns the registry, so they outlast it and
    // show that neither product leans on it.
    qel::refptr<qelAudioFormatReader> reader;
    qel::refptr<qelAudioFormatWriter> writer;
    {
        qel::refptr<qelFileFormats> formats(new qelFileFormats);
        reader = formats->createAudioReaderFor(path.constData());
        writer = formats->createAudioWriterFor("AUDIO::wav");
        EXPECT_FALSE(formats->createMidiReaderFor(path.constData()));
        EXPECT_FALSE(formats->createMidiWriterFor("AUDIO::wav"));
        EXPECT_FALSE(formats->createAudioWriterFor("AUDIO::aiff"));
    }
    // Both live on after the registry has gone.
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->lengthInFrames(), 10);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->qualityCount(), 3);
    EXPECT_EQ(writer->qualityName(0), "Bitdepth 16 bit");
    EXPECT_EQ(writer->qualityName(1), "Bitdepth 24 bit");
    EXPECT_EQ(writer->qualityName(2), "Bitdepth 32 bit");
    // Valid indices run from 0 to qualityCount() - 1. The ones just outside, 3 and -1, give an
    // empty name instead of an error.
    EXPECT_TRUE(writer->qualityName(3).isEmpty());
    EXPECT_TRUE(writer->qualityName(-1).isEmpty());
    EXPECT_FALSE(writer->write(nullptr, 0)); // not open
    EXPECT_FALSE(writer->close());
}

TEST(qelFileFormatsTest, FirstAcceptingEntryDecidesAlone)
{
    varnel::test::TempDir dir;
    const QByteArray path = wavtest::save(dir.filePath("ok.wav"), wavtest::stereo16(4)).toUtf8();
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    int secondCalls = 0;
    qelFileFormats::FormatEntry second;
    // The list holds an empty part and a name the WAV entry already has. The expected lists below
    // show that the empty part is skipped, the duplicate is listed once, and the order of
    // registration is kept.
    second.names = "AUDIO::raw;;AUDIO::wav;AUDIO::pcm";
    // This also accepts paths with .wav, so the new entry competes with the WAV entry for the same
    // file. AUDIO::pcm matches neither test, which keeps it out of the readable names.
    second.canRead = [](const char* p) { return std::string(p).find("raw") != std::string::npos || std::string(p).find(".wav") != std::string::npos; };
    // Throwing makes a wrong choice visible, and lets the x.raw call check that an exception from
    // a factory becomes a null result and one logged message.
    second.createReader = [&](const char*) -> qelFormatReader* { ++secondCalls; throw std::runtime_error("second"); };
    second.canWrite = [](const char* id) { return std::string(id) == "AUDIO::pcm"; };
    second.createWriter = []() -> qelFormatWriter* { return nullptr; };
    formats->registerFormat(second);

    EXPECT_TRUE(formats->createAudioReaderFor(path.constData())); // the WAV entry comes first
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(formats->formatNames(), (std::list<std::string>{"AUDIO::wav", "AUDIO::raw"}));
    EXPECT_EQ(formats->writableFormatNames(), (std::list<std::string>{"AUDIO::wav", "AUDIO::pcm"}));
    MessageCapture capture;
    // The WAV entry does not take .raw, so the second entry is asked. Its exception ends the
    // search with null, and its text closes the message.
    EXPECT_FALSE(formats->createReaderFor("x.raw"));
    EXPECT_EQ(secondCalls, 1);
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_TRUE(capture.messages()[0].endsWith(". Error: second"));
    EXPECT_FALSE(formats->createWriterFor("AUDIO::pcm")); // its factory answers null
}

} // namespace
