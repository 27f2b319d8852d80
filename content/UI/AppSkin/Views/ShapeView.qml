import QtQuick 2.15

// The Shape view: a placeholder until its screens exist.
ViewPlaceholder {
    name: "Shape"
}
