#pragma once
// The factory's multi-samples: notes our own instrument modules play,
// recorded by the generator (the plucked-string model as a piano, a harp and
// a picked bass, the electric piano, the FM synth, the acid bassline) and a
// drum kit on the General MIDI key map from a small drum synthesis of our
// own. Each set is one sample bank: entry 0 its zone table, its user samples
// the zones' sample blocks (mono 16-bit).
//
// A zone's root is measured after recording: its fine tune takes out what
// the source is off its pitch, so every zone plays in tune.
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

/// The drum synthesis behind the kit: one zone per key of the General MIDI
/// map (35..81), each a one-shot at `rate`.
std::vector<SampleZone> drumZones(int rate);

/// The tonewheel set the organ patches' drawbar elements read: for each
/// semitone eight octaves of sines.
QByteArray tonewheelSet();

} // namespace plexafactory
