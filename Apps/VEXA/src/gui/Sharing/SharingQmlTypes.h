#pragma once
// The sharing service's QML types in the module "VEXA" 1.0: QelSoundCloud,
// QelSoundCloudProfile, QelSoundCloudUploadState, QelSoundCloudMetadata,
// QelSoundCloudConnection. The program's type table calls this once at start.

void registerSharingQmlTypes();
