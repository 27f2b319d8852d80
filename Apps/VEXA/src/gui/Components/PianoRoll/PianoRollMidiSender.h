#pragma once
// Notes, pitch bend and modulation from the QML content (the on-screen
// keyboard, the piano roll's note preview) into the host's MIDI input,
// exactly as if a MIDI port had received them, so they take the road of
// hardware input: filters, keyboard controllers, MIDI processors, recorder,
// instruments.
//
// Each sender owns a FakeMidiInDevice that names its messages. The main
// window makes two: "guiMidiSender", whose device feeds the MIDI
// processors, and "pianoRollMidiSender", whose device does not (notes
// played from the piano roll skip them).
//
// Every value is clamped to a MIDI data byte before it is sent: a data
// byte with its top bit set would read as a status byte downstream.
//
// Calls run on the caller's thread (the GUI thread) and reach the target
// synchronously; the sender keeps no changing state.

#include "qelDeviceManager/qelDevice.h"

#include <QObject>

class qelDeviceCallback;

/// A MIDI input that never runs; it only identifies a sender's messages.
class FakeMidiInDevice : public qelMidiInDevice
{
public:
    explicit FakeMidiInDevice(bool feedsMidiProcessors) : m_feedsMidiProcessors(feedsMidiProcessors) {}

    std::string name() const override { return "PianoRollMidiSenderDevice"; }
    bool start(qelDeviceCallback*) override { return false; }
    bool stop() override { return false; }
    bool feedsMidiProcessors() const override { return m_feedsMidiProcessors; }

private:
    const bool m_feedsMidiProcessors;
};

class PianoRollMidiSender : public QObject
{
    Q_OBJECT

public:
    /// `target` may be null: then every call does nothing.
    PianoRollMidiSender(qelDeviceCallback* target, bool feedsMidiProcessors);
    ~PianoRollMidiSender() override;

    qelMidiInDevice* device() const { return m_device.get(); }

    /// Note and velocity clamped to 0..127; channel 1.
    Q_INVOKABLE void noteOn(int note, int velocity);
    /// Two bytes: a note-off carries no velocity.
    Q_INVOKABLE void noteOff(int note);
    /// Modulation wheel (controller 1) from 0..1.
    Q_INVOKABLE void modulation(float value);
    /// Pitch bend from 0..1, 0.5 the centre.
    Q_INVOKABLE void pitchBend(float value);

private:
    void send(const class qelMidiMessage& message);

    qelDeviceCallback* const m_target;
    qel::refptr<FakeMidiInDevice> m_device;
};
