// The synth base's MIDI table on the sound and the voices of TestSineSynth:
// pedals, mono and legato, key poly, one-shot, the channel-mode
// controllers, and what it does not take.
#include "InstrumentSignals.h"

#include "K7InstrumentsTest/InstrumentRig.h"
#include "common/K7Synth.h"

#include "K7Midi/K7MidiEvents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace synthmiditest {

using k7instrumenttest::InstrumentRig;
using k7instrumenttest::Stereo;
namespace S = K7SynthParameter;

constexpr const char* kType = "TestSineSynth";
constexpr float kRate = 48000.0f;
// The default release lasts 0.1 s: after this it has ended.
constexpr float kAfterRelease = 0.15f;

int at(int rel)
{
    return 1 + rel;
}

/// The peak of the last 20 ms of `seconds` rendered.
float levelAfter(InstrumentRig& rig, float seconds)
{
    const Stereo s = rig.render(int(seconds * kRate));
    return instrumenttest::peak(s.left, s.frames() - int(0.02f * kRate));
}

/// Voices of the pool in a given state.
int voicesInState(InstrumentRig& rig, int state)
{
    int n = 0;
    for (const K7Voice* v = rig.voicePool().newestInUse(); v; v = rig.voicePool().nextInUse(v))
        n += v->state == state ? 1 : 0;
    return n;
}

/// The note of the newest voice.
int newestNote(InstrumentRig& rig)
{
    const K7Voice* v = rig.voicePool().newestInUse();
    return v ? static_cast<const K7SynthVoice*>(v)->note : -1;
}

constexpr float kAudible = 1e-3f;
constexpr float kSilent = 1e-6f;

TEST(SynthMidi, SustainPedalHoldsReleasedKeysAndLetsGoOnlyOfKeysAlreadyUp)
{
    InstrumentRig rig(kType, kRate);
    rig.noteOn(60);
    rig.controller(64, 127);
    rig.noteOff(60);
    EXPECT_GT(levelAfter(rig, 0.3f), kAudible) << "held by the pedal";
    EXPECT_EQ(voicesInState(rig, 2), 1);
    rig.noteOn(64);
    rig.controller(64, 0);
    EXPECT_GT(levelAfter(rig, kAfterRelease), kAudible);
    ASSERT_EQ(rig.voicesInUse(), 1) << "the key that was up has gone";
    EXPECT_EQ(newestNote(rig), 64);
    EXPECT_EQ(voicesInState(rig, 4), 1);
}

TEST(SynthMidi, SostenutoHoldsOnlyTheNotesDownWhenItWasPressed)
{
    InstrumentRig rig(kType, kRate);
    rig.noteOn(60);
    rig.controller(66, 127);
    rig.noteOn(64);
    rig.noteOff(60);
    rig.noteOff(64);
    levelAfter(rig, kAfterRelease);
    ASSERT_EQ(rig.voicesInUse(), 1);
    EXPECT_EQ(newestNote(rig), 60);
    EXPECT_EQ(voicesInState(rig, 3), 1);
    rig.controller(66, 0);
    EXPECT_LT(levelAfter(rig, kAfterRelease), kSilent);
    EXPECT_EQ(rig.voicesInUse(), 0);
}

TEST(SynthMidi, MonoRestartsWithoutLegatoAndMovesTheVoiceWithIt)
{
    InstrumentRig rig(kType, kRate);
    rig.module().setParameter(at(S::Mono), 1.0f);
    rig.noteOn(60);
    rig.render(1024);
    rig.noteOn(64);
    // The first voice fades out fast; one voice sounds, at the new note.
    EXPECT_EQ(voicesInState(rig, 0), 1);
    const Stereo s = rig.render(int(0.3f * kRate));
    EXPECT_EQ(rig.voicesInUse(), 1);
    EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, 329.63, int(0.1f * kRate)), 329.63, 0.5);

    rig.module().setParameter(at(S::Legato), 1.0f);
    rig.noteOn(67);
    EXPECT_EQ(rig.voicesInUse(), 1) << "legato: the same voice moves";
    const Stereo moved = rig.render(int(0.3f * kRate));
    EXPECT_NEAR(instrumenttest::fundamentalHz(moved.left, kRate, 392.0, int(0.1f * kRate)), 392.0, 0.5);
    // Letting go of it goes back to the note still held, in the same voice.
    rig.noteOff(67);
    EXPECT_EQ(rig.voicesInUse(), 1);
    EXPECT_EQ(newestNote(rig), 64);
    const Stereo back = rig.render(int(0.3f * kRate));
    EXPECT_NEAR(instrumenttest::fundamentalHz(back.left, kRate, 329.63, int(0.1f * kRate)), 329.63, 0.5);

    // Mode "First": a second key does not sound while the first is held.
    rig.module().setParameter(at(S::MonoMode), 1.0f / 3.0f);
    rig.noteOff(64);
    rig.noteOff(60);
    rig.noteOn(50);
    EXPECT_FALSE(rig.noteOn(52));
}

TEST(SynthMidi, KeyPolyTwoKeepsTwoVoicesOnAKey)
{
    InstrumentRig rig(kType, kRate);
    rig.module().setParameter(at(S::KeyPoly), 0.5f); // "2"
    for (int strike = 0; strike < 3; ++strike) {
        rig.noteOn(60);
        rig.render(256);
    }
    // The third strike fast-released the oldest of the earlier two.
    EXPECT_EQ(rig.soundingVoices(), 2);
    levelAfter(rig, 0.05f);
    EXPECT_EQ(rig.voicesInUse(), 2);
}

TEST(SynthMidi, OneShotAboveAKeyIgnoresNoteOffsAboveItOnly)
{
    InstrumentRig rig(kType, kRate);
    rig.module().setParameter(at(S::OneShot), 1.0f);
    rig.module().setParameter(at(S::OneShotAbove), 60.0f / 127.0f);
    rig.noteOn(64);
    rig.noteOff(64);
    EXPECT_GT(levelAfter(rig, 0.3f), kAudible) << "plays its decay to the end";
    rig.controller(120, 0);
    levelAfter(rig, 0.05f);
    rig.noteOn(60);
    rig.noteOff(60);
    EXPECT_LT(levelAfter(rig, kAfterRelease), kSilent);
}

TEST(SynthMidi, AllSoundOffEndsAtOnceAllNotesOffReleasesAll)
{
    InstrumentRig rig(kType, kRate);
    for (int note : {60, 64, 67})
        rig.noteOn(note);
    rig.render(1024);
    EXPECT_TRUE(rig.controller(120, 0));
    // The fast release of a stolen voice: one control period.
    const Stereo cut = rig.render(2 * K7Synth::ControlPeriod + 64);
    EXPECT_LT(instrumenttest::peak(cut.left, 2 * K7Synth::ControlPeriod), kSilent);
    EXPECT_EQ(rig.voicesInUse(), 0);

    // All notes off also lets go of keys the pedal holds, with their release.
    rig.controller(64, 127);
    for (int note : {60, 64, 67})
        rig.noteOn(note);
    rig.render(1024);
    EXPECT_TRUE(rig.controller(123, 0));
    EXPECT_EQ(voicesInState(rig, 1), 3);
    EXPECT_LT(levelAfter(rig, kAfterRelease), kSilent);
    EXPECT_EQ(rig.voicesInUse(), 0);
}

TEST(SynthMidi, ResetControllersBringsBackExpressionAndLiftsThePedals)
{
    InstrumentRig rig(kType, kRate);
    rig.noteOn(60);
    const float full = levelAfter(rig, 0.2f);
    rig.controller(11, 0);
    EXPECT_LT(levelAfter(rig, 1.0f), full * 1e-3f) << "expression 0";
    rig.controller(64, 127);
    rig.noteOff(60);
    rig.noteOn(64);
    rig.controller(121, 0);
    EXPECT_NEAR(levelAfter(rig, 1.0f), full, full * 0.1f) << "expression 1 again";
    EXPECT_EQ(rig.voicesInUse(), 1) << "the pedal let go of the key that was up";
}

bool play(InstrumentRig& rig, const K7NoteHead& note)
{
    uint8_t bytes[32];
    std::memcpy(bytes, &note, sizeof bytes);
    return rig.event(bytes);
}

TEST(SynthMidi, NoteRecordsOfTheMidiModulesAreReadByTheirFields)
{
    InstrumentRig rig(kType, kRate);
    // Key 57 moved up 11.5 semitones by its offsets: A4 a quarter tone flat.
    K7NoteHead note;
    note.key = 57;
    note.velocity = 127;
    note.keyOffset = 11;
    note.pitchOffset = 0.5f;
    note.gain = 0.5f;
    note.alternation = 2;
    ASSERT_TRUE(play(rig, note));
    const auto* voice = static_cast<const K7SynthVoice*>(rig.voicePool().newestInUse());
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(voice->note, 57);
    EXPECT_EQ(voice->alternate, 1.0f) << "alternation 2 is the second take";
    EXPECT_EQ(voice->eventGain, 0.5f);
    const Stereo s = rig.render(int(0.3f * kRate));
    EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, 427.47, int(0.1f * kRate)), 427.47, 0.3);
    // Without an alternation of its own the synth alternates by itself.
    K7NoteHead plain;
    plain.key = 60;
    plain.velocity = 100;
    play(rig, plain);
    const float first = static_cast<const K7SynthVoice*>(rig.voicePool().newestInUse())->alternate;
    plain.key = 62;
    play(rig, plain);
    EXPECT_EQ(static_cast<const K7SynthVoice*>(rig.voicePool().newestInUse())->alternate, 1.0f - first);
    // A gain that is no number refuses the note.
    plain.key = 64;
    plain.gain = std::nanf("");
    EXPECT_FALSE(play(rig, plain));
}

TEST(SynthMidi, NotesAndEventsItDoesNotTake)
{
    InstrumentRig rig(kType, kRate);
    // A note-off as a fast release.
    rig.noteOn(60);
    rig.noteOff(60, 0x80);
    EXPECT_EQ(voicesInState(rig, 0), 1);
    // A note-on with velocity 0 is a note-off.
    rig.noteOn(62);
    EXPECT_TRUE(rig.noteOn(62, 0));
    EXPECT_EQ(voicesInState(rig, 1), 1);
    // Kinds this base does not handle are passed on: notes with extra
    // values, per-note pitch, raw pitch bend, program changes, system.
    for (uint8_t kind : {0x60, 0x20, 0xE0, 0xC0, 0xF0}) {
        const uint8_t bytes[32] = {kind, 60, 100};
        EXPECT_FALSE(rig.event(bytes)) << int(kind);
    }
    // Refused notes: outside the key zone, and everything while muted.
    rig.module().setParameter(at(S::KeyHigh), 72.0f / 127.0f);
    EXPECT_FALSE(rig.noteOn(80));
    EXPECT_TRUE(rig.noteOn(70));
    rig.module().setParameter(at(S::MidiMute), 1.0f);
    EXPECT_FALSE(rig.noteOn(64));
}

} // namespace synthmiditest
