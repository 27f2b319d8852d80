#pragma once
// QML face of the state tree, in the library StateMapQml (which links QtQml;
// the core StateMap library does not).

/// Registers the state tree's types in the QML module "VEXA" 1.0: the
/// uncreatable "Translator" and "QObjProperty" (QML gets them from C++ only)
/// and the creatable "StringListTranslatorPropertyModel". Call once on the
/// GUI thread before QML that imports VEXA is loaded.
void registerStateMapQmlTypes();
