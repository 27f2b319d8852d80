import QtQuick 2.15

// The Edit view: a placeholder until its screens exist.
ViewPlaceholder {
    name: "Edit"
}
