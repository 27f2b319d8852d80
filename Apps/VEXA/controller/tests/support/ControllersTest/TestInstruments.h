#pragma once
// DSP types for controller tests, from a creator linked into the test
// program as a Qt static plug-in (the factory registers it when it is
// built; a test program names it once with Q_IMPORT_PLUGIN(TestInstruments)):
//
// - "TestSynth": logs every content location and patch it is handed, in
//   order, into dspCalls().
// - "TestEffect" and "TestReverb": effects with two listed states, "Level"
//   (a double) and "Mode" (a text), that an effect's file carries.
// - "TestManyStates": an effect with fifty listed states "P0".."P49",
//   texts and doubles in turn (sessions of realistic size).
//
// GUI thread, like the DSP objects' control side.

#include <QString>
#include <QStringList>

namespace controllerstest {

/// "content <location>" and "patch <name>", per call, for every TestSynth.
QStringList& dspCalls();

} // namespace controllerstest
