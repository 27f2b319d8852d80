#pragma once
// Playing the engine as a musician does, for the voice, MIDI and contract
// tests and the benchmark: an engine over a test content that holds one drawbar set and one
// wavetable made here, element 1 of the chosen kind, notes, pedals, bends
// and controllers, and the rendered sound measured (peaks, levels, the
// frequency of its strongest component, instantaneous frequency).

#include "PlexaTestContent.h"

#include "QVPlexa.h"
#include "QVPlexaElement.h"
#include "QVPlexaVoice.h"

#include "K7Dsp/FourierTransform.h"
#include "qelBase/ByteOrder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace plexatest {

constexpr double kPiD = 3.14159265358979323846;

/// A drawbar set: the header words (no tuning), and for each semitone s a
/// table of 8 lanes whose lane L is a sine at the pitch of MIDI note 24 + s +
/// 12 L, recorded at 44.1 kHz. Each table holds two cycles of lane 0 (so
/// whole cycles of every lane), looped, and one frame past its end.
inline std::vector<uint8_t> makeDrawbarSet()
{
    constexpr int lanes = PlexaDrawbarState::Lanes;
    std::vector<int16_t> samples(PlexaDrawbarState::HeaderBytes / 2, 0);
    int32_t start[12];
    int32_t length[12];
    for (int s = 0; s < 12; ++s) {
        const double lowest = 440.0 * std::pow(2.0, double(24 + s - 69) / 12.0);
        const int frames = int(std::lround(2.0 * 44100.0 / lowest));
        start[s] = int32_t(samples.size());
        length[s] = frames * lanes;
        for (int n = 0; n <= frames; ++n) {
            for (int lane = 0; lane < lanes; ++lane) {
                const double cycles = 2.0 * double(1 << lane) * double(n % frames) / frames;
                samples.push_back(int16_t(std::lround(30000.0 * std::sin(2.0 * kPiD * cycles))));
            }
        }
    }
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        qel::le::store<int16_t>(bytes.data() + 2 * i, samples[i]);
    for (int s = 0; s < 12; ++s) {
        qel::le::store<int32_t>(bytes.data() + 4 * (PlexaDrawbarState::StartWord + s), start[s]);
        qel::le::store<int32_t>(bytes.data() + 4 * (PlexaDrawbarState::LengthWord + s), length[s]);
    }
    return bytes;
}

/// A wavetable whose every wave is one cycle of a sine at each level, wave w
/// at the amplitude (w + 1) / 64 of full scale (so the wave read can be
/// told by its level).
inline std::vector<uint8_t> makeSineWavetable()
{
    std::vector<uint8_t> bytes(size_t(PlexaWavetableState::BlockSize), 0);
    static constexpr int kPoints[PlexaWavetableState::LevelCount] = {256, 128, 64, 32, 16, 8, 4};
    for (int w = 0; w < PlexaWavetableState::WaveCount; ++w) {
        const double amplitude = 32000.0 * (w + 1) / 64.0;
        int at = 0;
        for (int points : kPoints) {
            for (int i = 0; i <= points; ++i) {
                const auto v = int16_t(std::lround(amplitude * std::sin(2.0 * kPiD * (i % points) / points)));
                qel::le::store<int16_t>(bytes.data() + PlexaWavetableState::DataOffset
                                            + 2 * (w * PlexaWavetableState::WaveStride + at + i),
                                        v);
            }
            at += points + 1;
        }
    }
    return bytes;
}

/// The two blocks, made once per test program.
inline const std::vector<uint8_t>& drawbarSet()
{
    static const std::vector<uint8_t> set = makeDrawbarSet();
    return set;
}
inline const std::vector<uint8_t>& sineWavetable()
{
    static const std::vector<uint8_t> table = makeSineWavetable();
    return table;
}

/// A sample block of `channels` × `frames` samples at `rate` Hz in
/// `format` (2 16-bit, 4 float, 5 looped 16-bit with `loopEnd` and
/// `loopFraction`; adaptive delta is written by the test that needs it),
/// channel c's frame n being `sample(c, n)` (-1..1).
template <class Sample>
std::vector<uint8_t> makeSampleBlock(int format, int channels, int frames, int rate, Sample sample,
                                     int loopEnd = 0, int loopFraction = 0)
{
    const int header = 16 + (format == 5 ? 64 : 0);
    const int bytesPer = format == 4 ? 4 : 2;
    std::vector<uint8_t> b(size_t(header + channels * frames * bytesPer), 0);
    qel::le::store<int32_t>(b.data() + 4, frames);
    qel::le::store<int32_t>(b.data() + 8, rate);
    b[12] = uint8_t(channels);
    b[13] = uint8_t(format);
    if (format == 5) {
        qel::le::store<int32_t>(b.data() + 16, loopEnd);
        qel::le::store<uint16_t>(b.data() + 20, uint16_t(loopFraction));
    }
    for (int n = 0; n < frames; ++n) {
        for (int c = 0; c < channels; ++c) {
            const double x = sample(c, n);
            uint8_t* at = b.data() + header + size_t(n * channels + c) * size_t(bytesPer);
            if (format == 4)
                qel::le::store<float>(at, float(x));
            else
                qel::le::store<int16_t>(at, int16_t(std::clamp(std::lround(x * 32768.0), -32768l, 32767l)));
        }
    }
    return b;
}

/// One 64-byte zone record over every key and velocity: its root key, user
/// sample, frame limit, loop length and loop pitch step, level factor 1.
struct ZoneRecord
{
    int rootKey = 69;
    int sample = 1;
    int frameLimit = 0;
    int loopLength = 0;
    float loopPitchStep = 0.0f;
    uint32_t flags = 0;

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> r(64, 0);
        qel::le::store<uint32_t>(r.data(), 0x7F7F0000u);
        qel::le::store<uint32_t>(r.data() + 4, uint32_t(rootKey) | flags);
        qel::le::store<uint32_t>(r.data() + 8, uint32_t(sample));
        qel::le::store<int32_t>(r.data() + 12, frameLimit);
        qel::le::store<int32_t>(r.data() + 16, loopLength);
        qel::le::store<float>(r.data() + 24, loopPitchStep);
        qel::le::store<float>(r.data() + 32, 1.0f);
        return r;
    }
};

/// The sample bank the rig's Sample element plays (no drum kit: a bank
/// from 10 on) and its entry.
constexpr int kSampleBank = 20;
/// A 440 Hz sine recorded at 44 kHz, 100 points a cycle, 44 cycles looped
/// whole, root key 69.
inline const std::vector<uint8_t>& sineSample()
{
    static const std::vector<uint8_t> block = makeSampleBlock(2, 1, 4400, 44000, [](int, int n) {
        return 0.9 * std::sin(2.0 * kPiD * n / 100.0);
    });
    return block;
}

/// Normalised setting of an integer parameter read as trunc(k x).
inline float setting(int n, float k)
{
    return (float(n) + 0.5f) / k;
}

using ElementKind = QVPlexaElement::Kind;

struct Sound
{
    std::vector<float> left;
    std::vector<float> right;
    int frames() const { return int(left.size()); }
};

/// A prepared engine over a content with one drawbar set and one
/// wavetable, element 1 sounding.
class PlayRig
{
public:
    explicit PlayRig(float rate = 48000.0f, int block = 256, uint32_t seed = 1)
        : m_rate(rate), m_block(block), m_content(std::make_unique<TestContent>())
    {
        m_content->addEntry(QVPlexaContent::Kind::Drawbars, 0, 0, drawbarSet());
        m_content->addEntry(QVPlexaContent::Kind::Wavetables, 0, 0, sineWavetable());
        ZoneRecord zone;
        zone.loopLength = 4400;
        setSample(sineSample(), zone);
        m_content->prepareBuffers(block);
        m_engine = std::make_unique<QVPlexa>(m_content.get(), 1);
        m_engine->seedRandom(seed);
        m_prepared = m_engine->setSampleRate(rate, block);
    }

    /// The zone table (one record) and user sample 1 the Sample element
    /// plays; set before its kind.
    void setSample(std::vector<uint8_t> block, const ZoneRecord& zone)
    {
        m_content->addEntry(QVPlexaContent::Kind::Samples, kSampleBank, 0, zone.bytes());
        m_content->addUserSample(QVPlexaContent::Kind::Samples, kSampleBank, zone.sample, std::move(block));
    }

    QVPlexa& engine() { return *m_engine; }
    QVPlexaElement& element() { return m_engine->element(0); }
    float rate() const { return m_rate; }
    bool prepared() const { return m_prepared; }

    /// Element 1 becomes `kind`, playing the test data (drawbar set,
    /// wavetable) where the kind takes some, through no filter.
    void setKind(ElementKind kind)
    {
        set(QVPlexaElement::ElementType, setting(int(kind), 15.9f));
        if (kind == ElementKind::Drawbar || kind == ElementKind::Wavetable) {
            set(QVPlexaElement::KindBank, 0.0f);
            set(QVPlexaElement::KindData, 0.0f);
        }
        if (kind == ElementKind::Sample) {
            set(QVPlexaElement::KindBank, setting(kSampleBank, 128.9f));
            set(QVPlexaElement::KindData, 0.0f);
            set(QVPlexaElement::SampleRole, 0.0f);
            set(QVPlexaElement::SampleContentKind, 0.0f);
        }
        if (kind == ElementKind::Analog) {
            // The master's saw alone: a silent saw as the slave, no second
            // slave (the basic set).
            set(QVPlexaElement::FirstKindSlot + 2, 0.0f);
            set(QVPlexaElement::FirstKindSlot + 16, 0.0f);
        }
        set(QVPlexaElement::FilterType, 0.0f);
        drain();
    }

    /// Sets a parameter of element 1 (or, with `group`, any group) as the
    /// main thread does, and lets the audio thread take it.
    void set(int index, float value, int group = 1)
    {
        m_engine->setParameter(group, index, value);
        drain();
    }
    void setGlobal(int index, float value) { set(index, value, 0); }
    void drain()
    {
        float* out[2] = {nullptr, nullptr};
        m_engine->render(out, 0, 0.0, 0);
    }

    void noteOn(int key, int velocity = 100) { send(0x90, key, velocity); }
    void noteOff(int key) { send(0x80, key, 0); }
    void controller(int number, int value) { send(0xB0, number, value); }
    /// -1 .. just under +1.
    void bend(float b)
    {
        const int value = std::clamp(int(std::lround((b + 1.0f) * 8192.0f)), 0, 16383);
        send(0xE0, value & 0x7F, value >> 7);
    }
    void send(int status, int a, int b)
    {
        const uint8_t message[3] = {uint8_t(status), uint8_t(a), uint8_t(b)};
        m_engine->midi(message, false);
    }

    /// Renders `frames` frames in blocks of `block` (the rig's block by
    /// default).
    Sound render(int frames, int block = 0)
    {
        if (block <= 0)
            block = m_block;
        Sound s;
        s.left.resize(size_t(frames));
        s.right.resize(size_t(frames));
        for (int done = 0; done < frames;) {
            const int n = std::min(block, frames - done);
            float* out[2] = {s.left.data() + done, s.right.data() + done};
            m_engine->render(out, n, 0.0, 0);
            done += n;
        }
        return s;
    }
    Sound seconds(double time) { return render(int(time * m_rate)); }

    /// Voices whose key is still held or sustained.
    int heldVoices() const
    {
        int n = 0;
        for (int i = 0; i < m_engine->activeVoiceCount(); ++i)
            n += m_engine->activeVoice(i).state != PlexaActiveVoice::Released;
        return n;
    }
    QVPlexaVoice& voiceAt(int position) { return m_engine->voice(m_engine->activeVoice(position).voice); }

private:
    float m_rate;
    int m_block;
    std::unique_ptr<TestContent> m_content;
    std::unique_ptr<QVPlexa> m_engine;
    bool m_prepared = false;
};

inline float peak(const std::vector<float>& x, int from = 0, int to = -1)
{
    if (to < 0 || to > int(x.size()))
        to = int(x.size());
    float p = 0.0f;
    for (int i = std::max(from, 0); i < to; ++i)
        p = std::max(p, std::fabs(x[size_t(i)]));
    return p;
}

inline bool allFinite(const Sound& s)
{
    auto finite = [](float v) { return std::isfinite(v); };
    return std::all_of(s.left.begin(), s.left.end(), finite) && std::all_of(s.right.begin(), s.right.end(), finite);
}

inline double rms(const std::vector<float>& x, int from = 0, int to = -1)
{
    if (to < 0 || to > int(x.size()))
        to = int(x.size());
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += double(x[size_t(i)]) * x[size_t(i)];
    return to > from ? std::sqrt(sum / (to - from)) : 0.0;
}

/// The power spectrum (|X|², bins 0 .. n/2) of x[from, from + n) under a
/// four-term Blackman-Harris window (sidelobes below -92 dB), zero-padded to
/// `padded` points.
inline std::vector<double> powerSpectrum(const std::vector<float>& x, int from, int n, int padded)
{
    std::vector<float> data(size_t(2 * padded), 0.0f);
    for (int i = 0; i < n; ++i) {
        const double t = 2.0 * kPiD * i / n;
        const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        data[size_t(2 * i)] = float(w * x[size_t(from + i)]);
    }
    fourierTransform(data.data(), padded, 0);
    std::vector<double> power(size_t(padded / 2 + 1));
    for (int k = 0; k <= padded / 2; ++k) {
        const double re = data[size_t(2 * k)];
        const double im = data[size_t(2 * k + 1)];
        power[size_t(k)] = re * re + im * im;
    }
    return power;
}

/// The frequency (Hz) of the strongest component within 6 % of `expected`
/// in x[from, from + 16384): the peak bin of a spectrum zero-padded four
/// times, refined by a parabola through the log powers around it.
inline double strongestNear(const std::vector<float>& x, double rate, double expected, int from)
{
    constexpr int n = 16384;
    constexpr int padded = 4 * n;
    if (from + n > int(x.size()))
        return 0.0;
    const std::vector<double> power = powerSpectrum(x, from, n, padded);
    const double binHz = rate / padded;
    const int low = std::max(1, int(expected * 0.94 / binHz));
    const int high = std::min(padded / 2 - 1, int(expected * 1.06 / binHz));
    int best = low;
    for (int k = low; k <= high; ++k) {
        if (power[size_t(k)] > power[size_t(best)])
            best = k;
    }
    const double a = std::log(power[size_t(best - 1)] + 1e-30);
    const double b = std::log(power[size_t(best)] + 1e-30);
    const double c = std::log(power[size_t(best + 1)] + 1e-30);
    const double d = a - 2.0 * b + c;
    const double offset = d < 0.0 ? 0.5 * (a - c) / d : 0.0;
    return (best + offset) * binHz;
}

/// Cents from `reference` to `hz`.
inline double cents(double hz, double reference)
{
    return 1200.0 * std::log2(hz / reference);
}

/// The times (frames, interpolated) at which x rises through 0.
inline std::vector<double> risingZeros(const std::vector<float>& x)
{
    std::vector<double> zeros;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            zeros.push_back(double(i - 1) + double(x[i - 1]) / double(x[i - 1] - x[i]));
    }
    return zeros;
}

} // namespace plexatest
