/*
 * Makes the sharing service's C++ classes creatable by QML documents that import VEXA 1.0, so it
 * has to run before the first document that names one of these types is loaded.
 */
#include "SharingQmlTypes.h"

#include "QelDeclarativeSoundCloud.h"
#include "SharingSignInView.h"

#include <QtQml>

void registerSharingQmlTypes()
{
    qmlRegisterType<QelDeclarativeSoundCloud>("VEXA", 1, 0, "QelSoundCloud");
    qmlRegisterType<QelDeclarativeSoundCloudProfile>("VEXA", 1, 0, "QelSoundCloudProfile");
    qmlRegisterType<QelDeclarativeSoundCloudUploadState>("VEXA", 1, 0, "QelSoundCloudUploadState");
    qmlRegisterType<QelDeclarativeSoundCloudMetadata>("VEXA", 1, 0, "QelSoundCloudMetadata");
    qmlRegisterType<QelDeclarativeSoundCloudConnection>("VEXA", 1, 0, "QelSoundCloudConnection");
    qmlRegisterType<SharingSignInView>("VEXA", 1, 0, "SignInView");
}
