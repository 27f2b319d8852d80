// The factory library the build generates, played as the plug-in plays it
// (the player's takes are the program's plug-in's to the bit): one table
// over every patch (in tune, unclipped, without clicks, at a level between
// -24 and -3 dBFS; held without a cut, a struck note ringing as its
// envelope says; an eight-note chord at full velocity below full scale);
// each patch louder with velocity without a step at any velocity as heard,
// also where its zones meet; no multi-sample holding an offset; what each
// category must sound like, no two patches and no two kits alike, each
// rendering bit for bit as its golden reference; the generator refusing a
// bank it cannot read back, and writing one below the root it is given as
// that root is; a patch whose samples are missing playing its other
// elements and naming what is missing.
#include "FactoryContent.h"
#include "FactoryPatchMaker.h"
#include "FactoryPlayer.h"
#include "FactorySamples.h"

#include "PlexaBank.h"
#include "PlexaBankWriter.h"
#include "PlexaDSP.h"
#include "PlexaFile.h"
#include "PlexaPatch.h"
#include "PlexaSampleBlock.h"
#include "PlexaValues.h"
#include "QVPlexa.h"

#include "K7Dsp/FourierTransform.h"
#include "K7Engine/qvStreamInfo.h"
#include "qelBase/ByteOrder.h"
#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/GoldenRenders.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>

namespace {

using namespace plexafactory;

constexpr double kRate = 48000.0;

std::string libraryFolder()
{
    return std::string(PLEXA_FACTORY_LIBRARY "/") + kContentFolder;
}

/// The player over the generated library, made once for the program.
PatchPlayer& player()
{
    static PatchPlayer p(libraryFolder());
    return p;
}

int programOf(const char* name)
{
    const auto& patches = factoryPatches();
    for (size_t i = 0; i < patches.size(); ++i) {
        if (std::string(patches[i].name) == name)
            return int(i);
    }
    return -1;
}

Take play(int program, int note, int velocity, double hold, double seconds)
{
    EXPECT_TRUE(player().setProgram(program)) << factoryPatches()[size_t(program)].name;
    return player().play(note, velocity, hold, seconds);
}

std::vector<float> mono(const Take& t)
{
    std::vector<float> m(t.left.size());
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = 0.5f * (t.left[i] + t.right[i]);
    return m;
}

double peakOf(const Take& t)
{
    double p = 0.0;
    for (size_t i = 0; i < t.left.size(); ++i)
        p = std::max({p, double(std::fabs(t.left[i])), double(std::fabs(t.right[i]))});
    return p;
}

double rms(const std::vector<float>& x, double from, double to)
{
    const size_t a = size_t(from * kRate), b = std::min(x.size(), size_t(to * kRate));
    double sum = 0.0;
    for (size_t i = a; i < b; ++i)
        sum += double(x[i]) * x[i];
    return b > a ? std::sqrt(sum / double(b - a)) : 0.0;
}

double levelDb(const std::vector<float>& x, double from, double to)
{
    return 20.0 * std::log10(rms(x, from, to) + 1e-12);
}

/// The level (dB) of x every 10 ms, over the 40 ms from there (longer than
/// the wave of any note tested, whose pulse would otherwise come and go).
std::vector<double> levelsOf(const std::vector<float>& x)
{
    std::vector<double> levels;
    for (double at = 0.0; at + 0.04 <= double(x.size()) / kRate; at += 0.01)
        levels.push_back(levelDb(x, at, at + 0.04));
    return levels;
}

/// The largest step between neighbouring samples in [from, to) seconds.
double largestStep(const std::vector<float>& x, double from, double to)
{
    double s = 0.0;
    for (size_t i = std::max<size_t>(1, size_t(from * kRate)); i < std::min(x.size(), size_t(to * kRate)); ++i)
        s = std::max(s, double(std::fabs(x[i] - x[i - 1])));
    return s;
}

/// The power spectrum of x over [from, from + 8192 frames) under a Hann
/// window; bin k is k × rate / 8192 Hz.
std::vector<double> spectrum(const std::vector<float>& x, double from)
{
    constexpr int n = 8192;
    std::vector<float> data(2 * n, 0.0f);
    const size_t start = size_t(from * kRate);
    for (int i = 0; i < n && start + size_t(i) < x.size(); ++i)
        data[size_t(2 * i)] = float((0.5 - 0.5 * std::cos(2.0 * kPi * i / n)) * x[start + size_t(i)]);
    fourierTransform(data.data(), n, 0);
    std::vector<double> p(n / 2);
    for (int k = 0; k < n / 2; ++k)
        p[size_t(k)] = double(data[size_t(2 * k)]) * data[size_t(2 * k)] + double(data[size_t(2 * k + 1)]) * data[size_t(2 * k + 1)];
    return p;
}

double binHz()
{
    return kRate / 8192.0;
}

/// The share of the spectrum's power between `low` and `high` Hz.
double share(const std::vector<double>& p, double low, double high)
{
    double in = 0.0, all = 0.0;
    for (size_t k = 1; k < p.size(); ++k) {
        all += p[k];
        if (k * binHz() >= low && k * binHz() < high)
            in += p[k];
    }
    return all > 0.0 ? in / all : 0.0;
}

double centroid(const std::vector<double>& p)
{
    double weighted = 0.0, all = 0.0;
    for (size_t k = 1; k < p.size(); ++k) {
        weighted += p[k] * double(k) * binHz();
        all += p[k];
    }
    return all > 0.0 ? weighted / all : 0.0;
}

std::vector<int> testNotes(const FactoryPatch& p)
{
    std::vector<int> notes;
    for (int n : {36, 60, 84}) {
        if (n >= p.lowest && n <= p.highest)
            notes.push_back(n);
    }
    return notes;
}

TEST(PlexaFactoryTest, TheLibraryHasItsCategoriesAndTheGrandPianoComesFirst)
{
    const auto& patches = factoryPatches();
    EXPECT_GE(patches.size(), 32u);
    std::map<QString, int> perFolder;
    for (const FactoryPatch& p : patches) {
        const QString file = QStringLiteral(PLEXA_FACTORY_LIBRARY "/Instrument/Patches/%1/%2.xml")
                                 .arg(categoryFolder(p.category), QString::fromUtf8(p.name));
        EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
        ++perFolder[categoryFolder(p.category).section('/', 0, 0)];
    }
    EXPECT_EQ(perFolder.size(), 8u) << "eight categories";
    for (const auto& [folder, count] : perFolder)
        EXPECT_GE(count, 4) << folder.toStdString();
    EXPECT_STREQ(patches.front().name, "Grand Piano");
    EXPECT_EQ(categoryFolder(patches.front().category), "03 Keys/01 Acoustic Pianos");
    QFile piano(QStringLiteral(PLEXA_FACTORY_LIBRARY "/Instrument/Patches/03 Keys/01 Acoustic Pianos/Grand Piano.xml"));
    ASSERT_TRUE(piano.open(QIODevice::ReadOnly));
    const QByteArray text = piano.readAll();
    EXPECT_TRUE(text.contains("<content path=\"vfs:/Plexa/Factory/\"/>"));
    EXPECT_TRUE(text.contains("<patch name=\"Grand Piano\"/>"));
}

PlexaPatch patchOf(const QByteArray& block)
{
    PlexaPatch patch;
    std::string why;
    EXPECT_TRUE(plexa::readPatch(block, patch, why)) << why;
    return patch;
}

/// The knobs a patch names (1..6), with their names.
std::vector<std::pair<int, std::string>> namedKnobs(const PlexaPatch& patch)
{
    std::vector<std::pair<int, std::string>> knobs;
    for (int k = 0; k < 6; ++k) {
        const std::string name(patch.knobNames[k], strnlen(patch.knobNames[k], PlexaPatch::KnobNameSize));
        if (!name.empty())
            knobs.emplace_back(k + 1, name);
    }
    return knobs;
}

QVPlexaElement::Kind kindOf(const PlexaPatchRecord& element)
{
    return QVPlexaElement::Kind(plexa::scaled(element.values[QVPlexaElement::ElementType], 15.9f));
}

/// The patch with its movement held still: every Effect element bypassed
/// and every filter envelope at no depth. What is left plays the note as
/// the sources make it (samples and their zones, oscillators,
/// transposition, unison pairs, static filters).
QByteArray heldStill(PlexaPatch patch)
{
    using E = QVPlexaElement;
    for (PlexaPatchRecord& element : patch.elements) {
        if (kindOf(element) == E::Kind::Effect)
            element.values[E::Mute] = 1.0f;
        element.values[E::FilterEnvelope] = 0.5f;
    }
    return plexa::writePatch(patch);
}

/// Whether every element that sounds plays samples (recorded from our
/// instrument modules, each of which maps keys to pitches its own way).
bool playsSamplesOnly(const PlexaPatch& patch)
{
    using E = QVPlexaElement;
    return std::all_of(patch.elements.begin(), patch.elements.end(), [](const PlexaPatchRecord& element) {
        return element.values[E::Mute] > 0.5f || kindOf(element) == E::Kind::Effect
               || kindOf(element) == E::Kind::Sample;
    });
}

/// How far (cents) the take's pitch is from `note`: measured once the
/// amplitude envelopes have settled, the median of three windows (a partial
/// passing through a null of the pickup curve leaves one window astray).
double centsOff(const Take& take, int note)
{
    const std::vector<float> x = mono(take);
    const double expected = 440.0 * std::pow(2.0, (note - 69) / 12.0);
    double windows[3];
    for (int w = 0; w < 3; ++w)
        windows[w] = pitchOf(x, int((0.3 + 0.2 * w) * kRate), kRate, expected);
    std::sort(windows, windows + 3);
    return 1200.0 * std::log2(windows[1] / expected);
}

/// Every patch at each of 36, 60 and 84 it plays, at velocities 50 and
/// 100, held 1.5 s, as the plug-in plays it: level, clicks, and at velocity
/// 100 the pitch within 3 cents.
TEST(PlexaFactoryTest, EveryPatchSoundsUnclippedWithoutClicks)
{
    ASSERT_TRUE(player().opened()) << libraryFolder();
    const auto& patches = factoryPatches();
    for (size_t program = 0; program < patches.size(); ++program) {
        const FactoryPatch& patch = patches[program];
        for (int velocity : {50, 100}) {
            for (int note : testNotes(patch)) {
                SCOPED_TRACE(std::string(patch.name) + " note " + std::to_string(note) + " velocity "
                             + std::to_string(velocity));
                const Take take = play(int(program), note, velocity, 1.5, 1.9);
                const std::vector<float> x = mono(take);
                const double peak = peakOf(take);
                const double dB = 20.0 * std::log10(peak + 1e-12);
                if (velocity == 100) {
                    EXPECT_GE(dB, -24.0);
                }
                EXPECT_LE(dB, -3.0);
                // A click is a step the sound itself does not make: the
                // first 2 ms move little faster than the 100 ms after them
                // (a drum's hit is its sharpest moment), the 5 ms after the
                // note-off no faster than the 20 ms before (steps below a
                // thousandth of the peak are no click).
                const double quiet = 1e-3 * peak;
                const double onset = pitched(patch.category) ? 2.5 : 4.0;
                EXPECT_LE(largestStep(x, 0.0, 0.002), onset * largestStep(x, 0.002, 0.1) + quiet) << "click at note on";
                EXPECT_LE(largestStep(x, 1.5, 1.505), 1.5 * largestStep(x, 1.48, 1.5) + quiet) << "click at note off";
                if (pitched(patch.category) && velocity == 100) {
                    EXPECT_NEAR(centsOff(take, note), 0.0, 3.0);
                }
            }
        }
    }
}

/// Every pitched patch plays each of 36, 60 and 84 it plays within 2 cents
/// of the note, at velocities 50 and 100, held still; a sampled one not an
/// octave or more below it either (the pitch measure cannot see that).
///
/// Held still, since what moves a patch's partials by design is no tuning:
/// a sweeping filter delays them less as its cutoff rises and more as it
/// falls (Sweep Pad at note 36 reads 5.6 cents sharp at 0.25 s and 1.6 at
/// 1.4 s; Grand Piano at 36, velocity 50, 18 cents flat at 0.25 s), and an
/// echo over a note that fades fast lays its comb over the partial (FM
/// Piano at 60, velocity 50: 13 cents off).
TEST(PlexaFactoryTest, EveryPitchedPatchPlaysItsNoteWithinTwoCents)
{
    ASSERT_TRUE(player().opened()) << libraryFolder();
    const auto& patches = factoryPatches();
    for (size_t program = 0; program < patches.size(); ++program) {
        const FactoryPatch& patch = patches[program];
        if (!pitched(patch.category))
            continue;
        const PlexaPatch data = patchOf(player().content().readElement(QVPlexaContent::Kind::Patches, 0, int(program)));
        ASSERT_TRUE(player().setPatch(heldStill(data)));
        for (int velocity : {50, 100}) {
            for (int note : testNotes(patch)) {
                SCOPED_TRACE(std::string(patch.name) + " note " + std::to_string(note) + " velocity "
                             + std::to_string(velocity));
                const Take take = player().play(note, velocity, 1.4, 1.4);
                EXPECT_NEAR(centsOff(take, note), 0.0, 2.0);
                if (playsSamplesOnly(data)) {
                    const double hz = 440.0 * std::pow(2.0, (note - 69) / 12.0);
                    EXPECT_LT(octaveBelowDb(mono(take), int(0.3 * kRate), kRate, hz), -20.0) << "sounds octaves low";
                }
            }
        }
    }
}

TEST(PlexaFactoryTest, NoTwoPatchesRenderTheSameAudio)
{
    const auto& patches = factoryPatches();
    std::vector<std::vector<float>> takes;
    for (size_t program = 0; program < patches.size(); ++program) {
        const int note = std::clamp(60, patches[program].lowest, patches[program].highest);
        takes.push_back(mono(play(int(program), note, 100, 0.5, 0.6)));
    }
    for (size_t a = 0; a < takes.size(); ++a) {
        for (size_t b = a + 1; b < takes.size(); ++b) {
            double difference = 0.0, power = 0.0;
            for (size_t i = 0; i < takes[a].size(); ++i) {
                difference += std::pow(double(takes[a][i]) - takes[b][i], 2.0);
                power += double(takes[a][i]) * takes[a][i];
            }
            EXPECT_GT(difference, 0.01 * power) << patches[a].name << " and " << patches[b].name;
        }
    }
}

/// The keys where a patch's zones meet: the lowest and highest key of each
/// zone of the sample tables with velocity layers that its Sample elements
/// play, as the library stores them.
std::vector<int> zoneEdges(const PlexaPatch& patch)
{
    using E = QVPlexaElement;
    std::vector<int> edges;
    for (const PlexaPatchRecord& element : patch.elements) {
        if (element.values[E::Mute] > 0.5f || kindOf(element) != E::Kind::Sample)
            continue;
        const QByteArray table = player().content().readElement(
            QVPlexaContent::Kind::Samples, plexa::scaled(element.values[E::KindBank], 128.9f),
            plexa::scaled(element.values[E::KindData], 128.9f));
        std::vector<int> keys;
        bool layered = false;
        for (int at = 0; at + QVPlexaContent::ZoneRecordSize <= table.size(); at += QVPlexaContent::ZoneRecordSize) {
            const auto* record = reinterpret_cast<const uint8_t*>(table.constData() + at);
            keys.push_back(record[plexa::zone::Ranges + 1]);
            keys.push_back(record[plexa::zone::Ranges + 3]);
            layered = layered || record[plexa::zone::Ranges + 2] < 127;
        }
        if (layered)
            edges.insert(edges.end(), keys.begin(), keys.end());
    }
    return edges;
}

/// The keys a patch's velocities are swept at: each of 36, 60 and 84 it
/// plays and every key of it where its zones meet.
std::vector<int> sweptKeys(const FactoryPatch& patch, const PlexaPatch& data)
{
    std::vector<int> notes = testNotes(patch);
    for (int key : zoneEdges(data)) {
        if (key >= patch.lowest && key <= patch.highest)
            notes.push_back(key);
    }
    std::sort(notes.begin(), notes.end());
    notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
    return notes;
}

/// One test for each factory patch, by its program number: they are many
/// notes, and the shards share them out.
class PlexaFactoryPatchTest : public ::testing::TestWithParam<size_t>
{
};

/// The patch at each of its swept keys, at every velocity from 1 to 127,
/// as heard: a fresh instrument for each note, its effects on, its output
/// through the plug-in's DC blocker; the first half second of each note no
/// more than 2 dB from its neighbours' (a step the patch makes anywhere: a
/// layer, an effect over a layer's colour, an offset its level counted).
/// Swept too on one engine with its effects bypassed (what its voices do
/// before them). As played, velocity 127 sounds 20 to 30 dB over velocity 1
/// (its first tenth of a second).
TEST_P(PlexaFactoryPatchTest, EveryPatchGrowsLouderWithVelocityWithoutAStep)
{
    ASSERT_TRUE(player().opened()) << libraryFolder();
    const size_t program = GetParam();
    const FactoryPatch& patch = factoryPatches()[program];
    const QByteArray stored = player().content().readElement(QVPlexaContent::Kind::Patches, 0, int(program));
    for (int note : sweptKeys(patch, patchOf(stored))) {
        SCOPED_TRACE(std::string(patch.name) + " note " + std::to_string(note));
        ASSERT_TRUE(player().setPatch(stored));
        double before = 0.0;
        for (int velocity = 1; velocity <= 127; ++velocity) {
            const double level = firstHalfSecondDb(player(), note, velocity);
            if (velocity > 1) {
                char step[16];
                std::snprintf(step, sizeof step, "%+.1f dB", level - before);
                EXPECT_LE(std::fabs(level - before), 2.0)
                    << "as heard, from velocity " << velocity - 1 << " to " << velocity << ": " << step;
            }
            before = level;
        }
        ASSERT_TRUE(player().setPatch(withoutEffects(stored)));
        const PatchPlayer::Sweep sweep = player().sweep(note, 0.5);
        for (int velocity = 2; velocity <= 127; ++velocity) {
            EXPECT_LE(std::fabs(sweep.levelDb[size_t(velocity)] - sweep.levelDb[size_t(velocity - 1)]), 2.0)
                << "without effects, from velocity " << velocity - 1 << " to " << velocity;
        }
    }
    ASSERT_TRUE(player().setPatch(stored));
    for (int note : testNotes(patch)) {
        SCOPED_TRACE(std::string(patch.name) + " note " + std::to_string(note));
        const double soft = levelDb(mono(player().play(note, 1, 0.1, 0.1)), 0.0, 0.1);
        const double hard = levelDb(mono(player().play(note, 127, 0.1, 0.1)), 0.0, 0.1);
        EXPECT_GE(hard - soft, 20.0) << "from velocity 1 to 127, as played";
        EXPECT_LE(hard - soft, 30.0) << "from velocity 1 to 127, as played";
    }
}

INSTANTIATE_TEST_SUITE_P(EachPatch, PlexaFactoryPatchTest, ::testing::Range<size_t>(0, factoryPatches().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name = factoryPatches()[info.param].name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

/// The player the library is levelled and measured with plays a patch as
/// the program's plug-in does: a note from a fresh DSP object over the
/// library, its output stage and all, is the player's take to the last
/// bit (the grand piano's soft layer through its reverb, the electric
/// piano through its ensemble).
TEST(PlexaFactoryTest, ThePlayerPlaysAPatchAsTheProgramsPlugInDoes)
{
    ASSERT_TRUE(player().opened()) << libraryFolder();
    struct Case
    {
        const char* patch;
        int note;
        int velocity;
    };
    for (const Case& c : {Case{"Grand Piano", 84, 50}, Case{"Electric Piano", 40, 100}}) {
        SCOPED_TRACE(c.patch);
        constexpr int kBlock = 256;
        qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
        qel::refptr<StateMap> map(new StateMap(factory.get()));
        StateNode client(nullptr, "Client", map.get(), false);
        StateNode instrument(&client, "Heard", map.get(), true);
        qvStreamInfo stream;
        stream.setSampleRate(48000.0f);
        stream.setBlockSize(kBlock);
        qel::refptr<PlexaDSP> dsp(new PlexaDSP(&instrument, "DSP", map.get(), "Plexa", &stream));
        dsp->setContent(QString::fromStdString(libraryFolder()));
        dsp->setPatch(QString::fromUtf8(c.patch));
        ASSERT_TRUE(dsp->prepare(&stream));
        const int frames = int(0.5 * kRate);
        Take heard;
        heard.left.assign(size_t(frames), 0.0f);
        heard.right.assign(size_t(frames), 0.0f);
        // The program's passes until the patch's samples are in: the main
        // thread's idle, the audio thread's blocks.
        for (int pass = 0; pass < 1000 && !dsp->isReady(); ++pass) {
            dsp->idle();
            float* out[2] = {heard.left.data(), heard.right.data()};
            dsp->process(0, nullptr, 2, out, kBlock, nullptr, 0);
        }
        ASSERT_TRUE(dsp->isReady());
        const uint8_t on[3] = {0x90, uint8_t(c.note), uint8_t(c.velocity)};
        dsp->midi(on);
        for (int done = 0; done < frames; done += kBlock) {
            float* out[2] = {heard.left.data() + done, heard.right.data() + done};
            dsp->process(0, nullptr, 2, out, std::min(kBlock, frames - done), nullptr, 0);
        }
        const Take take = play(programOf(c.patch), c.note, c.velocity, 0.5, 0.5);
        ASSERT_EQ(take.left.size(), heard.left.size());
        size_t differ = 0;
        for (size_t i = 0; i < take.left.size(); ++i)
            differ += take.left[i] != heard.left[i] || take.right[i] != heard.right[i];
        EXPECT_EQ(differ, 0u) << "frames the player plays otherwise than the plug-in, of " << take.left.size();
        EXPECT_GT(peakOf(heard), 1e-3) << "the note sounds";
    }
}

/// Every multi-sample of the library (the kits' drums aside) holds only its
/// sound: over no stretch of whole periods of its root (at least 20 ms) is
/// its mean above -50 dB of full scale (each sample is written to its own
/// peak). The string model plays a pulse that runs round above zero, which
/// nobody hears but every level and peak taken of the recording counts: a
/// soft C6 of the grand piano was mostly that offset, and the note sounded
/// 8 dB quieter than the next velocity's, whose level was set beside it.
TEST(PlexaFactoryTest, NoMultiSampleHoldsAnOffsetBesideItsSound)
{
    ASSERT_TRUE(player().opened()) << libraryFolder();
    const qvPlexaFileFactory files;
    int checked = 0;
    for (int number : {PianoBank, ElectricPianoBank, FmKeysBank, HarpBank, AcidBassBank, PickedBassBank}) {
        const PlexaBank* bank = player().content().bank(QVPlexaContent::Kind::Samples, number);
        ASSERT_NE(bank, nullptr) << "sample bank " << number;
        const QByteArray table = player().content().readElement(QVPlexaContent::Kind::Samples, number, 0);
        for (int at = 0; at + QVPlexaContent::ZoneRecordSize <= table.size(); at += QVPlexaContent::ZoneRecordSize) {
            const auto* record = reinterpret_cast<const uint8_t*>(table.constData() + at);
            const int root = int(qel::le::load<uint32_t>(record + plexa::zone::Flags) & 0x7F);
            const int sample = int(qel::le::load<uint32_t>(record + plexa::zone::UserSample));
            const QByteArray block = bank->readElement(PlexaBank::UserSampleId | uint32_t(sample), files);
            const QVPlexaData data{reinterpret_cast<const uint8_t*>(block.constData()), int32_t(block.size())};
            plexa::SampleInfo info;
            ASSERT_TRUE(plexa::readSampleInfo(data, info)) << bank->name() << " sample " << sample;
            ASSERT_EQ(info.format, plexa::SampleFormat::Pcm16);
            SCOPED_TRACE(bank->name() + " root " + std::to_string(root) + " sample " + std::to_string(sample));
            const double period = info.rate / (440.0 * std::pow(2.0, (root - 69) / 12.0));
            const int window = int(std::lround(std::ceil(0.1 * info.rate / period) * period));
            double worst = 0.0;
            for (int from = info.rate / 10; from + window <= info.frames; from += window) {
                double sum = 0.0;
                for (int i = from; i < from + window; ++i)
                    sum += qel::le::load<int16_t>(data.bytes + info.dataOffset + 2 * i) / 32768.0;
                worst = std::max(worst, std::fabs(sum / window));
            }
            EXPECT_LT(20.0 * std::log10(worst + 1e-12), -50.0) << "its largest mean, dBFS";
            ++checked;
        }
    }
    EXPECT_GE(checked, 60) << "every zone";
}

/// The sounding elements of a patch (neither effects nor muted).
std::vector<const PlexaPatchRecord*> soundingElements(const PlexaPatch& patch)
{
    std::vector<const PlexaPatchRecord*> elements;
    for (const PlexaPatchRecord& element : patch.elements) {
        if (element.values[QVPlexaElement::Mute] < 0.5f && kindOf(element) != QVPlexaElement::Kind::Effect)
            elements.push_back(&element);
    }
    return elements;
}

/// Every patch at each of 36, 60 and 84 it plays, held 4 s at velocity 100
/// with its movement held still (no echo or reverb to hide a cut): while
/// the key is down the sound never falls by more than 25 dB within 40 ms
/// from within 40 dB of its peak (a recording running out); it decays as
/// its envelope says or sustains.
TEST(PlexaFactoryTest, EveryNoteHeldFourSecondsSoundsOnWithoutACut)
{
    ASSERT_TRUE(player().opened()) << libraryFolder();
    const auto& patches = factoryPatches();
    for (size_t program = 0; program < patches.size(); ++program) {
        const FactoryPatch& patch = patches[program];
        const PlexaPatch data = patchOf(player().content().readElement(QVPlexaContent::Kind::Patches, 0, int(program)));
        ASSERT_TRUE(player().setPatch(heldStill(data)));
        for (int note : testNotes(patch)) {
            SCOPED_TRACE(std::string(patch.name) + " note " + std::to_string(note));
            const std::vector<double> levels = levelsOf(mono(player().play(note, 100, 4.0, 4.0)));
            const double peak = *std::max_element(levels.begin(), levels.end());
            for (size_t i = 4; i < levels.size(); ++i) {
                if (levels[i - 4] > peak - 40.0) {
                    EXPECT_LT(levels[i - 4] - levels[i], 25.0) << "cut at " << double(i) * 0.01 << " s";
                }
            }
        }
    }
}

/// Every struck patch (no element sustains), its middle test note held for
/// its envelope's decay with its movement held still: it falls 40 dB below
/// its peak no sooner than half way through the decay (a recording that
/// dies by itself sounds like a pluck, however long the envelope).
TEST(PlexaFactoryTest, AStruckNoteHeldRingsForItsEnvelopesDecay)
{
    ASSERT_TRUE(player().opened()) << libraryFolder();
    const auto& patches = factoryPatches();
    int struck = 0;
    for (size_t program = 0; program < patches.size(); ++program) {
        const FactoryPatch& patch = patches[program];
        const PlexaPatch data = patchOf(player().content().readElement(QVPlexaContent::Kind::Patches, 0, int(program)));
        double decay = 0.0;
        bool sustains = false;
        for (const PlexaPatchRecord* element : soundingElements(data)) {
            sustains = sustains || element->values[QVPlexaElement::Sustain] > 0.01f;
            decay = std::max(decay, double(plexa::timeCurve(element->values[QVPlexaElement::Decay])));
        }
        if (sustains)
            continue;
        ++struck;
        const std::vector<int> notes = testNotes(patch);
        const int note = notes[notes.size() / 2];
        SCOPED_TRACE(std::string(patch.name) + " note " + std::to_string(note) + ", decay "
                     + std::to_string(decay) + " s");
        ASSERT_TRUE(player().setPatch(heldStill(data)));
        const std::vector<double> levels = levelsOf(mono(player().play(note, 100, decay + 0.2, decay + 0.2)));
        const size_t loudest = size_t(std::max_element(levels.begin(), levels.end()) - levels.begin());
        size_t down = loudest;
        while (down < levels.size() && levels[down] > levels[loudest] - 40.0)
            ++down;
        EXPECT_GE(double(down) * 0.01, 0.5 * decay) << "40 dB down";
    }
    EXPECT_GE(struck, 8) << "the keys, plucks and bells";
}

/// Every patch takes an eight-note chord at velocity 127 around each of
/// 36, 60 and 84 it plays (as the generator voices it) without its output
/// reaching full scale: as it is, and with each knob it names at either
/// end that may raise its peak (the others where it leaves them).
TEST(PlexaFactoryTest, EveryPatchTakesAnEightNoteChordAtFullVelocityBelowFullScale)
{
    ASSERT_TRUE(player().opened()) << libraryFolder();
    const auto& patches = factoryPatches();
    for (size_t program = 0; program < patches.size(); ++program) {
        const FactoryPatch& patch = patches[program];
        const QByteArray stored = player().content().readElement(QVPlexaContent::Kind::Patches, 0, int(program));
        const PlexaPatch data = patchOf(stored);
        const auto knobs = namedKnobs(data);
        for (int note : testNotes(patch)) {
            const std::vector<int> chord = eightNoteChord(patch, note);
            SCOPED_TRACE(std::string(patch.name) + " chord from " + std::to_string(chord.front()) + " to "
                         + std::to_string(chord.back()));
            ASSERT_EQ(chord.size(), 8u);
            ASSERT_TRUE(player().setPatch(stored));
            EXPECT_LT(peakOf(player().play(chord, 127, 1.2, 1.3)), 1.0);
            for (const auto& [knob, name] : knobs) {
                for (float end : levelRaisingEnds(data, knob)) {
                    ASSERT_TRUE(player().setPatch(stored));
                    player().turnKnob(knob, end);
                    EXPECT_LT(peakOf(player().play(chord, 127, 1.0, 1.0)), 1.0)
                        << "knob " << knob << " \"" << name << "\" at " << end;
                }
            }
        }
    }
}

/// What a knob's name promises, as it is heard.
enum class KnobMeasure { None, Brightness, Resonance, Attack, Decay, Release, Tail, Width };

KnobMeasure measureOf(const std::string& name)
{
    static const std::map<std::string, KnobMeasure> kMeasures = {
        {"Brightness", KnobMeasure::Brightness}, {"Cutoff", KnobMeasure::Brightness},
        {"Tone", KnobMeasure::Brightness},       {"Drive", KnobMeasure::Brightness},
        {"Resonance", KnobMeasure::Resonance},   {"Attack", KnobMeasure::Attack},
        {"Decay", KnobMeasure::Decay},           {"Release", KnobMeasure::Release},
        {"Reverb", KnobMeasure::Tail},           {"Echo", KnobMeasure::Tail},
        {"Chorus", KnobMeasure::Width},
    };
    const auto found = kMeasures.find(name);
    return found == kMeasures.end() ? KnobMeasure::None : found->second;
}

/// The key a patch's knob is heard on: middle C where it plays it; on a
/// kit a drum that has what the knob works on (a hat's or a shaker's
/// highs, a cymbal's or a triangle's ring).
int knobNote(const FactoryPatch& patch, KnobMeasure measure)
{
    if (pitched(patch.category))
        return std::clamp(60, patch.lowest, patch.highest);
    const bool kit = patch.lowest <= 42;
    switch (measure) {
    case KnobMeasure::Brightness:
        return kit ? 42 : 70;
    default:
        return kit ? 49 : 81;
    }
}

/// How the knob is heard: the note held `hold` seconds of a take `seconds`
/// long.
struct KnobTake
{
    double hold;
    double seconds;
};

KnobTake takeFor(KnobMeasure measure)
{
    switch (measure) {
    case KnobMeasure::Attack:
    case KnobMeasure::Decay:
        return {1.5, 1.5};
    case KnobMeasure::Release:
        return {0.3, 0.8};
    case KnobMeasure::Tail:
        return {0.2, 3.0};
    case KnobMeasure::Width:
        return {1.0, 1.0};
    default:
        return {0.5, 0.5};
    }
}

/// The level (dB) of each partial 1..16 of `note` (below half the rate)
/// in its spectrum at 0.1 s, from the fundamental's.
std::vector<double> partialsOf(const std::vector<float>& x, int note)
{
    const std::vector<double> p = spectrum(x, 0.1);
    const double f0 = 440.0 * std::pow(2.0, (note - 69) / 12.0);
    std::vector<double> levels;
    for (int h = 1; h <= 16 && h * f0 < 0.45 * kRate; ++h) {
        const long k = std::lround(h * f0 / binHz());
        double strongest = 0.0;
        for (long j = k - 2; j <= k + 2; ++j)
            strongest = std::max(strongest, p[size_t(j)]);
        levels.push_back(10.0 * std::log10(strongest + 1e-30));
    }
    for (size_t h = levels.size(); h-- > 0;)
        levels[h] -= levels[0];
    return levels;
}

/// The time (s) x takes to reach nine tenths of its loudest 10 ms.
double timeToPeak(const std::vector<float>& x)
{
    const std::vector<double> levels = levelsOf(x);
    const double loudest = *std::max_element(levels.begin(), levels.end());
    return double(std::find_if(levels.begin(), levels.end(), [&](double level) { return level > loudest - 0.9; })
                  - levels.begin())
           * 0.01;
}

/// One minus the correlation of a take's sides from 0.1 s on.
double width(const Take& t)
{
    double lr = 0.0, ll = 0.0, rr = 0.0;
    for (size_t i = size_t(0.1 * kRate); i < t.left.size(); ++i) {
        lr += double(t.left[i]) * t.right[i];
        ll += double(t.left[i]) * t.left[i];
        rr += double(t.right[i]) * t.right[i];
    }
    return 1.0 - lr / std::sqrt(ll * rr + 1e-30);
}

/// How much more of what its name says the knob's top gives than its
/// bottom, and how much more is heard: a brightness, a cutoff or a drive a
/// spectral centroid 15 % higher (the ratio), a resonance one partial 3
/// dB louder beside the fundamental, an attack a peak a tenth of a second
/// later, a decay or a release a note 6 dB louder a second into it or 0.1
/// to 0.4 s after its note-off, a reverb or an echo a tail 6 dB louder
/// once the bottom's has fallen 40 dB below its peak or sides 0.05 of a
/// correlation further apart (a note that dies as fast as the reverb does
/// is only wider for it), a chorus such sides. The reverb's two as one:
/// the larger of the tail over 6 dB and the width over 0.05.
std::pair<double, double> knobChange(KnobMeasure measure, int note, const Take& bottom, const Take& top)
{
    const std::vector<float> low = mono(bottom), high = mono(top);
    switch (measure) {
    case KnobMeasure::Brightness:
        return {centroid(spectrum(high, 0.02)) / centroid(spectrum(low, 0.02)), 1.15};
    case KnobMeasure::Resonance: {
        const std::vector<double> a = partialsOf(low, note), b = partialsOf(high, note);
        double most = -1e9;
        for (size_t h = 1; h < std::min(a.size(), b.size()); ++h)
            most = std::max(most, b[h] - a[h]);
        return {most, 3.0};
    }
    case KnobMeasure::Attack:
        return {timeToPeak(high) - timeToPeak(low), 0.1};
    case KnobMeasure::Decay: {
        const auto held = [](const std::vector<float>& x) {
            const std::vector<double> levels = levelsOf(x);
            return levelDb(x, 1.0, 1.5) - *std::max_element(levels.begin(), levels.end());
        };
        return {held(high) - held(low), 6.0};
    }
    case KnobMeasure::Release: {
        const auto after = [](const std::vector<float>& x) { return levelDb(x, 0.4, 0.7) - levelDb(x, 0.25, 0.3); };
        return {after(high) - after(low), 6.0};
    }
    case KnobMeasure::Tail: {
        const std::vector<double> levels = levelsOf(low);
        const double peak = *std::max_element(levels.begin(), levels.end());
        size_t quiet = size_t(takeFor(measure).hold / 0.01);
        while (quiet + 50 < levels.size() && levels[quiet] > peak - 40.0)
            ++quiet;
        const double from = double(quiet) * 0.01;
        const double tail = levelDb(high, from, from + 0.5) - levelDb(low, from, from + 0.5);
        return {std::max(tail / 6.0, (width(top) - width(bottom)) / 0.05), 1.0};
    }
    case KnobMeasure::Width:
        return {width(top) - width(bottom), 0.05};
    case KnobMeasure::None:
        break;
    }
    return {0.0, 1.0};
}

/// Every knob a factory patch names changes its sound as its name says
/// (knobChange): the patch played with the knob at its bottom and at its
/// top, its other knobs where it leaves them, on a note that has what the
/// knob works on. A name with no such measure is a knob nobody can trust.
/// Every patch names at least three knobs, a kit two.
TEST(PlexaFactoryTest, EveryNamedKnobChangesTheSoundAsItsNameSays)
{
    ASSERT_TRUE(player().opened()) << libraryFolder();
    const auto& patches = factoryPatches();
    for (size_t program = 0; program < patches.size(); ++program) {
        const FactoryPatch& patch = patches[program];
        const QByteArray stored = player().content().readElement(QVPlexaContent::Kind::Patches, 0, int(program));
        const auto knobs = namedKnobs(patchOf(stored));
        EXPECT_GE(knobs.size(), pitched(patch.category) ? 3u : 2u) << patch.name;
        for (const auto& [knob, name] : knobs) {
            const KnobMeasure measure = measureOf(name);
            const int note = knobNote(patch, measure);
            SCOPED_TRACE(std::string(patch.name) + " knob " + std::to_string(knob) + " \"" + name + "\" on note "
                         + std::to_string(note));
            EXPECT_LE(name.size(), 10u) << "a short name";
            ASSERT_NE(measure, KnobMeasure::None) << "a name that says what it does";
            Take ends[2];
            for (int end : {0, 1}) {
                ASSERT_TRUE(player().setPatch(stored));
                player().turnKnob(knob, float(end));
                ends[end] = player().play(note, 100, takeFor(measure).hold, takeFor(measure).seconds);
            }
            const auto [change, heard] = knobChange(measure, note, ends[0], ends[1]);
            EXPECT_GT(change, heard) << "from the knob's bottom to its top";
        }
    }
}

TEST(PlexaFactoryTest, KeysDecayWhileHeldDarkenOverTheFirstSecondAndBrightenWithVelocity)
{
    const auto& patches = factoryPatches();
    for (size_t program = 0; program < patches.size(); ++program) {
        const Category c = patches[program].category;
        if (c != Category::AcousticKeys && c != Category::ElectricKeys)
            continue;
        SCOPED_TRACE(patches[program].name);
        const std::vector<float> x = mono(play(int(program), 60, 100, 2.2, 2.2));
        EXPECT_GT(rms(x, 0.05, 0.3), 2.0 * rms(x, 1.7, 2.2)) << "decays while held";
        EXPECT_GT(centroid(spectrum(x, 0.02)), 1.1 * centroid(spectrum(x, 0.85))) << "darkens";
        const double soft = centroid(spectrum(mono(play(int(program), 60, 40, 0.3, 0.3)), 0.01));
        const double hard = centroid(spectrum(mono(play(int(program), 60, 127, 0.3, 0.3)), 0.01));
        EXPECT_GT(hard, 1.1 * soft) << "brighter at 127 than at 40";
    }
}

TEST(PlexaFactoryTest, BassesHoldTheirEnergyLowPadsSwellWideOrgansSustainLevel)
{
    const auto& patches = factoryPatches();
    for (size_t program = 0; program < patches.size(); ++program) {
        const FactoryPatch& p = patches[program];
        SCOPED_TRACE(p.name);
        switch (p.category) {
        case Category::Bass:
            EXPECT_GT(share(spectrum(mono(play(int(program), 36, 100, 0.5, 0.5)), 0.05), 0.0, 250.0), 0.5);
            break;
        case Category::Pad: {
            const Take t = play(int(program), 60, 100, 1.6, 1.6);
            const std::vector<float> x = mono(t);
            double loudest = 0.0;
            for (double at = 0.0; at < 1.5; at += 0.01)
                loudest = std::max(loudest, rms(x, at, at + 0.01));
            double reached = 0.0;
            while (reached < 1.5 && rms(x, reached, reached + 0.01) < 0.9 * loudest)
                reached += 0.01;
            EXPECT_GT(reached, 0.15) << "attack";
            double lr = 0.0, ll = 0.0, rr = 0.0;
            for (size_t i = size_t(0.5 * kRate); i < size_t(1.5 * kRate); ++i) {
                lr += double(t.left[i]) * t.right[i];
                ll += double(t.left[i]) * t.left[i];
                rr += double(t.right[i]) * t.right[i];
            }
            EXPECT_LT(lr / std::sqrt(ll * rr), 0.9) << "stereo";
            break;
        }
        case Category::Organ: {
            const std::vector<float> x = mono(play(int(program), 60, 100, 2.6, 2.6));
            std::vector<double> levels;
            for (double at = 0.5; at < 2.5; at += 0.1)
                levels.push_back(20.0 * std::log10(rms(x, at, at + 0.1)));
            const double mean = std::accumulate(levels.begin(), levels.end(), 0.0) / double(levels.size());
            for (double level : levels)
                EXPECT_NEAR(level, mean, 1.0);
            break;
        }
        default:
            break;
        }
    }
}

/// Zero crossings per second of x over [from, to).
double crossingRate(const std::vector<float>& x, double from, double to)
{
    int n = 0;
    for (size_t i = size_t(from * kRate) + 1; i < size_t(to * kRate); ++i)
        n += (x[i - 1] < 0.0f) != (x[i] < 0.0f);
    return 0.5 * n / (to - from);
}

TEST(PlexaFactoryTest, TheKitsKickSweepsDownTheSnareHasItsNoiseBandTheHatIsHighAndShort)
{
    for (const char* kit : {"Standard Kit", "Room Kit", "Dance Kit"}) {
        SCOPED_TRACE(kit);
        const int program = programOf(kit);
        ASSERT_GE(program, 0);
        const std::vector<float> kick = mono(play(program, 36, 100, 0.5, 0.5));
        EXPECT_GT(crossingRate(kick, 0.0, 0.02), 1.3 * crossingRate(kick, 0.06, 0.12)) << "sweeps down";
        EXPECT_GT(share(spectrum(kick, 0.0), 0.0, 150.0), 0.5);
        const std::vector<float> snare = mono(play(program, 38, 100, 0.5, 0.5));
        EXPECT_GT(share(spectrum(snare, 0.0), 1000.0, 5000.0), 0.4);
        const std::vector<float> hat = mono(play(program, 42, 100, 0.5, 0.5));
        EXPECT_GT(share(spectrum(hat, 0.0), 5000.0, 24000.0), 0.5);
        double hatPeak = 0.0;
        for (float v : hat)
            hatPeak = std::max(hatPeak, double(std::fabs(v)));
        EXPECT_LT(largestStep(hat, 0.15, 0.5) + rms(hat, 0.15, 0.5), hatPeak * 1e-3) << "ends within 150 ms";
    }
}

/// The time (s) in which x falls 20 dB below its loudest 10 ms.
double twentyDbDown(const std::vector<float>& x)
{
    const std::vector<double> levels = levelsOf(x);
    const size_t loudest = size_t(std::max_element(levels.begin(), levels.end()) - levels.begin());
    size_t down = loudest;
    while (down < levels.size() && levels[down] > levels[loudest] - 20.0)
        ++down;
    return double(down) * 0.01;
}

TEST(PlexaFactoryTest, EachKitSoundsLikeItsName)
{
    const int standard = programOf("Standard Kit"), dance = programOf("Dance Kit"),
              latin = programOf("Latin Percussion");
    ASSERT_GE(std::min({standard, dance, latin}), 0);
    const auto hit = [](int program, int key) { return mono(play(program, key, 100, 1.0, 1.0)); };

    // The dance kit's kick is a boom that rings longer than the standard
    // one's; its closed hat is a tick.
    const std::vector<float> danceKick = hit(dance, 36);
    EXPECT_GT(twentyDbDown(danceKick), 1.5 * twentyDbDown(hit(standard, 36)));
    EXPECT_GT(share(spectrum(danceKick, 0.05), 0.0, 100.0), 0.9);
    EXPECT_LT(twentyDbDown(hit(dance, 42)), 0.06) << "closed hat";

    // The Latin kit's hand drums (bongos and congas, 60 to 64) sound their
    // heads' pitch between 150 and 600 Hz, the muted conga dies first, the
    // low conga rings longest; its shakers (cabasa, maracas) are noise
    // above 4 kHz.
    double rings[5];
    for (int key = 60; key <= 64; ++key) {
        const std::vector<float> drum = hit(latin, key);
        const std::vector<double> p = spectrum(drum, 0.005);
        const size_t strongest = size_t(std::max_element(p.begin() + 1, p.end()) - p.begin());
        EXPECT_GT(double(strongest) * binHz(), 150.0) << key;
        EXPECT_LT(double(strongest) * binHz(), 600.0) << key;
        rings[key - 60] = twentyDbDown(drum);
    }
    EXPECT_EQ(std::min_element(rings, rings + 5) - rings, 2) << "the muted conga";
    EXPECT_EQ(std::max_element(rings, rings + 5) - rings, 4) << "the low conga";
    for (int key : {69, 70})
        EXPECT_GT(share(spectrum(hit(latin, key), 0.0), 4000.0, 24000.0), 0.7) << key;
}

/// The kits with samples of their own, over the keys they share: the same
/// key struck at velocity 100 on two kits makes two sounds (their
/// correlation, the median over the keys, below 0.3). A kit that shared
/// another's drums would correlate near 1.
TEST(PlexaFactoryTest, NoTwoKitsSoundAlike)
{
    const char* const kits[] = {"Standard Kit", "Dance Kit", "Latin Percussion"};
    for (size_t a = 0; a < 3; ++a) {
        for (size_t b = a + 1; b < 3; ++b) {
            SCOPED_TRACE(std::string(kits[a]) + " and " + kits[b]);
            const int first = programOf(kits[a]), second = programOf(kits[b]);
            ASSERT_GE(std::min(first, second), 0);
            const FactoryPatch& p = factoryPatches()[size_t(first)];
            const FactoryPatch& q = factoryPatches()[size_t(second)];
            std::vector<double> correlations;
            for (int key = std::max(p.lowest, q.lowest); key <= std::min(p.highest, q.highest); ++key) {
                const std::vector<float> x = mono(play(first, key, 100, 0.3, 0.3));
                const std::vector<float> y = mono(play(second, key, 100, 0.3, 0.3));
                double xy = 0.0, xx = 0.0, yy = 0.0;
                for (size_t i = 0; i < x.size(); ++i) {
                    xy += double(x[i]) * y[i];
                    xx += double(x[i]) * x[i];
                    yy += double(y[i]) * y[i];
                }
                correlations.push_back(std::fabs(xy) / std::sqrt(xx * yy + 1e-30));
            }
            ASSERT_GE(correlations.size(), 20u);
            std::nth_element(correlations.begin(), correlations.begin() + long(correlations.size() / 2),
                             correlations.end());
            EXPECT_LT(correlations[correlations.size() / 2], 0.3);
        }
    }
}

// Every patch's voices and effects render what they rendered when
// golden/patch-renders.txt was written: a note in the middle of its keys at
// velocity 100 and one near its top at 40, held 0.15 s of a 0.3 s take. A
// change meant to move no sound is proven by the file; one meant to move
// some writes it afresh (see TestSupport/GoldenRenders.h).
TEST(PlexaFactoryTest, EveryPatchRendersAsItsGoldenReference)
{
    ASSERT_TRUE(player().opened()) << libraryFolder();
    using varnel::test::GoldenRenders;
    using varnel::test::RenderHash;
    GoldenRenders golden(PLEXA_PATCH_GOLDEN_RENDERS);
    const auto hashOf = [](const Take& take) {
        RenderHash hash;
        hash.add(take.left.data(), take.left.size() * sizeof(float));
        hash.add(take.right.data(), take.right.size() * sizeof(float));
        return hash.value();
    };
    const auto& patches = factoryPatches();
    for (size_t program = 0; program < patches.size(); ++program) {
        const FactoryPatch& patch = patches[program];
        std::string name = patch.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        const int middle = (patch.lowest + patch.highest) / 2;
        const int high = std::max(middle, patch.highest - 5);
        golden.check(name + "/Middle", [&] { return hashOf(play(int(program), middle, 100, 0.15, 0.3)); });
        golden.check(name + "/High", [&] { return hashOf(play(int(program), high, 40, 0.15, 0.3)); });
    }
    golden.finish("Hashes of every factory patch played at two notes.");
}

TEST(PlexaFactoryTest, TheGeneratorRefusesABankItCannotReadBack)
{
    varnel::test::TempDir dir;
    BankContent good;
    good.entries.emplace_back("Fine", QByteArray(300, 'p'));
    QString why;
    EXPECT_TRUE(writeCheckedBank(dir.filePath("000 Good.bank"), good, why)) << why.toStdString();
    // An entry of two bytes cannot be stored in a bank file: its size names
    // a loose element file there.
    BankContent bad = good;
    bad.entries.emplace_back("Tiny", QByteArray(2, 'x'));
    EXPECT_FALSE(writeCheckedBank(dir.filePath("001 Bad.bank"), bad, why));
    EXPECT_TRUE(why.contains("001 Bad.bank")) << why.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("001 Bad.bank")));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"000 Good.bank"}) << "nothing half written";
}

// A bank lands below the content root it is given, whatever that root and
// the bank's name hold (markers of a format too), and is written there.
TEST(PlexaFactoryTest, ABankLandsBelowItsRootTakenAsItIs)
{
    varnel::test::TempDir dir;
    const struct
    {
        const char* root;
        const char* name;
    } rows[] = {{"%1", "Factory"}, {"%2", "Tonewheels"}, {"%L1", "%1"}, {"a%1b%2c%3", "%2 %1"}};
    BankContent bank;
    bank.entries.emplace_back("Fine", QByteArray(300, 'p'));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.root);
        const QString root = dir.filePath(QString::fromUtf8(row.root));
        const QString path = bankPath(root, "Patches/", 7, row.name);
        EXPECT_EQ(path.toStdString(), (root + "/Plexa/Factory/Patches/007 " + row.name + ".bank").toStdString());
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QString why;
        EXPECT_TRUE(writeCheckedBank(path, bank, why)) << why.toStdString();
        EXPECT_TRUE(QFileInfo(path).isFile());
    }
}

TEST(PlexaFactoryTest, APatchWhoseSamplesAreMissingPlaysItsOtherElementsAndNamesThem)
{
    // A piano of samples with a saw under it, in a content that has the
    // patch but none of the samples.
    PatchMaker maker("Layered");
    maker.addSamples(PianoBank, 0, "Strings").envelope(0.0f, 5.0f, 0.0f, 0.3f);
    maker.addAnalog("Saw", "Saw").envelope(0.005f, 1.0f, 1.0f, 0.1f);
    varnel::test::TempDir dir;
    BankContent patches;
    patches.entries.emplace_back("Layered", maker.block());
    QString why;
    ASSERT_TRUE(writeCheckedBank(dir.filePath("Content/Patches/000 Factory.bank"), patches, why));

    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    StateNode client(nullptr, "Client", map.get(), false);
    StateNode instrument(&client, "Layered", map.get(), true);
    qvStreamInfo stream;
    stream.setSampleRate(48000.0f);
    stream.setBlockSize(512);
    qel::refptr<PlexaDSP> dsp(new PlexaDSP(&instrument, "DSP", map.get(), "Plexa", &stream));
    dsp->setContent(dir.filePath("Content/"));
    dsp->setPatch("Layered");
    ASSERT_TRUE(dsp->prepare(&stream));
    std::vector<float> left(512), right(512);
    float* out[2] = {left.data(), right.data()};
    for (int i = 0; i < 20; ++i) {
        dsp->idle();
        dsp->engine().render(out, 0, 0.0, 0);
    }
    EXPECT_EQ(dsp->missingContent(), QStringList{"Samples/010.0"});
    const uint8_t on[3] = {0x90, 60, 100};
    dsp->midi(on);
    double energy = 0.0;
    for (int block = 0; block < 20; ++block) {
        unsigned flags = 0;
        dsp->process(0, nullptr, 2, out, 512, &flags, 0);
        for (float v : left)
            energy += double(v) * v;
    }
    EXPECT_GT(energy, 1.0) << "the saw plays";
}

} // namespace

