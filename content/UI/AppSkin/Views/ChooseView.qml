import QtQuick 2.15

// The Choose view: a placeholder until its screens exist.
ViewPlaceholder {
    name: "Choose"
}
