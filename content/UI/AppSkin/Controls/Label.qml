import QtQuick 2.15

// Text in the skin's font and colours. `dim` for secondary text.
Text {
    property bool dim: false
    property bool small: false

    color: dim ? Theme.textDim : Theme.text
    font.family: Theme.fontFamily
    font.pixelSize: small ? Theme.smallFontSize : Theme.fontSize
    elide: Text.ElideRight
    verticalAlignment: Text.AlignVCenter
}
