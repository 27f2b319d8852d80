// The engine's MIDI input: held keys, notes on every element that accepts
// them (poly, mono, legato, unison), mute conditions, the sustain pedal with
// its damping, performance controllers, the controller map, pitch bend with
// its special ranges, the scale tuning; and the voice allocator with its
// stealing rules. Audio thread.
#include "QVPlexa.h"

#include "PlexaValues.h"
#include "QVPlexaElement.h"

#include <algorithm>
#include <cmath>

namespace {

// What a controller value adds so that 0 is never exactly 0.
constexpr float kControllerFloor = 1e-8f;
// A soft steal delays the new voice while the victim fades.
constexpr int kStealDelay = 32;
// Voices that may sound at once beyond the polyphony while stolen ones fade.
constexpr int kStealHeadroom = 6;
// A released voice below this amplitude is taken before any other.
constexpr float kQuietVoice = 0.03f;
// An element's released voice below this part of its loudest held voice is
// its first victim.
constexpr float kQuietShare = 0.01f;
// "Harm" bend range: the step (semitones) by the lever's seventh, trunc(3 b
// + 3.5), on top of 0.45 semitones across the lever.
constexpr float kHarmonicBend[7] = {-11.55f, -6.72f, -3.0f, 0.0f, 4.87f, 8.84f, 11.55f};
// The mono pitch without a key.
constexpr float kNoKey = -10.0f;
// The rotary-speaker effects' codes and the element parameter of their
// speed (the effect's third parameter).
constexpr int kRotaryEffects[2] = {55, 56};
constexpr int kRotarySpeedParameter = QVPlexaElement::FirstEffectParameter + 2;

namespace Cc {
// Codes 128 to 130 lie beyond a MIDI data byte. midi() rejects them from outside, so through it
// they arrive only with fromArpeggiator set.
enum : int {
    ModWheel = 1,
    Breath = 2,
    Wheel3 = 3,
    Foot = 4,
    Expression = 11,
    SustainPedal = 64,
    SoftPedal = 67,
    Portamento = 84,
    AllSoundOff = 120,
    ResetControllers = 121,
    AllNotesOff = 123,
    MonoOn = 126,
    PolyOn = 127,
    Internal128 = 128,
    Internal129 = 129,
    Internal130 = 130,
};
} // namespace Cc

// How far `age` lies behind `now` (ages wrap).
int32_t ageOf(uint32_t now, uint32_t age)
{
    // The unsigned difference wraps before the cast, so order survives the counter's overflow: now
    // 2 and age 0xFFFFFFFE give 4. A negative result means that `age` is the later stamp.
    return int32_t(now - age);
}

} // namespace

// -- Entry ---------------------------------------------------------------------------------------

bool QVPlexa::midi(const uint8_t* message, bool fromArpeggiator)
{
    const ClockScope reading(*this);
    if (!fromArpeggiator)
        m_handover.drain(*this);
    m_idle = false;
    // Running status is not supported: each message must begin with its own status byte.
    if (!message || message[0] < 0x80)
        return false;
    const uint8_t status = message[0];
    // From outside, a data byte past 0x7F is malformed: it would index past
    // the key tables or pose as one of the engine's internal releases.
    if (!fromArpeggiator) {
        for (int i = 1; i <= plexa::midiDataBytes(status); ++i) {
            if (message[i] & 0x80)
                return false;
        }
        // The arpeggiator gets the first look at outside input, and what it takes ends here.
        // Messages flagged fromArpeggiator skip this test, so they cannot be taken a second time.
        if (m_arpeggiator.takes(message))
            return true;
    }
    switch (status & 0xF0) {
    case 0x90:
        if (message[2] > 0) {
            // An arpeggiator message has not been through the check above, so the key is tested
            // here before noteOn uses it as a table index.
            if (message[1] < 0x80) {
                // An arpeggiator note-on carries a fourth byte, a signed count of semitones: 0xFF
                // reads as -1 and gives -100 cents. Such a message must therefore be four bytes
                // long.
                const int cents = fromArpeggiator ? 100 * int(int8_t(message[3])) : 0;
                noteOn(message[1], std::min<int>(message[2], 127), cents, fromArpeggiator);
            }
            break;
        }
        // A note-on with velocity 0 is a note-off, as MIDI defines it. From the arpeggiator the
        // byte may also be 0x80 or above, which noteOff treats as an internal release.
        noteOff(message[1]);
        break;
    case 0x80:
        noteOff(message[1]);
        break;
    case 0xB0:
        controlChange(message[1], message[2]);
        break;
    case 0xD0:
        m_aftertouch = float(message[1] & 0x7F) / 127.0f + kControllerFloor;
        break;
    case 0xE0:
        pitchBend(message[1] & 0x7F, message[2] & 0x7F);
        break;
    default:
        // Poly pressure, program change and system messages.
        break;
    }
    return true;
}

// Packs the target as group times 256 plus parameter; controlChange splits it again, so 0x0205
// means parameter 5 of group 2. Any key out of range stores -1, which leaves the controller
// unmapped.
void QVPlexa::mapController(int controller, int key)
{
    if (controller >= 0 && controller < ControllerCount)
        m_controllerMap[controller] = int16_t(key >= 0 && key < GroupCount * 256 ? key : -1);
}

// Slots at or past the count get no new notes from noteOn. Voices already sounding there are not
// touched here.
void QVPlexa::setElementCount(int count)
{
    m_elementCount = std::clamp(count, 0, ElementCount);
}

// -- Held keys -------------------------------------------------------------------------------------

void QVPlexa::addHeldKey(int key)
{
    // A key that is already held keeps its place in the arrival order. Refusing duplicates also
    // bounds both lists by the number of distinct keys.
    for (int i = 0; i < m_heldCount; ++i) {
        if (m_heldArrival[i] == key)
            return;
    }
    m_heldArrival[m_heldCount] = uint8_t(key);
    int at = m_heldCount;
    // Insertion from the top keeps the second list ascending: with 40 and 60 held, 50 moves 60 up
    // one place and lands between them.
    while (at > 0 && m_heldSorted[at - 1] > key) {
        m_heldSorted[at] = m_heldSorted[at - 1];
        --at;
    }
    m_heldSorted[at] = uint8_t(key);
    ++m_heldCount;
}

// Closes the gap in both lists and keeps their order; a key that is not held changes nothing. The
// count may be stored only after both passes, because each pass runs up to the old m_heldCount.
void QVPlexa::removeHeldKey(int key)
{
    auto remove = [this, key](uint8_t* list) {
        int to = 0;
        for (int i = 0; i < m_heldCount; ++i) {
            if (list[i] != key)
                list[to++] = list[i];
        }
        return to;
    };
    remove(m_heldArrival);
    m_heldCount = remove(m_heldSorted);
}

// Follows the highest held key, whatever the elements' own mono modes are. With no key held, the
// last pitch stays while the pedal is down and falls to kNoKey otherwise.
void QVPlexa::updateMonoPitch()
{
    float& monoPitch = m_context[PlexaContext::MonoPitch];
    if (m_heldCount > 0)
        monoPitch = float(m_heldSorted[m_heldCount - 1] + m_globals.transpose) * plexa::SemitonePitch + m_bendAndTune;
    else if (!m_sustain)
        monoPitch = kNoKey;
}

// Keys whose gate is zero do not count, since noteOn holds them without sounding them.
bool QVPlexa::otherGatedKeyHeld(int key) const
{
    for (int i = 0; i < m_heldCount; ++i) {
        const int k = m_heldArrival[i];
        if (k != key && m_globals.keyGate[k] != 0)
            return true;
    }
    return false;
}

// Picks the key a mono element should sound: lowest, highest, first or latest for modes 1 to 4.
// With 64, 67, 60 pressed in that order the modes give 60, 67, 64 and 60. Keys that are gated off
// or have no weight on the element are passed over; -1 means that no key qualifies.
int QVPlexa::priorityKey(int elementSlot) const
{
    if (elementSlot < 0 || elementSlot >= ElementSlotCount)
        return -1;
    const QVPlexaElement& element = *m_elements[elementSlot];
    const int mode = element.values().monoMode;
    auto plays = [&](int key) {
        // The clamp keeps the lookup within 0 to 127: key 120 transposed by 12 is tested as 127.
        return m_globals.keyGate[key] != 0 && element.keyWeight(std::clamp(key + m_globals.transpose, 0, 127)) != 0;
    };
    for (int i = 0; i < m_heldCount; ++i) {
        int key;
        switch (mode) {
        case 1:
            key = m_heldSorted[i];
            break;
        case 2:
            key = m_heldSorted[m_heldCount - 1 - i];
            break;
        case 3:
            key = m_heldArrival[i];
            break;
        case 4:
            key = m_heldArrival[m_heldCount - 1 - i];
            break;
        default:
            return -1;
        }
        if (plays(key))
            return key;
    }
    return -1;
}

// -- Notes ---------------------------------------------------------------------------------------------

void QVPlexa::noteOn(int note, int velocity, int cents, bool fromArpeggiator)
{
    // Leaves before the key is recorded, so a key struck under patch mute cannot later take over a
    // mono element.
    if (m_globals.patchMute)
        return;
    // Recorded before the level is tested: a key with a zero gate starts no voice but still counts
    // as held and moves the mono pitch.
    addHeldKey(note);
    // Kept per key because releaseHeldVoice needs the offset again when a mono element falls back
    // to this key.
    m_keyCents[note] = int16_t(std::clamp(cents, -12800, 12800));
    // Two factors of up to 10000 give at most 1e8, which fits 32 bits. With the element's weight,
    // also up to 1e8, gainOf's 1e-16 brings the full product to 1.0.
    const int32_t level = int32_t(m_globals.keyGate[note]) * int32_t(m_globals.velocityCurve[velocity]);
    updateMonoPitch();
    if (level == 0)
        return;

    int flags = (m_eventCounter & 1u) ? QVPlexaElement::PatchNoteOdd : 0;
    if (m_modWheel > 0.5f)
        flags |= QVPlexaElement::ModWheelUp;
    if (m_sustain)
        flags |= QVPlexaElement::SustainDown;
    if (fromArpeggiator)
        flags |= QVPlexaElement::FromArpeggiator;
    ++m_eventCounter;

    const int transposed = note + m_globals.transpose;
    for (int slot = 0; slot < m_elementCount; ++slot) {
        QVPlexaElement& element = *m_elements[slot];
        const PlexaElementValues& values = element.values();
        const bool mono = values.monoMode != 0;
        // Read before this element's mute condition and playMono release its voices; afterwards
        // the phrase would look as if it had ended.
        const bool legato = mono && soundsOnElement(slot);
        int32_t weight = element.noteWeight(transposed, velocity, flags, legato, true);
        // Skipping here also skips the mute condition, so an element that does not respond to this
        // note silences nothing.
        if (weight == 0)
            continue;
        // Key gate × velocity curve × key weight × velocity weight: four
        // factors of up to 10000.
        const auto gainOf = [level](int32_t w) { return float(level) * float(w) * 1e-16f; };
        // Must come before the element's own voices start, or condition 3, which matches
        // everything, would fade the new note at once.
        if (values.muteCondition != 0)
            releaseByCondition(values.muteCondition, slot, note);
        const bool played = mono ? playMono(slot, note, cents, velocity, gainOf(weight))
                                 : playPoly(slot, note, cents, velocity, gainOf(weight));
        // Every further zone that holds the note sounds too, one voice each
        // (at most a voice pool's worth). Not on a mono element that carries
        // its voices over to the next key: they would go on in the wrong
        // zones.
        if (!played || !element.multiZone() || (mono && values.legatoRetrigger != 0))
            continue;
        // Starts at 1 because the first zone has its voice already. Passing false asks for the
        // next zone until the weight comes back as 0.
        for (int zone = 1; zone < VoiceCount; ++zone) {
            weight = element.noteWeight(transposed, velocity, flags, legato, false);
            if (weight == 0)
                break;
            startVoice(note, cents, velocity, gainOf(weight), slot, allocateVoice(slot), 0);
        }
    }
}

// Voices held by the pedal count as sounding; released ones do not, even while they are still
// audible.
bool QVPlexa::soundsOnElement(int slot) const
{
    for (int i = 0; i < m_activeCount; ++i) {
        const PlexaActiveVoice& entry = m_active[i];
        if (entry.elementSlot == slot && entry.state != PlexaActiveVoice::Released)
            return true;
    }
    return false;
}

bool QVPlexa::playPoly(int slot, int note, int cents, int velocity, float gain)
{
    float& structureChanged = m_context[PlexaContext::StructureChanged];
    // A structure change sets a barrier in event time instead of stopping voices. With the
    // threshold at 50, a voice stamped 49 gives -1 in the age test below and is not reused, while
    // one stamped 50 may be.
    if (structureChanged == 1.0f) {
        structureChanged = 0.0f;
        m_reuseThreshold = m_eventCounter;
    }
    if (m_elements[slot]->values().envelopeResume) {
        // The element's voice on the same key starts again where it stands.
        for (int i = 0; i < m_activeCount; ++i) {
            const PlexaActiveVoice& entry = m_active[i];
            const QVPlexaVoice& voice = m_voices[entry.voice];
            if (entry.elementSlot == slot && entry.key == note && voice.endFlag != QVPlexaVoice::Faded
                && ageOf(voice.age, m_reuseThreshold) >= 0) {
                retuneVoice(note, cents, velocity, i, 0);
                return true;
            }
        }
    }
    startVoice(note, cents, velocity, gain, slot, allocateVoice(slot), 0);
    return true;
}

// Returns false when the new key loses to the keys already held, and noteOn then skips the
// element's further zones too. Otherwise it carries sounding voices over or releases them, and
// starts as many new ones as are still needed.
bool QVPlexa::playMono(int slot, int note, int cents, int velocity, float gain)
{
    const PlexaElementValues& values = m_elements[slot]->values();
    switch (values.monoMode) {
    case 3:
        // noteOn has already added the new key, so a count of 1 means that it is the first one
        // down.
        if (m_heldCount != 1)
            return false;
        break;
    case 1:
    case 2:
        if (priorityKey(slot) != note)
            return false;
        break;
    default:
        break;
    }
    // unisonVoices counts the extra voices: 3 asks for four in all, with unison indexes 1 to 4.
    // Without unison the single voice has index 0.
    int needed = values.unisonVoices + 1;
    bool used[33] = {};
    float& structureChanged = m_context[PlexaContext::StructureChanged];
    const bool structure = structureChanged != 0.0f;
    // A changed structure forces fresh voices even on a legato element. releaseVoice leaves the
    // list in place, so the loop's positions stay valid.
    if (values.legatoRetrigger == 0 || structure) {
        structureChanged = 0.0f;
        for (int i = 0; i < m_activeCount; ++i) {
            if (m_active[i].elementSlot == slot && m_voices[m_active[i].voice].endFlag != QVPlexaVoice::Faded)
                releaseVoice(i);
        }
    } else {
        // The element's voices go on with the new key, newest first; a
        // released one comes back only when the envelopes resume.
        for (int i = m_activeCount - 1; i >= 0 && needed > 0; --i) {
            const PlexaActiveVoice& entry = m_active[i];
            QVPlexaVoice& voice = m_voices[entry.voice];
            if (entry.elementSlot != slot || voice.endFlag == QVPlexaVoice::Faded)
                continue;
            if (entry.state == PlexaActiveVoice::Released) {
                if (!values.envelopeResume) {
                    // The tail must not run on beside the new note, so it fades out. It does not
                    // reduce `needed`, and a new voice takes its place.
                    releaseVoice(i);
                    continue;
                }
                retuneVoice(note, cents, velocity, i, 0);
            } else {
                retuneVoice(note, cents, velocity, i, values.legatoRetrigger);
            }
            // Marks the carried index as taken, so that new voices fill the gaps: if four are
            // needed and 1 and 3 were carried over, the loop below starts 2 and 4.
            used[std::clamp(voice.unisonIndex, 0, 32)] = true;
            --needed;
        }
    }
    const bool unison = values.unisonVoices > 0;
    int next = 1;
    while (needed-- > 0) {
        int index = 0;
        if (unison) {
            while (next <= 32 && used[next])
                ++next;
            index = std::min(next, 32);
            used[index] = true;
        }
        startVoice(note, cents, velocity, gain, slot, allocateVoice(slot), index);
    }
    return true;
}

// Takes three kinds of byte. A key below 0x80 leaves the held lists and releases its voices, 0xFF
// releases what the pedal holds, and the values between name a key as 256 minus the byte, so 0xC4
// means key 60.
void QVPlexa::noteOff(int byte)
{
    const bool pedal = byte == 0xFF;
    int key = byte;
    if (byte >= 0x80 && byte < 0xFF) {
        // An internal release: the key the byte stands for, the held keys
        // as they are.
        key = 256 - byte;
    } else if (!pedal) {
        removeHeldKey(byte);
        updateMonoPitch();
    }
    // Releasing may start voices, which moves the list: take the voices
    // first, then find each again.
    uint8_t matched[VoiceCount];
    int count = 0;
    for (int i = 0; i < m_activeCount; ++i) {
        const PlexaActiveVoice& entry = m_active[i];
        // Sustained voices do not answer to their key any more; they wait for the pedal-up call.
        const bool match = pedal ? entry.state == PlexaActiveVoice::Sustained
                                 : entry.state == PlexaActiveVoice::Held && entry.key == key;
        if (match)
            matched[count++] = entry.voice;
    }
    for (int m = 0; m < count; ++m) {
        // An earlier release in this loop may have moved the entry, so the voice number is the
        // handle that still identifies it.
        const int position = positionOf(matched[m]);
        if (position >= 0)
            releaseHeldVoice(position);
    }
}

// Decides what a note-off means for one voice: hold it for the pedal, release it, or hand it to
// another held key. The caller must have updated the held lists first, since priorityKey reads
// them.
void QVPlexa::releaseHeldVoice(int position)
{
    PlexaActiveVoice& entry = m_active[position];
    if (m_sustain && !m_arpeggiator.holdsNotes()) {
        entry.state = PlexaActiveVoice::Sustained;
        return;
    }
    const int slot = entry.elementSlot;
    const PlexaElementValues& values = m_elements[slot]->values();
    const int next = values.monoMode == 0 ? -1 : priorityKey(slot);
    if (m_heldCount == 0 || m_arpeggiator.running() || next < 0) {
        releaseEntry(position);
        return;
    }
    // A mono element with another key held: that key takes over.
    QVPlexaVoice& voice = m_voices[entry.voice];
    if (values.releaseRetrigger == 0) {
        // Copied before the release because the allocation that follows may shift the list or take
        // this very voice again. With mode 4 and 60 held under 64, letting go of 64 starts 60 with
        // the velocity and gain of 64.
        const int velocity = voice.velocityValue;
        const int unison = voice.unisonIndex;
        const float gain = voice.gain;
        releaseEntry(position);
        startVoice(next, m_keyCents[next], velocity, gain, slot, allocateVoice(slot), unison);
    } else {
        // With a release retrigger set, the same voice moves to the next key, so no allocation and
        // no steal can happen.
        retuneVoice(next, m_keyCents[next], voice.velocityValue, position, values.releaseRetrigger);
    }
}

// The musical release: the envelopes enter their release stages. releaseVoice is the fast way out,
// used for steals and mutes.
void QVPlexa::releaseEntry(int position)
{
    PlexaActiveVoice& entry = m_active[position];
    QVPlexaVoice& voice = m_voices[entry.voice];
    entry.state = PlexaActiveVoice::Released;
    voice.age = m_eventCounter++;
    if (voice.startDelay < 0) {
        // A voice that waited for its note-off starts now and runs through
        // its envelopes by itself.
        voice.startDelay = 0;
        return;
    }
    if (voice.startDelay > 0) {
        // Released before it was heard: it never will be.
        voice.endFlag = QVPlexaVoice::Released;
        voice.ampEnvelope.value = 0.0f;
        return;
    }
    const QVPlexaElement* element = voice.element;
    // Keys from undampedFrom upward ring on after the note-off. The entry is nevertheless marked
    // Released, so the allocator may take it and the pedal may still catch it.
    if (!element || entry.key >= element->values().undampedFrom)
        return;
    voice.glideTarget += element->values().releaseBend;
    voice.envelopeStage(QVPlexaVoice::ModEnvelope, 4);
    voice.envelopeStage(QVPlexaVoice::FilterEnvelope, QVPlexaVoice::Release);
    voice.envelopeStage(QVPlexaVoice::AmpEnvelope, QVPlexaVoice::Release);
}

// Fades a voice quickly and marks it Faded, which keeps playPoly, playMono, releaseByCondition and
// the pedal from picking it up again. The entry stays in the list and still counts in
// m_activeCount.
void QVPlexa::releaseVoice(int position)
{
    if (position < 0 || position >= m_activeCount)
        return;
    PlexaActiveVoice& entry = m_active[position];
    QVPlexaVoice& voice = m_voices[entry.voice];
    entry.state = PlexaActiveVoice::Released;
    voice.age = m_eventCounter++;
    // A voice still waiting to start has made no sound, so its amplitude is set to zero before the
    // fade.
    if (voice.startDelay != 0) {
        voice.startDelay = 0;
        voice.ampEnvelope.value = 0.0f;
    }
    voice.muteFade();
    voice.endFlag = QVPlexaVoice::Faded;
}

// Condition 1 matches the same key on any element, 2 every other element, and 3 everything. Any
// other value is a mute group.
void QVPlexa::releaseByCondition(int condition, int elementSlot, int note)
{
    for (int i = 0; i < m_activeCount; ++i) {
        const PlexaActiveVoice& entry = m_active[i];
        if (m_voices[entry.voice].endFlag == QVPlexaVoice::Faded)
            continue;
        bool release;
        switch (condition) {
        case 1:
            release = entry.key == note;
            break;
        case 2:
            release = entry.elementSlot != elementSlot;
            break;
        case 3:
            release = true;
            break;
        default:
            // Voices of poly elements on the struck key are exempt, so layers of one note that
            // share a group do not cut each other off.
            release = entry.muteGroup == condition
                      && !(m_elements[entry.elementSlot]->values().monoMode == 0 && entry.key == note);
            break;
        }
        if (release)
            releaseVoice(i);
    }
}

// -- Controllers -----------------------------------------------------------------------------------------

void QVPlexa::controlChange(int controller, int value)
{
    const float x = float(value & 0x7F) / 127.0f + kControllerFloor;
    // The map comes before the fixed meanings: with controller 64 mapped, the pedal no longer
    // sustains.
    if (controller < ControllerCount && m_controllerMap[controller] >= 0) {
        // A mapped controller sets its parameter and nothing else.
        const int key = m_controllerMap[controller];
        applyParameter(key >> 8, key & 0xFF, x);
        return;
    }
    switch (controller) {
    case Cc::ModWheel:
        m_modWheel = x;
        // A target of 0 means none. The target lies in group 0, the globals.
        if (m_modWheelTarget > 0)
            applyParameter(0, m_modWheelTarget, x);
        break;
    case Cc::Breath:
        m_breath = x;
        break;
    case Cc::Wheel3:
        m_wheel3 = x;
        break;
    case Cc::Foot:
        m_foot = x;
        break;
    case Cc::Expression:
        // Squaring gives a gentler curve at the low end: value 64 becomes about 0.25 rather than
        // 0.5.
        m_context[PlexaContext::Expression] = x * x + kControllerFloor;
        // The sounding elements count the change, so their voices follow.
        reapplyOnElements(QVPlexaElement::OutputLevel, 0, m_elementCount);
        break;
    case Cc::SustainPedal: {
        m_sustainValue = x;
        // The voices get the pedal's exact position on each message, while the switch below acts
        // only when 64 is crossed.
        for (int i = 0; i < m_activeCount; ++i)
            m_voices[m_active[i].voice].sustainPedal = x;
        const bool down = value >= 64;
        if (m_sustain && !down) {
            // Must be cleared before noteOff, or releaseHeldVoice would mark the same voices as
            // sustained again. updateMonoPitch follows because the pedal call does not reach it,
            // and without a held key the pitch must now drop to kNoKey.
            m_sustain = false;
            noteOff(0xFF);
            updateMonoPitch();
        } else if (!m_sustain && down) {
            m_sustain = true;
            // Each step of damping lowers the level by 0.03 of an octave in amplitude: 10 gives a
            // factor of 2^-0.3, about 0.81.
            const int damping = m_globals.sustainDamping;
            if (damping != 0) {
                // The pedal catches what still rings, a little quieter.
                const float factor = std::exp2(-0.03f * float(damping));
                for (int i = 0; i < m_activeCount; ++i) {
                    PlexaActiveVoice& entry = m_active[i];
                    QVPlexaVoice& voice = m_voices[entry.voice];
                    if (entry.state != PlexaActiveVoice::Released || voice.endFlag == QVPlexaVoice::Faded)
                        continue;
                    entry.state = PlexaActiveVoice::Sustained;
                    voice.levelFactor *= factor;
                    voice.level *= factor;
                    voice.holdAmplitude();
                }
            }
        }
        break;
    }
    case Cc::SoftPedal:
        m_softPedal = value >= 64 ? 1.0f : 0.0f;
        break;
    case Cc::Portamento:
        // Sets the pitch the next glide can start from, counted from key 60: value 72 stores
        // twelve semitones above it, for every element.
        std::fill_n(m_lastPitch, ElementSlotCount, float(value - 60) * plexa::SemitonePitch);
        break;
    case Cc::AllSoundOff:
        allSoundOff();
        break;
    case Cc::ResetControllers:
        resetControllers();
        break;
    case Cc::AllNotesOff:
        // Goes through noteOff key by key, so the held lists empty as well and a pressed pedal
        // still turns the voices into sustained ones.
        for (int key = 0; key < 128; ++key)
            noteOff(key);
        break;
    case Cc::MonoOn:
        applyParameter(0, PlexaGlobal::PolyMonoOverride, value > 0 ? 1.0f : 0.0f);
        break;
    case Cc::PolyOn:
        applyParameter(0, PlexaGlobal::PolyMonoOverride, 0.0f);
        break;
    case Cc::Internal128:
    case Cc::Internal129:
        // Centred on 63: value 0 gives -1, 63 gives 0 and 126 gives 1.
        m_internalController[controller - Cc::Internal128] = float(value - 63) / 63.0f;
        break;
    case Cc::Internal130:
        m_context[PlexaContext::Controller130] = float(value) + 0.5f;
        break;
    default:
        break;
    }
}

void QVPlexa::allSoundOff()
{
    // Works from the end, so no remaining entry has to move. The loop relies on removeActive
    // lowering m_activeCount; held keys and the pedal state stay as they are.
    while (m_activeCount > 0) {
        releaseVoice(m_activeCount - 1);
        removeActive(m_activeCount - 1);
    }
}

void QVPlexa::resetControllers()
{
    m_sustain = false;
    m_sustainValue = 0.0f;
    m_softPedal = 0.0f;
    m_pitchBend = 0.0f;
    m_bendSemitones = 0.0f;
    m_aftertouch = 0.0f;
    m_smoothedAftertouch = 0.0f;
    m_modWheel = 0.0f;
    // Expression is a level, so its neutral value is 1 and not 0. The elements must then be told,
    // as for the controller itself.
    m_context[PlexaContext::Expression] = 1.0f;
    reapplyOnElements(QVPlexaElement::OutputLevel, 0, m_elementCount);
    updateBendAndTune();
}

void QVPlexa::pitchBend(int lsb, int msb)
{
    // The 14-bit value is centred on 0x2000: 0/64 gives 0, 0/0 gives -1 and 127/127 gives
    // 8191/8192, just short of 1.
    const float b = float((msb - 64) * 128 + lsb) / 8192.0f;
    m_pitchBend = b;
    // Upward and downward bends have separate ranges; the centre counts as upward.
    const int range = m_globals.bendRange[b >= 0.0f ? 0 : 1];
    float semitones;
    switch (range) {
    case 13: // "12 Q": whole semitones
        // Rounds to the nearest semitone: b = 0.3 is 3.6 semitones and gives 4.
        semitones = std::floor(12.0f * b + 0.5f);
        break;
    case 14: { // "Harm": the lever's seventh picks a harmonic step
        // At rest 3.5 truncates to step 3, which is 0. Fully down, step 0 gives -11.55 - 0.45 =
        // -12 semitones, and fully up, step 6 comes to almost 12.
        const int k = std::clamp(int(3.0f * b + 3.5f), 0, 6);
        semitones = 0.45f * b + kHarmonicBend[k];
        break;
    }
    case 15:
        semitones = 24.0f * b;
        break;
    default:
        semitones = float(range) * b;
        break;
    }
    m_bendSemitones = semitones;
    updateBendAndTune();
    // Applies only when the lever bends no pitch in either direction. Between -0.25 and 0.25 the
    // speed stays as it was, so letting the lever spring back does not switch it.
    if (m_globals.controllerModel == 3 && m_globals.bendRange[0] == 0 && m_globals.bendRange[1] == 0) {
        // The organ model's lever switches the rotary speakers.
        if (b > 0.25f)
            setRotarySpeed(1.0f);
        else if (b < -0.25f)
            setRotarySpeed(0.0f);
    }
}

void QVPlexa::updateBendAndTune()
{
    m_tune = m_globals.fineTune * plexa::SemitonePitch;
    m_bendAndTune = m_bendSemitones * plexa::SemitonePitch + m_tune;
    // Without a held key the mono pitch is left alone, so a bend cannot disturb the kNoKey marker
    // or the pitch kept by the pedal.
    if (m_heldCount > 0)
        updateMonoPitch();
}

void QVPlexa::setRotarySpeed(float value)
{
    for (int slot = 0; slot < ElementSlotCount; ++slot) {
        QVPlexaElement& element = *m_elements[slot];
        if (element.kind() != QVPlexaElement::Kind::Effect || element.muted())
            continue;
        // Group 0 holds the globals, so an element's parameter group is its slot plus one.
        if (element.effectCode() == kRotaryEffects[0] || element.effectCode() == kRotaryEffects[1])
            applyParameter(slot + 1, kRotarySpeedParameter, value);
    }
}

void QVPlexa::setScaleTuning(int pitchClass, float cents)
{
    // The double modulo folds negative classes into 0 to 11 as well: -1 becomes 11.
    const int pc = ((pitchClass % 12) + 12) % 12;
    const float value = std::isfinite(cents) ? std::clamp(cents, -1200.0f, 1200.0f) : 0.0f;
    // Sounding voices move by the difference, not by the new value: going from 10 to 25 cents
    // shifts them by 15, or by 7.5 at a keytrack of 0.5.
    const float move = (value - m_scaleTuning[pc]) * plexa::CentPitch;
    m_scaleTuning[pc] = value;
    m_scaleIsTableA = true;
    for (int i = 0; i < m_activeCount; ++i) {
        const PlexaActiveVoice& entry = m_active[i];
        QVPlexaVoice& voice = m_voices[entry.voice];
        if (entry.key % 12 != pc || !voice.element)
            continue;
        const float shift = move * voice.element->values().pitchKeytrack;
        // Shifting both the current pitch and its target keeps the remaining distance of a running
        // glide unchanged.
        voice.glidePitch += shift;
        voice.glideTarget += shift;
    }
}

// -- Allocation --------------------------------------------------------------------------------------------

int QVPlexa::positionOf(int voice) const
{
    for (int i = 0; i < m_activeCount; ++i) {
        if (m_active[i].voice == voice)
            return i;
    }
    return -1;
}

// Takes a free voice and inserts its entry at the end of the slot's run, because the list is
// sorted by slot: with slots 0, 0, 2 a voice for slot 1 goes to position 2. The caller must ensure
// that m_activeCount is below VoiceCount.
int QVPlexa::insertFree(int slot, int retrigger)
{
    // Entries past the active part hold the numbers of the free voices. This one must be read
    // before the shift below overwrites it.
    const uint8_t index = m_active[m_activeCount].voice;
    int at = m_activeCount;
    while (at > 0 && m_active[at - 1].elementSlot > slot) {
        m_active[at] = m_active[at - 1];
        --at;
    }
    PlexaActiveVoice& entry = m_active[at];
    entry = PlexaActiveVoice{};
    entry.voice = index;
    entry.elementSlot = uint8_t(slot);
    entry.retrigger = retrigger;
    ++m_activeCount;
    return at;
}

// Gives an active entry to another slot without changing the count. With slots 0, 1, 1, 2, moving
// position 0 to slot 1 closes the gap and puts the entry at position 2, ahead of slot 2.
int QVPlexa::moveToRunEnd(int position, int slot)
{
    PlexaActiveVoice moved = m_active[position];
    moved.elementSlot = uint8_t(slot);
    for (int i = position + 1; i < m_activeCount; ++i)
        m_active[i - 1] = m_active[i];
    int at = m_activeCount - 1;
    while (at > 0 && m_active[at - 1].elementSlot > slot) {
        m_active[at] = m_active[at - 1];
        --at;
    }
    m_active[at] = moved;
    return at;
}

// Returns a position in m_active, not a voice number; it holds only until the list next moves, so
// callers pass it straight to startVoice. One pass gathers the candidates, then the rules below
// choose between a free voice, a soft steal and a hard steal.
int QVPlexa::allocateVoice(int elementSlot)
{
    const int e = std::clamp(elementSlot, 0, ElementSlotCount - 1);
    if (m_activeCount == 0)
        return insertFree(e, 0);

    const int polyphony = m_globals.polyphony;
    const QVPlexaElement& element = *m_elements[e];
    int own = 0;
    int quietest = -1;       // released, below kQuietVoice
    int softestOwn = -1;     // the element's released, any level
    float loudestOwnHeld = 0.0f;
    int oldest = -1;         // lowest rank, then oldest, of the voices still held
    int oldestOwn = -1;
    int oldestRank = 0;
    int oldestOwnRank = 0;
    auto amplitudeOf = [this](int i) { return m_voices[m_active[i].voice].amplitude; };
    auto older = [this](int i, int j) {
        return ageOf(m_eventCounter, m_voices[m_active[i].voice].age)
               > ageOf(m_eventCounter, m_voices[m_active[j].voice].age);
    };
    for (int i = 0; i < m_activeCount; ++i) {
        const PlexaActiveVoice& entry = m_active[i];
        const QVPlexaVoice& voice = m_voices[entry.voice];
        const bool mine = entry.elementSlot == e;
        own += mine;
        const bool releasing = entry.state == PlexaActiveVoice::Released || voice.endFlag != QVPlexaVoice::Running;
        if (releasing) {
            const float a = voice.amplitude;
            if (a < kQuietVoice && (quietest < 0 || a < amplitudeOf(quietest)))
                quietest = i;
            if (mine && (softestOwn < 0 || a < amplitudeOf(softestOwn)))
                softestOwn = i;
            continue;
        }
        // Held voices outrank sustained ones.
        const int rank = m_elements[entry.elementSlot]->values().priority
                         + (entry.state == PlexaActiveVoice::Held ? 2 : 1);
        // The lowest rank goes first and age breaks ties. A sustained voice of priority 1 ranks 2,
        // the same as a held voice of priority 0, so the older of the two is taken.
        if (oldest < 0 || rank < oldestRank || (rank == oldestRank && older(i, oldest))) {
            oldest = i;
            oldestRank = rank;
        }
        if (mine) {
            loudestOwnHeld = std::max(loudestOwnHeld, voice.amplitude);
            if (oldestOwn < 0 || rank < oldestOwnRank || (rank == oldestOwnRank && older(i, oldestOwn))) {
                oldestOwn = i;
                oldestOwnRank = rank;
            }
        }
    }

    int victim = -1;
    // Every voice of the element in the list counts, including released and fading ones.
    const bool full = own >= element.values().maxVoices;
    // If the loudest held voice stands at 0.5, a released one below 0.005 is masked by it and can
    // go. With none held the limit is 0, so this rule does not apply.
    const bool fadedOwn = softestOwn >= 0 && amplitudeOf(softestOwn) < kQuietShare * loudestOwnHeld;
    if (full || fadedOwn) {
        // The element gives up its own softest tail first, then any quiet tail, and a note of its
        // own still being held last.
        victim = softestOwn >= 0 ? softestOwn : quietest >= 0 ? quietest : oldestOwn;
    } else if (quietest < 0 && m_activeCount < polyphony) {
        // A free voice is used only while no quiet tail exists; otherwise that tail is replaced
        // even below the polyphony.
        return insertFree(e, 0);
    } else {
        victim = quietest >= 0 ? quietest : oldest;
    }
    if (victim < 0) {
        // Nothing held and nothing quiet: the softest of all.
        for (int i = 0; i < m_activeCount; ++i) {
            if (victim < 0 || amplitudeOf(i) < amplitudeOf(victim))
                victim = i;
        }
    }

    // With a polyphony of 64 the list may grow to 70 entries while victims fade, but not past the
    // voice pool.
    if (m_activeCount < polyphony + kStealHeadroom && m_activeCount < VoiceCount) {
        // A soft steal: the victim fades while a fresh voice waits for it.
        releaseVoice(victim);
        return insertFree(e, kStealDelay);
    }
    // No room is left for a fade, so the victim's own voice is reused at once, without a delay.
    m_active[victim].retrigger = 0;
    return moveToRunEnd(victim, e);
}
