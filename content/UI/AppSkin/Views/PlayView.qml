import QtQuick 2.15

// The Play view: a placeholder until its screens exist.
ViewPlaceholder {
    name: "Play"
}
