import QtQuick 2.15
import VEXA 1.0

// One of every type of "VEXA" 1.0 that a page may make, each named after its
// type: what the program offers a page, made once.
Item {
    objectName: "registrationVEXA"
    width: 400
    height: 300

    QelFont { objectName: "QelFont"; pointSizeF: 10 }
    QelRectangle { objectName: "QelRectangle"; width: 20; height: 20 }
    QelMouseArea { objectName: "QelMouseArea"; width: 20; height: 20 }
    QelPathView { objectName: "QelPathView"; width: 40; height: 20 }
    StringListTranslatorPropertyModel { objectName: "StringListTranslatorPropertyModel" }
    QObjProperty { objectName: "QObjProperty" }
    Translator { objectName: "Translator" }
    SongArrangerSceneModel { objectName: "SongArrangerSceneModel" }
    DeclarativeSceneView { objectName: "DeclarativeSceneView"; width: 40; height: 40 }
    FastRepeater { objectName: "FastRepeater"; width: 40; height: 20 }
    FastGrid { objectName: "FastGrid"; width: 40; height: 20 }
    Line { objectName: "Line"; x1: 0; y1: 0; x2: 10; y2: 10 }
    CopyItem { objectName: "CopyItem"; width: 20; height: 20 }
    DropZone { objectName: "DropZone"; width: 20; height: 20 }
    AbstractSceneModel { objectName: "AbstractSceneModel" }
    PianoRollSceneModel { objectName: "PianoRollSceneModel" }
    QelFileConverter { objectName: "QelFileConverter" }
    QelSoundCloud { objectName: "QelSoundCloud" }
    QelSoundCloudProfile { objectName: "QelSoundCloudProfile" }
    QelSoundCloudUploadState { objectName: "QelSoundCloudUploadState" }
    QelSoundCloudMetadata { objectName: "QelSoundCloudMetadata" }
    QelSoundCloudConnection { objectName: "QelSoundCloudConnection" }
    WaveFormBuilder { objectName: "WaveFormBuilder" }
    WaveFormView { objectName: "WaveFormView"; width: 40; height: 20 }
    WaveFormBackground { objectName: "WaveFormBackground"; width: 40; height: 20 }
}
