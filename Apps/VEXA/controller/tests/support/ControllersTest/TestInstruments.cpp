/*
 * Supplies DSP types by name to controller tests, through factories that the plug-in object
 * registers in its constructor. Most of the types derive from one silent base and override only
 * what a test looks at: calls received, states held or audio passed on. The tone, note synth and
 * gain stage come from the playback tests and are only registered here. The call log and the ready
 * flag belong to the whole process, so every logging synth shares them and their contents carry
 * over from one test to the next until a test resets them.
 */
#include "ControllersTest/TestInstruments.h"

#include "vexaDSPAPI/vexaDSPCreator.h"

#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/QvParamTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include "VEXAPlaybackTest/MixerRig.h"
#include "VEXAPlaybackTest/NoteSynthDSP.h"

#include <QObject>
#include <QtPlugin>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace controllerstest {

// Returned by reference so that a test can both read the log and clear it. Entries carry no
// instance name, so the calls of several synths are mixed in the order they arrive.
QStringList& dspCalls()
{
    // Built on the first call, so it exists however early a synth logs into it.
    static QStringList calls;
    return calls;
}

// A test assigns through the reference, as in synthsReady() = false, and has to set it back for
// the tests after it.
bool& synthsReady()
{
    static bool ready = true;
    return ready;
}

namespace {

/// Renders silence; only its control side matters here.
class QuietDSP : public vexaDSP
{
public:
    using vexaDSP::vexaDSP;
    bool prepare(qvStreamInfo*) override { return true; }
    void streamInfoChanged(int, double) override {}
    // Overwrites every output channel and ignores the input, so an effect that inherits this
    // silences the signal it is given.
    void process(int, float**, int nOut, float** out, int frames, unsigned*, int) override
    {
        for (int c = 0; c < nOut; ++c)
            for (int i = 0; i < frames; ++i)
                out[c][i] = 0.0f;
    }
    bool midi(const unsigned char*) override { return true; }
};

class LoggingSynth : public QuietDSP
{
public:
    using QuietDSP::QuietDSP;
    // Only logged: the base class is not told of the location.
    void setContent(const QString& location) override { dspCalls() << QStringLiteral("content ") + location; }
    void setPatch(const QString& patch) override
    {
        // Logged before the base call, so the entry stands ahead of any that the base call may
        // cause.
        dspCalls() << QStringLiteral("patch ") + patch;
        vexaDSP::setPatch(patch);
    }
    // Reads the flag at each call, so a change also reaches synths that already exist.
    bool isReady() const override { return synthsReady(); }
};

class StatefulEffect : public QuietDSP
{
public:
    StatefulEffect(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                   qvStreamInfo* info)
        : QuietDSP(parent, name, map, typeName, info)
    {
        // A test that restores these states needs values other than 0.5 and "Room", or it cannot
        // tell a restored effect from a new one.
        m_level = addState("Level", DoubleTranslator::createInitialState(0.5), Listed);
        m_mode = addState("Mode", StringTranslator::createInitialState("Room", false), Listed);
    }

private:
    qel::refptr<Property> m_level;
    qel::refptr<Property> m_mode;
};

class PassThrough : public QuietDSP
{
public:
    using QuietDSP::QuietDSP;
    void process(int nIn, float** in, int nOut, float** out, int frames, unsigned*, int) override
    {
        // With one input and two outputs, channel 0 is copied and channel 1 is zeroed; inputs
        // beyond nOut are dropped. When a host processes in place, both pointers are equal and the
        // samples already stand where they belong.
        for (int c = 0; c < nOut; ++c)
            if (c >= nIn)
                std::fill(out[c], out[c] + frames, 0.0f);
            else if (out[c] != in[c])
                std::copy(in[c], in[c] + frames, out[c]);
    }
};

/// Fifty listed states of two kinds, as a large plug-in's patch has.
class ManyStates : public QuietDSP
{
public:
    ManyStates(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info)
        : QuietDSP(parent, name, map, typeName, info)
    {
        // Even numbers are texts and odd ones doubles: P0 is "Value 0", P1 is 0.01, P49 is 0.49.
        // No two start alike, so a mix-up between states shows.
        for (int i = 0; i < 50; ++i)
            m_states.push_back(addState("P" + std::to_string(i),
                                        i % 2 ? DoubleTranslator::createInitialState(0.01 * i)
                                              : StringTranslator::createInitialState("Value " + std::to_string(i), false),
                                        Listed));
    }

private:
    std::vector<qel::refptr<Property>> m_states;
};

/// One listed state of each kind a user sets as a parameter (a
/// continuous value, a module's parameter, an on/off switch, a list), a
/// text, a number and a child node of its own.
class KnobsEffect : public QuietDSP
{
public:
    KnobsEffect(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info)
        : QuietDSP(parent, name, map, typeName, info)
    {
        m_states.push_back(addState("Note", StringTranslator::createInitialState("text", false), Listed));
        m_states.push_back(addState("Drive", NormalizedFloatTranslator::createInitialState(0.5f, 0.5f, 0.0f, 100.0f, -1.0f, "%.0f",
                                                                                          NormalizedCurve::Linear),
                                            Listed));
        m_states.push_back(addState("Time", QvParamTranslator::createInitialState(0.25f, 0.25f, "1/4"), Listed));
        m_states.push_back(addState("Count", DoubleTranslator::createInitialState(3.0), Listed));
        m_states.push_back(addState("Sync", TwoStateTranslator::createInitialState(false, false, "Off", "On"), Listed));
        m_states.push_back(addState("Shape", StringListTranslator::createInitialState(0, 0, {"Sine", "Square"}), Listed));
        m_band = std::make_unique<StateNode>(this, "Band", map, true);
    }

private:
    std::vector<qel::refptr<Property>> m_states;
    // Declared after the states and so destroyed before them; both go before the base class part
    // that the node was given as its parent.
    std::unique_ptr<StateNode> m_band;
};

// T needs the five-argument constructor, declared or inherited with a using declaration. The
// lambda captures nothing; the type name it passes on is the only thing that tells apart two
// registrations of one class.
template <class T>
vexaDSPCreator::Factory make()
{
    return [](qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
              qvStreamInfo* info) -> vexaDSP* { return new T(parent, name, map, typeName, info); };
}

} // namespace

} // namespace controllerstest

// Stands outside the namespace because Q_IMPORT_PLUGIN takes the bare class name. As Q_OBJECT is
// used in a .cpp file, the .moc include at the end has to stay.
class TestInstruments : public QObject, public vexaDSPCreator
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.qelsoundlabs.varnel.controllerstest")
    Q_INTERFACES(vexaDSPCreator)
public:
    TestInstruments()
    {
        registerDSP(QStringLiteral("TestSynth"), controllerstest::make<controllerstest::LoggingSynth>(), 1);
        registerDSP(QStringLiteral("TestEffect"), controllerstest::make<controllerstest::StatefulEffect>(), 2);
        // The same class as "TestEffect" under a second name, so a test can swap one effect for
        // another with equal states.
        registerDSP(QStringLiteral("TestReverb"), controllerstest::make<controllerstest::StatefulEffect>(), 2);
        registerDSP(QStringLiteral("TestTone"), controllerstest::make<mixertest::ToneDSP>(), 1);
        registerDSP(QStringLiteral("TestNotes"), controllerstest::make<bouncetest::NoteSynthDSP>(), 1);
        registerDSP(QStringLiteral("TestGain"), controllerstest::make<mixertest::InsertDSP>(), 2);
        registerDSP(QStringLiteral("Limiter"), controllerstest::make<controllerstest::PassThrough>(), 2);
        registerDSP(QStringLiteral("Plexa"), controllerstest::make<controllerstest::QuietDSP>(), 1);
        // The instrument of audio clips; silent here.
        registerDSP(QStringLiteral("AudioPlayback"), controllerstest::make<controllerstest::QuietDSP>(), 1);
        registerDSP(QStringLiteral("TestManyStates"), controllerstest::make<controllerstest::ManyStates>(), 2);
        registerDSP(QStringLiteral("TestKnobs"), controllerstest::make<controllerstest::KnobsEffect>(), 2);
    }
};

#include "TestInstruments.moc"
