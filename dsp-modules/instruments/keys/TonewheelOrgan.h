#pragma once
// "TonewheelOrgan": a drawbar organ on a tonewheel content file. The content
// holds twelve looping tables, one per pitch class; each frame of a table
// holds eight signed 16-bit partials, partial k of class c being the wheel
// of MIDI note 12 (k + 2) + c (notes 24 ... 119). The module mixes each
// class's partials with integer levels at the content's own rate into a
// small ring, and resamples the ring to the output rate (linear, two half
// steps per output frame), the same signal on both outputs.
//
// Drawbars: each held key adds every drawbar's level to the wheel its
// footage sounds for the key (16' an octave down, 5 1/3' a fifth up, 8' the
// key, 4' an octave up, 2 2/3' an octave and a fifth, 2' two octaves, 1 3/5'
// two octaves and a major third, 1 1/3' two octaves and a fifth, 1' three
// octaves). A wheel above the top octave folds back an octave, one below the
// bottom up. A drawbar's level follows its position, about 3 dB a step
// (100 at 1 up to 1120 at 8, 0 pulled out). Leakage adds a small level to
// every partial of every class. Levels glide over a few milliseconds, so
// keys neither click on nor off; Key Click adds a short noise burst at each
// key.
//
// Content file (little-endian 32-bit words, then 16-bit samples): word 1 the
// natural log of the tables' rate over 44.1 kHz, words 4 ... 15 the start of
// class c's table and 16 ... 27 its length, both in 16-bit units from the
// start of the file; a length is a whole number of 8-partial frames. A file
// whose tables reach outside it, or whose rate is beyond a quarter or four
// times 44.1 kHz, is refused.
//
// Hand-over: the content is loaded on the control thread and published with
// K7ListHandover; a replaced content is released only once the audio thread
// has moved past it.
//
// Threads: MIDI, prepare and rendering on the audio thread; setParameter on
// the control or the audio thread (relaxed atomics); setData, getData and
// idle on the control thread.

#include "common/K7Instrument.h"

#include "K7Base/k7Random.h"
#include "K7Engine/HeldNotes.h"
#include "K7Engine/K7ListHandover.h"
#include "K7Engine/K7Relaxed.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class K7ContentItem;
class content;

/// A tonewheel content as the audio thread reads it: checked, immutable.
struct TonewheelContent
{
    static constexpr int Classes = 12;
    static constexpr int Partials = 8;
    /// Words 0 ... 27.
    static constexpr int HeaderBytes = 28 * 4;
    /// The largest content rate, over 44.1 kHz (and the smallest, under).
    static constexpr double MaxRateFactor = 4.0;

    TonewheelContent() = default;
    TonewheelContent(const TonewheelContent&) = delete;
    TonewheelContent& operator=(const TonewheelContent&) = delete;
    /// Releases the item.
    ~TonewheelContent();

    /// Checks `data` (`size` bytes) against the layout above; fills `out`'s
    /// tables (not its item) and answers whether it holds.
    static bool read(const char* data, int32_t size, TonewheelContent& out);

    K7ContentItem* item = nullptr;
    const int16_t* samples = nullptr;
    /// The tables' rate over 44.1 kHz.
    double rateFactor = 1.0;
    int32_t start[Classes] = {};
    int32_t length[Classes] = {};
};

class TonewheelOrgan : public K7Instrument
{
public:
    enum Parameter {
        Drawbar1 = 0, Drawbar2, Drawbar3, Drawbar4, Drawbar5, Drawbar6, Drawbar7, Drawbar8, Drawbar9, Leakage,
        KeyClick, Content, ParameterCount, AutomatableCount = Content, Drawbars = 9
    };
    /// The level of a drawbar at positions 0 ... 8.
    static constexpr int PositionLevel[9] = {0, 100, 140, 200, 280, 400, 560, 790, 1120};
    /// Semitones from the key to the wheel of each drawbar's footage.
    static constexpr int FootageOffset[Drawbars] = {-12, 7, 0, 12, 19, 24, 28, 31, 36};
    /// Partial 0 of every table is the wheel of this octave (MIDI note 24 + c).
    static constexpr int FirstOctave = 2;
    /// The largest bend up, as a ratio.
    static constexpr double MaxBend = 4.0;

    TonewheelOrgan(qel::INode* parent, qvStreamInfo* streamInfo);
    ~TonewheelOrgan() override;

    void setParameter(int index, float value) override;
    /// Sizes the ring for the block and the largest rate ratio; clears held
    /// notes, levels and positions; centres the bend.
    bool prepare(qvStreamInfo* info) override;
    /// Keys add to and leave the held notes; 0x30 bends every wheel; All
    /// Sound Off and All Notes Off clear the held notes and the levels.
    bool receiveMidi(const uint8_t* event) override;
    /// Content: a path. False (the organ keeps what it plays) for no text,
    /// a file that does not load or a content that is not a tonewheel file.
    bool setData(int id, const void* data, int length) override;
    /// Content: the path of the content that plays, with its terminator.
    const void* getData(int id, int& length) override;
    /// Control thread: frees contents the audio thread has left.
    void idle() override;

    /// Control thread: the wheel (class, partial) a key's drawbar sounds.
    static void wheelOf(int key, int drawbar, int& pitchClass, int& partial);

protected:
    bool render(const Block& block) override;

private:
    void applyParameter(int index, float x);
    void updateTargets();
    int mixClasses(float* target, int frames);
    void renderPiece(float* left, float* right, int frames, double ratio, bool& sounded);

    K7ListHandover<TonewheelContent, TonewheelContent> m_contents;
    content* m_manager = nullptr;
    std::string m_path;

    K7Relaxed<int> m_drawbarLevel[Drawbars];
    K7Relaxed<int> m_leakage{0};
    K7Relaxed<float> m_keyClick{0.0f};

    // Audio thread.
    HeldNotes m_held;
    int m_targets[TonewheelContent::Classes][TonewheelContent::Partials] = {};
    float m_levels[TonewheelContent::Classes][TonewheelContent::Partials] = {};
    int32_t m_position[TonewheelContent::Classes] = {};
    const TonewheelContent* m_playing = nullptr;
    float m_glide = 0.01f;
    double m_bend = 1.0;
    double m_maxRatio = 4.0;
    std::vector<float> m_ring;
    int m_write = 0;
    int m_read = 0;
    double m_fraction = 0.0;
    float m_previous = 0.0f;
    int m_maxBlock = 512;
    float m_click = 0.0f;
    float m_clickDecay = 0.0f;
    K7Rand15 m_random;
};
