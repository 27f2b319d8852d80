#include "InstrumentFacts.h"

#include "K7InstrumentsTest/InstrumentRig.h"

#include <cstring>
#include <string>

namespace instrumenttest {

namespace {

// The live input passes to the output at the default "Thru": the suite
// turns it off, so that silence after the notes is silence.
void withoutThru(k7instrumenttest::InstrumentRig& rig)
{
    rig.module().setParameter(rig.module().findParameter("Thru"), 0.0f);
}

// Six detuned oscillators make a chorus around the note rather than one
// pitch: the suite plays them in tune.
void withoutDetune(k7instrumenttest::InstrumentRig& rig)
{
    rig.module().setParameter(rig.module().findParameter("Detune"), 0.0f);
}

// The doubled copy is detuned by Doubling Detune (and plays 0.5 % slow
// between its fades); the suite measures the note itself.
void withoutDoublingDetune(k7instrumenttest::InstrumentRig& rig)
{
    rig.module().setParameter(rig.module().findParameter("DoublingDetune"), 0.0f);
}

// A drum hit holds for 80 ms and then rings for 32 s at the default Hold
// and Release: the suite holds every pad for half a second, as long as its
// key is down, and shortens the release to a time constant of about 38 ms.
void withHeldPadsAndShortRelease(k7instrumenttest::InstrumentRig& rig)
{
    for (char pad = 'A'; pad <= 'P'; ++pad) {
        const std::string letter(1, pad);
        rig.module().setParameter(rig.module().findParameter((letter + "_Hold").c_str()), 0.6f);
        rig.module().setParameter(rig.module().findParameter((letter + "_Decay").c_str()), 0.35f);
    }
}

// The glottal source's pitch contour scoops into the note, jitters and
// sways with vibrato: the suite measures the note's own pitch.
void withoutPitchContour(k7instrumenttest::InstrumentRig& rig)
{
    for (const char* id : {"Scoop", "Jitter", "VibDepth"})
        rig.module().setParameter(rig.module().findParameter(id), 0.0f);
}

const InstrumentFacts kFacts[] = {
    // Key 69 plays two octaves down (the key offset of -24 on the middle-C
    // range): 110 Hz. Env 2 releases within 10 ms, then the DC blocker's
    // state (10 ms time constant) dies away; a cut or a steal fades from
    // the last output by exp(-400/fs) a sample (30 ms to silence).
    {"AnaloguePoly", 8, 0.3, 0.05, 69, 110.0, 1.0f, &withoutDoublingDetune},
    // The synth base with one sine: the patch's 32 voices; the amplitude
    // release of 0.1 s and the one-tick fade of a stolen voice. Its sines
    // at -12 dB curve by under 0.02 per sample with 36 notes sounding; a
    // voice cut off instead of faded would step by up to 0.125.
    {"TestSineSynth", 32, 0.12, 0.003, 69, 440.0, 0.05f},
    // The live input (a 440 Hz tone) through "Gate": four voices by
    // default; a release of 40 ms; a steal fades over 10 ms.
    {"AudioInputSynth", 4, 0.06, 0.06, 69, 440.0, 0.05f, &withoutThru},
    // Every pad plays the looping middle-C sine at its own pitch; key 60 is
    // pad M. A pad holds one voice of its note, so sixteen pads sound at
    // once. After a release (0.52 s to 1e-6) or a fast fade (0.95 every 32
    // frames: 0.18 s) the pad's effects run on for half a second: the
    // output is marked silent only then.
    {"DrumModule", 16, 1.2, 0.2, 60, 261.625, 0.05f, &withHeldPadsAndShortRelease},
    // Key 93 plays note 69 after the piano's 24 semitones down: 440 Hz. The
    // release multiplier's time constant is 4.5 ms; a stolen voice repeats
    // its last output fading by exp(-400/fs) a sample. A hard attack's
    // pickup curves are sharp by themselves.
    {"ElectricPianoModel", 13, 0.15, 0.15, 93, 440.0, 1.0f},
    // Released notes fade by 0.99 a sample (under 30 ms to silence); a
    // stolen voice stops at once, as the type's steal is the pool's plain
    // one, so steals step by up to a voice's level.
    {"FMSynth", 32, 0.04, 0.04, 69, 440.0, 1.0f},
    // Released strings fade by 0.999 a sample (a quarter of a second), All
    // Sound Off and steals by 0.99. A bright pluck's own second differences
    // reach 0.6; a string cut off would step by its whole level.
    {"PhysicalModel", 32, 0.3, 0.04, 69, 440.0, 1.0f},
    // The synth base again, playing the looping middle-C sine.
    {"Sampler", 32, 0.12, 0.003, 69, 440.0, 0.05f},
    // The looping middle-C sine auditioned through the stretcher at its
    // root: a key starts it, its release stops it with the stretcher's
    // release.
    {"Preview", 1, 0.12, 0.06, 60, 261.625, 1.0f},
    // The looping middle-C sine is one slice, played by note 48 at the
    // sample's own pitch. A release of 48 ms; a cut fades over the fast
    // release. Notes past the one slice play nothing.
    {"SlicePlayer", 9, 0.3, 0.06, 48, 261.625, 1.0f},
    // The looping middle-C sine stretched at the song's tempo: one voice, its
    // root key plays the sample's pitch. A release of 0.1 on the 30-second
    // curve.
    {"Stretcher", 1, 0.12, 0.06, 60, 261.625, 1.0f},
    // The synth base with the super-saw: its band-limited steps are sharp
    // by themselves; a voice cut off would add a step of its whole level.
    {"SuperAnalog", 32, 0.12, 0.003, 69, 440.0, 1.0f, &withoutDetune},
    // Released notes fade by 0.99 a sample, as do stolen ones.
    {"TestSynth", 32, 0.04, 0.04, 69, 440.0, 0.1f},
    // One voice, played by the module itself (none from the pool); a note
    // sounds an octave below its frequency (key 93: 220 Hz). A release or a
    // cut fades with the edge factor (1.4 ms); a new note slides.
    {"VintageBassline", 0, 0.1, 0.1, 93, 220.0, 1.0f},
    // The tonewheel content of sines at the 8' drawbar: no voices, levels
    // glide over 3 ms (silent within 40 ms); a new key's wheels start from
    // their own phase, which may be a step.
    {"TonewheelOrgan", 0, 0.06, 0.06, 69, 440.0, 1.0f},
    // The looping middle-C sine scratched by the pattern of slot 60: no
    // pitch of its own, no voices; a note-off glides the level to 0 with a
    // 10 ms time constant (silent within 0.15 s).
    {"Scratcher", 0, 0.2, 0.2, 60, 0.0, 1.0f},
    // The patch's 32 voices; a release glides the level to 0 with a 10 ms
    // time constant, All Sound Off by 0.01 a frame; a steal is the pool's
    // plain one.
    {"VocalCords", 32, 0.2, 0.05, 69, 440.0, 1.0f, &withoutPitchContour},
    // A TestSynth nested under it is the consonant sound: the key's tone
    // passes dry (three quarters at the default Fricatives) beside the
    // phonemes' own notes; the word's "STOP" ends those, and the TestSynth
    // fades by 0.99 a sample. With 32 notes sounding, a quarter of their
    // sum rings through the vocal tract's resonances (up to 30 dB): the
    // tones' own second differences reach about 1.7.
    {"VocalSynth", 32, 0.1, 0.06, 69, 440.0, 3.0f},
};

} // namespace

const InstrumentFacts* instrumentFacts(const char* type)
{
    for (const InstrumentFacts& f : kFacts) {
        if (std::strcmp(f.type, type) == 0)
            return &f;
    }
    return nullptr;
}

} // namespace instrumenttest
