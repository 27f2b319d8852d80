#pragma once
// "PhysicalModel": a plucked string. Each note plays the zone of its
// excitation map (a sample, through the sample reader) into a delay line
// tuned to the note: an allpass takes the fractional part of the period, a
// one-pole low-pass damps the loop, and a touch of noise roughens the
// excitation. "Formant" transposes the excitation, "Damping" sets the
// low-pass, "Inharmonic" shortens the loop against the period.
//
// Delay lines come from a RealtimeBufferCache, so the audio thread never
// allocates; every path that frees a voice (its end, a prepare, the pool
// taking it away) gives its line back first. The excitation map is loaded
// on the control thread (data row 3, "Content"); a map it replaces stays
// until no voice plays from it (SampleMapSlot).
//
// Threads: MIDI, prepare, rendering and the voice operations on the audio
// thread; setParameter on the control or the audio thread; setData,
// getData and idle (which refills the cache) on the control thread.

#include "common/K7VoicedInstrument.h"
#include "common/SampleMapSlot.h"
#include "common/SampleReader.h"
#include "simple/RealtimeBufferCache.h"

#include "K7Base/k7Random.h"
#include "K7Engine/K7Relaxed.h"

#include <atomic>
#include <cstdint>

struct PhysicalModelVoice : K7Voice
{
    int32_t note = 0;
    bool held = true;
    /// The loop's coefficients follow the module's change count.
    bool tuned = false;
    uint32_t changesSeen = 0;
    const K7ContentItem* map = nullptr;
    SampleReader reader;
    RealtimeBufferCache::Buffer* buffer = nullptr;
    int32_t write = 0;
    int32_t read = 0;
    /// The note's frequency over the rate.
    float frequency = 0.0f;
    /// Off until the read position has gone round the line once.
    bool feedback = false;
    float noise = 0.0f;
    float allpass = 0.0f;
    float allpassIn = 0.0f;
    float allpassOut = 0.0f;
    float damping = 0.0f;
    float lowpass = 0.0f;
    float amplitude = 0.0f;
    float multiplier = 1.0f;

    float firstLevel() const override { return amplitude; }
    float secondLevel() const override { return amplitude; }
};

class PhysicalModel : public K7VoicedInstrument
{
public:
    enum Parameter { Formant = 0, Damping, Inharmonic, Content, ParameterCount, AutomatableCount = Content };
    /// Each delay line holds this long (the lowest pitch is its inverse).
    static constexpr float LineSeconds = 0.05f;
    /// Delay lines made at prepare.
    static constexpr int FirstLines = 8;

    PhysicalModel(qel::INode* parent, qvStreamInfo* streamInfo);
    ~PhysicalModel() override;

    /// Frees every voice (their lines back to the cache), applies every
    /// parameter again and sizes the cache's lines for the rate.
    bool prepare(qvStreamInfo* info) override;
    /// Content: a path. False for no text or a map that does not load (the
    /// map that plays stays); true when it loaded or is the one that plays.
    bool setData(int id, const void* data, int length) override;
    /// Content: the path of the map that plays, with its terminator.
    const void* getData(int id, int& length) override;
    /// 0x10 and 0x90 with a velocity start a voice when the map has a zone
    /// for the note; 0x80 and 0x90 with velocity 0 release the note; All
    /// Sound Off fades every voice fast, All Notes Off releases them.
    bool receiveMidi(const uint8_t* event) override;
    /// Control thread: makes the delay lines the cache lacks.
    void idle() override;

    /// Fades the voice out (released, 0.99 a sample).
    K7Voice* stealVoice(K7Voice* voice, float* out) override;
    void voiceReclaimed(K7Voice* voice) override;
    K7Voice* freeVoice(K7Voice* voice) override;

    RealtimeBufferCache& cache() { return m_cache; }

protected:
    bool render(const Block& block) override;
    void applyParameter(int index, float x) override;

private:
    void start(int note, int velocity);
    void releaseNotes(int note, bool all, bool fast);
    void tune(PhysicalModelVoice& voice);
    bool renderVoice(PhysicalModelVoice& voice, float* left, float* right, int frames);
    void giveLineBack(K7Voice* voice);

    K7Relaxed<float> m_formant{0.0f};
    K7Relaxed<float> m_damping{0.0f};
    K7Relaxed<float> m_inharmonicity{0.0f};
    std::atomic<uint32_t> m_changes{1};
    SampleMapSlot m_maps;
    RealtimeBufferCache m_cache;
    K7Rand15 m_random;
};
