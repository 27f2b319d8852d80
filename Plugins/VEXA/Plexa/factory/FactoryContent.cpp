#include "FactoryContent.h"

#include "FactoryPatchMaker.h"
#include "FactoryPlayer.h"
#include "FactorySamples.h"

#include "PlexaBank.h"
#include "PlexaBankWriter.h"
#include "PlexaFile.h"
#include "PlexaGlobalState.h"
#include "PlexaPatch.h"
#include "PlexaValues.h"
#include "QVPlexaElement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace plexafactory {

namespace {

/// The loudest peak a patch reaches at velocity 100 over its test notes, as
/// the plug-in plays it: -9 dBFS, with room above for harder playing...
constexpr double kTargetPeak = 0.355;
/// ...unless an eight-note chord at velocity 127 would then peak above
/// -2 dBFS (a patch whose notes sum in phase)...
constexpr double kChordPeak = 0.79;
/// ...or at full scale with one of its knobs at an end (a cutoff opened, a
/// resonance or a drive turned up, an effect all wet or all dry): -0.25
/// dBFS, on the chords and takes the library is checked with.
constexpr double kKnobChordPeak = 0.97;

/// The notes a patch's level is set by: those of 36, 60 and 84 it plays, or
/// its lowest key.
std::vector<int> levelNotes(const FactoryPatch& patch)
{
    std::vector<int> notes;
    for (int note : {36, 60, 84}) {
        if (note >= patch.lowest && note <= patch.highest)
            notes.push_back(note);
    }
    if (notes.empty())
        notes.push_back(patch.lowest);
    return notes;
}

bool writeFile(const QString& path, const QByteArray& bytes, QString& why)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size()) {
        why = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

QByteArray instrumentFile(const char* name)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<instrument name=\"%1\">\n"
                          "  <dsp type=\"Plexa\">\n"
                          "    <content path=\"vfs:/%2\"/>\n"
                          "    <patch name=\"%1\"/>\n"
                          "  </dsp>\n"
                          "</instrument>\n")
        .arg(QString::fromUtf8(name), QString::fromUtf8(kContentFolder))
        .toUtf8();
}

double peakOf(const Take& take)
{
    double peak = 0.0;
    for (size_t i = 0; i < take.left.size(); ++i)
        peak = std::max({peak, double(std::fabs(take.left[i])), double(std::fabs(take.right[i]))});
    return peak;
}

/// Sets the patch's level (global Level, a gain of 2x²) so that its
/// loudest test note peaks at the target, or lower where a chord needs it.
bool levelled(const FactoryPatch& recipe, QByteArray& block, PatchPlayer& player, QString& why)
{
    PlexaPatch patch;
    std::string reason;
    if (!plexa::readPatch(block, patch, reason) || !player.setPatch(block)) {
        why = QStringLiteral("%1 does not load: %2").arg(recipe.name, QString::fromStdString(reason));
        return false;
    }
    double loudest = 0.0;
    double chord = 0.0;
    for (int note : levelNotes(recipe)) {
        loudest = std::max(loudest, peakOf(player.play(note, 100, 1.2, 1.3)));
        chord = std::max(chord, peakOf(player.play(eightNoteChord(recipe, note), 127, 1.0, 1.0)));
    }
    if (!(loudest > 1e-4)) {
        why = QStringLiteral("%1 is silent").arg(recipe.name);
        return false;
    }
    // The chords again with each knob at its two ends (a knob that peaks
    // higher on one chord may not on another).
    double knobChord = 0.0;
    for (int knob = 1; knob <= 6; ++knob) {
        if (!patch.knobNames[knob - 1][0])
            continue;
        for (float end : levelRaisingEnds(patch, knob)) {
            player.setPatch(block);
            player.turnKnob(knob, end);
            for (int note : levelNotes(recipe))
                knobChord = std::max(knobChord, peakOf(player.play(eightNoteChord(recipe, note), 127, 1.0, 1.0)));
        }
    }
    player.setPatch(block);
    if (std::getenv("PLEXA_FACTORY_VERBOSE"))
        std::fprintf(stderr,
                     "%s before its level: loudest note at 100 %+.1f dB from its target, chord at 127 %+.1f dB, "
                     "with a knob at an end %+.1f dB\n",
                     recipe.name, 20.0 * std::log10(loudest / kTargetPeak), 20.0 * std::log10(chord / kChordPeak),
                     20.0 * std::log10(knobChord / kKnobChordPeak + 1e-12));
    // Gains of 2x²: the patch's Level first, then its sounding elements'
    // Output Level for what the Level cannot give.
    float& level = patch.globals[PlexaGlobal::Level];
    double gain = 2.0 * level * level
                  * std::min({kTargetPeak / loudest, kChordPeak / chord,
                              knobChord > 0.0 ? kKnobChordPeak / knobChord : kChordPeak / chord});
    double more = std::max(gain / 2.0, 1.0);
    gain = std::min(gain, 2.0);
    level = float(std::sqrt(gain / 2.0));
    for (PlexaPatchRecord& element : patch.elements) {
        if (more <= 1.0 || element.values[QVPlexaElement::ElementType] < 1.0f / 15.9f)
            continue;
        float& x = element.values[QVPlexaElement::OutputLevel];
        const double wanted = 2.0 * x * x * more;
        if (wanted > 2.0) {
            why = QStringLiteral("%1 is too quiet to reach its level (%2 dB short)")
                      .arg(recipe.name)
                      .arg(20.0 * std::log10(wanted / 2.0), 0, 'f', 1);
            return false;
        }
        x = float(std::sqrt(wanted / 2.0));
    }
    block = plexa::writePatch(patch);
    return true;
}

/// The zones of a set grouped by root: the first zone of each group and
/// the group's size (its layers, softest first, as recorded).
std::vector<std::pair<size_t, size_t>> rootGroups(const SampleSet& set)
{
    std::vector<std::pair<size_t, size_t>> groups;
    for (size_t z = 0; z < set.zones.size(); ++z) {
        if (groups.empty() || set.zones[groups.back().first].root != set.zones[z].root)
            groups.emplace_back(z, 0);
        ++groups.back().second;
    }
    return groups;
}

/// How much louder (dB) the step from velocity `w` to `w + 1` is than the
/// steps beside it, as `player` plays `note`.
double stepBeyondItsNeighbours(PatchPlayer& player, int note, int w)
{
    const int from = std::max(1, w - 1);
    const int to = std::min(127, w + 2);
    double level[4];
    for (int v = from; v <= to; ++v)
        level[v - from] = firstHalfSecondDb(player, note, v);
    const double step = level[w + 1 - from] - level[w - from];
    double beside = 0.0;
    int steps = 0;
    for (int v = from; v < to; ++v) {
        if (v != w) {
            beside += level[v + 1 - from] - level[v - from];
            ++steps;
        }
    }
    return step - (steps ? beside / steps : 0.0);
}

} // namespace

QString bankPath(const QString& root, const char* kindFolder, int number, const std::string& name)
{
    return QStringLiteral("%1/%2%3%4 %5.bank")
        .arg(root, QString::fromUtf8(kContentFolder), QString::fromUtf8(kindFolder),
             QStringLiteral("%1").arg(number, 3, 10, QLatin1Char('0')), QString::fromStdString(name));
}

QByteArray withoutEffects(const QByteArray& block)
{
    PlexaPatch patch;
    std::string why;
    if (!plexa::readPatch(block, patch, why))
        return block;
    for (PlexaPatchRecord& element : patch.elements) {
        if (plexa::scaled(element.values[QVPlexaElement::ElementType], 15.9f) == int(QVPlexaElement::Kind::Effect))
            element.values[QVPlexaElement::Mute] = 1.0f;
    }
    return plexa::writePatch(patch);
}

bool playsSampleBank(const QByteArray& block, int bank)
{
    PlexaPatch patch;
    std::string why;
    if (!plexa::readPatch(block, patch, why))
        return false;
    return std::any_of(patch.elements.begin(), patch.elements.end(), [bank](const PlexaPatchRecord& element) {
        return element.values[QVPlexaElement::Mute] < 0.5f
               && plexa::scaled(element.values[QVPlexaElement::ElementType], 15.9f) == int(QVPlexaElement::Kind::Sample)
               && plexa::scaled(element.values[QVPlexaElement::KindBank], 128.9f) == bank;
    });
}

double firstHalfSecondDb(PatchPlayer& player, int note, int velocity)
{
    return player.levelDb(note, velocity, 0.5);
}

void joinVelocityLayers(std::vector<SampleSet>& sets, const std::vector<QByteArray>& patches, PatchPlayer& player)
{
    const std::vector<FactoryPatch>& recipes = factoryPatches();
    for (SampleSet& set : sets) {
        const auto groups = rootGroups(set);
        if (groups.empty() || groups.front().second < 2)
            continue;
        // By zone: how much louder than its neighbours' steps the step into
        // it from the layer below is, at every key and patch measured.
        std::vector<std::vector<double>> beyond(set.zones.size());
        for (size_t p = 0; p < patches.size() && p < recipes.size(); ++p) {
            if (!playsSampleBank(patches[p], set.bank))
                continue;
            // The effects sound alike at every velocity, but over a layer
            // of another colour they may not: both ways.
            for (const QByteArray& block : {patches[p], withoutEffects(patches[p])}) {
                player.setPatch(block);
                for (const auto& [first, layers] : groups) {
                    const SampleZone& zone = set.zones[first];
                    for (int key : {zone.lowKey, zone.root, zone.highKey}) {
                        if (key < recipes[p].lowest || key > recipes[p].highest)
                            continue;
                        // Which velocity plays which zone, as the patch
                        // maps velocities to them: a block of each is enough.
                        const PatchPlayer::Sweep zones = player.sweep(key, 0.0);
                        for (size_t upper = first + 1; upper < first + layers; ++upper) {
                            for (int w = 1; w < 127; ++w) {
                                if (zones.sample[size_t(w)] == int(upper) && zones.sample[size_t(w + 1)] == int(upper) + 1)
                                    beyond[upper].push_back(stepBeyondItsNeighbours(player, key, w));
                            }
                        }
                    }
                }
            }
        }
        // Each layer below the top as much louder as the step into the one
        // above it was too loud, taking the middle of what was measured so
        // that no key and no patch is left further off than another; the
        // layers below follow what they were measured against.
        for (const auto& [first, layers] : groups) {
            double gainDb = 0.0;
            for (size_t upper = first + layers - 1; upper > first; --upper) {
                const std::vector<double>& found = beyond[upper];
                if (!found.empty()) {
                    const auto [low, high] = std::minmax_element(found.begin(), found.end());
                    gainDb += 0.5 * (*low + *high);
                    if (std::getenv("PLEXA_FACTORY_VERBOSE"))
                        std::fprintf(stderr, "%s %d: into layer %zu %+.2f to %+.2f dB beyond its neighbours\n",
                                     set.name.c_str(), set.zones[first].root, upper - first, *low, *high);
                }
                set.zones[upper - 1].levelFactor *= float(std::pow(10.0, gainDb / 20.0));
            }
        }
    }
}

std::vector<float> levelRaisingEnds(const PlexaPatch& patch, int knob)
{
    const int destination = plexa::scaled(patch.globals[kPlexaKnobs[knob - 1].destination], 15.9f) - 1;
    switch (PlexaDestination(destination)) {
    case PlexaDestination::Decay:
    case PlexaDestination::Release:
        return {};
    case PlexaDestination::Attack:
        return {0.0f};
    default:
        return {0.0f, 1.0f};
    }
}

std::vector<int> eightNoteChord(const FactoryPatch& patch, int near)
{
    std::vector<int> notes;
    if (!pitched(patch.category)) {
        // Kick, snare, hats, crash, toms, ride, clap; then the hand drums.
        static constexpr int kDrums[] = {36, 38, 42, 49, 45, 48, 51, 39, 60, 61, 62, 63, 64, 56, 54, 75, 69, 70};
        for (int key : kDrums) {
            if (key >= patch.lowest && key <= patch.highest && notes.size() < 8)
                notes.push_back(key);
        }
        return notes;
    }
    static constexpr int kSpread[8] = {0, 4, 7, 12, 16, 19, 24, 28};
    const int root = std::max(patch.lowest, std::min(near, patch.highest - kSpread[7]));
    for (int step : kSpread)
        notes.push_back(root + step);
    return notes;
}

QString categoryFolder(Category category)
{
    switch (category) {
    case Category::Drums:
        return QStringLiteral("01 Drums/01 Kits");
    case Category::Percussion:
        return QStringLiteral("01 Drums/02 Percussion");
    case Category::Bass:
        return QStringLiteral("02 Bass/01 Synth and Electric Bass");
    case Category::AcousticKeys:
        return QStringLiteral("03 Keys/01 Acoustic Pianos");
    case Category::ElectricKeys:
        return QStringLiteral("03 Keys/02 Electric Pianos");
    case Category::Organ:
        return QStringLiteral("04 Organs/01 Drawbar Organs");
    case Category::Pad:
        return QStringLiteral("05 Pads/01 Warm Pads");
    case Category::Lead:
        return QStringLiteral("06 Leads/01 Synth Leads");
    case Category::PluckBell:
        return QStringLiteral("07 Plucks and Bells/01 Plucks and Bells");
    case Category::StringsBrass:
        return QStringLiteral("08 Strings and Brass/01 Synth Strings and Brass");
    }
    return QString();
}

namespace {

/// "RRGGBB", the colour of the family folder (the first of categoryFolder())
/// a category's patches are in.
QString familyColour(Category category)
{
    // One hue a family, all of one luminance: white text reads on each at
    // 5:1 or more, and each stands off the dark skin's background at about
    // 3:1.
    switch (category) {
    case Category::Drums:
    case Category::Percussion:
        return QStringLiteral("AD3A29");
    case Category::Bass:
        return QStringLiteral("8039D0");
    case Category::AcousticKeys:
    case Category::ElectricKeys:
        return QStringLiteral("2861AC");
    case Category::Organ:
        return QStringLiteral("875720");
    case Category::Pad:
        return QStringLiteral("196D64");
    case Category::Lead:
        return QStringLiteral("AE297D");
    case Category::PluckBell:
        return QStringLiteral("1A7026");
    case Category::StringsBrass:
        return QStringLiteral("6A6319");
    }
    return QString();
}

} // namespace

bool pitched(Category category)
{
    return category != Category::Drums && category != Category::Percussion;
}

bool writeCheckedBank(const QString& path, const BankContent& bank, QString& why)
{
    PlexaBankWriter writer(int(bank.kind));
    for (const auto& [name, data] : bank.entries)
        writer.addEntry(name, name, data);
    for (const QByteArray& sample : bank.userSamples)
        writer.addUserSample(sample);
    const QString trial = path + QStringLiteral(".new");
    if (!writeFile(trial, writer.bytes(), why))
        return false;
    // The copy on disk, read as the content reads it, must give back every
    // entry and user sample whole.
    const qvPlexaFileFactory files;
    PlexaBank copy(bank.kind, trial.toStdString(), QFileInfo(path).completeBaseName().toStdString());
    bool same = copy.readFile(files) && copy.kind() == bank.kind && copy.entryCount() == int(bank.entries.size())
                && std::max(copy.userSampleCount() - 1, 0) == int(bank.userSamples.size());
    for (int i = 0; same && i < int(bank.entries.size()); ++i)
        same = copy.readElement(uint32_t(i), files) == bank.entries[size_t(i)].second;
    for (int i = 0; same && i < int(bank.userSamples.size()); ++i)
        same = copy.readElement(PlexaBank::UserSampleId | uint32_t(i + 1), files) == bank.userSamples[size_t(i)];
    if (!same) {
        QFile::remove(trial);
        why = QStringLiteral("the bank %1 does not read back as written").arg(path);
        return false;
    }
    QFile::remove(path);
    if (!QFile::rename(trial, path)) {
        QFile::remove(trial);
        why = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

bool writeFactoryContent(const QString& root, QString& why)
{
    try {
        std::vector<SampleSet> sets = recordSampleSets();
        const auto writeSampleBanks = [&] {
            for (const SampleSet& set : sets) {
                BankContent bank;
                bank.kind = QVPlexaContent::Kind::Samples;
                bank.entries.emplace_back(set.name, zoneTable(set));
                for (const SampleZone& zone : set.zones)
                    bank.userSamples.push_back(zone.block);
                if (!writeCheckedBank(bankPath(root, "Samples/", set.bank, set.name), bank, why))
                    return false;
            }
            return true;
        };
        if (!writeSampleBanks())
            return false;
        BankContent tonewheels;
        tonewheels.kind = QVPlexaContent::Kind::Drawbars;
        tonewheels.entries.emplace_back("Tonewheels", tonewheelSet());
        if (!writeCheckedBank(bankPath(root, "Drawbars/", 0, "Tonewheels"), tonewheels, why))
            return false;

        const std::string folder = (root + QLatin1Char('/') + QString::fromUtf8(kContentFolder)).toStdString();
        std::vector<QByteArray> blocks;
        for (const FactoryPatch& recipe : factoryPatches()) {
            PatchMaker maker(recipe.name);
            recipe.make(maker);
            blocks.push_back(maker.block());
        }
        // The layers are joined as the patches play them, and the banks
        // written again with what that gave.
        {
            PatchPlayer measuring(folder);
            if (!measuring.opened()) {
                why = QStringLiteral("the sample banks below %1 do not open").arg(root);
                return false;
            }
            joinVelocityLayers(sets, blocks, measuring);
        }
        if (!writeSampleBanks())
            return false;

        PatchPlayer player(folder);
        if (!player.opened()) {
            why = QStringLiteral("the sample banks below %1 do not open").arg(root);
            return false;
        }
        BankContent patches;
        const auto& recipes = factoryPatches();
        for (size_t i = 0; i < recipes.size(); ++i) {
            const FactoryPatch& recipe = recipes[i];
            QByteArray& block = blocks[i];
            if (!levelled(recipe, block, player, why))
                return false;
            patches.entries.emplace_back(recipe.name, block);
            const QString file = QStringLiteral("%1/Instrument/Patches/%2/%3.xml")
                                     .arg(root, categoryFolder(recipe.category), QString::fromUtf8(recipe.name));
            if (!writeFile(file, instrumentFile(recipe.name), why))
                return false;
            // The family's colour: an empty file named for it in the family
            // folder, which the program gives the family's instruments and
            // their clips.
            const QString family = categoryFolder(recipe.category).section(QLatin1Char('/'), 0, 0);
            const QString marker = QStringLiteral("%1/Instrument/Patches/%2/fc_%3")
                                       .arg(root, family, familyColour(recipe.category));
            if (!writeFile(marker, QByteArray(), why))
                return false;
        }
        return writeCheckedBank(bankPath(root, "Patches/", 0, "Factory"), patches, why);
    } catch (const std::exception& e) {
        why = QString::fromUtf8(e.what());
        return false;
    }
}

} // namespace plexafactory
