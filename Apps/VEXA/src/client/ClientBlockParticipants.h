#pragma once
// What the client's audio and MIDI callbacks call of the controllers that
// take part in every block: the bounce controller, the arranger controller,
// the MIDI processor control and the MIDI recorder. Each controller
// implements its role; the client holds them as plain pointers that are
// null while a controller is not there, and every call checks for null.
//
// Threads: as marked per operation. The pointers are set on the GUI thread
// before the host starts its devices (VEXAClient::setParticipants).
//
// The arranger controller's side (ClientClipsRole) lives with the arranger
// controller, below the program.

#include "Arranger/ClientClipsRole.h"

#include <cstdint>

class EngineGate;
class qelAudioDevice;
class qelMidiInDevice;
class qelMidiMessage;
struct SequencerEvent;

/// The bounce controller's side.
class ClientBounceRole
{
public:
    virtual ~ClientBounceRole() = default;
    /// Any thread.
    virtual bool isBouncing() const = 0;
    /// The device a running bounce renders through.
    virtual qelAudioDevice* bounceDevice() const = 0;
    /// Device threads: the gate every block passes (null: none), which a
    /// bounce holds for its own device.
    virtual EngineGate* engineGate() const = 0;
};

/// The MIDI recorder's side.
class ClientRecorderRole
{
public:
    virtual ~ClientRecorderRole() = default;
    /// Audio thread: the whole block, for audio recording.
    virtual void processAudioInput(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                                   float** outputs, int32_t frames) = 0;
    /// Audio thread: advances the recording position.
    virtual void updatePosition(int32_t frames) = 0;
    /// MIDI input thread.
    virtual bool isRecording() const = 0;
    virtual void receiveMidiInput(qelMidiInDevice* device, int32_t count, const qelMidiMessage* messages) = 0;
    /// Audio thread: a stop the MIDI processors should act on, cleared by
    /// taking it. None by default.
    virtual bool takeStopRequest() { return false; }
    /// Audio thread, while recording: the events the MIDI processors made in
    /// this block. Ignored by default.
    virtual void receiveProcessedEvents(int32_t count, const SequencerEvent* events)
    {
        (void)count;
        (void)events;
    }
};

/// The MIDI processor control's side.
class ClientMidiProcessingRole
{
public:
    virtual ~ClientMidiProcessingRole() = default;
    /// Audio thread: the processors' block step; true when an active
    /// processor ran. It may start or stop the transport.
    virtual bool processAudio(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                              float** outputs, int32_t frames) = 0;
    /// Audio thread: delivers this block's events to the processors' output
    /// and to `recorder` (may be null).
    virtual void processEvents(ClientRecorderRole* recorder) = 0;
    /// Audio thread, after the block: the active processor forgets the
    /// events it collected for this block.
    virtual void clearActiveCollectedEvents() = 0;
    /// MIDI input thread: an active processor consumes what it takes and
    /// writes what passes through to the front of `messages`; answers the
    /// number written. Without an active processor, `count` unchanged.
    virtual int32_t processMidiInput(qelMidiInDevice* device, int32_t count, qelMidiMessage* messages) = 0;
};
