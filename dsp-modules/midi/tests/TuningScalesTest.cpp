// Tuning scales: the degree of each key, Transpose against Re-pitch only,
// the depth, choosing scale A or B (also by playing direction), the scale
// rows (byte-reversed blocks included, bad blocks refused), rotation, and
// ".scl" and ".tun" files read from a folder, also in a comma locale.
#include "ContentPatchTest.h"
#include "ProcessorTestSupport.h"

#include "tuning/TuningScales.h"

#include "K7ContentManager/ContentManager.h"

#include "K7Engine/K7StreamManager.h"

#include "TestSupport/CommaLocale.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <unistd.h>

namespace tuningscalestest {

using namespace proctest;
using TS = TuningScales;

// The length from getData is in bytes. Index 0 holds the block's header and degree d sits at d +
// 1, so a Length of 12 gives 13 floats. A null answer gives an empty vector.
std::vector<float> scaleOf(qvDSP& m, int row)
{
    int length = 0;
    const auto* floats = static_cast<const float*>(m.getData(row, length));
    return floats ? std::vector<float>(floats, floats + length / 4) : std::vector<float>();
}

std::vector<uint8_t> bytesOf(const std::vector<float>& floats)
{
    std::vector<uint8_t> bytes(floats.size() * 4);
    std::memcpy(bytes.data(), floats.data(), bytes.size());
    return bytes;
}

// The answer is the degree plus one and turns negative while scale B is chosen, so the sign alone
// tells the scale.
int degreeIndicator(qvDSP& m)
{
    int length = 0;
    return *static_cast<const int32_t*>(m.getData(TS::DegreeData, length));
}

class TuningTable : public ::testing::TestWithParam<int>
{
protected:
    int block() const { return GetParam(); }
    // The note a key becomes.
    K7NoteHead play(MidiRig& rig, int key, int keyOffset = 0)
    {
        // Tests call play() several times on one rig; without the clear, earlier notes would break
        // the count of one.
        rig.capture().clear();
        const K7EngineEvent note = engineNote(key, 100, keyOffset);
        rig.module().receiveMidi(note.bytes);
        const std::vector<K7NoteHead> notes = notesOf(rig.capture());
        EXPECT_EQ(notes.size(), 1u);
        return notes.empty() ? K7NoteHead() : notes[0];
    }
};

// The key itself comes out as played in both modes; the shift goes elsewhere. Key 61 is degree 1
// with an entry of -1: mode 0 puts it in keyOffset, mode 1 in pitchOffset.
TEST_P(TuningTable, TheDefaultScalePlaysBlackKeysAsTheWhiteKeyBelow)
{
    struct Row
    {
        int mode;
        int key;
        int keyOffset;
        float pitchOffset;
    };
    const Row rows[] = {
        {0, 61, -1, 0.0f}, // C#4 as C4
        {0, 62, 0, 0.0f},  // D4 unchanged
        {1, 61, 0, -1.0f}, // re-pitch only: the key stays
        {1, 70, 0, -1.0f},
    };
    for (const Row& r : rows) {
        MidiRig rig("TuningScales");
        setStep(rig.module(), TS::Mode, r.mode);
        rig.run(block(), block());
        const K7NoteHead n = play(rig, r.key);
        EXPECT_EQ(n.key, r.key);
        EXPECT_EQ(n.keyOffset, r.keyOffset) << r.key << " mode " << r.mode;
        EXPECT_FLOAT_EQ(n.pitchOffset, r.pitchOffset) << r.key << " mode " << r.mode;
    }
}

TEST_P(TuningTable, DepthScalesTheShiftAndTransposeRoundsItToTheNearestKey)
{
    MidiRig rig("TuningScales");
    // The shift of -1 becomes -1.5, halfway between two keys. The upper one is taken, -1, and the
    // -0.5 left goes to pitchOffset, so the two still add up to -1.5.
    rig.module().setParameter(TS::Depth, 0.75f); // 150 %
    rig.run(block(), block());
    const K7NoteHead n = play(rig, 61);
    EXPECT_EQ(n.keyOffset, -1);
    EXPECT_FLOAT_EQ(n.pitchOffset, -0.5f);
}

TEST_P(TuningTable, DegreesCountFromTheRootOverTheLength)
{
    MidiRig rig("TuningScales");
    setStep(rig.module(), TS::Length, 7);
    setStep(rig.module(), TS::Root, 60);
    rig.run(block(), block());
    // Keys below the root need a remainder that is not negative: 59 - 60 = -1 gives 6, and 0 - 60
    // = -60 gives -60 + 63 = 3, where the % of C++ would answer -1 and -4.
    for (const auto& [key, degree] : std::vector<std::pair<int, int>>{{60, 0}, {66, 6}, {67, 0}, {59, 6}, {0, 3}}) {
        play(rig, key);
        EXPECT_EQ(degreeIndicator(rig.module()), degree + 1) << key;
    }
}

TEST_P(TuningTable, ALargeNegativeKeyOffsetStillFindsItsDegree)
{
    MidiRig rig("TuningScales");
    rig.run(block(), block());
    // 60 + 12 x 256 + offset = -1: degree 11 (B, no shift), not -1.
    const int offset = -60 - 12 * 256 - 1;
    const K7NoteHead n = play(rig, 60, offset);
    EXPECT_EQ(degreeIndicator(rig.module()), 12);
    EXPECT_EQ(n.keyOffset, offset);
    EXPECT_FLOAT_EQ(n.pitchOffset, 0.0f);
    // Further down still: C# eleven octaves below key 0 plays as C.
    const K7NoteHead low = play(rig, 1, -12 * 11 * 300);
    // 39600 semitones are whole octaves, so key 1 keeps degree 1 and its shift of -1. The result,
    // -39601, does not fit in 16 bits.
    EXPECT_EQ(low.keyOffset, -12 * 11 * 300 - 1);
}

TEST_P(TuningTable, PlayingDirectionChoosesScaleAUpAndScaleBDown)
{
    MidiRig rig("TuningScales");
    setStep(rig.module(), TS::Select, 2);
    rig.run(block(), block());
    // Each key is judged against the one before it, so the order matters and one rig plays them
    // all. The first key takes A, 62 after 64 falls to B, the repeated 62 stays on B, and 63 rises
    // back to A.
    const struct
    {
        int key;
        bool scaleB;
    } steps[] = {{60, false}, {64, false}, {62, true}, {62, true}, {63, false}};
    for (const auto& s : steps) {
        play(rig, s.key);
        EXPECT_EQ(degreeIndicator(rig.module()) < 0, s.scaleB) << s.key;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, TuningTable, ::testing::ValuesIn(blockSizes()));

TEST(TuningRows, BlocksAreTakenPlainOrByteReversedAndBadOnesRefused)
{
    MidiRig rig("TuningScales");
    qvDSP& m = rig.module();
    const std::vector<float> before = scaleOf(m, TS::ScaleB);
    ASSERT_EQ(before.size(), 13u);

    // Only the header, no header, too long, not finite, not whole floats.
    EXPECT_FALSE(m.setData(TS::ScaleB, bytesOf({1.0f}).data(), 4));
    // A block must open with the header 1.0; here 2.0 stands in its place, though the shift after
    // it is valid. The next block is one float over the limit of 129.
    EXPECT_FALSE(m.setData(TS::ScaleB, bytesOf({2.0f, 0.5f}).data(), 8));
    EXPECT_FALSE(m.setData(TS::ScaleB, bytesOf(std::vector<float>(130, 1.0f)).data(), 130 * 4));
    EXPECT_FALSE(m.setData(TS::ScaleB, bytesOf({1.0f, NAN}).data(), 8));
    EXPECT_FALSE(m.setData(TS::ScaleB, bytesOf({1.0f, INFINITY}).data(), 8));
    EXPECT_FALSE(m.setData(TS::ScaleB, bytesOf({1.0f, 0.5f}).data(), 7));
    EXPECT_FALSE(m.setData(TS::ScaleB, nullptr, 8));
    EXPECT_EQ(scaleOf(m, TS::ScaleB), before);

    // A whole scale of 129 floats fits.
    std::vector<float> full(TS::BlockFloats, 0.25f);
    full[0] = 1.0f;
    EXPECT_TRUE(m.setData(TS::ScaleB, bytesOf(full).data(), int(full.size() * 4)));

    // Big-endian: every float byte-reversed.
    std::vector<uint8_t> reversed = bytesOf({1.0f, 0.5f, -0.25f});
    for (std::size_t i = 0; i < reversed.size(); i += 4)
        std::reverse(reversed.begin() + long(i), reversed.begin() + long(i) + 4);
    ASSERT_TRUE(m.setData(TS::ScaleB, reversed.data(), int(reversed.size())));
    const std::vector<float> b = scaleOf(m, TS::ScaleB);
    EXPECT_EQ(b[0], 1.0f);
    EXPECT_EQ(b[1], 0.5f);
    EXPECT_EQ(b[2], -0.25f);
    EXPECT_EQ(b[3], 0.25f) << "degrees beyond the block stay";
}

TEST(TuningRows, RotatingDownThenUpIsTheIdentity)
{
    MidiRig rig("TuningScales");
    qvDSP& m = rig.module();
    setStep(m, TS::Length, 7);
    // 36 bytes are the header and eight degrees, one more than the Length covers. Rotating down
    // takes 0.1 from the first of the seven places to the last; the values change places but are
    // not recomputed against the new first degree.
    ASSERT_TRUE(m.setData(TS::ScaleB, bytesOf({1.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}).data(), 36));
    const std::vector<float> a = scaleOf(m, TS::ScaleA);
    const std::vector<float> b = scaleOf(m, TS::ScaleB);
    ASSERT_TRUE(m.setData(TS::RotateDown, nullptr, 0));
    EXPECT_EQ(scaleOf(m, TS::ScaleB), (std::vector<float>{1.0f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.1f}));
    ASSERT_TRUE(m.setData(TS::RotateUp, nullptr, 0));
    EXPECT_EQ(scaleOf(m, TS::ScaleA), a);
    EXPECT_EQ(scaleOf(m, TS::ScaleB), b);
    // The eighth degree lies beyond the length and takes no part.
    setStep(m, TS::Length, 8);
    EXPECT_FLOAT_EQ(scaleOf(m, TS::ScaleB)[8], 0.8f);
}

TEST(TuningRows, CommentsAreOwnedCopiesBoundedByTheirLength)
{
    MidiRig rig("TuningScales");
    qvDSP& m = rig.module();
    const char text[] = {'J', 'u', 's', 't', 'X', 'Y'}; // no terminator within the length given
    // The module has to stop after the four bytes given and add its own terminator, hence the
    // answered length of 5.
    ASSERT_TRUE(m.setData(TS::CommentA, text, 4));
    int length = 0;
    EXPECT_STREQ(static_cast<const char*>(m.getData(TS::CommentA, length)), "Just");
    EXPECT_EQ(length, 5);
    // One byte clears the comment, even though it is not a terminator; the answer is then null,
    // not an empty string.
    ASSERT_TRUE(m.setData(TS::CommentA, "x", 1));
    EXPECT_EQ(m.getData(TS::CommentA, length), nullptr);
    EXPECT_EQ(length, 0);
}

// ---------------------------------------------------------------------------
// Edits from the control thread while the audio thread plays.

TEST(TuningThreads, ScaleEditsMadeWhileABlockRunsArriveWholeAtTheNextNote)
{
    MidiRig rig("TuningScales");
    rig.process(64);
    whileABlockIsHeld(rig, 64, [&] {
        // Two blocks and two rotations: the first block is never seen.
        const std::vector<float> half = {1.0f, 0.0f, 0.5f, 0.0f};
        const std::vector<float> quarter = {1.0f, 0.0f, 0.25f, 0.0f};
        ASSERT_TRUE(rig.module().setData(TS::ScaleA, bytesOf(half).data(), 16));
        ASSERT_TRUE(rig.module().setData(TS::ScaleA, bytesOf(quarter).data(), 16));
        ASSERT_TRUE(rig.module().setData(TS::RotateDown, nullptr, 0));
        ASSERT_TRUE(rig.module().setData(TS::RotateUp, nullptr, 0));
    });
    std::vector<K7NoteHead> notes;
    // The note plays on a thread of its own, as audio would. The join comes before `notes` is
    // read, so the vector needs no lock.
    std::thread audio([&] {
        rig.capture().clear();
        const K7EngineEvent note = engineNote(61, 100);
        rig.module().receiveMidi(note.bytes);
        notes = notesOf(rig.capture());
    });
    audio.join();
    ASSERT_EQ(notes.size(), 1u);
    // Key 61 is degree 1, index 2 of the block. It reads 0.25 if the second block and both
    // rotations arrived, 0.5 if the first block alone did, and 0 if one rotation is missing. A
    // shift of 0.25 rounds to no key, so it stays in pitchOffset.
    EXPECT_EQ(notes[0].keyOffset, 0);
    EXPECT_FLOAT_EQ(notes[0].pitchOffset, 0.25f);
}

TEST(TuningThreads, NotesPlayWhileTheScalesAreEdited)
{
    MidiRig rig("TuningScales");
    rig.capture().reserve(1 << 16);
    std::atomic<bool> done{false};
    // The blocks go on until the editor has made some edits, so that a
    // thread started late on a busy machine still overlaps the audio.
    std::atomic<int> edits{0};
    std::thread audio([&] {
        for (int b = 0; b < 400 || edits.load() < 20; ++b) {
            rig.noteOn(60 + b % 12);
            rig.noteOff(60 + b % 12);
            rig.process(64);
            if (b % 50 == 0)
                rig.capture().clear();
        }
        done.store(true);
    });
    std::vector<float> scale = {1.0f, 0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f, 0.7f, -0.8f, 0.9f, -1.0f, 0.0f, 0.2f};
    // The two loops cannot lock each other up: editing goes on until `done`, and the audio thread
    // sets `done` after at least 400 blocks and 20 edits. That also guarantees the final count.
    while (!done.load()) {
        const int n = edits.load();
        // Walks over indexes 1 to 12 and leaves the header at index 0 alone, as a changed header
        // would have the block refused.
        scale[1 + n % 12] += 0.01f;
        EXPECT_TRUE(rig.module().setData(TS::ScaleB, bytesOf(scale).data(), int(scale.size() * 4)));
        rig.module().setData(n % 2 ? TS::RotateUp : TS::RotateDown, nullptr, 0);
        int length = 0;
        // The answer is dropped; the call is there to read the indicator while notes are being
        // played.
        rig.module().getData(TS::DegreeData, length);
        edits.fetch_add(1);
    }
    audio.join();
    EXPECT_GE(edits.load(), 20);
}

// ---------------------------------------------------------------------------
// Scale files, through a patch with a content manager.

class ScaleFiles : public miditest::ContentPatchTest
{
protected:
    void SetUp() override
    {
        open("TuningScales", 256, "varnel-scales");
    }
    std::string write(const char* name, const std::string& text)
    {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before its path goes to load().
        const std::filesystem::path path = folder / name;
        std::ofstream(path) << text;
        return path.string();
    }
    qvDSP& module() { return *patch->partModule(0); }
    bool load(int id, const std::string& path)
    {
        return module().setData(id, path.c_str(), int(path.size()) + 1);
    }


};

// A seven-step just major scale; degree i is key i, so each entry is the
// degree's pitch less i semitones.
const char* const kSevenSteps = "! just7.scl\n"
                                "!\n"
                                "Just major, seven steps\n"
                                " 7\n"
                                "!\n"
                                " 203.910\n"
                                " 386.314\n"
                                " 498.045\n"
                                " 701.955\n"
                                " 884.359\n"
                                " 1088.269\n"
                                " 2/1\n";

void expectSevenSteps(qvDSP& m, const char* where)
{
    int length = 0;
    const float suggested = *static_cast<const float*>(m.getData(TS::SuggestedLengthData, length));
    // Length counts from 1 and is normalised over 127 steps, so 7 is (7 - 1) / 127.
    EXPECT_FLOAT_EQ(suggested, 6.0f / 127.0f) << where << ": a Length of 7";
    EXPECT_STREQ(static_cast<const char*>(m.getData(TS::CommentA, length)), "Just major, seven steps") << where;
    // Needed before the read, since scaleOf answers Length + 1 floats. It leaves the module's
    // Length at 7.
    setStep(m, TS::Length, 7);
    const std::vector<float> a = scaleOf(m, TS::ScaleA);
    ASSERT_EQ(a.size(), 8u) << where;
    // Degree 0 is not in the file and stands at 0 cents, while the closing 2/1 is the period and
    // gets no entry. Degree 1 is 203.910 / 100 - 1 = 1.0391 semitones.
    const double cents[] = {0.0, 203.910, 386.314, 498.045, 701.955, 884.359, 1088.269};
    for (int d = 0; d < 7; ++d)
        EXPECT_NEAR(a[std::size_t(d + 1)], cents[d] / 100.0 - d, 1e-4) << where << ", degree " << d;
}

TEST_F(ScaleFiles, ASevenStepScalaFileSuggestsALengthOfSeven)
{
    ASSERT_TRUE(load(TS::LoadFileA, write("just7.scl", kSevenSteps)));
    expectSevenSteps(module(), "C locale");
}

// Twelve notes a period, each a quarter tone off but C, all a quarter cent
// up (the table's base).
std::string quarterTones()
{
    std::string text = "; Quarter tones\n[Tuning]\n";
    // Note 12 at 1200.25 lies an octave above note 0 at 0.25 and closes the period. The ".25" is
    // plain text, so the file has a decimal point in whatever locale it is written.
    for (int n = 0; n <= 12; ++n)
        text += "note " + std::to_string(n) + "=" + std::to_string(n * 100 + (n % 12 ? 50 : 0)) + ".25\n";
    return text;
}

void expectQuarterTones(qvDSP& m, const char* where)
{
    int length = 0;
    EXPECT_FLOAT_EQ(*static_cast<const float*>(m.getData(TS::SuggestedLengthData, length)), 11.0f / 127.0f) << where;
    setStep(m, TS::Length, 12);
    const std::vector<float> b = scaleOf(m, TS::ScaleB);
    ASSERT_EQ(b.size(), 13u) << where;
    // The base of a quarter cent is kept, not subtracted: degree 0 reads 0.0025, and note 1 at
    // 150.25 cents gives 1.5025 - 1 = 0.5025.
    EXPECT_NEAR(b[1], 0.0025f, 1e-5) << where;
    for (int d = 1; d < 12; ++d)
        EXPECT_NEAR(b[std::size_t(d + 1)], 0.5025f, 1e-5) << where << ", degree " << d;
    EXPECT_STREQ(static_cast<const char*>(m.getData(TS::CommentB, length)), " Quarter tones") << where;
}

TEST_F(ScaleFiles, ATuningTableFillsItsPeriod)
{
    ASSERT_TRUE(load(TS::LoadFileB, write("quarter.tun", quarterTones())));
    expectQuarterTones(module(), "C locale");
}

TEST_F(ScaleFiles, FilesReadAlikeInACommaLocale)
{
    const std::string scala = write("just7.scl", kSevenSteps);
    const std::string tun = write("quarter.tun", quarterTones());
    // From here on the decimal sign is a comma, and C functions such as strtod would stop at the
    // point and read 203.910 as 203. Both file readers and the parameter's format have to work
    // regardless of it.
    varnel::test::CommaLocale comma;
    VARNEL_REQUIRE_COMMA_LOCALE(comma);
    ASSERT_TRUE(load(TS::LoadFileA, scala));
    expectSevenSteps(module(), "comma locale");
    ASSERT_TRUE(load(TS::LoadFileB, tun));
    expectQuarterTones(module(), "comma locale");
    char text[qvParameterType::TextSize];
    module().getParameterDescriptor(TS::Depth)->type->format(text, 0.75f);
    EXPECT_STREQ(text, "150.0");
}

TEST_F(ScaleFiles, AFileThatDoesNotLoadChangesNothing)
{
    const std::vector<float> before = scaleOf(module(), TS::ScaleA);
    EXPECT_FALSE(load(TS::LoadFileA, (folder / "missing.scl").string()));
    // The name line can be read before the missing count is noticed, so the null comment checked
    // below shows that a failed load stores nothing of what it had read.
    EXPECT_FALSE(load(TS::LoadFileA, write("broken.scl", "! no count\nJust a name\n")));
    EXPECT_FALSE(load(TS::LoadFileA, write("huge.scl", "!\nToo many\n 500\n 100.0\n")));
    EXPECT_FALSE(module().setData(TS::LoadFileA, "", 1));
    EXPECT_EQ(scaleOf(module(), TS::ScaleA), before);
    int length = 0;
    EXPECT_EQ(module().getData(TS::CommentA, length), nullptr);
    // The value from before a load, close to 11/127 = 0.0866, the Length of 12.
    EXPECT_FLOAT_EQ(*static_cast<const float*>(module().getData(TS::SuggestedLengthData, length)), 0.086f);
}

} // namespace tuningscalestest
