#pragma once
// WAV files the instrument tests, the benchmarks and the playback tests play:
// written byte by byte (RIFF, "fmt ", an optional "smpl" chunk with the root
// key and one forward loop, "data"), so that what the engine reads is
// exactly what a test asked for. 16- and 24-bit integer data.

#include <cstdint>
#include <string>
#include <vector>

namespace k7instrumenttest {

struct TestWav
{
    int rate = 48000;
    int channels = 1;
    /// 16 or 24.
    int bits = 16;
    /// Interleaved, -1 ... 1.
    std::vector<float> samples;
    /// Written into a "smpl" chunk when root > 0 or a loop is set.
    int root = 0;
    /// First and last frame of the loop (inclusive); no loop when last < 0.
    int loopFirst = 0;
    int loopLast = -1;
};

/// Writes `wav` to `path`; false when the file cannot be written.
bool writeTestWav(const std::string& path, const TestWav& wav);

/// `frames` frames of a sine of `hz` at `amplitude` on every channel.
TestWav sineWav(int rate, int channels, int bits, double hz, float amplitude, int frames);

/// A folder of its own for the run, removed at the end of the process.
const std::string& testSampleFolder();

/// The instruments' standard sounds, written once per run into the folder:
/// a stereo 24-bit sine of 261.625 Hz (middle C) with a loop over its
/// whole 200 cycles, at a rate of 52325 Hz where a cycle is exactly 200
/// frames, so the loop has no seam; and a 10 ms decaying noise burst, the
/// excitation of the physical model.
const std::string& loopingSineSample();
const std::string& pluckSample();
/// The looping sine a quarter cycle on: a sound that starts at its peak,
/// as one cut from a longer recording may.
const std::string& loopingCosineSample();
/// A 48 kHz mono loop of four beats at 120 bpm, one hit on each: a low
/// burst (60 Hz), a noise burst, a short high burst (7 kHz) and a noise
/// burst, each decaying: what the sample players slice and stretch.
const std::string& fourHitLoopSample();
/// A tonewheel content of pure sines: twelve tables at 44.1 kHz of 0.2 s
/// (8820 frames), partial k of class c a sine at amplitude
/// TonewheelAmplitude of MIDI note 12 (k + 2) + c, its frequency rounded to
/// whole cycles of the table (exact for every A).
constexpr int TonewheelAmplitude = 16000;
const std::string& tonewheelContent();

} // namespace k7instrumenttest
