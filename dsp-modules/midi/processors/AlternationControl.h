#pragma once
// "AlternationControl": steps through alternations (round-robin takes of a
// sampled instrument) from note to note. Notes closer together than the
// minimum time keep the alternation; after the maximum time without a note
// it goes back to the first. The alternation is either written into each
// note (the instrument picks the sample layer) or chooses which nested part
// plays the note.
//
// Threads: MIDI and blocks on the audio thread; the control thread reads
// the current alternation (getData 11) and this instance's descriptors,
// whose time rows show note lengths while synced.

#include "K7Midi/K7MidiPart.h"

#include "K7Base/k7Random.h"

#include <atomic>
#include <cstdint>

class AlternationControl : public K7MidiPart
{
public:
    enum Parameter {
        MinTime,
        MaxTime,
        FirstAlt,
        NumAlt,
        Reset,
        Dest,
        LoKey,
        HiKey,
        SyncMinTime,
        SyncMaxTime,
        ParameterCount
    };
    enum class Destination { Zones, Parts };
    /// Alternations a note can take; the FirstAlt list's last entry is
    /// "Random".
    static constexpr int Alternations = 8;
    static constexpr int RandomFirst = Alternations;
    /// getData: the current alternation (int, 0-based).
    static constexpr int CurrentAlternationData = 11;

    AlternationControl(qel::INode* parent, qvStreamInfo* info);
    ~AlternationControl() override;

    /// Control thread: this instance's rows (the time rows follow their
    /// sync switches).
    const ParameterDescriptor* getParameterDescriptor(int index) const override;
    const void* getData(int id, int& length) override;

    void seedRandom(uint32_t seed) { m_random.setSeed(seed); }
    // Audio thread (tests).
    int alternation() const { return m_alternation; }
    int64_t minimumSamples() const { return m_minSamples; }
    int64_t maximumSamples() const { return m_maxSamples; }

protected:
    void render(const K7MidiBlock& block) override;
    bool handleMidi(const uint8_t* event) override;
    void applyParameter(int index, float value) override;
    void onPrepare() override;
    void parameterStored(int index, float value) override;

private:
    void resetAlternation(int64_t counter);
    int64_t timeInSamples(int index, float value, bool floor) const;

    int64_t m_minSamples = 0;
    int64_t m_maxSamples = 0;
    int m_first = 0;
    int m_resetAfter = 0;
    Destination m_destination = Destination::Zones;
    int m_lowKey = -1;
    int m_highKey = 128;
    bool m_syncMin = false;
    bool m_syncMax = false;
    int m_alternation = 0;
    int64_t m_counter = 0;
    int m_partCount = 0;
    const K7PartEntry* m_countedFor = nullptr;
    K7Rand15 m_random;

    std::atomic<int> m_shownAlternation{0};
    int32_t m_alternationAnswer = 0;
    mutable ParameterDescriptor m_rows[ParameterCount];
};
