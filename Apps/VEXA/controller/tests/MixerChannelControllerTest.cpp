// Mixer channel nodes: gains, pan, mute, solo, sends and bypass as levels
// measured from a tone rendered through the engine mixer; the meters and
// clip latches over idle ticks; slots following their instruments; the
// channel file against a golden text, and where it may be written.

#include "MixerNodeRig.h"

#include "Mixer/ChannelDelegateController.h"
#include "dsp/ChannelDelegate.h"

#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/MeterTranslator.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/SmallFileSystem.h"
#include "qelBase/ByteOrder.h"

#include <QDir>
#include <QFile>

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace mixerChannelTest {

using controllerstest::MixerNodeRig;

/// The tone's amplitude, and the gain of a hard pan (the float above sqrt 2).
constexpr float kTone = 0.5f;
constexpr float kHardPan = 1.4142137f;

struct LevelCase
{
    const char* name;
    /// The fader's linear gain; the rest as the states read.
    float gain;
    float pan;
    bool mute;
    bool solo;
    float send;
    bool bypass;
    float left;
    float right;
};

TEST(MixerChannel, SettingsGiveTheLevelsOfATone)
{
    // One AUX channel with an empty slot: what a send puts into it reaches
    // the Master at unity, beside the channel's own route.
    const LevelCase cases[] = {
        {"at rest", 1.0f, 0.5f, false, false, 0.0f, false, kTone, kTone},
        {"hard left", 1.0f, 0.0f, false, false, 0.0f, false, kTone * kHardPan, 0.0f},
        {"hard right", 1.0f, 1.0f, false, false, 0.0f, false, 0.0f, kTone * kHardPan},
        {"fader at half", 0.5f, 0.5f, false, false, 0.0f, false, kTone / 2, kTone / 2},
        {"quarter left at half", 0.5f, 0.25f, false, false, 0.0f, false,
         kTone * 0.5f * kHardPan * (0.75f + 0.1875f * 0.8284f), kTone * 0.5f * kHardPan * (0.25f + 0.1875f * 0.8284f)},
        {"muted", 1.0f, 0.5f, true, false, 0.0f, false, 0.0f, 0.0f},
        {"muted but soloed", 1.0f, 0.5f, true, true, 0.0f, false, kTone, kTone},
        {"send at 50 %", 1.0f, 0.5f, false, false, 0.5f, false, kTone * 1.5f, kTone * 1.5f},
        {"send of a muted channel", 1.0f, 0.5f, true, false, 0.5f, false, 0.0f, 0.0f},
        {"instrument bypassed", 1.0f, 0.5f, false, false, 0.0f, true, 0.0f, 0.0f},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        MixerNodeRig rig;
        const QString ch = rig.addToneChannel();
        qobject_cast<NormalizedFloatTranslator*>(rig.map->property(rig.channelPath(ch, "Volume"))->translator())
            ->setUnnormalized(c.gain);
        rig.setNormalized(rig.channelPath(ch, "Pan"), c.pan);
        rig.set(rig.channelPath(ch, "Mute"), c.mute);
        rig.set(rig.channelPath(ch, "Solo"), c.solo);
        rig.setNormalized(rig.channelPath(ch, "AUX1-1"), c.send);
        rig.set(rig.channelPath(ch, "Bypass1"), c.bypass);
        rig.render();
        EXPECT_NEAR(rig.amplitude(0), c.left, 1e-4f);
        EXPECT_NEAR(rig.amplitude(1), c.right, 1e-4f);
        // IsMuted says what is heard.
        EXPECT_EQ(rig.on(rig.channelPath(ch, "IsMuted")), c.mute && !c.solo);
    }
}

TEST(MixerChannel, RestingGainsAreUnityAndASendFollowsTheFader)
{
    MixerNodeRig rig;
    const QString ch = rig.addToneChannel();
    MixerChannelController& channel = rig.channel(ch);
    EXPECT_NEAR(channel.mainDelegate()->gain(0), 1.0f, 1e-5f) << "Volume 0.7 is unity";
    EXPECT_NEAR(channel.mainDelegate()->gain(1), 1.0f, 1e-5f);
    rig.setNormalized(rig.channelPath(ch, "AUX1-2"), 0.5f);
    rig.setNormalized(rig.channelPath(ch, "Pan"), 0.0f);
    ChannelDelegate* send = channel.sends().at(1)->delegate();
    EXPECT_FLOAT_EQ(send->gain(0), kHardPan * 0.5f);
    EXPECT_FLOAT_EQ(send->gain(1), 0.0f);
}

TEST(MixerChannel, ItsSavedStatesAreListedOnceInTheOrderTheyAreMade)
{
    // The order a session file holds them in; the meters, latches and
    // requests are not saved.
    MixerNodeRig rig(2);
    const QString ch = rig.mixer->addChannel();
    QStringList expected{"IsCloning", "Name", "Volume", "Pan", "Mute", "Solo", "GUIOpen", "MuteSoloSafe", "NumDSPs"};
    for (int n = 1; n <= MixerController::StandardSlots; ++n)
        expected << QStringLiteral("Instrument%1").arg(n) << QStringLiteral("Bypass%1").arg(n);
    expected << "AUX2-1" << "AUX2-2" << "AUX1-1" << "AUX1-2";
    EXPECT_EQ(ChildListTranslator::namesOf(rig.map->property(rig.channelPath(ch, "children"))->state()), expected);
}

/// `path`'s State as a session file may bring it: its value field replaced.
void restoreValue(MixerNodeRig& rig, const std::string& path, float value)
{
    qel::refptr<Property> property = rig.map->property(path);
    State state = property->copyState().deepCopy();
    ASSERT_GE(state._size, int32_t(NormalizedFloatTranslator::PayloadSize));
    NormalizedFloatTranslator::resetNonValueRelated(state); // as saved
    qel::le::store<float>(state.mutableData() + NormalizedFloatTranslator::Value, value);
    property->setState(state, true);
}

TEST(MixerChannel, ValuesNoFaderCanTakeBecomeBoundedGains)
{
    // A session file's Volume, Pan and send level are bytes like any other:
    // the gains that reach the audio thread stay finite and within what the
    // controls can set, a NaN taking the control's resting place.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    constexpr float kTop = 4.0022f; // the Volume fader's top
    struct Case
    {
        const char* state;
        float value;
        float left;
        float right;
        float send; // left gain of the send
    };
    const Case cases[] = {
        {"Volume", nan, 1.0f, 1.0f, 0.5f},
        {"Volume", inf, kTop, kTop, kTop * 0.5f},
        {"Volume", -inf, 0.0f, 0.0f, 0.0f},
        {"Volume", 1e30f, kTop, kTop, kTop * 0.5f},
        {"Pan", nan, 1.0f, 1.0f, 0.5f},
        {"Pan", inf, 0.0f, kHardPan, 0.0f},
        {"Pan", -1e30f, kHardPan, 0.0f, kHardPan * 0.5f},
        {"AUX1-1", nan, 1.0f, 1.0f, 0.0f},
        {"AUX1-1", inf, 1.0f, 1.0f, 1.0f},
        {"AUX1-1", -inf, 1.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.value));
        MixerNodeRig rig;
        const QString ch = rig.addToneChannel();
        rig.setNormalized(rig.channelPath(ch, "AUX1-1"), 0.5f);
        restoreValue(rig, rig.channelPath(ch, c.state), c.value);
        MixerChannelController& channel = rig.channel(ch);
        ChannelDelegate* send = channel.sends().at(0)->delegate();
        EXPECT_NEAR(channel.mainDelegate()->gain(0), c.left, 1e-3f);
        EXPECT_NEAR(channel.mainDelegate()->gain(1), c.right, 1e-3f);
        EXPECT_NEAR(send->gain(0), c.send, 1e-3f);
    }
}

struct MeterStep
{
    /// The tone's constant level this tick (0: silent).
    float level;
    bool mute;
    float meter;
    bool clipped;
};

TEST(MixerChannel, MetersRiseAtOnceHoldASteadyLevelAndFallByTicks)
{
    MixerNodeRig rig;
    QString id;
    const QString ch = rig.addToneChannel(&id);
    rig.tone(id).setFrequency(0.0f);
    // 0.14 ln(x) + 0.95 for a post-fader peak x.
    const auto mapped = [](float x) { return 0.14f * std::log(x) + 0.95f; };
    const MeterStep steps[] = {
        {1.0f, false, 0.95f, false},
        {1.0f, false, 0.95f, false}, // a steady level holds
        {0.0f, false, 0.87f, false},
        {0.0f, false, 0.79f, false},
        {0.5f, false, mapped(0.5f), false},
        {0.45f, false, mapped(0.45f), false}, // a little lower: follows it
        {1.2f, false, mapped(1.2f), true},    // an over latches the clip flag
        {0.0f, false, mapped(1.2f) - 0.08f, true},
        {1.0f, true, mapped(1.2f) - 0.16f, true}, // post-fader: muted reads as silence
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const MeterStep& s = steps[i];
        rig.tone(id).setAmplitude(s.level);
        rig.set(rig.channelPath(ch, "Mute"), s.mute);
        rig.block();
        rig.mixer->idle();
        for (const char* side : {"VolumeLeft", "VolumeRight"}) {
            auto* meter = qobject_cast<MeterTranslator*>(rig.map->property(rig.channelPath(ch, side))->translator());
            ASSERT_NE(meter, nullptr);
            EXPECT_NEAR(meter->value(), s.meter, 0.6f / 255) << "tick " << i << " " << side;
        }
        EXPECT_EQ(rig.on(rig.channelPath(ch, "VolumeLeftClipped")), s.clipped) << "tick " << i;
        EXPECT_EQ(rig.on(rig.channelPath(ch, "VolumeRightClipped")), s.clipped) << "tick " << i;
    }
    // Down to 0 and no further.
    rig.set(rig.channelPath(ch, "Mute"), false);
    rig.tone(id).setAmplitude(0.0f);
    for (int i = 0; i < 12; ++i) {
        rig.block();
        rig.mixer->idle();
    }
    EXPECT_EQ(qobject_cast<MeterTranslator*>(rig.map->property(rig.channelPath(ch, "VolumeLeft"))->translator())->value(),
              0.0f);
    EXPECT_EQ(MixerChannelController::meterLevel(1.0f), 0.95f);
    EXPECT_EQ(MixerChannelController::meterLevel(0.9e-6f), 0.0f);
}

TEST(MixerChannel, SlotsHoldTheProcessorsTheirIdsNameAndEmptyOtherwise)
{
    MixerNodeRig rig;
    QString toneId;
    const QString ch = rig.addToneChannel(&toneId);
    MixerChannel* engine = rig.channel(ch).engineChannel();
    EXPECT_EQ(engine->slotProcessor(0), rig.node(toneId).dsp());

    // A new DSP object: its processor replaces the old one.
    AudioEventProcessor* first = rig.node(toneId).dsp();
    rig.node(toneId).setDSPType("TestSynth");
    ASSERT_NE(rig.node(toneId).dsp(), first);
    EXPECT_EQ(engine->slotProcessor(0), rig.node(toneId).dsp());

    // The same id written again binds the slot again.
    engine->setSlotProcessor(nullptr, 0);
    rig.setText(rig.channelPath(ch, "Instrument1"), toneId);
    EXPECT_EQ(engine->slotProcessor(0), rig.node(toneId).dsp());

    // Effects in the following slots; an id that names nothing empties one.
    const QString effect = rig.instruments->createInstrumentOfType("TestEffect");
    rig.setText(rig.channelPath(ch, "Instrument2"), effect);
    EXPECT_EQ(engine->slotProcessor(1), rig.node(effect).dsp());
    rig.setText(rig.channelPath(ch, "Instrument2"), "{no such instrument}");
    EXPECT_EQ(engine->slotProcessor(1), nullptr);
    rig.setText(rig.channelPath(ch, "Instrument2"), effect);
    rig.mixer->moveSlotDSP(effect, 3);
    EXPECT_EQ(engine->slotProcessor(3), rig.node(effect).dsp());
    EXPECT_EQ(engine->slotProcessor(1), nullptr);
    rig.setText(rig.channelPath(ch, "Instrument2"), "");
    EXPECT_EQ(rig.mixer->channelIdForInstrument(effect), "");

    // The slot count is fixed.
    auto* numDSPs = qobject_cast<IntegerTranslator*>(rig.map->property(rig.channelPath(ch, "NumDSPs"))->translator());
    numDSPs->setValue(3);
    EXPECT_EQ(numDSPs->value(), 7);
    EXPECT_FALSE(rig.map->hasProperty(rig.channelPath(ch, "Instrument8").c_str()));
    EXPECT_EQ(rig.channel(ch).slotCount(), 7);
    EXPECT_EQ(rig.mixer->channelIdForInstrument(toneId), ch);
    EXPECT_EQ(rig.mixer->channelIdForInstrument(""), "") << "an empty id names no instrument";
}

// -- The channel file --------------------------------------------------------------------

QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

/// Sends of two AUX channels (AUX2-1 at 50 %), a synth in slot 1, an
/// effect in slot 3, and slot 2 naming an instrument that does not exist.
QString fillChannel(MixerNodeRig& rig)
{
    rig.instruments->createInstrumentWithId("Keys", "TestSynth");
    rig.node("Keys").setPatchName("Grand");
    rig.setText("/Client/Instruments/Keys/DisplayName", "Grand Piano");
    rig.instruments->createInstrumentWithId("Room", "TestEffect");
    rig.setText("/Client/Instruments/Room/InstrumentType", "Effect");
    rig.setText("/Client/Instruments/Room/DisplayName", "Room");
    const QString ch = rig.mixer->addChannelForInstrument("Keys");
    rig.setText(rig.channelPath(ch, "Instrument2"), "Gone");
    rig.setText(rig.channelPath(ch, "Instrument3"), "Room");
    rig.setNormalized(rig.channelPath(ch, "AUX2-1"), 0.5f);
    return ch;
}

TEST(MixerChannel, TheChannelFileHoldsTheSendsThenTheInstrumentsInSlotOrder)
{
    MixerNodeRig rig(2);
    const QString ch = fillChannel(rig);
    const QString path = rig.dir.filePath("Channel.xml");
    rig.setText(rig.channelPath(ch, "WriteMixerChannelXml"), path);
    EXPECT_EQ(rig.text(rig.channelPath(ch, "WriteMixerChannelXml")), "");

    // The send states as the state writer writes them (normalised floats
    // of 76 bytes: AUX2-1 holds 0.5, the others 0), then each existing
    // instrument as its own file writes it (the effect with its DSP states).
    const QString sendHalf = "AAAAAAAAAAAAAQEAAAAAPwAAAAAAAAA/AAAAAAAAAAAAAMhCAAAAAAAAAAAlLjBmJSUAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
    const QString sendZero = "AAAAAAAAAAAAAQEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAMhCAAAAAAAAAAAlLjBmJSUAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
    const QString golden = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<channel>\n"
                           "    <aux>\n"
                           "        <state name=\"AUX2-1\" type=\"0\" size=\"76\"><![CDATA[" + sendHalf + "]]></state>\n"
                           "        <state name=\"AUX2-2\" type=\"0\" size=\"76\"><![CDATA[" + sendZero + "]]></state>\n"
                           "        <state name=\"AUX1-1\" type=\"0\" size=\"76\"><![CDATA[" + sendZero + "]]></state>\n"
                           "        <state name=\"AUX1-2\" type=\"0\" size=\"76\"><![CDATA[" + sendZero + "]]></state>\n"
                           "    </aux>\n"
                           "    <instrument name=\"Grand Piano\">\n"
                           "        <dsp type=\"TestSynth\">\n"
                           "            <content path=\"\"/>\n"
                           "            <patch name=\"Grand\"/>\n"
                           "        </dsp>\n"
                           "        <vfs name=\"\" url=\"\"/>\n"
                           "    </instrument>\n"
                           "    <instrument name=\"Room\">\n"
                           "        <dsp type=\"TestEffect\"/>\n"
                           "        <vfs name=\"\" url=\"\"/>\n"
                           "        <dspProperties><![CDATA["
                           "PG5vZGUgbmFtZT0iRFNQIiB0eXBlPSJUZXN0RWZmZWN0Ij48c3RhdGUgbmFtZT0iSXNDbG9uaW5nIiB0eXBlPSIxIiBzaXplPSIxNDQiPjwhW0NEQVRBW0FBQUFBQUFBQUFBQUFRRUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUZWdVlYTnphV2R1WldRQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQV1dPjwvc3RhdGU+PHN0YXRlIG5hbWU9IlBhdGNoIiB0eXBlPSI3IiBzaXplPSIxNSI+PCFbQ0RBVEFbVG1WM0lFbHVjM1J5ZFcxbGJuUUFdXT48L3N0YXRlPjxzdGF0ZSBuYW1lPSJMZXZlbCIgdHlwZT0iMTMiIHNpemU9IjgiPjwhW0NEQVRBW0FBQUFBQUFBNEQ4PV1dPjwvc3RhdGU+PHN0YXRlIG5hbWU9Ik1vZGUiIHR5cGU9IjciIHNpemU9IjUiPjwhW0NEQVRBW1VtOXZiUUE9XV0+PC9zdGF0ZT48L25vZGU+"
                           "]]></dspProperties>\n"
                           "    </instrument>\n"
                           "</channel>\n";
    EXPECT_EQ(readAll(path).toStdString(), golden.toStdString());
}

TEST(MixerChannel, AChannelFileIsWrittenOnlyWhereAllowed)
{
    MixerNodeRig rig(2);
    const QString ch = fillChannel(rig);
    varnel::test::TempDir elsewhere;
    varnel::test::MessageCapture log;
    rig.setText(rig.channelPath(ch, "WriteMixerChannelXml"), elsewhere.filePath("Channel.xml"));
    EXPECT_EQ(rig.text(rig.channelPath(ch, "WriteMixerChannelXml")), "");
    EXPECT_FALSE(QFile::exists(elsewhere.filePath("Channel.xml")));
    EXPECT_EQ(log.matching({"not written", "Channel.xml"}).size(), 1);
}

class MixerChannelOnAFullDisk : public ::testing::TestWithParam<varnel::test::FullDiskWay>
{
};

// Both ways a disk fills: a small file system of the test's own and the
// file-size limit. The old file stays.
TEST_P(MixerChannelOnAFullDisk, AFailedWriteKeepsTheOldFile)
{
    // The writable folders are compared by their resolved paths.
    varnel::test::FullDisk disk(GetParam(), 1 << 20, varnel::test::SmallFileSystem::Way::Here);
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    MixerNodeRig rig(2);
    rig.writable->addFolder(disk.path());
    const QString ch = fillChannel(rig);
    const QString path = disk.filePath("Channel.xml");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("<channel/>") == 10);
    }
    varnel::test::MessageCapture log;
    {
        // A few bytes of the new file (no block of its own on the small disk).
        const auto full = disk.fill(GetParam() == varnel::test::FullDiskWay::NoSpace ? 0 : 64);
        ASSERT_TRUE(full);
        rig.setText(rig.channelPath(ch, "WriteMixerChannelXml"), path);
    }
    EXPECT_EQ(rig.text(rig.channelPath(ch, "WriteMixerChannelXml")), "");
    EXPECT_EQ(readAll(path), "<channel/>");
    // A write the full disk refused outright has the system's word for it.
    QStringList warning{"not written", "Channel.xml"};
    if (GetParam() == varnel::test::FullDiskWay::NoSpace)
        warning << disk.reason();
    EXPECT_EQ(log.matching(warning).size(), 1) << log.messages().join('\n').toStdString();
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Channel.xml"})
        << "no temporary file left";
}

INSTANTIATE_TEST_SUITE_P(Ways, MixerChannelOnAFullDisk,
                         ::testing::Values(varnel::test::FullDiskWay::FileSizeLimit,
                                           varnel::test::FullDiskWay::NoSpace),
                         [](const auto& info) { return std::string(varnel::test::FullDisk::nameOf(info.param)); });

} // namespace mixerChannelTest
