// The mixer node: its fixed channels in order and their slots, instrument
// channels with their sends, the requests, solo across channels as levels
// of a tone, a reset that rebuilds the whole fixed set, undo of a channel,
// refused input, and gain writes while another thread renders.

#include "MixerNodeRig.h"

#include "Mixer/ChannelDelegateController.h"
#include "dsp/ChannelDelegate.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateSerializer.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/MessageCapture.h"

#include <QDomDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace mixerNodeTest {

using controllerstest::MixerNodeRig;

// Child order of a mixer built with two AUX channels, as rig.channelNames() reports it. AUX2
// stands ahead of AUX1, and a rig with the default single AUX has no AUX2, so a test that compares
// with this list builds MixerNodeRig(2).
const QStringList kFixed{"Out1", "Master", "AUX2", "AUX1", "Metronome", "Preview"};

/// The fixed set as it must stand after construction and after a reset.
void expectFixedSet(MixerNodeRig& rig, const char* when)
{
    SCOPED_TRACE(when);
    // Asserted first because rig.channel() below dereferences what it looks up, so a missing
    // channel must end the check here. The return leaves only this helper, which is why callers
    // ask HasFatalFailure() afterwards.
    ASSERT_EQ(rig.channelNames(), kFixed);
    EXPECT_TRUE(rig.visible().isEmpty());
    EXPECT_EQ(rig.text("/Client/Mixer/ActiveChannel"), "Preview");
    EXPECT_EQ(rig.mixer->outputChannels().size(), 1u);
    EXPECT_EQ(rig.mixer->masterChannels().size(), 1u);
    EXPECT_EQ(rig.mixer->auxChannels().size(), 2u);
    EXPECT_EQ(rig.mixer->standardChannels().size(), 2u) << "Metronome and Preview";
    // The limiter on the output and the preview instrument, in their slots.
    EXPECT_EQ(rig.text("/Client/Mixer/Out1/Instrument1"), "Limiter");
    // The slot's text state and the engine's slot are compared separately: the state could name
    // the limiter while the engine channel holds no processor or another one.
    EXPECT_EQ(rig.channel("Out1").engineChannel()->slotProcessor(0), rig.node("Limiter").dsp());
    EXPECT_EQ(rig.node("Limiter").dspType(), "Limiter");
    EXPECT_EQ(rig.text("/Client/Mixer/Preview/Instrument1"), "Preview");
    EXPECT_EQ(rig.channel("Preview").engineChannel()->slotProcessor(0), rig.node("Preview").dsp());
    EXPECT_EQ(rig.node("Preview").dspType(), "Plexa");
    EXPECT_EQ(rig.channel("Out1").slotCount(), 1);
    EXPECT_EQ(rig.channel("Metronome").slotCount(), 1);
    EXPECT_EQ(rig.channel("Master").slotCount(), 7);
    // Routes: Master into Out1, each AUX into Master, the two instrument
    // channels into Master and into both AUX channels.
    MixerChannel* out = rig.channel("Out1").engineChannel();
    MixerChannel* master = rig.channel("Master").engineChannel();
    EXPECT_TRUE(out->hasInput(rig.channel("Master").mainDelegate()));
    for (const char* aux : {"AUX1", "AUX2"})
        EXPECT_TRUE(master->hasInput(rig.channel(aux).mainDelegate())) << aux;
    for (const char* fixed : {"Metronome", "Preview"}) {
        EXPECT_TRUE(master->hasInput(rig.channel(fixed).mainDelegate())) << fixed;
        // Two AUX channels with two sends each make four. The order is AUX2-1, AUX2-2, AUX1-1,
        // AUX1-2, so index 0 must feed AUX2 and index 3 must feed AUX1. The size is asserted
        // because both are indexed next.
        ASSERT_EQ(rig.channel(fixed).sends().size(), 4u) << fixed;
        EXPECT_TRUE(rig.channel("AUX2").engineChannel()->hasInput(rig.channel(fixed).sends()[0]->delegate()));
        EXPECT_TRUE(rig.channel("AUX1").engineChannel()->hasInput(rig.channel(fixed).sends()[3]->delegate()));
    }
}

TEST(MixerNode, BuildsItsFixedChannelsInOrderWithLimiterAndPreview)
{
    MixerNodeRig rig(2);
    expectFixedSet(rig, "after construction");
    if (HasFatalFailure())
        return;
    // The property tree also lists the node's own states, IsCloning and Channels, ahead of the
    // channel nodes, whereas channelNames() walks child nodes alone.
    EXPECT_EQ(rig.childList("/Client/Mixer"),
              (QStringList{"IsCloning", "Channels", "Out1", "Master", "AUX2", "AUX1", "Metronome", "Preview"}));
}

TEST(MixerNode, WithoutAnInstrumentsNodeTheLimiterAndPreviewSlotsStayEmpty)
{
    // The plain instruments rig is used because MixerNodeRig passes its Instruments node to the
    // controller, and this case needs a null one.
    controllerstest::InstrumentsRig rig;
    qel::refptr<Mixer> engine(new Mixer(rig.conductor.get()));
    // No Instruments node: nothing can be made.
    qel::refptr<MixerController> mixer(
        new MixerController(engine.get(), nullptr, &rig.undo, rig.conductor.get(), &rig.client, "Mixer", rig.map.get(), 1));
    EXPECT_EQ(rig.text("/Client/Mixer/Out1/Instrument1"), "");
    EXPECT_EQ(rig.text("/Client/Mixer/Preview/Instrument1"), "");
    EXPECT_EQ(mixer->channel("Preview")->engineChannel()->slotProcessor(0), nullptr);
    // The controller goes before the queues are cleared, and the engine mixer after both, when the
    // scope ends. MixerNodeRig's destructor keeps the same order.
    mixer = nullptr;
    rig.conductor->clearQueues();
}

TEST(MixerNode, AddInstrumentChannelAddsAVisibleChannelWithSendsAndIsReadyForTheNext)
{
    MixerNodeRig rig(2);
    rig.set("/Client/Mixer/AddInstrumentChannel", true);
    EXPECT_FALSE(rig.on("/Client/Mixer/AddInstrumentChannel")) << "the trigger is back to off";
    // This write is a change from off to on only because the first request put the state back to
    // off.
    rig.set("/Client/Mixer/AddInstrumentChannel", true);
    ASSERT_EQ(rig.visible().size(), 2) << "the second request was seen";

    const QString ch = rig.visible().front();
    // Braces around 36 lower-case hex digits and dashes: a generated id, which cannot coincide
    // with a fixed name such as Master.
    EXPECT_TRUE(QRegularExpression("^\\{[0-9a-f-]{36}\\}$").match(ch).hasMatch()) << ch.toStdString();
    EXPECT_EQ(rig.text("/Client/Mixer/ActiveChannel"), rig.visible().back());
    EXPECT_EQ(rig.channelNames().mid(0, 6), kFixed);
    // New channels stand behind the six fixed ones among the children, in the same order as in the
    // visible list.
    EXPECT_EQ(rig.channelNames().mid(6), rig.visible());
    MixerChannelController& channel = rig.channel(ch);
    EXPECT_EQ(channel.slotCount(), 7);
    QStringList sends;
    for (const auto& send : channel.sends()) {
        // The send's name is the last part of its property path, so the list below checks names
        // and order together.
        sends << QString::fromStdString(send->property()->path().str()).section('/', -1);
        EXPECT_EQ(send->level(), 0.0f);
    }
    EXPECT_EQ(sends, (QStringList{"AUX2-1", "AUX2-2", "AUX1-1", "AUX1-2"}));
    EXPECT_TRUE(rig.childList("/Client/Mixer/" + ch.toStdString()).contains("AUX1-2"))
        << "sends are saved with the channel";
}

// One row of the solo table. Rows build on each other: each action starts from the solo states the
// rows before it left, so moving or removing a row changes the expected values after it.
struct SoloStep
{
    const char* action;
    std::function<void(MixerNodeRig&, const QStringList&)> act;
    /// Channels heard, each a tone of amplitude 0.5 in phase.
    int heard;
    /// MutedByVolume of A and B.
    bool aMuted;
    // Not looked at in the row that removes B, since the loop skips B's checks once the channel is
    // gone.
    bool bMuted;
};

TEST(MixerNode, SoloMutesTheOtherVisibleChannelsExceptSafeOnes)
{
    MixerNodeRig rig;
    // A, B and C (C safe from solo) and the two fixed instrument channels,
    // each playing the same tone.
    QStringList ch;
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        QString id;
        ch << rig.addToneChannel(&id);
        // Kept beside the channel names because the mute and solo results are also read from the
        // instrument nodes, which are found by instrument id.
        ids << id;
    }
    // C has to stay audible in all rows although it is never soloed itself, which separates solo
    // safety from merely not being affected.
    rig.set(rig.channelPath(ch[2], "MuteSoloSafe"), true);
    const QString metronome = rig.addTone();
    rig.setText("/Client/Mixer/Metronome/Instrument1", metronome);
    rig.setText("/Client/Mixer/Preview/Instrument1", rig.addTone());
    // The inner function copies the channel name and the flag, since it is stored in the table and
    // runs after this call has returned.
    const auto solo = [](const QString& c, bool on) {
        return [c, on](MixerNodeRig& r, const QStringList&) { r.set(r.channelPath(c, "Solo"), on); };
    };
    // Heard are A, B, C, Metronome and Preview. With nothing soloed that is 5; solo on A silences
    // B, 4; solo on B too brings B back, 5; A off leaves B soloed and silences A, 4. Removing B
    // takes the last solo with it, so A sounds again beside C and the two fixed channels, 4.
    const SoloStep steps[] = {
        {"nothing soloed", [](MixerNodeRig&, const QStringList&) {}, 5, false, false},
        {"solo A", solo(ch[0], true), 4, false, true},
        {"solo B too", solo(ch[1], true), 5, false, false},
        {"A off again", solo(ch[0], false), 4, true, false},
        {"remove the soloed B",
         [](MixerNodeRig& r, const QStringList& c) { r.setText("/Client/Mixer/RemoveInstrumentChannel", c[1]); }, 4,
         false, false},
    };
    for (const SoloStep& step : steps) {
        SCOPED_TRACE(step.action);
        step.act(rig, ch);
        // The gains ramp, so the level is measured after enough blocks for them to settle.
        rig.render();
        EXPECT_NEAR(rig.amplitude(0), 0.5f * float(step.heard), 1e-3f);
        EXPECT_EQ(rig.on(rig.channelPath(ch[0], "MutedByVolume")), step.aMuted);
        EXPECT_EQ(rig.on(rig.channelPath(ch[0], "IsMuted")), step.aMuted);
        // The channel's mute must also arrive at the instrument node in its slot, here and for the
        // solo flag below.
        EXPECT_EQ(rig.on("/Client/Instruments/" + ids[0].toStdString() + "/InstrumentMuted"), step.aMuted);
        // In the last row B no longer exists, so there are no states of it to read.
        if (rig.mixer->channel(ch[1])) {
            EXPECT_EQ(rig.on(rig.channelPath(ch[1], "MutedByVolume")), step.bMuted);
            EXPECT_EQ(rig.on("/Client/Instruments/" + ids[1].toStdString() + "/InstrumentIsSolo"),
                      rig.on(rig.channelPath(ch[1], "Solo")));
        }
        EXPECT_FALSE(rig.on(rig.channelPath(ch[2], "MutedByVolume")));
        EXPECT_FALSE(rig.on("/Client/Mixer/Metronome/MutedByVolume"));
    }
    EXPECT_EQ(rig.visible(), (QStringList{ch[0], ch[2]}));
    EXPECT_EQ(rig.text("/Client/Mixer/RemoveInstrumentChannel"), "");
}

TEST(MixerNode, RequestsRemoveByInstrumentAndSwitchVisibleChannelsBack)
{
    MixerNodeRig rig;
    const QString a = rig.addToneChannel();
    const QString b = rig.addToneChannel();
    const QString effect = rig.instruments->createInstrumentOfType("TestEffect");
    // The effect goes into slot 3 while the tone fills slot 1, so the later removal by instrument
    // id succeeds only if the search looks beyond the first slot.
    rig.setText(rig.channelPath(b, "Instrument3"), effect);
    rig.set(rig.channelPath(a, "Mute"), true);
    rig.set(rig.channelPath(b, "Solo"), true);
    // Metronome is a standard channel too but is not in the Channels list, so it shows that the
    // two requests below stop at visible channels.
    rig.set("/Client/Mixer/Metronome/Mute", true);
    rig.set("/Client/Mixer/UnMuteVisibleStandardChannels", true);
    rig.set("/Client/Mixer/UnSoloVisibleStandardChannels", true);
    EXPECT_FALSE(rig.on(rig.channelPath(a, "Mute")));
    EXPECT_FALSE(rig.on(rig.channelPath(b, "Solo")));
    EXPECT_TRUE(rig.on("/Client/Mixer/Metronome/Mute")) << "not a visible channel";
    EXPECT_FALSE(rig.on("/Client/Mixer/UnMuteVisibleStandardChannels"));
    EXPECT_FALSE(rig.on("/Client/Mixer/UnSoloVisibleStandardChannels"));

    // The instrument in slot 3 names the channel.
    rig.setText("/Client/Mixer/RemoveInstrumentChannelWithInstrumentId", effect);
    EXPECT_EQ(rig.text("/Client/Mixer/RemoveInstrumentChannelWithInstrumentId"), "");
    EXPECT_EQ(rig.mixer->channel(b), nullptr);
    EXPECT_EQ(rig.visible(), QStringList{a});
    // The channel's property node has to go as well, not just its entry in the list and its
    // controller.
    EXPECT_FALSE(rig.childList("/Client/Mixer").contains(b));
}

TEST(MixerNode, RefusedInputChangesNothing)
{
    MixerNodeRig rig;
    const QString a = rig.addToneChannel();
    // A Channels entry of no channel (a list restored from elsewhere).
    controllers::setEntries(rig.map->property("/Client/Mixer/Channels").get(), {a, "Ghost"});
    // Taken after the list was overwritten, so the baseline holds Ghost among the visible entries
    // but not among the child nodes. Refused input must leave that mismatch as it is.
    const QStringList children = rig.channelNames();
    const QStringList visible = rig.visible();
    const auto unchanged = [&](const char* what) {
        EXPECT_EQ(rig.channelNames(), children) << what;
        EXPECT_EQ(rig.visible(), visible) << what;
        EXPECT_EQ(rig.text("/Client/Mixer/ActiveChannel"), a) << what;
    };
    {
        // The capture is limited to this block so that the count covers the three refused calls
        // and nothing that the later requests may log.
        varnel::test::MessageCapture log;
        EXPECT_FALSE(rig.mixer->addChannel("Odd", MixerChannelType(4), 7, MixerController::Listing::Listed));
        EXPECT_FALSE(rig.mixer->addChannel("Odd", MixerChannelType(-1), 7, MixerController::Listing::Listed));
        EXPECT_FALSE(rig.mixer->addChannel(a, MixerChannelType::Instrument, 7, MixerController::Listing::Listed));
        EXPECT_EQ(log.warnings().size(), 3);
        unchanged("channel types outside 0 to 3, a taken name");
    }
    rig.setText("/Client/Mixer/RemoveInstrumentChannel", "Nobody");
    // A request that names nothing is cleared like one that succeeded, so the same text can be
    // written again and still be a change.
    EXPECT_EQ(rig.text("/Client/Mixer/RemoveInstrumentChannel"), "");
    rig.setText("/Client/Mixer/RemoveInstrumentChannelWithInstrumentId", "{not an instrument}");
    EXPECT_EQ(rig.text("/Client/Mixer/RemoveInstrumentChannelWithInstrumentId"), "");
    unchanged("requests naming nothing");
    // Ghost is among the visible entries this request covers, so the request has to pass over a
    // name without a channel.
    rig.set("/Client/Mixer/UnMuteVisibleStandardChannels", true);
    EXPECT_FALSE(rig.map->hasProperty("/Client/Mixer/Ghost/Mute")) << "no states for a channel that is not there";
    unchanged("a list entry of no channel");
}

TEST(MixerNode, AChannelListedTwiceIsKeptOnce)
{
    // A session file's Channels list naming a channel twice: one strip,
    // in the place of its first mention, with a warning.
    MixerNodeRig rig;
    const QString a = rig.addToneChannel();
    const QString b = rig.addToneChannel();
    varnel::test::MessageCapture log;
    controllers::setEntries(rig.map->property("/Client/Mixer/Channels").get(), {a, b, a, b, a});
    EXPECT_EQ(rig.visible(), (QStringList{a, b}));
    // Five entries with two distinct names leave three repeats, one warning each. The first repeat
    // is the third entry, a.
    EXPECT_EQ(log.warnings().size(), 3);
    EXPECT_TRUE(log.warnings().value(0).contains(a + " listed twice")) << log.warnings().value(0).toStdString();
    // Removed once, it is gone from the list.
    rig.setText("/Client/Mixer/RemoveInstrumentChannel", a);
    EXPECT_EQ(rig.visible(), QStringList{b});
}

TEST(MixerNode, AResetRebuildsTheWholeFixedSet)
{
    MixerNodeRig rig(2);
    // What the arranger puts into the metronome channel, once.
    ASSERT_EQ(rig.instruments->createInstrumentWithId("Metronome", "TestTone"), "Metronome");
    rig.tone("Metronome").setFrequency(1000.0f);
    rig.setText("/Client/Mixer/Metronome/Instrument1", "Metronome");
    rig.set("/Client/Mixer/Metronome/MuteSoloSafe", true);
    const QString a = rig.addToneChannel();
    // The reset has to work while a solo is active on a channel that it removes.
    rig.set(rig.channelPath(a, "Solo"), true);
    rig.addToneChannel();
    MixerChannel* oldOut = rig.channel("Out1").engineChannel();

    rig.mixer->reset();
    expectFixedSet(rig, "after a reset");
    if (HasFatalFailure())
        return;
    EXPECT_NE(rig.channel("Out1").engineChannel(), oldOut) << "built anew";
    EXPECT_EQ(rig.text("/Client/Mixer/Metronome/Instrument1"), "Metronome");
    EXPECT_TRUE(rig.on("/Client/Mixer/Metronome/MuteSoloSafe"));
    EXPECT_EQ(rig.channel("Metronome").engineChannel()->slotProcessor(0), rig.node("Metronome").dsp());
    // What is heard: the metronome alone, through the new Master and limiter.
    rig.render();
    // One tone of 0.5 is expected on each side. A tone channel that survived the reset would
    // change the level, and a missing route through Master or Out1 would leave silence.
    EXPECT_NEAR(rig.amplitude(0), 0.5f, 1e-3f);
    EXPECT_NEAR(rig.amplitude(1), 0.5f, 1e-3f);
    EXPECT_EQ(rig.instruments->instruments().size(), 5u) << "limiter, preview, metronome, two tones: none made again";
}

TEST(MixerNode, UndoAndRedoOfANewChannelTakeItAwayAndBringItBack)
{
    MixerNodeRig rig(1);
    // Drops whatever the construction recorded, so the undo below meets only the new channel's
    // step.
    rig.undo.clear();
    // The macro joins all that addChannel() pushes into one step, so a single undo() removes the
    // channel completely.
    rig.undo.beginMacro("Add Channel");
    const QString ch = rig.mixer->addChannel();
    rig.undo.endMacro();
    ASSERT_FALSE(ch.isEmpty());
    // Holding a reference keeps the delegate alive after undo removes its channel, so the Master
    // can still be asked about it.
    const qel::refptr<ChannelDelegate> route(rig.channel(ch).mainDelegate());
    rig.undo.undo();
    EXPECT_EQ(rig.mixer->channel(ch), nullptr);
    EXPECT_TRUE(rig.visible().isEmpty());
    EXPECT_EQ(rig.channelNames(), (QStringList{"Out1", "Master", "AUX1", "Metronome", "Preview"}));
    EXPECT_FALSE(rig.channel("Master").engineChannel()->hasInput(route.get())) << "its route left the Master";
    rig.undo.redo();
    ASSERT_NE(rig.mixer->channel(ch), nullptr);
    EXPECT_EQ(rig.visible(), QStringList{ch});
    // This rig has one AUX channel, hence two sends rather than four.
    EXPECT_EQ(rig.channel(ch).sends().size(), 2u);
    // The delegate is fetched again, because redo may give the channel another one than the route
    // held above.
    EXPECT_TRUE(rig.channel("Master").engineChannel()->hasInput(rig.channel(ch).mainDelegate()));
    // The node's own listed states never become channels.
    EXPECT_EQ(rig.mixer->channel("Channels"), nullptr);
    EXPECT_EQ(rig.mixer->channel("IsCloning"), nullptr);
}

// -- Sessions of many channels ---------------------------------------------------------

/// Counts the changes a property announces.
class Announcements : public Property::Observer
{
public:
    explicit Announcements(Property* property) : m_property(property) { property->addObserver(this, false); }
    // Unregisters before the object goes, so the property keeps no pointer to a dead observer.
    ~Announcements() override { m_property->removeObserver(this); }
    void stateChanged(Property*) override { ++count; }
    int count = 0;

private:
    // The observed channel is closed and reopened during the test, so the reference keeps its
    // property alive until the destructor has unregistered.
    qel::refptr<Property> m_property;
};

/// Counts the complete lists a property stores.
struct ListStores : Property::Filter
{
    // Always answers true, so the filter counts without holding back a change. Only the Store kind
    // counts, and other kinds pass unnoticed.
    bool filter(int kind, const State&) override
    {
        stores += kind == Store;
        return true;
    }
    int stores = 0;
};

// A channel that is added, or opened with a session, changes no other
// channel: the solo logic told every channel once per new channel, so that
// opening n channels cost n squared. A session of many channels opens and
// closes with one change of the mixer's list, and every channel is wired
// and heard.
TEST(MixerNode, ChannelsComeAndGoWithoutTouchingTheOthers)
{
    constexpr int kMore = 20;
    MixerNodeRig rig(2);
    QString fixedOnly;
    // Saved before any channel is added: restoring this text later closes the whole session at
    // once.
    ASSERT_TRUE(StateSerializer(rig.map.get()).writeDocument(&fixedOnly, "/Client/"));
    QString id;
    const QString first = rig.addToneChannel(&id);
    // The observers are attached after the first channel is complete, so its own setup is not
    // counted and each count can come only from the channels added next.
    Announcements mutedByVolume(rig.map->property(rig.channelPath(first, "MutedByVolume")).get());
    Announcements isMuted(rig.map->property(rig.channelPath(first, "IsMuted")).get());
    Announcements instrumentMuted(rig.map->property("/Client/Instruments/" + id.toStdString() + "/InstrumentMuted").get());
    QStringList channels{first};
    for (int c = 0; c < kMore; ++c)
        channels << rig.mixer->addChannel();
    EXPECT_EQ(mutedByVolume.count, 0);
    EXPECT_EQ(isMuted.count, 0);
    EXPECT_EQ(instrumentMuted.count, 0);
    ASSERT_EQ(rig.visible(), channels);

    QString session;
    ASSERT_TRUE(StateSerializer(rig.map.get()).writeDocument(&session, "/Client/"));
    qel::refptr<ListStores> stores(new ListStores);
    rig.mixer->childrenProperty()->addFilter(stores.get());
    // The document is declared first because the reader keeps a pointer to it, and the load scope
    // stays open around the whole restore. An ASSERT in here leaves only the lambda, which
    // therefore returns nothing.
    auto restore = [&rig](const QString& text) {
        QDomDocument document;
        ASSERT_TRUE(document.setContent(text));
        qel::refptr<StateDeSerializer> reader(new StateDeSerializer(&document, rig.map.get(), "/Client/", false));
        StateDeSerializer::LoadScope load(reader.get());
        ASSERT_TRUE(reader->restoreNode(rig.mixer.get(), true, nullptr));
    };

    // The route and the send are held across the close, so that the Master and AUX2 can be asked
    // whether they let go of them.
    const qel::refptr<ChannelDelegate> firstRoute(rig.channel(first).mainDelegate());
    const qel::refptr<ChannelDelegate> firstSend(rig.channel(first).sends()[0]->delegate());
    restore(fixedOnly);
    EXPECT_EQ(stores->stores, 1) << "closed with one change of the list";
    EXPECT_EQ(rig.channelNames(), kFixed);
    EXPECT_TRUE(rig.visible().isEmpty());
    EXPECT_EQ(rig.mixer->standardChannels().size(), 2u) << "Metronome and Preview";
    EXPECT_FALSE(rig.channel("Master").engineChannel()->hasInput(firstRoute.get())) << "its route left the Master";
    EXPECT_FALSE(rig.channel("AUX2").engineChannel()->hasInput(firstSend.get())) << "its send left AUX2";

    // Starts from zero again so that opening is counted apart from closing.
    stores->stores = 0;
    // Only the mixer node is restored. The tone instrument was not removed by the close, so the
    // first channel's slot can take it up again by its id.
    restore(session);
    EXPECT_EQ(stores->stores, 1) << "opened with one change of the list";
    EXPECT_EQ(rig.visible(), channels);
    MixerChannel* master = rig.channel("Master").engineChannel();
    for (const QString& c : channels) {
        SCOPED_TRACE(c.toStdString());
        ASSERT_NE(rig.mixer->channel(c), nullptr);
        EXPECT_TRUE(master->hasInput(rig.channel(c).mainDelegate()));
        ASSERT_EQ(rig.channel(c).sends().size(), 4u);
        EXPECT_TRUE(rig.channel("AUX1").engineChannel()->hasInput(rig.channel(c).sends()[3]->delegate()));
    }
    EXPECT_EQ(rig.text(rig.channelPath(first, "Instrument1")), id);
    // The tone of the first channel, through the engine's new lists.
    rig.render();
    // The other twenty channels were added without an instrument and are silent, so the sum is the
    // single tone.
    EXPECT_NEAR(rig.amplitude(0), 0.5f, 1e-3f);
    // Taken off while both the filter and the list property still exist.
    rig.mixer->childrenProperty()->removeFilter(stores.get());
}

// -- Gains written while the audio thread renders --------------------------------------

TEST(MixerNode, GainsWrittenMidBlockReachTheRoutesTheAudioThreadMixesNext)
{
    MixerNodeRig rig;
    QString id;
    const QString ch = rig.addToneChannel(&id);
    // At 0 Hz the tone is a constant 0.5, so a single sample shows the gain at that moment and no
    // amplitude over ten periods is needed.
    rig.tone(id).setFrequency(0.0f);
    rig.render();
    {
        // The audio thread holds inside a block, in the tone's slot, before
        // the Master mixed the channel's route: the GUI thread mutes the
        // channel then.
        rig.tone(id).pause.arm();
        // The pause is armed before this thread starts, so its block cannot run past the tone
        // unnoticed.
        varnel::test::JoinedThread audio([&] { rig.tone(id).pause.resume(); }, [&] { rig.block(); });
        // Without this wait the mute could be written before the block began, and the test would
        // not cover a write in the middle of one.
        ASSERT_TRUE(rig.tone(id).pause.waitUntilPaused());
        rig.set(rig.channelPath(ch, "Mute"), true);
        rig.tone(id).pause.resume();
        // The output buffers belong to the audio thread while it renders, so they are read only
        // after the join.
        audio.join();
    }
    // The same block already ramps down from the gain it had.
    EXPECT_NEAR(rig.out[0].front(), 0.5f, 0.01f);
    // With a time constant of 1/32 s, or 1500 frames, a block of 512 frames leaves e^-0.34, about
    // 0.71 of the gain: roughly 0.36, below the limit of 0.4. Had the mute waited for the next
    // block, this sample would still be 0.5.
    EXPECT_LT(rig.out[0].back(), 0.5f * 0.8f);

    // Then many writes beside many blocks.
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        while (!stop.load())
            rig.block();
    });
    // The values repeat after 11, 5, 3 and 2 turns. These share no factor, so all 330 combinations
    // of pan, volume, send and mute occur within the 400 turns.
    for (int i = 0; i < 400; ++i) {
        rig.setNormalized(rig.channelPath(ch, "Pan"), float(i % 11) / 10.0f);
        rig.setNormalized(rig.channelPath(ch, "Volume"), 0.5f + float(i % 5) * 0.05f);
        rig.setNormalized(rig.channelPath(ch, "AUX1-1"), float(i % 3) / 2.0f);
        rig.set(rig.channelPath(ch, "Mute"), i % 2 == 0);
        rig.mixer->idle();
    }
    stop.store(true);
    // Joined before the final settings, so that render() takes over the audio thread's role with
    // no second thread in the engine.
    audio.join();
    // The loop leaves arbitrary values behind, so all four controls are set to a known state: pan
    // in the middle, a volume that passes the tone at 0.5, and a closed send, since AUX1 feeds the
    // Master and would add to the level.
    rig.set(rig.channelPath(ch, "Mute"), false);
    rig.setNormalized(rig.channelPath(ch, "Pan"), 0.5f);
    rig.setNormalized(rig.channelPath(ch, "Volume"), 0.7f);
    rig.setNormalized(rig.channelPath(ch, "AUX1-1"), 0.0f);
    rig.render();
    // The last sample is read once the ramps have settled, and a write lost during the loop or
    // after it would leave a side away from 0.5.
    EXPECT_NEAR(rig.out[0].back(), 0.5f, 1e-3f);
    EXPECT_NEAR(rig.out[1].back(), 0.5f, 1e-3f);
}

} // namespace mixerNodeTest
