#pragma once
// What a drum loop is made of: the slices between its onsets, which slices
// are the kick, the snare, the hat and the open hat, a kit of 12 sounds
// chosen from the slices, and the loop's tempo.
//
// The mono signal is cut into blocks of 128 frames (at 44.1 and 48 kHz;
// 256 at 96 kHz) and each block's energy measured in octave bands by a
// cascade of half-band splits. Slices come from the sample's stored slice
// markers when it has them, else from the onset detector (a signal with
// clear attacks) or from the attack curve of the band energies. Each slice
// sums the band energies of its blocks; from low, mid and high sums, the
// median band and the slice length, slices are classed and the kit chosen:
// kick, snare, hat and open hat first, then the others, the most alike
// merged until 12 remain. The tempo is the sample's stored one, else the
// onset detector's (60 to 180 bpm, at least 4 slices), else the length's:
// a loop of up to 0.75 s is one beat at 120 bpm, longer ones are halved
// down to a beat of at most 0.75 s.
//
// Attached to its sample as metadata 'B3ta', made on first use (of) on the
// control thread that loads samples, immutable afterwards. The analysis
// runs synchronously and allocates; it is not for the audio thread.

#include "K7Samples/Sample.h"

#include <cstdint>
#include <cstdio>
#include <memory>

/// A new array of frames mono values (freed by the caller with delete[]):
/// the channels of interleaved data summed, not averaged; 16-bit values
/// scaled by 2^-15, floats as they are. Null for bits other than 16 or 32.
float* mixSampleToMono(const void* data, int bits, int channels, int frames);

/// Moves *end (frames, exclusive) to the frame near it where the signal is
/// most mirror-symmetric over window frames, so that a slice played forwards
/// and then backwards from there turns without a step, and answers the
/// fraction of the slice a tail fade may take: 0.2 s of it, at most 0.35.
/// The signal is mono (null: the sample's data, channels summed). 0 and
/// *end unchanged when the slice is shorter than 3 windows or there is no
/// signal.
float findTailTurn(const float* mono, const Sample* sample, float sampleRate, int start, int* end, int window);

class BeatAnalysis : public Sample::Metadata
{
public:
    static constexpr int kId = 0x42337461; // 'B3ta'
    static constexpr int KitSize = 12;
    static constexpr int MaxBands = 10;
    /// Band sums kept per slice.
    static constexpr int SliceBands = 9;

    /// One analysis block: [0] peak, [1 + b] energy of band b (0 = lowest),
    /// [11] envelope, [12] attack.
    struct BandRecord
    {
        float values[13];
    };

    /// Class flags of a slice.
    enum SliceClass : int32_t { Low = 1, Mid = 2, High = 4, Long = 8 };

    struct Slice
    {
        /// The stored marker's beat; -1 for slices found in the signal.
        float beat;
        /// Frames.
        int32_t onset;
        /// The onset moved back to a zero crossing (attack-curve slices).
        int32_t start;
        float bands[SliceBands];
        float peak;
        /// Position 0 ... 11 in the kit map.
        int32_t kitPosition;
        int32_t classFlags;
    };
    static_assert(sizeof(Slice) == 60, "15 words, as the players read them");

    /// Analyses length frames of mono at sampleRate. debug, when not null,
    /// receives the band table and the slice table as text.
    BeatAnalysis(const float* mono, int length, float sampleRate, Sample::Metadata* next, std::FILE* debug = nullptr);
    /// Analyses a loaded sample (mono: its data mixed to mono), taking its
    /// stored tempo and slice markers when it has them.
    BeatAnalysis(const float* mono, const Sample& sample, Sample::Metadata* next, std::FILE* debug = nullptr);
    ~BeatAnalysis() override;

    /// The sample's analysis: the one attached, else a new one put at the
    /// head of its metadata. Control thread.
    static BeatAnalysis* of(Sample& sample);

    /// count + 1 slices, the last one the total {length, length}.
    const Slice* slices(int* count) const
    {
        if (count)
            *count = sliceCount;
        return sliceArray.get();
    }
    float tempo() const { return m_tempo; }
    float fallbackTempo() const { return m_fallbackTempo; }
    /// 'B3ta' and the tempo's 4 bytes.
    const void* serialize(int* id, int* length) const override;

    int32_t kick = 0;
    int32_t snare = 0;
    int32_t hat = 0;
    int32_t openHat = 0;
    /// Slice indexes, -1 where empty.
    int32_t kitMap[KitSize];
    std::unique_ptr<BandRecord[]> records;
    int recordCount = 0;
    float maxPeak = 0.0f;
    float maxAttack = 0.0f;
    int length = 0;
    int blockSize = 0;
    int bandCount = 0;
    std::unique_ptr<Slice[]> sliceArray;
    int sliceCount = 0;

private:
    void setUp(int frames, float sampleRate, const float* mono);
    void analyseBands(const float* mono);
    void computeAttack();
    bool attacksAreClear() const;
    void slicesFromSignal(const float* mono);
    void slicesFromOnsets(const float* mono);
    void slicesFromAttacks(const float* mono);
    void slicesFromMarkers(const Sample& sample);
    void singleSlice();
    void tempoFromLength();
    void classify();
    void writeDebug() const;
    void finish();

    float m_rate = 44100.0f;
    float m_tempo = 0.0f;
    float m_fallbackTempo = 0.0f;
    std::FILE* m_debug = nullptr;
};
