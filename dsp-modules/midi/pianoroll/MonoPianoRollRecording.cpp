// The mono piano roll's live recording (audio thread): played keys become
// notes of the playing phrase on the edit grid, held notes grow with the
// position, and notes the recording passes over are replaced. The audio
// thread records into its own copy of the phrase and hands each change to
// the control thread, which publishes it as the phrase's new version.
#include "pianoroll/MonoPianoRoll.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace pianoroll;

namespace {

constexpr int kRecordedKeyHeld = 1;
constexpr int kPhraseKeyHeld = 2;

} // namespace

// Copies the phrase's playing version on the first call after m_phrase changes, then returns that
// same copy. The copy for the previous phrase is overwritten here, so its changes must have gone
// through publishRecorded before.
PianoRollPhrase& MonoPianoRoll::work()
{
    if (m_workPhrase != m_phrase) {
        m_work = m_bank.playing(m_phrase);
        m_workPhrase = m_phrase;
    }
    return m_work;
}

void MonoPianoRoll::publishRecorded()
{
    if (m_workPhrase < 0)
        return;
    Recorded recorded;
    recorded.phrase = m_workPhrase;
    recorded.serial = ++m_recordSerial;
    recorded.notes = m_work;
    m_recorded.publish(recorded);
    // Set after publish and with release order, so a thread that sees the flag through an acquire
    // load also sees that phrase.
    m_recordedChanged.store(true, std::memory_order_release);
    m_viewDirty.store(true, std::memory_order_relaxed);
}

// Either switch forgets held keys and the open note and unmarks the recorded notes. Switching off
// stops a run only if neither latch nor m_startedFromHost holds it; recordKeyDown sets the latter
// for runs it begins.
void MonoPianoRoll::setRecording(bool on)
{
    m_recording = on;
    m_recordBits = 0;
    m_recordNote = -1;
    PianoRollPhrase& p = work();
    for (int i = 0; i < p.count; ++i)
        p.notes[i].flags &= ~PianoRollNote::Recorded;
    publishRecorded();
    m_transportChanged.store(true, std::memory_order_relaxed);
    m_contentChanged.store(true, std::memory_order_relaxed);
    if (!on && m_running && !m_latch && !m_startedFromHost)
        stopSequence();
    if (m_editPhrase != m_phrase)
        setParameter(ViewPhrase, float(m_phrase) / 11.0f);
}

double MonoPianoRoll::recordingPosition() const
{
    const PianoRollPhrase& p = playing();
    const double L = p.length();
    double y = m_running ? m_x : syncStart(true, false);
    // Wraps into start <= y < end by whole lengths: in a phrase from 0 to 4, -1 becomes 3, 9
    // becomes 1 and 4 becomes 0. A phrase of almost no length is not wrapped, which keeps the
    // division sound.
    if (L >= 0.01) {
        if (y < p.start)
            y += L * std::ceil((p.start - y) / L);
        if (y >= p.end)
            y -= L * (std::floor((y - p.end) / L) + 1.0);
    }
    return y;
}

void MonoPianoRoll::deleteNote(int index)
{
    PianoRollPhrase& p = work();
    if (index < 0 || index >= p.count)
        return;
    std::copy(p.notes + index + 1, p.notes + p.count, p.notes + index);
    --p.count;
    p.notes[p.count] = PianoRollNote{};
    if (m_recordNote > index)
        --m_recordNote;
    else if (m_recordNote == index)
        m_recordNote = -1;
}

int MonoPianoRoll::insertNote(const PianoRollNote& note)
{
    PianoRollPhrase& p = work();
    const float end = note.start + note.length;
    // Runs backwards because deleteNote moves only notes above i, which are already visited.
    for (int i = p.count - 1; i >= 0; --i) {
        PianoRollNote& other = p.notes[i];
        if (other.start >= note.start && other.start < end) {
            deleteNote(i);
        } else if (other.start < note.start && other.start + other.length > note.start) {
            other.length = note.start - other.start;
            if (other.length < m_grid - 1e-4f)
                deleteNote(i);
        }
    }
    // Checked after the clearing, so a full phrase still takes a note that replaces another.
    if (p.count >= MaxNotes)
        return -1;
    int at = 0;
    while (at < p.count && p.notes[at].start < note.start)
        ++at;
    std::copy_backward(p.notes + at, p.notes + p.count, p.notes + p.count + 1);
    p.notes[at] = note;
    ++p.count;
    if (m_recordNote >= at)
        ++m_recordNote;
    return at;
}

void MonoPianoRoll::recordKeyDown(int key, int velocity)
{
    if (key < SplitKey + 12) {
        m_recordBits |= kPhraseKeyHeld;
        return;
    }
    const bool wasRunning = m_running;
    if (!wasRunning) {
        const uint8_t one = 1;
        m_notifying = true;
        tellInstance(qvFourCC("play"), &one, 1);
        m_notifying = false;
    }
    // Tested before the held bit is set below, so it tells whether the previous recorded key is
    // still down.
    const bool glide = (m_recordBits & kRecordedKeyHeld) && key != m_recordKey;
    const double y = recordingPosition();
    PianoRollNote n;
    // Rounds down: position 1.37 on a 0.25 grid starts the note at 1.25.
    n.start = float(std::floor(y / m_grid) * m_grid);
    n.length = m_grid;
    n.pitch = key - PitchToKey;
    n.velocity = float(velocity) / 127.0f;
    n.flags = PianoRollNote::Recorded | (glide ? PianoRollNote::Glide : 0);
    m_recordNote = insertNote(n);
    m_recordStart = n.start;
    m_recordKey = key;
    // Playback begins at the note's grid start. m_running is set only now because
    // recordingPosition above had to take the sync start, not m_x.
    if (!wasRunning) {
        m_x = n.start;
        m_running = true;
        m_startedFromHost = true;
        recomputeState();
    }
    m_recordBits |= kRecordedKeyHeld;
    publishRecorded();
    relocate();
}

void MonoPianoRoll::recordKeyUp(int key)
{
    if (key < SplitKey + 12) {
        m_recordBits &= ~kPhraseKeyHeld;
        return;
    }
    // Releasing the earlier of two overlapping keys ends here: m_recordKey already names the newer
    // one, whose note stays open.
    if (m_recordNote < 0 || key != m_recordKey) {
        m_viewDirty.store(true, std::memory_order_relaxed);
        return;
    }
    stretchRecordedNote();
    PianoRollPhrase& p = work();
    // Taken out and inserted again so that insertNote clears the notes its final length now
    // covers.
    PianoRollNote n = p.notes[m_recordNote];
    n.flags &= ~PianoRollNote::Recorded;
    deleteNote(m_recordNote);
    insertNote(n);
    m_recordNote = -1;
    m_recordBits &= ~kRecordedKeyHeld;
    publishRecorded();
    relocate();
}

void MonoPianoRoll::stretchRecordedNote()
{
    if (m_recordNote < 0)
        return;
    PianoRollPhrase& p = work();
    double y = recordingPosition();
    // A position before the start means the phrase wrapped while the key was held. In a phrase
    // from 0 to 4, a note from 3.5 at position 0.25 counts to 4.25 and lasts 0.75.
    if (y < m_recordStart)
        y += p.length();
    const double length = std::floor((y + m_grid / 2.0) / m_grid) * m_grid - m_recordStart;
    p.notes[m_recordNote].length = float(std::max(double(m_grid), length));
    m_viewDirty.store(true, std::memory_order_relaxed);
}
