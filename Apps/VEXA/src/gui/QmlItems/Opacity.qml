import QtQuick 2.15

// A layer effect that shows its source at `opacity`.
ShaderEffect {
    property variant source
}
