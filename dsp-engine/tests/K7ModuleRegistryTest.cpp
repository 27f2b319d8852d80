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
    const char* name;
    int category;
};

// The registration table: order and categories.
const Row kTable[] = {
    {"K7Part", 4},
    {"AudioInputSynth", 2},
    {"VintageBassline", 2},
    {"DrumModule", 2},
    {"ElectricPianoModel", 2},
    {"FMSynth", 2},
    {"PhysicalModel", 2},
    {"Preview", 2},
    {"Sampler", 2},
    {"Scratcher", 2},
    {"SlicePlayer", 2},
    {"Stretcher", 2},
    {"SuperAnalog", 2},
    {"TestSynth", 2},
    {"TonewheelOrgan", 2},
    {"VocalCords", 2},
    {"AnaloguePoly", 2},
    {"MIDITracker", 2},
    {"VocalSynth", 0},
    {"AmpSimulator", 3},
    {"AudioInput", 4},
    {"AudioRecorder", 4},
    {"BeatCutter", 4},
    {"ChannelRouter", 4},
    {"Chorus", 4},
    {"ChordDisplay", 4},
    {"Compressor", 4},
    {"ConvolutionLeslie", 4},
    {"Decimator", 4},
    {"DeEsser", 4},
    {"Delay", 4},
    {"Distortion", 4},
    {"ZaxoCompressor", 4},
    {"DynamicDelay", 4},
    {"EconomyReverb", 4},
    {"Enhancer", 4},
    {"Ensemble", 4},
    {"FilterTapDelay", 4},
    {"Flanger", 4},
    {"FrequencyShifter", 4},
    {"FuzzWah", 4},
    {"Gate", 4},
    {"GrainCloud", 4},
    {"GraphicEQ", 4},
    {"Harmonizer", 3},
    {"KillEQ", 4},
    {"Maximizer", 4},
    {"Metronome", 4},
    {"MultiChorus", 4},
    {"MultiTapDelay", 4},
    {"MultiTapSurround", 4},
    {"NonLinearReverb", 4},
    {"Oscilloscope", 4},
    {"ParametricEQ", 4},
    {"Phaser", 4},
    {"Pumper", 4},
    {"RotarySpeaker", 4},
    {"SafetyLimiter", 4},
    {"Spectral", 4},
    {"SpringReverb", 4},
    {"StereoPanTrim", 4},
    {"StereoReverb", 4},
    {"StereoSurroundPan", 4},
    {"StereoWidth", 4},
    {"SurroundDownmix", 4},
    {"SurroundPan", 4},
    {"SurroundParametricEQ", 4},
    {"SurroundReverb", 4},
    {"SurroundTester", 4},
    {"TalkBox", 4},
    {"TapeDelay", 4},
    {"ThreeBandEQ", 4},
    {"TranceGate", 4},
    {"TubeDrive", 4},
    {"TuningReference", 2},
    {"VintageChorus", 4},
    {"VintageFilter", 4},
    {"VintageFlanger", 4},
    {"VintagePhaser", 4},
    {"VintageTremolo", 4},
    {"Vinyl", 4},
    {"Vocoder", 4},
    {"ValvetoneDelay", 4},
    {"AlternationControl", 0},
    {"LegatoIntervalControl", 0},
    {"Arpeggiator", 1},
    {"ChordDetection", 1},
    {"ChordProcessor", 1},
    {"PolyPhraseSeq", 1},
    {"ControllerToNote", 1},
    {"DrumPlayer", 0},
    {"FilterGroup", 0},
    {"KillerMasterGroove", 1},
    {"LoopAutomator", 1},
    {"MidiChord", 1},
    {"MidiTransformer", 1},
    {"MonoPianoRoll", 1},
    {"MonoStepSequencer", 1},
    {"PhrasePlayer", 0},
    {"PolyStepSequencer", 1},
    {"SimpleDrumSequencer", 1},
    {"RexPlayer", 0},
    {"SliceSequencer", 1},
    {"SustainResonance", 0},
    {"SympatheticResonance", 0},
    {"TestArp", 1},
    {"Thru", 1},
    {"TuningScales", 1},
};

qel::INode* g_parent = nullptr;
qvStreamInfo* g_info = nullptr;
int g_constructed = 0;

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

qvDSP* failingCreator(qel::INode*, qvStreamInfo*)
{
    return nullptr;
}

TEST(ModuleRegistry, EveryTypeNameHasItsCategoryInTableOrder)
{
    K7PartRecord record;
    createModule(&record, "no such type", nullptr, nullptr); // first lookup registers
    EXPECT_TRUE(modulesRegistered());
    EXPECT_TRUE(registerAllModules());

    int count = 0;
    const ModuleRegistryEntry* entries = registeredModules(count);
    ASSERT_EQ(count, 108);
    int perCategory[5] = {};
    for (int i = 0; i < count; ++i) {
        EXPECT_STREQ(entries[i].name, kTable[i].name) << "row " << i + 1;
        EXPECT_EQ(entries[i].category, kTable[i].category) << kTable[i].name;
        EXPECT_EQ(moduleCategory(kTable[i].name), kTable[i].category) << kTable[i].name;
        ++perCategory[kTable[i].category];
    }
    EXPECT_EQ(std::vector<int>(perCategory, perCategory + 5), (std::vector<int>{9, 17, 18, 2, 62}));
    EXPECT_EQ(moduleCategory("TuningReference"), K7CategoryInstrument);
    EXPECT_EQ(moduleCategory("Harmonizer"), K7CategoryMidiEffect);
    EXPECT_EQ(moduleCategory("VocalSynth"), K7CategoryGroup);
    EXPECT_EQ(moduleCategory("Thru"), K7CategoryMidiProcessor);
    EXPECT_EQ(moduleCategory("thru"), -1);
    EXPECT_EQ(moduleCategory(nullptr), -1);
    EXPECT_FALSE(registerModule("Thru", nullptr, 1)) << "names are unique";
    EXPECT_FALSE(registerModule(nullptr, nullptr, 1));
}

// Each name creates its class once a creator is bound to it, and the record
// takes the category and the MIDI flags that follow from it.
TEST(ModuleRegistry, EveryBoundNameCreatesItsModuleWithCategoryAndMidiFlags)
{
    qvStreamInfo info;
    qvDSP_Parent parent;
    for (const Row& row : kTable) {
        const bool generic = std::strcmp(row.name, "K7Part") == 0;
        K7ModuleCreator previous = nullptr;
        if (!generic)
            previous = bindModuleCreator(row.name, &k7CreateModule<StandIn>);
        g_constructed = 0;
        K7PartRecord record;
        ASSERT_TRUE(createModule(&record, row.name, &parent, &info)) << row.name;
        ASSERT_NE(record.module, nullptr);
        EXPECT_EQ(std::string(record.typeName), row.name);
        EXPECT_EQ(record.kind, row.category) << row.name;
        EXPECT_EQ(record.receivesMidi, row.category <= 3) << row.name;
        EXPECT_EQ(record.midiSource, row.category <= 1) << row.name;
        EXPECT_EQ(record.module->parent(), &parent);
        EXPECT_EQ(record.module->streamInfo(), &info);
        if (generic) {
            EXPECT_NE(dynamic_cast<K7Part*>(record.module), nullptr);
            EXPECT_EQ(record.module->getParameterCount(true), 0);
        } else {
            EXPECT_EQ(g_constructed, 1) << row.name;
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
    K7ModuleCreator saved = bindModuleCreator("Delay", nullptr);
    for (const char* name : {"k7part", "K7Part ", "Nonsense", "", "Delay"}) {
        K7PartRecord record;
        record.typeName = "prepared";
        record.kind = 77;
        record.receivesMidi = true;
        record.midiSource = false;
        EXPECT_FALSE(createModule(&record, name, nullptr, &info)) << name;
        EXPECT_EQ(record.module, nullptr) << name;
        EXPECT_STREQ(record.typeName, "prepared") << name;
        EXPECT_EQ(record.kind, 77) << name;
        EXPECT_TRUE(record.receivesMidi);
        EXPECT_FALSE(record.midiSource);
    }
    K7PartRecord record;
    EXPECT_FALSE(createModule(&record, nullptr, nullptr, &info));
    EXPECT_FALSE(createModule(nullptr, "K7Part", nullptr, &info));
    EXPECT_EQ(moduleCategory("Delay"), K7CategoryEffect) << "the name stays registered";

    // A creator that cannot allocate: the record names the type, no module.
    bindModuleCreator("Delay", &failingCreator);
    EXPECT_FALSE(createModule(&record, "Delay", nullptr, &info));
    EXPECT_EQ(record.module, nullptr);
    EXPECT_EQ(record.kind, K7CategoryEffect);
    bindModuleCreator("Delay", saved);
}

TEST(K7Part, ReportsSoundUnlessItsInputIsSilentAndLeavesTheBuffersAlone)
{
    K7Part part(nullptr, nullptr);
    EXPECT_EQ(part.getParameterCount(true), 0);
    EXPECT_EQ(part.getParameterCount(false), 0);
    std::vector<float> left(16), right(16);
    for (int i = 0; i < 16; ++i) {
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
    const Case cases[] = {
        {0x2, 0x0},           // input sounds: the output does too
        {0x3, 0x3},           // input silent: unchanged
        {0x6, 0x4},           // the clear request stays: the buffers are not touched
        {0x100002, 0x100000}, // layout bits pass through
        {0x1, 0x1},
    };
    for (const Case& c : cases) {
        unsigned flags = c.in;
        part.process(channels, channels, 16, &flags, 0);
        EXPECT_EQ(flags, c.out) << std::hex << c.in;
    }
    EXPECT_EQ(std::memcmp(left.data(), leftBefore.data(), sizeof(float) * 16), 0);
    EXPECT_EQ(std::memcmp(right.data(), rightBefore.data(), sizeof(float) * 16), 0);
}

} // namespace
