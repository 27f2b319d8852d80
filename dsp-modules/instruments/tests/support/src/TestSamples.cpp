/*
 * Builds the audio and table files that instrument tests load, writing them into a temporary
 * folder that lasts as long as the process. A sample is first filled in as a TestWav in memory,
 * then writeTestWav turns it into RIFF bytes with the small put and chunk helpers. Each public
 * sample function keeps its path in a function-local static, so the first call generates the file
 * and later calls return the same string. Those initialisers ask testSampleFolder() for the
 * folder, which creates it on first use.
 */
#include "K7InstrumentsTest/TestSamples.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace k7instrumenttest {

namespace {

void put16(std::string& out, uint32_t v)
{
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}

// Low half first, so the four bytes come out little-endian whatever the host's byte order:
// 0x12345678 is written as 78 56 34 12.
void put32(std::string& out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The size field holds the body length without the pad byte, as RIFF requires, while the pad keeps
// the next chunk on an even offset. A mono 24-bit file with 5 frames has 15 data bytes: the field
// says 15 and 16 bytes follow. `id` must have at least four characters.
void chunk(std::string& out, const char* id, const std::string& body)
{
    out.append(id, 4);
    put32(out, uint32_t(body.size()));
    out += body;
    if (body.size() % 2)
        out.push_back('\0');
}

class Folder
{
public:
    Folder()
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/k7instrumenttest-XXXXXX";
        if (const char* made = mkdtemp(pattern))
            m_path = made;
    }
    // Runs at process exit for the static instance. The error_code overload keeps a failed removal
    // from throwing out of a destructor, and an empty path means that no folder was made.
    ~Folder()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace

// Expects interleaved samples. The chunks are gathered in strings first because each header needs
// the size of its finished body, and the outer RIFF size depends on the chunks inside it.
bool writeTestWav(const std::string& path, const TestWav& wav)
{
    // Any depth other than 24 is stored as two bytes a sample, so `bits` should be 16 or 24 for
    // the format chunk to agree with the data.
    const int bytes = wav.bits == 24 ? 3 : 2;
    std::string format;
    put16(format, 1);
    put16(format, uint32_t(wav.channels));
    put32(format, uint32_t(wav.rate));
    put32(format, uint32_t(wav.rate * wav.channels * bytes));
    put16(format, uint32_t(wav.channels * bytes));
    put16(format, uint32_t(wav.bits));
    std::string data;
    const double full = wav.bits == 24 ? 8388607.0 : 32767.0;
    for (float s : wav.samples) {
        // Clipping comes before scaling so that lround cannot leave the integer range. The scale
        // is symmetric: in 16 bits, 1.0 gives 32767 and -1.0 gives -32767. The low bytes of the
        // two's complement value are then written lowest first.
        const double clipped = s > 1.0f ? 1.0 : (s < -1.0f ? -1.0 : double(s));
        const auto v = uint32_t(int32_t(std::lround(clipped * full)));
        for (int b = 0; b < bytes; ++b)
            data.push_back(char((v >> (8 * b)) & 0xFF));
    }
    std::string body = "WAVE";
    chunk(body, "fmt ", format);
    // A root of 0 or less and a negative loopLast both mean "not set"; with neither set, the file
    // has no smpl chunk. With a loop but no root, the unity note falls back to 60.
    if (wav.root > 0 || wav.loopLast >= 0) {
        std::string smpl;
        put32(smpl, 0);                                         // manufacturer
        put32(smpl, 0);                                         // product
        // In nanoseconds, truncated: 48000 Hz gives 20833.
        put32(smpl, uint32_t(1000000000.0 / wav.rate));          // sample period
        put32(smpl, uint32_t(wav.root > 0 ? wav.root : 60));    // unity note
        put32(smpl, 0);                                         // pitch fraction
        put32(smpl, 0);                                         // SMPTE format
        put32(smpl, 0);                                         // SMPTE offset
        put32(smpl, wav.loopLast >= 0 ? 1 : 0);                 // loops
        put32(smpl, 0);                                         // sampler data
        if (wav.loopLast >= 0) {
            put32(smpl, 0);                                     // cue point
            put32(smpl, 0);                                     // forward
            put32(smpl, uint32_t(wav.loopFirst));
            // The smpl end point is the last frame played, not one past it, so a loop over 40000
            // frames from 0 ends at 39999.
            put32(smpl, uint32_t(wav.loopLast));
            put32(smpl, 0);                                     // fraction
            put32(smpl, 0);                                     // endless
        }
        chunk(body, "smpl", smpl);
    }
    chunk(body, "data", data);
    std::string file;
    chunk(file, "RIFF", body);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), std::streamsize(file.size()));
    return bool(out);
}

TestWav sineWav(int rate, int channels, int bits, double hz, float amplitude, int frames)
{
    TestWav wav;
    wav.rate = rate;
    wav.channels = channels;
    wav.bits = bits;
    wav.samples.resize(std::size_t(frames) * std::size_t(channels));
    for (int f = 0; f < frames; ++f) {
        const float s = amplitude * float(std::sin(2.0 * M_PI * hz * f / rate));
        for (int c = 0; c < channels; ++c)
            wav.samples[std::size_t(f * channels + c)] = s;
    }
    return wav;
}

const std::string& testSampleFolder()
{
    // Built on the first call and destroyed at exit, so paths handed out stay usable for the whole
    // run. The path strings built from it are finished later and therefore destroyed earlier.
    static const Folder folder;
    return folder.path();
}

namespace {

/// The looping middle-C sine, starting `startFrame` frames into its cycle
/// of 200, written to `name` in the run's folder.
std::string writeLoopingSine(const char* name, int startFrame)
{
    // The rate is chosen so that a cycle is exactly 200 frames: 52325 / 200 = 261.625 Hz, very
    // near middle C. The file then holds 200 whole cycles, 40000 frames, and its end meets its
    // start.
    constexpr int kRate = 52325;
    constexpr int kCycles = 200;
    TestWav wav = sineWav(kRate, 2, 24, kRate / 200.0, 0.5f, kCycles * 200);
    // Whole cycles rotated: the loop still has no seam.
    std::rotate(wav.samples.begin(), wav.samples.begin() + 2 * startFrame, wav.samples.end());
    wav.root = 60;
    wav.loopFirst = 0;
    wav.loopLast = kCycles * 200 - 1;
    const std::string p = testSampleFolder() + "/" + name;
    writeTestWav(p, wav);
    return p;
}

} // namespace

const std::string& loopingSineSample()
{
    static const std::string path = writeLoopingSine("loop.wav", 0);
    return path;
}

const std::string& loopingCosineSample()
{
    // A quarter cycle on.
    static const std::string path = writeLoopingSine("cosine-loop.wav", 50);
    return path;
}

const std::string& pluckSample()
{
    static const std::string path = [] {
        constexpr int kRate = 48000;
        // 480 frames, or 10 ms.
        constexpr int kFrames = kRate / 100;
        TestWav wav;
        wav.rate = kRate;
        // Noise through a one-pole low-pass (about 1.2 kHz): a soft pluck.
        K7Rand15 random(5);
        float smooth = 0.0f;
        for (int f = 0; f < kFrames; ++f) {
            // Falls from 1 to about e^-5, or 0.007, at the last frame, so the sample ends close to
            // silence.
            const float decay = float(std::exp(-5.0 * f / kFrames));
            smooth += ((random.nextUnipolar() * 2.0f - 1.0f) - smooth) * 0.15f;
            wav.samples.push_back(smooth * 2.0f * decay);
        }
        const std::string p = testSampleFolder() + "/pluck.wav";
        writeTestWav(p, wav);
        return p;
    }();
    return path;
}

const std::string& fourHitLoopSample()
{
    static const std::string path = [] {
        constexpr int kRate = 48000;
        // Half a second a beat, 120 beats a minute; the four beats fill 96000 frames, or 2 s.
        constexpr int kBeat = kRate / 2;
        TestWav wav;
        wav.rate = kRate;
        wav.samples.assign(4 * kBeat, 0.0f);
        K7Rand15 random(9);
        for (int hit = 0; hit < 4; ++hit) {
            const bool high = hit == 2;
            // 1500 frames for the high hit and 9000 for the others. Both are shorter than the
            // 24000-frame beat, so hits never overlap and the plain assignment below loses
            // nothing.
            const int length = high ? kRate / 32 : kRate * 3 / 16;
            for (int i = 0; i < length; ++i) {
                const double t = double(i) / kRate;
                const double env = std::exp(-t * (high ? 120.0 : 25.0));
                double x;
                if (hit == 0)
                    x = std::sin(2.0 * M_PI * 60.0 * t);
                else if (high)
                    x = std::sin(2.0 * M_PI * 7000.0 * t);
                else
                    x = random.nextUnipolar() * 2.0f - 1.0f;
                wav.samples[std::size_t(hit * kBeat + i)] = float(0.8 * env * x);
            }
        }
        const std::string p = testSampleFolder() + "/four-hits.wav";
        writeTestWav(p, wav);
        return p;
    }();
    return path;
}

// The file is 28 header words of 32 bits followed by 16-bit tables, one table for each of 12 pitch
// classes. Words 4 to 15 hold the table starts and words 16 to 27 the table lengths. Both parts
// are written in the host's byte order.
const std::string& tonewheelContent()
{
    static const std::string path = [] {
        constexpr int kFrames = 8820;
        constexpr int kClasses = 12;
        constexpr int kPartials = 8;
        constexpr int kHeaderWords = 28;
        std::vector<int32_t> header(kHeaderWords, 0);
        const float h = 0.0f; // the tables' rate is 44.1 kHz
        std::memcpy(&header[1], &h, 4);
        std::vector<int16_t> tables;
        for (int c = 0; c < kClasses; ++c) {
            // Counted in 16-bit units from the start of the file, hence twice the header words:
            // class 0 starts at 56, and class 1 at 56 + 70560 = 70616.
            header[std::size_t(4 + c)] = int32_t(kHeaderWords * 2 + int(tables.size()));
            header[std::size_t(16 + c)] = kFrames * kPartials;
            double cycles[kPartials];
            for (int k = 0; k < kPartials; ++k) {
                // Partials are octaves apart, starting at MIDI note 24 + c. Rounding to whole
                // cycles lets the 0.2 s table repeat without a seam, at the cost of moving pitches
                // to multiples of 5 Hz: note 24, 32.7 Hz, would take 6.54 cycles and gets 7, or 35
                // Hz.
                const double hz = 440.0 * std::pow(2.0, (12.0 * (k + 2) + c - 69.0) / 12.0);
                cycles[k] = std::round(hz * kFrames / 44100.0);
            }
            for (int f = 0; f < kFrames; ++f) {
                // Interleaved: the eight partials of one frame lie side by side, as channels
                // would.
                for (int k = 0; k < kPartials; ++k)
                    tables.push_back(int16_t(std::lround(TonewheelAmplitude * std::sin(2.0 * M_PI * cycles[k] * f / kFrames))));
            }
        }
        const std::string p = testSampleFolder() + "/tonewheels.bin";
        std::FILE* file = std::fopen(p.c_str(), "wb");
        if (file) {
            std::fwrite(header.data(), 4, header.size(), file);
            std::fwrite(tables.data(), 2, tables.size(), file);
            std::fclose(file);
        }
        return p;
    }();
    return path;
}

} // namespace k7instrumenttest
