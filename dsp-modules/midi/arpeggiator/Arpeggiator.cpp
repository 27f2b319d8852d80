/*
 * Plays the held keys to the nested parts in timed steps, singly or as chords. Incoming MIDI
 * mostly just updates the list of held keys and the run state; render cuts each block where m_wait
 * runs out and calls stepAction, which either releases the sounding notes or plays the next ones
 * and then sets the new wait. A stop passes through the Stopping state, so that sounding notes
 * still get their note-offs. While inactive, notes go straight through but are still recorded,
 * ready for switching on. The control thread reads the progress from atomics and hands in its stop
 * as a request.
 */
#include "arpeggiator/Arpeggiator.h"

#include "K7Midi/K7MidiEvents.h"
#include "K7Midi/MidiTiming.h"

#include "K7Base/k7Random.h"
#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7PartEntry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kStopRequest = 1;
constexpr uint8_t kController = 0xB0;
constexpr uint8_t kNoteOff = 0x80;
constexpr uint8_t kNoteOn = 0x90;
constexpr int kSustain = 64;
constexpr int kAllSoundOff = 120;
constexpr int kAllNotesOff = 123;
// The step number shown to the control thread wraps here; the pattern itself is not limited by it.
constexpr int kStepsCounted = 16;
// A synced step within this many quarter notes after a grid line counts as
// on it.
constexpr double kOnTheGrid = 0.005;

const qvParameterTypeString kRateType(
    "1/4 note|1/8 dotted|1/4 triplet|1/8 note|1/16 dotted|1/8 triplet|1/16 note|1/32 dotted|1/16 triplet|1/32 note");
// Quarter notes per step, in the order of the Rate list.
constexpr double kStepLengths[] = {1.0, 0.75, 0.666667, 0.5, 0.375, 0.333333, 0.25, 0.1875, 0.166667, 0.125};
const qvParameterTypeString kRetrigType("Off|1st Note|Each Note");
const qvParameterTypeString kModeType("Up|Down|Up and Down|Up then Down|Play Order|Random|Chord");
const qvParameterTypeInt kOctavesType(1, 4, nullptr, nullptr);

const ParameterDescriptor kArpeggiatorTable[] = {
    {Arpeggiator::Active, "Active", ParameterDescriptor::Ordinary, 1.0f, "On", &k7types::onOff, nullptr, 0},
    {Arpeggiator::Rate, "Rate", ParameterDescriptor::Ordinary, 0.67f, "Rate", &kRateType, nullptr, 0},
    {Arpeggiator::Latch, "Latch", ParameterDescriptor::Ordinary, 0.0f, "Latch", &k7types::onOff, nullptr, 0},
    {Arpeggiator::Retrig, "Retrig", ParameterDescriptor::Ordinary, 0.5f, "Retrig", &kRetrigType, nullptr, 0},
    {Arpeggiator::Mode, "Mode", ParameterDescriptor::Ordinary, 0.0f, "Mode", &kModeType, nullptr, 0},
    {Arpeggiator::Octaves, "Octaves", ParameterDescriptor::Ordinary, 0.0f, "Octaves", &kOctavesType, nullptr, 0},
    {Arpeggiator::Sync, "Sync", ParameterDescriptor::Ordinary, 0.0f, "Sync", &k7types::onOff, nullptr, 0},
    {Arpeggiator::Scale, "Scale", ParameterDescriptor::Ordinary, 0.0f, "Scale", &k7types::sequencerScale, nullptr, 0},
};
static_assert(sizeof(kArpeggiatorTable) / sizeof(kArpeggiatorTable[0]) == Arpeggiator::ParameterCount,
              "one row per parameter");

// Semitones added to a key by its degree above the scale's root.
constexpr int kMajorCorrection[12] = {0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0};
// Keys outside the scale move by one semitone, up or down: with root C, E (degree 4) falls to E
// flat and F sharp (degree 6) rises to G.
constexpr int kMinorCorrection[12] = {0, 1, 0, 0, -1, 0, 1, 0, 0, -1, 0, -1};

int keyOf(const uint8_t* noteEvent)
{
    return noteEvent[1];
}

// A note event of kind 0x10 for a plain note-on: unity gain, no offsets.
void noteEventFor(uint8_t key, uint8_t velocity, uint8_t* out)
{
    K7NoteHead note;
    note.key = key;
    note.velocity = velocity;
    std::memcpy(out, &note, sizeof note);
}

} // namespace

// ---------------------------------------------------------------------------
// Held notes

bool Arpeggiator::HeldList::add(const uint8_t* event, bool dropReleased)
{
    // The notes array keeps the order in which keys were pressed, while byKey lists its indexes
    // from the lowest key to the highest. A key already in the list takes the new event but keeps
    // its place. The result tells whether exactly one key is listed now, which handleNote treats
    // as a first note.
    const int key = keyOf(event);
    bool found = false;
    for (int i = 0; i < count;) {
        HeldNote& note = notes[i];
        if (keyOf(note.event) == key) {
            std::memcpy(note.event, event, sizeof note.event);
            note.released = false;
            found = true;
        } else if (dropReleased && note.released) {
            // The following notes move down by one, so i already points at the next of them.
            removeAt(i);
            continue;
        }
        ++i;
    }
    // With the list full, a new key is ignored.
    if (!found && count < MaxHeld) {
        std::memcpy(notes[count].event, event, sizeof notes[count].event);
        notes[count].released = false;
        // After every key at or below the new one.
        int at = count;
        while (at > 0 && keyOf(notes[byKey[at - 1]].event) > key) {
            byKey[at] = byKey[at - 1];
            --at;
        }
        // With 60 and 67 held, adding 62 as index 2 makes byKey {0, 2, 1}.
        byKey[at] = uint8_t(count);
        ++count;
    }
    return count == 1;
}

bool Arpeggiator::HeldList::remove(int key, bool latching)
{
    for (int i = 0; i < count; ++i) {
        if (keyOf(notes[i].event) != key)
            continue;
        if (latching) {
            // A latched key stays in the pattern, and the false result keeps the caller from
            // stopping the run.
            notes[i].released = true;
            return false;
        }
        removeAt(i);
        break;
    }
    return count == 0;
}

bool Arpeggiator::HeldList::removeReleased()
{
    for (int i = 0; i < count;) {
        if (notes[i].released)
            removeAt(i);
        else
            ++i;
    }
    return count == 0;
}

// Closes the gap in notes, then takes the index out of byKey and lowers the larger ones so that
// both arrays still agree: removing 0 from {2, 0, 1} leaves {1, 0}.
void Arpeggiator::HeldList::removeAt(int index)
{
    for (int i = index; i + 1 < count; ++i)
        notes[i] = notes[i + 1];
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (byKey[i] == index)
            continue;
        byKey[kept++] = uint8_t(byKey[i] > index ? byKey[i] - 1 : byKey[i]);
    }
    --count;
}

// ---------------------------------------------------------------------------

Arpeggiator::Arpeggiator(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
{
    initParameters(kArpeggiatorTable, ParameterCount, ParameterCount);
}

Arpeggiator::~Arpeggiator() = default;

void Arpeggiator::applyParameter(int index, float value)
{
    // The value becomes a list position; the clamps below keep the table lookup and the enum casts
    // in range.
    const qvParameterType* type = kArpeggiatorTable[index].type;
    const int step = type->toStep(value);
    switch (index) {
    case Active:
        m_active = step != 0;
        break;
    case Rate:
        m_stepLength = kStepLengths[std::clamp(step, 0, 9)];
        break;
    case Latch:
        m_latch = step != 0;
        break;
    case Retrig:
        m_retrig = Retrigger(std::clamp(step, 0, 2));
        break;
    case Mode:
        m_mode = PlayMode(std::clamp(step, 0, 6));
        break;
    case Octaves:
        m_octaves = std::clamp(step, 1, 4);
        break;
    case Sync:
        m_sync = step != 0;
        break;
    case Scale:
        // Odd entries are major, even ones minor, in pairs per root.
        m_pendingScale = step <= 0 ? ScaleChoice{} : ScaleChoice{step % 2 ? 1 : 2, (step - 1) / 2};
        // Entry 5 gives type 1 with root 2, entry 6 type 2 with the same root. The scale in use
        // changes at once only while nothing sounds; otherwise stepAction takes it over after the
        // note-offs.
        if (m_soundingCount == 0)
            m_scale = m_pendingScale;
        break;
    default:
        break;
    }
}

void Arpeggiator::onPrepare()
{
    m_held.clear();
    m_soundingCount = 0;
    m_state = RunState::Stopped;
    // Counting the current settings as applied keeps the first render from treating them as a
    // switch.
    m_appliedActive = m_active;
    m_appliedLatch = m_latch;
    m_pedal = false;
    publish();
}

// ---------------------------------------------------------------------------
// Control thread

bool Arpeggiator::handleData(int id, const void*, int)
{
    if (uint32_t(id) == qvFourCC("stop")) {
        // Nothing is stopped on this thread; the bit is acted on in handleRequests.
        request(kStopRequest);
        return true;
    }
    return false;
}

const void* Arpeggiator::getData(int id, int& length)
{
    if (id == StepData) {
        // Copied to a member because the caller receives a pointer to the answer.
        m_stepAnswer = m_shownStep.load(std::memory_order_relaxed);
        length = int(sizeof m_stepAnswer);
        return &m_stepAnswer;
    }
    if (uint32_t(id) == qvFourCC("stld")) {
        // Reading clears the flag, so a step that came and went between two queries still lights
        // up once. The light then falls by LightFall per query, whatever time has passed.
        const bool stepped = m_stepped.exchange(false, std::memory_order_relaxed);
        const bool playing = m_shownRunning.load(std::memory_order_relaxed);
        if (playing && (stepped || m_shownSounding.load(std::memory_order_relaxed)))
            m_light = 1.0f;
        else
            m_light = std::max(0.0f, m_light - LightFall);
        m_lightAnswer = m_light;
        length = int(sizeof m_lightAnswer);
        return &m_lightAnswer;
    }
    return K7MidiPart::getData(id, length);
}

// ---------------------------------------------------------------------------
// MIDI (audio thread)

bool Arpeggiator::handleMidi(const uint8_t* event)
{
    const uint8_t status = event[0];
    switch (status & 0xF0) {
    case uint8_t(K7MidiKind::Note):
    case uint8_t(K7MidiKind::ParamNote):
        if (!m_active) {
            // Recorded although it is passed through, so that switching on can start with keys
            // already down.
            m_held.add(event, false);
            return send(event);
        }
        handleNote(event);
        break;
    case kNoteOn:
        // A note-on with velocity 0 is a release.
        if (event[2] == 0)
            return handleNoteOff(event, event[1] & 0x7F);
        {
            uint8_t note[32];
            noteEventFor(event[1] & 0x7F, event[2] & 0x7F, note);
            if (!m_active) {
                m_held.add(note, false);
                return send(note);
            }
            handleNote(note);
        }
        break;
    case kNoteOff:
        return handleNoteOff(event, event[1] & 0x7F);
    case kController:
        if (event[1] == kSustain) {
            m_pedal = event[2] > 63;
            // Pedal and Latch parameter write the same flag, so the later change wins. While
            // active the pedal message is not passed on; render notices the changed flag and drops
            // released keys.
            m_latch = m_pedal;
            if (!m_active)
                return send(event);
            break;
        }
        if (event[1] == kAllSoundOff || event[1] == kAllNotesOff) {
            m_held.clear();
            if (m_active && m_state == RunState::Running) {
                m_state = RunState::Stopping;
                // With no wait left the next render releases the sounding notes at its first frame
                // instead of letting them run out.
                m_wait = 0;
            }
        }
        return send(event);
    default:
        return send(event);
    }
    publish();
    return true;
}

void Arpeggiator::handleNote(const uint8_t* event)
{
    // Latched keys already let go are dropped here, so a new chord replaces the old one.
    const bool first = m_held.add(event, true);
    if (m_retrig == Retrigger::EachNote || (m_retrig == Retrigger::FirstNote && first))
        m_restart = true;
    // A key that comes before a pending stop is carried out resumes the run in its present rhythm;
    // only a stopped run goes through start.
    if (m_state == RunState::Stopping)
        m_state = RunState::Running;
    else if (m_state == RunState::Stopped)
        start();
}

bool Arpeggiator::handleNoteOff(const uint8_t* event, int key)
{
    if (!m_active) {
        // Under the pedal the key stays in the list, marked as released, so switching on still
        // includes it.
        m_held.remove(key, m_pedal);
        return send(event);
    }
    const bool empty = m_held.remove(key, m_latch);
    if (empty && m_state == RunState::Running) {
        // A sounding note keeps its remaining wait and gets its full length; between notes the
        // stop comes at once.
        m_state = RunState::Stopping;
        if (m_soundingCount == 0)
            m_wait = 0;
    }
    publish();
    return true;
}

void Arpeggiator::handleRequests(uint32_t requests)
{
    if (!(requests & kStopRequest))
        return;
    if (m_state == RunState::Running)
        m_state = RunState::Stopping;
    // The end is announced right away, although the note-offs follow with the next action;
    // stepAction tests m_announced and does not tell it a second time.
    if (m_announced)
        announcePlay(false);
}

// ---------------------------------------------------------------------------
// Starting and stopping

void Arpeggiator::start()
{
    // Keys passed through while inactive may still sound in the nested parts, so those are
    // silenced before the first step.
    sendController(kSustain, 0);
    sendController(kAllNotesOff, 0);
    m_restart = true;
    // stepAction adds 1 before it plays, so the first step counts as 0.
    m_step = -1;
    m_stepped.store(false, std::memory_order_relaxed);
    if (m_held.count == 0)
        return;
    m_state = RunState::Running;
    if (!m_announced)
        announcePlay(true);
    m_wait = waitToNextAction(nowBeats(), true);
}

void Arpeggiator::deactivate()
{
    // In the Stopping state stepAction sends the note-offs, plays nothing new and ends in Stopped.
    m_state = RunState::Stopping;
    stepAction(nowBeats());
    // Must go out ahead of the notes: the released ones get their note-off right after their
    // note-on and sound on only because the pedal is already down.
    if (m_pedal)
        sendController(kSustain, 127);
    // The held notes go on to the nested parts as they stand: a key still
    // down sounds; one released while the pedal is down sounds on under
    // the pedal. One released with the pedal up has nothing to hold it and
    // stays silent (sent, it would never get its note-off).
    for (int i = 0; i < m_held.count; ++i) {
        const HeldNote& held = m_held.notes[i];
        if (held.released && !m_pedal)
            continue;
        const int key = correctToScale(keyOf(held.event));
        sendNote(held.event, key);
        if (held.released) {
            const K7EngineEvent off(kNoteOn, uint8_t(key), 0);
            send(off.bytes);
        }
    }
}

void Arpeggiator::announcePlay(bool playing)
{
    const uint8_t byte = playing ? 1 : 0;
    m_announced = playing;
    tellInstance(qvFourCC("play"), &byte, 1);
}

void Arpeggiator::sendController(int controller, int value)
{
    const K7EngineEvent message(kController, uint8_t(controller), uint8_t(value));
    send(message.bytes);
}

// ---------------------------------------------------------------------------
// Blocks and steps (audio thread)

void Arpeggiator::render(const K7MidiBlock& block)
{
    if (m_active != m_appliedActive) {
        m_appliedActive = m_active;
        if (m_active)
            start();
        else if (m_state != RunState::Stopped)
            deactivate();
    }
    if (m_latch != m_appliedLatch) {
        m_appliedLatch = m_latch;
        // Keys already let go leave the pattern; the run goes on if any are still down.
        if (!m_latch && m_held.removeReleased() && m_state == RunState::Running) {
            m_state = RunState::Stopping;
            if (m_soundingCount == 0)
                m_wait = 0;
        }
    }

    const double beatsPerSample = streamInfo() ? streamInfo()->getBeatsPerSample() : 0.0;
    int done = 0;
    while (done < block.frames) {
        int piece = block.frames - done;
        const bool running = m_state != RunState::Stopped;
        // A wait that ends exactly with the block leaves m_wait at 0, and the action falls on
        // frame 0 of the next block.
        if (running && m_wait <= piece)
            piece = std::max(0, m_wait);
        if (piece > 0) {
            renderNested(block, done, piece);
            done += piece;
            if (m_wait > 0)
                m_wait -= piece;
        }
        // Frames are left only if m_wait cut the piece short, so an action is due. It gets the
        // position of this very frame, since synced waits are measured from it.
        if (done < block.frames) {
            stepAction(blockStartBeats() + double(done) * beatsPerSample);
            if (m_wait < 0)
                m_wait = 0;
        }
    }
    publish();
}

// Each call does one half of a step: it releases what sounds or, if nothing does, plays the next
// notes. Without sync, at 24000 samples per beat, a 1/16 step plays at frame 0, releases at 3000
// and plays again at 6000.
void Arpeggiator::stepAction(double positionBeats)
{
    if (m_soundingCount > 0) {
        // Last sounded first.
        for (int i = m_soundingCount - 1; i >= 0; --i) {
            const K7EngineEvent off(kNoteOff, m_sounding[i], 64);
            send(off.bytes);
        }
        m_soundingCount = 0;
        m_scale = m_pendingScale;
    } else if (m_state == RunState::Running && m_held.count > 0) {
        m_step = (m_step + 1) % kStepsCounted;
        m_stepped.store(true, std::memory_order_relaxed);
        if (m_mode == PlayMode::Chord) {
            playChord();
        } else {
            advance();
            const int index = std::clamp(m_index, 0, m_held.count - 1);
            const HeldNote& note =
                m_mode == PlayMode::PlayOrder ? m_held.notes[index] : m_held.notes[m_held.byKey[index]];
            int key = keyOf(note.event) + 12 * std::clamp(m_octave, 0, m_octaves - 1);
            // Folds back by octaves: 120 raised to 132 is played as 120.
            while (key > 127)
                key -= 12;
            playNote(note.event, correctToScale(key));
        }
        m_restart = false;
    }
    // Nothing sounds at this point when stopping: notes were released above, and the branch that
    // plays requires Running.
    if (m_state == RunState::Stopping) {
        m_state = RunState::Stopped;
        if (m_announced)
            announcePlay(false);
    } else if (m_state == RunState::Running) {
        m_wait = waitToNextAction(positionBeats, false);
    }
}

// Moves index, octave and direction on to the next note. On a restart it sets the starting point
// and returns without moving, so the first note is not skipped; Random draws a new position
// regardless. At least one key must be held, or the clamp would get an upper limit of -1;
// stepAction checks this.
void Arpeggiator::advance()
{
    const int count = m_held.count;
    const int octaves = m_octaves;
    // A key let go, or fewer octaves, may have left the position outside.
    m_index = std::clamp(m_index, 0, count - 1);
    m_octave = std::clamp(m_octave, 0, octaves - 1);
    if (m_restart && m_mode <= PlayMode::PlayOrder) {
        m_octave = 0;
        m_index = 0;
        m_direction = 1;
        if (m_mode == PlayMode::Down) {
            m_index = count - 1;
            m_octave = octaves - 1;
            m_direction = -1;
        }
        return;
    }
    // With three keys and one octave, UpAndDown plays 0 1 2 1 0 1, while UpThenDown repeats the
    // ends: 0 1 2 2 1 0 0. With a single key there is no inner note to turn to, so the end is
    // repeated.
    const bool bounceInside = m_mode == PlayMode::UpAndDown && count >= 2;
    switch (m_mode) {
    case PlayMode::Up:
    case PlayMode::PlayOrder:
        if (++m_index >= count) {
            m_index = 0;
            if (++m_octave >= octaves)
                m_octave = 0;
        }
        break;
    case PlayMode::Down:
        if (--m_index < 0) {
            m_index = count - 1;
            if (--m_octave < 0)
                m_octave = octaves - 1;
        }
        break;
    case PlayMode::UpAndDown:
    case PlayMode::UpThenDown:
        if (m_direction > 0) {
            if (++m_index >= count) {
                if (++m_octave < octaves) {
                    m_index = 0;
                } else {
                    m_octave = octaves - 1;
                    m_direction = -1;
                    m_index = bounceInside ? count - 2 : count - 1;
                }
            }
        } else if (--m_index < 0) {
            if (--m_octave >= 0) {
                m_index = count - 1;
            } else {
                m_octave = 0;
                m_direction = 1;
                m_index = bounceInside ? 1 : 0;
            }
        }
        break;
    case PlayMode::Random: {
        // One draw picks both parts: with 3 keys and 2 octaves r runs from 0 to 5, and 4 means
        // octave 1, index 1.
        const int r = k7ThreadRandom().next() % (octaves * count);
        m_octave = r / count;
        m_index = r % count;
        break;
    }
    case PlayMode::Chord:
        break;
    }
}

// Plays all held keys at the current position and only then moves it, the reverse of the order
// used for single notes. Keys 60, 64 and 67 at index 1 sound as 72, 64 and 67.
void Arpeggiator::playChord()
{
    const int count = m_held.count;
    if (m_restart) {
        m_octave = 0;
        m_index = 0;
        m_direction = 1;
    }
    m_octave = std::clamp(m_octave, 0, m_octaves - 1);
    // The lowest `index` notes go up an octave: an inversion.
    for (int i = 0; i < count; ++i) {
        const HeldNote& note = m_held.notes[m_held.byKey[i]];
        int key = keyOf(note.event) + 12 * m_octave + (i < m_index ? 12 : 0);
        while (key > 127)
            key -= 12;
        playNote(note.event, correctToScale(key));
    }
    // With one octave the position stays at the start, so the chord repeats without inversions.
    if (m_octaves == 1) {
        m_octave = 0;
        m_index = 0;
        m_direction = 1;
    } else if (m_direction < 0) {
        if (--m_index < 0) {
            m_index = std::max(count - 1, 0);
            --m_octave;
        }
        // The way down ends at octave 0, index 0; that chord is played next and the climb begins
        // again.
        if (m_octave < 1 && m_index == 0) {
            m_octave = 0;
            m_direction = 1;
        }
    } else {
        if (++m_index >= count) {
            ++m_octave;
            m_index = 0;
        }
        // The climb turns at the first chord of the top octave. With 3 keys and 2 octaves, octave
        // and index run 0/0, 0/1, 0/2, 1/0, 0/2, 0/1 and repeat.
        if (m_octave > m_octaves - 2) {
            m_octave = m_octaves - 1;
            m_direction = -1;
        }
    }
}

void Arpeggiator::sendNote(const uint8_t* event, int key)
{
    // Room for the longest note record a receiver may read (52 bytes).
    uint8_t note[64] = {};
    // Reads 32 bytes, so the event passed in must be at least that long; only its key byte is
    // replaced.
    std::memcpy(note, event, 32);
    note[1] = uint8_t(key);
    send(note);
}

void Arpeggiator::playNote(const uint8_t* event, int key)
{
    sendNote(event, key);
    // The key is recorded as it was sent, after octave and scale were applied, so its note-off
    // matches even if held keys or settings change meanwhile. Two keys corrected to the same pitch
    // are recorded twice and get two note-offs.
    if (m_soundingCount < MaxHeld)
        m_sounding[m_soundingCount++] = uint8_t(key);
}

int Arpeggiator::correctToScale(int key) const
{
    if (m_scale.type == 0)
        return key;
    // The second remainder keeps keys below the root from giving a negative index: key 5 with root
    // 11 gives -6, which becomes degree 6.
    const int degree = ((key - m_scale.root) % 12 + 12) % 12;
    const int corrected = key + (m_scale.type == 1 ? kMajorCorrection : kMinorCorrection)[degree];
    if (corrected < 0)
        return 2;
    if (corrected > 127)
        return 126;
    return corrected;
}

// Gives the samples until the next stepAction. It reads m_soundingCount to tell a coming release
// from a coming step, so the notes must be started or released before the call.
int Arpeggiator::waitToNextAction(double positionBeats, bool firstStep) const
{
    const qvStreamInfo* info = streamInfo();
    const double samplesPerBeat = info ? info->getSamplesPerBeat() : 0.0;
    const double length = m_stepLength;
    double beats;
    if (!m_sync) {
        // Notes sound for half a step; the next step follows half a step
        // after their note-off.
        beats = firstStep ? 0.0 : length * 0.5;
    } else {
        const double origin = info ? info->getBarOrigin() : 0.0;
        // The result of fmod takes the sign of the position, so places before the bar origin come
        // out negative and are moved up by one step.
        double phase = std::fmod(positionBeats - origin, length);
        if (phase < 0.0)
            phase += length;
        const double toGrid = phase > kOnTheGrid ? length - phase : 0.0;
        if (m_soundingCount > 0)
            beats = toGrid > length * 0.5 ? toGrid - length * 0.5 : toGrid + length * 0.5;
        else
            beats = toGrid;
    }
    const int wait = int(beats * samplesPerBeat);
    // After a step the next one is at least a frame away, whatever the
    // tempo: a wait of 0 would repeat the action within the block forever.
    return firstStep ? std::max(0, wait) : std::max(1, wait);
}

double Arpeggiator::nowBeats() const
{
    return streamInfo() ? streamInfo()->getPosition() : 0.0;
}

// Called after changes to the run state or the notes. The values are stored one by one, so a
// reader may briefly see them from different moments; the step reads -1 while stopped.
void Arpeggiator::publish()
{
    const bool running = m_state != RunState::Stopped;
    m_shownRunning.store(running, std::memory_order_relaxed);
    m_shownStep.store(running ? m_step : -1, std::memory_order_relaxed);
    m_shownSounding.store(m_soundingCount > 0, std::memory_order_relaxed);
}
