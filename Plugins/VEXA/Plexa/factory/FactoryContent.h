#pragma once
// The factory library: its patches (a Plexa patch bank and an instrument
// file per patch under "Instrument/Patches/NN Category/"), the sample and
// tonewheel banks they play, all made by the generator from the engine's own
// elements, filters, envelopes, LFOs and effects and from samples our
// instrument modules play.
//
// writeFactoryContent records the samples, writes every bank only after it
// read it back whole, joins the velocity layers of the sample sets as the
// patches play them, sets each patch's level by rendering it (its loudest
// test note at a playing level, an eight-note chord struck as hard as it
// goes below full scale), and writes the instrument files and each family
// folder's colour marker. The build runs it into its own folder and packs
// that folder as a content container beside the program.
//
// Main thread.

#include "QVPlexaContent.h"

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

struct PlexaPatch;

namespace plexafactory {

class PatchMaker;
class PatchPlayer;
struct SampleSet;

/// The content folder (below the content root) the instrument files name.
inline constexpr const char* kContentFolder = "Plexa/Factory/";

/// What a patch is, for the library's folders and the checks of its sound.
enum class Category {
    Drums,
    Percussion,
    Bass,
    AcousticKeys,
    ElectricKeys,
    Organ,
    Pad,
    Lead,
    PluckBell,
    StringsBrass,
};

struct FactoryPatch
{
    const char* name;
    Category category;
    /// The keys it plays (a kit: the General MIDI drum keys).
    int lowest;
    int highest;
    void (*make)(PatchMaker&);
};

/// Every patch, in program order; the first is the default grand piano.
const std::vector<FactoryPatch>& factoryPatches();

/// The eight notes a patch is stacked with to leave its headroom: from
/// `near`, as low as its keys allow, a major chord spread over more than
/// two octaves; a kit's loudest drums struck together.
std::vector<int> eightNoteChord(const FactoryPatch& patch, int near);

/// "NN Category/NN Group", the folder below "Instrument/Patches/".
QString categoryFolder(Category category);
/// Whether a category's notes have a pitch (not drums or percussion).
bool pitched(Category category);

/// "<root>/Plexa/Factory/<kindFolder><number, three digits> <name>.bank":
/// the file of one bank below the content root, each text as it is given.
QString bankPath(const QString& root, const char* kindFolder, int number, const std::string& name);

/// A bank to write: its kind, entries {name, data} and user samples.
struct BankContent
{
    QVPlexaContent::Kind kind = QVPlexaContent::Kind::Patches;
    std::vector<std::pair<std::string, QByteArray>> entries;
    std::vector<QByteArray> userSamples;
};

/// Writes `bank` as a bank file at `path`, only once a copy of it read back
/// gives every entry and user sample as given: false, with the reason in
/// `why` and nothing at `path`, when it does not.
bool writeCheckedBank(const QString& path, const BankContent& bank, QString& why);

/// The patch with every Effect element bypassed: its voices as they sound
/// before the effects (which sound the same at every velocity).
QByteArray withoutEffects(const QByteArray& block);

/// Whether the patch has a sounding Sample element on sample bank `bank`.
bool playsSampleBank(const QByteArray& block, int bank);

/// The level (dB) of the first half second of `note` struck at `velocity`,
/// as `player` plays its patch: how loud a note sounds, as velocity layers
/// are judged.
double firstHalfSecondDb(PatchPlayer& player, int note, int velocity);

/// The ends (0, 1) of knob `knob` (1..6) of `patch` at which it may raise
/// the peak of a chord held through a take: both, but of an envelope time
/// the short end of an attack only (a slower envelope reaches no higher,
/// and a release does not begin).
std::vector<float> levelRaisingEnds(const PlexaPatch& patch, int knob);

/// Joins the velocity layers of every set of `sets` with more than one
/// layer a root, as the patches of `patches` (in factoryPatches() order)
/// that play it sound through `player` (whose content holds the sets as
/// they stand): each zone's level factor is set so that, at the velocities
/// where one layer gives way to the next, the note grows as the velocities
/// on either side do. Measured at each root's lowest, middle and highest
/// key, as played and without effects; a root's top layer keeps its level.
void joinVelocityLayers(std::vector<SampleSet>& sets, const std::vector<QByteArray>& patches, PatchPlayer& player);

/// Writes the whole library below `root` (the root of a content folder):
/// false, with the reason, when a part cannot be made or written.
bool writeFactoryContent(const QString& root, QString& why);

} // namespace plexafactory
