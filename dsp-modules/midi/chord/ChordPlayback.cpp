// The chord processor's pattern playback (audio thread): starting and
// stopping, keeping in step with the host, planning the steps one ahead
// through the queue, and sounding and releasing the steps' notes.
//
// Positions are host beats from the pattern's start, at the first frame of
// the block being processed; a step at pattern time t plays at t / speed.
// Queue times are frames from that first frame.
#include "chord/ChordProcessor.h"

#include "K7Midi/K7MidiEvents.h"
#include "K7Midi/MidiTiming.h"

#include "K7Base/k7Debug.h"
#include "K7Engine/K7PartEntry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using chord::ChordPattern;
using chord::ChordStep;
using chord::MaxVoices;

// Queue ids of the module's events.
enum ChordQueueId : int32_t {
    // ChordProcessor.cpp writes these ids as plain numbers: 0 and 1 in buildChord, 0 in noteOff, 4
    // in evaluate and 5 in noteOn. Renumbering here means changing them there too.
    kChordNoteId = 0,
    kStepStartId = 1,
    kStepEndId = 2,
    kStrumNoteId = 3,
    kEvaluationId = 4,
    kPatternChangeId = 5,
};
// Must equal the status 10 that evaluate puts into its queued event, or emitDueEvent ignores the
// evaluation.
constexpr uint8_t kChordEvaluation = 10;

} // namespace

// ---------------------------------------------------------------------------
// Timing

void ChordProcessor::takeTempo()
{
    // Without a positive tempo and beats per sample the previous rates stay in force. The negated
    // tests refuse values that are not numbers as well.
    const qvStreamInfo* info = streamInfo();
    if (!info || !(info->getTempo() > 0.0) || !(info->getBeatsPerSample() > 0.0))
        return;
    // The position so far at the old rate, then on at the new one.
    m_positionBase = position();
    // Cleared after the base has taken the elapsed frames in; the other order would lose them.
    m_positionFrames = 0;
    m_beatsPerSample = info->getBeatsPerSample();
    m_samplesPerBeat = info->getSamplesPerBeat();
    m_tempo = info->getTempo();
    m_sampleRate = info->getSampleRate();
    m_barBeats = foldBarBeats(info->getBeatsPerBar());
}

// Host beats counted from the bar origin, at the given frame of the block. Without stream
// information the answer is 0.
double ChordProcessor::hostBeatsAt(int frame) const
{
    const qvStreamInfo* info = streamInfo();
    if (!info)
        return 0.0;
    // Within a block the stream shows the nested parts their pieces: the
    // block's first frame is what counts.
    const double start = m_inBlock ? blockStartBeats() : info->getPosition();
    return start + double(frame) * m_beatsPerSample - info->getBarOrigin();
}

// Beats already past give 0, so a late event is due at once, and the cap keeps the conversion
// within int. A sum that comes out as 11024.9999999 frames still lands on 11025.
int ChordProcessor::dueFrames(double beats) const
{
    // A hair above the truncation: a due time that is a whole frame stays
    // on it whatever rounding the sum of beats went through.
    const double frames = m_samplesPerBeat * std::max(beats, 0.0) + 1e-6;
    return int(std::min(frames, 1.0e9));
}

// Works in pattern beats, host beats times speed, and divides back at the end. At speed 2, host
// beat 3 is pattern beat 6. The frame's share is taken off because positions refer to the block's
// first frame.
double ChordProcessor::synchronisedPosition(bool restart, int frame) const
{
    const ChordPattern& p = playingPattern();
    const double f = m_speed;
    // The current position in pattern beats, for the relocation forms.
    const double y = syncedPatternPosition(m_sync, hostBeatsAt(frame) * f, m_barBeats, p.loopStart,
                                           p.loopEnd - p.loopStart, position() * f, restart);
    return y / f - double(frame) * m_beatsPerSample;
}

double ChordProcessor::groove(double beats)
{
    // Its Laid Back and Ahead curves span four beats whatever the bar; the
    // shared groove is not in this patch: none.
    return grooveOffset(beats, m_grooveMode, 4.0, nullptr, &m_random);
}

// ---------------------------------------------------------------------------
// The block's edges

void ChordProcessor::scheduleBlock(const K7MidiBlock&)
{
    // Stays set until finishBlock clears it; hostBeatsAt chooses its starting point by it.
    m_inBlock = true;
    // Patterns edited since the last block; the one playing is re-planned.
    const uint32_t taken = m_bank.adopt();
    if (m_playing && (taken & (1u << m_pattern)))
        resync();
    // Comes after the bank has adopted edits, so presses and re-evaluations below work on the new
    // patterns.
    blockStartStep(false);
}

// A reset, asked for through handleRequests, stops and returns. An ordinary block start carries
// out what was posted since the last one: speed first, then press, release and re-evaluation. With
// a press and a release in the same block, the note starts before it ends.
void ChordProcessor::blockStartStep(bool reset)
{
    if (reset) {
        if (m_playing)
            stop();
        m_speedResync = false;
        m_auditionHold = false;
        return;
    }
    // applyParameter just raises this flag. Here the position is re-based and the steps planned
    // anew, because their times divide by the speed.
    if (m_playing && m_speedResync) {
        m_speedResync = false;
        takeTempo();
        resync();
    }
    if (m_postedPress >= 0) {
        const int pattern = m_postedPress;
        // Negative means no press is waiting; it is cleared before noteOn so the press is taken
        // once.
        m_postedPress = -1;
        m_lastPressedPattern = pattern;
        // Pattern 2 becomes key 38, from which noteOn gets back 38 % 12 = 2.
        noteOn(36 + pattern, m_lastVelocity, m_auditionHold);
    }
    if (m_postedRelease) {
        m_postedRelease = false;
        noteOff(36 + m_lastPressedPattern);
    }
    // Several settings changed within one block lead to a single rebuild. In the remaining mode
    // the known chord is just voiced again.
    if (m_reevaluate) {
        const chord::ChordSettings settings = chordSettings();
        if (m_chordMode == chord::ChordMode::Create)
            m_engine.create(m_held, true, settings);
        else if (m_chordMode == chord::ChordMode::DetectCorrect)
            m_engine.recognise(m_held, settings);
        buildChord();
        m_reevaluate = false;
        // Needed after buildChord, which cancels the queued step starts; without a new plan the
        // pattern would fall silent.
        resync();
        markChordName();
    }
}

// The timers below count whole blocks of frames, and -1 means a timer is off.
void ChordProcessor::finishBlock(const K7MidiBlock& block)
{
    const int frames = block.frames;
    // Counting ends just past the limit, so the counter cannot overflow in a long pause and
    // measureBurst still sees that the burst is over.
    if (m_burstFrames <= BurstFrames)
        m_burstFrames += frames;
    // Started by buildChord. A chord that lasts long enough becomes the reference, unless there is
    // one already.
    if (m_captureTimer >= 0) {
        m_captureTimer += frames;
        if (m_captureTimer > ReferenceCapture) {
            m_captureTimer = -1;
            if (!m_engine.hasReference())
                m_engine.setReference(m_voices);
        }
    }
    // Started by stop and by the last key's release, and called off when buildChord makes a new
    // chord.
    if (m_forgetTimer >= 0) {
        m_forgetTimer += frames;
        if (m_forgetTimer > ReferenceForget) {
            m_forgetTimer = -1;
            m_engine.forgetReference();
        }
    }
    // Started by noteOff when the last key goes and called off by noteOn, so a quick change of
    // chord does not interrupt the pattern.
    if (m_releaseTimer >= 0) {
        m_releaseTimer += frames;
        if (m_releaseTimer > ReleaseGrace) {
            m_releaseTimer = -1;
            stop();
        }
    }
    m_positionFrames += frames;
    // Published while m_inBlock is still set, so that hostBeatsAt counts these frames from the
    // block's own start.
    publish(frames);
    m_inBlock = false;
}

// ---------------------------------------------------------------------------
// Starting and stopping

void ChordProcessor::stop()
{
    // The instance hears of the stop if it was told of the start. Everything after this is reset
    // even when nothing was playing, which onQueuePrepare relies on.
    if (m_playing) {
        m_playing = false;
        if (m_playSent) {
            const uint8_t off = 0;
            tellInstance(qvFourCC("play"), &off, 1);
        }
    }
    m_playSent = false;
    m_ignoreRelocation = false;
    notify(qvObserver::ModuleEvent, PatternNameData, 0.0f);
    m_forgetTimer = 0;
    m_releaseTimer = -1;
    m_chordSounding = false;
    // The queued evaluation goes with the clearing below, so the flag has to fall as well, or
    // evaluate would wait for an event that does not come.
    m_evaluationPending = false;
    queueControl(K7QueueCommand::Clear);
    m_lastStrumKey = -1;
    // Controller 123 is all notes off, so the lists of sounding notes are emptied below without
    // single note-offs.
    const K7EngineEvent allNotesOff(0xB0, 123, 0);
    send(allNotesOff.bytes);
    m_direct.clear();
    m_sounding.clear();
    std::fill(std::begin(m_voiceSounding), std::end(m_voiceSounding), SoundingNote{});
    m_engine.forgetCreatedKey();
    m_reevaluate = false;
    // Keys still held down no longer count after a stop; they have to be played again.
    m_held.clear();
}

void ChordProcessor::startPlayback(int frame)
{
    // Announced once for each run; stop clears the flag.
    if (!m_playSent) {
        // The host relocates when it follows the start: that jump is ours.
        m_ignoreRelocation = true;
        const uint8_t sounding = m_chordSounding ? 1 : 0;
        tellInstance(qvFourCC("play"), &sounding, 1);
        m_playSent = true;
    }
    m_playing = true;
    // The position has to be set first, because resync plans from it.
    setPosition(synchronisedPosition(true, frame));
    // Leaves the module playing with nothing queued, where resync would stop it. A later edit of
    // the pattern is then planned by scheduleBlock.
    if (firstPlayableStep(playingPattern()) < 0)
        return;
    resync();
    m_arpeggio.reset();
}

bool ChordProcessor::changePattern(int pattern)
{
    pattern = std::clamp(pattern, 0, chord::ChordPatternBank::Patterns - 1);
    // The answer tells callers whether a new plan is needed; observers are notified either way.
    const bool changed = pattern != m_pattern;
    m_pattern = pattern;
    // The copy that the control thread reads, for instance in getData.
    m_shownPattern.store(pattern, std::memory_order_relaxed);
    notify(qvObserver::ModuleEvent, PatternNameData, 0.0f);
    return changed;
}

// ---------------------------------------------------------------------------
// Planning

int ChordProcessor::firstPlayableStep(const ChordPattern& p) const
{
    // Index of the first step the loop can begin with, or -1. Since steps are in time order, the
    // first candidate decides: if it lies within 0.05 beat of the loop's end, later ones do too.
    // With the end at 4, a step at 3.94 counts and one at 3.96 does not.
    const int count = std::clamp<int>(p.count, 0, ChordPattern::MaxSteps);
    for (int i = 0; i < count; ++i) {
        const ChordStep& s = p.steps[i];
        if (s.playable() && s.time >= p.loopStart)
            return s.time < p.loopEnd - 0.05f ? i : -1;
    }
    return -1;
}

// Asks about a pattern that need not be the one playing. Once past its end, its steps are moved on
// by whole lengths: at position 9 with end 4 the shift is 8, and a step at 1.5 is 0.5 beat away.
// Returns -1 when no step lies ahead, and noteOn then switches at once.
double ChordProcessor::beatsToNextStep(int pattern) const
{
    const ChordPattern& p = m_bank.playing(pattern);
    const double x = position();
    const double end = p.loopEnd;
    double shift = 0.0;
    if (x > end && end > 0.0)
        shift = std::ceil((x - end) / end) * end;
    const int count = std::clamp<int>(p.count, 0, ChordPattern::MaxSteps);
    for (int i = 0; i < count; ++i) {
        const ChordStep& s = p.steps[i];
        if (s.playable() && x <= shift + s.time)
            return shift + s.time - x;
    }
    return -1.0;
}

void ChordProcessor::resync()
{
    // Plans afresh from the current position: folds the position into the loop, picks the step due
    // next and queues it with its end. From there emitDueEvent keeps the chain going, one start
    // queueing the next.
    const ChordPattern& p = playingPattern();
    const int first = firstPlayableStep(p);
    // A pattern with no usable step, or a loop shorter than one beat, ends playback altogether.
    if (first < 0 || p.count == 0 || p.loopLength() < 1.0f) {
        stop();
        return;
    }
    // Just the starts are cancelled. Ends already queued stay, so steps now sounding are still
    // released.
    queueControl(K7QueueCommand::CancelById, kStepStartId);
    const double f = m_speed;
    const double loop = p.loopLength() / f;
    const double loopStart = p.loopStart / f;
    const double loopEnd = p.loopEnd / f;
    double pos = position();
    // With a loop from 0 to 4, position -1 moves up by 4 to 3, and position 9 moves down by 8 to
    // 1.
    if (pos < loopStart)
        m_positionBase += std::ceil((loopStart - pos) / loop) * loop;
    else if (pos > loopEnd)
        m_positionBase -= std::ceil((pos - loopEnd) / loop) * loop;
    pos = position();

    // The step due next, allowing for the evaluation wait (a chord built
    // late still catches the step it was meant for).
    const double earliest = pos - m_waitPlaying * m_beatsPerSample - 0.02;
    int current = -1;
    const int count = std::clamp<int>(p.count, 0, ChordPattern::MaxSteps);
    for (int i = 0; i < count && current < 0; ++i) {
        const ChordStep& s = p.steps[i];
        const double t = s.time / f;
        if (s.playable() && s.time >= p.loopStart && earliest < t && t < loopEnd)
            current = i;
    }
    // Nothing is left in this pass, so the first step of the next one is taken and the base goes
    // back one loop. At 3.5 in a loop of 4 the position becomes -0.5, and a step at 0 is due in
    // half a beat.
    if (current < 0) {
        current = first;
        if (pos >= 0.0)
            m_positionBase -= loop;
    }
    k7DebugPrint(0x80, "resync pos = %f, event = %d", position(), current);
    scheduleWithEnd(current);
}

void ChordProcessor::scheduleWithEnd(int step)
{
    // A step without an end gives a negative index, which schedule ignores.
    schedule(step);
    schedule(playingPattern().endOf(step));
}

void ChordProcessor::schedule(int step)
{
    if (!m_playing)
        return;
    const ChordPattern& p = playingPattern();
    if (p.count == 0) {
        stop();
        return;
    }
    if (step < 0 || step >= std::min<int>(p.count, ChordPattern::MaxSteps))
        return;
    const ChordStep& s = p.steps[step];
    if (!s.isStart() && !s.isEnd())
        return;
    // Pattern time to host beats first; groove and lateness are then added in host beats.
    const double t = s.time / m_speed;
    const double grooved = t + groove(t) * m_grooveDepth;
    // Humanizing can delay a step but not bring it forward: a draw of 0.5 at depth 0.4 makes it
    // 0.02 beat late. Start and end draw separately.
    const double late = m_timingHumanize > 0.0 ? m_random.nextUnipolar() * (m_timingHumanize * 0.1) : 0.0;
    K7RawMidiEvent event;
    event.due = dueFrames(late + grooved - position());
    event.id = s.isStart() ? kStepStartId : kStepEndId;
    // A muted step is queued all the same, without its status and data, because its arrival in
    // emitDueEvent is what plans the following step.
    if (!s.muted()) {
        event.status = s.status;
        event.data1 = s.key;
        event.data2 = s.velocity;
        // The strum type travels in this spare field, and emitDueEvent reads it back from there.
        event.zero = s.strum;
    }
    // Remembers the start queued last; emitDueEvent searches on from it.
    if (s.isStart())
        m_currentStep = step;
    enqueue(event);
}

// ---------------------------------------------------------------------------
// Emission

void ChordProcessor::emitDueEvent(const uint8_t* event, int frame)
{
    // Receives the queue's events when they fall due. They arrive as plain bytes, so the kind is
    // read from the first byte and the record copied out before use.
    const int id = k7IdOf(event);
    if (event[0] == uint8_t(K7MidiKind::Note)) {
        K7NoteEvent note;
        std::memcpy(&note, event, sizeof note);
        if (id == kChordNoteId) {
            // buildChord has added the note already; the set ignores the repeat. In pattern mode
            // the first of these notes starts playback and the others find it running.
            m_chordNotes.add(note.note.key);
            if (!m_patternMode)
                soundDirect(note.note.key, note.note.velocity);
            else if (!m_playing)
                startPlayback(frame);
        } else if (id == kStrumNoteId && note.carried >= 0 && note.carried < 128) {
            // The carried value is the key of the step that began the strum, so releasing that
            // step finds this note.
            m_lastStrumKey = note.carried;
            soundNote(note.carried, note.note.key, note.note.velocity);
        }
        return;
    }
    if (event[0] != uint8_t(K7MidiKind::RawMidi))
        return;
    K7RawMidiEvent raw;
    std::memcpy(&raw, event, sizeof raw);
    switch (id) {
    case kStepStartId:
    case kStepEndId:
        if (raw.status == ChordStep::Start) {
            // From now on publish reports the running position instead of the one where playback
            // would begin.
            m_chordSounding = false;
            // Steps sound while keys are held and for a moment after.
            if (m_releaseTimer < 0 || m_releaseTimer + frame < ReleaseGrace) {
                // Notes still sounding from an earlier step of this key end before it is struck
                // again.
                releaseStepKey(raw.data1);
                playStep(raw.data1, raw.zero & 0xFF, raw.data2, frame);
            }
        } else if (raw.status == ChordStep::End) {
            releaseStepKey(raw.data1);
        }
        break;
    case kEvaluationId:
        if (raw.status == kChordEvaluation) {
            // buildChord comes first, because the correction compares the new voices with what
            // still sounds, and resync replaces the starts it cancelled.
            buildChord();
            markChordName();
            if (m_playing) {
                correctSoundingNotes();
                resync();
            }
        }
        break;
    case kPatternChangeId:
        // The status byte holds the pattern number that noteOn put there. Choosing the pattern
        // already playing changes nothing.
        if (changePattern(raw.status) && m_playing) {
            // The old pattern's notes end now.
            queueControl(K7QueueCommand::ReleaseNoteOffsNow);
            resync();
        }
        break;
    default:
        break;
    }

    // Muted starts pass this test too, as their status is not that of an end, so the chain does
    // not break at them.
    if (m_playing && id == kStepStartId && raw.status != ChordStep::End) {
        // One step ahead: the next start, or round the loop to the first.
        const ChordPattern& p = playingPattern();
        const int count = std::clamp<int>(p.count, 0, ChordPattern::MaxSteps);
        int next = -1;
        for (int j = m_currentStep + 1; j < count && next < 0; ++j) {
            if (p.steps[j].playable())
                next = j;
        }
        // A step at or past the loop's end counts as none. The wrap moves the base back by one
        // loop in host beats, 2 beats for a loop of 4 at speed 2, so the first step lies ahead
        // again.
        if (next < 0 || p.steps[next].time >= p.loopEnd) {
            next = firstPlayableStep(p);
            if (next < 0)
                return;
            m_positionBase -= p.loopLength() / m_speed;
        }
        scheduleWithEnd(next);
    }
}

// ---------------------------------------------------------------------------
// Steps and their notes

void ChordProcessor::playStep(int key, int strumType, int velocity, int frame)
{
    // Without chord notes, or with key 0 or one above 127, the step is silent.
    const int n = m_chordNotes.count;
    if (key == 0 || key >= 128 || n == 0)
        return;
    const int v = chord::stepVelocity(m_playedVelocity, velocity, m_velocityHumanize, m_random);
    // Steps with these keys take over from a strum still under way: its delayed notes are dropped.
    if (key <= 7 || (key >= 14 && key <= 22)) {
        queueControl(K7QueueCommand::CancelById, kStrumNoteId);
        // This strum's delayed notes end with its step, even when none of
        // them has sounded yet.
        m_lastStrumKey = key;
    }
    const chord::StepNotes notes = m_arpeggio.play(key, strumType, n, m_random);
    int keys[MaxVoices];
    int delays[MaxVoices] = {};
    for (int j = 0; j < notes.count; ++j)
        keys[j] = m_chordNotes.notes[notes.position[j]];
    if (notes.strum)
        chord::strumDelays(keys, notes.count, strumType, m_engine.chord().root, m_sampleRate, m_chordTime, m_random,
                           delays);
    for (int j = 0; j < notes.count; ++j) {
        // Queue times count from the block's first frame, so the step's own frame is added: delay
        // 88 at frame 64 gives 152. Anything due at 0 sounds at once.
        const int due = notes.strum ? delays[j] + frame : 0;
        if (due > 0) {
            K7NoteEvent later;
            later.note.key = uint8_t(keys[j]);
            later.note.velocity = uint8_t(v);
            later.due = due;
            later.id = kStrumNoteId;
            // Lets emitDueEvent file the note under its step, as soundNote does for the immediate
            // ones.
            later.carried = key;
            enqueue(later);
        } else {
            soundNote(key, keys[j], v);
        }
    }
}

void ChordProcessor::sendNote(int key, int velocity)
{
    // Room for the longest note record a receiver may read.
    uint8_t bytes[64] = {};
    K7NoteHead head;
    head.key = uint8_t(key);
    // At least 1, because velocity 0 is read as a note-off, as handleMidi does itself.
    head.velocity = uint8_t(std::clamp(velocity, 1, 127));
    std::memcpy(bytes, &head, sizeof head);
    send(bytes);
}

void ChordProcessor::soundNote(int stepKey, int note, int velocity)
{
    // A note transposed out of the MIDI range is left out, not folded back.
    const int key = note + m_transposition;
    if (key < 0 || key > 127)
        return;
    sendNote(key, velocity);
    // Keeps both the chord note and the key actually sent. The note-off needs the sent key even if
    // the transposition has changed since.
    recordSounding(stepKey, note, key);
}

// The manual mode's way: the note goes out untransposed and is listed for releaseDirectChord.
void ChordProcessor::soundDirect(int note, int velocity)
{
    if (note < 0 || note > 127)
        return;
    sendNote(note, velocity);
    m_direct.add(note);
}

void ChordProcessor::recordSounding(int stepKey, int note, int key)
{
    const int displaced = m_sounding.record(stepKey, note, key);
    if (displaced >= 0) {
        // The note whose place is taken ends first: nothing is left hanging.
        const K7EngineEvent off(0x80, uint8_t(displaced), 0);
        send(off.bytes);
    }
    // Links the chord voice to the key sounding for it, which correctSoundingNotes later compares
    // with the new voicing.
    for (int v = 0; v < MaxVoices; ++v) {
        if (m_voices[v] == note)
            m_voiceSounding[v] = {int16_t(note), int16_t(key)};
    }
}

void ChordProcessor::releaseStepKey(int key)
{
    // Delayed notes of this strum that have not sounded yet must not start after their step has
    // ended.
    if (key == m_lastStrumKey)
        queueControl(K7QueueCommand::CancelById, kStrumNoteId);
    m_sounding.release(key, [&](const SoundingNote& sounding) {
        const K7EngineEvent off(0x80, uint8_t(sounding.key), 0);
        send(off.bytes);
        // The voices that held this note are marked silent, so a later correction does not touch
        // them.
        for (SoundingNote& voice : m_voiceSounding) {
            if (voice.note == sounding.note)
                voice = SoundingNote{};
        }
    });
}

// ---------------------------------------------------------------------------
// What the control thread sees

void ChordProcessor::publish(int frame)
{
    // Gathers the whole state in one record and publishes it at once; getData, idle and the export
    // work from that copy rather than from the audio thread's members.
    View v;
    v.playing = m_playing;
    v.holdState = holdState();
    v.chordRoot = m_engine.chord().root;
    v.chordType = m_engine.chord().type;
    v.chordGeneration = m_chordGeneration;
    v.noteCount = m_chordNotes.count;
    for (int i = 0; i < m_chordNotes.count; ++i)
        v.notes[i] = m_chordNotes.notes[i];
    for (int voice : m_voices)
        v.voicedCount += voice > 0;
    v.playedVelocity = m_playedVelocity;
    v.burstSpread = m_burstSpread;
    v.position = float(position());
    v.speed = float(m_speed);
    const ChordPattern& p = playingPattern();
    if (m_playing || m_chordSounding) {
        // While a chord waits for its first step, the position shown is the one where playback
        // would start.
        double current = m_playing && !m_chordSounding ? position() : synchronisedPosition(true, frame);
        // After the base has moved back for the next pass, the position lies below the loop's
        // start until the wrap. In a loop from 0 to 4, -0.5 is shown as 3.5.
        if (current < p.loopStart)
            current += p.loopLength();
        v.hasCurrentPosition = 1;
        v.currentPosition = float(current - p.loopStart);
    }
    if (m_playing) {
        double pos = position();
        if (pos < p.loopStart)
            pos += p.loopLength();
        // Limited before the conversion, so a huge value cannot overflow the 32-bit field.
        v.loopFrames = int32_t(std::clamp((p.loopEnd - pos) * m_samplesPerBeat, -1.0e9, 1.0e9));
    }
    v.sampleRate = float(m_sampleRate);
    v.samplesPerBeat = float(m_samplesPerBeat);
    v.tempo = float(m_tempo);
    v.barBeats = float(m_barBeats);
    m_view.publish(v);
}

// ---------------------------------------------------------------------------

void ChordProcessor::streamInfoChanged(int flags, double)
{
    // Taken for every change, before the flags are looked at, so a relocation below already uses
    // the new rates.
    takeTempo();
    if (flags & 2) {
        stop();
        return;
    }
    if ((flags & 8) && m_playing) {
        if (m_ignoreRelocation) {
            // One relocation is ignored after startPlayback announced the start; the next one
            // counts.
            m_ignoreRelocation = false;
        } else {
            setPosition(synchronisedPosition(false, 0));
            resync();
        }
    }
}
