#include "K7Engine/K7ModuleRegistry.h"

#include "K7Engine/K7Part.h"

#include <cstring>
#include <vector>

namespace {

struct TableRow
{
    const char* name;
    int32_t category;
};

// The engine's module types in registration order. Rows 2-19 are the
// instrument modules (and the MIDI tracker), 20-83 the effect modules,
// 84-108 the MIDI modules.
constexpr TableRow kTable[] = {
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

struct Binding
{
    const char* name;
    K7ModuleCreator creator;
};

struct Registry
{
    std::vector<ModuleRegistryEntry> entries;
    std::vector<Binding> bindings;
    bool registered = false;
};

// Created at first use (possibly during another library's static
// initialisation), destroyed at exit.
Registry& registry()
{
    static Registry instance;
    return instance;
}

bool sameName(const char* a, const char* b)
{
    return a && b && std::strcmp(a, b) == 0;
}

ModuleRegistryEntry* findEntry(Registry& r, const char* name)
{
    for (ModuleRegistryEntry& entry : r.entries) {
        if (sameName(entry.name, name))
            return &entry;
    }
    return nullptr;
}

K7ModuleCreator boundCreator(const Registry& r, const char* name)
{
    for (const Binding& b : r.bindings) {
        if (sameName(b.name, name))
            return b.creator;
    }
    return nullptr;
}

} // namespace

bool registerModule(const char* name, K7ModuleCreator creator, int category)
{
    Registry& r = registry();
    if (!name || findEntry(r, name))
        return false;
    r.entries.push_back({name, creator, category});
    return true;
}

bool registerAllModules()
{
    Registry& r = registry();
    if (r.registered)
        return true;
    static_assert(sizeof(kTable) / sizeof(kTable[0]) == 108, "the engine has 108 module types");
    r.entries.reserve(r.entries.size() + sizeof(kTable) / sizeof(kTable[0]));
    for (const TableRow& row : kTable) {
        K7ModuleCreator creator = boundCreator(r, row.name);
        if (!creator && sameName(row.name, "K7Part"))
            creator = &k7CreateModule<K7Part>;
        registerModule(row.name, creator, row.category);
    }
    r.registered = true;
    return true;
}

bool modulesRegistered()
{
    return registry().registered;
}

bool createModule(K7PartRecord* record, const char* typeName, qel::INode* parent,
                  qvStreamInfo* streamInfo)
{
    Registry& r = registry();
    if (!r.registered)
        registerAllModules();
    if (!record || !typeName)
        return false;
    bool created = false;
    // Names are unique, so at most one entry matches.
    for (const ModuleRegistryEntry& entry : r.entries) {
        if (!entry.creator || !sameName(entry.name, typeName))
            continue;
        record->typeName = entry.name;
        record->module = entry.creator(parent, streamInfo);
        record->kind = entry.category;
        record->receivesMidi = entry.category >= 0 && entry.category <= 3;
        record->midiSource = entry.category == 0 || entry.category == 1;
        created = record->module != nullptr;
    }
    return created;
}

int moduleCategory(const char* typeName)
{
    Registry& r = registry();
    if (!r.registered)
        registerAllModules();
    if (const ModuleRegistryEntry* entry = findEntry(r, typeName))
        return entry->category;
    return -1;
}

K7ModuleCreator bindModuleCreator(const char* typeName, K7ModuleCreator creator)
{
    if (!typeName)
        return nullptr;
    Registry& r = registry();
    K7ModuleCreator previous = nullptr;
    bool bound = false;
    for (Binding& b : r.bindings) {
        if (sameName(b.name, typeName)) {
            previous = b.creator;
            b.creator = creator;
            bound = true;
            break;
        }
    }
    if (!bound) {
        // Keep the table's own text where there is one.
        const char* name = typeName;
        for (const TableRow& row : kTable) {
            if (sameName(row.name, typeName)) {
                name = row.name;
                break;
            }
        }
        r.bindings.push_back({name, creator});
    }
    if (ModuleRegistryEntry* entry = findEntry(r, typeName)) {
        if (!bound)
            previous = entry->creator;
        entry->creator = creator;
    }
    return previous;
}

const ModuleRegistryEntry* registeredModules(int& count)
{
    Registry& r = registry();
    count = int(r.entries.size());
    return r.entries.data();
}

// ---------------------------------------------------------------------------
// K7Part and K7PartRecord

K7Part::K7Part(qel::INode* parent, qvStreamInfo* streamInfo) : qvDSP(parent, streamInfo) {}

K7Part::~K7Part() = default;

void K7Part::process(float**, float**, int, unsigned* flags, int)
{
    if (flags && !(*flags & qelPlugin::InputSilent))
        *flags &= ~unsigned(qelPlugin::OutputSilent);
}

K7PartRecord::~K7PartRecord()
{
    if (module)
        module->release();
    delete[] name;
    delete[] values;
}
