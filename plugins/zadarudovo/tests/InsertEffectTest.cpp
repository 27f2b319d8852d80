// The five insert effects made by the loaded plug-in: their states (one
// table), the two-way link between states and module parameters, Delay
// following the tempo, the equalizer's restore order, the module code being
// the plug-in's own, and their sound against the program's own modules
// (K7Effects, loaded here as in the program), whole and split.
#include "vexaPluginTest/PluginRig.h"

#include "K7Effects/K7EffectModules.h"

#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/K7ObserverChain.h"
#include "K7Engine/K7PartRecord.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvDSP.h"
#include "K7Engine/qvParameterType.h"
#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateSerializer.h"
#include "StateMap/StateTranslator/QvParamTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <gtest/gtest.h>

#include <QDomDocument>

#include <dlfcn.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using varnel::test::PluginRig;

constexpr int kEffectBlock = 512;
constexpr float kEffectRate = 48000.0f;

/// The plug-in's type name and the program's module it wraps.
struct WrappedType
{
    const char* type;
    const char* module;
};
const WrappedType kWrappedTypes[] = {{"Compressor", "Compressor"},
                                     {"Delay", "Delay"},
                                     {"Distortion", "Distortion"},
                                     {"Equalizer", "KillEQ"},
                                     {"Reverb", "StereoReverb"}};

/// The program's own module of a type, on the program's side of the
/// process (K7Effects).
struct ProgramModule
{
    ProgramModule(const char* name, qvStreamInfo* info)
    {
        k7RegisterEffectModules();
        createModule(&record, name, nullptr, info);
    }
    qvDSP* get() const { return record.module; }

    K7PartRecord record;
};

/// The wrapped module of a DSP the plug-in made, as a host of modules
/// sees it.
qvDSP* moduleOf(vexaDSP* dsp)
{
    return dynamic_cast<qvDSP*>(static_cast<StateNode*>(dsp));
}

/// Seeded stereo noise at -6 dBFS, with a few silent stretches.
std::vector<float> effectNoise(int frames, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> v(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        v[size_t(i)] = (i / 3000) % 4 == 3 ? 0.0f : noise(rng);
    return v;
}

class InsertEffectTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(rig.loaded); }

    qel::refptr<Property> state(vexaDSP* dsp, const char* name) { return rig.state(dsp->path() + "/" + name); }
    static QvParamTranslator* continuous(Property* p)
    {
        return p ? qobject_cast<QvParamTranslator*>(p->translator()) : nullptr;
    }
    /// The module's own text for parameter `index` at `value`, with unit.
    static std::string moduleText(qvDSP* module, int index, float value)
    {
        const ParameterDescriptor* row = module->getParameterDescriptor(index);
        char text[qvParameterType::TextSize] = {};
        char unit[qvParameterType::TextSize] = {};
        row->type->format(text, value);
        row->type->unit(unit, value);
        return std::string(text) + unit;
    }

    PluginRig rig{ZADARUDOVO_PLUGIN};
};

// ----------------------------------------------------------------- states

TEST_F(InsertEffectTest, EachEffectPublishesItsParametersAsStatesInItsOrder)
{
    enum Kind { C, T, L };
    struct Row
    {
        const char* name;
        int parameter;
        Kind kind;
        float initial; // value, or the list's index
        QStringList entries;
    };
    struct Effect
    {
        const char* type;
        const char* module;
        std::vector<Row> rows;
    };
    const Effect effects[] = {
        {"Compressor", "Compressor",
         {{"Mode", 0, L, 0, {"Peak", "RMS", "Opto"}},
          {"Knee", 1, C, 0.5f, {}},
          {"Threshold", 2, C, 0.5f, {}},
          {"Ratio", 3, C, 0.505f, {}},
          {"Attack", 4, C, 0.5f, {}},
          {"Release", 5, C, 0.5f, {}},
          {"LowSens", 6, C, 0.5f, {}},
          {"HighSens", 7, C, 0.5f, {}},
          {"Output", 8, C, 0.5f, {}},
          {"Punch", 9, C, 0.5f, {}},
          {"Adapt", 10, C, 0.0f, {}},
          {"AdaptRate", 11, C, 0.33f, {}}}},
        {"Delay", "Delay",
         {{"Mode", 0, L, 0, {"Mono", "Stereo", "Cross"}},
          {"Sync", 1, C, 1.0f, {}},
          {"Delay", 2, C, 0.3532f, {}},
          {"Ratio", 4, C, 0.5f, {}},
          {"Feedback", 3, C, 0.5f, {}},
          {"Width", 5, C, 1.0f, {}},
          {"LowCut", 6, C, 0.0f, {}},
          {"HighCut", 7, C, 1.0f, {}},
          {"Mix", 8, C, 0.5f, {}}}},
        {"Distortion", "Distortion",
         {{"Mode", 0, L, 0, {"Hard", "Soft", "Wrap"}},
          {"PreShape", 1, C, 0.5f, {}},
          {"Drive", 2, C, 0.5f, {}},
          {"Headroom", 3, C, 0.5f, {}},
          {"Bias", 4, C, 0.0f, {}},
          {"HighCut", 5, C, 1.0f, {}},
          {"Output", 6, C, 1.0f, {}},
          {"Stereo", 7, T, 0.0f, {}},
          {"Mix", 8, C, 1.0f, {}}}},
        {"Equalizer", "KillEQ",
         {{"Low", 0, L, 0, {"Thru", "Kill"}},
          {"Mid", 1, L, 0, {"Thru", "Kill"}},
          {"High", 2, L, 0, {"Thru", "Kill"}},
          {"LowGain", 3, C, 0.5f, {}},
          {"LowFreq", 4, C, 0.5f, {}},
          {"MidGain", 5, C, 0.5f, {}},
          {"HighFreq", 6, C, 0.5f, {}},
          {"HighGain", 7, C, 0.5f, {}},
          {"Output", 9, C, 0.5001f, {}},
          {"FreqOffset", 8, C, 0.5f, {}}}},
        {"Reverb", "StereoReverb",
         {{"PreDelay", 0, C, 0.0f, {}},
          {"ERGain", 1, C, 0.5f, {}},
          {"RoomSize", 2, C, 1.0f, {}},
          {"RTimeMain", 3, C, 0.5f, {}},
          {"RTimeHigh", 4, C, 0.5f, {}},
          {"RTFreqHigh", 5, C, 0.5f, {}},
          {"HighCut", 6, C, 0.75f, {}},
          {"Mix", 7, C, 0.5f, {}},
          {"InWidth", 8, C, 0.5f, {}},
          {"ERType", 9, L, 0,
           {"Off", "Booth", "Club", "Room", "Small Chamber", "Medium Chamber", "Large Chamber", "Small Studio",
            "Large Studio", "Scoring Stage", "Philharmonic", "Concert Hall", "Church", "Opera House", "Vintage 1",
            "Vintage 2"}},
          {"ERSpread", 10, C, 1.0f, {}},
          {"ReverbDelay", 11, C, 0.0f, {}},
          {"Density", 12, C, 1.0f, {}},
          {"Ambience", 13, C, 0.0f, {}},
          {"RTimeLow", 14, C, 0.5f, {}},
          {"RTFreqLow", 15, C, 0.5f, {}},
          {"OutWidth", 16, C, 0.5f, {}}}},
    };
    qvStreamInfo programInfo;
    for (const Effect& effect : effects) {
        SCOPED_TRACE(effect.type);
        qel::refptr<vexaDSP> dsp = rig.create(effect.type);
        ASSERT_TRUE(dsp);
        ProgramModule program(effect.module, &programInfo);
        ASSERT_NE(program.get(), nullptr);
        // After the bases' "IsCloning" and "Patch", the table's states in
        // its order.
        const std::vector<qel::refptr<Property>> states = dsp->states();
        ASSERT_EQ(states.size(), effect.rows.size() + 2);
        EXPECT_EQ(states[0]->path(), dsp->path() + "/IsCloning");
        EXPECT_EQ(states[1]->path(), dsp->path() + "/Patch");
        for (size_t i = 0; i < effect.rows.size(); ++i) {
            const Row& row = effect.rows[i];
            SCOPED_TRACE(row.name);
            Property* p = states[i + 2].get();
            EXPECT_EQ(p->path(), dsp->path() + "/" + row.name);
            EXPECT_TRUE(dsp->childList()->hasChild(row.name)) << "kept in sessions";
            switch (row.kind) {
            case C:
                ASSERT_NE(continuous(p), nullptr);
                EXPECT_FLOAT_EQ(continuous(p)->value(), row.initial);
                EXPECT_FLOAT_EQ(continuous(p)->defaultValue(), row.initial);
                EXPECT_EQ(continuous(p)->string().toStdString(), moduleText(program.get(), row.parameter, row.initial));
                break;
            case T: {
                auto* twoState = qobject_cast<TwoStateTranslator*>(p->translator());
                ASSERT_NE(twoState, nullptr);
                EXPECT_EQ(twoState->state(), row.initial > 0.5f);
                break;
            }
            case L: {
                auto* list = qobject_cast<StringListTranslator*>(p->translator());
                ASSERT_NE(list, nullptr);
                EXPECT_EQ(list->getQStringList(), row.entries);
                EXPECT_EQ(list->currentIdx(), int(row.initial));
                break;
            }
            }
        }
    }
}

// A state change sets the module's parameter; a change the module makes
// (here a host setting the module directly) rewrites the state, text
// included.
TEST_F(InsertEffectTest, StatesAndModuleParametersFollowEachOther)
{
    struct Row
    {
        const char* type;
        const char* state;
        int parameter;
    };
    const Row rows[] = {{"Compressor", "Threshold", 2},
                        {"Delay", "Feedback", 3},
                        {"Distortion", "Drive", 2},
                        {"Equalizer", "HighFreq", 6},
                        {"Reverb", "RTimeMain", 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        qel::refptr<vexaDSP> dsp = rig.create(row.type);
        ASSERT_TRUE(dsp);
        qvDSP* module = moduleOf(dsp.get());
        ASSERT_NE(module, nullptr);
        QvParamTranslator* value = continuous(state(dsp.get(), row.state).get());
        ASSERT_NE(value, nullptr);

        value->setValue(0.8f);
        EXPECT_FLOAT_EQ(module->getParameter(row.parameter), 0.8f);

        module->setParameter(row.parameter, 0.25f);
        EXPECT_FLOAT_EQ(value->value(), 0.25f);
        EXPECT_EQ(value->string().toStdString(), moduleText(module, row.parameter, 0.25f));
    }

    // A list and a two-state set the module's value of the entry.
    qel::refptr<vexaDSP> compressor = rig.create("Compressor", "Insert1");
    auto* mode = qobject_cast<StringListTranslator*>(state(compressor.get(), "Mode")->translator());
    ASSERT_NE(mode, nullptr);
    mode->setCurrentIdx(2);
    const ParameterDescriptor* modeRow = moduleOf(compressor.get())->getParameterDescriptor(0);
    EXPECT_FLOAT_EQ(moduleOf(compressor.get())->getParameter(0), modeRow->type->fromStep(2));

    qel::refptr<vexaDSP> distortion = rig.create("Distortion", "Insert2");
    rig.map->setPropertyState(state(distortion.get(), "Stereo").get(),
                              TwoStateTranslator::createInitialState(true, false, "Off", "On"));
    EXPECT_FLOAT_EQ(moduleOf(distortion.get())->getParameter(7), 1.0f);
}

/// Counts the changes of one state.
struct StateCounter : Property::Observer
{
    explicit StateCounter(Property* p) : property(p) { property->addObserver(this, false); }
    ~StateCounter() override { property->removeObserver(this); }
    void stateChanged(Property*) override { ++changes; }

    qel::refptr<Property> property;
    int changes = 0;
};

/// Frames from an impulse at frame `at` of the input to the first echo.
int echoFrames(vexaDSP* dsp, int at, int frames)
{
    std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
    left[size_t(at)] = right[size_t(at)] = 1.0f;
    for (int done = 0; done < frames; done += kEffectBlock) {
        float* io[2] = {left.data() + done, right.data() + done};
        unsigned flags = 0;
        dsp->process(2, io, 2, io, std::min(kEffectBlock, frames - done), &flags, 0);
    }
    int loudest = at + 1;
    for (int i = at + 1; i < frames; ++i)
        if (std::fabs(left[size_t(i)]) > std::fabs(left[size_t(loudest)]))
            loudest = i;
    return loudest - at;
}

// Synced, the delay is a note length: a tempo change (on the audio thread,
// as the conductor reports it) moves the echo, and the program's next idle
// pass rewrites the "Delay" state with the module's text.
TEST_F(InsertEffectTest, ASyncedDelayFollowsTheTempo)
{
    qel::refptr<vexaDSP> dsp = rig.create("Delay");
    ASSERT_TRUE(dsp);
    QvParamTranslator* time = continuous(state(dsp.get(), "Delay").get());
    QvParamTranslator* sync = continuous(state(dsp.get(), "Sync").get());
    ASSERT_NE(time, nullptr);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(time->string(), "4") << "a quarter note";
    // Unsynced, the same value is a time in milliseconds; synced again, a
    // note.
    sync->setValue(0.0f);
    EXPECT_EQ(time->string().toStdString(), moduleText(moduleOf(dsp.get()), 2, time->value()));
    EXPECT_NE(time->string(), "4");
    sync->setValue(1.0f);
    EXPECT_EQ(time->string(), "4");

    // One echo per impulse.
    continuous(state(dsp.get(), "Feedback").get())->setValue(0.0f);
    rig.info.setTempo(120.0);
    ASSERT_TRUE(rig.prepare(dsp.get(), kEffectRate, kEffectBlock));
    constexpr int kImpulseAt = 4 * kEffectBlock;
    EXPECT_EQ(echoFrames(dsp.get(), kImpulseAt, kImpulseAt + 30000), 24000) << "a beat at 120 BPM";

    StateCounter rewrites(state(dsp.get(), "Delay").get());
    std::thread audio([&] {
        rig.info.setTempo(240.0);
        dsp->streamInfoChanged(qelPlugin::TempoChanged, 0.0);
    });
    audio.join();
    EXPECT_EQ(rewrites.changes, 0) << "the audio thread writes no state";
    dsp->idle();
    EXPECT_EQ(rewrites.changes, 1);
    EXPECT_EQ(time->string(), "4");
    EXPECT_EQ(echoFrames(dsp.get(), kImpulseAt, kImpulseAt + 30000), 12000) << "a beat at 240 BPM";
}

// -------------------------------------------------------- restore order

/// The parameters a module was set to, in order (notices on the main
/// thread arrive at once).
struct ParameterLog : qvObserver
{
    explicit ParameterLog(qvDSP* module) : proxy(module, this) {}
    void notify(qvDSP*, int kind, int index, float, void*, int) override
    {
        if (kind == ParameterSet)
            indices.push_back(index);
    }

    std::vector<int> indices;
    qvDSPProxy proxy;
};

// A state file restored onto the equalizer: the map tells no observer while
// it restores, and the "FreqOffset" the file holds is held back meanwhile.
// Once the restore is over, the offset reaches the module after "LowFreq",
// whichever order the file has, and however the restore ends: with the map
// telling every observer (in path order, "FreqOffset" first), or as the
// device configuration ends its restore, telling none (the next idle pass
// applies it).
TEST_F(InsertEffectTest, ARestoredFrequencyOffsetReachesTheEqualizerAfterTheLowFrequency)
{
    for (bool offsetFirst : {false, true}) {
        for (bool refreshAtEnd : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (offsetFirst ? "FreqOffset first" : "LowFreq first")
                                              << (refreshAtEnd ? ", refreshed" : ", ended by the host"));
            qel::refptr<vexaDSP> eq = rig.create("Equalizer");
            ASSERT_TRUE(eq);
            qvDSP* module = moduleOf(eq.get());
            // The translators, as they are now (a restore may replace them).
            auto lowFreq = [&] { return continuous(state(eq.get(), "LowFreq").get()); };
            auto offset = [&] { return continuous(state(eq.get(), "FreqOffset").get()); };
            lowFreq()->setValue(0.3f);
            offset()->setValue(0.8f);
            QString saved;
            ASSERT_TRUE(StateSerializer(rig.map.get()).writeDocument(&saved, "/Client/"));
            lowFreq()->setValue(0.5f);
            offset()->setValue(0.5f);

            QDomDocument dom;
            ASSERT_TRUE(dom.setContent(saved));
            if (offsetFirst) {
                QDomNodeList elements = dom.elementsByTagName("state");
                QDomElement low, freqOffset;
                for (int i = 0; i < elements.size(); ++i) {
                    QDomElement e = elements.at(i).toElement();
                    if (e.parentNode().toElement().attribute("name") != "DSP")
                        continue;
                    if (e.attribute("name") == "LowFreq")
                        low = e;
                    if (e.attribute("name") == "FreqOffset")
                        freqOffset = e;
                }
                ASSERT_FALSE(low.isNull() || freqOffset.isNull());
                low.parentNode().insertBefore(freqOffset, low);
            }
            ParameterLog log(module);
            qel::refptr<StateDeSerializer> reader(new StateDeSerializer(&dom, rig.map.get(), "/Client", true));
            {
                StateDeSerializer::LoadScope scope(reader.get());
                ASSERT_TRUE(reader->restoreNode(eq.get(), false, nullptr));
                EXPECT_FLOAT_EQ(lowFreq()->value(), 0.3f);
                EXPECT_FLOAT_EQ(offset()->value(), 0.5f) << "held while the restore runs";
                EXPECT_TRUE(log.indices.empty());
                if (!refreshAtEnd) {
                    rig.map->setDeserializer(nullptr);
                    eq->idle();
                }
            }
            EXPECT_FLOAT_EQ(module->getParameter(4), 0.3f);
            EXPECT_FLOAT_EQ(module->getParameter(8), 0.8f);
            EXPECT_FLOAT_EQ(offset()->value(), 0.8f);
            EXPECT_EQ(log.indices, (std::vector<int>{4, 8})) << "LowFreq, then FreqOffset";
        }
    }
}

TEST_F(InsertEffectTest, FrequencyOffsetOutsideARestoreAppliesAtOnce)
{
    qel::refptr<vexaDSP> eq = rig.create("Equalizer");
    continuous(state(eq.get(), "FreqOffset").get())->setValue(0.7f);
    EXPECT_FLOAT_EQ(moduleOf(eq.get())->getParameter(8), 0.7f);
}

// ------------------------------------------------------ the module's code

// The file whose copy of a module's code made the module: its constructor
// hands the module the parameter table of its own translation unit, which
// lies in the same file as that code. dladdr names the file an address lies
// in, on any platform.
std::string codeFileOf(const qvDSP* module)
{
    const ParameterDescriptor* row = module->getParameterDescriptor(0);
    Dl_info info{};
    if (!row || dladdr(row, &info) == 0 || !info.dli_fname)
        return {};
    return info.dli_fname;
}

// The plug-in runs its own copy of each module, even with the program's
// effect library loaded in the same process: the module's code that made
// it (and so every function of that copy its calls run) lies in the
// plug-in file, not in the program's library.
TEST_F(InsertEffectTest, TheWrappedModulesCodeIsThePluginsOwn)
{
    qvStreamInfo programInfo;
    for (const WrappedType& t : kWrappedTypes) {
        SCOPED_TRACE(t.type);
        ProgramModule program(t.module, &programInfo);
        ASSERT_NE(program.get(), nullptr);
        qel::refptr<vexaDSP> dsp = rig.create(t.type);
        qvDSP* module = moduleOf(dsp.get());
        ASSERT_NE(module, nullptr);

        const std::string wrapped = codeFileOf(module);
        const std::string own = codeFileOf(program.get());
        ASSERT_FALSE(wrapped.empty());
        ASSERT_FALSE(own.empty());
        EXPECT_EQ(QFileInfo(QString::fromStdString(wrapped)).fileName().toStdString(), "Zadarudovo.plugin");
        EXPECT_NE(own, wrapped);
    }
}

// ------------------------------------------------------------- the sound

// Each effect sounds exactly as the program's own module with the same
// settings, in whole blocks; in blocks split at events (pointers at each
// segment, the segment's place as offset) and with channel counts that say
// nothing, it sounds the same.
TEST_F(InsertEffectTest, SoundsAsTheProgramsOwnModuleWholeOrSplit)
{
    constexpr int kFrames = 16 * kEffectBlock;
    const std::vector<float> left = effectNoise(kFrames, 1), right = effectNoise(kFrames, 2);
    for (const WrappedType& t : kWrappedTypes) {
        SCOPED_TRACE(t.type);
        rig.info.setSampleRate(kEffectRate);
        rig.info.setBlockSize(kEffectBlock);
        ProgramModule program(t.module, &rig.info);
        ASSERT_TRUE(program.get()->prepare(&rig.info));
        std::vector<float> ownL = left, ownR = right;
        for (int done = 0; done < kFrames; done += kEffectBlock) {
            float* io[2] = {ownL.data() + done, ownR.data() + done};
            unsigned flags = 0;
            program.get()->process(io, io, kEffectBlock, &flags, 0);
        }

        for (bool split : {false, true}) {
            SCOPED_TRACE(split ? "split" : "whole");
            qel::refptr<vexaDSP> dsp = rig.create(t.type);
            ASSERT_TRUE(rig.prepare(dsp.get(), kEffectRate, kEffectBlock));
            std::vector<float> outL(size_t(kFrames), 7.0f), outR(size_t(kFrames), 7.0f);
            for (int done = 0; done < kFrames; done += kEffectBlock) {
                const int bounds[] = {0, split ? 100 : kEffectBlock, split ? 300 : kEffectBlock, kEffectBlock};
                for (int s = 0; s < 3; ++s) {
                    const int at = done + bounds[s], n = bounds[s + 1] - bounds[s];
                    if (n == 0)
                        continue;
                    float* in[2] = {const_cast<float*>(left.data()) + at, const_cast<float*>(right.data()) + at};
                    float* out[2] = {outL.data() + at, outR.data() + at};
                    unsigned flags = 0;
                    dsp->process(split ? 0 : 2, in, split ? 1 : 2, out, n, &flags, bounds[s]);
                }
            }
            if (!split) {
                EXPECT_EQ(outL, ownL);
                EXPECT_EQ(outR, ownR);
                continue;
            }
            for (int i = 0; i < kFrames; ++i) {
                ASSERT_NEAR(outL[size_t(i)], ownL[size_t(i)], 1e-4) << "frame " << i;
                ASSERT_NEAR(outR[size_t(i)], ownR[size_t(i)], 1e-4) << "frame " << i;
            }
        }
    }
}

} // namespace
