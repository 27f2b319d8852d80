#include "dsp/VEXADSPClip.h"

#include "dsp/VEXAConductor.h"
#include "dsp/DSPAudioEventProcessor.h"
#include "dsp/SequencerEvent.h"

#include "K7Engine/qvStreamInfo.h"
#include "qelUtils/qelMidiMessage.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

/// A DSP clip's events wait for the sequencer's swing offset; the resets
/// are told apart by their tag.
enum DSPClipEventTag : uint8_t { DSPClipContentTag = 0, DSPClipResetTag = 1 };

enum DSPClipController : uint8_t { DSPClipModulation = 1, DSPClipSustain = 64 };

/// The pitch-bend centre, as its two data bytes.
constexpr uint8_t DSPClipBendCentreLsb = 0;
constexpr uint8_t DSPClipBendCentreMsb = 64;

} // namespace

VEXADSPClip::VEXADSPClip(VEXAConductor* conductor) : VEXAMusicClip(conductor) {}

VEXADSPClip::~VEXADSPClip() = default;

void VEXADSPClip::renderContent(double from, double to, double blockOffset)
{
    if (!dynamic_cast<DSPAudioEventProcessor*>(processor()))
        return;
    const double bps = conductor()->getStreamInfo()->beatsPerSample();
    const double loop = length();
    const double startBeat = getStartBeat();
    // The events that land on this range's frames (see VEXAClip).
    const double first = from - gridLead();
    const double end = to - gridLead();
    // The clip's controller wrote only records that carry MIDI.
    for (const ClipEvent& record : m_notes.takeForReading()) {
        if (!record.isPlayed())
            continue;
        switch (record.kind) {
        case ClipEvent::Note: {
            const double s = record.time - startBeat;
            if (s >= loop)
                break;
            // One sample before the end, so that a note ending where the
            // next one of the same pitch starts is released first; a note
            // shorter than that (or ending before it starts) still ends
            // after its start, where it starts, as the MIDI file ends it a
            // tick on: a note-off first would leave it sounding.
            const double off = std::max(record.endTime - bps - startBeat, s);
            const bool endsHere = first <= off && off < end;
            if (first <= s && s < end) {
                send(frameOf(s - from + blockOffset), DSPClipContentTag, uint8_t(MidiStatus::NoteOn),
                     uint8_t(record.note), uint8_t(record.velocity));
                // A note that also ends in this range is over already.
                if (!endsHere)
                    m_held.add(uint8_t(record.note));
            }
            if (endsHere) {
                send(frameOf(off - from + blockOffset), DSPClipContentTag, uint8_t(MidiStatus::NoteOff),
                     uint8_t(record.note), 0);
                m_held.remove(uint8_t(record.note));
            }
            break;
        }
        case ClipEvent::ControlChange:
        case ClipEvent::PitchBend: {
            // Changes keep their content time: the trimmed start does not
            // move them.
            const double t = record.time;
            if (!(t < loop && first <= t && t < end))
                break;
            if (record.kind == ClipEvent::ControlChange)
                send(frameOf(t - from + blockOffset), DSPClipContentTag, uint8_t(MidiStatus::ControlChange),
                     uint8_t(record.controller()), uint8_t(record.value()));
            else
                send(frameOf(t - from + blockOffset), DSPClipContentTag, uint8_t(MidiStatus::PitchBend),
                     record.bendLsb(), record.bendMsb());
            break;
        }
        default:
            break;
        }
    }
}

void VEXADSPClip::silence(int frame)
{
    if (dynamic_cast<DSPAudioEventProcessor*>(processor()))
        for (int i = 0; i < m_held.count; ++i)
            send(frame, DSPClipContentTag, uint8_t(MidiStatus::NoteOff), m_held.notes[i], 0);
    m_held.clear();
    resetControllers();
}

void VEXADSPClip::resetControllers()
{
    if (!processor())
        return;
    send(0, DSPClipResetTag, uint8_t(MidiStatus::ControlChange), DSPClipSustain, 0);
    send(0, DSPClipResetTag, uint8_t(MidiStatus::PitchBend), DSPClipBendCentreLsb, DSPClipBendCentreMsb);
    send(0, DSPClipResetTag, uint8_t(MidiStatus::ControlChange), DSPClipModulation, 0);
}

void VEXADSPClip::transportChanged(int, double) {}

void VEXADSPClip::stopSounding()
{
    if (conductor()->onAudioThread()) {
        silence(0);
        return;
    }
    qel::refptr<VEXADSPClip> self(this);
    conductor()->postToAudioThread([self] { self->silence(0); });
}

void VEXADSPClip::addEvents(int count, const SequencerEvent* events)
{
    for (int i = 0; i < count; ++i) {
        if (events[i].status == uint8_t(MidiStatus::NoteOff))
            m_held.remove(events[i].data1);
        else if (events[i].status == uint8_t(MidiStatus::NoteOn))
            m_held.add(events[i].data1);
    }
    if (AudioEventProcessor* target = processor())
        target->addEvents(count, events);
}

void VEXADSPClip::addMidiMessages(int ignored, int count, const qelMidiMessage* messages)
{
    if (count < 0)
        return;
    auto batch = std::make_shared<const std::vector<qelMidiMessage>>(messages, messages + count);
    qel::refptr<VEXADSPClip> self(this);
    conductor()->postToAudioThread([self, batch, ignored] {
        AudioEventProcessor* target = self->processor();
        if (!target)
            return;
        target->addMidiMessages(ignored, int(batch->size()), batch->data());
        for (const qelMidiMessage& message : *batch) {
            if (message.bytes.size() < 2)
                continue;
            if (message.isNoteOn())
                self->m_held.add(message.noteNumber());
            else if (message.isNoteOff())
                self->m_held.remove(message.noteNumber());
        }
    });
}

void VEXADSPClip::send(int frame, uint8_t tag, uint8_t status, uint8_t data1, uint8_t data2)
{
    const SequencerEvent event{frame, SequencerEvent::SwingOffset, tag, status, data1, data2};
    processor()->addEvents(1, &event);
}
