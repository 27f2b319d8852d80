#pragma once
// A music clip whose content is a list of note, controller and pitch-bend
// records. Per rendered range it turns the records that fall into it into
// timed SequencerEvents for the instrument's event sequencer, keeps the
// notes it holds, and ends them when the content or the play loop wraps or
// the clip stops.
//
// The records arrive whole through the notes buffer (getEventBuffer): the
// DSP clip controller writes them with beginWrite, resize, copy, endWrite,
// one write per change; they take effect at the next render. The audio
// thread is that buffer's only reader: a second reader would switch the
// halves under the audio thread, so the controller keeps its own copy of
// what it wrote.
//
// Threads: rendering, silence and the held notes belong to the audio thread.
// Live MIDI (addMidiMessages, from the MIDI input thread) and stopSounding
// from the GUI thread are carried to the audio thread through its queue, so
// the held notes have one owner.

#include "dsp/DoubleBuffer.h"
#include "dsp/VEXAMusicClip.h"

#include "K7Engine/HeldNotes.h"

#include <cstddef>
#include <cstdint>

struct SequencerEvent;

/// One content record, 32 bytes, copied as a block from the clip's state;
/// the layout is binding.
struct ClipNoteRecord
{
    enum Kind : int32_t { Note = 0, ControlChange = 1, PitchBend = 2 };

    int32_t kind;
    int32_t reserved0;
    /// Content beats: a note's start, or the time of a change.
    double time;
    /// Note: the end time in content beats. Changes use the same eight
    /// bytes for their data instead.
    union {
        double end;
        struct
        {
            /// Control change: the controller number; pitch bend: the first
            /// data byte (least significant 7 bits).
            uint8_t data1;
            /// Pitch bend: the second data byte (most significant 7 bits).
            uint8_t data2;
            uint8_t reserved1[2];
            /// Control change: the value.
            uint8_t value;
            uint8_t reserved2[3];
        } change;
    };
    /// Note: the note number.
    uint8_t note;
    uint8_t reserved3[3];
    /// Note: the velocity.
    uint8_t velocity;
    uint8_t reserved4[3];
};

static_assert(sizeof(ClipNoteRecord) == 32, "records are copied as one block of bytes");
static_assert(sizeof(decltype(ClipNoteRecord::change)) == 8, "change data inside the end field");
static_assert(offsetof(ClipNoteRecord, time) == 8 && offsetof(ClipNoteRecord, end) == 16
                  && offsetof(ClipNoteRecord, change) == 16 && offsetof(ClipNoteRecord, note) == 24
                  && offsetof(ClipNoteRecord, velocity) == 28,
              "ClipNoteRecord layout");

class VEXADSPClip : public VEXAMusicClip
{
public:
    explicit VEXADSPClip(VEXAConductor* conductor);
    ~VEXADSPClip() override;

    /// MIDI input thread: passed to the processor on the audio thread, with
    /// the held notes following note ons and offs.
    void addMidiMessages(int ignored, int count, const qelMidiMessage* messages) override;
    /// Audio thread: note offs for the held notes at `frame`, then the
    /// controller resets at frame 0.
    void silence(int frame) override;
    void transportChanged(int flags, double value) override;
    /// silence(0): at once on the audio thread, else in the next block.
    void stopSounding() override;

    /// Audio thread: events for the processor; status 144 adds data1 to the
    /// held notes, status 128 removes it.
    void addEvents(int count, const SequencerEvent* events);
    /// Audio thread: sustain off, pitch bend centred, modulation 0, at
    /// frame 0 with tag 1.
    void resetControllers();

    /// The content; see the header for its one reader.
    DoubleBuffer<ClipNoteRecord>* getEventBuffer() { return &m_notes; }
    /// Audio thread.
    const HeldNotes& heldNotes() const { return m_held; }

protected:
    void renderContent(double from, double to, double blockOffset) override;

private:
    void send(int frame, uint8_t tag, uint8_t status, uint8_t data1, uint8_t data2);

    HeldNotes m_held;
    DoubleBuffer<ClipNoteRecord> m_notes{DoubleBufferCarry::ReaderList};
};
