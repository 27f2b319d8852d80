import QtQuick 2.15
import "../Screens"

// The Share view: a bounce shared on the sharing service.
SharingScreen {
    objectName: "view:Share"
}
