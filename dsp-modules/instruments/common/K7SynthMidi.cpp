// The synth base's MIDI: notes with the mono, legato, glide and key-poly
// rules, the pedals, controllers, pressure and pitch events.
#include "K7Synth.h"

#include "K7NoteRead.h"

#include <cmath>
#include <cstring>

namespace {

// Channel messages, by the high four bits of the first byte (the engine's
// own records are K7MidiKind).
enum ChannelKind : int {
    NoteOffKind = 0x80,
    NoteOnKind = 0x90,
    PolyPressure = 0xA0,
    ControllerKind = 0xB0,
    ChannelPressure = 0xD0,
};

// A note-off whose velocity byte is 128 asks for a fast release.
constexpr int kFastReleaseVelocity = 0x80;
// What a release without a velocity of its own passes on.
constexpr int kNoReleaseVelocity = -1;

// Standard MIDI controller numbers; those from 120 up are channel mode messages, which act on the
// whole channel.
enum Controller : int {
    ModWheelCC = 1,
    BreathCC = 2,
    Wheel3CC = 3,
    FootCC = 4,
    ExpressionCC = 11,
    SustainCC = 64,
    SostenutoCC = 66,
    SoftPedalCC = 67,
    AllSoundOff = 120,
    ResetControllers = 121,
    AllNotesOff = 123,
};

enum GlideModeStep : int { GlideOff = 0, GlideLegato = 1, GlideOn = 2 };

} // namespace

K7NoteHead K7Synth::noteOf(const uint8_t* event)
{
    return k7ReadNote(event);
}

bool K7Synth::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    switch (event[0] & 0xF0) {
    case uint8_t(K7MidiKind::Note):
        return noteStart(event);
    case NoteOnKind: {
        // Tested after masking, so only the low seven bits decide whether a note-on counts as a
        // note-off.
        if ((event[2] & 0x7F) == 0)
            return noteOff(event[1] & 0x7F, false, kNoReleaseVelocity);
        // A plain note-on starts a note like the engine's own note record.
        K7NoteHead start;
        start.key = event[1] & 0x7F;
        start.velocity = event[2] & 0x7F;
        return noteStart(reinterpret_cast<const uint8_t*>(&start));
    }
    case NoteOffKind:
        // The velocity byte goes on unmasked: & 0x7F would turn 128 into 0 and lose the
        // fast-release request.
        return noteOff(event[1] & 0x7F, event[2] == kFastReleaseVelocity, event[2]);
    case uint8_t(K7MidiKind::Pitch):
        pitchEvent(event);
        return true;
    case ControllerKind:
        return controller(event[1] & 0x7F, event[2] & 0x7F);
    case PolyPressure:
        // Pressure is written straight into each voice on that key, fading ones included, so no
        // change count has to be raised.
        for (K7Voice* v = voices(); v; v = v->nextOfUser) {
            K7SynthVoice& voice = *static_cast<K7SynthVoice*>(v);
            if (voice.note == (event[1] & 0x7F))
                voice.polyPressure = float(event[2] & 0x7F) / 127.0f;
        }
        return true;
    case ChannelPressure:
        m_aftertouch = float(event[1] & 0x7F) / 127.0f;
        smoothingNeeded();
        return true;
    default:
        // Notes with extra values and anything else belong to other modules.
        return false;
    }
}

// Order matters here: the note enters the stack first, then mono, zones and key-poly decide what
// sounds. A note the zones refuse therefore still counts as a held key until its note-off. Mute
// blocks starts only; note-offs still get through, so keys held when it is switched on can be
// released.
bool K7Synth::noteStart(const uint8_t* event)
{
    if (m_midiMute)
        return false;
    m_notes.setMode(m_monoMode);
    const bool sounds = m_notes.push(event);
    const bool mono = m_mono;
    // Outside mono the push result is ignored, but the push itself is still needed for the
    // held-key count that legato glide reads.
    if (!sounds && mono)
        return false;
    K7NoteHead zoned = noteOf(event);
    const int note = zoned.key & 0x7F;
    const int velocity = zoned.velocity & 0x7F;
    const float gain = m_keyZone.gain(note + zoned.keyOffset) * m_velocityZone.gain(velocity) * zoned.gain;
    // Written as a negated comparison so that a NaN gain is refused too. Zone gains of 0.5 and 0.5
    // with a note gain of 1 give 0.25, which passes and becomes the gain the voice starts with.
    if (!(gain >= 0.001f))
        return false;
    zoned.gain = gain;
    const int glideMode = m_glideMode;
    // The new note is already on the stack, so a count above 1 means another key is down as well.
    const bool glide = (glideMode == GlideLegato && m_notes.count() > 1) || glideMode == GlideOn;

    if (mono) {
        if (m_legato && m_notes.count() > 1) {
            bool moved = false;
            for (K7Voice* v = voices(); v; v = v->nextOfUser) {
                // State 0 is a voice in its fast fade; it is left to finish rather than moved to
                // the new note.
                if (v->state > 0) {
                    retarget(*static_cast<K7SynthVoice*>(v), note, glide);
                    moved = true;
                }
            }
            // With nothing left sounding the note starts a voice of its own.
            if (moved)
                return true;
        } else {
            releaseAllVoices(true);
        }
    } else if (const int keyPoly = m_keyPoly; keyPoly > 0) {
        int onKey = 0;
        for (K7Voice* v = voices(); v; v = v->nextOfUser) {
            K7SynthVoice& voice = *static_cast<K7SynthVoice*>(v);
            if (voice.note != note || voice.state <= 0)
                continue;
            // With a key-poly of 2, the first live voice met on this key stays and the second is
            // faded out, which makes room for the new one.
            if (++onKey == keyPoly) {
                releaseVoice(voice, true, kNoReleaseVelocity);
                break;
            }
        }
    }
    startNote(reinterpret_cast<const uint8_t*>(&zoned), glide);
    return true;
}

// Voice states, as used here: 4 key down, 3 held by sostenuto, 2 key up but held by sustain, 1
// releasing, 0 fading out fast. The checks run in rank order: sostenuto, then sustain, then the
// return to a held mono note, then a plain release. The event counts as consumed even if no voice
// matches.
bool K7Synth::noteOff(int note, bool fast, int releaseVelocity)
{
    const uint8_t* next = m_notes.release(note);
    // One bit per key in two 64-bit words: key 72 is word 1, bit 8.
    const bool sostenutoHeld = m_sostenutoPedal && (m_sostenutoNotes[note >> 6] >> (note & 63) & 1u);
    K7Voice* v = voices();
    while (v) {
        K7Voice* after = v->nextOfUser;
        K7SynthVoice& voice = *static_cast<K7SynthVoice*>(v);
        v = after;
        if (voice.note != note || voice.state <= 1)
            continue;
        if (sostenutoHeld) {
            voice.state = 3;
        } else if (m_sustainPedal) {
            voice.state = 2;
        } else if (m_mono && next) {
            // The note still held sounds again.
            if (m_legato) {
                retarget(voice, next[1] & 0x7F, m_glideMode != GlideOff);
                return true;
            }
            startNote(next, m_glideMode != GlideOff);
            releaseVoice(voice, true, releaseVelocity);
        } else {
            releaseVoice(voice, fast, releaseVelocity);
        }
    }
    return true;
}

void K7Synth::releaseVoice(K7SynthVoice& voice, bool fast, int releaseVelocity)
{
    if (fast) {
        voice.state = 0;
    } else {
        voice.state = 1;
        // Maps velocities 1 to 127 onto 0 to 1, so 64 gives 63 / 126 = 0.5. The fast path leaves
        // the stored value alone.
        if (voice.offVelocity >= 0.0f)
            voice.offVelocity = releaseVelocity == 0 ? 0.0f : float(releaseVelocity - 1) / 126.0f;
    }
    // The filter envelope releases at its normal speed even in a fast release; the amplitude
    // envelope alone sets how soon the voice ends.
    voice.filterEnvelope.release(false);
    voice.ampEnvelope.release(fast);
    for (K7Modulator& lfo : voice.lfos)
        lfo.release();
}

K7Voice* K7Synth::stealVoice(K7Voice* voice, float* out)
{
    // The voice is cut: it fades out over the fast-release time and is
    // freed then.
    return stealFading<K7SynthVoice>(voice, out, [this](K7SynthVoice& v) { releaseVoice(v, true, 0); });
}

// Moves a sounding voice to another key without restarting its envelopes. Working by difference
// keeps whatever tuning the pitch already contains: from key 60 to 64 at a keytrack of 0.5, key
// rises by 0.231 and targetPitch by 0.1155. With glide, currentPitch stays where it is and has the
// distance still to travel.
void K7Synth::retarget(K7SynthVoice& voice, int note, bool glide)
{
    voice.state = 4;
    const int difference = note - voice.note;
    voice.note = note;
    voice.key += float(difference) * Semitone;
    voice.targetPitch += float(difference) * m_keytrack * Semitone;
    if (!glide)
        voice.currentPitch = voice.targetPitch;
    m_lastPitch = voice.targetPitch;
}

// Pedals are not consulted, so voices held by sustain or sostenuto are released too.
void K7Synth::releaseAllVoices(bool fast)
{
    K7Voice* v = voices();
    while (v) {
        K7Voice* after = v->nextOfUser;
        releaseVoice(*static_cast<K7SynthVoice*>(v), fast, kNoReleaseVelocity);
        v = after;
    }
}

void K7Synth::pitchEvent(const uint8_t* event)
{
    K7PitchEvent pitch;
    std::memcpy(&pitch, event, sizeof pitch);
    const float value = std::isfinite(pitch.bend) ? pitch.bend : 0.0f;
    // Each direction has its own range: a bend of 0.5 with a rangeUp of 2 gives 1. m_bendSource
    // keeps the value before this scaling.
    m_bend = value * float(value > 0.0f ? pitch.rangeUp : pitch.rangeDown);
    m_bendSource = value;
    m_pitchEventOffset = std::isfinite(pitch.value) ? pitch.value : 0.0f;
    updatePitchOffset();
    changed();
}

bool K7Synth::controller(int number, int value)
{
    const float c = float(value) / 127.0f;
    switch (number) {
    case ModWheelCC:
        m_modWheel = c;
        smoothingNeeded();
        break;
    case BreathCC: m_breath = c; break;
    case Wheel3CC: m_wheel3 = c; break;
    case FootCC: m_foot = c; break;
    case ExpressionCC: {
        m_expression = c;
        const float level = m_level;
        // Level and expression are both squared: at level 0.5, controller value 127 gives 0.25 and
        // value 0 gives silence.
        m_gain = level * level * c * c;
        smoothingNeeded();
        break;
    }
    case SustainCC: {
        m_sustainValue = c;
        // Value 64 (0.504) is down, 63 (0.496) is up.
        const bool down = c >= 0.5f;
        const bool released = m_sustainPedal && !down;
        m_sustainPedal = down;
        if (released) {
            // Only keys already up let go.
            for (K7Voice* v = voices(); v;) {
                K7Voice* after = v->nextOfUser;
                if (v->state == 2)
                    releaseVoice(*static_cast<K7SynthVoice*>(v), false, kNoReleaseVelocity);
                v = after;
            }
        }
        break;
    }
    case SostenutoCC: {
        const bool down = c >= 0.5f;
        if (down && !m_sostenutoPedal) {
            for (K7Voice* v = voices(); v; v = v->nextOfUser) {
                // Only keys down at the moment of the press are caught; other keys played later
                // are not held by this pedal.
                if (v->state == 4) {
                    const int note = static_cast<K7SynthVoice*>(v)->note & 0x7F;
                    m_sostenutoNotes[note >> 6] |= uint64_t(1) << (note & 63);
                }
            }
        } else if (!down && m_sostenutoPedal) {
            m_sostenutoNotes[0] = m_sostenutoNotes[1] = 0;
            for (K7Voice* v = voices(); v;) {
                K7Voice* after = v->nextOfUser;
                if (v->state == 3) {
                    // With sustain still down the voice passes to that pedal, and lifting it later
                    // releases the voice.
                    if (m_sustainPedal)
                        v->state = 2;
                    else
                        releaseVoice(*static_cast<K7SynthVoice*>(v), false, kNoReleaseVelocity);
                }
                v = after;
            }
        }
        // Stored last, because both branches above compare against the previous position.
        m_sostenutoPedal = down;
        return true;
    }
    case SoftPedalCC: m_softPedal = c; break;
    case AllSoundOff:
        releaseAllVoices(true);
        return true;
    case AllNotesOff:
        releaseAllVoices(false);
        return true;
    case ResetControllers: {
        m_modWheel = 0.0f;
        m_aftertouch = 0.0f;
        m_bend = 0.0f;
        m_bendSource = 0.0f;
        m_pitchEventOffset = 0.0f;
        m_expression = 1.0f;
        const float level = m_level;
        m_gain = level * level;
        // Going through the controller path also releases the voices the pedals were holding,
        // which clearing the flags alone would not do.
        controller(SustainCC, 0);
        controller(SostenutoCC, 0);
        m_softPedal = 0.0f;
        updatePitchOffset();
        smoothingNeeded();
        changed();
        return true;
    }
    default:
        return true;
    }
    // Tells voices to copy the controller values again. The cases that return earlier either raise
    // the count themselves or change nothing the voices copy.
    changed();
    return true;
}
