// The shipped demo sessions as a user meets them. The committed files are
// what the program's own client writes today. The program's objects are
// built in its start-up order (ProgramRig.h), each demo is opened through
// the session node as "Varnel <session.vns>" opens it, its song clip is
// bounced through the bounce controller into the file the presenter answers,
// and sox reads the file back. A bounce started as the session opens sounds
// from its first block; the mix holds the whole song and every drum note,
// and sounds the same after a save and an open and from files whose clip
// lengths disagree or are missing; the export by instrument gives each
// instrument alone whatever the user soloed or muted, each with its part in
// every bar (pitches by spectrum, onsets, the bass low, drum notes on the
// grid) and a fair share of every bar's energy. Files the program cannot
// take fail the open with their message and leave nothing to bounce; an
// output path that cannot be written gives its message and no file; a file
// without nodes the program builds for itself opens with them in place.
// Whichever clip is selected (the keys' clip, the box a user clicks), the
// File menu's exports write the whole song: the mix holds every instrument,
// each stem one, and the MIDI file every note.

#include "DemoSession.h"
#include "MidoDump.h"
#include "PeriodOf.h"
#include "ProgramRig.h"
#include "SessionTexts.h"
#include "SoundChecks.h"

#include "VEXAClient.h"
#include "Arranger/SongArrangerController.h"
#include "Bouncing/BounceController.h"
#include "Bouncing/BounceDevice.h"
#include "Clips/ClipController.h"
#include "Session/SessionController.h"
#include "Support/PropertyValues.h"

#include "K7Midi/MidiTrackReader.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/TempDir.h"
#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <iterator>
#include <set>
#include <tuple>

namespace demosessiontest {

using apptest::committedDemo;
using apptest::kRate;
using apptest::Program;
using apptest::readAll;
using apptest::writeAll;
using demosession::Role;
using demosession::Song;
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

TEST(DemoSession, TheCommittedDemosAreWhatTheProgramWritesToday)
{
    ASSERT_EQ(demosession::songs().size(), 2u);
    for (const Song& song : demosession::songs()) {
        SCOPED_TRACE(song.name);
        varnel::test::TempDir dir;
        const QString fresh = dir.filePath("fresh/" + demosession::relativePath(song));
        ASSERT_TRUE(demosession::writeWithNewClient(song, fresh));

        const QByteArray committed = demosession::withNumberedIdentifiers(readAll(committedDemo(song)));
        const QByteArray written = demosession::withNumberedIdentifiers(readAll(fresh));
        ASSERT_FALSE(committed.isEmpty()) << committedDemo(song).toStdString();
        EXPECT_TRUE(committed == written)
            << "the program writes another demo today; run build/bin/VarnelDemoSession content and commit it. First "
               "difference (committed, fresh) at "
            << firstDifference(committed, written).toStdString();
    }
}

/// One bar of a demo as frames of its bounce, with the notes each part
/// sounds in it. The spectra are taken from a tenth of a beat after its bar
/// line (past the attacks) to the next.
struct Bar
{
    int line = 0, from = 0, to = 0;
    std::set<int> sounding[demosession::kRoles];

    const std::set<int>& of(Role role) const { return sounding[int(role)]; }
};

double beatFrames(const Song& song)
{
    return 60.0 / song.tempo * kRate;
}

/// The song's bars, from the notes its clips hold.
std::vector<Bar> barsOf(const Song& song)
{
    const double beat = beatFrames(song);
    std::vector<Bar> bars(size_t(song.bars));
    for (int b = 0; b < song.bars; ++b) {
        Bar& bar = bars[size_t(b)];
        const double start = double(b * song.beatsPerBar), end = double((b + 1) * song.beatsPerBar);
        bar.line = int(start * beat);
        bar.from = int((start + 0.1) * beat);
        bar.to = int(end * beat);
        for (int role = 0; role < demosession::kRoles; ++role)
            for (const ClipEvent& note : demosession::notes(song, Role(role)))
                if (note.time < end && note.endTime > start)
                    bar.sounding[role].insert(note.note);
    }
    return bars;
}

/// The frames at which the song's drum notes start (notes struck together
/// start once).
std::vector<int> drumFrames(const Song& song)
{
    std::set<int> frames;
    for (const ClipEvent& note : demosession::notes(song, Role::Drums))
        frames.insert(int(std::lround(note.time * beatFrames(song))));
    return {frames.begin(), frames.end()};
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

/// The largest difference between two files' samples; a large value when
/// their lengths differ.
float largestDifference(const QString& a, const QString& b)
{
    const std::vector<float> x = soxSamples(a), y = soxSamples(b);
    if (x.size() != y.size() || x.empty())
        return 1.0f;
    float largest = 0.0f;
    for (size_t i = 0; i < x.size(); ++i)
        largest = std::max(largest, std::fabs(x[i] - y[i]));
    return largest;
}

/// The mix: the whole song then its decay, below 0 dBFS, the keys' first
/// note alone and in tune, and a rise of the high frequencies at every drum
/// note.
void expectTheSongInTheMix(const Song& song, const QString& file, int block)
{
    ASSERT_EQ(soxInfo("-r", file), QString::number(kRate));
    ASSERT_EQ(soxInfo("-c", file), "2");
    const std::vector<float> mix = Program::monoOf(file);
    const int frames = int(mix.size());
    const double songFrames = song.beats() * beatFrames(song);
    // One loop of the song, then its decay until a block falls silent. The
    // bounce ends at the first block in which every mixer channel stays
    // below -92 dBFS; the mix of those channels, after their faders, falls
    // below the file's last bit a few blocks earlier.
    EXPECT_GE(frames, int(songFrames)) << "the whole song";
    int lastSound = 0;
    float peak = 0.0f;
    for (int f = 0; f < frames; ++f) {
        if (mix[size_t(f)] != 0.0f)
            lastSound = f;
        peak = std::max(peak, std::abs(mix[size_t(f)]));
    }
    EXPECT_GT(lastSound, int(songFrames)) << "the decay follows the song";
    EXPECT_GT(lastSound, frames - 8 * block) << "no silence at the end";
    EXPECT_LT(peak, 1.0f) << "below 0 dBFS";

    // The keys' first note sounds alone for the first beat: 0.1 s into it
    // to its end.
    const double beat = beatFrames(song);
    const std::vector<float> firstNote(mix.begin() + kRate / 10, mix.begin() + int(beat * 0.9));
    const double expectedHz = apptest::noteHz(song.firstNote);
    const double hz = kRate / apptest::periodOf(firstNote, int(kRate / (expectedHz * 1.2)),
                                                 int(kRate / (expectedHz / 1.2)));
    EXPECT_NEAR(1200.0 * std::log2(hz / expectedHz), 0.0, 10.0) << hz << " Hz";

    // The high frequencies (above 6 kHz) rise at every drum note: the level
    // of its first 6 ms over the 18 ms before it.
    const std::vector<float> high = apptest::highPassed(mix, 6000.0, kRate);
    const auto energy = [&](int from, int to) {
        double e = 0.0;
        for (int i = from; i < to; ++i)
            e += double(high[size_t(i)]) * high[size_t(i)];
        return e / (to - from);
    };
    for (int frame : drumFrames(song)) {
        const double rise =
            10.0 * std::log10(energy(frame, frame + kRate * 6 / 1000) /
                              energy(frame - kRate * 20 / 1000, frame - kRate * 2 / 1000));
        EXPECT_GT(rise, 2.0) << "the drum note at frame " << frame;
    }
}

/// Each instrument's share of a bar's energy (the sum of the stems') in a
/// mix where every one is clearly heard: none under a tenth (10 dB below
/// the sum), none over 45 %.
constexpr double kLeastShare = 0.10;
constexpr double kMostShare = 0.45;

/// The stems of an export by instrument, each alone: nothing but the keys
/// in the first beat, where they play alone; in every bar each stem sounds
/// and each note of the keys, the bass and the pad is a peak of its part's
/// spectrum; the keys and the bass strike in every bar, the bass lies below
/// 400 Hz and the keys' stem holds nothing of it; every drum note starts a
/// hit on the beat grid (the same few frames of attack each) with cymbals
/// above 5 kHz; the pad is held through every bar; each stem holds a share
/// of every bar's energy a mix engineer would leave it.
void expectEachStemAlone(const Song& song, const QString& folder)
{
    std::vector<float> stems[demosession::kRoles];
    for (int role = 0; role < demosession::kRoles; ++role) {
        stems[role] = Program::monoOf(QStringLiteral("%1/%2%3.wav").arg(folder, song.parts[role].name).arg(1));
        ASSERT_GE(stems[role].size(), size_t(song.beats() * beatFrames(song))) << song.parts[role].name;
    }
    const std::vector<float>& keys = stems[int(Role::Keys)];
    const std::vector<float>& bass = stems[int(Role::Bass)];
    const std::vector<float>& drums = stems[int(Role::Drums)];
    const std::vector<float>& pad = stems[int(Role::Pad)];
    const size_t beat = size_t(beatFrames(song));
    for (const Role role : {Role::Bass, Role::Drums, Role::Pad})
        EXPECT_LT(apptest::rmsOf(stems[int(role)], 0, beat), 1e-5) << song.part(role).name << " in the first beat";

    for (const Bar& bar : barsOf(song)) {
        SCOPED_TRACE("bar at frame " + std::to_string(bar.line));
        const size_t line = size_t(bar.line), from = size_t(bar.from), to = size_t(bar.to);
        for (int role = 0; role < demosession::kRoles; ++role) {
            const std::vector<int> notes(bar.sounding[role].begin(), bar.sounding[role].end());
            EXPECT_GT(20.0 * std::log10(apptest::rmsOf(stems[role], from, to) + 1e-12), -45.0) << song.parts[role].name;
            if (Role(role) == Role::Drums)
                continue;
            // A peak: 3 dB over a quarter tone aside, within 30 dB of the
            // part's strongest note.
            for (int note : notes)
                EXPECT_TRUE(apptest::noteSounds(stems[role], bar.from, bar.to, note, kRate, notes, 2.0))
                    << song.parts[role].name << " note " << note;
        }
        EXPECT_GE(apptest::onsetsIn(keys, line, to, kRate), 1) << "the keys strike";
        EXPECT_GE(apptest::onsetsIn(bass, line, to, kRate), 1) << "the bass strikes";
        EXPECT_GT(apptest::bandShare(bass, from, to, 0.0, 400.0, kRate), 0.5) << "the bass lies low";
        ASSERT_FALSE(bar.of(Role::Bass).empty());
        const int root = *bar.of(Role::Bass).begin();
        const double rootHz = apptest::noteHz(root);
        EXPECT_LT(rootHz, 200.0);
        EXPECT_LT(apptest::tonePower(keys, bar.from, bar.to, rootHz, kRate),
                  1e-3 * apptest::tonePower(bass, bar.from, bar.to, rootHz, kRate))
            << "the keys' stem holds nothing of the bass's " << root;
        EXPECT_GT(apptest::bandShare(drums, from, to, 5000.0, kRate / 2.0, kRate), 0.02) << "cymbals";
        EXPECT_GT(apptest::rmsOf(pad, from + (to - from) / 2, to), 0.3 * apptest::rmsOf(pad, from, to)) << "the pad held";
        // The mix: each instrument's share of the bar's energy.
        double energy[demosession::kRoles], total = 0.0;
        for (int role = 0; role < demosession::kRoles; ++role) {
            energy[role] = std::pow(apptest::rmsOf(stems[role], line, to), 2.0);
            total += energy[role];
        }
        for (int role = 0; role < demosession::kRoles; ++role) {
            const double part = energy[role] / total;
            EXPECT_GE(part, kLeastShare) << song.parts[role].name << " is buried";
            EXPECT_LE(part, kMostShare) << song.parts[role].name << " covers the rest";
        }
    }
    // Each drum note starts a hit on the beat grid, each the same few frames
    // of attack after its beat (louder hits cross sooner, by a quarter of a
    // millisecond at most): where the cymbals (above 5 kHz, which every hit
    // holds and which ring shortest) rise above 0.025 after 50 ms below (the
    // snares ring on to 0.016 there, the softest hit peaks at 0.075).
    const std::vector<int> expected = drumFrames(song);
    const std::vector<float> cymbals = apptest::highPassed(drums, 5000.0, kRate);
    const std::vector<int> onsets = apptest::onsetsAbove(cymbals, 0.025f, kRate / 20);
    ASSERT_EQ(onsets.size(), expected.size());
    const int attack = onsets.front() - expected.front();
    EXPECT_GE(attack, 0);
    EXPECT_LT(attack, kRate / 200) << "within 5 ms";
    for (size_t i = 0; i < onsets.size(); ++i)
        EXPECT_NEAR(onsets[i] - expected[i], attack, kRate / 4000) << "drum note " << i + 1;
}

class DemoBounce : public ::testing::TestWithParam<int>
{
};

TEST_P(DemoBounce, HoldsEveryInstrumentInEveryBarAsSavedAndAsItsStemsWhateverTheUserSoloed)
{
    const Song& song = demosession::songs().at(size_t(GetParam()));
    varnel::test::TempDir dir;
    Program program(dir);
    const QStringList demos = controllers::entries(program.state("/Client/Session/DemoSessions"));
    EXPECT_TRUE(std::any_of(demos.begin(), demos.end(),
                            [&](const QString& path) { return path.endsWith(demosession::relativePath(song)); }))
        << "listed among the demo sessions: " << demos.join(", ").toStdString();

    // Bounced as the session opens: no idle pass between, the synths'
    // patches posted but taken by no block yet. The bounce waits until
    // every instrument is ready, and the keys' first note sounds from the
    // song's first frame (its attack within a block). This render is the
    // mix every later one is compared with to the last bit, so a bounce
    // started at once sounds as one started after the patches loaded.
    program.answers.shown.clear();
    program.client->openSession(committedDemo(song));
    ASSERT_TRUE(program.client->sessionController()->loaded()) << program.answers.shown.join("\n").toStdString();
    const QString mix = dir.filePath("mix.wav");
    const double seconds = program.bounce(mix);
    ASSERT_GT(seconds, 0.0) << program.text("/Client/BounceController/ProgressText").toStdString();
    EXPECT_EQ(program.output.asked, 1) << "the file comes from the presenter";
    const int block = program.client->bounceController()->bounceDevice()->bufferSize();
    {
        const std::vector<float> samples = soxSamples(mix);
        const auto first = std::find_if(samples.begin(), samples.end(), [](float v) { return std::abs(v) > 0.001f; });
        ASSERT_NE(first, samples.end());
        EXPECT_LT(int(first - samples.begin()) / 2, block) << "the first onset within the first block";
        std::cout << song.name << ": bounced " << double(samples.size() / 2) / kRate << " s of audio in " << seconds
                  << " s" << std::endl;
    }
    expectTheSongInTheMix(song, mix, block);
    // A second render straight after the first gives the same file to the
    // last bit: every module is prepared afresh for a bounce, so nothing the
    // first left ringing reaches the second.
    ASSERT_GT(program.bounce(dir.filePath("again.wav")), 0.0);
    EXPECT_TRUE(readAll(mix) == readAll(dir.filePath("again.wav"))) << "two renders of the same session";

    // Opened from the command line as a user does, with the song's tempo,
    // signature, channels and song clip. The saved session and the files
    // below are opened this way and each bounce is compared with the mix.
    program.open(committedDemo(song));
    ASSERT_TRUE(program.client->sessionController()->loaded()) << program.answers.shown.join("\n").toStdString();
    EXPECT_TRUE(program.answers.shown.isEmpty()) << program.answers.shown.join("\n").toStdString();
    EXPECT_EQ(program.text("/Client/Conductor/Signature"), song.signature);
    EXPECT_EQ(program.text("/Client/Conductor/Tempo").toDouble(), song.tempo);
    EXPECT_EQ(controllers::entries(program.state("/Client/Mixer/Channels")).size(), demosession::kRoles);
    const std::string selected = program.text("/Client/Arranger/SelectedClip").toStdString();
    EXPECT_EQ(program.text("/Client/Arranger/Clips/" + selected + "/Type"), "SongClip");

    // Saved into a new package, opened and bounced again: the same audio.
    ASSERT_TRUE(program.client->sessionController()->saveSession(dir.filePath("Saved.vns")));
    program.open(program.client->sessionController()->sessionFileName());
    ASSERT_TRUE(program.client->sessionController()->loaded()) << program.answers.shown.join("\n").toStdString();
    ASSERT_GT(program.bounce(dir.filePath("reopened.wav")), 0.0);
    EXPECT_EQ(largestDifference(mix, dir.filePath("reopened.wav")), 0.0f) << "the saved session";

    // Files whose MIDI clips end after one bar while their lengths say the
    // song (as an older program wrote them), or that lack the lengths: each
    // clip keeps the song's length, and the bounce is the same.
    QByteArray disagreeing = readAll(committedDemo(song));
    const QByteArray songEnd = doubleState("EndBeat", song.beats());
    ASSERT_EQ(disagreeing.count(songEnd), demosession::kRoles) << "the MIDI clips end with the song";
    disagreeing.replace(songEnd, doubleState("EndBeat", song.beatsPerBar));
    const struct
    {
        const char* name;
        QByteArray bytes;
    } variants[] = {{"disagreeing", disagreeing},
                    {"without lengths", withoutClipStates(readAll(committedDemo(song)), {"Length", "LoopedLength"})}};
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        ASSERT_FALSE(variant.bytes.isEmpty());
        const QString file = dir.filePath(QString::fromLatin1(variant.name) + ".vns");
        ASSERT_TRUE(writeAll(file, variant.bytes));
        program.open(file);
        ASSERT_TRUE(program.client->sessionController()->loaded());
        int midiClips = 0;
        for (const qel::refptr<ClipController>& clip : program.client->arrangerController()->clips()) {
            if (clip->typeName() != "DSPClip" || clip->name() == "Preview")
                continue;
            ++midiClips;
            EXPECT_EQ(controllers::number(program.state(clip->path() + "/Length")), song.beats()) << clip->name();
            EXPECT_EQ(controllers::number(program.state(clip->path() + "/EndBeat")), song.beats()) << clip->name();
        }
        EXPECT_EQ(midiClips, demosession::kRoles);
        const QString bounced = dir.filePath(QString::fromLatin1(variant.name) + ".wav");
        ASSERT_GT(program.bounce(bounced), 0.0);
        EXPECT_EQ(largestDifference(mix, bounced), 0.0f);
    }

    // The bass soloed and the drums muted by the user, then exported by
    // instrument: each stem holds its instrument alone, and the mixer then
    // shows what the user had set.
    const QStringList channels = controllers::entries(program.state("/Client/Mixer/Channels"));
    ASSERT_EQ(channels.size(), demosession::kRoles);
    const auto channelState = [&](Role role, const char* name) {
        return program.state(("/Client/Mixer/" + channels[int(role)] + "/" + name).toStdString());
    };
    controllers::setOn(channelState(Role::Bass, "Solo"), true);
    controllers::setOn(channelState(Role::Drums, "Mute"), true);
    QDir().mkpath(dir.filePath("stems"));
    const QString stems = program.exportStems(dir.filePath("stems"));
    ASSERT_FALSE(stems.isEmpty());
    EXPECT_FALSE(controllers::isOn(program.bounceState("BouncingWasAborted")))
        << program.text("/Client/BounceController/ProgressText").toStdString();
    for (int role = 0; role < demosession::kRoles; ++role) {
        EXPECT_EQ(controllers::isOn(channelState(Role(role), "Solo")), Role(role) == Role::Bass) << role;
        EXPECT_EQ(controllers::isOn(channelState(Role(role), "Mute")), Role(role) == Role::Drums) << role;
    }
    expectEachStemAlone(song, stems);
}

INSTANTIATE_TEST_SUITE_P(Songs, DemoBounce, ::testing::Range(0, int(demosession::songs().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(demosession::songs().at(size_t(info.param)).name);
                         });

/// The id of the MIDI clip that plays `role`'s instrument; empty when none.
QString clipOf(Program& program, Role role)
{
    const QStringList channels = controllers::entries(program.state("/Client/Mixer/Channels"));
    if (channels.size() <= int(role))
        return QString();
    const QString instrument = program.text(("/Client/Mixer/" + channels[int(role)] + "/Instrument1").toStdString());
    for (const qel::refptr<ClipController>& clip : program.client->arrangerController()->clips()) {
        const std::string path = clip->path();
        if (clip->typeName() == "DSPClip" && clip->name() != "Preview" &&
            program.text(path + "/InstrumentId") == instrument)
            return QString::fromStdString(clip->name());
    }
    return QString();
}

/// The bass and the pad in the mix, bar by bar, measured against their
/// stems: the bass's root (below 150 Hz) and a note of the pad's chord that
/// no bass note's overtone and no keys' note shares sound in the mix with at
/// least a quarter of the power they have in their own stem.
void expectBassAndPadInTheMix(const Song& song, const QString& file, const QString& stems)
{
    const std::vector<float> mix = Program::monoOf(file);
    const auto stemOf = [&](Role role) {
        return Program::monoOf(QStringLiteral("%1/%2%3.wav").arg(stems, song.part(role).name).arg(1));
    };
    const std::vector<float> bass = stemOf(Role::Bass), pad = stemOf(Role::Pad);
    const auto inTheMix = [&](const std::vector<float>& stem, const Bar& bar, int note) {
        const double alone = apptest::tonePower(stem, bar.from, bar.to, apptest::noteHz(note), kRate);
        const double mixed = apptest::tonePower(mix, bar.from, bar.to, apptest::noteHz(note), kRate);
        return ::testing::AssertionResult(alone > 1e-7 && mixed > 0.25 * alone)
               << note << ": " << mixed << " in the mix, " << alone << " alone";
    };
    // Overtones 1 to 8 of a note, in semitones above it.
    const std::set<int> overtones = {0, 12, 19, 24, 28, 31, 34, 36};
    for (const Bar& bar : barsOf(song)) {
        SCOPED_TRACE("bar at frame " + std::to_string(bar.line));
        ASSERT_FALSE(bar.of(Role::Bass).empty());
        const int root = *bar.of(Role::Bass).begin();
        EXPECT_LT(apptest::noteHz(root), 150.0);
        EXPECT_TRUE(inTheMix(bass, bar, root)) << "the bass";
        int clean = -1;
        for (int note : bar.of(Role::Pad)) {
            bool shared = bar.of(Role::Keys).count(note) > 0;
            for (int low : bar.of(Role::Bass))
                shared = shared || overtones.count(note - low) > 0;
            if (!shared) {
                clean = note;
                break;
            }
        }
        ASSERT_GE(clean, 0) << "a pad note of its own";
        EXPECT_TRUE(inTheMix(pad, bar, clean)) << "the pad";
    }
}

/// One track of a MIDI file as mido reads it: its name and its note-ons as
/// (tick, channel, note, velocity).
struct MidoTrack
{
    QString name;
    std::multiset<std::tuple<int, int, int, int>> noteOns;
};

/// The tracks of a MIDI file as mido reads them.
std::vector<MidoTrack> midoTracks(const QString& file)
{
    std::vector<MidoTrack> tracks;
    for (const QString& line : apptest::midoDump(file)) {
        const QStringList f = line.split(' ');
        if (f.size() == 2 && f[0] == "track")
            tracks.emplace_back();
        else if (!tracks.empty() && f.size() >= 4 && f[0] == "meta" && f[2] == "name")
            tracks.back().name = line.section(' ', 3);
        else if (!tracks.empty() && f.size() == 6 && f[0] == "msg" && f[2] == "note_on" && f[5].toInt() > 0)
            tracks.back().noteOns.insert({f[1].toInt(), f[3].toInt(), f[4].toInt(), f[5].toInt()});
    }
    return tracks;
}

/// The note-ons of a MIDI file as mido reads them: (tick, note) pairs.
std::multiset<std::pair<int, int>> noteOnsOf(const QString& file)
{
    std::multiset<std::pair<int, int>> found;
    for (const MidoTrack& track : midoTracks(file))
        for (const auto& [tick, channel, note, velocity] : track.noteOns)
            found.insert({tick, note});
    return found;
}

/// The note-ons of each track as the program's own MIDI import reads the
/// file (the reader every sequencer's import takes it through): (tick,
/// channel, note, velocity).
std::vector<std::multiset<std::tuple<int, int, int, int>>> reimported(const QString& file)
{
    MidiTrackReader reader(QFile::encodeName(file).constData());
    std::vector<std::multiset<std::tuple<int, int, int, int>>> tracks(size_t(reader.trackCount()));
    for (int t = 0; t < reader.trackCount(); ++t)
        for (int i = 0; i < reader.eventCount(t); ++i) {
            const MidiFileEvent& e = reader.events(t)[i];
            if ((e.status & 0xF0) == 0x90 && e.data2 > 0)
                tracks[size_t(t)].insert({int(std::lround(e.time * 480.0)), e.status & 0x0F, e.data1, e.data2});
        }
    return tracks;
}

class DemoExport : public ::testing::TestWithParam<int>
{
};

TEST_P(DemoExport, TheWholeSongIsExportedAsMixStemsAndMidiWhicheverClipIsSelected)
{
    const Song& song = demosession::songs().at(size_t(GetParam()));
    varnel::test::TempDir dir;
    Program program(dir);
    program.open(committedDemo(song));
    ASSERT_TRUE(program.client->sessionController()->loaded()) << program.answers.shown.join("\n").toStdString();
    // The keys' clip picked, as a click on its box picks it.
    const QString keys = clipOf(program, Role::Keys);
    ASSERT_FALSE(keys.isEmpty());
    controllers::setText(program.state("/Client/Arranger/SelectedClip"), keys);

    const QString mix = dir.filePath("song.wav");
    ASSERT_GT(program.bounce(mix, "StartBouncingSong"), 0.0)
        << program.text("/Client/BounceController/ProgressText").toStdString();
    EXPECT_TRUE(program.output.told.isEmpty()) << program.output.told.join("\n").toStdString();
    expectTheSongInTheMix(song, mix, program.client->bounceController()->bounceDevice()->bufferSize());
    EXPECT_EQ(program.text("/Client/Arranger/SelectedClip"), keys) << "the selection stays";

    QDir().mkpath(dir.filePath("stems"));
    const QString stems = program.exportStems(dir.filePath("stems"), "StartExportSongByInstrument");
    ASSERT_FALSE(stems.isEmpty());
    EXPECT_FALSE(controllers::isOn(program.bounceState("BouncingWasAborted")))
        << program.text("/Client/BounceController/ProgressText").toStdString();
    expectEachStemAlone(song, stems);
    expectBassAndPadInTheMix(song, mix, stems);

    std::multiset<std::pair<int, int>> expected;
    for (int role = 0; role < demosession::kRoles; ++role)
        for (const ClipEvent& note : demosession::notes(song, Role(role)))
            expected.insert({int(std::lround(note.time * 480.0)), int(note.note)});
    const QString midi = dir.filePath("song.mid");
    ASSERT_TRUE(program.exportMidiSong(midi));
    const std::multiset<std::pair<int, int>> written = noteOnsOf(midi);
    std::vector<std::pair<int, int>> missing, extra;
    std::set_difference(expected.begin(), expected.end(), written.begin(), written.end(), std::back_inserter(missing));
    std::set_difference(written.begin(), written.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty() && extra.empty())
        << "every note of the song, at its tick: " << missing.size() << " missing (first at tick "
        << (missing.empty() ? -1 : missing.front().first) << "), " << extra.size() << " extra (first at tick "
        << (extra.empty() ? -1 : extra.front().first) << ")";

    // Read by other programs as the user expects: a track per instrument,
    // named after it, the drum kit on General MIDI's drum channel (9 from 0)
    // and nothing else there; read back by the program's own import, each
    // track holds its instrument's notes where they were.
    const std::vector<MidoTrack> tracks = midoTracks(midi);
    const auto imported = reimported(midi);
    ASSERT_EQ(tracks.size(), size_t(1 + demosession::kRoles));
    ASSERT_EQ(imported.size(), tracks.size());
    for (int role = 0; role < demosession::kRoles; ++role) {
        const QString name = QString::fromUtf8(song.part(Role(role)).name);
        SCOPED_TRACE(name.toStdString());
        const auto track = std::find_if(tracks.begin(), tracks.end(), [&](const MidoTrack& t) { return t.name == name; });
        ASSERT_NE(track, tracks.end()) << "a track named after the instrument";
        std::multiset<std::tuple<int, int, int, int>> notes;
        const int channel = Role(role) == Role::Drums ? 9 : std::get<1>(*track->noteOns.begin());
        for (const ClipEvent& note : demosession::notes(song, Role(role)))
            notes.insert({int(std::lround(note.time * 480.0)), channel, int(note.note), int(note.velocity)});
        EXPECT_EQ(track->noteOns, notes) << "on channel " << channel;
        if (Role(role) != Role::Drums)
            EXPECT_NE(channel, 9) << "a pitched instrument off the drum channel";
        EXPECT_EQ(imported[size_t(track - tracks.begin())], notes) << "re-imported";
    }
}

INSTANTIATE_TEST_SUITE_P(Songs, DemoExport, ::testing::Range(0, int(demosession::songs().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(demosession::songs().at(size_t(info.param)).name);
                         });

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
        // Only the tree is looked at: no need to let the patches load.
        program.answers.shown.clear();
        program.client->openSession(file);
        ASSERT_TRUE(program.client->sessionController()->loaded()) << program.answers.shown.join("\n").toStdString();
        StateNode* node = nodeBelow(program.client.get(), path);
        ASSERT_NE(node, nullptr) << "in the tree";
        auto* parent = dynamic_cast<StateNode*>(node->parent());
        ASSERT_NE(parent, nullptr);
        EXPECT_TRUE(ChildListTranslator::namesOf(parent->childrenProperty()->state())
                        .contains(QString::fromStdString(node->name())))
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

TEST(DemoSession, ASavedDemoReopensAndSavesTheSameFile)
{
    // Saved, reopened from a session already open and saved again: the same
    // file, byte for byte but for the identifiers a save makes anew. The
    // instrument sets of the MIDI mapper kept their order only when the open
    // started from the start-up state.
    for (const Song& song : demosession::songs()) {
        SCOPED_TRACE(song.name);
        varnel::test::TempDir dir;
        Program program(dir);
        SessionController* session = program.client->sessionController();
        program.client->openSession(committedDemo(song));
        ASSERT_TRUE(session->loaded()) << program.answers.shown.join("\n").toStdString();
        ASSERT_TRUE(session->saveSession(dir.filePath("First.vns")));
        const QString first = session->sessionFileName();
        program.client->openSession(first);
        ASSERT_TRUE(session->loaded() && session->sessionFileName() == first);
        ASSERT_TRUE(session->saveSession(dir.filePath("Second.vns")));
        const QByteArray a = demosession::withNumberedIdentifiers(readAll(first));
        const QByteArray b = demosession::withNumberedIdentifiers(readAll(session->sessionFileName()));
        EXPECT_TRUE(a == b) << "first difference (saved, reopened and saved) at " << firstDifference(a, b).toStdString();
    }
}

} // namespace demosessiontest
