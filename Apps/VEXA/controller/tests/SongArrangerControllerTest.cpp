// The arranger node: its states, the preview clip (also after a reset), the
// metronome instrument, the idle pass (PlayCued, the signature), the
// lookups, the silence the bounce asks for, clips that leave once however
// they leave, undo of a clip made, and the audio-thread passes over the
// published engine clips (no allocation; a snapshot taken before the GUI
// removes clips stays whole until the audio thread has left it), the clip
// and transport requests the node answers, and a save that writes every
// MIDI clip's length and end agreeing. Every test ends with no undo macro
// open.

#include "ArrangerRig.h"
#include "ControllersTest/TestInstruments.h"
#include "Arranger/SongPosition.h"
#include "SessionRig.h"
#include "SongSessionRig.h"

#include "ContainerBuilder.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/TempDir.h"

#include "Clips/ClipFactory.h"
#include "Instruments/InstrumentController.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "TestSupport/AllocationCounter.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

namespace {

using arrangertest::ArrangerRig;
using arrangertest::SongSession;
using arrangertest::TestClip;
using arrangertest::TestGroup;
using namespace controllers;

/// The values a switch took, in order.
class SwitchLog : public Property::Observer
{
public:
    explicit SwitchLog(Property* property) { property->addObserver(this, false); }
    void stateChanged(Property* property) override { values.push_back(isOn(property)); }
    std::vector<bool> values;
};

class ArrangerNode : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_EQ(rig.undo().macroDepth(), 0); }

    Property* arrangerState(const std::string& name) { return rig.state("/Client/Arranger/" + name); }

    ArrangerRig rig;
};

TEST_F(ArrangerNode, StatesTheirKindsInitialValuesAndWhatIsKept)
{
    enum class Kind { Trigger, Switch, Text, Number };
    const struct
    {
        const char* name;
        Kind kind;
        double value;
        const char* onText;
    } rows[] = {
        {"CreateClip", Kind::Trigger, 0, "Creating a clip"},
        {"CreateAudioClip", Kind::Text, 0, ""},
        {"CreateClipAndSetAsEditClipInternal", Kind::Trigger, 0, "Creating a clip"},
        {"CreateClipAndSetAsEditClip", Kind::Trigger, 0, "Creating a clip from UI"},
        {"CreateAudioClipAndSetAsEditClipInternal", Kind::Trigger, 0, "Creating a clip"},
        {"CreateAudioClipAndSetAsEditClip", Kind::Trigger, 0, "Creating a clip from UI"},
        {"CreateSimpleCompoundClip", Kind::Trigger, 0, "Creating a clip group"},
        {"CreateMultiCompoundClip", Kind::Trigger, 0, "Creating a multi clip group"},
        {"CreateMultiCompoundClipMerger", Kind::Trigger, 0, "Creating a multi clip group"},
        {"ImportAudioAndPositionClipSensibly", Kind::Text, 0, ""},
        {"CreateAudioInstrument", Kind::Trigger, 0, "Creating a Audio Instrument"},
        {"CreateClipOfType", Kind::Text, 0, ""},
        {"CloneClip", Kind::Text, 0, ""},
        {"DeleteClipsWithInstrumentId", Kind::Text, 0, ""},
        {"DeleteClip", Kind::Text, 0, ""},
        {"DeleteClipInternal", Kind::Text, 0, ""},
        {"CloseGaps", Kind::Text, 0, ""},
        {"DuplicateClip", Kind::Trigger, 0, ""},
        {"IsClipDragging", Kind::Trigger, 0, ""},
        {"ClearInstrumentIdForClipsWithInstrumentId", Kind::Text, 0, ""},
        {"DefaultClipHeight", Kind::Number, 2.05, ""},
        // The bar of the signature (4/4), from the start.
        {"CurrentBarWidth", Kind::Number, 4, ""},
        {"ContentX", Kind::Number, 0, ""},
        {"ContentY", Kind::Number, 0, ""},
        {"ExportMidi", Kind::Trigger, 0, ""},
        {"ZoomFactorX", Kind::Number, 0.7, ""},
        {"ZoomFactorY", Kind::Number, 1.0, ""},
        {"EditClipProxy", Kind::Text, 0, ""},
        {"EditClip", Kind::Text, 0, ""},
        {"SelectedClip", Kind::Text, 0, ""},
        {"Record", Kind::Switch, 0, "Recording"},
        {"RecordTrigger", Kind::Switch, 0, "RecordTrigger"},
        {"Metronome", Kind::Switch, 0, "On"},
        {"StopAll", Kind::Trigger, 0, "On"},
        {"PlayCued", Kind::Switch, 0, "On"},
        {"PlayStop", Kind::Trigger, 0, "On"},
        {"ClearCue", Kind::Trigger, 0, "On"},
        {"ConductorIsPlaying", Kind::Switch, 0, "On"},
        {"WaitForBar", Kind::Switch, 1, "On"},
        {"IsChangingModel", Kind::Switch, 0, "On"},
    };
    for (const auto& row : rows) {
        Property* property = arrangerState(row.name);
        Translator* translator = property->translator();
        ASSERT_NE(translator, nullptr) << row.name;
        switch (row.kind) {
        case Kind::Trigger:
        case Kind::Switch: {
            const bool trigger = qobject_cast<ActionTriggerTranslator*>(translator) != nullptr;
            EXPECT_EQ(trigger, row.kind == Kind::Trigger) << row.name;
            auto* twoState = qobject_cast<TwoStateTranslator*>(translator);
            ASSERT_NE(twoState, nullptr) << row.name;
            EXPECT_EQ(twoState->state(), row.value != 0) << row.name;
            EXPECT_EQ(twoState->entries().value(1), row.onText) << row.name;
            break;
        }
        case Kind::Text:
            EXPECT_NE(qobject_cast<StringTranslator*>(translator), nullptr) << row.name;
            EXPECT_EQ(text(property), "") << row.name;
            break;
        case Kind::Number:
            EXPECT_NE(qobject_cast<DoubleTranslator*>(translator), nullptr) << row.name;
            EXPECT_EQ(number(property), row.value) << row.name;
            break;
        }
    }
    // Listed with the node (saved with a session): the kept states and the
    // node "Clips", in creation order.
    EXPECT_EQ(rig.instruments.childList("/Client/Arranger"),
              QStringList({"IsCloning", "DefaultClipHeight", "CurrentBarWidth", "ContentX", "ContentY", "ZoomFactorX",
                           "ZoomFactorY", "Clips", "EditClipProxy", "EditClip", "SelectedClip", "Metronome",
                           "WaitForBar"}));
    EXPECT_TRUE(rig.undo().isPropertyRegistered("/Client/Arranger/Clips/children"));
    EXPECT_TRUE(rig.undo().isPropertyRegistered("/Client/Arranger/IsChangingModel"));
    EXPECT_FALSE(rig.undo().isPropertyRegistered("/Client/Arranger/EditClip"));
    for (const char* path : {"/Client/GUI/AutomaticGapsClosing", "/Client/Instruments/CreateInstrumentWithPath",
                             "/Client/MIDIRecorder/NeedMetronom", "/Client/Arranger/Clips/Preview/InstrumentId"})
        EXPECT_TRUE(rig.map->hasProperty(path)) << path;
}

TEST_F(ArrangerNode, AKeptStateKeepsItsValueWhenTheNodeIsBuiltAgain)
{
    const qel::refptr<Property> zoom(arrangerState("ZoomFactorX"));
    const qel::refptr<Property> gaps(arrangerState("CloseGaps"));
    const qel::refptr<Property> waitForBar(arrangerState("WaitForBar"));
    setNumber(zoom.get(), 2.0);
    setText(gaps.get(), "AllClips");
    setOn(waitForBar.get(), false);
    rig.build();
    EXPECT_EQ(number(zoom.get()), 2.0);
    EXPECT_FALSE(isOn(waitForBar.get()));
    EXPECT_EQ(text(gaps.get()), "");
}

TEST_F(ArrangerNode, ThePreviewClipIsAClipLikeAnyOther)
{
    DSPClipController* preview = rig.arranger->previewClip();
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(rig.arranger->findClip("Preview"), preview);
    EXPECT_EQ(rig.arranger->findClip(""), nullptr);
    EXPECT_EQ(rig.arranger->clipNode(""), nullptr);
    EXPECT_EQ(rig.arranger->findClip("{nothing}"), nullptr);
    EXPECT_EQ(rig.clipNames(), QStringList{"Preview"});
    ASSERT_EQ(rig.arranger->clips().size(), 1u);
    EXPECT_EQ(rig.arranger->clips()[0].get(), preview);
    EXPECT_EQ(text(rig.state("/Client/Arranger/Clips/Preview/Type")), "DSPClip");
    EXPECT_EQ(preview->engineClip()->controller().get(), static_cast<ClipControllerFace*>(preview));
    EXPECT_EQ(preview->path(), "/Client/Arranger/Clips/Preview");
}

TEST_F(ArrangerNode, AResetEndsWithANewPreviewClipAndNoOtherClip)
{
    const qel::weakptr<DSPClipController> before(rig.arranger->previewClip());
    rig.addDSPClip();
    rig.addClip("a");
    rig.arranger->reset();
    EXPECT_EQ(before.get(), nullptr);
    DSPClipController* preview = rig.arranger->previewClip();
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(rig.arranger->findClip("Preview"), preview);
    EXPECT_EQ(rig.clipNames(), QStringList{"Preview"});
    ASSERT_EQ(rig.arranger->clips().size(), 1u);
    EXPECT_TRUE(preview->isCreated());
}

TEST_F(ArrangerNode, TheMetronomeIsPutIntoItsChannelOnlyWhenItExists)
{
    // No DSP type "Metronome" in this program: nothing is made, the
    // channel is left alone.
    EXPECT_FALSE(rig.instruments.instruments->instrumentController("Metronome"));
    EXPECT_EQ(text(rig.instrument1.get()), "");
    EXPECT_FALSE(isOn(rig.muteSoloSafe.get()));

    // An instrument of that name (a reset, a session) is the metronome.
    rig.instruments.instruments->createInstrumentWithId("Metronome", "TestSynth");
    rig.arranger->reset();
    EXPECT_EQ(text(rig.instrument1.get()), "Metronome");
    EXPECT_TRUE(isOn(rig.muteSoloSafe.get()));
    rig.build();
    EXPECT_EQ(text(rig.instrument1.get()), "Metronome");
}

TEST_F(ArrangerNode, ABounceIsToldWhichInstrumentIsNotReady)
{
    EXPECT_EQ(rig.arranger->instrumentNotReady(), "");
    rig.instruments.instruments->createInstrumentWithId("Keys", "TestSynth");
    rig.instruments.instruments->createInstrumentWithId("Quiet", "");
    EXPECT_EQ(rig.arranger->instrumentNotReady(), "") << "every DSP ready, one instrument without any";
    controllerstest::synthsReady() = false;
    const QString waiting = rig.arranger->instrumentNotReady();
    controllerstest::synthsReady() = true;
    EXPECT_EQ(waiting, "Keys") << "its id, for want of a display name";
    setText(rig.state("/Client/Instruments/Keys/DisplayName"), "Electric Keys");
    controllerstest::synthsReady() = false;
    EXPECT_EQ(rig.arranger->instrumentNotReady(), "Electric Keys");
    controllerstest::synthsReady() = true;
}

TEST_F(ArrangerNode, PlayCuedCanBeSwitchedOnlyWhileTheArrangementHasClips)
{
    Property* playCued = arrangerState("PlayCued");
    setOn(playCued, true);
    rig.arranger->idle();
    EXPECT_FALSE(isOn(playCued));
    EXPECT_FALSE(isEditable(playCued));
    EXPECT_FALSE(isFlashing(playCued));

    TestClip& clip = rig.addClip("a");
    clip.setPlayCued(true);
    ASSERT_EQ(rig.arranger->clipCount(), 1);
    rig.arranger->idle();
    EXPECT_TRUE(isEditable(playCued));
    EXPECT_TRUE(isFlashing(playCued));
    setOn(playCued, true);
    rig.arranger->idle();
    EXPECT_TRUE(isOn(playCued));
    EXPECT_FALSE(isFlashing(playCued));

    clip.setPlayCued(false);
    rig.arranger->idle();
    EXPECT_FALSE(isOn(playCued));
    EXPECT_FALSE(isEditable(playCued));
}

TEST_F(ArrangerNode, TheSignatureCanChangeOnlyWhileTheSongHoldsNoClip)
{
    Property* signature = rig.state("/Client/Conductor/Signature");
    setEditable(signature, false);
    rig.arranger->idle();
    EXPECT_TRUE(isEditable(signature));
    ClipController& clip = rig.addDSPClip();
    rig.arranger->idle();
    EXPECT_FALSE(isEditable(signature));
    rig.arranger->deleteClip(&clip, true);
    rig.arranger->idle();
    EXPECT_TRUE(isEditable(signature));
}

TEST_F(ArrangerNode, ARowHeightOrBarWidthNoGridCanDrawGivesWayToTheProgramsWithAWarning)
{
    const struct
    {
        const char* state;
        double value;
        double kept;
        const char* warned;
    } rows[] = {
        {"DefaultClipHeight", 1e300, 2.05, "The arranger's DefaultClipHeight of 1e+300 is not from 0.25 to 64 units"},
        {"DefaultClipHeight", std::nan(""), 2.05, "The arranger's DefaultClipHeight of nan"},
        {"DefaultClipHeight", 0.0, 2.05, "The arranger's DefaultClipHeight of 0"},
        {"CurrentBarWidth", 1e300, 4.0, "The arranger's CurrentBarWidth of 1e+300 beats is no bar of a signature"},
        {"CurrentBarWidth", -HUGE_VAL, 4.0, "The arranger's CurrentBarWidth of -inf"},
        // A bar some signature gives follows the signature without a word.
        {"CurrentBarWidth", 3.0, 4.0, nullptr},
        {"DefaultClipHeight", 3.0, 3.0, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.state) + " " + std::to_string(row.value));
        varnel::test::MessageCapture log;
        setNumber(arrangerState(row.state), row.value);
        EXPECT_EQ(number(arrangerState(row.state)), row.kept);
        EXPECT_EQ(log.warnings().size(), row.warned ? 1 : 0) << log.messages().join('\n').toStdString();
        if (row.warned)
            EXPECT_TRUE(log.saw(row.warned)) << log.messages().join('\n').toStdString();
    }
}

TEST_F(ArrangerNode, ConductorIsPlayingFollowsThePlayCount)
{
    rig.conductor->startPlayback(0.0f);
    rig.arranger->idle();
    EXPECT_TRUE(isOn(arrangerState("ConductorIsPlaying")));
    rig.conductor->stopPlayback();
    rig.arranger->idle();
    EXPECT_FALSE(isOn(arrangerState("ConductorIsPlaying")));
}

TEST_F(ArrangerNode, CountsTheMusicClipsOfAnInstrumentButNeverThePreviewClip)
{
    for (const char* instrument : {"A", "A", "B"})
        setText(rig.clipState(rig.addDSPClip(), "InstrumentId"), instrument);
    setText(rig.state("/Client/Arranger/Clips/Preview/InstrumentId"), "A");
    // Neither a group nor a clip that plays no instrument counts.
    TestGroup& group = rig.addGroup("g");
    rig.map->createProperty(group.path() + "/InstrumentId", StringTranslator::createInitialState("A", false), true);
    EXPECT_EQ(rig.arranger->numberOfClipsWithInstrumentId("A"), 2);
    EXPECT_EQ(rig.arranger->numberOfClipsWithInstrumentId("B"), 1);
    EXPECT_EQ(rig.arranger->numberOfClipsWithInstrumentId("C"), 0);
}

// What an export by instrument asks: whether the exported clips, or the
// clips inside a group among them, play an instrument.
TEST_F(ArrangerNode, TheBounceIsToldWhichInstrumentsTheExportedClipsPlay)
{
    auto* group = rig.arranger->clipFactory()->createClip(QStringLiteral("MultiClip"));
    ASSERT_NE(group, nullptr);
    const QString groupId = QString::fromStdString(group->name());
    ClipController& inside = rig.addDSPClip();
    setText(rig.clipState(inside, "InstrumentId"), "Keys");
    rig.setParent(inside, groupId);
    ClipController& outside = rig.addDSPClip();
    setText(rig.clipState(outside, "InstrumentId"), "Bass");
    const QString outsideId = QString::fromStdString(outside.name());
    // The preview's instrument is no clip of the song.
    setText(rig.state("/Client/Arranger/Clips/Preview/InstrumentId"), "Pad");

    const BounceArranger& bounce = *rig.arranger;
    EXPECT_TRUE(bounce.clipsPlayInstrument({groupId}, "Keys"));
    EXPECT_FALSE(bounce.clipsPlayInstrument({groupId}, "Bass"));
    EXPECT_TRUE(bounce.clipsPlayInstrument({groupId, outsideId}, "Bass"));
    EXPECT_FALSE(bounce.clipsPlayInstrument(rig.arranger->songClips(), "Pad"));
    EXPECT_FALSE(bounce.clipsPlayInstrument({"gone"}, "Keys"));
}

/// The double a saved session holds for `state` of the clip node `clip`;
/// NaN when the file has none.
double savedNumber(const QByteArray& file, const std::string& clip, const char* state)
{
    const int node = file.indexOf(QByteArray("<node name=\"") + clip.c_str() + '"');
    const int end = file.indexOf("</node>", node);
    const QByteArray tag = QByteArray("<state name=\"") + state + "\" type=\"13\" size=\"8\"><![CDATA[";
    const int at = node < 0 ? -1 : file.indexOf(tag, node);
    if (at < 0 || at > end)
        return std::nan("");
    const QByteArray bytes = QByteArray::fromBase64(file.mid(at + tag.size(), file.indexOf("]]>", at) - at - tag.size()));
    double value = 0.0;
    if (bytes.size() != int(sizeof value))
        return std::nan("");
    std::memcpy(&value, bytes.constData(), sizeof value);
    return value;
}

TEST(ArrangerSave, EveryMidiClipIsSavedWithItsLengthAndEndAgreeing)
{
    SongSession song;
    ArrangerRig& rig = song.rig;
    varnel::test::TempDir& dir = song.dir;
    qel::refptr<SessionController>& session = song.session;
    ClipController& edited = rig.addDSPClip();
    ClipController& restored = rig.addDSPClip();
    rig.undo().clear();

    // A length edit from 4 to 12 beats, taken back by one undo.
    rig.setNumberOf(edited, "Length", 12.0);
    rig.undo().undo();
    // A length an undo gives back alone (a step that recorded only it), as
    // it comes: the end is left where it was.
    rig.undo().setActing(true);
    rig.setNumberOf(restored, "Length", 12.0);
    rig.undo().setActing(false);
    ASSERT_EQ(rig.numberOf(restored, "EndBeat"), 4.0);

    ASSERT_TRUE(session->saveSession(dir.filePath("Song.vns")));
    QFile saved(session->sessionFileName());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << session->sessionFileName().toStdString();
    const QByteArray file = saved.readAll();
    const struct
    {
        const char* what;
        const ClipController& clip;
        double length;
    } clips[] = {{"the edit undone", edited, 4.0}, {"the length restored alone", restored, 12.0}};
    for (const auto& c : clips) {
        EXPECT_EQ(savedNumber(file, c.clip.name(), "Length"), c.length) << c.what;
        EXPECT_EQ(savedNumber(file, c.clip.name(), "EndBeat"), c.length) << c.what;
    }
}

// A new session after one of many clips: the clips go in one change of the
// clip list, and the arranger's list of clips closes up once, not after
// every clip (which moved up to n entries n times: closing 100,000 clips
// took longer than opening them).
TEST(ArrangerSession, ClosingManyClipsClosesUpTheListOnce)
{
    SongSession song;
    constexpr int kClips = 1000;
    for (int c = 0; c < kClips; ++c)
        song.rig.addClip(QStringLiteral("c%1").arg(c));
    song.rig.undo().clear();
    const uint64_t before = song.rig.arranger->clipSlotsMoved();
    song.session->onNewSession();
    ASSERT_EQ(song.rig.arranger->clips().size(), 1u) << "the preview clip alone";
    EXPECT_EQ(song.rig.arranger->clips().front().get(), song.rig.arranger->previewClip());
    EXPECT_LE(song.rig.arranger->clipSlotsMoved() - before, uint64_t(kClips));

    // One clip deleted by the user goes at once.
    ClipController& first = song.rig.addDSPClip();
    ClipController& second = song.rig.addDSPClip();
    song.rig.arranger->deleteClip(&first, true);
    ASSERT_EQ(song.rig.arranger->clips().size(), 2u);
    EXPECT_EQ(song.rig.arranger->clips().back().get(), &second);
}

// A session of many clips is read with the event loop served on a time
// budget: the program's idle tick, due at every pass of the loop, runs
// within every kEventsEveryMs of reading (a clock here that moves one
// millisecond each time it is read, so only the read's own steps move it),
// and the read lets the loop run a few dozen times, not once per clip.
// Before, the loop ran after every node read: with an idle pass longer than
// its tick, the read moved one node a pass. The idle passes mirror the
// clips that came cued (they flash) and no other, once the read is over.
TEST(ArrangerSession, AReadLetsTheEventLoopRunOnATimeBudgetNotPerClip)
{
    qint64 now = 0;
    SongSession song([&now] { return ++now; });
    constexpr int kClips = 1000;
    const std::set<int> cued{3, 500, 999};
    for (int c = 0; c < kClips; ++c) {
        ClipController& clip = song.rig.addDSPClip();
        if (cued.count(c))
            clip.setPlayCued(true);
    }
    song.rig.undo().clear();
    ASSERT_TRUE(song.session->saveSession(song.dir.filePath("Song.vns")));
    const QString file = song.session->sessionFileName();

    // The clock at every idle pass while the song opens. While the file
    // itself is read and parsed on a thread of its own, the loop runs as it
    // likes (the dialog's progress reads the clock, a slow reader lets it run
    // more): those passes are not counted against the nodes' read. The
    // read begins once the song open before has closed, which is timed by
    // tests of its own.
    std::vector<qint64> passes;
    qint64 passesAfterTheFile = 0;
    qint64 start = now;
    uint64_t mirrored = song.rig.arranger->clipsMirrored();
    QObject::connect(song.session.get(), &SessionController::isLoadingSessionChanged, [&](bool loading) {
        if (loading) {
            start = now;
            mirrored = song.rig.arranger->clipsMirrored();
        }
    });
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (song.session->isLoadingSession() && now != start) {
            passes.push_back(now);
            if (!song.session->progressStatus().endsWith(QLatin1String(": reading the file")))
                ++passesAfterTheFile;
        }
        song.rig.arranger->idle();
    });
    tick.start();
    song.session->openSession(file);
    tick.stop();
    ASSERT_TRUE(song.session->loaded());
    ASSERT_EQ(song.rig.arranger->clips().size(), size_t(kClips + 1)) << "the clips and the preview clip";

    const qint64 reading = now - start;
    ASSERT_GT(reading, kClips) << "a step per clip at least";
    ASSERT_FALSE(passes.empty());
    qint64 longest = passes.front() - start;
    for (size_t i = 1; i < passes.size(); ++i)
        longest = std::max(longest, passes[i] - passes[i - 1]);
    // The step that finds the budget spent reads the clock twice, around the
    // events.
    EXPECT_LE(longest, SessionController::kEventsEveryMs + 2) << "ms of reading without an idle pass";
    EXPECT_GT(passesAfterTheFile, 0);
    EXPECT_LE(passesAfterTheFile, reading / (SessionController::kEventsEveryMs / 2) + 2)
        << "passes of the event loop for " << kClips << " clips";

    song.rig.arranger->idle();
    // Each cued clip in the pass that shows its cue and in the one after,
    // which finds nothing new.
    EXPECT_LE(song.rig.arranger->clipsMirrored() - mirrored, 2 * cued.size()) << "mirrors since the open began";
    int flashing = 0;
    for (const qel::refptr<ClipController>& clip : song.rig.arranger->clips())
        flashing += isFlashing(song.rig.clipState(*clip, "Preview")) ? 1 : 0;
    EXPECT_EQ(flashing, int(cued.size()));
}

TEST_F(ArrangerNode, TheEditClipIsTheEngineListenersController)
{
    EXPECT_EQ(rig.arranger->editClipController(), nullptr);
    ClipController& clip = rig.addDSPClip();
    rig.engine->setListener(clip.engineClip());
    EXPECT_EQ(rig.arranger->editClipController(), &clip);
    rig.engine->setListener(nullptr);
}

TEST_F(ArrangerNode, TheBounceHearsTheSilenceOfTheLastBlock)
{
    qel::refptr<mixertest::ToneDSP> tone(new mixertest::ToneDSP(0.5f));
    rig.mixerRig.putDSP("Preview", tone.get(), 0);
    rig.block();
    EXPECT_FALSE(rig.arranger->isArrangerSilent());
    EXPECT_FALSE(rig.arranger->isSilent());
    tone->setAmplitude(0.0f);
    rig.block();
    EXPECT_TRUE(rig.arranger->isArrangerSilent());
    EXPECT_TRUE(rig.arranger->isSilent());
}

TEST_F(ArrangerNode, StopAllFromTheBounceThreadStopsTheSongAndFiresTheTrigger)
{
    TestClip& clip = rig.addClip("a");
    setOn(arrangerState("PlayCued"), true);
    clip.setPlayCued(true);
    ASSERT_TRUE(rig.engine->songList().contains(clip.engineClip()));
    rig.block();
    SwitchLog stopAll(arrangerState("StopAll"));
    std::thread bounce([&] { rig.arranger->stopAll(); });
    bounce.join();
    rig.conductor->runIdleQueue();
    // Fired, acted on (the song is no longer cued) and ready for the next
    // stop.
    EXPECT_FALSE(stopAll.values.empty());
    EXPECT_FALSE(isOn(arrangerState("PlayCued")));
    EXPECT_FALSE(isOn(arrangerState("StopAll")));
    rig.block();
    EXPECT_EQ(clip.engine().getPlayState(), ClipPlayState::Stop);
}

TEST_F(ArrangerNode, PostedPlayCuedSwitchesArriveWithTheIdlePass)
{
    std::thread recorder([&] { rig.arranger->postSwitchPlayCuedOn(); });
    recorder.join();
    EXPECT_FALSE(isOn(arrangerState("PlayCued")));
    rig.conductor->runIdleQueue();
    EXPECT_TRUE(isOn(arrangerState("PlayCued")));
    rig.arranger->postSwitchPlayCuedOff();
    rig.conductor->runIdleQueue();
    EXPECT_FALSE(isOn(arrangerState("PlayCued")));
}

TEST_F(ArrangerNode, AClipLeavesTheListOnceWhetherItsNodeOrTheArrangerRemovesIt)
{
    const size_t start = rig.arranger->clips().size();
    // Through its node: the name leaves "children" (an undo, a session).
    TestClip& byList = rig.addClip("byList");
    const qel::weakptr<TestClip> byListAlive(&byList);
    qobject_cast<ChildListTranslator*>(rig.state("/Client/Arranger/Clips/children")->translator())
        ->removeChild("byList");
    EXPECT_EQ(rig.arranger->clips().size(), start);
    EXPECT_EQ(byListAlive.get(), nullptr);
    EXPECT_EQ(rig.arranger->findClip("byList"), nullptr);

    // Directly: removing the node comes back through the factory.
    const qel::refptr<TestClip> direct(&rig.addClip("direct"));
    setText(arrangerState("EditClip"), "direct");
    setText(arrangerState("SelectedClip"), "direct");
    rig.arranger->removeClipController(direct.get(), false);
    EXPECT_EQ(rig.arranger->clips().size(), start);
    EXPECT_FALSE(rig.clipNames().contains("direct"));
    EXPECT_EQ(rig.arranger->findClip("direct"), nullptr);
    EXPECT_EQ(text(arrangerState("EditClipProxy")), "Preview");
    EXPECT_EQ(text(arrangerState("SelectedClip")), "Preview");

    // A second removal of the same clip does nothing.
    varnel::test::MessageCapture log;
    const QStringList names = rig.clipNames();
    rig.arranger->removeClipController(direct.get(), false);
    rig.arranger->removeClipController(direct.get(), true);
    EXPECT_EQ(rig.arranger->clips().size(), start);
    EXPECT_EQ(rig.clipNames(), names);
    EXPECT_TRUE(log.warnings().isEmpty());
}

TEST_F(ArrangerNode, DeletingAGroupDeletesItsMembersFirstEachOnce)
{
    TestGroup& group = rig.addGroup("g");
    TestClip& first = rig.addClip("first");
    TestClip& second = rig.addClip("second");
    rig.setParent(first, "g");
    rig.setParent(second, "g");
    // Each member is deleted with "IsSimpleLeave" on, the group with it
    // off; each leaves the arrangement once.
    SwitchLog memberLeave(rig.clipState(first, "IsSimpleLeave"));
    SwitchLog groupLeave(rig.clipState(group, "IsSimpleLeave"));
    SwitchLog memberRequest(rig.clipState(second, "LeaveParent"));
    rig.arranger->deleteClip(&group, true);
    EXPECT_EQ(rig.arranger->clips().size(), 1u);
    EXPECT_EQ(rig.clipNames(), QStringList{"Preview"});
    EXPECT_EQ(memberLeave.values, (std::vector<bool>{true, false}));
    EXPECT_TRUE(groupLeave.values.empty());
    EXPECT_EQ(memberRequest.values, std::vector<bool>{true});
}

TEST_F(ArrangerNode, AClipMadeInsideAnUndoStepGoesWithItsUndoAndComesBackWithRedo)
{
    rig.undo().clear();
    QString id;
    rig.undo().beginMacro("Create Clip");
    id = QString::fromStdString(rig.addDSPClip().name());
    rig.undo().endMacro();
    ASSERT_NE(rig.arranger->findClip(id), nullptr);
    rig.undo().undo();
    EXPECT_EQ(rig.arranger->findClip(id), nullptr);
    EXPECT_EQ(rig.arranger->clips().size(), 1u);
    EXPECT_FALSE(rig.clipNames().contains(id));
    rig.undo().redo();
    ClipController* back = rig.arranger->findClip(id);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->typeName(), "DSPClip");
    EXPECT_TRUE(back->isCreated());
    EXPECT_EQ(rig.arranger->clips().size(), 2u);
    EXPECT_EQ(back->engineClip()->controller().get(), static_cast<ClipControllerFace*>(back));
}

// -- The audio-thread passes -----------------------------------------------------------

// A session's clips arrive in one change of the clip list: they reach the
// audio thread in one snapshot, not one copy of all clips per clip (which
// made opening n clips cost n squared).
TEST_F(ArrangerNode, TheClipsOfOneListChangeArriveInOneSnapshot)
{
    constexpr int kClips = 50;
    const size_t start = rig.arranger->clips().size();
    std::vector<QByteArray> ids;
    std::vector<ChildListTranslator::Addition> additions;
    for (int i = 0; i < kClips; ++i)
        ids.push_back(ClipFactory::newClipId().toUtf8());
    for (const QByteArray& id : ids)
        additions.push_back({id.constData(), "DSPClip"});
    auto* list = qobject_cast<ChildListTranslator*>(rig.state("/Client/Arranger/Clips/children")->translator());
    const int before = rig.arranger->engineClipSnapshotsPublished();
    list->addChildren(additions);
    EXPECT_EQ(rig.arranger->engineClipSnapshotsPublished() - before, 1);
    EXPECT_EQ(rig.arranger->clips().size(), start + kClips);
    for (const QByteArray& id : ids)
        EXPECT_NE(rig.arranger->findClip(QString::fromUtf8(id)), nullptr) << id.constData();

    // A removal is published at once.
    list->removeChild(ids.front().constData());
    EXPECT_EQ(rig.arranger->engineClipSnapshotsPublished() - before, 2);
    EXPECT_EQ(rig.arranger->findClip(QString::fromUtf8(ids.front())), nullptr);

    // The rest leave in one change, as when a session closes: one snapshot
    // for all of them.
    std::vector<std::string> rest;
    for (size_t i = 1; i < ids.size(); ++i)
        rest.push_back(ids[i].toStdString());
    list->removeChildren(rest);
    EXPECT_EQ(rig.arranger->engineClipSnapshotsPublished() - before, 3);
    EXPECT_EQ(rig.arranger->clips().size(), start);
}

TEST_F(ArrangerNode, TheAudioPassesReachEveryClipsEngineClipWithoutAllocating)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    TestClip& a = rig.addClip("a");
    TestGroup& group = rig.addGroup("g");
    TestClip& b = rig.addClip("b");
    rig.setParent(b, "g");
    qvStreamInfo* info = rig.conductor->getStreamInfo();
    long allocations = 0;
    long frees = 0;
    std::thread audio([&] {
        varnel::test::CountAllocations count;
        rig.arranger->processEngineClips(info);
        rig.arranger->transportChanged(4, 0.0);
        rig.arranger->processEngineClips(info);
        allocations = count.count();
        frees = count.frees();
    });
    audio.join();
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    for (arrangertest::ProbeEngineClip* clip : std::vector<arrangertest::ProbeEngineClip*>{&a.engine(), &group.engine(), &b.engine()}) {
        EXPECT_EQ(clip->prepares.load(), 2);
        EXPECT_EQ(clip->transports.load(), 1);
    }
}

/// Holds the audio thread after it took its snapshot until released.
struct SnapshotGate
{
    static std::atomic<bool> armed;
    static std::atomic<bool> reached;
    static std::atomic<bool> released;

    static void hold(SongArrangerController::PausePoint point, const void*)
    {
        if (point != SongArrangerController::PausePoint::SnapshotTaken || !armed.exchange(false))
            return;
        reached.store(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!released.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    static bool waitForReached()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!reached.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return reached.load();
    }
};
std::atomic<bool> SnapshotGate::armed{false};
std::atomic<bool> SnapshotGate::reached{false};
std::atomic<bool> SnapshotGate::released{false};

TEST_F(ArrangerNode, ASnapshotTakenBeforeTheGuiRemovesClipsStaysWholeUntilTheAudioThreadLeftIt)
{
    TestClip& a = rig.addClip("a");
    TestClip& b = rig.addClip("b");
    TestClip& kept = rig.addClip("kept");
    const qel::weakptr<VEXAClip> engineB(b.engineClip());
    const qel::refptr<arrangertest::ProbeEngineClip> probeA(&a.engine());
    qvStreamInfo* info = rig.conductor->getStreamInfo();

    SnapshotGate::armed = true;
    SnapshotGate::reached = false;
    SnapshotGate::released = false;
    SongArrangerController::Pause::set(&SnapshotGate::hold);
    varnel::test::JoinedThread audio([&] { SnapshotGate::released = true; },
                                     [&] { rig.arranger->processEngineClips(info); });
    ASSERT_TRUE(SnapshotGate::waitForReached());
    // The GUI removes two clips while the audio thread holds its snapshot.
    rig.arranger->deleteClip(&a, true);
    rig.arranger->deleteClip(rig.arranger->findClip("b"), true);
    rig.arranger->idle();
    EXPECT_EQ(rig.arranger->findClip("a"), nullptr);
    SnapshotGate::released = true;
    audio.join();
    SongArrangerController::Pause::set(nullptr);

    // The taken snapshot was walked whole.
    EXPECT_EQ(probeA->prepares.load(), 1);
    EXPECT_EQ(kept.engine().prepares.load(), 1);
    // Its engine clips live until the audio thread has taken a later one.
    rig.arranger->idle();
    rig.conductor->clearQueues();
    EXPECT_NE(engineB.get(), nullptr);
    std::thread next([&] { rig.arranger->processEngineClips(info); });
    next.join();
    rig.arranger->idle();
    EXPECT_EQ(engineB.get(), nullptr);
    EXPECT_EQ(kept.engine().prepares.load(), 2);
    EXPECT_EQ(probeA->prepares.load(), 1);
    EXPECT_EQ(rig.arranger->engineClipSnapshotsAlive(), 1);
}

// -- Requests ---------------------------------------------------------------------------------

/// The types of the clips held, in creation order, without the preview clip.
QStringList clipTypes(const ArrangerRig& rig)
{
    QStringList types;
    for (const auto& clip : rig.arranger->clips())
        if (clip->name() != "Preview")
            types << clip->typeName();
    return types;
}

TEST_F(ArrangerNode, EachCreateTriggerMakesOneClipOfItsTypeAndIsReadyAgain)
{
    struct Case {
        const char* trigger;
        const char* type;
        bool staysOn;
    };
    const Case cases[] = {
        {"CreateClip", "DSPClip", true},
        {"CreateSimpleCompoundClip", "MultiClip", false},
        {"CreateMultiCompoundClip", "SongClip", false},
        {"CreateMultiCompoundClipMerger", "MultiCompoundClipMerger", false},
    };
    for (const Case& c : cases) {
        ArrangerRig fresh;
        Property* trigger = fresh.state(std::string("/Client/Arranger/") + c.trigger);
        setOn(trigger, true);
        EXPECT_EQ(clipTypes(fresh), QStringList{c.type}) << c.trigger;
        EXPECT_EQ(isOn(trigger), c.staysOn) << c.trigger;
        // A trigger left on acts on no second switch-on; a trigger the
        // node reset acts on each.
        setOn(trigger, true);
        EXPECT_EQ(clipTypes(fresh).size(), c.staysOn ? 1 : 2) << c.trigger;
        setOn(trigger, false);
        setOn(trigger, true);
        EXPECT_EQ(clipTypes(fresh).size(), c.staysOn ? 2 : 3) << c.trigger;
        setOn(trigger, false);
    }
}

TEST_F(ArrangerNode, CreateClipOfTypeMakesTheNamedTypeAndNothingForAnUnknownOne)
{
    Property* request = arrangerState("CreateClipOfType");
    setText(request, "AudioClip");
    EXPECT_EQ(clipTypes(rig), QStringList{"AudioClip"});
    EXPECT_EQ(text(request), "");
    setText(request, "NoSuchClip");
    EXPECT_EQ(clipTypes(rig), QStringList{"AudioClip"});
    EXPECT_EQ(text(request), "");
}

TEST_F(ArrangerNode, CloneClipCopiesAClipButNeverAMultiGroup)
{
    ClipController& dsp = rig.addDSPClip();
    Property* request = arrangerState("CloneClip");
    setText(request, QString::fromStdString(dsp.name()));
    EXPECT_EQ(clipTypes(rig), QStringList({"DSPClip", "DSPClip"}));
    EXPECT_EQ(text(request), "");
    ClipController* song = rig.arranger->clipFactory()->createClip("SongClip");
    setText(request, QString::fromStdString(song->name()));
    EXPECT_EQ(clipTypes(rig), QStringList({"DSPClip", "DSPClip", "SongClip"}));
    setText(request, "{no-such-clip}");
    EXPECT_EQ(clipTypes(rig).size(), 3);
    EXPECT_EQ(text(request), "");
}

TEST_F(ArrangerNode, TheEndOfADuplicationSendsTheSourcesOffsetAgain)
{
    ClipController& source = rig.addDSPClip();
    rig.setNumberOf(source, "PlayPositionOffset", 2.0);
    setText(arrangerState("CloneClip"), QString::fromStdString(source.name()));
    Property* duplicate = arrangerState("DuplicateClip");
    setOn(duplicate, true);
    EXPECT_EQ(rig.numberOf(source, "PlayPositionOffsetUpdateTrigger"), 0.0);
    setOn(duplicate, false);
    EXPECT_EQ(rig.numberOf(source, "PlayPositionOffsetUpdateTrigger"), 2.0);
}

// A copy made of a clip inside a group (and a group inside a song) leaves
// where the song plays from as it was: the song still starts with its
// first bar, whatever bar the copied clip lies in.
TEST_F(ArrangerNode, TheEndOfADuplicationInsideAGroupKeepsWhereTheSongPlaysFrom)
{
    struct Case
    {
        const char* name;
        bool nested;
        double songOffset;
    };
    for (const Case& c : {Case{"in a group", false, 0.0}, Case{"in a group of groups", true, 0.0},
                          Case{"in a song that starts at its beat 4", true, 4.0}}) {
        SCOPED_TRACE(c.name);
        ArrangerRig song;
        ClipFactory* factory = song.arranger->clipFactory();
        ClipController* root = factory->createClip(QString::fromLatin1(c.nested ? "SongClip" : "MultiClip"));
        ClipController* group = c.nested ? factory->createClip(QStringLiteral("MultiClip")) : root;
        ASSERT_TRUE(root && group);
        if (c.nested) {
            song.setParent(*group, QString::fromStdString(root->name()));
            song.setNumberOf(*group, "LocalXPosition", 8.0);
        }
        ClipController& source = song.addDSPClip();
        song.setParent(source, QString::fromStdString(group->name()));
        song.setNumberOf(source, "LocalXPosition", 24.0);
        song.setNumberOf(*root, "Length", 40.0);
        song.setNumberOf(*root, "LoopedLength", 40.0);
        song.setNumberOf(*root, "PlayPositionOffset", c.songOffset);
        setText(song.state("/Client/Arranger/CloneClip"), QString::fromStdString(source.name()));
        Property* duplicate = song.state("/Client/Arranger/DuplicateClip");
        setOn(duplicate, true);
        setOn(duplicate, false);
        song.block();
        EXPECT_EQ(song.numberOf(*root, "PlayPositionOffset"), c.songOffset);
        EXPECT_EQ(root->engineClip()->playPositionOffset(), c.songOffset) << "what the engine plays from";
        // The fixture's own check, on this case's song.
        EXPECT_EQ(song.undo().macroDepth(), 0);
    }
}

TEST_F(ArrangerNode, DeletingAnInstrumentsClipsSparesThePreviewAndAsksForGapsClosing)
{
    ClipController& a1 = rig.addDSPClip();
    ClipController& b = rig.addDSPClip();
    ClipController& a2 = rig.addDSPClip();
    for (ClipController* clip : {&a1, &a2})
        setText(rig.clipState(*clip, "InstrumentId"), "A");
    setText(rig.clipState(b, "InstrumentId"), "B");
    setText(rig.state("/Client/Arranger/Clips/Preview/InstrumentId"), "A");
    const QString bName = QString::fromStdString(b.name());
    setOn(rig.state("/Client/GUI/AutomaticGapsClosing"), true);
    Property* request = arrangerState("DeleteClipsWithInstrumentId");
    setText(request, "A");
    EXPECT_EQ(rig.clipNames(), QStringList({"Preview", bName}));
    EXPECT_EQ(text(request), "");
    EXPECT_EQ(text(arrangerState("CloseGaps")), "AllClips");

    // A deletion of one clip by the program itself leaves the gaps alone.
    setText(arrangerState("CloseGaps"), "");
    setText(arrangerState("DeleteClipInternal"), bName);
    EXPECT_EQ(rig.clipNames(), QStringList{"Preview"});
    EXPECT_EQ(text(arrangerState("CloseGaps")), "");
    EXPECT_EQ(text(arrangerState("DeleteClipInternal")), "");
}

TEST_F(ArrangerNode, ClearingAnInstrumentEmptiesItInEveryClipThePreviewIncluded)
{
    ClipController& a = rig.addDSPClip();
    ClipController& b = rig.addDSPClip();
    setText(rig.clipState(a, "InstrumentId"), "A");
    setText(rig.clipState(b, "InstrumentId"), "B");
    setText(rig.state("/Client/Arranger/Clips/Preview/InstrumentId"), "A");
    Property* request = arrangerState("ClearInstrumentIdForClipsWithInstrumentId");
    setText(request, "A");
    EXPECT_EQ(text(rig.clipState(a, "InstrumentId")), "");
    EXPECT_EQ(text(rig.state("/Client/Arranger/Clips/Preview/InstrumentId")), "");
    EXPECT_EQ(text(rig.clipState(b, "InstrumentId")), "B");
    EXPECT_EQ(text(request), "");
}

TEST_F(ArrangerNode, EditClipMakesItsClipTheEnginesEditClipOnceAndIgnoresUnknownIds)
{
    ClipController& clip = rig.addDSPClip();
    std::vector<ClipController*> changed;
    QObject::connect(rig.arranger.get(), &SongArrangerController::editClipChanged,
                     [&](ClipController* c) { changed.push_back(c); });
    Property* editClip = arrangerState("EditClip");
    setText(editClip, QString::fromStdString(clip.name()));
    EXPECT_EQ(rig.arranger->editClipController(), &clip);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], &clip);
    setText(editClip, "{no-such-clip}");
    EXPECT_EQ(rig.arranger->editClipController(), &clip);
    setText(editClip, QString::fromStdString(clip.name()));
    EXPECT_EQ(changed.size(), 1u);
    rig.engine->setListener(nullptr);
}

TEST_F(ArrangerNode, DeletingTheEditClipHandsItsInstrumentToTheNextEditClipInOneUndoStep)
{
    ClipController& clip = rig.addDSPClip();
    setText(rig.clipState(clip, "InstrumentId"), "X");
    setText(rig.state("/Client/Arranger/Clips/Preview/InstrumentId"), "Y");
    setText(arrangerState("EditClip"), QString::fromStdString(clip.name()));
    rig.undo().clear();
    SwitchLog changingModel(arrangerState("IsChangingModel"));

    setText(arrangerState("DeleteClip"), QString::fromStdString(clip.name()));
    EXPECT_EQ(rig.clipNames(), QStringList{"Preview"});
    EXPECT_EQ(text(arrangerState("EditClip")), "Preview");
    EXPECT_EQ(text(rig.state("/Client/Arranger/Clips/Preview/InstrumentId")), "X");
    EXPECT_EQ(changingModel.values, (std::vector<bool>{true, false}));
    EXPECT_EQ(rig.undo().count(), 1);
    EXPECT_EQ(rig.undo().text(0), "Deleting Clip");
    EXPECT_EQ(text(arrangerState("DeleteClip")), "");

    setText(arrangerState("DeleteClip"), "{no-such-clip}");
    EXPECT_EQ(rig.undo().count(), 1);
    EXPECT_EQ(text(arrangerState("DeleteClip")), "");
    rig.engine->setListener(nullptr);
}

// -- Transport requests -------------------------------------------------------------------------

class ArrangerTransport : public ArrangerNode
{
protected:
    void SetUp() override
    {
        processorStop = rig.map->createProperty("/Client/MIDIProcessor/StopAll",
                                                TwoStateTranslator::createInitialState(false, false, "Off", "On"),
                                                true);
        // A cued clip makes "PlayCued" switchable.
        TestClip& clip = rig.addClip("a");
        clip.setPlayCued(true);
        rig.arranger->idle();
        ASSERT_TRUE(isEditable(arrangerState("PlayCued")));
    }
    qel::refptr<Property> processorStop;
};

TEST_F(ArrangerTransport, EveryStopAllStopsTheSongAndTheTriggerIsReadyAgain)
{
    Property* playCued = arrangerState("PlayCued");
    Property* stopAll = arrangerState("StopAll");
    for (int round = 0; round < 2; ++round) {
        setOn(playCued, true);
        setOn(arrangerState("Metronome"), true);
        setOn(processorStop.get(), false);
        setOn(stopAll, true);
        EXPECT_FALSE(isOn(playCued)) << round;
        EXPECT_FALSE(isOn(arrangerState("Metronome"))) << round;
        EXPECT_TRUE(isOn(processorStop.get())) << round;
        EXPECT_FALSE(isOn(stopAll)) << round;
    }
}

TEST_F(ArrangerTransport, PlayStopStartsTheSongThenStopsItEveryTime)
{
    Property* playStop = arrangerState("PlayStop");
    for (int round = 0; round < 2; ++round) {
        setOn(processorStop.get(), false);
        setOn(playStop, true);
        EXPECT_TRUE(isOn(arrangerState("PlayCued"))) << round;
        EXPECT_FALSE(isOn(playStop)) << round;
        setOn(playStop, true);
        EXPECT_FALSE(isOn(arrangerState("PlayCued"))) << round;
        EXPECT_TRUE(isOn(processorStop.get())) << round;
        EXPECT_FALSE(isOn(playStop)) << round;
    }
    // While recording the toggle stops, which ends the take.
    setOn(arrangerState("RecordTrigger"), true);
    setOn(playStop, true);
    EXPECT_FALSE(isOn(arrangerState("RecordTrigger")));
    EXPECT_FALSE(isOn(arrangerState("Record")));
    EXPECT_FALSE(isOn(arrangerState("PlayCued")));
}

TEST_F(ArrangerTransport, ClearCueEmptiesTheArrangement)
{
    setOn(arrangerState("ClearCue"), true);
    EXPECT_EQ(rig.arranger->clipCount(), 0);
    EXPECT_FALSE(isOn(arrangerState("ClearCue")));
}

// Play with no clip cued plays what the user sees: the selected clip (a
// clip of a group through its group), else every top-level clip of the
// song, leaving no undo step and the session unmodified (choosing what
// plays is no edit); a cue the user gave stands. Before, Play did nothing
// until a clip was clicked.
TEST(ArrangerPlay, WithNothingCuedPlaysTheSelectedClipElseTheSong)
{
    struct Case
    {
        const char* what;
        const char* selected;
        const char* cuedBefore;  // "" for none
        QStringList cued;        // afterwards, among a, b, g, m
    };
    const Case cases[] = {
        {"a selected clip", "b", "", {"b"}},
        {"a clip of a group", "m", "", {"g"}},
        {"nothing selected", "", "", {"a", "b", "g"}},
        {"the preview clip selected", "Preview", "", {"a", "b", "g"}},
        {"a cue the user gave", "b", "a", {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArrangerRig song;
        std::map<QString, ClipController*> clips;
        for (const char* id : {"a", "b", "m"})
            clips[id] = &song.addClip(id);
        clips["g"] = &song.addGroup("g");
        song.setParent(*clips["m"], "g");
        if (*c.cuedBefore)
            clips[c.cuedBefore]->setPlayCued(true);
        setText(song.state("/Client/Arranger/SelectedClip"), c.selected);
        song.undo().clear();

        setOn(song.state("/Client/Arranger/PlayStop"), true);
        EXPECT_TRUE(isOn(song.state("/Client/Arranger/PlayCued")));
        // The previews stop on the audio thread, then the song list takes
        // the arrangement.
        song.block();
        song.engine->idle();
        QStringList cued;
        QStringList playing;
        for (const auto& clip : clips) {
            if (clip.second->isPlayCued())
                cued << clip.first;
            if (song.engine->songList().contains(clip.second->engineClip()))
                playing << clip.first;
        }
        EXPECT_EQ(cued, c.cued);
        EXPECT_EQ(playing, c.cued);
        EXPECT_EQ(song.undo().count(), 0);
        EXPECT_FALSE(song.undo().isModified());
        EXPECT_EQ(song.undo().macroDepth(), 0);
    }
}

// A clip cued (a click) and Play pressed before the arranger's next idle
// pass: the song starts. Before, the song's switch was not editable until
// that pass, so the press was swallowed and the next one acted as Stop.
TEST(ArrangerPlay, APressRightAfterACueStartsTheSong)
{
    ArrangerRig song;
    ClipController& clip = song.addClip("a");
    song.arranger->idle();
    ASSERT_FALSE(controllers::isEditable(song.state("/Client/Arranger/PlayCued")));

    clip.setPlayCued(true);
    setOn(song.state("/Client/Arranger/PlayStop"), true);
    for (int i = 0; i < 4 && !song.conductor->isPlaying(); ++i) {
        song.block();
        song.engine->idle();
    }
    EXPECT_TRUE(song.conductor->isPlaying());
}

// A new song with no clip of its own: the notes a user draws first land in
// the preview clip the editor shows. Play plays that clip and the transport
// runs; the next press stops it. Before, Play did nothing.
TEST(ArrangerPlay, ASongWithoutClipsPlaysTheEditorsPreviewClip)
{
    ArrangerRig song;
    DSPClipController* preview = song.arranger->previewClip();
    ASSERT_NE(preview, nullptr);
    song.arranger->idle();
    song.undo().clear();

    Property* playStop = song.state("/Client/Arranger/PlayStop");
    setOn(playStop, true);
    for (int i = 0; i < 4 && !song.conductor->isPlaying(); ++i) {
        song.block();
        song.engine->idle();
    }
    EXPECT_TRUE(preview->isPreview());
    EXPECT_EQ(song.engine->getPreviewClipCount(), 1);
    EXPECT_TRUE(song.conductor->isPlaying());
    EXPECT_EQ(song.undo().count(), 0);
    EXPECT_FALSE(song.undo().isModified());

    setOn(playStop, true);
    for (int i = 0; i < 4 && preview->isPreview(); ++i) {
        song.block();
        song.engine->idle();
        song.conductor->runIdleQueue();
    }
    EXPECT_FALSE(preview->isPreview());
    EXPECT_EQ(song.engine->getPreviewClipCount(), 0);
}

// An idle pass while a session is being read (the reader runs one after
// each node it restores) leaves the clips made so far alone; the first pass
// after the read mirrors them. Walking every clip in each of those passes
// made opening a session of many clips quadratic.
TEST(ArrangerIdle, WhileASessionIsReadTheClipsWaitForThePassAfter)
{
    ArrangerRig song;
    ClipController& clip = song.addClip("a");
    clip.setPlayCued(true);
    Property* preview = song.clipState(clip, "Preview");
    ASSERT_FALSE(controllers::isFlashing(preview));

    song.map->setDeserializer(new StateDeSerializer());
    song.arranger->idle();
    EXPECT_FALSE(controllers::isFlashing(preview));

    song.map->setDeserializer(nullptr);
    song.arranger->idle();
    EXPECT_TRUE(controllers::isFlashing(preview));
}

// The idle pass runs every 40 ms, also while a session is read. Over a song
// that did not change it copies no child list and mirrors no clip, for 10
// clips as for 2,000; while one clip plays it mirrors that one alone, and
// once the clip stopped and shows so, none again. Before, every pass copied
// the "Clips" node's list twice and mirrored every clip: 138 ms a pass at
// 100,000 clips, and a session that size never finished opening on a busy
// machine.
TEST(ArrangerIdle, APassMirrorsOnlyTheClipsThatMayShowSomethingNew)
{
    for (const int count : {10, 2000}) {
        SCOPED_TRACE(count);
        ArrangerRig song;
        std::vector<TestClip*> clips;
        for (int c = 0; c < count; ++c)
            clips.push_back(&song.addClip(QStringLiteral("c%1").arg(c)));
        TestClip& played = *clips[size_t(count / 2)];
        // The first pass shows what the new clips hold.
        song.arranger->idle();
        struct Counts
        {
            uint64_t copies;
            uint64_t mirrored;
        };
        // Three passes, each after an audio block.
        const auto threePasses = [&] {
            const Counts before{qel::Node::childListCopies(), song.arranger->clipsMirrored()};
            for (int pass = 0; pass < 3; ++pass) {
                song.block();
                song.engine->idle();
                song.arranger->idle();
            }
            return Counts{qel::Node::childListCopies() - before.copies,
                          song.arranger->clipsMirrored() - before.mirrored};
        };
        Counts quiet = threePasses();
        EXPECT_EQ(quiet.copies, 0u);
        EXPECT_EQ(quiet.mirrored, 0u);

        played.setPlayCued(true);
        setOn(song.state("/Client/Arranger/PlayStop"), true);
        for (int i = 0; i < 8 && !isOn(song.clipState(played, "IsPlaying")); ++i) {
            song.block();
            song.engine->idle();
            song.arranger->idle();
        }
        ASSERT_TRUE(isOn(song.clipState(played, "IsPlaying")));
        const Counts playing = threePasses();
        EXPECT_EQ(playing.copies, 0u);
        EXPECT_EQ(playing.mirrored, 3u) << "the playing clip alone, once a pass";
        EXPECT_GE(song.numberOf(played, "PlayPosition"), 0.0) << "its playhead moves";

        setOn(song.state("/Client/Arranger/StopAll"), true);
        for (int i = 0; i < 4; ++i) {
            song.block();
            song.engine->idle();
            song.arranger->idle();
        }
        EXPECT_FALSE(isOn(song.clipState(played, "IsPlaying")));
        EXPECT_EQ(song.clipState(played, "PlayStatus")->translator()->string(), "Stop");
        EXPECT_EQ(song.numberOf(played, "PlayPosition"), -1.0);
        quiet = threePasses();
        EXPECT_EQ(quiet.copies, 0u);
        EXPECT_EQ(quiet.mirrored, 0u);
    }
}

// The transport's readout: bar and beat from 1, the beat in the
// signature's unit, 1.1 before the start and for what is no signature.
TEST(SongPosition, BarsAndBeatsInTheSignaturesBeats)
{
    struct Case
    {
        double beats, barLength, numerator;
        int bar, beat;
    };
    const Case cases[] = {
        {0.0, 4, 4, 1, 1},    {0.99, 4, 4, 1, 1},   {1.0, 4, 4, 1, 2},   {3.99, 4, 4, 1, 4},
        {4.0, 4, 4, 2, 1},    {17.5, 4, 4, 5, 2},   {2.5, 3, 6, 1, 6},   {3.0, 3, 6, 2, 1},
        {3.4, 3.5, 7, 1, 7},  {3.5, 3.5, 7, 2, 1},  {2.0, 3, 3, 1, 3},   {-0.5, 4, 4, 1, 1},
        {std::nan(""), 4, 4, 1, 1}, {5.0, 0, 0, 2, 2}, {8.0 - 1e-12, 4, 4, 3, 1},
    };
    for (const Case& c : cases) {
        const BarsAndBeats at = barsAndBeatsAt(c.beats, c.barLength, c.numerator);
        EXPECT_EQ(at.bar, c.bar) << c.beats << " in " << c.numerator << " beats of " << c.barLength;
        EXPECT_EQ(at.beat, c.beat) << c.beats << " in " << c.numerator << " beats of " << c.barLength;
    }
}

// "SongPosition" follows the transport block by block (48 kHz, 512-frame
// blocks, 120 beats a minute: a beat is 24000 frames) and reads 1.1 again
// once it stops; it changes at most once a beat.
TEST_F(ArrangerNode, SongPositionFollowsTheTransportOnceABeat)
{
    Property* position = arrangerState("SongPosition");
    EXPECT_EQ(text(position), "1.1");
    struct Count : Property::Observer
    {
        int writes = 0;
        void stateChanged(Property*) override { ++writes; }
    } count;
    position->addObserver(&count, false);
    rig.conductor->startPlayback(0.0f);
    // Just past 5 beats: bar 2, beat 2.
    for (int frames = 0; frames < 5 * 24000 + 512; frames += 512) {
        rig.block();
        rig.arranger->idle();
    }
    EXPECT_EQ(text(position), "2.2");
    EXPECT_EQ(count.writes, 5);
    rig.conductor->stopPlayback();
    rig.block();
    rig.arranger->idle();
    EXPECT_EQ(text(position), "1.1");
    position->removeObserver(&count);
}

// -- Recording and the metronome --------------------------------------------------------------------

TEST_F(ArrangerTransport, ATakeIsOneUndoStepRecordingFromTriggerOnToTriggerOff)
{
    rig.undo().clear();
    Property* trigger = arrangerState("RecordTrigger");
    setOn(trigger, true);
    EXPECT_TRUE(isOn(arrangerState("Record")));
    EXPECT_EQ(rig.undo().macroDepth(), 1);
    rig.addDSPClip();
    rig.addDSPClip();
    // Switched on again (a second press) it opens nothing more.
    setOn(trigger, true);
    EXPECT_EQ(rig.undo().macroDepth(), 1);
    setOn(trigger, false);
    EXPECT_FALSE(isOn(arrangerState("Record")));
    EXPECT_EQ(rig.undo().macroDepth(), 0);
    ASSERT_EQ(rig.undo().count(), 1);
    EXPECT_EQ(rig.undo().text(0), "Recording");

    // Off while nothing records: no step is closed that this node did not
    // open.
    varnel::test::MessageCapture log;
    setOn(trigger, true);
    setOn(trigger, false);
    setOn(trigger, false);
    EXPECT_EQ(rig.undo().macroDepth(), 0);
    EXPECT_TRUE(log.warnings().isEmpty()) << log.warnings().join('\n').toStdString();
}

TEST_F(ArrangerTransport, ATakeThatEndsWithoutItsTriggerClosesItsStepOnce)
{
    rig.undo().clear();
    Property* trigger = arrangerState("RecordTrigger");
    varnel::test::MessageCapture log;
    for (int take = 0; take < 2; ++take) {
        setOn(trigger, true);
        rig.addDSPClip();
        // The recorder ends the take by itself.
        setOn(arrangerState("Record"), false);
        EXPECT_EQ(rig.undo().macroDepth(), 0) << take;
        // The trigger catches up later: nothing more is closed.
        setOn(trigger, false);
        EXPECT_EQ(rig.undo().macroDepth(), 0) << take;
    }
    EXPECT_EQ(rig.undo().count(), 2);
    EXPECT_TRUE(log.warnings().isEmpty()) << log.warnings().join('\n').toStdString();
}

TEST_F(ArrangerTransport, APreviewedInstrumentIsMadeForTheTake)
{
    const qel::refptr<Property> create = rig.state("/Client/Instruments/CreateInstrumentWithPath");
    setText(rig.state("/Client/Instruments/Preview/InstrumentXml"), "vfs:/Instrument/Patches/Keys/Grand.xml");
    setOn(arrangerState("RecordTrigger"), true);
    EXPECT_EQ(text(create.get()), "vfs:/Instrument/Patches/Keys/Grand.xml");
    setOn(arrangerState("RecordTrigger"), false);
}

TEST_F(ArrangerTransport, TheMetronomeHoldsAPlayCountOnlyOutsideATake)
{
    Property* metronome = arrangerState("Metronome");
    Property* record = arrangerState("Record");
    // Outside a take: the metronome plays the transport.
    setOn(metronome, true);
    EXPECT_EQ(rig.conductor->playCount(), 1);
    setOn(metronome, false);
    EXPECT_EQ(rig.conductor->playCount(), 0);

    // A take from a stopped transport sounds the metronome, without a count
    // (the recorder starts the transport), and its end silences it.
    setOn(record, true);
    EXPECT_TRUE(isOn(metronome));
    EXPECT_EQ(rig.conductor->playCount(), 0);
    setOn(record, false);
    EXPECT_FALSE(isOn(metronome));
    EXPECT_EQ(rig.conductor->playCount(), 0);

    // The user's metronome is left alone by a take.
    setOn(metronome, true);
    setOn(record, true);
    setOn(record, false);
    EXPECT_TRUE(isOn(metronome));
    EXPECT_EQ(rig.conductor->playCount(), 1);
    setOn(metronome, false);

    // With the transport running a take adds no metronome.
    rig.conductor->startPlayback(0.0f);
    setOn(record, true);
    EXPECT_FALSE(isOn(metronome));
    setOn(record, false);
    rig.conductor->stopPlayback();

    // Switched off by the user during a take, the metronome is the user's
    // again after it: switching it on starts the transport.
    setOn(record, true);
    setOn(metronome, false);
    setOn(record, false);
    setOn(metronome, true);
    EXPECT_EQ(rig.conductor->playCount(), 1);
    setOn(metronome, false);
    EXPECT_EQ(rig.conductor->playCount(), 0);
}

TEST_F(ArrangerNode, TheMetronomeInstrumentSoundsWhileTheMetronomeIsOn)
{
    rig.instruments.instruments->createInstrumentWithId("Metronome", "TestSynth");
    // The test synthesizer has no switch of its own: the metronome's is made
    // here.
    const qel::refptr<Property> on = rig.map->createProperty(
        "/Client/Instruments/Metronome/DSP/On", TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
    // The MIDI recorder's request, as its node makes it.
    const qel::refptr<Property> needMetronome = rig.map->createProperty(
        "/Client/MIDIRecorder/NeedMetronom", TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
    rig.build();
    Property* dspOn = on.get();
    setOn(arrangerState("Metronome"), true);
    EXPECT_TRUE(isOn(dspOn));
    // The recorder's count-in asks again: the instrument is switched on
    // even where something switched it off.
    setOn(dspOn, false);
    setOn(needMetronome.get(), true);
    EXPECT_TRUE(isOn(dspOn));
    setOn(arrangerState("Metronome"), false);
    EXPECT_FALSE(isOn(dspOn));
    EXPECT_EQ(rig.conductor->playCount(), 0);
}

TEST_F(ArrangerNode, SwitchingTheMetronomeIsNoUndoStepThoughTheInstrumentsStatesAre)
{
    rig.instruments.instruments->createInstrumentWithId("Metronome", "TestSynth");
    const qel::refptr<Property> on = rig.map->createProperty(
        "/Client/Instruments/Metronome/DSP/On", TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
    rig.build();
    // As every instrument does with the states of its DSP.
    rig.undo().registerProperty(on.get());
    rig.undo().clear();
    setOn(arrangerState("Metronome"), true);
    EXPECT_TRUE(isOn(on.get()));
    setOn(arrangerState("Metronome"), false);
    EXPECT_FALSE(isOn(on.get()));
    EXPECT_EQ(rig.undo().count(), 0) << "an undo would switch the sound off while the switch shows it on";
}

TEST_F(ArrangerNode, WaitForBarIsKeptByTheEngineArranger)
{
    EXPECT_TRUE(rig.engine->optionFlag());
    setOn(arrangerState("WaitForBar"), false);
    EXPECT_FALSE(rig.engine->optionFlag());
    setOn(arrangerState("WaitForBar"), true);
    EXPECT_TRUE(rig.engine->optionFlag());
}

TEST_F(ArrangerNode, CurrentBarWidthIsTheBarOfTheSignatureInQuarterBeats)
{
    EXPECT_EQ(number(arrangerState("CurrentBarWidth")), 4.0);
    const std::pair<const char*, double> cases[] = {{"3/4", 3.0}, {"6/8", 3.0}, {"7/8", 3.5}, {"4/4", 4.0}};
    for (const auto& c : cases) {
        rig.setSignature(c.first);
        EXPECT_EQ(number(arrangerState("CurrentBarWidth")), c.second) << c.first;
        EXPECT_EQ(rig.arranger->barLengthInBeats(), c.second) << c.first;
    }
}

TEST_F(ArrangerNode, TheEndOfAClipDragSendsTheTopLevelGroupsOffsetsAgain)
{
    TestGroup& top = rig.addGroup("top");
    rig.setNumberOf(top, "PlayPositionOffset", 2.0);
    Property* dragging = arrangerState("IsClipDragging");
    setOn(dragging, true);
    EXPECT_EQ(rig.numberOf(top, "PlayPositionOffsetUpdateTrigger"), 0.0);
    setOn(dragging, false);
    EXPECT_EQ(rig.numberOf(top, "PlayPositionOffsetUpdateTrigger"), 2.0);
}

// -- Clips made as the edit clip, audio instruments and clips ------------------------------------------

/// Makes an instrument from a description, as the instruments node does:
/// the preview clip plays it.
class PreviewInstrumentMaker : public Property::Observer
{
public:
    PreviewInstrumentMaker(ArrangerRig& rig, const char* id) : m_rig(rig), m_id(id)
    {
        rig.state("/Client/Instruments/CreateInstrumentWithPath")->addObserver(this, false);
    }
    void stateChanged(Property* property) override
    {
        if (!text(property).isEmpty())
            setText(m_rig.state("/Client/Arranger/Clips/Preview/InstrumentId"), m_id);
    }

private:
    ArrangerRig& m_rig;
    QString m_id;
};

// The arranger scene's model opens the undo step around these requests (its
// own tests); the node makes the clip and edits it.
TEST_F(ArrangerNode, TheCreateAndEditRequestsMakeTheEditClipOnTheEditedInstrument)
{
    struct Case {
        const char* request;
        const char* type;
    };
    const Case cases[] = {
        {"CreateClipAndSetAsEditClipInternal", "DSPClip"},
        {"CreateAudioClipAndSetAsEditClipInternal", "AudioClip"},
    };
    for (const Case& c : cases) {
        ArrangerRig fresh;
        ClipController& edited = fresh.addDSPClip();
        setText(fresh.clipState(edited, "InstrumentId"), "Piano");
        setText(fresh.state("/Client/Arranger/EditClip"), QString::fromStdString(edited.name()));

        Property* request = fresh.state(std::string("/Client/Arranger/") + c.request);
        setOn(request, true);
        ASSERT_EQ(clipTypes(fresh), QStringList({"DSPClip", c.type})) << c.request;
        const ClipController& made = *fresh.arranger->clips().back();
        const QString name = QString::fromStdString(made.name());
        EXPECT_EQ(text(fresh.state("/Client/Arranger/EditClipProxy")), name) << c.request;
        EXPECT_EQ(text(fresh.state("/Client/Arranger/EditClip")), name) << c.request;
        EXPECT_EQ(fresh.arranger->editClipController(), &made) << c.request;
        EXPECT_EQ(text(fresh.state("/Client/Arranger/SelectedClip")), name) << c.request;
        EXPECT_EQ(text(fresh.clipState(made, "InstrumentId")), "Piano") << c.request;
        EXPECT_TRUE(isOn(fresh.clipState(made, "PlayCued"))) << c.request;
        EXPECT_FALSE(isOn(request)) << c.request;
        EXPECT_EQ(fresh.undo().macroDepth(), 0) << c.request;
        fresh.engine->setListener(nullptr);
    }
}

TEST_F(ArrangerNode, ANewEditClipPlaysTheInstrumentMadeFromThePreviewsDescription)
{
    PreviewInstrumentMaker maker(rig, "Made");
    setText(rig.state("/Client/Instruments/Preview/InstrumentXml"), "vfs:/Instrument/Patches/Keys/Grand.xml");
    setOn(arrangerState("CreateClipAndSetAsEditClipInternal"), true);
    ASSERT_EQ(clipTypes(rig), QStringList{"DSPClip"});
    EXPECT_EQ(text(rig.clipState(*rig.arranger->clips().back(), "InstrumentId")), "Made");
    EXPECT_FALSE(isOn(arrangerState("CreateClipAndSetAsEditClipInternal")));
    rig.engine->setListener(nullptr);
}

TEST_F(ArrangerNode, AnAudioInstrumentIsOneUndoStepWithTheLookOfAudio)
{
    rig.instruments.mount(vfstest::ContainerBuilder().add("Instrument/Patches/Audio/fc_3A7BD5", ""));
    rig.undo().clear();
    const auto instrumentIds = [&] {
        std::vector<std::string> ids;
        for (qel::INode* child : rig.instruments.instruments->children())
            if (dynamic_cast<InstrumentController*>(child))
                ids.push_back(child->name());
        return ids;
    };
    const std::vector<std::string> before = instrumentIds();
    Property* request = arrangerState("CreateAudioInstrument");
    setOn(request, true);
    const std::vector<std::string> after = instrumentIds();
    ASSERT_EQ(after.size(), before.size() + 1);
    const std::string id = after.back();
    const std::string base = "/Client/Instruments/" + id;
    EXPECT_EQ(rig.instruments.text(base + "/DSPType"), "AudioPlayback");
    EXPECT_EQ(rig.instruments.text(base + "/DisplayName"), "Audio");
    EXPECT_EQ(rig.instruments.text(base + "/Icon"), "vfs://Instrument/Patches/Audio/InstrumentsBarAudioTile.png");
    EXPECT_EQ(rig.instruments.text(base + "/Color").toLower(), "#3a7bd5");
    EXPECT_FALSE(isOn(request));
    EXPECT_EQ(rig.undo().count(), 1);
    EXPECT_EQ(rig.undo().text(0), "Create Audio Instrument");
}

TEST_F(ArrangerNode, AnImportedFileBecomesAnAudioClipThatPlaysItsSourceAndIsEdited)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Import_Loop1.wav", "Loop1"},
        {"Import_(2)_Bass.wav", "Bass"},
        {"Drums.wav", "Drums"},
    };
    for (const auto& c : cases) {
        ArrangerRig fresh;
        Property* request = fresh.state("/Client/Arranger/CreateAudioClip");
        setText(request, c.first);
        ASSERT_EQ(clipTypes(fresh), QStringList{"AudioClip"}) << c.first;
        const ClipController& clip = *fresh.arranger->clips().back();
        EXPECT_EQ(text(fresh.clipState(clip, "Name")), c.second) << c.first;
        EXPECT_EQ(text(fresh.clipState(clip, "SourceIDProxy")), c.first) << c.first;
        EXPECT_EQ(text(fresh.clipState(clip, "SourceID")), c.first) << c.first;
        EXPECT_TRUE(isOn(fresh.clipState(clip, "PlayCued"))) << c.first;
        EXPECT_EQ(text(fresh.state("/Client/Arranger/EditClip")), QString::fromStdString(clip.name())) << c.first;
        const QString instrument = text(fresh.clipState(clip, "InstrumentId"));
        EXPECT_FALSE(instrument.isEmpty()) << c.first;
        EXPECT_EQ(text(fresh.state("/Client/Arranger/Clips/Preview/InstrumentId")), instrument) << c.first;
        const std::string base = "/Client/Instruments/" + instrument.toStdString();
        EXPECT_EQ(fresh.instruments.text(base + "/DSPType"), "AudioPlayback") << c.first;
        EXPECT_EQ(fresh.instruments.text(base + "/DisplayName"), "Audio") << c.first;
        EXPECT_EQ(fresh.instruments.text(base + "/Icon"), "vfs://Instrument/Patches/Audio/Audio.png") << c.first;
        EXPECT_EQ(text(request), "") << c.first;
        EXPECT_EQ(fresh.undo().macroDepth(), 0) << c.first;
        fresh.engine->setListener(nullptr);
    }
}

TEST_F(ArrangerNode, AnAudioClipsSourceProxyReachesItsSourceUntilTheClipGoes)
{
    setText(arrangerState("CreateClipOfType"), "AudioClip");
    ASSERT_EQ(clipTypes(rig), QStringList{"AudioClip"});
    ClipController& clip = *rig.arranger->clips().back();
    const qel::refptr<Property> proxy(rig.clipState(clip, "SourceIDProxy"));
    setText(proxy.get(), "Take_(1)_Vox.wav");
    EXPECT_EQ(text(rig.clipState(clip, "SourceID")), "Take_(1)_Vox.wav");
    rig.arranger->deleteClip(&clip, true);
    // The proxy of a clip gone relays nothing (and nothing crashes).
    setText(proxy.get(), "Other.wav");
    EXPECT_TRUE(clipTypes(rig).isEmpty());
}

TEST_F(ArrangerNode, ExportMidiAsksForAFilePerTopLevelGroupAndWritesCompleteFilesOnly)
{
    varnel::test::TempDir dir;
    sessiontest::ScriptedDialogs dialogs;
    rig.arranger->setDialogs(&dialogs);
    Property* request = arrangerState("ExportMidi");
    // No group: no dialog.
    rig.addDSPClip();
    setOn(request, true);
    EXPECT_TRUE(dialogs.shown.isEmpty());
    EXPECT_FALSE(isOn(request));

    ClipController* first = rig.arranger->clipFactory()->createClip("MultiClip");
    ClipController* second = rig.arranger->clipFactory()->createClip("MultiClip");
    ClipController* inner = rig.arranger->clipFactory()->createClip("MultiClip");
    ASSERT_TRUE(first && second && inner);
    rig.setParent(*inner, QString::fromStdString(second->name()));
    ASSERT_EQ(inner->parentClip(), second);
    // The first is cancelled, the second written.
    dialogs.saveAnswers = QStringList{QString(), dir.filePath("second.mid")};
    setOn(request, true);
    EXPECT_EQ(dialogs.kinds(), QStringList({"save", "save"}));
    EXPECT_EQ(dialogs.shown[0].title, "Export MIDI");
    QFile written(dir.filePath("second.mid"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().startsWith("MThd"));

    // A file that cannot be written is shown, and none is left.
    dialogs.shown.clear();
    dialogs.saveAnswers = QStringList{dir.filePath("missing/first.mid"), QString()};
    setOn(request, true);
    EXPECT_EQ(dialogs.kinds(), QStringList({"save", "message", "save"}));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("missing/first.mid")));
    rig.arranger->setDialogs(nullptr);
}

TEST(AudioClipName, TakesTheFileNameAfterATakeOrImportPrefixElseTheWholeFileName)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/s/Audio Files/Import_Loop1.wav", "Loop1"},
        {"/s/Audio Files/Take (2)_Bass.wav", "Bass"},
        {"/s/Audio Files/Take (2)_Bass.take.wav", "Bass"},
        {"C:/Music/Drums.wav", "Drums"},
        {"/a/Drums.wav", "Drums"},
        {"Kick.wav", "Kick"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SongArrangerController::audioClipName(c.first), c.second) << c.first;
}

} // namespace
