// The module registry: every type name with its category, creation through
// bound creators, unknown names, and the generic part module.
#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/K7Part.h"
#include "K7Engine/qvDSP.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Row
{
    // Points at a string literal, so rows own nothing and the table needs no cleanup.
    const char* name;
    K7ModuleCategory category;
};

// Short names for the table rows. The tests also rely on the numbers behind them, 0 for Group up
// to 4 for Effect.
constexpr K7ModuleCategory Group = K7ModuleCategory::Group;
constexpr K7ModuleCategory MidiProcessor = K7ModuleCategory::MidiProcessor;
constexpr K7ModuleCategory Instrument = K7ModuleCategory::Instrument;
constexpr K7ModuleCategory MidiEffect = K7ModuleCategory::MidiEffect;
constexpr K7ModuleCategory Effect = K7ModuleCategory::Effect;

// The registration table: order and categories.
const Row kTable[] = {
    {"K7Part", Effect},
    {"AudioInputSynth", Instrument},
    {"VintageBassline", Instrument},
    {"DrumModule", Instrument},
    {"ElectricPianoModel", Instrument},
    {"FMSynth", Instrument},
    {"PhysicalModel", Instrument},
    {"Preview", Instrument},
    {"Sampler", Instrument},
    {"Scratcher", Instrument},
    {"SlicePlayer", Instrument},
    {"Stretcher", Instrument},
    {"SuperAnalog", Instrument},
    {"TestSynth", Instrument},
    {"TonewheelOrgan", Instrument},
    {"VocalCords", Instrument},
    {"AnaloguePoly", Instrument},
    {"MIDITracker", Instrument},
    {"VocalSynth", Group},
    {"AmpSimulator", MidiEffect},
    {"AudioInput", Effect},
    {"AudioRecorder", Effect},
    {"BeatCutter", Effect},
    {"ChannelRouter", Effect},
    {"Chorus", Effect},
    {"ChordDisplay", Effect},
    {"Compressor", Effect},
    {"ConvolutionLeslie", Effect},
    {"Decimator", Effect},
    {"DeEsser", Effect},
    {"Delay", Effect},
    {"Distortion", Effect},
    {"ZaxoCompressor", Effect},
    {"DynamicDelay", Effect},
    {"EconomyReverb", Effect},
    {"Enhancer", Effect},
    {"Ensemble", Effect},
    {"FilterTapDelay", Effect},
    {"Flanger", Effect},
    {"FrequencyShifter", Effect},
    {"FuzzWah", Effect},
    {"Gate", Effect},
    {"GrainCloud", Effect},
    {"GraphicEQ", Effect},
    {"Harmonizer", MidiEffect},
    {"KillEQ", Effect},
    {"Maximizer", Effect},
    {"Metronome", Effect},
    {"MultiChorus", Effect},
    {"MultiTapDelay", Effect},
    {"MultiTapSurround", Effect},
    {"NonLinearReverb", Effect},
    {"Oscilloscope", Effect},
    {"ParametricEQ", Effect},
    {"Phaser", Effect},
    {"Pumper", Effect},
    {"RotarySpeaker", Effect},
    {"SafetyLimiter", Effect},
    {"Spectral", Effect},
    {"SpringReverb", Effect},
    {"StereoPanTrim", Effect},
    {"StereoReverb", Effect},
    {"StereoSurroundPan", Effect},
    {"StereoWidth", Effect},
    {"SurroundDownmix", Effect},
    {"SurroundPan", Effect},
    {"SurroundParametricEQ", Effect},
    {"SurroundReverb", Effect},
    {"SurroundTester", Effect},
    {"TalkBox", Effect},
    {"TapeDelay", Effect},
    {"ThreeBandEQ", Effect},
    {"TranceGate", Effect},
    {"TubeDrive", Effect},
    {"TuningReference", Instrument},
    {"VintageChorus", Effect},
    {"VintageFilter", Effect},
    {"VintageFlanger", Effect},
    {"VintagePhaser", Effect},
    {"VintageTremolo", Effect},
    {"Vinyl", Effect},
    {"Vocoder", Effect},
    {"ValvetoneDelay", Effect},
    {"AlternationControl", Group},
    {"LegatoIntervalControl", Group},
    {"Arpeggiator", MidiProcessor},
    {"ChordDetection", MidiProcessor},
    {"ChordProcessor", MidiProcessor},
    {"PolyPhraseSeq", MidiProcessor},
    {"ControllerToNote", MidiProcessor},
    {"DrumPlayer", Group},
    {"FilterGroup", Group},
    {"KillerMasterGroove", MidiProcessor},
    {"LoopAutomator", MidiProcessor},
    {"MidiChord", MidiProcessor},
    {"MidiTransformer", MidiProcessor},
    {"MonoPianoRoll", MidiProcessor},
    {"MonoStepSequencer", MidiProcessor},
    {"PhrasePlayer", Group},
    {"PolyStepSequencer", MidiProcessor},
    {"SimpleDrumSequencer", MidiProcessor},
    {"RexPlayer", Group},
    {"SliceSequencer", MidiProcessor},
    {"SustainResonance", Group},
    {"SympatheticResonance", Group},
    {"TestArp", MidiProcessor},
    {"Thru", MidiProcessor},
    {"TuningScales", MidiProcessor},
};

qel::INode* g_parent = nullptr;
qvStreamInfo* g_info = nullptr;
int g_constructed = 0;

// Bound in turn to each name except K7Part. Its constructor has the parent and info arguments that
// k7CreateModule passes on, and the counter shows how often a creator really built something.
class StandIn : public qvDSP
{
public:
    StandIn(qel::INode* parent, qvStreamInfo* info) : qvDSP(parent, info)
    {
        ++g_constructed;
        g_info = info;
        g_parent = parent;
    }
};

// Has the signature of a creator but yields no module, which lets a test reach the failure after
// the name and its creator were both found.
qvDSP* failingCreator(qel::INode*, qvStreamInfo*)
{
    return nullptr;
}

TEST(ModuleRegistry, EveryTypeNameHasItsCategoryInTableOrder)
{
    K7PartRecord record;
    createModule(&record, "no such type", nullptr, nullptr); // first lookup registers
    EXPECT_TRUE(modulesRegistered());
    // Registering again reports success and must not add rows; the count below would show
    // duplicates.
    EXPECT_TRUE(registerAllModules());

    int count = 0;
    const ModuleRegistryEntry* entries = registeredModules(count);
    // Stops the test on a mismatch, because the loop uses count to index kTable as well and would
    // otherwise run past its end.
    ASSERT_EQ(count, 108);
    int perCategory[5] = {};
    for (int i = 0; i < count; ++i) {
        EXPECT_STREQ(entries[i].name, kTable[i].name) << "row " << i + 1;
        EXPECT_EQ(entries[i].category, kTable[i].category) << kTable[i].name;
        EXPECT_EQ(moduleCategory(kTable[i].name), kTable[i].category) << kTable[i].name;
        // The category number is the index, which works because the table holds only 0 to 4; None
        // is -1 and must not appear in it.
        ++perCategory[int(kTable[i].category)];
    }
    // The totals stand in order of category number: 9 groups, 17 MIDI processors, 18 instruments,
    // 2 MIDI effects and 62 effects, together the 108 rows.
    EXPECT_EQ(std::vector<int>(perCategory, perCategory + 5), (std::vector<int>{9, 17, 18, 2, 62}));
    // The category numbers are those of the table.
    EXPECT_EQ(int(moduleCategory("TuningReference")), 2);
    EXPECT_EQ(int(moduleCategory("Harmonizer")), 3);
    EXPECT_EQ(int(moduleCategory("VocalSynth")), 0);
    EXPECT_EQ(int(moduleCategory("Thru")), 1);
    EXPECT_EQ(int(moduleCategory("Delay")), 4);
    // Lookup is case-sensitive, and a null name gives None just as an unknown one does.
    EXPECT_EQ(moduleCategory("thru"), K7ModuleCategory::None);
    EXPECT_EQ(moduleCategory(nullptr), K7ModuleCategory::None);
    EXPECT_EQ(int(K7ModuleCategory::None), -1);
    EXPECT_FALSE(registerModule("Thru", nullptr, MidiProcessor)) << "names are unique";
    EXPECT_FALSE(registerModule(nullptr, nullptr, MidiProcessor));
}

// Each name creates its class once a creator is bound to it, and the record
// takes the category and the MIDI flags that follow from it.
TEST(ModuleRegistry, EveryBoundNameCreatesItsModuleWithCategoryAndMidiFlags)
{
    qvStreamInfo info;
    // Declared outside the loop so that it outlives each record; a record's destructor releases
    // its module, which must still be able to leave its parent.
    qvDSP_Parent parent;
    for (const Row& row : kTable) {
        // K7Part keeps the creator that registration gave it, so this row checks the real class
        // instead of the test's own.
        const bool generic = std::strcmp(row.name, "K7Part") == 0;
        K7ModuleCreator previous = nullptr;
        if (!generic)
            previous = bindModuleCreator(row.name, &k7CreateModule<StandIn>);
        // The counter is global and still holds the previous row's result.
        g_constructed = 0;
        K7PartRecord record;
        // The checks that follow dereference record.module, so a failed creation has to end the
        // test here.
        ASSERT_TRUE(createModule(&record, row.name, &parent, &info)) << row.name;
        ASSERT_NE(record.module, nullptr);
        EXPECT_EQ(std::string(record.typeName), row.name);
        EXPECT_EQ(record.kind, row.category) << row.name;
        // Relies on the category order: 0 to 3 receive MIDI, and only 0 and 1 are sources. Thru
        // (1) gets both flags, Harmonizer (3) only the first, Delay (4) neither.
        EXPECT_EQ(record.receivesMidi, row.category <= MidiEffect) << row.name;
        EXPECT_EQ(record.midiSource, row.category <= MidiProcessor) << row.name;
        EXPECT_EQ(record.module->parent(), &parent);
        EXPECT_EQ(record.module->streamInfo(), &info);
        if (generic) {
            EXPECT_NE(dynamic_cast<K7Part*>(record.module), nullptr);
            EXPECT_EQ(record.module->getParameterCount(true), 0);
        } else {
            EXPECT_EQ(g_constructed, 1) << row.name;
            // The registry is shared by the whole process, so the earlier creator goes back before
            // the next row. The module already made does not need the binding any more.
            bindModuleCreator(row.name, previous);
        }
        // The record keeps nothing else the registry did not set.
        EXPECT_EQ(record.name, nullptr);
        EXPECT_EQ(record.count, 0);
        EXPECT_EQ(record.fadeState.load(), K7PartRecord::Pending);
    }
    EXPECT_TRUE(parent.children().empty()) << "records released their modules";
}

TEST(ModuleRegistry, UnknownOrUnboundNamesLeaveTheRecordAsItWas)
{
    qvStreamInfo info;
    // Binding null takes away the creator but not the name. The returned creator is kept to
    // restore the binding at the end.
    K7ModuleCreator saved = bindModuleCreator("Delay", nullptr);
    // Names must match exactly: a different case or a trailing space is enough to fail. "Delay" is
    // the one registered name here and fails only for want of a creator.
    for (const char* name : {"k7part", "K7Part ", "Nonsense", "", "Delay"}) {
        K7PartRecord record;
        record.typeName = "prepared";
        // 77 is no category in the table, so any write to the field would show.
        record.kind = K7ModuleCategory(77);
        // An Effect does not receive MIDI, so a true that survives shows that the unbound "Delay"
        // did not set the flags either.
        record.receivesMidi = true;
        record.midiSource = false;
        EXPECT_FALSE(createModule(&record, name, nullptr, &info)) << name;
        EXPECT_EQ(record.module, nullptr) << name;
        EXPECT_STREQ(record.typeName, "prepared") << name;
        EXPECT_EQ(record.kind, K7ModuleCategory(77)) << name;
        EXPECT_TRUE(record.receivesMidi);
        EXPECT_FALSE(record.midiSource);
    }
    K7PartRecord record;
    EXPECT_FALSE(createModule(&record, nullptr, nullptr, &info));
    // A null record is refused even though the name is valid and has a creator.
    EXPECT_FALSE(createModule(nullptr, "K7Part", nullptr, &info));
    EXPECT_EQ(moduleCategory("Delay"), Effect) << "the name stays registered";

    // A creator that cannot allocate: the record names the type, no module.
    bindModuleCreator("Delay", &failingCreator);
    // Unlike the cases above, the record does change although the call returns false: its kind
    // becomes Effect. A caller must not take false to mean an untouched record.
    EXPECT_FALSE(createModule(&record, "Delay", nullptr, &info));
    EXPECT_EQ(record.module, nullptr);
    EXPECT_EQ(record.kind, Effect);
    bindModuleCreator("Delay", saved);
}

TEST(K7Part, ReportsSoundUnlessItsInputIsSilentAndLeavesTheBuffersAlone)
{
    K7Part part(nullptr, nullptr);
    EXPECT_EQ(part.getParameterCount(true), 0);
    EXPECT_EQ(part.getParameterCount(false), 0);
    std::vector<float> left(16), right(16);
    for (int i = 0; i < 16; ++i) {
        // A ramp from -1.0 to 2.75 with its negative on the right, so swapped, scaled or cleared
        // channels would all differ from the copies.
        left[std::size_t(i)] = float(i) * 0.25f - 1.0f;
        right[std::size_t(i)] = -left[std::size_t(i)];
    }
    const std::vector<float> leftBefore = left, rightBefore = right;
    float* channels[2] = {left.data(), right.data()};
    struct Case
    {
        unsigned in;
        unsigned out;
    };
    // Bit 0 marks a silent input and bit 1 a silent output. With bit 0 clear, bit 1 is cleared:
    // 0x6 becomes 0x4. With bit 0 set nothing changes, so 0x1 stays 0x1 and the part does not set
    // bit 1 itself.
    const Case cases[] = {
        {0x2, 0x0},           // input sounds: the output does too
        {0x3, 0x3},           // input silent: unchanged
        {0x6, 0x4},           // the clear request stays: the buffers are not touched
        {0x100002, 0x100000}, // layout bits pass through
        {0x1, 0x1},
    };
    for (const Case& c : cases) {
        // process rewrites the flags through the pointer, so it gets a copy and the case keeps its
        // input for the failure message.
        unsigned flags = c.in;
        // Input and output are the same arrays, so the part works in place and any write would
        // damage the samples compared below.
        part.process(channels, channels, 16, &flags, 0);
        EXPECT_EQ(flags, c.out) << std::hex << c.in;
    }
    // Comparing bytes is stricter than comparing floats: at i = 4 the right channel holds -0.0,
    // which would equal 0.0 as a float but not here.
    EXPECT_EQ(std::memcmp(left.data(), leftBefore.data(), sizeof(float) * 16), 0);
    EXPECT_EQ(std::memcmp(right.data(), rightBefore.data(), sizeof(float) * 16), 0);
}

} // namespace
