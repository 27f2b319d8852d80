import QtQuick 2.15
import QelEffects 1.0

// The one type of "QelEffects" 1.0, named after its type.
Item {
    objectName: "registrationQelEffects"
    width: 100
    height: 100

    QelOpacityEffect { objectName: "QelOpacityEffect" }
}
