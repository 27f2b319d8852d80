import QtQuick 2.15
import "../Controls"
import "../Screens"

// The Shape view: the current instrument's sound, or its effects with the
// effect library, as "/Client/GUI/Scripted/SoundComponent" says (0 the
// sound, 1 the effects). View > Shape's two entries write it, and so do
// the view's two tabs ("shapeTab:Sound", "shapeTab:Effects"); the keyboard
// controllers' knobs follow it.
Item {
    id: view
    objectName: "view:Shape"

    readonly property QtObject component: States.offering(States.handle("/Client/GUI/Scripted/SoundComponent"), "value")
    readonly property bool showsEffects: component !== null && component.value === 1
    /// The shown page's title.
    readonly property string title: showsEffects ? effects.title : sound.title

    function show(index) {
        if (view.component && view.component.value !== index)
            view.component.value = index
    }

    Row {
        id: tabs
        objectName: "shapeTabs"
        anchors { left: parent.left; top: parent.top; margins: Theme.padding }
        spacing: 2

        Repeater {
            model: [{ name: "Sound", tip: "The knobs of the instrument's sound" },
                    { name: "Effects", tip: "The instrument's effects and the effect library" }]
            delegate: Button {
                objectName: "shapeTab:" + modelData.name
                text: modelData.name
                width: Theme.dialogButtonWidth
                checkable: true
                lit: index === (view.showsEffects ? 1 : 0)
                enabled: view.component !== null
                toolTip: modelData.tip
                onClicked: view.show(index)
            }
        }
    }

    InstrumentSound {
        id: sound
        objectName: "instrumentSound"
        anchors { left: parent.left; right: parent.right; top: tabs.bottom; bottom: parent.bottom; topMargin: Theme.padding }
        visible: !view.showsEffects
    }
    EffectRack {
        id: effects
        objectName: "effectRack"
        anchors.fill: sound
        visible: view.showsEffects
    }
}
