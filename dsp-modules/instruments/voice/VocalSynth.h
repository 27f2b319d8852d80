#pragma once
// "VocalSynth": makes the modules nested under it sing words. The first
// nested part is the consonant sound: it gets one note per phoneme (67 +
// the phoneme's index). The others are the voiced sound, filtered by a
// 20th-order lattice vocal-tract filter whose coefficients glide from
// phoneme to phoneme every millisecond. A note played below 79 sings the
// phoneme sequence (a text such as "l 10 80 ah 25": phoneme, glide ms, wait
// ms before the next) once from the first held note, and is passed on to
// the nested parts; releasing the last note ends the word. Notes from 79 up
// sing one phoneme each (79 "STOP", 80 "w", ...).
//
// Phonemes wait in a ring of 64 (later ones overwrite the oldest) and start
// when their wait has run out: a block is rendered in runs cut at those
// moments. The lattice runs several interleaved state sets (three up to 64
// kHz, twice as many for each halving beyond), so its table is for a third
// of 44.1 kHz. Stereo filters each side by its own lattice.
//
// A phoneme note to the consonant part is followed by its note-off when the
// next phoneme starts or the word stops, so that a sustaining consonant
// sound does not hang.
//
// Hand-over: the parsed sequence is published with K7ListHandover (a list
// the audio thread reads is never rewritten).
//
// Threads: MIDI, prepare and rendering on the audio thread; parameters are
// applied on the audio thread (the MIDI part base marks them); setData,
// getData and idle on the control thread.

#include "K7Midi/K7MidiPart.h"

#include "K7Dsp/LatticeFilter.h"
#include "K7Engine/HeldNotes.h"
#include "K7Engine/K7ListHandover.h"

#include <cstdint>
#include <string>
#include <vector>

/// A parsed phoneme sequence, immutable once published.
struct PhonemeSequence
{
    static constexpr int MaxEntries = 64;
    struct Entry
    {
        /// Milliseconds before this phoneme (0 for the first).
        int wait;
        int glide;
        int phoneme;
    };
    std::vector<Entry> entries;

    /// Tokens are separated by characters below '!'; a name starts an entry
    /// (an unknown name is "STOP"), the numbers after it are its glide and
    /// the wait before the next entry. At most MaxEntries entries.
    static PhonemeSequence parse(const std::string& text);
};

class VocalSynth : public K7MidiPart
{
public:
    enum Parameter {
        Stereo = 0, Body, Formant, Fricatives, StopLength, Test1, Test2, Test3, PhonemeSequenceRow, ParameterCount,
        AutomatableCount = PhonemeSequenceRow
    };
    static constexpr int RingSize = 64;
    /// The longest wait before a phoneme, in milliseconds.
    static constexpr int kMaxWaitMs = 60000;
    /// Notes from here up sing one phoneme each.
    static constexpr int FirstPhonemeNote = 79;
    /// The phoneme note the consonant part gets is this plus the index.
    static constexpr int ConsonantNoteBase = 67;

    VocalSynth(qel::INode* parent, qvStreamInfo* streamInfo);
    ~VocalSynth() override;

    /// PhonemeSequenceRow: the sequence text (stored, then parsed).
    const void* getData(int id, int& length) override;
    /// Control thread: frees sequences the audio thread has left.
    void idle() override;

    /// The phoneme that sounds (tests).
    int currentPhoneme() const { return m_current; }
    /// Ring entries waiting (tests).
    int waiting() const { return m_count; }

protected:
    void render(const K7MidiBlock& block) override;
    bool handleMidi(const uint8_t* event) override;
    bool handleData(int id, const void* data, int length) override;
    void applyParameter(int index, float value) override;
    void onPrepare() override;

private:
    struct Scheduled
    {
        int frames;
        int glide;
        int phoneme;
    };
    void schedule(int waitMs, int glideMs, int phoneme);
    void queue(int waitMs, int glideMs, int phoneme);
    void queueSequence();
    void startPhoneme(int glideMs, int phoneme);
    void endWord();
    void clearRing() { m_read = m_count = 0; }
    void renderRun(float* left, float* right, int frames, unsigned* flags, int offset);
    void stopConsonantNote();
    void sendToConsonantPart(const uint8_t* event);
    void setStereo(bool on);

    K7ListHandover<PhonemeSequence, PhonemeSequence> m_sequences;
    std::string m_text;

    // Audio thread.
    const PhonemeSequence* m_sequence = nullptr;
    Scheduled m_ring[RingSize] = {};
    int m_read = 0;
    int m_count = 0;
    int m_last = 0;
    int m_lastVowel = 0;
    int m_current = 0;
    int m_consonantNote = -1;
    HeldNotes m_held;
    std::vector<float> m_buffers[4];
    LatticeFilter m_lattice[2];
    /// Gain first, then the coefficients: where the filters read them.
    float m_values[1 + 20] = {};
    float m_targets[1 + 20] = {};
    float m_glide = 0.05f;
    float m_stretch = 1.0f;
    float m_rateFactor = 1.0f;
    float m_voicedGain = 1.0f;
    bool m_silence = false;
    float m_filteredShare = 1.0f;
    float m_dryShare = 1.0f;
    float m_dc[2] = {};
    float m_bodyCoefficient = 0.0f;
    float m_fricatives = 0.0f;
    float m_stopLength = 0.0f;
    float m_fricativeFilter = 0.0f;
    bool m_stereo = false;
    int m_updateFrames = 48;
    int m_updateCountdown = 48;
    int m_activity = 0;
    float m_rate = 44100.0f;
};
