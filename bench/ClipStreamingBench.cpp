// Sixteen audio clips streaming WAV files from disk at once through the
// song arranger and the mixer: 44.1 kHz, 512-frame blocks on one thread,
// each clip looping over its own 10-second file, all files served by the
// one read-ahead thread. The argument paces the blocks: 0 renders them back
// to back, N at most N times faster than real time (10 seconds of audio),
// which leaves the read-ahead thread the time a device would. Reports how
// many times faster than real time the audio thread renders, by wall clock
// ("xRealTime") and by its own CPU time ("xRealTimeCpu"), the read-ahead
// thread's share of the CPU time spent ("streamingShare": the process's CPU
// time less the audio thread's, over the process's), and the audio
// thread's allocations per block (must be 0), and per second of audio the
// chunk reads it found still missing and rendered as silence
// ("starvedChunks/s"). The files come from a
// temporary folder, so after the first pass the page cache serves them.
#include "dsp/VEXAConductor.h"
#include "VEXAPlaybackTest/FixedRateDevice.h"
#include "VEXAPlaybackTest/MixerRig.h"

#include "AudioPlayback/AudioStreamingBuffer.h"
#include "AudioPlayback/StretchableAudioSource.h"
#include "AudioPlayback/SessionAudioFiles.h"
#include "dsp/DSPAudioEventProcessor.h"
#include "dsp/SongArranger.h"
#include "dsp/VEXAAudioClip.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/TranslatorFactory.h"

#include "TestSupport/AllocationCounter.h"
#include "qelFileFormats/wavFileReader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 512;
constexpr int kClips = 16;
constexpr int kFileSeconds = 10;
/// 120 BPM: two beats a second.
constexpr double kFileBeats = 2.0 * kFileSeconds;

/// Plays what its audio clip hands it.
class PlayerDSP : public vexaDSP
{
public:
    PlayerDSP() : vexaDSP(nullptr, "DSP", nullptr, "Player", nullptr)
    {
        for (auto& channel : m_pending)
            channel.assign(4096, 0.0f);
    }
    bool prepare(qvStreamInfo*) override { return true; }
    void streamInfoChanged(int, double) override {}
    bool midi(const unsigned char*) override { return true; }
    void addAudio(int channels, float** buffers, int frames, int*, int offset) override
    {
        for (int c = 0; c < std::min(channels, 2); ++c)
            std::copy(buffers[c], buffers[c] + frames, m_pending[c].begin() + offset);
    }
    void process(int, float**, int numOutputs, float** outputs, int frames, unsigned* flags, int offset) override
    {
        for (int c = 0; c < std::min(numOutputs, 2); ++c) {
            std::copy(m_pending[c].begin() + offset, m_pending[c].begin() + offset + frames, outputs[c]);
            std::fill(m_pending[c].begin() + offset, m_pending[c].begin() + offset + frames, 0.0f);
        }
        *flags &= ~1u;
    }

private:
    std::vector<float> m_pending[2];
};

/// A stereo 32-bit float WAV of a quiet tone.
QString writeTone(const QDir& dir, int index)
{
    const int frames = kRate * kFileSeconds;
    QByteArray bytes;
    auto u32 = [&bytes](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&bytes](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t dataBytes = uint32_t(frames) * 8u;
    bytes.append("RIFF");
    u32(36 + dataBytes);
    bytes.append("WAVEfmt ");
    u32(16);
    u16(3);
    u16(2);
    u32(kRate);
    u32(kRate * 8);
    u16(8);
    u16(32);
    bytes.append("data");
    u32(dataBytes);
    bytes.reserve(bytes.size() + int(dataBytes));
    const double step = 2.0 * 3.14159265358979 * (110.0 + 20.0 * index) / kRate;
    for (int f = 0; f < frames; ++f) {
        const float v = float(0.05 * std::sin(step * f));
        bytes.append(reinterpret_cast<const char*>(&v), 4);
        bytes.append(reinterpret_cast<const char*>(&v), 4);
    }
    const QString path = dir.filePath(QString("clip%1.wav").arg(index));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_SixteenStreamingClips(benchmark::State& state)
{
    QTemporaryDir folder;
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    StateNode client(nullptr, "Client", map.get(), false);
    qel::refptr<VEXAConductor> conductor(new VEXAConductor(&client, "Conductor", map.get(), true));
    qel::refptr<mixertest::FixedRateDevice> device(
        new mixertest::FixedRateDevice("Audio::Bench", kRate, kBlock));
    qel::refptr<SessionAudioFiles> manager(new SessionAudioFiles);

    std::vector<qel::refptr<PlayerDSP>> players;
    std::vector<qel::refptr<StretchableAudioSource>> sources;
    std::vector<qel::refptr<VEXAAudioClip>> clips;
    {
        mixertest::MixerRig rig(conductor.get(), 0);
        qel::refptr<SongArranger> arranger(new SongArranger(conductor.get(), rig.mixer.get()));
        for (int i = 0; i < kClips; ++i) {
            const std::string name = "Track" + std::to_string(i + 1);
            rig.add(name, MixerChannelType::Instrument, 1);
            players.emplace_back(new PlayerDSP);
            qel::refptr<DSPAudioEventProcessor> processor(
                new DSPAudioEventProcessor(players.back().get(), conductor.get()));
            rig.strip(name).channel->setSlotProcessor(processor.get(), 0);

            const QString path = writeTone(QDir(folder.path()), i);
            sources.emplace_back(new StretchableAudioSource(
                qel::refptr<qelAudioFormatReader>(new wavFileReader(std::filesystem::path(path.toStdString()))).get(),
                manager.get()));
            clips.emplace_back(new VEXAAudioClip(conductor.get()));
            VEXAAudioClip& clip = *clips.back();
            clip.postSetLength(kFileBeats);
            clip.postSetLoopedLength(kFileBeats);
            clip.postSetMute(false);
            clip.setPlayEndBeat(kFileBeats);
            clip.setAudioSource(sources.back().get());
            clip.setProcessor(processor.get());
            arranger->addClip(&clip, true);
        }

        const auto block = [&] {
            conductor->runAudioQueue();
            conductor->beginBlock(device.get(), 0, 2, kBlock);
            if (conductor->hasFormatChanged()) {
                for (auto& clip : clips)
                    clip->prepare(conductor->getStreamInfo());
                rig.mixer->prepare(conductor->getStreamInfo());
            }
            if (conductor->hasTransportChanged())
                rig.mixer->transportChanged(int(conductor->getTransportFlags()), conductor->getRelocationDelta());
            for (auto& channel : rig.deviceOut)
                std::fill(channel.begin(), channel.begin() + kBlock, 0.0f);
            float* outputs[2] = {rig.deviceOut[0].data(), rig.deviceOut[1].data()};
            arranger->process(device.get(), 0, nullptr, 2, outputs, kBlock);
            conductor->endBlock(kBlock);
        };
        for (int i = 0; i < 40; ++i) {
            block();
            arranger->idle();
        }
        const std::string uncounted = varnel::test::uncountedAllocationKinds();
        if (!uncounted.empty()) {
            state.SkipWithError(("the allocation counter misses: " + uncounted).c_str());
            return;
        }

        long allocations = 0;
        const auto streamingCounts = [&](long (AudioStreamingBuffer::*count)() const) {
            long sum = 0;
            for (auto& source : sources)
                sum += (source->buffer()->*count)();
            return sum;
        };
        const long starvedBefore = streamingCounts(&AudioStreamingBuffer::starvedChunks);
        const double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double threadStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const int pace = int(state.range(0));
        const auto blockTime = std::chrono::duration<double>(double(kBlock) / kRate / std::max(pace, 1));
        auto deadline = std::chrono::steady_clock::now();
        for (auto _ : state) {
            varnel::test::CountAllocations audioThread;
            block();
            allocations += audioThread.count();
            if (pace > 0) {
                deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(blockTime);
                std::this_thread::sleep_until(deadline);
            }
        }
        const double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
        const double audioCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart;
        benchmark::DoNotOptimize(rig.deviceOut[0].data());
        const double blocks = double(state.iterations());
        state.counters["xRealTime"] = benchmark::Counter(blocks * kBlock / kRate, benchmark::Counter::kIsRate);
        state.counters["xRealTimeCpu"] = audioCpu > 0.0 ? blocks * kBlock / kRate / audioCpu : 0.0;
        state.counters["streamingShare"] = processCpu > 0.0 ? (processCpu - audioCpu) / processCpu : 0.0;
        state.counters["allocations/block"] = double(allocations) / blocks;
        const double seconds = blocks * kBlock / kRate;
        state.counters["starvedChunks/s"] =
            double(streamingCounts(&AudioStreamingBuffer::starvedChunks) - starvedBefore) / seconds;
        state.SetItemsProcessed(state.iterations() * kBlock);
        arranger->postStopAll(true);
        block();
        block();
        arranger->idle();
        conductor->clearQueues();
    }
    clips.clear();
    sources.clear();
    conductor->clearQueues();
}
BENCHMARK(BM_SixteenStreamingClips)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SixteenStreamingClips)
    ->Arg(10)
    ->Iterations(kRate * kFileSeconds / kBlock)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
