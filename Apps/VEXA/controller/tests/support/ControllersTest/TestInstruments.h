#pragma once
// DSP types for controller tests, from a creator linked into the test
// program as a Qt static plug-in (the factory registers it when it is
// built; a test program names it once with Q_IMPORT_PLUGIN(TestInstruments)):
//
// - "TestSynth": logs every content location and patch it is handed, in
//   order, into dspCalls(); ready (vexaDSP::isReady) while synthsReady().
// - "TestEffect" and "TestReverb": effects with two listed states, "Level"
//   (a double) and "Mode" (a text), that an effect's file carries.
// - "TestTone", "TestGain" and "TestNotes": the playback tests' tone
//   (mixertest::ToneDSP: a constant 0.5 until its level and frequency are
//   set; it can hold the rendering thread), gain stage (0.95) and note synth
//   (bouncetest::NoteSynthDSP).
// - "Limiter": the output limiter's stand-in, passing its input through.
// - "Plexa": the preview synth's stand-in, silent.
// - "TestManyStates": an effect with fifty listed states "P0".."P49",
//   texts and doubles in turn (sessions of realistic size).
// - "TestKnobs": an effect with listed states of every kind (a text
//   "Note", a continuous "Drive", a module parameter "Time", a number
//   "Count", a switch "Sync", a list "Shape") and a child node "Band".
//
// GUI thread, like the DSP objects' control side; their process runs on the
// thread that renders.

#include <QString>
#include <QStringList>

namespace controllerstest {

/// "content <location>" and "patch <name>", per call, for every TestSynth.
QStringList& dspCalls();
/// Whether every TestSynth says it is ready; true unless a test says not.
bool& synthsReady();

} // namespace controllerstest
