// What a keyboard controller's functions name on the program itself: three
// instrument channels (the factory piano the program starts with and two
// more from the factory library), a clip edited and selected, the MIDI
// processors switched on and through their three kinds, the factory's knob
// lists pointing at the auxiliary reverb. Every path each of the twenty
// functions returns is a state the program holds, every value moves when a
// device value drives it, and every name and text reads.

#include "ProgramRig.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Clips/ClipFactory.h"
#include "Mixer/MixerController.h"
#include "Requests/InstrumentManager.h"
#include "controller/Tactilink/DeviceEditGrouping.h"
#include "controller/Tactilink/DeviceValueRules.h"
#include "controller/Tactilink/FunctionTable.h"

#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "TestSupport/EventWait.h"

namespace controllerfunctionpathstest {

using apptest::Program;

const char* const kBass = "vfs:/Instrument/Patches/02 Bass/01 Synth and Electric Bass/Round Bass.xml";
const char* const kPad = "vfs:/Instrument/Patches/05 Pads/01 Warm Pads/Slow Pad.xml";

struct Client
{
    explicit Client(const varnel::test::TempDir& dir) : program(dir) {}

    Property* state(const std::string& path) { return program.state(path); }
    bool has(const std::string& path) { return !path.empty() && state(path)->translator() != nullptr; }
    QString text(const std::string& path) { return controllers::text(state(path)); }
    void settle(int ticks = 20)
    {
        const int until = program.ticks + ticks;
        varnel::test::processEventsUntil([&] { return program.ticks >= until; }, 20000);
    }

    Program program;
};

/// Every path of `function` is a state of the program; each value moves
/// when the device drives it to the other end of its range.
void expectLivePaths(Client& client, const std::string& name, qelMidiControllerFunction& function,
                     qel::Tactilink::DeviceValueRules& rules)
{
    const qelMidiControllerFunction::Paths values = function.propertyPaths();
    const qelMidiControllerFunction::Paths names = function.namePaths();
    const qelMidiControllerFunction::Paths texts = function.textPaths();
    bool any = false;
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i].empty())
            continue;
        any = true;
        Property* value = client.state(values[i]);
        ASSERT_TRUE(value->translator()) << name << ": " << values[i];
        ASSERT_NE(qel::Tactilink::boundKind(value), qel::Tactilink::BoundKind::Other) << name << ": " << values[i];
        const int before = qel::Tactilink::valueAsMidi(value);
        rules.applyAbsolute(value, int(i), before < 64 ? 127 : 0, {});
        client.settle(2);
        EXPECT_NE(qel::Tactilink::valueAsMidi(value), before) << name << ": " << values[i] << " moves";
    }
    EXPECT_TRUE(any) << name << " names something";
    for (const std::string& path : names) {
        if (!path.empty() && path.rfind(qelMidiControllerFunction::StaticTextMarker, 0) != 0)
            EXPECT_TRUE(client.has(path)) << name << " name: " << path;
    }
    for (const std::string& path : texts)
        EXPECT_TRUE(client.has(path)) << name << " text: " << path;
}

TEST(ControllerFunctionPaths, EveryFunctionNamesStatesOfTheProgramThatMove)
{
    varnel::test::TempDir dir;
    Client client(dir);
    VEXAClient& program = *client.program.client;
    const QStringList startChannels = controllers::entries(client.state("/Client/Mixer/Channels"));
    ASSERT_FALSE(startChannels.isEmpty());
    const QString piano = client.text("/Client/Mixer/" + startChannels.first().toStdString() + "/Instrument1");
    ASSERT_FALSE(piano.isEmpty()) << "the factory piano";
    for (const char* file : {kBass, kPad})
        ASSERT_FALSE(program.instrumentManager()->createInstrument(QString::fromLatin1(file), QString(), false).isEmpty())
            << file;
    ClipController* clip = program.arrangerController()->clipFactory()->createClip(QStringLiteral("DSPClip"));
    ASSERT_TRUE(clip);
    const std::string clipPath = "/Client/Arranger/Clips/" + clip->name();
    controllers::setText(client.state(clipPath + "/InstrumentId"), piano);
    controllers::setText(client.state("/Client/Arranger/EditClip"), QString::fromStdString(clip->name()));
    controllers::setText(client.state("/Client/Arranger/SelectedClip"), QString::fromStdString(clip->name()));
    // The window's switch, which the main window makes (none here).
    const qel::refptr<Property> drumPads = program.stateMap()->createProperty(
        "/Client/GUI/AutomaticDrumPadMapping", TwoStateTranslator::createInitialState(true, false, "Off", "On"), true);
    // The knob lists, as a client of the state tree fills them: the
    // auxiliary reverb and its channel.
    const std::string reverb =
        "/Client/Instruments/" + client.text("/Client/Mixer/AUX1/Instrument1").toStdString() + "/DSP/Mix";
    ASSERT_TRUE(client.has(reverb));
    controllers::setEntries(client.state("/Client/TactilinkFactory/KnobParameters"),
                            {QString::fromStdString(reverb), "/Client/Mixer/AUX1/Volume", "/Client/Mixer/AUX1/Pan",
                             "/Client/Mixer/AUX1/Mute"});
    controllers::setEntries(client.state("/Client/TactilinkFactory/ReverbParameters"),
                            {QString::fromStdString(reverb), "/Client/Mixer/AUX1/Volume"});
    controllers::setOn(client.state("/Client/MIDIProcessor/On"), true);
    client.settle(); // the piano's patch publishes its knobs

    qel::Tactilink::DeviceEditGrouping edits;
    qel::Tactilink::DeviceValueRules rules(edits);
    const qel::Tactilink::FunctionTable table = qel::Tactilink::buildFunctionTable(program.stateMap(), 8);
    const QStringList channels = controllers::entries(client.state("/Client/Mixer/Channels"));
    int instrumentChannels = 0;
    for (const QString& channel : channels)
        instrumentChannels += channel.contains('{') ? 1 : 0;
    ASSERT_GE(instrumentChannels, 3);
    EXPECT_EQ(table.at("MixerChannelVolume")->propertyPaths().size(), size_t(std::min(instrumentChannels, 8)));
    EXPECT_EQ(table.at("SelectedMixerChannelVolume")->propertyPaths().front(),
              "/Client/Mixer/" + program.mixerController()->channelIdForInstrument(piano).toStdString() + "/Volume");

    EXPECT_EQ(table.at("InstrumentParameters")->textPaths().size(), 6u) << "the piano's six knobs";
    const char* const processors[] = {"Chord", "Phrase", "Arp"};
    for (const auto& [name, function] : table) {
        if (std::find(std::begin(processors), std::end(processors), name) != std::end(processors))
            continue;
        SCOPED_TRACE(name);
        expectLivePaths(client, name, *function, rules);
    }
    // One processor at a time lives under "MIDIProcessor".
    for (int index = 0; index < 3; ++index) {
        controllers::setListIndex(client.state("/Client/MIDIProcessor/Processor"), index);
        client.settle();
        SCOPED_TRACE(processors[index]);
        expectLivePaths(client, processors[index], *table.at(processors[index]), rules);
    }
}

} // namespace controllerfunctionpathstest
