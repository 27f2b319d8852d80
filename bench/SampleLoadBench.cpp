// Sample loading throughput (MB of file per second) next to libsndfile
// decoding the same file to floats, both in this process, one after the
// other in one run. Files are made by sox: 16-bit, 24-bit and float WAV and
// big-endian 24-bit AIFF, each as a 10-second stereo file at 48 kHz (under
// 5 MB: read whole, then decoded from memory) and as a 60-second one
// (decoded piece by piece through the file).
//
// Both sides decode into fresh memory that stays alive, as the content
// manager keeps what it loaded: freeing each result at once would let the
// next load reuse its pages, or, depending on the allocator's trimming,
// hand them back and fault them in again, which measures the allocator
// rather than the decoder. Both decode into blocks from k7NewSampleBlock,
// with the same page advice (huge pages, all pages mapped in one call), so
// the figures compare the decoders. The kept blocks
// are released, untimed, whenever they pass kKeptBytes; the allocator's mmap
// threshold is pinned so that a release never hands the next loads reused
// pages.
//
// What each side makes of the file: libsndfile floats throughout; the
// sample reader keeps 16-bit files as 16-bit integers (what the engine
// plays from) and makes floats of the rest.
//
// Each file is loaded by the two in turn, ROUNDS times (which of the two
// goes first alternates too), and each side's best and median wall-clock
// time are shown: on a shared machine other work only ever slows a load
// down, and alternating puts a change in the machine's load on both sides.
// Beside them the median CPU time (user + system) of a load, which waiting
// for a core does not inflate, and the least and most of the rounds' CPU
// ratios. Ratios are libsndfile's time over ours: above 1, ours is faster.
// On a busy machine the best wall-clock time is luck (a load that happened
// to find a core and the memory bus free): read the CPU ratio there.
//
//   SampleLoadBench [ROUNDS [FORMAT]]      the table (default 25 rounds; FORMAT
//                                          limits it to names holding it, e.g. wavfloat)
//   SampleLoadBench --decode FILE          one load, for timing from outside
#include "K7Samples/Sample.h"
#include "K7Samples/SampleFile.h"

#include "K7Base/K7File.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <malloc.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kMaxMegabytes = 5; // the content manager's limit for reading whole
// Decoded samples kept alive at most: a few dozen of the 60 s ones.
constexpr int64_t kKeptBytes = int64_t(512) << 20;
// Blocks at least this large are mapped fresh from the system (see main).
constexpr int kMmapThreshold = 64 * 1024;

struct Format
{
    const char* name;
    const char* extension;
    const char* bits;
    const char* encoding;
};
const Format kFormats[] = {
    {"wav16", "wav", "16", "signed-integer"},
    {"wav24", "wav", "24", "signed-integer"},
    {"wavfloat", "wav", "32", "floating-point"},
    {"aiff24", "aiff", "24", "signed-integer"},
};
const int kSeconds[] = {10, 60};

const QString& soxProgram()
{
    static const QString sox = QStandardPaths::findExecutable("sox");
    return sox;
}

bool runSox(const QStringList& args)
{
    QProcess p;
    p.start(soxProgram(), args);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

struct Files
{
    QTemporaryDir dir;
    QString path(int format, int seconds) const
    {
        const Format& f = kFormats[format];
        return dir.filePath(QString("%1-%2s.%3").arg(f.name).arg(seconds).arg(f.extension));
    }
    Files()
    {
        for (int f = 0; f < int(std::size(kFormats)); ++f) {
            for (int seconds : kSeconds)
                runSox({"-n", "-r", "48000", "-c", "2", "-b", kFormats[f].bits, "-e", kFormats[f].encoding, path(f, seconds),
                        "synth", QString::number(seconds), "sine", "440", "pinknoise", "gain", "-3"});
        }
        // Fresh files are still being written back; reads timed meanwhile
        // would measure the disk.
        ::sync();
    }
};

const Files& files()
{
    static const Files f;
    return f;
}

/// The sample decoded from path, or null.
std::unique_ptr<Sample> load(const char* path)
{
    auto sample = std::make_unique<Sample>(path, nullptr, 0, nullptr);
    std::unique_ptr<K7File> file(k7OpenFile(path, false));
    if (!file || !k7DecodeSample(sample.get(), file.get(), kMaxMegabytes, 0, true, 0.0f))
        return nullptr;
    return sample;
}

/// The file decoded by libsndfile into floats; null when it fails.
std::unique_ptr<char[]> loadWithSndfile(const char* path, int64_t* bytes)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (!file)
        return nullptr;
    *bytes = int64_t(info.frames) * info.channels * int64_t(sizeof(float));
    // The block the sample reader decodes into, with the same page advice.
    std::unique_ptr<char[]> block(k7NewSampleBlock(*bytes));
    const sf_count_t read = sf_readf_float(file, reinterpret_cast<float*>(block.get()), info.frames);
    sf_close(file);
    return read == info.frames ? std::move(block) : nullptr;
}

/// Decoded results kept alive until they pass kKeptBytes, then freed
/// between two timed loads.
class Kept
{
public:
    template <class T>
    void keep(T result, int64_t bytes)
    {
        m_bytes += bytes;
        m_results.push_back(std::shared_ptr<void>(std::move(result)));
        if (m_bytes > kKeptBytes) {
            m_results.clear();
            m_bytes = 0;
        }
    }

private:
    std::vector<std::shared_ptr<void>> m_results;
    int64_t m_bytes = 0;
};

/// Wall-clock and CPU (user + system) time of this thread, in seconds.
struct Clock
{
    double wall;
    double cpu;

    static Clock now()
    {
        // The thread's CPU clock counts user and system time to the
        // nanosecond; getrusage counts the same in scheduler ticks.
        timespec cpu{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                double(cpu.tv_sec) + double(cpu.tv_nsec) * 1e-9};
    }
};

/// The times of one side's loads of one file.
struct Times
{
    std::vector<double> wall;
    std::vector<double> cpu;

    void add(const Clock& start)
    {
        const Clock end = Clock::now();
        wall.push_back(end.wall - start.wall);
        cpu.push_back(end.cpu - start.cpu);
    }
    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
    }
    double best() const { return wall.empty() ? 0.0 : *std::min_element(wall.begin(), wall.end()); }
    /// The least and the most of the rounds' CPU-time ratios, theirs over
    /// this one's (the two loads of a round ran one after the other).
    std::pair<double, double> cpuRatioSpread(const Times& theirs) const
    {
        std::vector<double> ratios;
        for (size_t i = 0; i < cpu.size() && i < theirs.cpu.size(); ++i)
            ratios.push_back(cpu[i] > 0.0 ? theirs.cpu[i] / cpu[i] : 0.0);
        if (ratios.empty())
            return {0.0, 0.0};
        const auto [least, most] = std::minmax_element(ratios.begin(), ratios.end());
        return {*least, *most};
    }
    double medianWall() const { return median(wall); }
    double medianCpu() const { return median(cpu); }
};

double loadAverage()
{
    double load[1] = {0.0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--decode") == 0)
        return load(argv[2]) ? 0 : 1;
    // glibc raises its mmap threshold to the size of the largest block it
    // has unmapped: after the first release of the kept blocks every later
    // block would come from the heap and reuse the pages just freed, which
    // are neither zeroed nor faulted in again. Such a load costs the
    // decoder's passes alone, and which side meets reused pages is luck.
    // Pinned, every block is freshly mapped, as the file says above.
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 25;
    const char* only = argc >= 3 ? argv[2] : "";
    if (soxProgram().isEmpty()) {
        std::fprintf(stderr, "sox is not installed (scripts/dev.sh installs it): it makes the files\n");
        return 1;
    }
    files();
    std::printf("Stereo 48 kHz files made by sox (sine + pink noise); %d rounds per file, ours and libsndfile\n"
                "alternating (after one untimed round each); files under %d MiB read whole; blocks of %d KiB and more\n"
                "freshly mapped; %ld cores, load average %.1f\n",
                rounds, kMaxMegabytes, kMmapThreshold / 1024, sysconf(_SC_NPROCESSORS_ONLN), loadAverage());
    std::printf("%-14s %6s | %27s | %27s | %16s | %13s | %s\n", "", "", "ours", "libsndfile", "ratio (theirs/ours)",
                "CPU ms (med)", "rounds' CPU ratio");
    std::printf("%-14s %6s | %8s %8s %9s | %8s %8s %9s | %7s %7s %6s | %6s %6s | %s\n", "file", "MB", "best ms",
                "med ms", "best MB/s", "best ms", "med ms", "best MB/s", "best", "median", "CPU", "ours", "sndf",
                "least-most");
    int failures = 0;
    for (int f = 0; f < int(std::size(kFormats)); ++f) {
        if (!std::strstr(kFormats[f].name, only))
            continue;
        for (int s = 0; s < int(std::size(kSeconds)); ++s) {
            const std::string path = files().path(f, kSeconds[s]).toStdString();
            const double megabytes = double(QFileInfo(QString::fromStdString(path)).size()) / 1e6;
            Kept kept;
            Times ours;
            Times theirs;
            for (int round = 0; round <= rounds; ++round) { // round 0 warms up
                std::unique_ptr<Sample> sample;
                std::unique_ptr<char[]> block;
                int64_t bytes = 0;
                Times scratch;
                const auto loadOurs = [&](Times& t) {
                    const Clock start = Clock::now();
                    sample = load(path.c_str());
                    t.add(start);
                };
                const auto loadTheirs = [&](Times& t) {
                    const Clock start = Clock::now();
                    block = loadWithSndfile(path.c_str(), &bytes);
                    t.add(start);
                };
                Times& o = round > 0 ? ours : scratch;
                Times& u = round > 0 ? theirs : scratch;
                if (round % 2) {
                    loadOurs(o);
                    loadTheirs(u);
                } else {
                    loadTheirs(u);
                    loadOurs(o);
                }
                if (!sample || !block) {
                    ++failures;
                    break;
                }
                const int64_t sampleBytes = sample->size;
                kept.keep(std::move(sample), sampleBytes);
                kept.keep(std::move(block), bytes);
            }
            const std::string name = std::string(kFormats[f].name) + " " + std::to_string(kSeconds[s]) + " s";
            const auto [least, most] = ours.cpuRatioSpread(theirs);
            std::printf("%-14s %6.2f | %8.2f %8.2f %9.0f | %8.2f %8.2f %9.0f | %7.2f %7.2f %6.2f | %6.2f %6.2f | "
                        "%.2f-%.2f\n",
                        name.c_str(), megabytes, ours.best() * 1e3, ours.medianWall() * 1e3, megabytes / ours.best(),
                        theirs.best() * 1e3, theirs.medianWall() * 1e3, megabytes / theirs.best(),
                        theirs.best() / ours.best(), theirs.medianWall() / ours.medianWall(),
                        theirs.medianCpu() / ours.medianCpu(), ours.medianCpu() * 1e3, theirs.medianCpu() * 1e3, least,
                        most);
            std::fflush(stdout);
        }
    }
    std::printf("load average at the end %.1f\n", loadAverage());
    return failures ? 1 : 0;
}
