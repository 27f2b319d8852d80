import QtQuick 2.15
import VEXA 1.0
import "Controls"
import "Screens"
import "Views"

// The main scene: the transport bar across the top, the instruments on the
// left, the page of the current view space in the middle and the mixer
// below it; the home page over all of them while it is shown, and the
// progress dialog over everything while a song is read or written. It
// makes the content's own "SoundComponent" state the View menu writes.
//
// `page` shows another page (a URL relative to this file) in place of the
// whole skin: the tests point it at the pages they exercise.
Item {
    id: root
    objectName: "mainScene"
    width: 1024
    height: 800

    property alias page: pageLoader.source

    // Help > About opens its pop-up (Dialogs/About.qml), which turns the
    // state off again when it closes.
    readonly property QtObject aboutSwitch: States.offering(States.handle("/Client/GUI/ShowAboutDialog"), "state")
    readonly property bool aboutShown: aboutSwitch !== null && aboutSwitch.state === true
    onAboutShownChanged: {
        if (aboutShown && typeof GUI !== "undefined" && GUI && GUI.openSimpleDialog)
            GUI.openSimpleDialog("/Dialogs/About.qml", true)
    }
    // The song arranger's scene model lives as long as the scene: it answers
    // the arranger's create-and-edit requests (a take asks for its clip)
    // whichever page is shown.
    SongArrangerSceneModel {
        id: arrangerModel
        objectName: "arrangerModel"
        vexa: VEXA
        // While a song closes or opens the model takes down or makes its
        // boxes without telling the views of each (a view reads every box
        // again at each word); they read them once the song stands open.
        isSessionLoading: typeof sessionController !== "undefined" && sessionController !== null
                          && (sessionController.isLoadingSession || sessionController.isClosingSession)
    }

    Component.onCompleted: {
        // Made once per run: a second load of the scene finds it.
        if (VEXA.getProperty("/Client/GUI/Scripted/SoundComponent").translatorType === -1)
            VEXA.createProperty("SoundComponent", false, true, 9)
    }

    // Below its minimum size (a window made smaller than the window
    // allows) the scene keeps that size and scrolls, rather than laying its
    // panels over each other: the frame holds where it is scrolled to, the
    // viewport shows the scene beside the scroll bars.
    Flickable {
        id: sceneFrame
        objectName: "sceneFrame"
        readonly property bool across: root.width < Theme.sceneMinimumWidth
        readonly property bool down: root.height < Theme.sceneMinimumHeight + (across ? Theme.scrollBarWidth : 0)
        anchors.fill: parent
        contentWidth: Math.max(width, Theme.sceneMinimumWidth + (down ? Theme.scrollBarWidth : 0))
        contentHeight: Math.max(height, Theme.sceneMinimumHeight + (across ? Theme.scrollBarWidth : 0))
        interactive: false
    }
    Item {
        id: sceneViewport
        objectName: "sceneViewport"
        anchors { fill: parent; rightMargin: sceneFrame.down ? Theme.scrollBarWidth : 0 }
        anchors.bottomMargin: sceneFrame.across ? Theme.scrollBarWidth : 0
        clip: sceneFrame.across || sceneFrame.down
    }

    Item {
        id: skin
        objectName: "skin"
        parent: sceneViewport
        x: -sceneFrame.contentX
        y: -sceneFrame.contentY
        width: Math.max(sceneViewport.width, Theme.sceneMinimumWidth)
        height: Math.max(sceneViewport.height, Theme.sceneMinimumHeight)
        visible: pageLoader.status === Loader.Null
        // Nothing takes the keyboard or the mouse while the progress dialog
        // shows.
        enabled: !sessionProgress.told

        // The working surfaces; a modal page over them shows them blurred.
        Item {
            id: desk
            anchors.fill: parent
            // Under the progress dialog the surfaces stand still (the song's
            // views wait for its end): drawn once into a layer, each frame
            // of the dialog costs the layer, not every box the page shows.
            layer.enabled: sessionProgress.told && GraphicsInfo.api !== GraphicsInfo.Software

            // Nothing behind a modal page takes the keyboard or the mouse.
            enabled: !home.visible

            Rectangle {
                anchors.fill: parent
                color: Theme.background
            }

            TransportBar {
                id: transport
                objectName: "transportBar"
                anchors { left: parent.left; right: parent.right; top: parent.top }
                height: Theme.headerHeight
            }

            InstrumentList {
                id: instruments
                objectName: "instrumentPanel"
                anchors { left: parent.left; top: transport.bottom; bottom: parent.bottom }
                width: Theme.sidebarWidth
            }

            ViewSpaces {
                objectName: "viewSpaces"
                anchors { left: instruments.right; right: parent.right; top: transport.bottom; bottom: mixer.top }
            }

            Mixer {
                id: mixer
                objectName: "mixerPanel"
                anchors { left: instruments.right; right: parent.right; bottom: parent.bottom }
                height: Math.min(Theme.mixerHeight, parent.height - transport.height - Theme.headerHeight)
            }

            // View > Switch View Modes ("/Client/GUI/ViewMode"): the page
            // takes the mixer's room ("SongArranger"), and in the Edit view
            // the instruments' too ("PianoRoll").
            readonly property QtObject viewMode: States.offering(States.handle("/Client/GUI/ViewMode"), "index")
            states: [
                State {
                    name: "PIANO_ROLL"
                    when: desk.viewMode !== null && desk.viewMode.index === 2
                    PropertyChanges { target: mixer; visible: false; height: 0 }
                    PropertyChanges { target: instruments; visible: false; width: 0 }
                },
                State {
                    name: "SONG_ARRANGER"
                    when: desk.viewMode !== null && desk.viewMode.index === 1
                    PropertyChanges { target: mixer; visible: false; height: 0 }
                }
            ]
        }

        HomeScreen {
            id: home
            objectName: "homeScreen"
            anchors.fill: parent
            backdrop: desk
        }

        // An export started from the File menu, over whatever page shows.
        ExportProgress {
            anchors {
                left: parent.left; right: parent.right; bottom: parent.bottom
                margins: Theme.padding; leftMargin: Theme.sidebarWidth + Theme.padding
            }
        }

        // Above the home page too: a check runs at start.
        UpdateNotice {
            anchors {
                left: parent.left; right: parent.right; bottom: parent.bottom
                margins: Theme.padding; leftMargin: Theme.sidebarWidth + Theme.padding
            }
        }
    }

    ScrollBar {
        objectName: "sceneScrollAcross"
        horizontal: true
        flickable: sceneFrame
        anchors { left: parent.left; right: sceneViewport.right; bottom: parent.bottom }
    }
    ScrollBar {
        objectName: "sceneScrollDown"
        flickable: sceneFrame
        anchors { right: parent.right; top: parent.top; bottom: sceneViewport.bottom }
    }

    Loader {
        id: pageLoader
        objectName: "pageLoader"
        anchors.fill: parent
    }

    // Over everything while a song is read or written or audio imported.
    SessionProgress {
        id: sessionProgress
        anchors.fill: parent
    }
}
