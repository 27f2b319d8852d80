import QtQuick 2.15

// A layer effect that shows its source at `amount` (0..1). (A layer keeps
// its effect's own opacity at the source item's, so the level is a
// property of its own, applied in the shader.)
ShaderEffect {
    property variant source
    property real amount: 1

    fragmentShader: "
        varying highp vec2 qt_TexCoord0;
        uniform sampler2D source;
        uniform lowp float qt_Opacity;
        uniform lowp float amount;
        void main() {
            gl_FragColor = texture2D(source, qt_TexCoord0) * amount * qt_Opacity;
        }"
}
