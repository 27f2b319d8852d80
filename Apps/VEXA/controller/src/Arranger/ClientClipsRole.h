#pragma once
// What the application client's audio callback calls of the song-arranger
// controller: the format and transport news for its clips' engine objects.
// The arranger controller (SongArrangerController) implements it; the
// client holds it as a block participant (VEXAClient::Participants).
//
// Threads: the audio thread; neither call allocates, frees, locks or waits.

class qvStreamInfo;

class ClientClipsRole
{
public:
    virtual ~ClientClipsRole() = default;
    /// Prepares every clip's engine object for the new stream format.
    virtual void processEngineClips(qvStreamInfo* info) = 0;
    virtual void transportChanged(int flags, double delta) = 0;
};
