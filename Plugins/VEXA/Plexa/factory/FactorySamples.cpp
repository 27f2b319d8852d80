#include "FactorySamples.h"

#include "PlexaSampleBlock.h"
#include "QVPlexaContent.h"
#include "QVPlexaVoice.h"

#include "K7Base/k7Random.h"
#include "K7Dsp/FourierTransform.h"
#include "K7InstrumentsTest/InstrumentRig.h"
#include "K7InstrumentsTest/TestSamples.h"
#include "qelBase/ByteOrder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <stdexcept>

namespace plexafactory {

namespace {

using k7instrumenttest::InstrumentRig;
using k7instrumenttest::RigContent;

/// A velocity layer: the highest velocity it answers and the velocity the
/// source is played at for it.
struct Layer
{
    int top;
    int played;
};

/// A multi-sample of one instrument module: one zone per root (roots an
/// octave apart), one sample per layer.
struct Recording
{
    const char* name;
    int bank;
    const char* module;
    int rate;
    std::vector<int> roots;
    /// The lowest and highest keys the set answers.
    int lowest;
    int highest;
    std::vector<Layer> layers;
    /// Seconds recorded: the strike, how it darkens, and its loop.
    double seconds;
    /// The module's settings for a layer (parameters, what it plays).
    std::function<void(InstrumentRig&, int layer)> setup;
    /// Whether each zone's fine tune takes out what the recording measures
    /// off its pitch (a string model's loop detunes its high notes); the
    /// other sources are in tune by construction and only checked.
    bool retune = false;
    /// What the module is sent for a root, less the root: the modules made
    /// to sound a key octaves below it are sent it that much higher.
    int noteOffset = 0;
};

double hz(int note)
{
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

/// The module's parameter `id` set to its normalised `x`.
void set(InstrumentRig& rig, const char* id, float x)
{
    const int index = rig.module().findParameter(id);
    if (index < 0)
        throw std::invalid_argument(std::string("no module parameter ") + id);
    rig.module().setParameter(index, x);
}

/// Takes out of a recording of pitch `hz` what it holds below its pitch:
/// at each frame the mean over the one period around it (the first and
/// last whole period at its ends), which passes none of its harmonics. The
/// string model plays a pulse that runs round above zero: an offset that
/// rises as the hammer strikes and fades over seconds, and up the keys,
/// where the hammer outlasts the period, most of what is recorded (a soft
/// C6 held 18 to 28 dB more of it than of its sound). Nobody hears it (the
/// plug-in's output takes it out, leaving a thump where it rose), but every
/// peak and level taken of the recording counts it: its zone's level, its
/// held decay, the 16 bits it fills.
void takeOutOffset(std::vector<float>& x, int rate, double hz)
{
    const double n = double(x.size());
    const double period = rate / hz;
    if (!(period >= 2.0) || period > n)
        return;
    // The running sum, read between frames as the integral of the frames
    // held: a window of a fractional number of frames weighs each whole.
    std::vector<double> sum(x.size() + 1, 0.0);
    for (size_t i = 0; i < x.size(); ++i)
        sum[i + 1] = sum[i] + double(x[i]);
    const auto at = [&](double t) {
        const size_t k = std::min(size_t(t), x.size() - 1);
        return sum[k] + (t - double(k)) * (sum[k + 1] - sum[k]);
    };
    for (size_t i = 0; i < x.size(); ++i) {
        const double from = std::clamp(double(i) + 0.5 - 0.5 * period, 0.0, n - period);
        x[i] -= float((at(from + period) - at(from)) / period);
    }
}

/// Fades the first few samples in: no step at the start.
void fadeIn(std::vector<float>& x)
{
    for (int i = 0; i < std::min(16, int(x.size())); ++i)
        x[size_t(i)] *= float(i) / 16.0f;
}

/// A recording's level over time: RMS over windows of whole periods of its
/// pitch (at least 20 ms, so its own waves make no ripple), read between
/// their centres.
class Envelope
{
public:
    Envelope(const std::vector<float>& x, int rate, double hz)
    {
        const double period = rate / hz;
        const int periods = std::max(1, int(std::ceil(0.02 * rate / period)));
        m_window = std::max(2, int(std::lround(periods * period)));
        m_hop = m_window / 2;
        for (size_t from = 0; from + size_t(m_window) <= x.size(); from += size_t(m_hop)) {
            double sum = 0.0;
            for (size_t i = from; i < from + size_t(m_window); ++i)
                sum += double(x[i]) * x[i];
            m_rms.push_back(std::sqrt(sum / m_window) + 1e-9);
        }
    }
    double at(int frame) const
    {
        const double j = std::clamp(double(frame - m_window / 2) / m_hop, 0.0, double(m_rms.size() - 1));
        const size_t a = size_t(j);
        const size_t b = std::min(a + 1, m_rms.size() - 1);
        return m_rms[a] + (m_rms[b] - m_rms[a]) * (j - double(a));
    }

private:
    int m_window = 0;
    int m_hop = 0;
    std::vector<double> m_rms;
};

// What is left of a recording's own decay: from 0.1 s on it falls by at
// most 6 dB a second (the patch's envelope decays the note), and not at all
// where its loop begins.
constexpr double kOwnDecayFrom = 0.1;
constexpr double kOwnDecayDbPerSecond = 6.0;

/// Makes the end of a recorded note of pitch `hz` a loop that can repeat
/// for as long as the note sounds: its level held as described above, its
/// last stretch (a whole number of periods, 0.1 to 0.2 s, whose length in
/// frames is nearest a whole number) faded into the stretch before it, so
/// that the frame after the end is the loop's first. The loop's frames.
int sustainOnLoop(std::vector<float>& x, int rate, double hz)
{
    const int n = int(x.size());
    const double period = rate / hz;
    int loop = 0;
    double error = 1.0;
    for (int k = std::max(1, int(std::ceil(0.1 * rate / period))); k * period <= 0.2 * rate; ++k) {
        const double frames = k * period;
        if (std::fabs(frames - std::round(frames)) < error) {
            error = std::fabs(frames - std::round(frames));
            loop = int(std::lround(frames));
        }
    }
    const int fade = loop / 2;
    const int flat = n - loop - fade;
    const int from = int(kOwnDecayFrom * rate);
    if (loop <= 0 || flat <= from)
        throw std::runtime_error("a recording too short for its loop");

    const Envelope envelope(x, rate, hz);
    const double start = envelope.at(from);
    auto kept = [&](int frame) {
        const double fallen = start * std::pow(10.0, -kOwnDecayDbPerSecond * (frame - from) / rate / 20.0);
        return std::max(envelope.at(frame), fallen);
    };
    const double held = kept(flat);
    for (int i = from; i < n; ++i) {
        const double target = i < flat ? kept(i) : held;
        x[size_t(i)] *= float(std::min(target / envelope.at(i), 1000.0));
    }
    for (int i = 0; i < fade; ++i) {
        const int at = n - fade + i;
        const float w = (float(i) + 0.5f) / float(fade);
        x[size_t(at)] = x[size_t(at)] * (1.0f - w) + x[size_t(at - loop)] * w;
    }
    return loop;
}

/// How loud a zone of pitch `hz` sounds: the RMS of its first 50 ms (its
/// strike) below two and a half octaves over its pitch (two low-pass poles there).
/// A harder layer is brighter: what it has above that a patch's filter may
/// keep or take, but the note's body sounds as loud in every layer.
double loudness(const std::vector<float>& x, int rate, double hz)
{
    const size_t frames = std::min(x.size(), size_t(rate / 20));
    const double k = 1.0 - std::exp(-2.0 * kPi * std::min(5.66 * hz, 0.4 * rate) / rate);
    double a = 0.0, b = 0.0, sum = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        a += k * (x[i] - a);
        b += k * (a - b);
        sum += b * b;
    }
    return std::sqrt(sum / double(std::max<size_t>(frames, 1)));
}

/// The log power spectrum of up to 32768 frames of x from `from` on (fewer
/// when x is shorter), Hann-windowed and padded four times.
struct LogSpectrum
{
    std::vector<double> power;
    double bin = 0.0;

    LogSpectrum(const std::vector<float>& x, int from, double rate)
    {
        int n = 32768;
        while (n > 1024 && from + n > int(x.size()))
            n /= 2;
        from = std::max(0, std::min(from, int(x.size()) - n));
        const int padded = 4 * n;
        std::vector<float> data(size_t(2 * padded), 0.0f);
        for (int i = 0; i < n && from + i < int(x.size()); ++i)
            data[size_t(2 * i)] = float((0.5 - 0.5 * std::cos(2.0 * kPi * i / n)) * x[size_t(from + i)]);
        fourierTransform(data.data(), padded, 0);
        power.resize(size_t(padded / 2));
        for (size_t k = 0; k < power.size(); ++k)
            power[k] = std::log(double(data[2 * k]) * data[2 * k] + double(data[2 * k + 1]) * data[2 * k + 1] + 1e-30);
        bin = rate / padded;
    }

    /// The strongest bin within 3 % of `hz` that is a peak (not the
    /// search's edge, which is a skirt): its index, or -1.
    int peakNear(double hz) const
    {
        const int low = std::max(1, int(hz * 0.97 / bin));
        const int high = std::min(int(power.size()) - 2, int(hz * 1.03 / bin) + 1);
        if (low >= high)
            return -1;
        int peak = low;
        for (int k = low; k <= high; ++k) {
            if (power[size_t(k)] > power[size_t(peak)])
                peak = k;
        }
        return peak == low || peak == high ? -1 : peak;
    }

    /// The strongest peak near any of `hz` (log power; -inf when none).
    double loudestNear(std::initializer_list<double> hz) const
    {
        double loudest = -std::numeric_limits<double>::infinity();
        for (double f : hz) {
            const int k = peakNear(f);
            if (k >= 0)
                loudest = std::max(loudest, power[size_t(k)]);
        }
        return loudest;
    }
};

/// The pitch near `expected` in a spectrum (see pitchOf).
double pitchIn(const LogSpectrum& s, double rate, double expected)
{
    // The strongest of the first four harmonics within a half semitone,
    // read at its peak and divided by its number: a weak fundamental (a
    // bass through a high-pass, a low piano string) still gives the pitch.
    // (So a source sounding whole octaves low passes for in tune: see
    // octaveBelowDb.)
    double best = -1e300;
    double found = 0.0;
    for (int h = 1; h <= 4; ++h) {
        if (expected * h * 1.03 >= rate / 2.0)
            continue;
        const int peak = s.peakNear(expected * h);
        if (peak < 0 || s.power[size_t(peak)] <= best)
            continue;
        const double a = s.power[size_t(peak - 1)], b = s.power[size_t(peak)], c = s.power[size_t(peak + 1)];
        const double d = a - 2.0 * b + c;
        best = b;
        found = (peak + (d < 0.0 ? 0.5 * (a - c) / d : 0.0)) * s.bin / h;
    }
    return found;
}

/// The partials halfway below `expected` in a spectrum (see octaveBelowDb).
double octaveBelowIn(const LogSpectrum& s, double expected)
{
    const double halfway = s.loudestNear({0.5 * expected, 1.5 * expected});
    const double harmonic = s.loudestNear({expected, 2.0 * expected});
    // Natural log of power to dB.
    return 10.0 / std::log(10.0) * (halfway - harmonic);
}

std::vector<float> play(const Recording& r, int root, const Layer& layer, int layerIndex)
{
    InstrumentRig rig(r.module, float(r.rate), 512, RigContent::None);
    if (!rig.created())
        throw std::runtime_error(std::string("no instrument module ") + r.module);
    r.setup(rig, layerIndex);
    // A block to take the settings before the note.
    rig.render(512);
    rig.noteOn(root + r.noteOffset, layer.played);
    const k7instrumenttest::Stereo s = rig.render(int(r.seconds * r.rate), 512);
    std::vector<float> mono(size_t(s.frames()));
    for (int i = 0; i < s.frames(); ++i)
        mono[size_t(i)] = 0.5f * (s.left[size_t(i)] + s.right[size_t(i)]);
    return mono;
}

SampleSet record(const Recording& r)
{
    SampleSet set;
    set.name = r.name;
    set.bank = r.bank;
    std::vector<std::vector<float>> takes;
    for (size_t i = 0; i < r.roots.size(); ++i) {
        const int root = r.roots[i];
        for (size_t l = 0; l < r.layers.size(); ++l) {
            std::vector<float> x = play(r, root, r.layers[l], int(l));
            takeOutOffset(x, r.rate, hz(root));
            fadeIn(x);
            SampleZone zone;
            zone.root = root;
            zone.lowKey = i == 0 ? r.lowest : root - 6;
            zone.highKey = i + 1 == r.roots.size() ? r.highest : root + 5;
            zone.lowVelocity = l == 0 ? 1 : r.layers[l - 1].top + 1;
            zone.highVelocity = r.layers[l].top;
            const LogSpectrum spectrum(x, r.rate / 10, r.rate);
            const double cents = 1200.0 * std::log2(pitchIn(spectrum, r.rate, hz(root)) / hz(root));
            const double below = octaveBelowIn(spectrum, hz(root));
            if (std::getenv("PLEXA_FACTORY_VERBOSE"))
                std::fprintf(stderr, "%s %d/%d: %+.2f cents, halfway partials %.0f dB\n", r.name, root,
                             r.layers[l].played, cents, below);
            if (!(std::fabs(cents) < 50.0) || !(below < -20.0)) {
                char message[160];
                if (below < -20.0)
                    std::snprintf(message, sizeof message, "%s: note %d plays %.1f cents off", r.name, root, cents);
                else
                    std::snprintf(message, sizeof message, "%s: note %d sounds an octave or more below", r.name, root);
                throw std::runtime_error(message);
            }
            zone.fineTune = r.retune ? float(-cents / 100.0) : 0.0f;
            zone.loopFrames = sustainOnLoop(x, r.rate, hz(root) * std::pow(2.0, cents / 1200.0));
            set.zones.push_back(zone);
            takes.push_back(std::move(x));
        }
    }
    // Each sample to its own peak (the most of 16 bits); its zone plays it
    // as loud as the root's top layer, and that peaks alike at every root (a
    // low string is as loud as a high one).
    const size_t layers = r.layers.size();
    for (size_t first = 0; first < takes.size(); first += layers) {
        const size_t top = first + layers - 1;
        double peaks[8] = {};
        for (size_t z = first; z < first + layers; ++z) {
            for (float v : takes[z])
                peaks[z - first] = std::max(peaks[z - first], double(std::fabs(v)));
            if (!(peaks[z - first] > 0.0))
                throw std::runtime_error(std::string(r.name) + ": a silent recording");
        }
        const double pitch = hz(set.zones[first].root);
        const double wanted = loudness(takes[top], r.rate, pitch) * 0.89 / peaks[top - first];
        for (size_t z = first; z < first + layers; ++z) {
            const double gain = 0.89 / peaks[z - first];
            for (float& v : takes[z])
                v = float(v * gain);
            set.zones[z].levelFactor = float(wanted / loudness(takes[z], r.rate, pitch));
            set.zones[z].block = sampleBlock(takes[z], r.rate);
        }
    }
    return set;
}

/// A struck or plucked excitation: a raised-cosine pulse `width` seconds
/// long and a little decaying noise, written once as a file the string
/// model reads.
std::string excitation(const char* name, double width, double noise, double lowpass)
{
    constexpr int kRate = 48000;
    k7instrumenttest::TestWav wav;
    wav.rate = kRate;
    K7Rand15 random(7);
    const int pulse = std::max(2, int(width * kRate));
    const int frames = pulse + kRate / 50;
    float smooth = 0.0f;
    for (int f = 0; f < frames; ++f) {
        const double p = f < pulse ? 0.5 - 0.5 * std::cos(2.0 * kPi * f / pulse) : 0.0;
        smooth += float(((random.nextUnipolar() * 2.0f - 1.0f) - smooth) * lowpass);
        const double n = noise * smooth * std::exp(-250.0 * f / kRate);
        wav.samples.push_back(float(0.8 * p + n));
    }
    const std::string path = k7instrumenttest::testSampleFolder() + "/" + name + ".wav";
    if (!k7instrumenttest::writeTestWav(path, wav))
        throw std::runtime_error("cannot write the excitation " + path);
    return path;
}

/// The string model's content row.
constexpr int kStringContent = 3;

std::vector<Recording> recordings()
{
    const std::vector<int> everyOctave = {24, 36, 48, 60, 72, 84, 96, 108};
    const std::vector<Layer> threeLayers = {{50, 40}, {95, 80}, {127, 120}};
    std::vector<Recording> r;
    // A hammered string: the harder the hammer, the shorter its pulse and
    // the brighter the string.
    r.push_back({"Grand", PianoBank, "PhysicalModel", 32000, everyOctave, 21, 108, threeLayers, 1.4,
                 [](InstrumentRig& rig, int layer) {
                     static const double widths[3] = {0.0026, 0.0013, 0.0005};
                     static const char* const names[3] = {"hammer-soft", "hammer-medium", "hammer-hard"};
                     rig.setText(kStringContent, excitation(names[layer], widths[layer], 0.1 * layer, 0.3));
                     set(rig, "Damping", 0.96f);
                 }, true});
    r.push_back({"Tine", ElectricPianoBank, "ElectricPianoModel", 32000, {36, 48, 60, 72, 84, 96}, 28, 103,
                 {{50, 40}, {95, 100}, {127, 127}}, 1.4, [](InstrumentRig& rig, int) {
                     set(rig, "TremoloOn", 0.0f);
                     set(rig, "BellOn", 0.0f);
                 }});
    // The tine model lowers every key it is sent by 24 before it plays it
    // (key 93 sounds 440 Hz): that is how the module is made, and the
    // sessions that play it rely on it.
    r.back().noteOffset = 24;
    // The second modulator an octave up, its depth dying with the note
    // and growing with velocity: bright strikes that mellow.
    r.push_back({"FM Keys", FmKeysBank, "FMSynth", 32000, {36, 48, 60, 72, 84, 96}, 28, 103, threeLayers, 1.4,
                 [](InstrumentRig& rig, int) {
                     set(rig, "M1Depth", 0.25f);
                     set(rig, "M1VelSens", 1.0f);
                     set(rig, "M2Ratio", 2.0f / 32.0f);
                     set(rig, "M2Depth", 0.7f);
                     set(rig, "M2VelSens", 1.0f);
                 }});
    r.push_back({"Harp", HarpBank, "PhysicalModel", 32000, {36, 48, 60, 72, 84, 96}, 24, 103,
                 {{80, 60}, {127, 110}}, 1.4, [](InstrumentRig& rig, int layer) {
                     static const char* const names[2] = {"pluck-soft", "pluck-hard"};
                     rig.setText(kStringContent, excitation(names[layer], 0.0008, 0.3 + 0.3 * layer, 0.5));
                     set(rig, "Damping", 0.98f);
                 }, true});
    r.push_back({"Acid", AcidBassBank, "VintageBassline", 24000, {28, 40, 52, 64}, 21, 72, {{100, 90}, {127, 120}},
                 1.0, [](InstrumentRig& rig, int) { set(rig, "Glide", 0.0f); }});
    // The bassline's note table puts key 69 at 110 Hz and its oscillator runs
    // at half the table's frequency, so a key sounds three octaves below its
    // name (key 93: 220 Hz): as the module is made, and relied on as above.
    r.back().noteOffset = 36;
    r.push_back({"Picked", PickedBassBank, "PhysicalModel", 24000, {28, 40, 52, 64}, 21, 72, {{80, 60}, {127, 110}},
                 1.2, [](InstrumentRig& rig, int layer) {
                     static const char* const names[2] = {"pick-soft", "pick-hard"};
                     rig.setText(kStringContent, excitation(names[layer], 0.002 - 0.001 * layer, 0.2, 0.2));
                     set(rig, "Damping", 0.9f);
                 }, true});
    return r;
}

} // namespace


double pitchOf(const std::vector<float>& x, int from, double rate, double expected)
{
    return pitchIn(LogSpectrum(x, from, rate), rate, expected);
}

double octaveBelowDb(const std::vector<float>& x, int from, double rate, double expected)
{
    return octaveBelowIn(LogSpectrum(x, from, rate), expected);
}

QByteArray sampleBlock(const std::vector<float>& samples, int rate)
{
    const int frames = int(samples.size());
    QByteArray b(plexa::SampleHeaderBytes + 2 * frames, '\0');
    auto* p = reinterpret_cast<uint8_t*>(b.data());
    qel::le::store<int32_t>(p + 4, frames);
    qel::le::store<int32_t>(p + 8, rate);
    p[12] = 1;
    p[13] = uint8_t(plexa::SampleFormat::Pcm16);
    for (int i = 0; i < frames; ++i) {
        const long v = std::lround(std::clamp(samples[size_t(i)], -1.0f, 1.0f) * 32767.0f);
        qel::le::store<int16_t>(p + plexa::SampleHeaderBytes + 2 * i, int16_t(v));
    }
    return b;
}

QByteArray zoneTable(const SampleSet& set)
{
    constexpr int size = QVPlexaContent::ZoneRecordSize;
    // Sorted by the first word (key top, velocity top, key bottom, velocity
    // bottom from the high byte down), as the sorted search reads them.
    std::vector<size_t> order(set.zones.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto ranges = [&](size_t i) {
        const SampleZone& z = set.zones[i];
        return uint32_t(z.lowVelocity) | uint32_t(z.lowKey) << 8 | uint32_t(z.highVelocity) << 16
               | uint32_t(z.highKey) << 24;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges(a) < ranges(b); });
    std::vector<uint8_t> table(order.size() * size, 0);
    for (size_t n = 0; n < order.size(); ++n) {
        const SampleZone& z = set.zones[order[n]];
        uint8_t* r = table.data() + n * size;
        qel::le::store<uint32_t>(r + plexa::zone::Ranges, ranges(order[n]));
        qel::le::store<uint32_t>(r + plexa::zone::Flags,
                                 uint32_t(z.root & 0x7F) | (set.drums ? plexa::zone::DrumFlag : 0u));
        qel::le::store<uint32_t>(r + plexa::zone::UserSample, uint32_t(order[n] + 1));
        qel::le::store<float>(r + plexa::zone::FineTune, z.fineTune);
        qel::le::store<int32_t>(r + plexa::zone::LoopLength, z.loopFrames);
        qel::le::store<float>(r + plexa::zone::LevelFactor, z.levelFactor);
    }
    return QByteArray(reinterpret_cast<const char*>(table.data()), int(table.size()));
}

std::vector<SampleSet> recordSampleSets()
{
    std::vector<SampleSet> sets;
    const struct
    {
        const char* name;
        SampleBank bank;
        Kit kit;
    } kits[] = {{"Kit", KitBank, Kit::Standard}, {"Dance Kit", DanceKitBank, Kit::Dance},
                {"Latin Kit", LatinKitBank, Kit::Latin}};
    for (const auto& k : kits) {
        SampleSet kit;
        kit.name = k.name;
        kit.bank = k.bank;
        kit.drums = true;
        kit.zones = drumZones(k.kit, 44100);
        sets.push_back(std::move(kit));
    }
    for (const Recording& r : recordings())
        sets.push_back(record(r));
    return sets;
}

QByteArray tonewheelSet()
{
    // For each semitone s a table of eight lanes, lane L a sine at the pitch
    // of note 24 + s + 12 L, recorded at 44.1 kHz: enough whole cycles of
    // the lowest lane that the table loops within a thousandth of a cycle.
    constexpr int lanes = PlexaDrawbarState::Lanes;
    std::vector<int16_t> samples(PlexaDrawbarState::HeaderBytes / 2, 0);
    int32_t start[12];
    int32_t length[12];
    for (int s = 0; s < 12; ++s) {
        const double lowest = hz(24 + s);
        int cycles = 2;
        while (std::fabs(cycles * 44100.0 / lowest - std::round(cycles * 44100.0 / lowest)) > 0.02 && cycles < 24)
            ++cycles;
        const int frames = int(std::lround(cycles * 44100.0 / lowest));
        start[s] = int32_t(samples.size());
        length[s] = frames * lanes;
        for (int n = 0; n <= frames; ++n) {
            for (int lane = 0; lane < lanes; ++lane) {
                const double phase = double(cycles << lane) * double(n % frames) / frames;
                samples.push_back(int16_t(std::lround(26000.0 * std::sin(2.0 * kPi * phase))));
            }
        }
    }
    QByteArray bytes(int(samples.size() * 2), '\0');
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    for (size_t i = 0; i < samples.size(); ++i)
        qel::le::store<int16_t>(p + 2 * i, samples[i]);
    for (int s = 0; s < 12; ++s) {
        qel::le::store<int32_t>(p + 4 * (PlexaDrawbarState::StartWord + s), start[s]);
        qel::le::store<int32_t>(p + 4 * (PlexaDrawbarState::LengthWord + s), length[s]);
    }
    return bytes;
}

} // namespace plexafactory
