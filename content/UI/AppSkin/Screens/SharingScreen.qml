import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// Sharing a bounce on the sharing service: sign in on the service's own
// page, pick a bounce of the session's bounce folder (or another WAV file),
// name it and upload it; the bar follows the upload.
//
// The sign-in page shows in a SignInView. Every address it is about to open
// is looked at first: the service's own https pages load; the redirect that
// carries the sign-in is taken by the sharing item (and never loaded); a
// refusal ends the sign-in; anything else is not opened.
Panel {
    id: screen
    objectName: "sharingScreen"
    title: qsTr("Share")

    readonly property QtObject bounceFolderState: States.handle("/Client/SessionFileManager/BounceFileFolderPath")
    readonly property string bounceFolder: States.text(bounceFolderState, "")
    /// The bounces offered, newest first (absolute paths).
    property var bounces: []
    /// The file the next upload sends; "" while none is chosen.
    property string chosenFile: ""
    /// The settings name a sharing service (its sign-in page).
    readonly property bool configured: sharing.authUrl.toString() !== ""
    /// The user refused the sign-in on the service's page.
    property bool signInRefused: false

    readonly property QelSoundCloudUploadState upload: sharing.uploadState
    readonly property QelSoundCloudMetadata metadata: sharing.metadata
    readonly property QelSoundCloudProfile profile: sharing.profile

    function fileName(path) {
        return path.substring(path.lastIndexOf("/") + 1)
    }
    function choose(path) {
        chosenFile = path
        const name = fileName(path)
        titleInput.text = name.replace(/\.wav$/i, "")
    }
    function refreshBounces() {
        bounces = sharing.audioFilesIn(bounceFolder)
    }
    function openSignIn() {
        signIn.url = sharing.isAllowedPage(sharing.authUrl) ? sharing.authUrl : ""
    }
    function startUpload() {
        metadata.title = titleInput.text
        sharing.uploadFile(chosenFile)
    }

    onBounceFolderChanged: refreshBounces()
    onVisibleChanged: if (visible) refreshBounces()
    Component.onCompleted: {
        // Private unless the user says otherwise; all rights reserved.
        metadata.sharing = "private"
        metadata.license = metadata.licenseOptions[1]
        refreshBounces()
    }

    QelSoundCloud {
        id: sharing
        objectName: "sharing"
        onFileSelected: if (fileName !== "") screen.choose(fileName)
        onIsLoggedInChanged: {
            if (isLoggedIn)
                screen.refreshBounces()
        }
    }

    // The state of the connection and the account.
    Row {
        id: statusRow
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: Theme.padding }
        height: Theme.buttonHeight
        spacing: Theme.spacing

        Label {
            objectName: "sharingStatus"
            height: parent.height
            text: !screen.configured ? qsTr("No sharing service is set up.")
                : sharing.isCheckingOnlineStatus ? qsTr("Reaching the sharing service...")
                : !sharing.isOnline ? qsTr("The sharing service cannot be reached.")
                : sharing.isLoggedIn ? (screen.profile.username !== "" ? qsTr("Signed in as %1").arg(screen.profile.username)
                                                                         : qsTr("Signed in"))
                : screen.signInRefused ? qsTr("The sign-in was refused.")
                : qsTr("Sign in to share your bounces.")
        }
        Button {
            objectName: "sharingRetry"
            visible: screen.configured && !sharing.isOnline && !sharing.isCheckingOnlineStatus
            text: qsTr("Try again")
            onClicked: sharing.checkOnlineStatus()
        }
        Button {
            objectName: "sharingSignOut"
            visible: sharing.isLoggedIn
            text: qsTr("Sign out")
            onClicked: sharing.logout()
        }
        Button {
            objectName: "sharingSignInAgain"
            visible: sharing.isOnline && !sharing.isLoggedIn && screen.signInRefused
            text: qsTr("Sign in")
            // The sign-in area shows again and loads the page.
            onClicked: screen.signInRefused = false
        }
    }

    // The file converter opens over the whole screen from the top right
    // corner, beside the status line.
    Button {
        objectName: "openConverter"
        anchors { right: parent.right; top: parent.top; margins: Theme.padding }
        text: qsTr("Convert a file...")
        onClicked: {
            // Over the whole scene, not this view alone: a small window
            // leaves the view too little room for the page and what it says.
            let top = screen
            while (top.parent && top.parent.parent)
                top = top.parent
            converterLayer.parent = top
            converterLayer.shown = true
        }
    }

    // Signing in: the service's page.
    Item {
        id: signInArea
        objectName: "signInArea"
        anchors { left: parent.left; right: parent.right; top: statusRow.bottom; bottom: parent.bottom; margins: Theme.padding }
        visible: sharing.isOnline && !sharing.isLoggedIn && !screen.signInRefused
        onVisibleChanged: if (visible) screen.openSignIn()

        SignInView {
            id: signIn
            objectName: "signInView"
            anchors.fill: parent
            onNavigationRequested: {
                if (sharing.isAllowedPage(request.url))
                    return
                request.action = SignInView.IgnoreRequest
                if (sharing.isAccessDeniedUrl(request.url))
                    screen.signInRefused = true
                else
                    sharing.parseAuthResponse(request.url)
            }
        }
        Label {
            anchors.centerIn: parent
            visible: signIn.failed && !signIn.loading
            text: qsTr("The sign-in page could not be loaded.")
            color: Theme.textOnLit
        }
    }

    // Uploading: what, under which name, to whom.
    Item {
        id: uploadArea
        objectName: "uploadArea"
        anchors { left: parent.left; right: parent.right; top: statusRow.bottom; bottom: parent.bottom; margins: Theme.padding }
        visible: sharing.isOnline && sharing.isLoggedIn

        Column {
            id: bounceColumn
            anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
            width: Math.min(320, parent.width / 2)
            spacing: Theme.spacing

            Label {
                text: qsTr("Bounces")
                dim: true
            }
            Label {
                objectName: "noBounces"
                visible: screen.bounces.length === 0
                width: parent.width
                wrapMode: Text.WordWrap
                text: qsTr("No bounces yet: bounce a clip, or choose another file.")
            }
            Repeater {
                model: screen.bounces
                ListRow {
                    objectName: "bounce:" + screen.fileName(modelData)
                    width: bounceColumn.width
                    title: screen.fileName(modelData)
                    selected: screen.chosenFile === modelData
                    onClicked: screen.choose(modelData)
                }
            }
            Button {
                objectName: "otherFile"
                text: qsTr("Other file...")
                onClicked: sharing.selectInputFile()
            }
        }

        Column {
            anchors { left: bounceColumn.right; right: parent.right; top: parent.top; leftMargin: Theme.padding * 2 }
            spacing: Theme.spacing

            Label {
                objectName: "chosenFile"
                width: parent.width
                text: screen.chosenFile !== "" ? screen.fileName(screen.chosenFile) : qsTr("Choose a bounce to share.")
                elide: Text.ElideMiddle
            }
            Row {
                spacing: Theme.spacing
                Label {
                    height: Theme.buttonHeight
                    text: qsTr("Title")
                    dim: true
                }
                Rectangle {
                    width: 240
                    height: Theme.buttonHeight
                    radius: Theme.radius
                    color: Theme.well
                    border.color: titleInput.activeFocus ? Theme.accent : Theme.border
                    TextInput {
                        id: titleInput
                        objectName: "trackTitle"
                        anchors { fill: parent; leftMargin: Theme.padding; rightMargin: Theme.padding }
                        verticalAlignment: TextInput.AlignVCenter
                        color: Theme.text
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSize
                        clip: true
                        selectByMouse: true
                    }
                }
            }
            Row {
                spacing: Theme.spacing
                Button {
                    objectName: "sharingPublic"
                    text: qsTr("Public")
                    lit: screen.metadata.sharing === "public"
                    onClicked: screen.metadata.sharing = lit ? "private" : "public"
                }
                // Each click takes the next licence.
                Button {
                    objectName: "licence"
                    text: screen.metadata.license
                    onClicked: {
                        const options = screen.metadata.licenseOptions
                        screen.metadata.license = options[(options.indexOf(screen.metadata.license) + 1) % options.length]
                    }
                }
            }
            // The accounts the track is announced on when public.
            Row {
                spacing: Theme.spacing
                visible: screen.metadata.sharing === "public"
                Repeater {
                    model: [screen.profile.facebookConnection, screen.profile.tumblrConnection,
                            screen.profile.twitterConnection]
                    Button {
                        readonly property QelSoundCloudConnection account: modelData
                        objectName: "account:" + modelData.type
                        visible: modelData.avaliable
                        text: modelData.name
                        lit: modelData.checked
                        onClicked: modelData.checked = !modelData.checked
                    }
                }
            }
            Row {
                spacing: Theme.spacing
                Button {
                    objectName: "upload"
                    text: qsTr("Upload")
                    enabled: screen.chosenFile !== "" && !screen.upload.running
                    onClicked: screen.startUpload()
                }
                Button {
                    objectName: "cancelUpload"
                    visible: screen.upload.running
                    text: qsTr("Cancel")
                    onClicked: sharing.abortRequest()
                }
            }
            Rectangle {
                id: progressTrack
                objectName: "uploadProgress"
                width: 360
                height: 12
                radius: Theme.radius
                color: Theme.well
                border.color: Theme.border
                Rectangle {
                    objectName: "uploadProgressFill"
                    width: progressTrack.width * Math.max(0, Math.min(1, screen.upload.progress))
                    height: progressTrack.height
                    radius: progressTrack.radius
                    color: screen.upload.error ? Theme.record : Theme.accent
                }
            }
            Label {
                objectName: "uploadOutcome"
                width: parent.width
                wrapMode: Text.WordWrap
                text: screen.upload.running ? qsTr("Uploading... %1%").arg(Math.round(screen.upload.progress * 100))
                    : screen.upload.error ? qsTr("The upload failed: %1").arg(screen.upload.errorString)
                    : screen.upload.uploadedFileUrl !== "" ? qsTr("Uploaded: %1").arg(screen.upload.uploadedFileUrl)
                    : ""
            }
        }
    }

    // Over everything; made when opened, so the converter and its dialogs
    // exist only while the page is up. It goes with this view when another
    // view is shown.
    Overlay {
        id: converterLayer
        objectName: "converterLayer"
        property bool shown: false
        anchors.fill: parent
        visible: shown && screen.visible

        // As large as the page needs, within the view.
        Loader {
            id: converterPage
            objectName: "converterLoader"
            anchors.centerIn: parent
            width: item ? Math.min(item.implicitWidth, converterLayer.width - 2 * Theme.padding) : 0
            height: item ? Math.min(item.implicitHeight, converterLayer.height - 2 * Theme.padding) : 0
            active: converterLayer.shown
            source: "../Pages/Converter.qml"
            onLoaded: item.forceActiveFocus()
        }
        Connections {
            target: converterPage.item
            function onCloseRequested() { converterLayer.shown = false }
        }
    }
}
