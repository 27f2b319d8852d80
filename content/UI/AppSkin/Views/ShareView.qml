import QtQuick 2.15

// The Share view: a placeholder until its screens exist.
ViewPlaceholder {
    name: "Share"
}
