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

#include "dsp/ClipEvent.h"
#include "dsp/DoubleBuffer.h"
#include "dsp/VEXAMusicClip.h"

#include "K7Engine/HeldNotes.h"

#include <cstdint>

struct SequencerEvent;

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
    DoubleBuffer<ClipEvent>* getEventBuffer() { return &m_notes; }
    /// Audio thread.
    const HeldNotes& heldNotes() const { return m_held; }

protected:
    void renderContent(double from, double to, double blockOffset) override;

private:
    void send(int frame, uint8_t tag, uint8_t status, uint8_t data1, uint8_t data2);

    HeldNotes m_held;
    DoubleBuffer<ClipEvent> m_notes{DoubleBufferCarry::ReaderList};
};
