#pragma once
// "TuningScales": retunes the notes passing to the parts nested under it.
// It holds two scales, A and B, each a list of up to 128 per-degree pitch
// deviations in semitones over a scale length starting at a root key, and
// chooses one per note: fixed, or by the playing direction (rising notes
// use A, falling notes B). A deviation either moves the note to the nearest
// key with the rest as a fine pitch offset (Transpose), or only bends its
// pitch (Re-pitch only). Only note events change; other MIDI passes.
//
// Scales come from the patch (data rows 5 and 6), from the user interface,
// and from Scala (".scl") and tuning-table (".tun") files through the
// patch's content manager.
//
// Threads: MIDI on the audio thread. Every scale edit (rows, files,
// rotation) comes from the control thread, which builds a new pair of
// scales and hands it over (K7ListHandover): the audio thread takes it at
// its next call and never sees a scale half written. Comments and the
// suggested length are the control thread's alone; the degree last played
// is published for it.

#include "K7Midi/K7MidiPart.h"

#include "K7Engine/K7ListHandover.h"

#include <atomic>
#include <cstdint>
#include <string>

class TuningScales : public K7MidiPart
{
public:
    enum Parameter { Length, Root, Depth, Mode, Select, ScaleA, ScaleB, CommentA, CommentB, ParameterCount };
    static constexpr int AutomatableCount = ScaleA;
    enum class ScaleMode { Transpose, RepitchOnly };
    enum class Selection { ScaleA, ScaleB, PlayingDirection };

    /// setData/getData ids besides the rows (ScaleA/B, CommentA/B).
    enum DataId {
        LoadFileA = 10,
        LoadFileB = 11,
        SuggestedLengthData = 12,
        DegreeData = 13,
        RotateDown = 14,
        RotateUp = 15,
    };
    static constexpr int MaxDegrees = 128;
    /// A scale block: the header (1.0) and one deviation per degree.
    static constexpr int BlockFloats = MaxDegrees + 1;

    TuningScales(qel::INode* parent, qvStreamInfo* info);
    ~TuningScales() override;

    /// Control thread: the scale rows (header and Length degrees), the
    /// comments, the suggested length, the degree indicator (degree + 1
    /// for scale A, -(degree + 1) for B, 0 before any note).
    const void* getData(int id, int& length) override;

protected:
    bool handleMidi(const uint8_t* event) override;
    void render(const K7MidiBlock& block) override;
    /// Control thread: the scale rows (refused unless 2..129 finite floats
    /// with the header 1.0, or its byte-reversed form, which marks a block
    /// to read byte-reversed), comments, files, rotations.
    bool handleData(int id, const void* data, int length) override;
    void applyParameter(int index, float value) override;
    void onPrepare() override;

private:
    struct Scales
    {
        float scale[2][BlockFloats];
    };
    using ScaleHandover = K7ListHandover<Scales, Scales>;

    bool setScale(int which, const void* data, int length);
    bool setComment(int which, const void* data, int length);
    bool loadFile(int which, const void* data, int length);
    void rotate(bool down);
    /// The Length as the control thread last stored it.
    int storedLength() const;
    /// A copy of the newest scales, to edit and publish.
    Scales newestCopy() const;
    void publish(const Scales& scales);

    ScaleHandover m_scales;

    // Audio thread.
    int m_length = 12;
    int m_root = 0;
    float m_depth = 1.0f;
    ScaleMode m_mode = ScaleMode::Transpose;
    Selection m_select = Selection::ScaleA;
    int m_lastKey = 0;
    int m_current = 0;
    std::atomic<int32_t> m_degree{0};

    // Control thread.
    std::string m_comment[2];
    bool m_hasComment[2] = {false, false};
    float m_suggestedLength;
    int32_t m_degreeAnswer = 0;
};
