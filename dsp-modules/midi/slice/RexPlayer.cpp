/*
 * Turns a sliced loop into timed note events and answers the editor's data calls. The control side
 * edits a copy of a variation's newest block and publishes it whole; takePatterns adopts it on the
 * audio side and requeues when the playing variation changed. A key at or above the split leads to
 * relocate, which fits the position into the loop and picks the next slice; scheduleNext queues
 * it, and emitDueEvent sends it and queues its successor. These steps share m_x, the position in
 * beats. For a slice to be queued, setRunning(true) must come before relocate.
 */
#include "slice/RexPlayer.h"

#include "K7Base/k7Debug.h"
#include "K7ContentManager/ContentManager.h"
#include "K7ContentManager/SampleREX.h"
#include "K7Midi/ParameterTable.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

using slice::RexSliceRecord;
using slice::RexVariationBlock;

namespace {

using RP = RexPlayer;

// A slice this close past the loop end belongs to the next round.
constexpr double kRexEndMargin = 0.05;
// Slack in beats for relocate: a slice up to this far behind the position still counts as the next
// one, so rounding cannot skip a slice that starts exactly there.
constexpr double kRexTolerance = 0.001;

const qvParameterTypeString kRexSpeedType("Half|Normal|Double");
// Indexed by the step of the Speed parameter, so the order must match the names in kRexSpeedType.
// The other number tables here pair with their type strings in the same way.
constexpr double kRexSpeeds[3] = {0.5, 1.0, 2.0};
const qvParameterTypeString kRexSplitType("Loop Only|Loop from C0|Loop from C1|Loop from C2|Loop from C3|Loop from "
                                          "C4|Loop from C5|Slices Only");
// Lowest key that starts the loop, per split mode. With 0 no key is left for single slices; 128
// lies above the plain key range 0..127, so unshifted keys sound slices only.
constexpr int kRexSplits[8] = {0, 24, 36, 48, 60, 72, 84, 128};
const qvParameterTypeString kRexSwingType("1/32|1/16|1/8|1/4");
constexpr double kRexSwingGrids[4] = {0.125, 0.25, 0.5, 1.0};
const qvParameterTypeString kRexVariationType("Variation 1|Variation 2|Variation 3|Variation 4");
const qvParameterTypeString kRexGridType("1/32|1/32T|1/16|1/16T");
constexpr double kRexGrids[4] = {0.125, 0.1666667, 0.25, 0.3333333};
const qvParameterTypeString kRexSyncType("Off|On");
const qvParameterTypeString kRexLengthType("Original|1 Bar|2 Bar|3 Bar|4 Bar");

// Built once, on first use, and constant afterwards, so both threads can look up steps in it.
const ParameterTable<RP::ParameterCount>& rexTable()
{
    static const ParameterTable<RP::ParameterCount> table([](ParameterTable<RP::ParameterCount>& t) {
        using PD = ParameterDescriptor;
        t.place({
            {RP::Latch, "Latch", PD::Ordinary, 0.0f, "Latch On/Off", &k7types::onOff, nullptr, 0},
            {RP::Speed, "Speed", PD::Ordinary, 0.5f, "Speed", &kRexSpeedType, nullptr, 0},
            {RP::SplitMode, "SplitMode", PD::Ordinary, 0.3f, "Split Mode", &kRexSplitType, nullptr, 0},
            {RP::Keytrack, "Keytrack", PD::Ordinary, 1.0f, "Keytracking", &k7types::percent, nullptr, 0},
            {RP::Retrigger, "Retrigger", PD::Ordinary, 0.0f, "Retrigger", &k7types::onOff, nullptr, 0},
            {RP::SwingDepth, "SwingDepth", PD::Ordinary, 0.0f, "Swing", &k7types::percent, nullptr, 0},
            {RP::SwingMode, "SwingMode", PD::Ordinary, 0.33f, "Swing Mode", &kRexSwingType, nullptr, 0},
            {RP::CurVariation, "CurVariation", PD::Ordinary, 0.0f, "Current Variation", &kRexVariationType, nullptr,
             0},
            {RP::HQDepth, "HQDepth", PD::Ordinary, 0.0f, "Quantize Depth", &k7types::percent, nullptr, 0},
            {RP::HQGrid, "HQGrid", PD::Ordinary, 0.0f, "Quantize Grid", &kRexGridType, nullptr, 0},
            {RP::HostSync, "HostSync", PD::Ordinary, 0.0f, "Host Sync", &kRexSyncType, nullptr, 0},
            {RP::Length, "Length", PD::Ordinary, 0.4f, "Loop Length", &kRexLengthType, nullptr, 0},
            {RP::ImportRexFile, "IMPORT_REXFILE", PD::Text, 0.0f, nullptr, nullptr, nullptr, 0},
        });
        // Variation v takes two rows: v = 0 fills row 12 with VARIATION1 and row 16 with
        // VARIATIONNAME1. The data ids in handleData and getData are these same row numbers.
        for (int v = 0; v < RP::Variations; ++v) {
            const std::string n = std::to_string(v + 1);
            t.add(RP::FirstVariationRow + v, "VARIATION" + n, "Variation " + n, PD::Ordinary);
            t.add(RP::FirstVariationName + v, "VARIATIONNAME" + n, "", PD::Text);
        }
    });
    return table;
}

// The loop length a variation plays: its own, shortened (never lengthened)
// to the chosen number of bars.
double playedLoopLength(const RexVariationBlock& b, int bars, double bar)
{
    // Bars 0 means the original length. With a loop of 8 beats and a bar of 4, one bar gives 4,
    // while three bars would be 12 and leave it at 8.
    double length = b.loopLength;
    if (bars >= 1 && bars * bar < length)
        length = bars * bar;
    return length;
}

// Counts the slices that fit in the length, stopping at the first that does not, so the starts
// must be ascending. For a length of 4 a slice at 3.9 stays, and one at 3.96 ends the count
// because 3.96 + 0.05 exceeds 4.
int activeSlices(const RexVariationBlock& b, double length)
{
    for (int i = 0; i < b.count; ++i)
        if (b.slices[i].start + kRexEndMargin > length)
            return i;
    return b.count;
}

// The audition and the slice keys go out as plain notes.
K7NoteEvent sliceNote(int key, int velocity, bool voiceFlag)
{
    K7NoteEvent e;
    e.note.key = uint8_t(key);
    e.note.velocity = uint8_t(velocity);
    e.note.oneShot = voiceFlag ? 1 : 0;
    return e;
}

} // namespace

RexPlayer::RexPlayer(qel::INode* parent, qvStreamInfo* info) : K7MidiSequencer(parent, info)
{
    // The variations start empty with a 4-beat loop while the backups hold a sixteenth grid, so a
    // restore before anything was loaded publishes that grid instead of an empty block.
    for (int v = 0; v < Variations; ++v) {
        m_bank.publish(v, RexVariationBlock{0, 4.0f, {}});
        m_backup[v] = slice::sixteenthGrid();
    }
    // Takes the blocks just published, so that the audio side has them before its first block.
    m_bank.adopt();
    m_clipboard.count = 0;
    m_active = 16;
    // Must run before buildTable, which reads its settings through getParameter. Of the 21 rows
    // the first 12, Latch to Length, are passed as automatable.
    initParameters(rexTable().rows(), AutomatableCount, ParameterCount);
    buildTable();
}

RexPlayer::~RexPlayer()
{
    k7UnloadRexLibrary();
}

// ---------------------------------------------------------------------------
// Settings (audio thread, or prepare): a change acts from the next block.

void RexPlayer::applyParameter(int index, float value)
{
    // A case that ends in break changes which slice comes next or when it is due, so a running
    // loop is requeued below. A case that returns leaves the queued slice alone, and the new value
    // counts from the next use.
    const int step = rexTable().stepOf(index, value);
    switch (index) {
    case Latch:
        // Switching latch off with no key held has to stop the loop here, since no further
        // note-off would arrive to do it.
        m_latch = value > 0.5f;
        if (!m_latch && running() && m_held.count == 0)
            stopPlaying();
        return;
    case Speed:
        setSpeed(kRexSpeeds[std::clamp(step, 0, 2)]);
        break;
    case SplitMode:
        m_split = kRexSplits[std::clamp(step, 0, 7)];
        return;
    case Keytrack:
        m_keytrack = value;
        return;
    case Retrigger:
        m_retrigger = value > 0.5f;
        return;
    // Swing is read when a slice is scheduled, so the slice already queued keeps its old timing
    // and the following one gets the new depth.
    case SwingDepth:
        m_swingDepth = value;
        return;
    case SwingMode:
        m_swingGrid = kRexSwingGrids[std::clamp(step, 0, 3)];
        return;
    case CurVariation:
        // The new variation has its own length and slice count, so both are refreshed before
        // relocate uses them.
        m_current = std::clamp(step, 0, Variations - 1);
        applyLoopLength();
        break;
    case HQDepth:
        m_quantiseDepth = value;
        break;
    case HQGrid:
        m_quantiseGrid = kRexGrids[std::clamp(step, 0, 3)];
        break;
    case HostSync:
        m_hostSync = step == 1;
        return;
    case Length:
        m_lengthBars = std::clamp(step, 0, 4);
        applyLoopLength();
        break;
    default:
        return;
    }
    if (running())
        relocate(m_x);
}

void RexPlayer::applyLoopLength()
{
    // Keeps m_loopLength and m_active in step with the playing block, the bar setting and the
    // host's bar. It has to run whenever one of those three changes, because relocate and
    // emitDueEvent trust the two stored values.
    const RexVariationBlock& b = m_bank.playing(m_current);
    m_loopLength = playedLoopLength(b, m_lengthBars, rates().bar);
    m_active = activeSlices(b, m_loopLength);
}

// ---------------------------------------------------------------------------
// Control thread: data

int RexPlayer::currentVariation() const
{
    // Works from the parameter and not from m_current, which belongs to the audio thread.
    return std::clamp(rexTable().stepOf(CurVariation, getParameter(CurVariation)), 0, Variations - 1);
}

int RexPlayer::activeOf(const RexVariationBlock& b) const
{
    // Repeats the sum of applyLoopLength from parameters and stream info, so the control thread
    // need not touch m_active. Without stream info a bar of 4 beats is assumed.
    const qvStreamInfo* info = streamInfo();
    const double bar = foldBarBeats(info ? info->getBeatsPerBar() : 4.0);
    const int bars = std::clamp(rexTable().stepOf(Length, getParameter(Length)), 0, 4);
    return activeSlices(b, playedLoopLength(b, bars, bar));
}

void RexPlayer::publish(int n, const RexVariationBlock& b)
{
    // The table is rebuilt for the variation selected at the time, even if another one was
    // published.
    m_bank.publish(n, b);
    buildTable();
}

bool RexPlayer::handleData(int id, const void* data, int length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A loaded block also becomes the backup, so a later restore returns to the loaded state. A
    // block that fails to unpack changes neither.
    if (id >= FirstVariationRow && id < FirstVariationRow + Variations) {
        RexVariationBlock b;
        if (!slice::unpackRexBlock(data, length, b))
            return false;
        m_backup[id - FirstVariationRow] = b;
        publish(id - FirstVariationRow, b);
        return true;
    }
    if (id >= FirstVariationName && id < FirstVariationName + Variations) {
        m_names.set(id - FirstVariationName, bytes, length);
        return true;
    }
    const int v = currentVariation();
    switch (id) {
    case ImportRexFile:
        if (!bytes || length <= 0)
            return true;
        {
            char path[4096];
            // The data may come without a terminating zero, so the scan is bounded by its length.
            // A path of 4096 characters or more is refused, which leaves room for the terminator
            // added below.
            const std::size_t n = strnlen(reinterpret_cast<const char*>(bytes), std::size_t(length));
            if (n >= sizeof path)
                return false;
            std::memcpy(path, bytes, n);
            path[n] = '\0';
            return importRex(path);
        }
    case ShuffleData: {
        // Shuffles a copy and hands the backup in as the reference, limited to the slices that fit
        // the chosen length. The backup itself is left for RestoreData.
        RexVariationBlock b = m_bank.latest(v);
        m_shuffle.run(b, m_backup[v], activeOf(b));
        publish(v, b);
        return true;
    }
    case RestoreData:
        publish(v, m_backup[v]);
        return true;
    case CopyData:
        m_clipboard = m_bank.latest(v);
        return true;
    // An empty clipboard, as at the start, must not wipe the variation. Pasting leaves the backup
    // as it was, so a restore also undoes a paste.
    case PasteData:
        if (m_clipboard.count > 0)
            publish(v, m_clipboard);
        return true;
    case SliceCommandData: {
        if (!bytes || length < 16)
            return false;
        // Slice index, operation and argument, in that order; the fourth word is not used. They
        // are copied out because the incoming bytes need not be aligned for int32_t.
        int32_t words[4];
        std::memcpy(words, bytes, sizeof words);
        RexVariationBlock b = m_bank.latest(v);
        // A slice index outside the block counts as handled and changes nothing, so the base class
        // does not see the command.
        if (words[0] < 0 || words[0] >= b.count)
            return true;
        RexSliceRecord& s = b.slices[words[0]];
        switch (SliceOperation(words[1])) {
        case SliceOperation::SetKey:
            // Keys stay on the keyboard: slices 0..103.
            if (words[2] >= 0 && words[2] <= 127 - FirstSliceKey) {
                // The argument is a slice number, not a key: 5 is stored as key 29.
                s.key = uint8_t(words[2] + FirstSliceKey);
                publish(v, b);
            }
            break;
        case SliceOperation::ToggleMute:
            s.flags ^= RexSliceRecord::Muted;
            publish(v, b);
            break;
        case SliceOperation::Audition:
            // The key is stored before the request is raised, because handleRequests reads it when
            // it sends the note on the audio side.
            m_auditionKey.store(s.key, std::memory_order_relaxed);
            request(AuditionRequest);
            break;
        }
        return true;
    }
    default:
        break;
    }
    if (isDataCode(id, "K7zz")) {
        // Playback state belongs to the audio thread, so the reset is only requested here and
        // carried out in handleRequests.
        request(PatchResetRequest);
        return true;
    }
    return K7MidiSequencer::handleData(id, data, length);
}

// Loads the file through the patch's content manager, copies the slice starts into one block and
// gives that block to all four variations and their backups. On failure the existing variations
// stay untouched.
bool RexPlayer::importRex(const char* path)
{
    content* manager = patch() ? patch()->contentManager() : nullptr;
    if (!manager) {
        k7DebugPrint(K7DebugContentLoading, "RexPlayer: no content manager to import \"%s\"", path);
        return false;
    }
    K7ContentItem* item = manager->load(path, true, false);
    bool imported = false;
    // The cast also yields null when nothing was loaded or the item is of another type, so both
    // cases end as a failed import.
    if (const auto* rex = dynamic_cast<const SampleREX*>(item)) {
        const int n = rex->sliceCount;
        if (n > 0 && n <= RexVariationBlock::MaxSlices && rex->slices) {
            RexVariationBlock b;
            b.count = n;
            for (int i = 0; i < n; ++i) {
                RexSliceRecord r;
                // Slices get ascending keys from 24 on. The block holds at most 92 slices, so the
                // highest key is 115 and stays within the MIDI range.
                r.key = uint8_t(i + FirstSliceKey);
                r.sliceIndex = i;
                r.start = rex->slices[i].beat;
                b.slices[i] = r;
            }
            // Reads the entry after the last slice, so the slice array must hold n + 1 entries;
            // its beat sets the loop length.
            b.loopLength = float(slice::importedRexLoopLength(rex->slices[n].beat));
            for (int k = 0; k < Variations; ++k) {
                m_backup[k] = b;
                m_bank.publish(k, b);
            }
            buildTable();
            imported = true;
        }
    }
    if (!imported)
        k7DebugPrint(K7DebugContentLoading, "RexPlayer: \"%s\" gave no REX loop of 1 to %d slices", path,
                     RexVariationBlock::MaxSlices);
    // Only the slice timing is kept.
    k7UnloadRexLibrary();
    // The item is needed until the slices have been copied, and it is released whether or not the
    // import worked.
    if (item)
        item->release();
    return imported;
}

// Works out, for the editor, where the active slices start and how long they sound under the
// current quantise and swing settings. It uses parameters and the newest published block, never
// the audio thread's members.
void RexPlayer::buildTable()
{
    const RexVariationBlock& b = m_bank.latest(currentVariation());
    const float quantise = getParameter(HQDepth);
    const double grid = kRexGrids[std::clamp(rexTable().stepOf(HQGrid, getParameter(HQGrid)), 0, 3)];
    const float swing = getParameter(SwingDepth);
    const double swingGrid = kRexSwingGrids[std::clamp(rexTable().stepOf(SwingMode, getParameter(SwingMode)), 0, 3)];
    const qvStreamInfo* info = streamInfo();
    const double bar = foldBarBeats(info ? info->getBeatsPerBar() : 4.0);
    const double length = playedLoopLength(b, std::clamp(rexTable().stepOf(Length, getParameter(Length)), 0, 4), bar);
    const int active = activeSlices(b, length);
    const auto quantised = [&](double t) { return t + offsetToGrid(float(t), float(grid)) * quantise; };
    const auto swung = [&](double t) { return t + triangleOfPhase(float(t), float(swingGrid)) * swing; };
    SliceTable t;
    t.count = active;
    t.loopLength = float(length);
    for (int i = 0; i < active; ++i) {
        const RexSliceRecord& s = b.slices[i];
        // Stored as a slice number, not a key: key 29 becomes 5.
        t.slice[i] = s.key - FirstSliceKey;
        t.audible[i] = s.muted() ? 0 : 1;
        t.start[i] = float(swung(quantised(s.start)));
        // An audible slice rings through the muted ones after it, as emitDueEvent plays it. With
        // slices at 0, 1 and 2 and the middle one muted, slice 0 lasts 2 beats, while the muted
        // slice itself is shown 1 beat long.
        int k = i + 1;
        if (!s.muted())
            while (k < active && b.slices[k].muted())
                ++k;
        const double end = swung(k < active ? quantised(b.slices[k].start) : double(b.loopLength));
        t.length[i] = float(end - t.start[i]);
    }
    m_table = t;
}

const void* RexPlayer::getData(int id, int& length)
{
    // Cleared first, so that an id nobody answers leaves a length of 0.
    length = 0;
    if (id >= FirstVariationRow && id < FirstVariationRow + Variations) {
        // Copied into a member buffer so the returned pointer outlives the call. The next export
        // of a variation overwrites it.
        const RexVariationBlock& b = m_bank.latest(id - FirstVariationRow);
        length = slice::packedRexSize(b);
        std::memcpy(m_export, &b, std::size_t(length));
        return m_export;
    }
    if (id >= FirstVariationName && id < FirstVariationName + Variations)
        return m_names.get(id - FirstVariationName, length);
    switch (id) {
    case SliceTableData:
        // Rebuilt on each request, because a parameter change alone, such as a new swing depth,
        // does not rebuild it.
        buildTable();
        length = int(sizeof m_table);
        return &m_table;
    case PositionData:
        // The position goes out 8 beats higher than it is, and -1 means stopped. The true position
        // can be below zero while the loop waits for its first slice, so the reader has to
        // subtract the 8.
        m_answerFloat = m_shownPlaying.load(std::memory_order_relaxed)
                            ? float(m_shownX.load(std::memory_order_relaxed) + 8.0)
                            : -1.0f;
        length = 4;
        return &m_answerFloat;
    case SoundingSliceData:
        m_answerInt = m_shownSounding.load(std::memory_order_relaxed);
        length = 4;
        return &m_answerInt;
    default:
        break;
    }
    if (isDataCode(id, "trig")) {
        // Answers the split key itself, for instance 36, and not the index of the split mode.
        m_answerInt = kRexSplits[std::clamp(rexTable().stepOf(SplitMode, getParameter(SplitMode)), 0, 7)];
        length = 4;
        return &m_answerInt;
    }
    return K7MidiSequencer::getData(id, length);
}

// ---------------------------------------------------------------------------
// Audio thread

void RexPlayer::takePatterns()
{
    // The adopted set is a bit mask with one bit per variation. New data for a variation that is
    // not playing is taken in without disturbing the queue.
    if (m_bank.adopt() & (1u << m_current)) {
        applyLoopLength();
        if (running())
            relocate(m_x);
    }
}

void RexPlayer::handleRequests(uint32_t requests)
{
    takePatterns();
    if (requests & PatchResetRequest)
        stopUnlessHeld(m_held.count, m_stopOnRelease);
    if (requests & AuditionRequest) {
        // The audition goes out at velocity 100 with oneShot set, unlike a slice key, since no key
        // release will follow it.
        const K7NoteEvent e = sliceNote(m_auditionKey.load(std::memory_order_relaxed), 100, true);
        send(reinterpret_cast<const uint8_t*>(&e.note));
    }
    publishShown();
}

void RexPlayer::scheduleBlock(const K7MidiBlock&)
{
    takePatterns();
}

void RexPlayer::streamChanged()
{
    applyLoopLength();
}

void RexPlayer::followHost(const HostMove& move)
{
    // After a jump a synced loop realigns with the host's bar, and a free one requeues from where
    // it stands. A tempo change needs requeueing too, because the queued slice's delay was
    // computed in samples at the old tempo.
    if (move.jumped)
        relocate(hostRunning() && m_hostSync ? startPosition() : m_x);
    else if (move.tempoChanged)
        relocate(m_x);
}

double RexPlayer::startPosition() const
{
    const qvStreamInfo* info = streamInfo();
    if (!(hostRunning() && m_hostSync) || !info)
        return 0.0;
    // Takes the place within the host's bar: at beat 7.5 with a 4-beat bar x is 3.5, and a 3-beat
    // loop starts at 0.5. One loop length is taken off at most; relocate wraps what remains.
    double x = std::fmod(info->getPosition(), rates().bar);
    if (x > m_loopLength)
        x -= m_loopLength;
    return x;
}

bool RexPlayer::handleMidi(const uint8_t* event)
{
    // The slice count of the playing block decides which keys sound, so new variations are taken
    // before the event is read.
    takePatterns();
    const uint8_t status = event[0];
    const uint8_t kind = status & 0xF0;
    const bool engineNote = status == uint8_t(K7MidiKind::Note);
    const bool noteOn = (kind == 0x90 || engineNote) && event[2] > 0;
    const bool noteOff = kind == 0x80 || ((kind == 0x90 || engineNote) && event[2] == 0);
    const RexVariationBlock& b = m_bank.playing(m_current);
    if (noteOn) {
        int offset = 0;
        if (engineNote) {
            int32_t word = 0;
            // An engine note carries a key offset in the low byte of the word at byte 4. A plain
            // MIDI note has none and is not shifted.
            std::memcpy(&word, event + 4, 4);
            offset = word & 0xFF;
        }
        const int key = event[1] & 0x7F;
        const int shifted = (key + offset) & 0xFF;
        // Remembered per unshifted key, so the note-off finds the same shifted key even though it
        // brings no offset of its own.
        m_keyOffset[key] = uint8_t(offset);
        if (shifted >= m_split) {
            // Key, velocity and pitch are taken even when the loop already runs and is not
            // retriggered, so the next slice scheduled uses them. The slice already queued keeps
            // its old values.
            m_held.add(shifted);
            m_velocity = event[2];
            // The key 24 above the split plays untransposed: with a split of 36 that is key 60,
            // and key 62 gives +2.
            m_pitch = float(shifted - m_split - 24);
            if ((running() && !m_retrigger) || b.count == 0)
                return true;
            // Has to come before relocate, since scheduleNext queues nothing while the loop is
            // stopped.
            setRunning(true);
            m_next = 0;
            relocate(startPosition());
        } else if (shifted >= FirstSliceKey && shifted < FirstSliceKey + b.count) {
            const K7NoteEvent e = sliceNote(shifted, event[2], false);
            send(reinterpret_cast<const uint8_t*>(&e.note));
        }
        publishShown();
        return true;
    }
    if (noteOff) {
        const int key = event[1] & 0x7F;
        const int shifted = (key + m_keyOffset[key]) & 0xFF;
        if (shifted >= m_split) {
            // The loop stops when the last held key goes, unless latch keeps it running. Releasing
            // one of several held keys leaves it playing.
            m_held.remove(shifted);
            if (m_held.count == 0 && (!m_latch || m_stopOnRelease))
                stopPlaying();
        } else if (shifted >= FirstSliceKey && shifted < FirstSliceKey + b.count) {
            const K7EngineEvent off(0x80, uint8_t(shifted), 0);
            send(off.bytes);
        }
        return true;
    }
    // Kept so that stopPlaying can send the last pitch state again after silencing the notes.
    if (status == uint8_t(K7MidiKind::Pitch))
        std::memcpy(m_pitchBytes, event, sizeof m_pitchBytes);
    return send(event);
}

void RexPlayer::stopPlaying()
{
    // Marked as stopped before anything is sent. The stored pitch event then follows silence(),
    // and m_lastKey is cleared so that a later start sends no note-off for a key already silenced.
    setRunning(false);
    silence();
    K7PitchEvent pitch;
    pitch.rangeUp = m_pitchBytes[1];
    pitch.rangeDown = m_pitchBytes[2];
    std::memcpy(&pitch.bend, m_pitchBytes + 4, 4);
    std::memcpy(&pitch.value, m_pitchBytes + 8, 4);
    // Events go out as records of 32 bytes at least.
    uint8_t record[32] = {};
    std::memcpy(record, &pitch, sizeof pitch);
    send(record);
    m_lastKey = NoKey;
    m_lastScheduled = -1;
    publishShown();
}

void RexPlayer::relocate(double x)
{
    const RexVariationBlock& b = m_bank.playing(m_current);
    // The wrap below divides by the length, so an empty block or a loop that is too short stops
    // playback instead.
    if (b.count == 0 || m_loopLength < slice::kShortestRexLoop) {
        stopPlaying();
        return;
    }
    // Drops the slice that is waiting, so that no second one is queued beside it when scheduleNext
    // runs.
    queueControl(K7QueueCommand::Clear);
    const double length = m_loopLength;
    // Wrapped arithmetically: a far position takes one step, not a loop.
    m_x = x;
    // With a length of 4, a position of 9 takes off two loops and becomes 1, and -1 becomes 3.
    // Exactly 4 is left as it is; if no slice starts there, the step below turns it into 0.
    if (m_x < 0.0)
        m_x += std::ceil(-m_x / length) * length;
    if (m_x > length)
        m_x -= std::ceil((m_x - length) / length) * length;
    m_next = -1;
    for (int i = 0; i < m_active; ++i) {
        // The search compares quantised starts, which is why a change of quantise depth or grid
        // has to relocate.
        const double t = b.slices[i].start + offsetToGrid(b.slices[i].start, float(m_quantiseGrid)) * m_quantiseDepth;
        if (t > m_x - kRexTolerance) {
            m_next = i;
            break;
        }
    }
    if (m_next < 0) {
        // No slice is left in this round, so slice 0 of the next one is due. Moving the position
        // back a loop puts that slice ahead of it: 3.9 in a loop of 4 becomes -0.1, and a slice at
        // 0 is 0.1 beats away.
        m_next = 0;
        m_x -= length;
    }
    m_lastScheduled = -1;
    scheduleNext();
}

void RexPlayer::scheduleNext()
{
    if (!running())
        return;
    const RexVariationBlock& b = m_bank.playing(m_current);
    if (b.count == 0) {
        stopPlaying();
        return;
    }
    const int i = std::clamp(m_next, 0, b.count - 1);
    // Tells emitDueEvent which slice the queued event stands for, so it can look up the mute flag.
    m_inFlight = i;
    m_lastScheduled = i;
    const RexSliceRecord& s = b.slices[i];
    double t = s.start;
    t += triangleOfPhase(float(t), float(m_swingGrid)) * m_swingDepth;
    t += offsetToGrid(float(t), float(m_quantiseGrid)) * m_quantiseDepth;
    // Samples from the current position to the slice. The small addition keeps rounding from
    // costing a sample: 5999.9995 still gives 6000.
    const int due = int(std::floor((t - m_x) * rates().samplesPerBeat + 1e-3));
    if (s.kind == RexSliceRecord::Note) {
        K7NoteEvent e;
        // The slice record is laid out like the head of a note event and is copied over it whole.
        // The fields set below then replace what must come from the starting key and not from the
        // slice.
        std::memcpy(static_cast<void*>(&e.note), &s, sizeof e.note);
        e.note.velocity = uint8_t(m_velocity);
        // Keytrack scales the transposition: at 1 the loop follows the key fully, at 0 it plays at
        // its original pitch from any key.
        e.note.pitchOffset = m_pitch * m_keytrack;
        e.note.gain = 1.0f;
        e.note.oneShot = 0;
        e.note.moduleWord1 = 0;
        e.note.moduleWord2 = 0;
        e.note.alternation = 0;
        e.due = due;
        enqueue(e);
    } else if (s.kind == RexSliceRecord::Rest) {
        // A rest makes no sound but still has to be queued, because emitting an event is what
        // schedules the next slice.
        K7RawMidiEvent rest;
        std::memcpy(&rest.status, &s, 4);
        rest.due = due;
        enqueue(rest);
    }
    // Any other kind waits for the next relocation.
}

void RexPlayer::emitDueEvent(const uint8_t* event, int)
{
    const RexVariationBlock& b = m_bank.playing(m_current);
    // The index may stem from an earlier block, so it is checked against the present count before
    // it is used.
    const bool inRange = m_inFlight >= 0 && m_inFlight < b.count;
    if (event[0] == uint8_t(K7MidiKind::Note) && inRange && !b.slices[m_inFlight].muted()) {
        if (m_lastKey != NoKey) {
            // The previous slice is released just before the new one sounds, so the loop holds one
            // note at a time.
            const K7EngineEvent off(0x80, m_lastKey, 0);
            send(off.bytes);
        }
        send(event);
        m_lastKey = event[1];
    }
    // A muted slice lets the one before it ring on; a rest is dropped.
    if (queuedCount() == 0 && running() && b.count > 0) {
        // After the last active slice the position drops by one loop, so that slice 0 lies ahead:
        // at 3.75 in a loop of 4 it becomes -0.25, and a slice at 0 is due a quarter beat later.
        if (++m_next >= m_active) {
            m_next = 0;
            if (m_active <= 1 || b.slices[0].start < m_x)
                m_x -= m_loopLength;
        }
        scheduleNext();
    }
}

void RexPlayer::advance(double beats)
{
    // Not wrapped here. The position is brought back when the last active slice has been emitted,
    // or by relocate.
    m_x += beats;
}

void RexPlayer::publishShown()
{
    m_shownPlaying.store(running(), std::memory_order_relaxed);
    m_shownX.store(m_x, std::memory_order_relaxed);
    int sounding = -1;
    // The slice in flight is still waiting in the queue, so the one before it is shown as
    // sounding. With 8 active slices and slice 0 in flight, that is slice 7.
    if (running())
        sounding = m_inFlight > 0 ? m_inFlight - 1 : m_active - 1;
    m_shownSounding.store(sounding, std::memory_order_relaxed);
}
