#pragma once
// The backend of the file outputs (fake file devices): one audio output per
// path listed in the user setting "FakeAudioFiles" (organisation "Qel Sound
// Labs", application "Varnel"), identified as "Audio::Fake::ToFile - "
// followed by the path's file name. It is read anew on every call, so a
// change shows at the next listing.
//
// When the setting lists no file, one file output is still on offer, so a
// computer without a sound card can play into a file without a hand-written
// setting: "Varnel Output.wav" in the user's music folder (the home folder
// when there is none). It waits to be chosen: the host opens it only when
// the user picks it. Once chosen, its path is written into the setting
// (chosen()), so it stays where the first choice put it, also when a music
// folder appears later, until the user lists another.
//
// Two listed paths with the same file name in different folders give the
// same identifier twice; opening it opens the first of them.

#include "qelDeviceManager/DeviceEnumerator.h"

#include <QString>

class FakeDeviceEnumerator : public DeviceEnumerator
{
public:
    using DeviceEnumerator::DeviceEnumerator;
    ~FakeDeviceEnumerator() override;

    /// One identifier per listed path, in the setting's order (the offered
    /// file's when none is listed).
    std::vector<std::string> deviceIds() override;
    /// A new FakeAudioToFileDevice on the absolute form of the first listed
    /// (or offered) path whose file name the identifier names; null for an
    /// identifier of another backend or a file no longer listed. The file is
    /// not touched.
    qelDevice* createDevice(const std::string& id) override;
    /// "File output: " and the absolute path of the file the identifier
    /// opens; empty for an identifier that opens none.
    std::string describe(const std::string& id) override;
    /// True for the file output on offer when the setting lists none.
    bool waitsToBeChosen(const std::string& id) override;
    /// For the file output on offer: lists its path in the setting.
    void chosen(const std::string& id) override;

    /// The file output on offer when the setting lists none.
    static QString offeredFile();

};
