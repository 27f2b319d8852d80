import QtQuick 2.15
import VEXA 1.0
import QelEffects 1.0
import Effects 1.0 as Fx

// The painted items, the mouse area and the path view on one page of
// 600 x 400, black, with what the items report kept in properties.
Rectangle {
    id: page
    width: 600
    height: 400
    color: "black"

    property var steps: []
    property int wheelsBeneath: 0
    property int wheelsOnTop: 0
    property bool acceptWheel: true
    property int fontChanges: 0

    QelFont {
        id: font
        objectName: "font"
        onFontChanged: page.fontChanges++
    }

    Line {
        objectName: "line"
        x1: 20; y1: 50; x2: 120; y2: 50
        penWidth: 4
        color: "red"
    }

    QelRectangle {
        objectName: "cutTop"
        x: 200; y: 20; width: 60; height: 40
        radius: 8
        cutTop: true
        color: "blue"
    }
    QelRectangle {
        objectName: "leftAndRight"
        x: 280; y: 20; width: 60; height: 40
        radius: 8
        cutLeft: true
        cutRight: true
        color: "blue"
    }
    QelRectangle {
        objectName: "square"
        x: 360; y: 20; width: 60; height: 40
        radius: 0
        cutLeft: true
        color: "blue"
    }
    QelRectangle {
        objectName: "gradient"
        x: 440; y: 20; width: 60; height: 40
        gradient: Gradient {
            GradientStop { position: 0; color: "red" }
            GradientStop { position: 1; color: "blue" }
        }
        toolTipText: "a gradient"
    }

    // Wheel turns: a plain area beneath, the relative-drag area on top.
    MouseArea {
        objectName: "beneath"
        x: 20; y: 120; width: 160; height: 120
        onWheel: page.wheelsBeneath++
    }
    QelMouseArea {
        id: knob
        objectName: "dragArea"
        x: 20; y: 120; width: 160; height: 120
        hideCursor: true
        dragAxis: 1
        onMoved: page.steps = page.steps.concat([mouse.delta])
        onWheel: {
            page.wheelsOnTop++
            mouse.accepted = page.acceptWheel
        }
    }

    // The path view over a plain area that counts the turns it lets through.
    MouseArea {
        objectName: "beneathPath"
        x: 220; y: 120; width: 200; height: 120
        onWheel: page.wheelsBeneath++
    }
    QelPathView {
        id: path
        objectName: "pathView"
        x: 220; y: 120; width: 200; height: 120
        model: 5
        delegate: Rectangle { width: 30; height: 30; color: "green" }
        path: Path {
            startX: 0; startY: 60
            PathLine { x: 200; y: 60 }
        }
        highlightMoveDuration: 0
    }

    // A fading rectangle: opaque at the top, gone at the bottom.
    Rectangle {
        id: faded
        objectName: "faded"
        x: 440; y: 120; width: 100; height: 100
        color: "yellow"
        visible: false
    }
    QelOpacityEffect {
        id: fade
        objectName: "fade"
        x: 440; y: 120; width: 100; height: 100
        source: faded
        maskGradient: Gradient {
            GradientStop { position: 0; color: "#ffffffff" }
            GradientStop { position: 1; color: "#00ffffff" }
        }
    }
    // The layer effects of "Effects", each on a white square.
    Row {
        x: 20; y: 300
        spacing: 20
        Repeater {
            model: [blurFx, colorizeFx, shadowFx, opacityFx]
            Rectangle {
                objectName: "effected" + index
                width: 40; height: 40
                color: "white"
                layer.enabled: true
                layer.effect: modelData
            }
        }
    }
    Component { id: blurFx; Fx.Blur { objectName: "blurEffect"; blurRadius: 2 } }
    Component { id: colorizeFx; Fx.Colorize { objectName: "colorizeEffect"; strength: 1 } }
    Component { id: shadowFx; Fx.DropShadow { objectName: "shadowEffect" } }
    Component { id: opacityFx; Fx.Opacity { objectName: "opacityEffect"; amount: 0.5 } }

    Gradient {
        id: reversed
        GradientStop { position: 0; color: "#00ffffff" }
        GradientStop { position: 1; color: "#ffffffff" }
    }
    Gradient {
        id: noStops
    }
    function reverseFade() { fade.maskGradient = reversed }
    function clearFade() { fade.maskGradient = noStops }
}
