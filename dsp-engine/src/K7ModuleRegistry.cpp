/*
 * Keeps the process-wide list of module types and creates modules from their type names. The
 * built-in table supplies names and categories, while the functions that build the modules are
 * bound separately, before or after the table is registered. registerAllModules() joins the two,
 * and createModule() and moduleCategory() call it on first need. The end of the file holds the
 * K7Part base behaviour and the cleanup of a K7PartRecord.
 */
#include "K7Engine/K7ModuleRegistry.h"

#include "K7Engine/K7Part.h"

#include <cstring>
#include <vector>

namespace {

// A row carries no creator: that comes from a binding, or for K7Part from registerAllModules().
struct TableRow
{
    const char* name;
    K7ModuleCategory category;
};

constexpr K7ModuleCategory Group = K7ModuleCategory::Group;
constexpr K7ModuleCategory MidiProcessor = K7ModuleCategory::MidiProcessor;
constexpr K7ModuleCategory Instrument = K7ModuleCategory::Instrument;
constexpr K7ModuleCategory MidiEffect = K7ModuleCategory::MidiEffect;
constexpr K7ModuleCategory Effect = K7ModuleCategory::Effect;

// The engine's module types in registration order. Rows 2-19 are the
// instrument modules (and the MIDI tracker), 20-83 the effect modules,
// 84-108 the MIDI modules.
constexpr TableRow kTable[] = {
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

// Ties a type name to its creator, and can exist before the type is registered. Only the name's
// pointer is kept, so the text has to outlive the registry.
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

// A null name matches nothing, not even another null.
bool sameName(const char* a, const char* b)
{
    return a && b && std::strcmp(a, b) == 0;
}

// The result points into the vector and is valid only until the next entry is added.
ModuleRegistryEntry* findEntry(Registry& r, const char* name)
{
    for (ModuleRegistryEntry& entry : r.entries) {
        if (sameName(entry.name, name))
            return &entry;
    }
    return nullptr;
}

// Null means either that no binding exists or that null was bound; registration treats both alike.
K7ModuleCreator boundCreator(const Registry& r, const char* name)
{
    for (const Binding& b : r.bindings) {
        if (sameName(b.name, name))
            return b.creator;
    }
    return nullptr;
}

} // namespace

// The first registration of a name wins; a null or repeated name is refused. A null creator is
// accepted: the type is then listed with its category but cannot be created until one is bound.
bool registerModule(const char* name, K7ModuleCreator creator, K7ModuleCategory category)
{
    Registry& r = registry();
    if (!name || findEntry(r, name))
        return false;
    r.entries.push_back({name, creator, category});
    return true;
}

// Does its work once; later calls return true without touching the entries.
bool registerAllModules()
{
    Registry& r = registry();
    if (r.registered)
        return true;
    static_assert(sizeof(kTable) / sizeof(kTable[0]) == 108, "the engine has 108 module types");
    r.entries.reserve(r.entries.size() + sizeof(kTable) / sizeof(kTable[0]));
    for (const TableRow& row : kTable) {
        // Creators bound before registration are picked up here, ahead of the built-in one for
        // K7Part.
        K7ModuleCreator creator = boundCreator(r, row.name);
        if (!creator && sameName(row.name, "K7Part"))
            creator = &k7CreateModule<K7Part>;
        // The result is not needed: a type registered earlier under the same name keeps its entry
        // and its place in the order.
        registerModule(row.name, creator, row.category);
    }
    r.registered = true;
    return true;
}

// Only asks, and does not trigger the registration.
bool modulesRegistered()
{
    return registry().registered;
}

// Fills the record and returns true only if a module was really made. An unknown type, or one
// without a creator, leaves the record untouched. A creator that returns null leaves it filled in
// but gives false.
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
        // Takes the registry's text rather than the caller's, so typeName may be a temporary
        // string.
        record->typeName = entry.name;
        // The old pointer is overwritten without a release, so pass a record that holds no module.
        // The creator runs inside the loop over the entries and must not register types itself, as
        // growing the vector would invalidate the loop.
        record->module = entry.creator(parent, streamInfo);
        record->kind = entry.category;
        // Both MIDI flags follow from the category, so the category given at registration decides
        // them.
        record->receivesMidi = k7ReceivesMidi(entry.category);
        record->midiSource = k7IsMidiSource(entry.category);
        created = record->module != nullptr;
    }
    return created;
}

// Gives None for a null or unknown name. A type without a creator still reports its category.
K7ModuleCategory moduleCategory(const char* typeName)
{
    Registry& r = registry();
    if (!r.registered)
        registerAllModules();
    if (const ModuleRegistryEntry* entry = findEntry(r, typeName))
        return entry->category;
    return K7ModuleCategory::None;
}

// Sets or replaces the creator of a type and returns the one used before, so that a caller can put
// it back. Before registration the binding simply waits for registerAllModules(); afterwards the
// existing entry is changed too.
K7ModuleCreator bindModuleCreator(const char* typeName, K7ModuleCreator creator)
{
    if (!typeName)
        return nullptr;
    Registry& r = registry();
    K7ModuleCreator previous = nullptr;
    bool bound = false;
    // An existing binding is overwritten, which keeps at most one per name.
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
        // The table's text lives as long as the program. For a name outside the table the caller's
        // pointer is stored, and it has to stay valid.
        for (const TableRow& row : kTable) {
            if (sameName(row.name, typeName)) {
                name = row.name;
                break;
            }
        }
        r.bindings.push_back({name, creator});
    }
    if (ModuleRegistryEntry* entry = findEntry(r, typeName)) {
        // On the first binding of a registered type, the creator in use is the one in its entry,
        // such as the built-in one of K7Part.
        if (!bound)
            previous = entry->creator;
        entry->creator = creator;
    }
    return previous;
}

// Does not register anything, so the count can be 0 before the first use. The pointer holds only
// until another type is registered.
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

// Leaves the audio buffers alone and only settles the flags: when the input is not marked silent,
// the output's silent mark is removed. With silent input the flags stay as they came.
void K7Part::process(float**, float**, int, unsigned* flags, int)
{
    if (flags && !(*flags & qelPlugin::InputSilent))
        *flags &= ~unsigned(qelPlugin::OutputSilent);
}

// The record owns its module, name and values. The module is given up through release() rather
// than delete, and the two arrays must come from new[] or be null. typeName is not freed, as its
// text belongs to the registry.
K7PartRecord::~K7PartRecord()
{
    if (module)
        module->release();
    delete[] name;
    delete[] values;
}
