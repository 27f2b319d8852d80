#pragma once
// What the application client asks of the "Instruments" node while it
// builds the control layer: the auxiliary reverb effects. The node
// (InstrumentControllerManager) implements it.
//
// Threads: GUI thread.

#include <QString>

class ClientInstrumentsRole
{
public:
    virtual ~ClientInstrumentsRole() = default;
    /// A new instrument made from the instrument file at `path`; answers its
    /// identifier, empty when none could be made.
    virtual QString createInstrumentFromXml(const QString& path) = 0;
    /// No audio block runs any more (the host stopped its device, or the
    /// client goes): the instruments' engines stop waiting for blocks
    /// (K7VoiceManager::setAudioRunning(false)). Nothing by default.
    virtual void audioStopped() {}
};
