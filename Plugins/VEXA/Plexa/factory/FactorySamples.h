#pragma once
// The factory's multi-samples: notes our own instrument modules play,
// recorded by the generator (the plucked-string model as a piano, a harp and
// a picked bass, the electric piano, the FM synth, the acid bassline) and
// three drum kits on the General MIDI key map from a small drum synthesis of
// our own. Each set is one sample bank: entry 0 its zone table, its user
// samples the zones' sample blocks (mono 16-bit).
//
// A zone's root is measured after recording: its fine tune takes out what
// the source is off its pitch, so every zone plays in tune. A recorded note
// sustains on a loop at its end, so that it sounds as long as the key and
// the patch's envelope say; the velocity layers of a root sound equally
// loud (each zone's level factor), so that the element's velocity curve
// alone makes a note louder and the layers change only its colour. The
// factors set here only start that: how loud a layer sounds depends on the
// patch's filter and effects over its colour and on the key it is shifted
// to, so the generator sets them again by playing the patches
// (joinVelocityLayers).
//
// Main thread; deterministic (seeded noise, no clock).

#include <QByteArray>

#include <string>
#include <vector>

namespace plexafactory {

constexpr double kPi = 3.14159265358979323846;

/// One zone of a set: its key and velocity ranges, root key, fine tune in
/// semitones and sample block.
struct SampleZone
{
    int lowKey = 0;
    int highKey = 127;
    int lowVelocity = 1;
    int highVelocity = 127;
    int root = 60;
    float fineTune = 0.0f;
    /// The frames at the sample's end that repeat while the note sounds
    /// (0: a one-shot), and the gain the zone plays its sample at.
    int loopFrames = 0;
    float levelFactor = 1.0f;
    QByteArray block;
};

struct SampleSet
{
    std::string name;
    /// The bank it is stored as; banks below 10 hold drum kits.
    int bank = 10;
    bool drums = false;
    std::vector<SampleZone> zones;
};

/// The sample banks of the factory content, in bank order.
enum SampleBank : int {
    KitBank = 1,
    DanceKitBank = 2,
    LatinKitBank = 3,
    PianoBank = 10,
    ElectricPianoBank = 11,
    FmKeysBank = 12,
    HarpBank = 13,
    AcidBassBank = 14,
    PickedBassBank = 15,
};

/// Every set, recorded now.
std::vector<SampleSet> recordSampleSets();

/// The pitch (Hz) of x from frame `from` on, near `expected`: the
/// strongest of its first four harmonics within a half semitone of where
/// they should be, divided by its number; 0 when none has a peak there.
double pitchOf(const std::vector<float>& x, int from, double rate, double expected);

/// How loud (dB) x's strongest partial within 3 % of half or one and a half
/// times `expected` is beside its strongest at `expected` or twice it, from
/// frame `from` on. A tone at `expected` has nothing at those halfway
/// points; one sounding an octave or more below it has partials there.
double octaveBelowDb(const std::vector<float>& x, int from, double rate, double expected);

/// A mono 16-bit sample block of `samples` (-1..1) at `rate`.
QByteArray sampleBlock(const std::vector<float>& samples, int rate);

/// The zone table of `set`: sorted records, user sample n + 1 for zone n.
QByteArray zoneTable(const SampleSet& set);

/// The drum kits.
enum class Kit { Standard, Dance, Latin };

/// The drum synthesis behind a kit: one zone per key it plays of the
/// General MIDI map (35..81; the Latin kit's hand percussion 54..81), each a
/// one-shot at `rate`.
std::vector<SampleZone> drumZones(Kit kit, int rate);

/// The tonewheel set the organ patches' drawbar elements read: for each
/// semitone eight octaves of sines.
QByteArray tonewheelSet();

} // namespace plexafactory
