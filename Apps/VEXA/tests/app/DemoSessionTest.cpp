// The shipped demo session as a user meets it. The committed file is what
// the program's own client writes today. The program's objects are built in
// its start-up order (a host whose sound card is the fake file device, the
// content file system, the client with its controllers), the demo is opened
// through the session node as "Varnel <session.vns>" opens it, its song clip
// is bounced through the bounce controller into the file the presenter
// answers, and sox reads the file back: its length, level, the first note's
// pitch, and the same bytes twice. Files the program cannot take fail the
// open with their message and leave nothing to bounce; an output path that
// cannot be written gives its message and no file.

#include "DemoSession.h"
#include "PeriodOf.h"
#include "ProgramRig.h"
#include "SessionTexts.h"
#include "SoundChecks.h"

#include "VEXAClient.h"
#include "Clips/ClipController.h"
#include "Arranger/SongArrangerController.h"
#include "Bouncing/BounceController.h"
#include "Bouncing/BounceDevice.h"
#include "Bouncing/BouncePresenter.h"
#include "Session/SessionController.h"
#include "Session/SessionDialogs.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "StateMap/IdleStateMap.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"
#include "StateMap/Translator.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/TempDir.h"
#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"
#include "qelHost/qelHost.h"
#include "qelVfs/qelVfs.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>

namespace demosessiontest {

using apptest::committedDemo;
using apptest::kRate;
using apptest::Program;
using apptest::readAll;
using apptest::writeAll;
using deviceTestSupport::soxInfo;
using deviceTestSupport::soxSamples;

/// The first line where two texts differ, for a readable failure.
QString firstDifference(const QByteArray& a, const QByteArray& b)
{
    const QList<QByteArray> left = a.split('\n'), right = b.split('\n');
    for (int i = 0; i < std::min(left.size(), right.size()); ++i)
        if (left[i] != right[i])
            return QStringLiteral("line %1:\n  %2\n  %3")
                .arg(i + 1)
                .arg(QString::fromUtf8(left[i].left(200)), QString::fromUtf8(right[i].left(200)));
    return QStringLiteral("lengths %1 and %2 lines").arg(left.size()).arg(right.size());
}

TEST(DemoSession, TheCommittedDemoIsWhatTheProgramWritesToday)
{
    varnel::test::TempDir dir;
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    qel::refptr<qelVfs> vfs(new qelVfs);
    UndoManager undo;
    std::unique_ptr<VEXAClient> client = demosession::startClient(nullptr, vfs.get(), map.get(), &undo, nullptr, nullptr);
    const QString fresh = dir.filePath("fresh/" + demosession::relativePath());
    ASSERT_TRUE(demosession::write(*client, fresh));
    client.reset();

    const QByteArray committed = demosession::withNumberedIdentifiers(readAll(committedDemo()));
    const QByteArray written = demosession::withNumberedIdentifiers(readAll(fresh));
    ASSERT_FALSE(committed.isEmpty()) << committedDemo().toStdString();
    EXPECT_TRUE(committed == written)
        << "the program writes another demo today; run build/bin/VarnelDemoSession content and commit it. First "
           "difference (committed, fresh) at "
        << firstDifference(committed, written).toStdString();
}

TEST(DemoSession, OpensFromTheCommandLineAndBouncesItsSongClipTheSameTwice)
{
    varnel::test::TempDir dir;
    Program program(dir);
    const QStringList demos = controllers::entries(program.state("/Client/Session/DemoSessions"));
    EXPECT_TRUE(std::any_of(demos.begin(), demos.end(),
                            [](const QString& path) { return path.endsWith(demosession::relativePath()); }))
        << "listed among the demo sessions: " << demos.join(", ").toStdString();

    program.open(committedDemo());
    ASSERT_TRUE(program.client->sessionController()->loaded()) << program.answers.shown.join("\n").toStdString();
    EXPECT_TRUE(program.answers.shown.isEmpty()) << program.answers.shown.join("\n").toStdString();
    const demosession::Song& song = demosession::song();
    EXPECT_EQ(program.text("/Client/Conductor/Signature"), song.signature);
    EXPECT_EQ(program.text("/Client/Conductor/Tempo").toDouble(), song.tempo);
    EXPECT_EQ(controllers::entries(program.state("/Client/Mixer/Channels")).size(), 3);
    const std::string selected = program.text("/Client/Arranger/SelectedClip").toStdString();
    EXPECT_EQ(program.text("/Client/Arranger/Clips/" + selected + "/Type"), "SongClip");

    const QString first = dir.filePath("first.wav"), second = dir.filePath("second.wav");
    const double seconds = program.bounce(first);
    ASSERT_GT(seconds, 0.0) << program.text("/Client/BounceController/ProgressText").toStdString();
    EXPECT_EQ(program.output.asked, 1) << "the file comes from the presenter";
    ASSERT_GT(program.bounce(second), 0.0);
    EXPECT_TRUE(readAll(first) == readAll(second)) << "two renders of the same session give the same bytes";

    ASSERT_EQ(soxInfo("-r", first), QString::number(kRate));
    ASSERT_EQ(soxInfo("-c", first), "2");
    const std::vector<float> samples = soxSamples(first);
    const int frames = int(samples.size() / 2);
    const double songFrames = demosession::songBeats() * 60.0 / song.tempo * kRate;
    std::cout << "Bounced " << double(frames) / kRate << " s of audio in " << seconds << " s: "
              << double(frames) / kRate / seconds << " times real time" << std::endl;

    // One loop of the song, then its decay until a block falls silent. The
    // bounce ends at the first block in which every mixer channel stays
    // below -92 dBFS; the mix of those channels, after their faders, falls
    // below the file's last bit a few blocks earlier.
    const int block = program.client->bounceController()->bounceDevice()->bufferSize();
    EXPECT_GE(frames, int(songFrames)) << "the whole song";
    int lastSound = 0;
    float peak = 0.0f;
    double energy = 0.0;
    for (int f = 0; f < frames; ++f) {
        const float level = std::max(std::abs(samples[2 * size_t(f)]), std::abs(samples[2 * size_t(f) + 1]));
        if (level > 0.0f)
            lastSound = f;
        peak = std::max(peak, level);
        if (f < int(songFrames))
            energy += double(samples[2 * size_t(f)]) * samples[2 * size_t(f)];
    }
    EXPECT_GT(lastSound, int(songFrames)) << "the decay follows the song";
    EXPECT_GT(lastSound, frames - 8 * block) << "no silence at the end";
    const double rms = std::sqrt(energy / songFrames);
    EXPECT_GT(rms, 0.01) << "not silent";
    EXPECT_LT(peak, 1.0f) << "below 0 dBFS";

    // The piano's first note sounds alone for the first beat: 0.1 s into it
    // to its end.
    const double beat = 60.0 / song.tempo * kRate;
    std::vector<float> firstNote;
    for (int f = kRate / 10; f < int(beat * 0.9); ++f)
        firstNote.push_back(samples[2 * size_t(f)]);
    const double expectedHz = 440.0 * std::pow(2.0, (song.firstNote - 69) / 12.0);
    const double hz = kRate / apptest::periodOf(firstNote, int(kRate / (expectedHz * 1.2)),
                                                 int(kRate / (expectedHz / 1.2)));
    EXPECT_NEAR(1200.0 * std::log2(hz / expectedHz), 0.0, 10.0) << hz << " Hz";
}

TEST(DemoSession, SessionsTheProgramCannotTakeFailTheOpenAndOutputThatCannotBeWrittenIsNoFile)
{
    varnel::test::TempDir dir;
    const QByteArray demo = readAll(committedDemo());
    ASSERT_FALSE(demo.isEmpty());
    QByteArray newer = demo;
    newer.replace("rev=\"" + QByteArray(SessionController::kSessionVersion) + "\"", "rev=\"99.0.0.0\"");
    ASSERT_NE(newer, demo);
    // The echo's type as the session stores it (text, then a flag byte, in
    // Base64), renamed to one no plug-in offers.
    const auto dspType = [](const QByteArray& type) {
        const QByteArray bytes = type + '\x01';
        return "<state name=\"DSPType\" type=\"7\" size=\"" + QByteArray::number(bytes.size()) + "\"><![CDATA[" +
               bytes.toBase64() + "]]>";
    };
    QByteArray unknownType = demo;
    unknownType.replace(dspType("Delay"), dspType("NoSuchEcho"));
    ASSERT_NE(unknownType, demo);
    const struct
    {
        const char* name;
        QByteArray bytes;
        QString message;
    } cases[] = {
        {"newer.vns", newer, "This session was created with a newer version of Varnel."},
        {"broken.vns", "<session", "The session file " + dir.filePath("broken.vns") + " could not be read."},
        {"unknown.vns", unknownType,
         "The session file " + dir.filePath("unknown.vns") + " needs the instrument types NoSuchEcho"},
        // Last: a file that is not there leaves the session as it is, here
        // the untitled one the failures above left.
        {"missing.vns", QByteArray(), "Couldn't find file: " + dir.filePath("missing.vns")},
    };
    Program program(dir);
    program.open(committedDemo());
    ASSERT_TRUE(program.client->sessionController()->loaded());
    const QString song = program.text("/Client/Arranger/SelectedClip");
    for (const auto& c : cases) {
        if (!c.bytes.isEmpty()) {
            ASSERT_TRUE(writeAll(dir.filePath(c.name), c.bytes));
        }
        program.open(dir.filePath(c.name));
        EXPECT_FALSE(program.client->sessionController()->loaded()) << c.name;
        ASSERT_EQ(program.answers.shown.size(), 1) << c.name;
        EXPECT_TRUE(program.answers.shown.first().startsWith(c.message))
            << c.name << ": " << program.answers.shown.first().toStdString();
        EXPECT_EQ(program.client->sessionController()->sessionFileName(), "") << c.name << ": untitled";
        // The song clip the user had selected is gone with the session.
        controllers::setText(program.state("/Client/Arranger/SelectedClip"), song);
        program.output.file = dir.filePath("out.wav");
        controllers::setText(program.bounceState("ProgressText"), "");
        controllers::setOn(program.bounceState("StartBouncing"), true);
        const QString refused = "The clip " + song + " is not there to bounce";
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [&] { return program.text("/Client/BounceController/ProgressText") == refused; }))
            << c.name << ": " << program.text("/Client/BounceController/ProgressText").toStdString();
        EXPECT_FALSE(controllers::isOn(program.bounceState("IsBouncing"))) << c.name;
        EXPECT_FALSE(QFile::exists(dir.filePath("out.wav"))) << c.name;
    }

    program.open(committedDemo());
    ASSERT_TRUE(program.client->sessionController()->loaded());
    program.output.asked = 0;
    const QString unwritable = dir.filePath("no such folder/out.wav");
    program.bounce(unwritable);
    EXPECT_EQ(program.output.asked, 1);
    EXPECT_EQ(program.text("/Client/BounceController/ProgressText"), "Bouncing into " + unwritable + " could not start");
    EXPECT_TRUE(controllers::isOn(program.bounceState("BouncingWasAborted")));
    EXPECT_FALSE(QFile::exists(unwritable));
    EXPECT_FALSE(controllers::isOn(program.bounceState("IsBouncing"))) << "the program is not left deaf";
}

TEST(DemoSession, ABounceStartedAsTheSessionOpensHasItsFirstOnsetInTheFirstBlock)
{
    // No idle pass between the open and the bounce: the synths' patches are
    // posted, not yet taken by any block. The piano's first note still
    // sounds from the song's first frame (its attack within a block).
    varnel::test::TempDir dir;
    Program program(dir);
    program.answers.shown.clear();
    program.client->openSession(committedDemo());
    ASSERT_TRUE(program.client->sessionController()->loaded());
    ASSERT_GT(program.bounce(dir.filePath("at once.wav")), 0.0);
    const std::vector<float> samples = soxSamples(dir.filePath("at once.wav"));
    const auto first = std::find_if(samples.begin(), samples.end(), [](float v) { return std::abs(v) > 0.001f; });
    ASSERT_NE(first, samples.end());
    const int block = program.client->bounceController()->bounceDevice()->bufferSize();
    EXPECT_LT(int(first - samples.begin()) / 2, block);
}

/// What a bar of the demo holds: the notes of each part that start in it,
/// and those that sound in it.
struct Bar
{
    int from = 0, to = 0;
    std::vector<int> starting[3];
    std::vector<int> sounding[3];
    std::vector<int> all() const
    {
        std::vector<int> notes;
        for (const auto& part : sounding)
            notes.insert(notes.end(), part.begin(), part.end());
        return notes;
    }
};

/// The demo's bars as frames of its bounce, from a tenth of a beat after
/// each bar line (the notes' attacks) to the next.
std::vector<Bar> demoBars()
{
    const demosession::Song& song = demosession::song();
    const double beat = 60.0 / song.tempo * kRate;
    std::vector<Bar> bars(size_t(song.bars));
    for (int b = 0; b < song.bars; ++b) {
        Bar& bar = bars[size_t(b)];
        const double start = double(b * song.beatsPerBar), end = double((b + 1) * song.beatsPerBar);
        bar.from = int((start + 0.1) * beat);
        bar.to = int(end * beat);
        for (const auto part : {demosession::Part::Piano, demosession::Part::Bass, demosession::Part::Drum})
            for (const ClipEvent& note : demosession::notes(part)) {
                if (note.time >= start && note.time < end)
                    bar.starting[int(part)].push_back(note.note);
                if (note.time < end && note.endTime > start)
                    bar.sounding[int(part)].push_back(note.note);
            }
    }
    return bars;
}

/// The frames at which the demo's drum notes start.
std::vector<int> drumFrames()
{
    const double beat = 60.0 / demosession::song().tempo * kRate;
    std::vector<int> frames;
    for (const ClipEvent& note : demosession::notes(demosession::Part::Drum))
        frames.push_back(int(std::lround(note.time * beat)));
    return frames;
}

/// A double state as a session file stores it: eight bytes in Base64.
QByteArray doubleState(const char* name, double value)
{
    QByteArray bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    return QByteArray("<state name=\"") + name + "\" type=\"13\" size=\"8\"><![CDATA[" + bytes.toBase64() + "]]>";
}

/// `session` without the states `names` of its MIDI clips (the preview
/// clip's kept).
QByteArray withoutClipStates(const QByteArray& session, const QStringList& names)
{
    QDomDocument document;
    if (!document.setContent(session))
        return QByteArray();
    const QDomNodeList nodes = document.elementsByTagName("node");
    int removed = 0;
    for (int n = 0; n < nodes.size(); ++n) {
        QDomElement clip = nodes.at(n).toElement();
        if (clip.attribute("type") != "DSPClip" || clip.attribute("name") == "Preview")
            continue;
        for (QDomElement state = clip.firstChildElement("state"); !state.isNull();) {
            const QDomElement next = state.nextSiblingElement("state");
            if (names.contains(state.attribute("name"))) {
                clip.removeChild(state);
                ++removed;
            }
            state = next;
        }
    }
    return removed ? document.toByteArray(4) : QByteArray();
}

class DemoBounce : public ::testing::TestWithParam<const char*>
{
};

TEST_P(DemoBounce, HoldsEveryInstrumentInEveryBar)
{
    // Bounced from the committed file, from one whose clips' end beats
    // disagree with the lengths the user set (as an older program wrote
    // it), and from one without the clips' lengths: every clip plays its
    // whole length, every bar holds the piano's notes and the bass's note
    // by their pitches, the bass is what sounds below 200 Hz wherever it
    // plays, and every note of the drum starts a rise of the high
    // frequencies on the beat grid.
    varnel::test::TempDir dir;
    QString file = committedDemo();
    const QByteArray variant(GetParam());
    if (variant == "disagreeing") {
        QByteArray bytes = readAll(committedDemo());
        const QByteArray songEnd = doubleState("EndBeat", demosession::songBeats());
        ASSERT_EQ(bytes.count(songEnd), 3) << "the three MIDI clips end with the song";
        bytes.replace(songEnd, doubleState("EndBeat", demosession::song().beatsPerBar));
        file = dir.filePath("disagreeing.vns");
        ASSERT_TRUE(writeAll(file, bytes));
    } else if (variant == "without lengths") {
        const QByteArray bytes = withoutClipStates(readAll(committedDemo()), {"Length", "LoopedLength"});
        ASSERT_FALSE(bytes.isEmpty());
        file = dir.filePath("without lengths.vns");
        ASSERT_TRUE(writeAll(file, bytes));
    }
    Program program(dir);
    program.open(file);
    ASSERT_TRUE(program.client->sessionController()->loaded());
    int midiClips = 0;
    for (const qel::refptr<ClipController>& clip : program.client->arrangerController()->clips()) {
        if (clip->typeName() != "DSPClip" || clip->name() == "Preview")
            continue;
        ++midiClips;
        EXPECT_EQ(controllers::number(program.state(clip->path() + "/Length")), demosession::songBeats())
            << clip->name();
        EXPECT_EQ(controllers::number(program.state(clip->path() + "/EndBeat")), demosession::songBeats())
            << clip->name();
    }
    EXPECT_EQ(midiClips, 3);
    ASSERT_GT(program.bounce(dir.filePath("mix.wav")), 0.0);
    const std::vector<float> mix = Program::leftOf(dir.filePath("mix.wav"));
    const std::vector<Bar> bars = demoBars();
    ASSERT_GE(int(mix.size()), bars.back().to);
    double quietestLow = 1.0, bassBarLow = 1.0;
    for (size_t b = 0; b < bars.size(); ++b) {
        SCOPED_TRACE("bar " + std::to_string(b + 1));
        const Bar& bar = bars[b];
        const auto& bass = bar.sounding[int(demosession::Part::Bass)];
        for (const auto part : {demosession::Part::Piano, demosession::Part::Bass})
            for (int note : bar.sounding[int(part)])
                EXPECT_TRUE(apptest::noteSounds(mix, bar.from, bar.to, note, kRate, bar.all())) << "note " << note;
        const double low = apptest::levelBelow(mix, bar.from, bar.to, 200.0, kRate);
        if (bass.empty()) {
            quietestLow = std::min(quietestLow, low);
            continue;
        }
        bassBarLow = std::min(bassBarLow, low);
        EXPECT_NEAR(apptest::strongestNote(mix, bar.from, bar.to, 24.0, apptest::noteToNumber(200.0), kRate),
                    bass.front(), 0.1)
            << "the bass is the strongest below 200 Hz";
    }
    EXPECT_GT(bassBarLow, 2.0 * quietestLow) << "below 200 Hz, every bar with the bass is louder than any without";

    // The high frequencies (above 6 kHz) rise at every drum note: the level
    // of its first 6 ms over the 18 ms before it.
    std::vector<float> high(mix.size());
    const double a = std::exp(-2.0 * 3.14159265358979323846 * 6000.0 / kRate);
    double low = 0.0;
    for (size_t i = 0; i < mix.size(); ++i) {
        low = (1.0 - a) * mix[i] + a * low;
        high[i] = float(mix[i] - low);
    }
    const auto energy = [&](int from, int to) {
        double e = 0.0;
        for (int i = from; i < to; ++i)
            e += double(high[size_t(i)]) * high[size_t(i)];
        return e / (to - from);
    };
    for (int frame : drumFrames()) {
        const double rise = 10.0 * std::log10(energy(frame, frame + kRate * 6 / 1000) /
                                              energy(frame - kRate * 20 / 1000, frame - kRate * 2 / 1000));
        EXPECT_GT(rise, 2.0) << "the drum note at frame " << frame;
    }
}

TEST(DemoSession, ItsStemsHoldOneInstrumentEachWhateverTheUserSoloedOrMuted)
{
    // The bass soloed and the drum muted by the user, then exported by
    // instrument: the piano's stem holds the piano's notes and nothing low,
    // the bass's is silent in the piano's first bar and then the strongest
    // below 200 Hz, the drum's starts a note exactly at each drum note and
    // nowhere else. The mixer then shows what the user had set.
    varnel::test::TempDir dir;
    Program program(dir);
    program.open(committedDemo());
    ASSERT_TRUE(program.client->sessionController()->loaded());
    const QStringList channels = controllers::entries(program.state("/Client/Mixer/Channels"));
    ASSERT_EQ(channels.size(), 3);
    const auto channelState = [&](int channel, const char* name) {
        return program.state(("/Client/Mixer/" + channels[channel] + "/" + name).toStdString());
    };
    controllers::setOn(channelState(1, "Solo"), true);
    controllers::setOn(channelState(2, "Mute"), true);
    QDir().mkpath(dir.filePath("stems"));
    const QString stems = program.exportStems(dir.filePath("stems"));
    ASSERT_FALSE(stems.isEmpty());
    EXPECT_FALSE(controllers::isOn(program.bounceState("BouncingWasAborted")))
        << program.text("/Client/BounceController/ProgressText").toStdString();
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(controllers::isOn(channelState(c, "Solo")), c == 1) << "channel " << c + 1;
        EXPECT_EQ(controllers::isOn(channelState(c, "Mute")), c == 2) << "channel " << c + 1;
    }

    const std::vector<Bar> bars = demoBars();
    const std::vector<float> piano = Program::leftOf(stems + "/Grand Piano1.wav");
    const std::vector<float> bass = Program::leftOf(stems + "/Round Bass1.wav");
    const std::vector<float> drum = Program::leftOf(stems + "/Tick Drum1.wav");
    for (const auto* stem : {&piano, &bass, &drum})
        ASSERT_GE(int(stem->size()), bars.back().to);
    for (size_t b = 0; b < bars.size(); ++b) {
        SCOPED_TRACE("bar " + std::to_string(b + 1));
        const Bar& bar = bars[b];
        const auto& pianoNotes = bar.sounding[int(demosession::Part::Piano)];
        for (int note : pianoNotes)
            EXPECT_TRUE(apptest::noteSounds(piano, bar.from, bar.to, note, kRate, pianoNotes)) << "note " << note;
        const auto& bassNotes = bar.sounding[int(demosession::Part::Bass)];
        if (bassNotes.empty()) {
            EXPECT_LT(apptest::levelBelow(bass, bar.from, bar.to, 20000.0, kRate), 1e-4) << "no bass";
            continue;
        }
        EXPECT_NEAR(apptest::strongestNote(bass, bar.from, bar.to, 24.0, apptest::noteToNumber(200.0), kRate),
                    bassNotes.front(), 0.1);
        const double bassHz = apptest::noteHz(bassNotes.front());
        EXPECT_LT(apptest::tonePower(piano, bar.from, bar.to, bassHz, kRate),
                  1e-3 * apptest::tonePower(bass, bar.from, bar.to, bassHz, kRate))
            << "the piano's stem holds nothing of the bass";
    }
    // The drum falls silent between its notes: every note starts one on
    // the beat grid, each the same few frames of attack after its beat.
    const std::vector<int> expected = drumFrames();
    const std::vector<int> onsets = apptest::onsetsAbove(drum, 0.001f, kRate / 20);
    ASSERT_EQ(onsets.size(), expected.size());
    const int attack = onsets.front() - expected.front();
    EXPECT_GE(attack, 0);
    EXPECT_LT(attack, kRate / 200) << "within 5 ms";
    for (size_t i = 0; i < onsets.size(); ++i)
        EXPECT_NEAR(onsets[i] - expected[i], attack, 2) << "drum note " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Files, DemoBounce, ::testing::Values("committed", "disagreeing", "without lengths"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

/// The node at `path` below `root` ("Mixer/Out1"); null when there is none.
StateNode* nodeBelow(StateNode* root, const QString& path)
{
    StateNode* node = root;
    for (const QString& name : path.split('/'))
        node = node ? dynamic_cast<StateNode*>(node->child(name.toStdString())) : nullptr;
    return node;
}

/// `session` without the node element at `path` below its client.
QByteArray withoutNode(const QByteArray& session, const QString& path)
{
    QDomDocument document;
    if (!document.setContent(session))
        return QByteArray();
    QDomElement element = document.documentElement().firstChildElement();
    for (const QString& name : path.split('/')) {
        QDomElement child = element.firstChildElement("node");
        while (!child.isNull() && child.attribute("name") != name)
            child = child.nextSiblingElement("node");
        element = child;
    }
    if (element.isNull())
        return QByteArray();
    element.parentNode().removeChild(element);
    return document.toByteArray(4);
}

TEST(DemoSession, AFileWithoutTheProgramsFixedNodesOpensWithThemInPlace)
{
    // Hand-made or older files may lack nodes the program builds for itself:
    // a controller, a fixed channel or instrument, the preview clip. The
    // session opens with each in place and listed, and saves it again.
    varnel::test::TempDir dir;
    const QByteArray demo = readAll(committedDemo());
    const QStringList fixed = {"BounceController",         "Mixer/Out1",         "Instruments/Limiter",
                               "Arranger/Clips/Preview",   "SessionFileManager", "MIDIProcessor/mapper",
                               "Session"};
    Program program(dir);
    for (const QString& path : fixed) {
        SCOPED_TRACE(path.toStdString());
        const QByteArray lacking = withoutNode(demo, path);
        ASSERT_FALSE(lacking.isEmpty());
        const QString file = dir.filePath(QString(path).replace('/', '_') + ".vns");
        ASSERT_TRUE(writeAll(file, lacking));
        program.open(file);
        ASSERT_TRUE(program.client->sessionController()->loaded()) << program.answers.shown.join("\n").toStdString();
        StateNode* node = nodeBelow(program.client.get(), path);
        ASSERT_NE(node, nullptr) << "in the tree";
        auto* parent = dynamic_cast<StateNode*>(node->parent());
        ASSERT_NE(parent, nullptr);
        EXPECT_TRUE(ChildListTranslator::namesOf(parent->childrenProperty()->state()).contains(QString::fromStdString(node->name())))
            << "listed";
        const QString saved = dir.filePath("saved_" + QString(path).replace('/', '_') + ".vns");
        ASSERT_TRUE(program.client->sessionController()->saveSession(saved));
        EXPECT_FALSE(withoutNode(readAll(program.client->sessionController()->sessionFileName()), path).isEmpty())
            << "saved again";
    }
    // The limiter, back in its place, limits the demo's bounce.
    program.open(dir.filePath("Instruments_Limiter.vns"));
    ASSERT_GT(program.bounce(dir.filePath("limited.wav")), 0.0);
    EXPECT_EQ(program.text("/Client/Mixer/Out1/Instrument1"), "Limiter");
}

} // namespace demosessiontest
