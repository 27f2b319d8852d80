#pragma once
// The sharing service's QML types in the module "VEXA" 1.0: QelSoundCloud,
// QelSoundCloudProfile, QelSoundCloudUploadState, QelSoundCloudMetadata,
// QelSoundCloudConnection, and SignInView, the web view the sharing page
// signs in with. The program's type table calls this once at start.

void registerSharingQmlTypes();
