// WAV read and write throughput for 10 s of stereo at 48 kHz, per format,
// next to sox doing the same work on the same files (timed through QProcess,
// process start included: that is what a user pays for one conversion).
//
//   AudioFileBench --benchmark_filter=Read     our reader vs "sox in.wav -n"
//   AudioFileBench --benchmark_filter=Convert  float file -> quality N, ours vs sox
//   AudioFileBench --benchmark_filter=Write    our writer from memory
//   AudioFileBench --benchmark_filter=Chunks   a hostile file of a million
//       empty chunks (8 MB): how long the reader holds its caller before it
//       refuses the file (as long as a file that opens would, were the walk
//       unbounded, for seconds)
#include "qelFileFormats/wavFileReader.h"
#include "qelFileFormats/wavFileWriter.h"

#include <benchmark/benchmark.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Frames and samples are counted separately: a frame holds one sample per channel, so the 480000
// frames here are 960000 samples, and a block of 4096 frames is 8192 samples.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrames = 10 * kRate;
constexpr int kBlockFrames = 4096;

// Tag is the WAV format code, 1 for integer PCM and 3 for IEEE float.
struct PcmFormat
{
    const char* name;
    int tag;
    int bits;
};
// The benchmarks pick a format by its index in this table. BM_Convert and BM_SoxConvert take index
// 4 as the float file, and the read benchmarks cover 0 to 4, so a change of order or length has to
// be followed there.
const PcmFormat kFormats[] = {{"pcm8", 1, 8}, {"pcm16", 1, 16}, {"pcm24", 1, 24}, {"pcm32", 1, 32}, {"float32", 3, 32}};

// Interleaved test signal, built on the first call and kept. The noise generator starts from a
// fixed seed, so runs work on the same data. The sine reaches 0.6 and the noise 0.15 either way,
// so peaks stay within 0.75 and the clamp in writeSourceFile does not alter them.
const std::vector<float>& source()
{
    static const std::vector<float> samples = [] {
        std::vector<float> s(size_t(kFrames) * kChannels);
        uint32_t noise = 1;
        for (size_t i = 0; i < s.size(); ++i) {
            noise = noise * 1664525u + 1013904223u;
            // The shift leaves 24 bits, which a float holds exactly; dividing by 2^24 gives a
            // value from 0 up to but not including 1.
            s[i] = 0.6f * float(std::sin(0.0131 * double(i))) + 0.3f * (float(noise >> 8) / 16777216.0f - 0.5f);
        }
        return s;
    }();
    return samples;
}

// Appends the low bytes of v, lowest first, whatever the machine's byte order. Negative samples
// arrive as two's complement, so -2 in two bytes becomes FE FF. At most 4 bytes may be asked for,
// as v has 32 bits.
void le(std::string& out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(char(v >> (8 * i)));
}

/// A plain 44-byte-header WAV of the source in the given format.
void writeSourceFile(const std::string& path, const PcmFormat& f)
{
    const int bytesPerSample = f.bits / 8;
    const uint32_t dataBytes = uint32_t(source().size()) * uint32_t(bytesPerSample);
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the fmt chunk and 8
    // for the data header make 36. For pcm16 the data is 1920000 bytes, so 1920036 is written.
    le(out, 36 + dataBytes, 4);
    out += "WAVEfmt ";
    le(out, 16, 4);
    le(out, uint32_t(f.tag), 2);
    le(out, kChannels, 2);
    le(out, kRate, 4);
    le(out, uint32_t(kRate * kChannels * bytesPerSample), 4);
    le(out, uint32_t(kChannels * bytesPerSample), 2);
    le(out, uint32_t(f.bits), 2);
    out += "data";
    le(out, dataBytes, 4);
    for (float x : source()) {
        // Clamped in double, because a float cannot hold 2147483647 and full scale would round up
        // past the 32-bit range.
        const double c = x < -1.0f ? -1.0 : (x > 1.0f ? 1.0 : double(x));
        // Float is sent to case 0, as its 32 bits would otherwise choose the integer branch.
        switch (f.tag == 3 ? 0 : f.bits) {
        case 0: {
            uint32_t u;
            std::memcpy(&u, &x, 4);
            le(out, u, 4);
            break;
        }
        // 8-bit WAV samples are unsigned around 128: 0.5 gives 63.5, cut to 63, and is stored as
        // 191.
        case 8: out.push_back(char(uint8_t(128 + int(c * 127.0)))); break;
        case 16: le(out, uint32_t(int32_t(c * 32767.0)), 2); break;
        case 24: le(out, uint32_t(int32_t(c * 8388607.0)), 3); break;
        default: le(out, uint32_t(int32_t(c * 2147483647.0)), 4); break;
        }
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(out.data(), 1, out.size(), file);
    std::fclose(file);
}

// The constructor can write into dir because members are built before its body runs. The folder
// and the files in it go when the object is destroyed.
struct Files
{
    QTemporaryDir dir;
    std::string path(const std::string& name) const { return (dir.path() + "/" + QString::fromStdString(name)).toStdString(); }
    std::string source(int format) const { return path(std::string(kFormats[format].name) + ".wav"); }
    Files()
    {
        for (int i = 0; i < int(std::size(kFormats)); ++i)
            writeSourceFile(source(i), kFormats[i]);
    }
};

// The first call writes all five source files, and through them builds source(). The benchmarks
// call it ahead of their timed loops, so none of that is measured.
const Files& files()
{
    static const Files f;
    return f;
}

const QString& soxProgram()
{
    static const QString sox = QStandardPaths::findExecutable("sox");
    return sox;
}

// True only if sox ended by itself within 60 seconds with exit code 0; a crash, a timeout or a
// failed start gives false.
bool runSox(const QStringList& args)
{
    QProcess p;
    p.start(soxProgram(), args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Reads block after block into the start of the same buffer, which must hold at least 8192
// samples, and passes the running sample count as the position. A result of 0 or less ends the
// loop, so an early stop shows as a low total, which BM_Read checks.
int64_t readAll(const std::string& path, std::vector<float>& buffer)
{
    qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::path(path)));
    int64_t samples = 0;
    const int block = kBlockFrames * kChannels;
    int n;
    while ((n = reader->read(buffer.data(), int(samples), block)) > 0)
        samples += n;
    return samples;
}

// The count is in samples, while open takes its block size in frames. The last block may be short:
// 960000 samples make 117 blocks of 8192 and one of 1536. The result of close counts too, so
// success means the file was also finished.
bool writeAll(const std::string& path, int quality, const float* samples, int64_t count)
{
    qel::refptr<wavFileWriter> writer(new wavFileWriter);
    if (!writer->open(path.c_str(), kBlockFrames, kRate, kChannels, quality))
        return false;
    const int block = kBlockFrames * kChannels;
    for (int64_t i = 0; i < count; i += block)
        if (!writer->write(samples + i, int(std::min<int64_t>(block, count - i))))
            return false;
    return writer->close();
}

void setCounters(benchmark::State& state, int bytesPerSample)
{
    const int64_t samples = int64_t(state.iterations()) * kFrames * kChannels;
    state.SetItemsProcessed(samples);
    state.SetBytesProcessed(samples * bytesPerSample);
    // Each iteration handles 10 seconds of audio, so one that takes 5 ms shows as 2000.
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * 10.0, benchmark::Counter::kIsRate);
}

void BM_Read(benchmark::State& state)
{
    const PcmFormat& f = kFormats[state.range(0)];
    state.SetLabel(f.name);
    const std::string path = files().source(int(state.range(0)));
    std::vector<float> buffer(size_t(kBlockFrames) * kChannels);
    for (auto _ : state) {
        if (readAll(path, buffer) != int64_t(kFrames) * kChannels)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    setCounters(state, f.bits / 8);
}

void BM_SoxRead(benchmark::State& state)
{
    const PcmFormat& f = kFormats[state.range(0)];
    state.SetLabel(f.name);
    if (soxProgram().isEmpty()) {
        state.SkipWithError("sox not installed");
        return;
    }
    const QString path = QString::fromStdString(files().source(int(state.range(0))));
    for (auto _ : state)
        if (!runSox({path, "-n"}))
            state.SkipWithError("sox failed");
    setCounters(state, f.bits / 8);
}

void BM_Write(benchmark::State& state)
{
    const int quality = int(state.range(0));
    state.SetLabel("quality " + std::to_string(quality));
    const std::string path = files().path("write.wav");
    for (auto _ : state)
        if (!writeAll(path, quality, source().data(), int64_t(source().size())))
            state.SkipWithError("write failed");
    // Bytes per sample in the written file: 2, 3 and 4 for qualities 0, 1 and 2.
    setCounters(state, 2 + quality);
}

// The float file converted to each quality: read it, write it.
void BM_Convert(benchmark::State& state)
{
    const int quality = int(state.range(0));
    state.SetLabel("float32 -> quality " + std::to_string(quality));
    const std::string in = files().source(4);
    const std::string out = files().path("convert.wav");
    std::vector<float> all(source().size());
    for (auto _ : state) {
        qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::path(in)));
        // The whole file is read in one call, unlike in readAll, into memory allocated before the
        // timing.
        const int n = reader->read(all.data(), 0, int(all.size()));
        if (n != int(all.size()) || !writeAll(out, quality, all.data(), n))
            state.SkipWithError("convert failed");
    }
    // Throughput is counted on the 4-byte float input, not the output, so the rows for different
    // qualities can be compared with each other and with sox.
    setCounters(state, 4);
}

void BM_SoxConvert(benchmark::State& state)
{
    const int quality = int(state.range(0));
    state.SetLabel("float32 -> quality " + std::to_string(quality));
    if (soxProgram().isEmpty()) {
        state.SkipWithError("sox not installed");
        return;
    }
    const QString in = QString::fromStdString(files().source(4));
    const QString out = QString::fromStdString(files().path("soxconvert.wav"));
    // Our 16-bit quality does not dither, our 24-bit does; sox likewise.
    const QStringList args[] = {
        {"-D", in, "-b", "16", "-e", "signed-integer", out},
        {in, "-b", "24", "-e", "signed-integer", out},
        {in, "-b", "32", "-e", "floating-point", out},
    };
    // The rows of args stand in the order of the quality numbers, so quality serves as the index.
    for (auto _ : state)
        if (!runSox(args[quality]))
            state.SkipWithError("sox failed");
    setCounters(state, 4);
}

// sox on a file of one frame: the process start-up inside every sox figure.
void BM_SoxStartup(benchmark::State& state)
{
    if (soxProgram().isEmpty()) {
        state.SkipWithError("sox not installed");
        return;
    }
    const std::string path = files().path("one.wav");
    const float frame[kChannels] = {};
    // Two samples are one stereo frame.
    writeAll(path, 2, frame, kChannels);
    for (auto _ : state)
        if (!runSox({QString::fromStdString(path), "-n"}))
            state.SkipWithError("sox failed");
}

// A file of a million empty chunks: the time until the reader refuses it.
void BM_CountlessChunks(benchmark::State& state)
{
    // The file is built in a block of its own, so the 8 MB string is freed before the timing
    // starts.
    const std::string path = files().path("countless.wav");
    {
        std::string out = "RIFF";
        const int chunks = 1000000;
        // 4 for WAVE, 24 for fmt, 8 for each empty chunk and 8 for the data header: 8000036.
        le(out, uint32_t(4 + 24 + 8 * chunks + 8), 4);
        out += "WAVEfmt ";
        le(out, 16, 4);
        le(out, 1, 2);
        le(out, kChannels, 2);
        le(out, kRate, 4);
        le(out, kRate * kChannels * 2, 4);
        le(out, kChannels * 2, 2);
        le(out, 16, 2);
        for (int i = 0; i < chunks; ++i) {
            out += "JUNK";
            le(out, 0, 4);
        }
        // The data chunk comes last, so a walk in search of it has to pass every empty chunk
        // first.
        out += "data";
        le(out, 0, 4);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(out.data(), 1, out.size(), file);
        std::fclose(file);
    }
    for (auto _ : state) {
        try {
            qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::path(path)));
            // Refusal is expected as an exception from the constructor; getting here means the
            // file was accepted.
            state.SkipWithError("the file was read");
        } catch (const std::exception& refused) {
            benchmark::DoNotOptimize(refused.what());
        }
    }
}

// Wall-clock time is used because sox works in a child process, whose CPU time is not charged to
// this one.
BENCHMARK(BM_SoxStartup)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->DenseRange(0, 4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxRead)->DenseRange(0, 4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxConvert)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountlessChunks)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// Stands outside the unnamed namespace because the main it defines must be global.
BENCHMARK_MAIN();
