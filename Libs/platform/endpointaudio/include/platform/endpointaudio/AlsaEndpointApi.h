#pragma once
// Endpoint audio over ALSA. Each hardware PCM that ALSA's device hints name
// ("hw:CARD=...,DEV=...") becomes one endpoint per direction it offers, opened
// through its "plughw:" twin so that ALSA converts to and from 32-bit float
// whatever the card's own sample format. Its friendly name is built from the
// hint's description ("Card, PCM" becomes "PCM (Card)") and its adapter name
// is the card's; a USB card's adapter identifier carries the USB vendor and
// product numbers read from the card's "usbid" file, in the "usb#vid_VVVV&
// pid_PPPP" form.
//
// Modes: exclusive asks for the rate without resampling, shared lets ALSA
// resample. The event of a client is waited on together with the PCM's own
// poll descriptors, so a period that the card is ready for wakes the audio
// thread as the event would.
//
// A machine without sound cards lists no endpoint and has no default.
// `extraPcms` adds named PCMs (for instance "null") as render endpoints at
// the end of the list, in that order; the first hardware render endpoint is
// the default, else the first extra one.

#include "platform/endpointaudio/EndpointAudio.h"

namespace endpointaudio {

class AlsaEndpointApi : public EndpointApi
{
public:
    explicit AlsaEndpointApi(std::vector<std::string> extraPcms = {});
    ~AlsaEndpointApi() override;

    Result enumerate(std::vector<std::shared_ptr<Endpoint>>& endpoints) override;
    Result defaultRenderEndpoint(std::shared_ptr<Endpoint>& endpoint) override;

private:
    std::vector<std::string> m_extraPcms;
};

} // namespace endpointaudio
