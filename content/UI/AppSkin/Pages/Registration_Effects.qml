import QtQuick 2.15
import Effects 1.0

// One of every type of "Effects" 1.0, each named after its type.
Item {
    objectName: "registrationEffects"
    width: 100
    height: 100

    Blur { objectName: "Blur" }
    Colorize { objectName: "Colorize" }
    DropShadow { objectName: "DropShadow" }
    Opacity { objectName: "Opacity" }
}
