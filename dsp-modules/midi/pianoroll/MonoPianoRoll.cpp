/*
 * Plays one of twelve phrases chosen by a trigger key, records into it, and lets an editor change,
 * import and export phrases. Playback is a chain on the audio thread: relocate() finds the next
 * note, scheduleNote() queues it with its note-off, and emitDueEvent() sounds it and schedules the
 * one after. The control thread edits a copy of a phrase and publishes it to m_bank, from where
 * takePhrases() adopts it. Requests cross as bits, with their arguments stored in atomics
 * beforehand. Playback state comes back through the m_shown snapshot and through flags that idle()
 * turns into notifications and view rebuilds.
 */
#include "pianoroll/MonoPianoRoll.h"
#include "pianoroll/MonoPianoRollPatternModel.h"
#include "pianoroll/PianoRollEditing.h"
#include "pianoroll/PianoRollMidi.h"
#include "pianoroll/PianoRollVeldo.h"

#include "phrase/PhraseShaping.h"

#include "K7Base/K7MidiFileWriter.h"
#include "K7Base/k7Debug.h"
#include "K7Midi/MidiTrackReader.h"
#include "K7Midi/ParameterTable.h"
#include "K7Base/k7Random.h"
#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"
#include "K7Engine/qvStreamInfo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

using namespace pianoroll;

namespace {

using PR = MonoPianoRoll;

/// Notes between the split key's octave and the keys above it.
constexpr int kUpperRange = PR::SplitKey + 12;
/// A note-off falls this many frames before its note's grooved end, or
/// after the start of the note it glides into.
constexpr int kEndEarly = 5;
constexpr int kGlideOverlap = 10;
// The key byte of a queued note that falls outside 0..127 (transposed or
// scaled out of range): it is not heard, but its emission still schedules
// the next note, so the phrase plays on.
constexpr int kSilentKey = 255;
/// A note scheduled this far behind the position counts as another trigger.
constexpr double kLateBeats = -0.5;
// Added to the note index that RetriggerGuard compares, so note 3 played more than half a beat
// late is checked as 1003 and not as a repeat of note 3.
constexpr int32_t kLateGuardOffset = 1000;
/// A phrase shorter than this plays nothing (it could not wrap).
constexpr double kShortestPhrase = 0.01;

const qvParameterTypeString kRollGridType("1/32|1/16T|1/16|1/8T");
const qvParameterTypeString kRollViewBarType("Bar 1+2|Bar 3+4");
const qvParameterTypeString kRollViewPageType("Velocity|Filter|Decay|Pan|Glide");
const qvParameterTypeString kRollEditToolType("Draw Tool|Smart Tool|Mute Tool|Delete Tool");
const qvParameterTypeInt kRollPhraseType(0, 11, "", "%d");
const qvParameterTypeInt kRollKeyShiftType(0, 64, "", "%d");
// Step lengths in beats, in the order of the texts in kRollGridType: 1/32 is 0.125 beats and 1/8T
// a third of a beat. Both lists must change together.
constexpr float kRollGrids[4] = {0.125f, 1.0f / 6.0f, 0.25f, 1.0f / 3.0f};

const ParameterDescriptor* rollTable()
{
    // Built once, on the first call, and then shared by all instances. The rows must keep their
    // indexes, because applyParameter(), handleData() and getData() address them by number.
    static const ParameterTable<PR::ParameterCount> table([](ParameterTable<PR::ParameterCount>& t) {
        // Every row of the roll holds a value.
        const auto add = [&t](int index, std::string id, std::string label, float value, const qvParameterType* type,
                              int flags) {
            t.add(index, std::move(id), std::move(label), ParameterDescriptor::Ordinary, value, type, flags);
        };
        add(PR::Active, "Active", "Modul Active", 1.0f, &k7types::onOff, 3);
        add(PR::Latch, "Latch", "Latch On/Off", 0.0f, &k7types::onOff, 2);
        add(PR::Speed, "Speed", "Speed", 0.5f, &k7types::sequencerSpeed, 2);
        add(PR::Sync, "Sync", "Sync Mode", 0.0f, &k7types::sequencerSync, 2);
        add(PR::GrooveDepth, "GrooveDepth", "Groove", 1.0f, &k7types::percent, 0);
        add(PR::GrooveMode, "GrooveMode", "Groove Mode", 0.0f, &k7types::sequencerGroove, 2);
        add(PR::HumanizeVelo, "HumanizeVelo", "Humanize Velocity", 0.0f, &k7types::percent, 0);
        add(PR::HumanizeTime, "HumanizeTime", "Humanize Timing", 0.0f, &k7types::percent, 0);
        add(PR::Scale, "Scale", "Scale", 0.0f, &k7types::sequencerScale, 2);
        add(9, "DUMMY1", "", 0.0f, nullptr, 0);
        add(10, "DUMMY2", "", 0.0f, nullptr, 0);
        // Defaults are fractions of the list: 0.67 over four entries rounds to entry 2, the 1/16
        // grid. In the same way 0.34 picks entry 1 of the edit tools.
        add(PR::Grid, "Grid", "Edit Grid", 0.67f, &kRollGridType, 3);
        add(PR::KeyFollow, "KeyFollow", "KeyFollow", 1.0f, &k7types::onOff, 3);
        add(PR::PosFollow, "PosFollow", "Position Follow", 1.0f, &k7types::onOff, 3);
        add(PR::ViewPhrase, "ViewPhrase", "Edit Phrase Select", 0.0f, &kRollPhraseType, 3);
        add(PR::ViewKey, "ViewKey", "Keyboard Shift", 1.0f, &kRollKeyShiftType, 3);
        add(PR::ViewBar, "ViewBar", "Edit Bar", 0.0f, &kRollViewBarType, 3);
        add(PR::ViewPage, "ViewPage", "View Page", 0.0f, &kRollViewPageType, 3);
        add(PR::NoteRange, "NoteRange", "Note Range", 0.0f, &k7types::phraseNoteRange, 2);
        add(PR::EditTool, "EditTool", "Edit Tool", 0.34f, &kRollEditToolType, 3);
        add(20, "RandDepth", "V.E.L.D.O.Depth", 0.5f, &k7types::percent, 3);
        add(21, "RandParamReorder", "V.E.L.D.O Phrase", 1.0f, &k7types::onOff, 3);
        add(22, "RandParamLev", "V.E.L.D.O Level", 0.0f, &k7types::onOff, 3);
        add(23, "RandParamFilter", "V.E.L.D.O Cutoff", 0.0f, &k7types::onOff, 3);
        add(24, "RandParamDecay", "V.E.L.D.O Decay", 0.0f, &k7types::onOff, 3);
        add(25, "RandParamPan", "V.E.L.D.O Pan", 0.0f, &k7types::onOff, 3);
        add(26, "RandParamGlide", "V.E.L.D.O Glide", 0.0f, &k7types::onOff, 3);
        for (int p = 0; p < Phrases; ++p) {
            const std::string n = std::to_string(p + 1);
            add(PR::FirstPhraseRow + p, "Phrase" + n, "Phrase " + n, 0.0f, nullptr, 0);
            add(PR::FirstNameRow + p, "PhraseName" + n, "PhraseName " + n, 0.0f, nullptr, 0);
            // Offsets 1, 3, 6, 8 and 10 are the black keys of an octave that starts on C. These
            // phrases begin with another fill mode than the rest.
            const bool fill = p == 1 || p == 3 || p == 6 || p == 8 || p == 10;
            add(PR::FirstFillMode + p, "FillMode" + n, "Pattern " + n + " Mode", fill ? 0.5f : 0.0f,
                &k7types::phraseFillMode, 3);
        }
        add(PR::ResetNonSaveable, "RESET_NONSAVEABLE_PARAMS", "", 0.0f, nullptr, 0);
    });
    return table.rows();
}

int rollStepOf(float value, int entries)
{
    // Turns a 0..1 parameter into a list index: 0.34 with four entries gives 1.02, so 1. It undoes
    // step / (entries - 1), the form in which steps are written back, and the clamp keeps the
    // result a valid array index.
    return std::clamp(int(std::lround(double(value) * (entries - 1))), 0, entries - 1);
}

/// The first word of a data block as a float; false when it is missing or
/// not a number.
bool readFiniteFloat(const uint8_t* bytes, int length, float& v)
{
    if (!bytes || length < 4)
        return false;
    // `v` is overwritten even when the number is then refused as not finite, so callers must test
    // the result before they use it.
    std::memcpy(&v, bytes, 4);
    return std::isfinite(v);
}

/// Answers asked on any thread (the audio thread through the patch, the
/// control thread): one buffer per thread.
thread_local float t_rollFloats[16];
// getData() hands out pointers to these buffers. An answer holds only until the next one on the
// same thread, so the caller must copy what it wants to keep.
thread_local int32_t t_rollInts[2];

/// A message to the nested parts, in a record of 32 bytes.
struct Message
{
    alignas(4) uint8_t bytes[52] = {};
    Message(uint8_t status, uint8_t d1, uint8_t d2)
    {
        bytes[0] = status;
        bytes[1] = d1;
        bytes[2] = d2;
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Construction

MonoPianoRoll::MonoPianoRoll(qel::INode* parent, qvStreamInfo* info)
    : TriggeredPhraseSequencer(parent, info, true),
      m_history(std::make_unique<SequencerEditHistory>(Phrases, int(sizeof(PianoRollPhrase)))),
      m_patternModel(std::make_unique<MonoPianoRollPatternModel>(*this)),
      m_randomRing(std::make_unique<VariationRing>(10, int(sizeof(PianoRollPhrase)))),
      m_view(std::make_unique<uint8_t[]>(ViewBytes))
{
    initParameters(rollTable(), 9, ParameterCount);
    for (PianoRollPhrase& p : m_backup)
        p = PianoRollPhrase{};
    // Before any note played, an audition sounds open and centred.
    m_lastPlayed.note.zero = 1;
    m_lastPlayed.filter = 1.0f;
    m_lastPlayed.decay = 1.0f;
}

MonoPianoRoll::~MonoPianoRoll() = default;

// ---------------------------------------------------------------------------
// Parameters and stream (audio thread)

void MonoPianoRoll::applyParameter(int index, float value)
{
    const bool on = value > 0.5f;
    switch (index) {
    case Active:
        m_active = on;
        break;
    case Latch:
        setLatch(on);
        break;
    case Speed:
        setSpeed(SequencerSpeedFactors[rollStepOf(value, 5)]);
        break;
    case Sync:
        m_sync = SequencerSync(rollStepOf(value, 4));
        break;
    case GrooveDepth:
        setGrooveDepth(value);
        break;
    case GrooveMode:
        m_grooveMode = SequencerGroove(rollStepOf(value, SequencerGrooveCount));
        // Only marks the groove as changed. The table is rebuilt by updateGrooveTable() at the
        // next block, once the master groove has been fetched.
        m_grooveMarked.store(true, std::memory_order_relaxed);
        break;
    case HumanizeVelo:
        m_humanize = value;
        break;
    case Scale:
        // 25 entries: Off and the 24 scales. The view shows the pitch that sounds beside the
        // stored one, so it has to be rebuilt as well.
        setScaleStep(rollStepOf(value, 25));
        m_viewDirty.store(true, std::memory_order_relaxed);
        break;
    case Grid:
        m_grid = kRollGrids[rollStepOf(value, 4)];
        break;
    case KeyFollow:
        m_keyFollow = on;
        break;
    case PosFollow:
        m_posFollow = on;
        break;
    case ViewPhrase:
        m_editPhrase = rollStepOf(value, Phrases);
        // While stopped, the edited phrase is also the current one, so position, export and "patt"
        // answers follow the editor. A running phrase is left alone and changes only with a
        // trigger key.
        if (!m_running)
            m_phrase = m_editPhrase;
        m_viewDirty.store(true, std::memory_order_relaxed);
        break;
    case NoteRange:
        setNoteRange(rollStepOf(value, 3));
        m_viewDirty.store(true, std::memory_order_relaxed);
        break;
    default:
        // The bar offset and the values of the chosen page are part of the view block. The other
        // editor rows, such as ViewKey, are not written into it and need no rebuild.
        if (index == ViewBar || index == ViewPage)
            m_viewDirty.store(true, std::memory_order_relaxed);
        break;
    }
}

void MonoPianoRoll::onQueuePrepare()
{
    refreshRates();
    stopSequence();
}

void MonoPianoRoll::streamInfoChanged(int flags, double value)
{
    // The new phrases come first, because syncStart() below needs the current start and length.
    takePhrases();
    refreshRates();
    if (flags & qelPlugin::TransportStopped) {
        m_startedFromHost = false;
        stopSequence();
    }
    // m_notifying is set while this object's own "play" and "strt" messages are out, so a stream
    // change they cause cannot place the phrase in the middle of noteOn(). A value within 0.01 of
    // zero does not count as a jump unless the transport has just started.
    if (!m_notifying && m_running && (std::fabs(value) > 0.01 || (flags & qelPlugin::TransportStarted))) {
        m_x = syncStart(false, false);
        relocate();
    }
}

// ---------------------------------------------------------------------------
// Timing (audio thread)

double MonoPianoRoll::syncStart(bool start, bool keep) const
{
    const PianoRollPhrase& p = playing();
    return TriggeredPhraseSequencer::syncStart(start, keep, p.start, p.length());
}

int MonoPianoRoll::outputKey(int pitch) const
{
    // The result may fall outside 0..127. scheduleNote() then queues the note as kSilentKey.
    return phrase::scaleKey(pitch + PitchToKey, m_transposition, phrase::scaleOfStep(m_scaleStep));
}

void MonoPianoRoll::updateGrooveTable()
{
    // The exchange clears the mark before the work, so a change that arrives during the rebuild is
    // seen at the next block. The constructor passes the mark as set, which fills the table at the
    // first block.
    if (!m_grooveMarked.exchange(false, std::memory_order_relaxed))
        return;
    // One entry for each quarter beat of four beats: entry 5 belongs to 1.25. The table only
    // answers "grve"; scheduleNote() asks groove() at the exact start and end of a note.
    for (int i = 0; i < 16; ++i)
        m_grooveTable[i] = groove(0.25 * i) * m_grooveDepth;
}

// ---------------------------------------------------------------------------
// Playback (audio thread)

void MonoPianoRoll::recomputeState()
{
    m_state = int(transportState());
    m_transportChanged.store(true, std::memory_order_relaxed);
}

void MonoPianoRoll::stopSequence()
{
    m_stopPending = false;
    // The instance hears "play" 0 only when something was running, so repeated stops send it once.
    // The clearing below runs in either case.
    if (m_running) {
        m_running = false;
        const uint8_t off = 0;
        m_notifying = true;
        tellInstance(qvFourCC("play"), &off, 1);
        m_notifying = false;
    }
    queueControl(K7QueueCommand::Clear);
    m_sounding.clear();
    // A fresh guard lets the first note after a restart through, even if it equals the last one
    // played before the stop.
    m_guard = RetriggerGuard();
    m_inFlight = -1;
    m_next = -1;
    // Controller 123, all notes off. The queue has just been cleared along with its pending
    // note-offs, so without this message notes still sounding would hang.
    const Message allOff(0xB0, 0x7B, 0x00);
    send(allOff.bytes);
    // finishBlock() raises the transport flag when it finds this false during a run. Resetting it
    // here makes a stop and restart within one block visible too.
    m_runningShown = false;
    recomputeState();
}

void MonoPianoRoll::relocate()
{
    const PianoRollPhrase& p = playing();
    // The length is a divisor in the wrapping below, so a phrase of no length must not get past
    // this test.
    if (p.count == 0 || p.length() < kShortestPhrase) {
        // Recording into an empty phrase goes on.
        if (!m_recording)
            stopSequence();
        return;
    }
    // Queued note-offs stay, because notes that already sound still need them. Only what has not
    // been struck yet is planned again.
    queueControl(K7QueueCommand::CancelAllButNoteOffs);
    m_longNotes = isLongNotePhrase(p.count, p.notes[0].length);
    const double s = p.start;
    const double e = p.end;
    const double L = e - s;
    // Brings the position back into the loop by whole lengths. For a loop from 0 to 4, a position
    // of -1 becomes 3 and 9 becomes 1. A position exactly on the end stays there and is handled as
    // "no note left" below.
    if (m_x < s - 0.02)
        m_x += L * std::ceil((s - 0.02 - m_x) / L);
    if (m_x > e)
        m_x -= L * std::ceil((m_x - e) / L);
    const int first = p.firstNoteIndex();
    int next = -1;
    // Takes the first match, which relies on the notes being ordered by start. The 0.02 beats of
    // tolerance keep a note right at the position from being lost to rounding.
    for (int i = 0; i < p.count; ++i) {
        if (p.notes[i].start > m_x - 0.02 && p.notes[i].start < e) {
            next = i;
            break;
        }
    }
    // A phrase of one or two long notes would stay silent until its next pass. The last note
    // before the end is struck late instead: a 16-beat note at 0, entered at position 5, is played
    // at once with a lateness of -5. After transposeLongNote() the note still sounds and must not
    // be struck again.
    if (next < 0 && m_longNotes && !m_transposedLongNote) {
        for (int i = p.count - 1; i >= std::max(0, first); --i) {
            if (p.notes[i].start < e) {
                next = i;
                break;
            }
        }
    }
    // Nothing is left in this pass, so the first note of the next one is used. The position moves
    // back by one length to keep that note ahead: at 3.5 in a loop of 4 beats it becomes -0.5, and
    // a note at 0 is due in half a beat. Without a note inside the loop, -1 goes on to
    // scheduleNote().
    if (next < 0 && m_x >= 0.0) {
        if (first >= 0)
            m_x -= L;
        next = first;
    }
    scheduleNote(next);
    // The mark covers one call: the next relocation may strike the long note again.
    m_transposedLongNote = false;
}

void MonoPianoRoll::scheduleNote(int b)
{
    if (!m_running)
        return;
    const PianoRollPhrase& p = playing();
    if (p.count == 0) {
        if (!m_recording)
            stopSequence();
        return;
    }
    // No note to wait for, so no emission will carry the phrase past its end. finishBlock() wraps
    // the position instead and looks again.
    if (b < 0 || b >= p.count) {
        m_wrapPending = true;
        return;
    }
    m_next = b;
    const PianoRollNote& n = p.notes[b];
    double t = n.start + groove(n.start) * m_grooveDepth;
    double lateness = 0.0;
    // A note already behind the position goes out at once. Its lateness is negative: a note at 2.0
    // met at position 2.5 gives -0.5, which travels with the event to soundNote().
    if (m_x > t) {
        lateness = t - m_x;
        t = m_x;
    }
    // Frames from the start of the block, where m_x stands. The small addition stops a product
    // such as 99.9999999 from being floored one frame early.
    const int delay = int(std::floor((t - m_x) * m_rates.samplesPerBeat + 1e-6));
    const int k = outputKey(n.pitch);
    const int nb = b + 1 < p.count ? b + 1 : 0;
    const PianoRollNote& following = p.notes[nb];
    const bool glide = (following.flags & PianoRollNote::Glide) != 0;
    const int kn = outputKey(following.pitch);
    // The gap to the following note, needed only if that note glides; 100 stands for no glide.
    // After the last note the loop length is added: a note from 3 to 4 followed by one at 0 in a
    // loop of 4 gives 0 - 4 + 4 = 0.
    double gap = 100.0;
    if (glide)
        gap = following.start - (n.start + n.length) + (nb == 0 ? p.length() : 0.0);
    int velocity = 0;
    if (!(n.flags & PianoRollNote::Muted)) {
        const float v = std::clamp(n.velocity, 0.0f, 1.0f);
        if (m_humanize > 0.0f) {
            // Blends the stored velocity with a random one, and the blend is random as well. With
            // v = 1, m_humanize = 0.5, r1 = 0.2 and r2 = 0.4 the random share is 0.2, so the
            // result is (0.8 + 0.04) * 127, cut to 106.
            const float r1 = k7Random();
            const float r2 = k7Random();
            velocity = int(((1.0f - r2 * m_humanize) * v + r2 * m_humanize * r1) * 127.0f);
        } else {
            velocity = int(v * 127.0f);
        }
    }
    const bool audible = k >= 0 && k <= 127;
    if (!audible)
        velocity = 0;
    K7NoteEvent note;
    note.note.key = uint8_t(audible ? k : kSilentKey);
    note.note.velocity = uint8_t(std::clamp(velocity, 0, 127));
    note.due = delay;
    note.id = b;
    // The lateness is carried as the raw bytes of a float. emitDueEvent() copies them back in the
    // same way, so both places must agree on the type.
    const float late = float(lateness);
    std::memcpy(&note.carried, &late, 4);
    enqueue(note);
    // The note itself is already queued, because its emission schedules the next one. With
    // velocity 0 it does not sound and needs no note-off.
    if (velocity <= 0)
        return;
    double end = double(n.start) + n.length;
    const int first = p.firstNoteIndex();
    // A note that runs past the loop end is cut there if the next pass would strike its first note
    // before the tail is over. In a loop from 0 to 4, a note ending at 6 is cut to 4 when the
    // first note starts at 1, but keeps its tail when that note starts at 2.5.
    if (end > p.end && first >= 0 && p.notes[first].start - p.start < end - p.end)
        end = p.end;
    const double grooved = end + groove(end) * m_grooveDepth;
    // A glide overlaps only if the next note has another key and starts exactly where this one
    // ends. The note-off then comes ten frames after the grooved end; otherwise it comes five
    // frames before, so that a repeated key is released before it is struck.
    const bool legato = glide && kn != k && std::fabs(gap) < 1e-4;
    const int off = std::max(0, int(std::floor((grooved - m_x) * m_rates.samplesPerBeat + 1e-6))
                                    + (legato ? kGlideOverlap : -kEndEarly));
    queueControl(K7QueueCommand::CancelLaterNoteOffsForKey, k);
    K7RawMidiEvent noteOff;
    noteOff.status = 0x80;
    noteOff.data1 = uint8_t(k);
    noteOff.due = off;
    noteOff.id = b;
    enqueue(noteOff);
}

void MonoPianoRoll::emitDueEvent(const uint8_t* event, int position)
{
    if (event[0] == uint8_t(K7MidiKind::RawMidi)) {
        K7RawMidiEvent raw;
        std::memcpy(&raw, event, sizeof raw);
        // The key being recorded is the player's: playback leaves it alone.
        if (m_recording && m_recordBits && raw.data1 == m_recordKey)
            return;
        const Message message(raw.status, raw.data1, raw.data2);
        send(message.bytes);
        if (raw.isNoteOff()) {
            // Keeps m_sounding in step with what was sent. releaseKey() and the published snapshot
            // both read it.
            m_sounding.remove(raw.data1);
            m_contentChanged.store(true, std::memory_order_relaxed);
        }
        return;
    }
    if (event[0] != uint8_t(K7MidiKind::Note))
        return;
    K7NoteEvent note;
    std::memcpy(&note, event, sizeof note);
    float lateness = 0.0f;
    std::memcpy(&lateness, &note.carried, 4);
    const PianoRollPhrase& p = playing();
    const int b = note.id;
    // The id is an index into the phrase now playing, so it is tested before the note is read.
    if (b < 0 || b >= p.count)
        return;
    if (m_recording && m_recordBits && !(p.notes[b].flags & PianoRollNote::Recorded)) {
        // Recording over a note replaces it.
        deleteNote(b);
        // Deleting shifts the later notes down by one. The queue still names them by their old
        // indexes and has to be built again, so the chain must not simply go on with b + 1.
        publishRecorded();
        relocate();
        return;
    }
    const int k = note.note.key;
    // A silent key sends nothing, but the code below must still run or the phrase would end here.
    if (k != kSilentKey)
        soundNote(p.notes[b], b, k, note.note.velocity, position, lateness);
    m_contentChanged.store(true, std::memory_order_relaxed);
    if (!m_running)
        return;
    m_inFlight = b;
    int next = b + 1;
    // The last note before the loop end has left, so the position already moves one length back
    // while the pass is still sounding. At 3.5 in a loop of 4 beats m_x becomes -0.5, and the
    // first note at 0 is half a beat away. Notes at or after the end are never reached.
    // publishShown() undoes the shift for its readers.
    if (next >= p.count || p.notes[next].start >= p.end) {
        m_x -= p.length();
        next = p.firstNoteIndex();
        if (m_recording) {
            // A new pass: what was recorded in the last one stays.
            PianoRollPhrase& w = work();
            for (int i = 0; i < w.count; ++i)
                w.notes[i].flags &= ~PianoRollNote::Recorded;
        }
    }
    scheduleNote(next);
}

void MonoPianoRoll::soundNote(const PianoRollNote& n, int b, int k, uint8_t velocity, int position, float lateness)
{
    K7ParamNoteEvent out;
    out.note.key = uint8_t(k);
    out.note.velocity = velocity;
    out.note.zero = 1;
    // Maps -1..1 to 0..1: centre becomes 0.5 and -0.5 becomes 0.25.
    out.pan = (std::clamp(n.pan, -1.0f, 1.0f) + 1.0f) * 0.5f;
    out.filter = n.filter;
    out.decay = n.decay;
    out.lateness = lateness;
    // The glide message has to go out ahead of the note it applies to.
    if (n.flags & PianoRollNote::Glide) {
        const Message glide(k7GlideMessage[0], k7GlideMessage[1], k7GlideMessage[2]);
        send(glide.bytes);
    }
    const int32_t guardId = b + (lateness < kLateBeats ? kLateGuardOffset : 0);
    const RetriggerGuard::Result found = m_guard.check(float(position) / m_rates.sampleRate, guardId, k);
    bool sent = false;
    if (found == RetriggerGuard::NewTrigger || found == RetriggerGuard::OtherValue) {
        // The key is released before it is struck, in case it still sounds. A blocked double sends
        // neither message, so the note already playing is left untouched.
        const Message before(0x80, uint8_t(k), found == RetriggerGuard::NewTrigger ? 0x00 : 0x80);
        send(before.bytes);
        send(reinterpret_cast<const uint8_t*>(&out));
        sent = true;
    } else {
        k7DebugPrint(128, "PhraseSeq: double trigger detected and blocked [ patt %d, eve %d ]", m_phrase, b);
    }
    if (sent)
        m_lastPlayed = out;
    // A note with velocity 0 must not enter the list, because scheduleNote() queues no note-off
    // that would take it out again. The trigger key is remembered so that releaseKey() can find
    // the notes it started.
    if (sent && out.note.velocity > 0) {
        m_sounding.add(k);
        m_noteOfKey[k] = int16_t(b);
        m_triggerOfKey[k] = int16_t(m_triggerKey);
    }
}

// Walks the list from its end, since remove() would otherwise shift entries past the index. The
// queued note-offs go as well: a late one could cut a new note on the same key.
void MonoPianoRoll::releaseKey(int key)
{
    // The notes sounding from the phrase this key started end with it.
    for (int i = m_sounding.count - 1; i >= 0; --i) {
        const int k = m_sounding.notes[i];
        if (m_triggerOfKey[k] != key)
            continue;
        const Message off(0x80, uint8_t(k), 0);
        send(off.bytes);
        queueControl(K7QueueCommand::CancelNoteOffsForKey, k);
        m_sounding.remove(k);
    }
}

// ---------------------------------------------------------------------------
// Input (audio thread)

bool MonoPianoRoll::handleMidi(const uint8_t* event)
{
    // A phrase set since the last block is the one a key starts now.
    takePhrases();
    // Switched off, the module passes everything on, keys below the split key included.
    if (!m_active)
        return send(event);
    return input(event);
}

bool MonoPianoRoll::input(const uint8_t* event)
{
    const uint8_t kind = event[0] & 0xF0;
    // A note-on with velocity 0 is a release in MIDI and falls through to the second branch.
    if ((kind == 0x90 || kind == uint8_t(K7MidiKind::Note)) && event[2] > 0) {
        const int key = event[1];
        // Keys below the split key are answered as handled without being sent, so they are not
        // heard.
        if (key < SplitKey)
            return true;
        if (m_recording && m_pendingTriggerAudio < 0) {
            recordKeyDown(key, event[2]);
            if (key < kUpperRange)
                return true;
            // Played through while it is recorded.
            if (m_passKey >= 0) {
                const Message off(0x80, uint8_t(m_passKey), 0);
                send(off.bytes);
            }
            // Remembered so that the next key played through during a recording ends this one,
            // even when the two overlap.
            m_passKey = key;
            return send(event);
        }
        if (m_noteRange == NoteRangeMode::PlayNotes && key >= kUpperRange)
            return send(event);
        noteOn(key, event[2], event[0]);
        return true;
    }
    if (kind == 0x80 || kind == 0x90 || kind == uint8_t(K7MidiKind::Note)) {
        const int key = event[1];
        if (key < SplitKey)
            return true;
        if (m_recording && m_pendingReleaseAudio < 0) {
            recordKeyUp(key);
            if (key < kUpperRange)
                return true;
            if (key == m_passKey)
                m_passKey = -1;
            return send(event);
        }
        if (m_noteRange == NoteRangeMode::PlayNotes && key >= kUpperRange)
            return send(event);
        noteOff(key);
        return true;
    }
    // Controllers 120 (all sound off) and 123 (all notes off) also end the phrase, or it would
    // strike its next note right after them. They are passed on as well.
    if (kind == 0xB0 && (event[1] == 120 || event[1] == 123)) {
        stopSequence();
        return send(event);
    }
    return send(event);
}

void MonoPianoRoll::noteOn(int key, int velocity, uint8_t status)
{
    const int oldPhrase = m_phrase;
    // The trigger octave selects the phrase: SplitKey + 3 is phrase 3. In the TriggerPhrase range
    // mode a higher key takes neither branch and plays the phrase chosen last.
    if (key < kUpperRange) {
        m_wrapPending = false;
        m_phrase = key - SplitKey;
        m_triggerKey = key;
    } else if (m_noteRange == NoteRangeMode::TransposePhrase) {
        // The key two octaves above the split key means no shift. SplitKey + 12 gives -12 and
        // SplitKey + 27 gives 3.
        const int t = key - SplitKey - 24;
        // Repeating the current shift only takes back a pending stop; the phrase runs on without
        // being struck again.
        if (t == m_transposition && m_running) {
            m_stopPending = false;
            return;
        }
        if (m_running && t != m_transposition) {
            // Must come before m_transposition is set, because transposeLongNote() sends the
            // difference between the two values.
            if (m_longNotes) {
                transposeLongNote(t);
            } else {
                queueControl(K7QueueCommand::CancelAllButNoteOffs);
            }
        }
        m_transposition = t;
    }
    m_viewDirty.store(true, std::memory_order_relaxed);
    if (m_keyFollow && m_phrase != m_editPhrase) {
        // Division by 11 is the inverse of rollStepOf() with twelve entries, so applyParameter()
        // arrives at the same phrase.
        setParameter(ViewPhrase, float(m_phrase) / 11.0f);
        m_phraseChanged.store(true, std::memory_order_relaxed);
    }
    // A phrase the host started ends with the host, so its trigger is not counted as held. A key
    // from TriggerRequest is counted, and leaves again through ReleaseRequest.
    if (!m_startedFromHost)
        m_held.add(key);
    m_lastVelocity = velocity;
    if (m_running) {
        // A change of phrase is synced to the song. Status 0x91, a note-on on the second MIDI
        // channel, keeps the position where it is. A repeat of the same phrase does not move it
        // either.
        if (m_phrase != oldPhrase)
            m_x = syncStart(false, status == 0x91);
    } else {
        m_running = true;
        const uint8_t one = 1;
        // Covers both messages and the sync between them. A stream change caused by "play" would
        // otherwise relocate from a position that is not set yet.
        m_notifying = true;
        tellInstance(qvFourCC("play"), &one, 1);
        m_x = syncStart(true, false);
        const float at = float(m_x);
        tellInstance(qvFourCC("strt"), &at, 4);
        m_notifying = false;
    }
    // Runs for a repeated trigger too, so the queue is rebuilt with the new transposition. An
    // empty phrase may be stopped in here, which is why m_running is tested again afterwards.
    relocate();
    if (m_running)
        m_stopPending = false;
}

void MonoPianoRoll::noteOff(int key)
{
    m_held.remove(key);
    // Another held key, Latch or a host start keeps the phrase going, except that after a reset
    // the last release stops it anyway. Without Latch, the notes this key started end now.
    if (m_held.count > 0 || ((m_latch || m_startedFromHost) && !m_resetWhileHeld)) {
        if (!m_latch)
            releaseKey(key);
        return;
    }
    m_resetWhileHeld = false;
    // Only marked here and carried out at the next pending actions. A key pressed before then
    // takes the stop back in noteOn(), so changing keys does not interrupt the phrase.
    m_stopPending = true;
}

void MonoPianoRoll::runPendingActions(bool reset)
{
    if (reset) {
        resetPendingActions();
        m_pendingTriggerAudio = -1;
        // Throws the waiting audition away without sending any of it.
        runAudition(true);
        return;
    }
    // An old stop has to go out before a new trigger. In the other order noteOn() would withdraw
    // the stop and treat the trigger as a change within a running phrase.
    runPendingTransport();
    if (m_pendingTriggerAudio >= 0) {
        const int p = m_pendingTriggerAudio;
        m_pendingTriggerAudio = -1;
        // The host gives no velocity, so the last one played is used. It is kept at 1 or more,
        // because input() takes velocity 0 for a release.
        const uint8_t on[32] = {0x90, uint8_t(SplitKey + p), uint8_t(std::clamp(m_lastVelocity, 1, 127))};
        input(on);
        m_lastHostTrigger = p;
    }
    if (m_pendingReleaseAudio >= 0) {
        const int q = m_pendingReleaseAudio;
        m_pendingReleaseAudio = -1;
        const uint8_t off[32] = {0x80, uint8_t(SplitKey + q), 0};
        input(off);
    }
    runAudition(false);
}

void MonoPianoRoll::runAudition(bool reset)
{
    // Relaxed: the word carries everything it hands over.
    const uint32_t word = m_pendingAudition.exchange(0, std::memory_order_relaxed);
    if (reset)
        return;
    const auto release = [&] {
        if (m_auditioned < 0)
            return;
        const Message off(0x80, uint8_t(m_auditioned), 0x64);
        send(off.bytes);
    };
    // The flags give the order: ReleaseBefore ends the key auditioned earlier, then the new key
    // sounds, then ReleaseAfter ends that one. A quick press and release can therefore travel in
    // one word.
    if (word & ReleaseBefore)
        release();
    if (word & AuditionKeyMask) {
        // The editor hears the key with the values of the last note played.
        K7ParamNoteEvent note = m_lastPlayed;
        // The word holds the key plus one, so that 0 can mean no key: 61 is key 60.
        note.note.key = uint8_t((word & AuditionKeyMask) - 1);
        note.note.velocity = 100;
        note.lateness = 0.0f;
        send(reinterpret_cast<const uint8_t*>(&note));
        m_auditioned = note.note.key;
    }
    if (word & ReleaseAfter)
        release();
}

// The audio thread may empty the word between the load and the exchange. A failed exchange loads
// the current word and runs `change` again, so `change` must do nothing but compute its result.
template <class Change>
void MonoPianoRoll::changeAudition(Change change)
{
    uint32_t word = m_pendingAudition.load(std::memory_order_relaxed);
    while (!m_pendingAudition.compare_exchange_weak(word, change(word), std::memory_order_relaxed))
        ;
}

void MonoPianoRoll::handleRequests(uint32_t requests)
{
    // The bits do not tell in which order the requests arrived; they are worked through in this
    // fixed order. Each argument is stored before its bit is raised, so after several requests
    // between two blocks the newest value counts.
    if (requests & ResetRequest)
        resetTransport();
    if (requests & HostPlayRequest) {
        // The host plays the phrase shown in the editor. The trigger waits here until
        // runPendingActions() feeds it through input() like a key.
        m_pendingTriggerAudio = m_editPhrase;
        hostStarted();
    }
    if (requests & RecordRequest)
        setRecording(m_pendingRecording.load(std::memory_order_relaxed) != 0);
    if (requests & HostStopRequest) {
        if (m_recording)
            setRecording(false);
        hostStopped();
    }
    if (requests & TriggerRequest) {
        // Emptied as it is read, so one trigger cannot start the phrase twice.
        const int p = m_pendingTrigger.exchange(-1, std::memory_order_relaxed);
        if (p >= 0 && p < Phrases) {
            m_held.clear();
            m_pendingTriggerAudio = p;
        }
    }
    // A phrase started by the host ends with HostStopRequest, so a release is ignored for it.
    if ((requests & ReleaseRequest) && !m_startedFromHost)
        m_pendingReleaseAudio = m_lastHostTrigger;
    if (requests & PendingActionsRequest)
        runPendingActions(m_pendingActionsReset.exchange(0, std::memory_order_relaxed) != 0);
    if (requests & ClearTranspositionRequest) {
        // The stored pitches now hold it: a note queued with it goes again.
        m_transposition = 0;
        if (m_running)
            relocate();
        m_viewDirty.store(true, std::memory_order_relaxed);
    }
}

void MonoPianoRoll::takePhrases()
{
    // The result has one bit for each replaced phrase, bit 3 for phrase 3.
    const uint32_t taken = m_bank.adopt();
    // The control thread's next version of the phrase recorded into
    // replaces the audio thread's copy once recording is over.
    if (m_workPhrase >= 0 && !m_recording && (taken & (1u << m_workPhrase)))
        m_workPhrase = -1;
    // Queued events name notes by index and hold pitches of the old version, so a change to the
    // playing phrase needs a new plan.
    if (m_running && (taken & (1u << m_phrase)))
        relocate();
}

void MonoPianoRoll::scheduleBlock(const K7MidiBlock&)
{
    // Phrases and groove are brought up to date before the pending actions, so a trigger starts
    // with the current notes and timing.
    takePhrases();
    if (m_grooveMode == SequencerGroove::Master) {
        float master[16];
        const bool has = k7MasterGroove(patch(), master);
        // Compared first, so the groove table is rebuilt only when the master groove appears,
        // disappears or changes, not at each block.
        if (has != m_hasMasterGroove || (has && std::memcmp(master, m_masterGroove, sizeof master) != 0))
            m_grooveMarked.store(true, std::memory_order_relaxed);
        m_hasMasterGroove = has;
        if (has)
            std::memcpy(m_masterGroove, master, sizeof master);
    } else {
        m_hasMasterGroove = false;
    }
    updateGrooveTable();
    runPendingActions(false);
}

void MonoPianoRoll::finishBlock(const K7MidiBlock& block)
{
    if (m_running) {
        const PianoRollPhrase& p = playing();
        const double L = p.length();
        // Raises the transport flag once for each start. The branch for a stopped phrase does the
        // same once for each stop.
        if (!m_runningShown) {
            m_runningShown = true;
            m_transportChanged.store(true, std::memory_order_relaxed);
        }
        if (m_posFollow) {
            // The editor's view follows the position, with a quarter beat
            // of hysteresis about bar 3.
            double f = std::fmod(m_x < 0.0 ? m_x + L : m_x, 16.0);
            if (f < 0.0)
                f += 16.0;
            // At 8.1 neither branch acts, so a position that jitters around the boundary does not
            // flip the page. The present value is tested as well, because each change of ViewBar
            // makes the view rebuild.
            if (f > 8.25 && getParameter(ViewBar) < 1.0f)
                setParameter(ViewBar, 1.0f);
            else if (f < 7.75 && getParameter(ViewBar) > 0.0f)
                setParameter(ViewBar, 0.0f);
        }
        // The note under a recorded key is extended with the position and published each block, so
        // the editor can show it growing.
        if (m_recordNote >= 0) {
            stretchRecordedNote();
            publishRecorded();
        }
        // Advanced after the block's events, since their delays were counted from the position at
        // its start.
        m_x += block.frames * m_rates.beatsPerSample;
        // Only for a pass with no note left to emit; otherwise emitDueEvent() has already moved
        // the position back.
        if (m_wrapPending && m_x >= p.end && L >= kShortestPhrase) {
            m_x -= L;
            m_wrapPending = false;
            relocate();
        }
    } else if (m_runningShown) {
        m_runningShown = false;
        m_transportChanged.store(true, std::memory_order_relaxed);
    }
    // check() gets its times from the start of the block, so what it remembers must age by the
    // length of the block that has passed.
    m_guard.age(float(block.frames) / m_rates.sampleRate);
    publishShown();
}

void MonoPianoRoll::publishShown()
{
    Shown shown;
    const PianoRollPhrase& p = playing();
    shown.running = m_running;
    shown.phrase = m_phrase;
    const double L = p.length();
    if (m_running && L >= kShortestPhrase) {
        // Brings a position that already ran ahead back into the loop: -0.5 in a loop from 0 to 4
        // is shown as 3.5. A position exactly on the end is shown as the start.
        double wrapped = m_x;
        if (wrapped < p.start)
            wrapped += L * std::ceil((p.start - wrapped) / L);
        if (wrapped >= p.end)
            wrapped -= L * (std::floor((wrapped - p.end) / L) + 1.0);
        // The position runs a phrase ahead once the last note has left:
        // the others hear where the phrase stands.
        shown.fromStart = float(wrapped - p.start);
        shown.wrapped = float(wrapped);
        shown.fraction = float((wrapped - p.start) / L);
        shown.toEnd = int32_t((p.end - wrapped) * m_rates.samplesPerBeat);
        // The beat within a bar of four: -0.5 gives 3.5, so beat 3. The correction below is for
        // positions under -4.
        double beat = std::fmod(m_x + 4.0, 4.0);
        if (beat < 0.0)
            beat += 4.0;
        shown.beat = int32_t(beat);
    }
    // The note in flight stays set after it has ended, so it is shown only while a key sounds.
    shown.inFlight = m_sounding.count > 0 ? m_inFlight : -1;
    shown.firstSounding = m_sounding.count > 0 ? m_sounding.notes[0] : -1;
    std::copy(m_grooveTable, m_grooveTable + 16, shown.groove);
    shown.transport.running = m_runningShown ? 1 : 0;
    shown.transport.state = m_state;
    shown.transport.recording = m_recording ? 1 : 0;
    shown.transposition = m_transposition;
    shown.scaleStep = m_scaleStep;
    if (const qvStreamInfo* info = streamInfo())
        shown.tempo = float(info->getTempo());
    m_shown.publish(shown);
}

// ---------------------------------------------------------------------------
// Data (control thread)

bool MonoPianoRoll::handleData(int id, const void* data, int length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (id >= FirstPhraseRow && id < FirstPhraseRow + Phrases) {
        PianoRollPhrase read;
        if (!readPhraseRow(data, length, read))
            return false;
        // The backup is what the Revert operation returns to. A load, an import and a reset of all
        // phrases set it; single edits do not.
        m_backup[id - FirstPhraseRow] = read;
        m_bank.publish(id - FirstPhraseRow, read);
        m_viewDirty.store(true, std::memory_order_relaxed);
        return true;
    }
    if (id >= FirstNameRow && id < FirstNameRow + Phrases) {
        // Measured within the bytes given: the slot saved with the patch
        // comes back whole.
        if (!bytes || length <= 0)
            return false;
        const auto* text = reinterpret_cast<const char*>(bytes);
        const std::size_t n = strnlen(text, std::size_t(length));
        if (n > 125)
            return false;
        char* name = m_names[id - FirstNameRow];
        // The whole slot is cleared first, so nothing of a longer earlier name is left behind the
        // new one.
        std::memset(name, 0, NameBytes);
        std::memcpy(name, text, n);
        return true;
    }
    const int edit = shownPhrase();
    switch (id) {
    case ViewReset:
        m_viewResetRequested.store(true, std::memory_order_relaxed);
        return true;
    case 69:
        return false;
    case HostPlayData:
        request(HostPlayRequest);
        return true;
    case HostStopData:
        request(HostStopRequest);
        return true;
    case TriggerData: {
        float v = 0.0f;
        if (!readFiniteFloat(bytes, length, v))
            return false;
        // A fraction of the list: 0.27 * 11 = 2.97 picks phrase 3. The "patt" code below takes the
        // index itself.
        m_pendingTrigger.store(rollStepOf(std::clamp(v, 0.0f, 1.0f), Phrases), std::memory_order_relaxed);
        request(TriggerRequest);
        return true;
    }
    case ReleaseData:
        request(ReleaseRequest);
        return true;
    case PhraseEndData:
    case PhraseStartData: {
        float v = 0.0f;
        if (!readFiniteFloat(bytes, length, v))
            return false;
        PianoRollPhrase p = m_bank.latest(edit);
        if (id == PhraseEndData) {
            // The value spans 16 beats and is rounded to a whole one: 0.27 gives 4.32, so beat 4.
            // The phrase keeps at least one beat: an end of 2 with a start at 4 becomes 5. The
            // start below is held back from the end in the same way.
            p.end = std::floor(v * 16.0f + 0.5f);
            if (p.end - p.start < 1.0f)
                p.end = p.start + 1.0f;
        } else {
            p.start = std::max(0.0f, std::floor(v * 16.0f + 0.5f));
            if (p.end - p.start < 1.0f)
                p.start = p.end - 1.0f;
        }
        m_bank.publish(edit, p);
        m_viewDirty.store(true, std::memory_order_relaxed);
        return true;
    }
    case ImportImageData:
    case ImportImageToAllData:
    case ImportImageToAllAgainData: {
        if (!bytes || length <= 0)
            return false;
        MidiTrackReader file(bytes, length);
        return importMidi(file, id != ImportImageData);
    }
    case ExportRecordsData: {
        if (length < 0 || (length > 0 && !bytes))
            return false;
        // Bytes of an incomplete last record are ignored. The records only wait here: the next
        // import uses them and drops them.
        const int count = std::min(length / int(sizeof(PhraseNoteRecord)), MaxNotes);
        m_importRecords.resize(std::size_t(count));
        if (count > 0)
            std::memcpy(m_importRecords.data(), bytes, std::size_t(count) * sizeof(PhraseNoteRecord));
        return true;
    }
    case ImportFileData:
    case ImportFileToAllData: {
        if (!bytes || length <= 0)
            return false;
        const char* text = reinterpret_cast<const char*>(bytes);
        // The length is taken from the bytes given, since the text need not end with a zero.
        const std::string path(text, strnlen(text, std::size_t(length)));
        MidiTrackReader file(path.c_str());
        return importMidi(file, id == ImportFileToAllData);
    }
    case EditCommandData: {
        int32_t command[5] = {};
        if (!bytes || length < int(sizeof command))
            return false;
        std::memcpy(command, bytes, sizeof command);
        return editPhrase(edit, command);
    }
    case ResetAllData: {
        // Every phrase becomes one note on key 60 filling its length.
        float v = 0.0f;
        if (!readFiniteFloat(bytes, length, v))
            return false;
        const PianoRollPhrase fresh = resetPhrase(resetLength(v));
        for (int p = 0; p < Phrases; ++p) {
            m_bank.publish(p, fresh);
            m_backup[p] = fresh;
        }
        m_viewDirty.store(true, std::memory_order_relaxed);
        // The old phrases may still be playing, so the transport is stopped after the new ones are
        // published.
        request(HostStopRequest);
        return true;
    }
    case RecordData:
        if (!bytes || length < 1)
            return false;
        m_pendingRecording.store(bytes[0], std::memory_order_relaxed);
        request(RecordRequest);
        return true;
    default:
        break;
    }
    // noteOn() and stopSequence() send "play" themselves. Without this test, a message coming back
    // would turn a key's phrase into one started by the host.
    if (isDataCode(id, "play"))
        return hearingOwnMessage() ? false : (request(HostPlayRequest), true);
    if (isDataCode(id, "stop")) {
        request(HostStopRequest);
        return true;
    }
    if (isDataCode(id, "reco"))
        return handleData(RecordData, data, length);
    if (isDataCode(id, "imai"))
        return handleData(ImportImageToAllData, data, length);
    if (isDataCode(id, "untr")) {
        request(ReleaseRequest);
        return true;
    }
    if (isDataCode(id, "patt")) {
        int32_t p = -1;
        if (!bytes || length != 4)
            return false;
        std::memcpy(&p, bytes, 4);
        if (p < 0 || p >= Phrases)
            return false;
        m_pendingTrigger.store(p, std::memory_order_relaxed);
        request(TriggerRequest);
        return true;
    }
    if (isDataCode(id, "prer")) {
        // Acts at the next block, on the audio thread.
        if (!bytes || length != 1)
            return false;
        m_pendingActionsReset.store(bytes[0], std::memory_order_relaxed);
        request(PendingActionsRequest);
        return true;
    }
    return handleSharedData(id, bytes, length, ResetRequest, Scale);
}

const void* MonoPianoRoll::getData(int id, int& length)
{
    length = 0;
    if (id >= FirstPhraseRow && id < FirstPhraseRow + Phrases) {
        const PianoRollPhrase& p = m_bank.latest(id - FirstPhraseRow);
        length = p.usedBytes();
        // Only the used bytes are given, so the length depends on the number of notes. The answer
        // is a copy that stays valid until the next phrase or transport answer overwrites it.
        std::memcpy(m_answer, &p, std::size_t(length));
        return m_answer;
    }
    if (id >= FirstNameRow && id < FirstNameRow + Phrases) {
        length = NameBytes;
        return m_names[id - FirstNameRow];
    }
    Shown v;
    m_shown.read(v);
    if (isDataCode(id, "tran"))
        id = TransportData;
    switch (id) {
    case PatternModelData:
        length = int(sizeof(MonoPianoRollPatternModel));
        return m_patternModel.get();
    case SelectedNoteData:
        t_rollInts[0] = m_selected;
        length = 4;
        return t_rollInts;
    case LastInsertedData:
        if (m_lastInserted < 0)
            return nullptr;
        t_rollInts[0] = m_lastInserted;
        length = 4;
        return t_rollInts;
    case ExportMidiData:
        // Made at the first export and kept for later ones. The phrase exported is the one
        // playing, which while stopped is the one in the editor.
        if (!m_exportWriter)
            m_exportWriter = std::make_unique<K7MidiFileWriter>(65536);
        return exportPhraseMidi(m_bank.latest(v.phrase), v.tempo, *m_exportWriter, length);
    case ExportRecordsData: {
        const float grid = kRollGrids[rollStepOf(getParameter(Grid), 4)];
        length = exportRecords(m_bank.latest(v.phrase), grid, m_exportRecords) * int(sizeof(PhraseNoteRecord));
        return length > 0 ? m_exportRecords : nullptr;
    }
    case ViewData:
        length = ViewBytes;
        return m_view.get();
    case ViewReset:
        t_rollInts[0] = 1;
        length = 1;
        return t_rollInts;
    case TransportData:
        std::memcpy(m_answer, &v.transport, sizeof v.transport);
        length = int(sizeof v.transport);
        return m_answer;
    case PositionData:
        // -1 tells the reader that no phrase runs, since 0 is a valid position.
        t_rollFloats[0] = v.running ? v.wrapped : -1.0f;
        length = 4;
        return t_rollFloats;
    case FractionData:
        t_rollFloats[0] = v.running ? v.fraction : -1.0f;
        length = 4;
        return t_rollFloats;
    case SoundingData:
        t_rollInts[0] = v.inFlight;
        t_rollInts[1] = v.firstSounding;
        length = 8;
        return t_rollInts;
    default:
        break;
    }
    if (isDataCode(id, "curp") || isDataCode(id, "lpfr")) {
        if (!v.running)
            return nullptr;
        length = 4;
        if (isDataCode(id, "curp")) {
            t_rollFloats[0] = v.fromStart;
            return t_rollFloats;
        }
        t_rollInts[0] = v.toEnd;
        return t_rollInts;
    }
    if (isDataCode(id, "grve")) {
        std::copy(v.groove, v.groove + 16, t_rollFloats);
        length = 64;
        return t_rollFloats;
    }
    if (isDataCode(id, "beat")) {
        t_rollInts[0] = v.beat;
        length = 4;
        return t_rollInts;
    }
    if (isDataCode(id, "patt")) {
        t_rollInts[0] = v.phrase;
        length = 4;
        return t_rollInts;
    }
    if (isDataCode(id, "keyr")) {
        // Asks the patch and falls back to 127 when there is no patch or its answer is not four
        // bytes long.
        int n = 0;
        const void* answer = patch() ? patch()->getData(int(qvFourCC("keyr")), n) : nullptr;
        t_rollInts[0] = 127;
        if (answer && n == 4)
            std::memcpy(t_rollInts, answer, 4);
        length = 4;
        return t_rollInts;
    }
    if (isDataCode(id, "CADi")) {
        static const int32_t cadi[5] = {0, 0, 1, 1, 2};
        length = int(sizeof cadi);
        return cadi;
    }
    if (isDataCode(id, "CADs")) {
        // 0 when nothing sounds, otherwise the place in the octave counted from 1: key 60 gives 1
        // and key 71 gives 12.
        t_rollInts[0] = v.firstSounding < 0 ? 0 : v.firstSounding % 12 + 1;
        length = 4;
        return t_rollInts;
    }
    return K7MidiPartArp::getData(id, length);
}

void MonoPianoRoll::idle()
{
    // Each flag is cleared before its work is done, so a change made meanwhile is picked up by the
    // next idle() instead of being lost.
    if (m_viewResetRequested.exchange(false, std::memory_order_relaxed)) {
        for (int index : {int(ViewBar), int(EditTool), int(ViewPage)})
            setParameter(index, getParameterDescriptor(index)->defaultValue);
        const PianoRollPhrase& p = m_bank.latest(rollStepOf(getParameter(ViewPhrase), Phrases));
        // Scrolls the keyboard to the lowest note. One step is 1/64, so a lowest pitch of 16 gives
        // 0.75; an empty phrase gives 1.
        int lowest = 0;
        for (int i = 0; i < p.count; ++i)
            lowest = i == 0 ? p.notes[i].pitch : std::min(lowest, int(p.notes[i].pitch));
        setParameter(ViewKey, std::clamp(1.0f - float(lowest) * 0.015625f, 0.0f, 1.0f));
    }
    // Comes before the view flag, so a rebuild in the same call already shows the recorded notes.
    // The serial keeps one version from being published twice.
    if (m_recordedChanged.exchange(false, std::memory_order_acquire)) {
        Recorded recorded;
        if (m_recorded.read(recorded) && recorded.serial != m_recordedSeen && recorded.phrase >= 0
            && recorded.phrase < Phrases) {
            m_recordedSeen = recorded.serial;
            m_bank.publish(recorded.phrase, recorded.notes);
        }
    }
    if (m_viewDirty.exchange(false, std::memory_order_relaxed))
        rebuildView();
    if (m_transportChanged.exchange(false, std::memory_order_relaxed))
        notify(qvObserver::ModuleEvent, int(qvFourCC("tran")), 0.0f);
    if (m_phraseChanged.exchange(false, std::memory_order_relaxed))
        notify(qvObserver::ModuleEvent, int(qvFourCC("patt")), 0.0f);
    if (m_contentChanged.exchange(false, std::memory_order_relaxed))
        notify(qvObserver::ModuleEvent, int(qvFourCC("crev")), 0.0f);
    K7MidiPartArp::idle();
}

void MonoPianoRoll::rebuildView()
{
    Shown v;
    m_shown.read(v);
    const int edit = shownPhrase();
    const PianoRollPhrase& p = m_bank.latest(edit);
    const int page = rollStepOf(getParameter(ViewPage), 5);
    // Seven words of four bytes. Words 2 to 4 are only placeholders here and are overwritten
    // below, from byte 8 on, with end, start and bar offset as floats.
    const int32_t header[7] = {0, p.count, 0, 0, 0, edit, -1};
    std::memcpy(m_view.get(), header, sizeof header);
    const float times[3] = {p.end, p.start, getParameter(ViewBar) > 0.5f ? 8.0f : 0.0f};
    std::memcpy(m_view.get() + 8, times, sizeof times);
    uint8_t* arrays = m_view.get() + sizeof header;
    // The space is cleared first, so entries of notes that are gone do not stay in the block.
    std::memset(arrays, 0, std::size_t(ViewBytes) - sizeof header);
    const phrase::ScaleChoice scale = phrase::scaleOfStep(v.scaleStep);
    for (int i = 0; i < p.count; ++i) {
        const PianoRollNote& n = p.notes[i];
        // The value of the page shown, as a whole number from 0 to 100: centre pan gives 50. A
        // note without glide shows 2.
        int32_t value = 0;
        switch (page) {
        case 0: value = int32_t(n.velocity * 100.0f); break;
        case 1: value = int32_t(n.filter * 100.0f); break;
        case 2: value = int32_t(n.decay * 100.0f); break;
        case 3: value = int32_t((n.pan + 1.0f) * 50.0f); break;
        default: value = n.flags & PianoRollNote::Glide ? 100 : 2; break;
        }
        const int32_t sounding = phrase::scaleKey(n.pitch + PitchToKey, v.transposition, scale) - PitchToKey;
        const auto put = [&](int array, const void* word) {
            // Six arrays of ViewEntries words follow the header, and note i has slot i in each.
            // More notes than ViewEntries would spill into the next array.
            std::memcpy(arrays + (std::size_t(array) * ViewEntries + std::size_t(i)) * 4, word, 4);
        };
        put(0, &n.start);
        put(1, &n.length);
        put(2, &n.pitch);
        put(3, &sounding);
        put(4, &value);
        put(5, &n.flags);
    }
    notify(qvObserver::ModuleEvent, int(qvFourCC("vwpt")), 0.0f);
    notify(qvObserver::ModuleEvent, int(qvFourCC("rand")), 0.0f);
}

// ---------------------------------------------------------------------------
// Editing (control thread)

bool MonoPianoRoll::editPhrase(int phrase, const int32_t (&command)[5])
{
    enum Command {
        Draw = 0, DrawCopy = 1, Delete = 2, Resize = 3, Move = 4, Mute = 5, PageValue = 6, GestureEnd = 8,
        DrawValues = 7, GestureStart = 9, ToggleGlide = 13, Operation = 14, Copy = 15, Clear = 16, Paste = 17,
        Randomise = 18, RandomUndo = 19, RandomRedo = 20, Audition = 21, AuditionRelease = 22, DragAppliedOff = 23,
        ApplyDrag = 24, TakeDrag = 25,
    };
    enum PhraseOperation {
        Revert = 0, OctaveUp = 1, OctaveDown = 2, ApplyTransposition = 3, MinorTriad = 4, MajorTriad = 5, CopyBars = 6,
        PasteBars = 7, OneStep = 8, Invert = 9,
    };
    enum DrawValueFlags { AllNotes = 1, Relative = 2, ResetValue = 4 };
    const float barOffset = getParameter(ViewBar) > 0.5f ? 8.0f : 0.0f;
    const float grid = kRollGrids[rollStepOf(getParameter(Grid), 4)];
    const auto page = pianoroll::ViewPage(rollStepOf(getParameter(MonoPianoRoll::ViewPage), 5));
    // The meaning of the words depends on the command. Move takes the note in `index`, the new
    // start in grid steps in `value` and the pitch in `flags`; DrawCopy takes the note to copy in
    // `flags`.
    const int index = command[1];
    const int value = command[2];
    const int flags = command[3];
    // The commands change this copy and leave `changed` and `undoable` to decide how it is
    // published at the end. Returning early therefore leaves the phrase as it was.
    PianoRollPhrase p = m_bank.latest(phrase);
    // A drag starts over from the phrase as the gesture found it. Only a
    // buffer taken from this phrase in this gesture is put back: a stale or
    // empty one would wipe the phrase.
    const auto restoreDrag = [&](PianoRollPhrase& into) {
        if (!m_dragApplied && m_dragPhrase == phrase)
            into = m_dragBuffer;
    };
    // Each step of a drag is computed from the phrase at its beginning, so a note dragged from
    // step 2 over 3 to 4 moves once, from 2 to 4. This has to happen before the index is checked,
    // as the number of notes may change.
    if (command[0] == DrawCopy || command[0] == Resize || command[0] == Move)
        restoreDrag(p);
    // A note the editor names must be one of the phrase's (as the gesture
    // found it): anything else (a stale index, a selection past the end)
    // changes nothing.
    const auto isNote = [&](int j) { return j >= 0 && j < p.count; };
    switch (command[0]) {
    case DrawCopy:
        if (!isNote(flags))
            return false;
        break;
    case Delete: case Resize: case Move: case Mute: case PageValue:
        if (!isNote(index))
            return false;
        break;
    case DrawValues:
        if (!(flags & AllNotes) && !isNote(index))
            return false;
        break;
    default:
        break;
    }
    // LastInsertedData answers for the latest command only, so an earlier insertion is forgotten
    // here.
    m_lastInserted = -1;
    // These commands end a run of randomisations: the next Randomise then starts from the phrase
    // as edited. Ending a gesture, copying or auditioning does not end the run.
    if ((command[0] >= Draw && command[0] <= GestureStart && command[0] != GestureEnd) || command[0] == ToggleGlide
        || command[0] == Operation || command[0] == Clear || command[0] == Paste || command[0] == TakeDrag)
        m_randomising = false;
    const auto oncePerGesture = [&] {
        // The many steps of one drag share a single serial in m_history.
        if (!m_gesture)
            m_history->nextSerial();
        m_gesture = true;
    };
    const auto takeDrag = [&] {
        m_history->nextSerial();
        m_gesture = true;
        m_dragBuffer = m_bank.latest(phrase);
        m_dragPhrase = phrase;
    };
    const auto contentEvent = [&] { notify(qvObserver::ModuleEvent, int(qvFourCC("crev")), 0.0f); };
    bool changed = false;
    // Copy, clear, paste and the drag buffer leave no undo step.
    bool undoable = true;
    switch (command[0]) {
    case Draw: {
        m_history->nextSerial();
        PianoRollNote n;
        // The index counts grid steps: 6 on a grid of 0.25 is beat 1.5. A start at 16 beats or
        // later inserts nothing.
        n.start = float(index) * grid;
        n.length = grid;
        n.pitch = std::clamp(value, 0, 127);
        n.velocity = defaultVelocity();
        const int at = index >= 0 && n.start < 16.0f ? pianoroll::insertNote(p, n, grid) : -1;
        changed = at >= 0;
        m_lastInserted = at;
        break;
    }
    case DrawCopy: {
        m_history->nextSerial();
        if (!isNote(flags) || index < 0 || float(index) * grid >= 16.0f)
            break;
        PianoRollNote n = p.notes[flags];
        n.start = float(index) * grid;
        n.pitch = std::clamp(value, 0, 127);
        const int at = pianoroll::insertNote(p, n, grid);
        changed = at >= 0;
        m_selected = at;
        m_lastInserted = at;
        break;
    }
    case Delete:
        m_history->nextSerial();
        m_selected = -1;
        contentEvent();
        changed = pianoroll::deleteNote(p, index);
        break;
    case Resize:
        oncePerGesture();
        m_selected = index;
        contentEvent();
        changed = resizeNote(p, index, float(value) * grid, grid);
        break;
    case Move:
        oncePerGesture();
        if (value >= 0 && float(value) * grid < 16.0f) {
            // The note may get another place in the list, so the selection follows the index
            // returned. A target outside the 16 beats leaves the last step of the drag as it is.
            const int at = pianoroll::moveNote(p, index, float(value) * grid, std::clamp(flags, 0, 127), grid);
            changed = at >= 0;
            m_selected = at;
            contentEvent();
        }
        break;
    case Mute:
        m_history->nextSerial();
        m_selected = index;
        contentEvent();
        p.notes[index].flags ^= PianoRollNote::Muted;
        changed = true;
        break;
    case PageValue:
        m_history->nextSerial();
        m_selected = index;
        contentEvent();
        changed = setPageValue(p, index, page, value);
        break;
    case DrawValues: {
        oncePerGesture();
        const bool all = flags & AllNotes;
        if (!all) {
            m_selected = index;
            contentEvent();
        }
        // Relative moves a hundredth up if the value grew since the last call and down otherwise.
        // Without it the named note sets the distance: from 0.5 to a value of 80 is 0.3, and with
        // AllNotes each note shifts by that amount, which keeps their differences. With no such
        // note, only a reset goes on.
        float delta = 0.0f;
        if (flags & Relative)
            delta = value > m_lastDrawnValue ? 0.01f : -0.01f;
        else if (index >= 0 && index < p.count)
            delta = float(value) * 0.01f - pianoroll::pageValue(p.notes[index], page);
        else if (!(flags & ResetValue))
            break;
        m_lastDrawnValue = value;
        const int from = all ? 0 : index;
        const int to = all ? p.count : std::min(index + 1, p.count);
        for (int i = std::max(from, 0); i < to; ++i) {
            if (flags & ResetValue)
                pianoroll::resetPageValue(p.notes[i], page, defaultVelocity());
            else
                pianoroll::shiftPageValue(p, i, page, delta, float(value) * 0.01f);
            changed = true;
        }
        break;
    }
    case GestureEnd:
        // A new serial closes the gesture, so the next edit does not join it.
        m_history->nextSerial();
        m_gesture = false;
        m_dragApplied = false;
        m_dragPhrase = -1;
        return true;
    case GestureStart:
        takeDrag();
        m_selected = isNote(index) ? index : -1;
        contentEvent();
        return true;
    case TakeDrag:
        takeDrag();
        return true;
    case DragAppliedOff:
        m_dragApplied = false;
        return true;
    case Randomise: {
        m_history->nextSerial();
        // Every randomisation of a run starts from the phrase before the first.
        if (!m_randomising) {
            // The phrase before the run is both the base and the first entry of the ring, so
            // stepping back can reach the state before any randomisation.
            m_randomRing->reset(&p);
            m_randomRing->push(&p);
            m_randomising = true;
        }
        m_randomRing->copyBase(&p);
        const auto on = [&](int parameter) { return getParameter(parameter) > 0.5f; };
        // New notes are made first, so the value changes below apply to the notes that remain.
        if (on(VeldoPhrase)) {
            pianoroll::regeneratePhrase(p, sequencerRandomDepthStep(getParameter(VeldoDepth)), defaultVelocity(), grid);
        }
        pianoroll::randomiseValues(p, {on(VeldoLevel), on(VeldoCutoff), on(VeldoDecay), on(VeldoPan), on(VeldoGlide)},
                                   getParameter(VeldoDepth));
        changed = true;
        break;
    }
    case RandomUndo:
    case RandomRedo:
        undoable = false;
        changed = command[0] == RandomUndo ? m_randomRing->back(&p) : m_randomRing->forward(&p);
        break;
    case ApplyDrag:
        // The buffer belongs to another phrase or to no gesture; putting it in would overwrite the
        // wrong phrase.
        if (m_dragPhrase != phrase)
            return true;
        p = m_dragBuffer;
        m_dragApplied = true;
        changed = true;
        undoable = false;
        break;
    case ToggleGlide:
        m_history->nextSerial();
        // Works on the selected note, not on `index`, and the selection may be out of date, so it
        // is checked here.
        if (isNote(m_selected)) {
            p.notes[m_selected].flags ^= PianoRollNote::Glide;
            changed = true;
        }
        contentEvent();
        break;
    case Audition:
        // Keys the output cannot play are not auditioned. A key that has
        // not sounded yet is replaced, and its release with it.
        if (index < 0 || index + PitchToKey > 127)
            return false;
        changeAudition([&](uint32_t word) { return (word & ReleaseBefore) | uint32_t(index + PitchToKey + 1); });
        return true;
    case AuditionRelease:
        changeAudition([](uint32_t word) {
            // If the key still waits in the word it has not sounded yet and is released after it
            // does. Otherwise the release is for a key the audio thread has already taken.
            return word | ((word & AuditionKeyMask) ? uint32_t(ReleaseAfter) : uint32_t(ReleaseBefore));
        });
        return true;
    case Operation:
        m_history->nextSerial();
        changed = true;
        switch (index) {
        case Revert: p = m_backup[phrase]; break;
        case CopyBars: m_clipboard = pianoroll::copyBars(p, barOffset); break;
        case PasteBars: pianoroll::pasteBars(p, m_clipboard, barOffset, grid); break;
        case OctaveUp: transpose(p, 12); break;
        case OctaveDown: transpose(p, -12); break;
        case ApplyTransposition: {
            Shown v;
            m_shown.read(v);
            // The same mapping as outputKey(), written into the stored pitches. The request at the
            // end then clears the transposition, which would otherwise be added a second time.
            const phrase::ScaleChoice scale = phrase::scaleOfStep(rollStepOf(getParameter(Scale), 25));
            for (int i = 0; i < p.count; ++i) {
                const int key = phrase::scaleKey(p.notes[i].pitch + PitchToKey, v.transposition, scale);
                p.notes[i].pitch = std::clamp(key - PitchToKey, 0, 127);
            }
            break;
        }
        // The argument is the third above the root in semitones: 3 for minor, 4 for major.
        case MinorTriad: snapToTriad(p, 3); break;
        case MajorTriad: snapToTriad(p, 4); break;
        case OneStep:
            for (int i = 0; i < p.count; ++i)
                p.notes[i].length = grid;
            break;
        case Invert: invertPage(p, page); break;
        default: changed = false; break;
        }
        break;
    case Copy:
        m_clipboard = p;
        return true;
    case Clear:
        p = PianoRollPhrase{};
        p.end = 4.0f;
        changed = true;
        undoable = false;
        break;
    case Paste:
        // An empty clipboard never wipes a phrase.
        undoable = false;
        changed = m_clipboard.count > 0;
        if (changed)
            p = m_clipboard;
        break;
    default:
        return false;
    }
    if (!changed)
        return true;
    const auto publish = [&] {
        m_bank.publish(phrase, p);
        m_viewDirty.store(true, std::memory_order_relaxed);
    };
    // The history gets a function that reads the bank and one that publishes, not the phrase
    // itself. What it reads thus depends on whether it has published yet.
    if (undoable)
        m_history->record(phrase, [&](void* out) { std::memcpy(out, &m_bank.latest(phrase), sizeof p); }, publish);
    else
        publish();
    // Added only after publishing, so the ring holds versions that have been in the phrase.
    if (command[0] == Randomise)
        m_randomRing->push(&p);
    // Published first: the player drops the transposition together with
    // the phrase that now holds it.
    if (command[0] == Operation && index == ApplyTransposition)
        request(ClearTranspositionRequest);
    return true;
}

float MonoPianoRoll::defaultVelocity() const
{
    // Unanswered: full. A drawn note always sounds.
    int32_t velocity = 127;
    k7DefaultVelocity(patch() ? patch()->instance() : nullptr, velocity);
    return float(std::clamp(velocity, 1, 127)) / 127.0f;
}

// ---------------------------------------------------------------------------
// MIDI import (control thread)

bool MonoPianoRoll::importMidi(MidiTrackReader& file, bool toAll)
{
    if (file.trackCount() == 0)
        return false;
    // Merging first puts the notes of all tracks where events(0) finds them.
    file.mergeTracks();
    const float bar = file.quarterNotesPerBar() > 0.0f ? file.quarterNotesPerBar() : 4.0f;
    PianoRollPhrase p;
    // The waiting records of an earlier ExportRecordsData block go in with the events; without one
    // the count is 0.
    importMidiEvents(file.events(0), file.eventCount(0), bar, m_importRecords.data(), int(m_importRecords.size()), p);
    // The records serve one import.
    m_importRecords.clear();
    const int edit = shownPhrase();
    for (int n = 0; n < Phrases; ++n) {
        if (n == edit || toAll) {
            // Published directly, past m_history, so an import adds no undo step. Revert leads
            // back to the import, as the backup is replaced too.
            m_bank.publish(n, p);
            m_backup[n] = p;
        }
    }
    m_viewDirty.store(true, std::memory_order_relaxed);
    return true;
}

// ---------------------------------------------------------------------------
// Undo (control thread)

int MonoPianoRoll::shownPhrase()
{
    // Read from the parameter, because m_editPhrase belongs to the audio thread.
    return rollStepOf(getParameter(ViewPhrase), Phrases);
}

bool MonoPianoRoll::canUndoEdit()
{
    return m_history->canUndo(shownPhrase());
}

bool MonoPianoRoll::canRedoEdit()
{
    return m_history->canRedo(shownPhrase());
}

void MonoPianoRoll::undoEdit()
{
    stepEditHistory(true);
}

void MonoPianoRoll::redoEdit()
{
    stepEditHistory(false);
}

void MonoPianoRoll::stepEditHistory(bool back)
{
    // After an undo or redo, the next Randomise must take the restored phrase as its base.
    m_randomising = false;
    const int phrase = shownPhrase();
    PianoRollPhrase p;
    // With nothing to step to, neither the phrase nor the view is touched.
    if (back ? m_history->undo(phrase, &p) : m_history->redo(phrase, &p)) {
        m_bank.publish(phrase, p);
        m_viewDirty.store(true, std::memory_order_relaxed);
    }
}

void MonoPianoRoll::setUndoClock(double (*clock)())
{
    m_history->setClock(clock);
}
