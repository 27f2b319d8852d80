/*
 * Turns held keys into a timed stream of MIDI notes and controllers, measured in beats so that
 * tempo and step length can change while it runs. takes() keeps the list of held keys and starts
 * the pattern. nextEvent() then moves the clock to the next note-off or step that is due and hands
 * out one message per call. Steps and note-offs put their messages into a ring, which nextEvent()
 * empties before it moves time on. Stops and released keys are only flagged at first and acted on
 * there too. The clock, the pattern's origin and the note-off times share one beat scale, so a
 * jump of the clock must move them all.
 */
#include "QVPlexaArpeggiator.h"

#include "PlexaValues.h"

#include "K7Base/k7Random.h"
#include "qelBase/ByteOrder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint8_t kNoteOn = 0x90;
constexpr uint8_t kNoteOff = 0x80;
constexpr uint8_t kController = 0xB0;
constexpr int kAllNotesOff = 123;
constexpr int kAllSoundOff = 120;
constexpr int kSustain = 64;
constexpr int kExpression = 11;
/// A step after a start comes this much later, so that the notes of a chord
/// played together all reach the first step.
constexpr double kStartDelay = 0.001;
// Start and length as floats, then three message bytes; the last byte of the twelve is not read.
constexpr int kPhraseEventBytes = 12;
/// Where a phrase block keeps its event list's offset and count, and the
/// first byte after them.
constexpr int kPhraseListOffset = 496;
constexpr int kPhraseCountOffset = 500;
constexpr int kPhraseHeaderEnd = 504;

/// Stable, in place, without a buffer (std::stable_sort may allocate one).
template <class T, class Less>
void insertionSort(T* items, int count, Less less)
{
    for (int i = 1; i < count; ++i) {
        const T item = items[i];
        int at = i;
        // The comparison is strict, so an item never passes an equal one; that keeps the sort
        // stable.
        while (at > 0 && less(item, items[at - 1])) {
            items[at] = items[at - 1];
            --at;
        }
        items[at] = item;
    }
}

int truncated(float x, float k)
{
    // The factors end in .9 so that a setting of 1.0 safely reaches the top value. With 3.9, a
    // setting of 0.5 gives 1 and 1.0 gives 3.
    return int(x * k);
}

/// Brings a note into 0..127 by whole octaves (keeping its pitch class):
/// below 2 into 2..13, above 127 into 116..127.
int fold(int note)
{
    while (note < 2)
        note += 12;
    while (note > 127)
        note -= 12;
    return note;
}

/// Velocity times a step's factor: at most 127, at least 1 unless the
/// factor is 0.
int withFactor(int velocity, float factor)
{
    if (factor <= 0.0f)
        return 0;
    // 100 times 0.5 gives 50. 1 times 0.3 would truncate to 0, which means a rest, so it is raised
    // to 1.
    return std::clamp(int(float(velocity) * factor), 1, 127);
}

} // namespace

// -- Settings ------------------------------------------------------------------------------------

void QVPlexaArpeggiator::setParameter(int index, float value)
{
    if (index < 0 || index >= SettingCount)
        return;
    // Read before applySettings(), which overwrites m_enabled; only a real change of the switch
    // goes further than that call.
    const bool wasOn = m_enabled;
    m_settings[index] = std::clamp(value, 0.0f, 1.0f);
    applySettings();
    if (index != On || wasOn == m_enabled)
        return;
    if (m_enabled) {
        // What the player held before goes silent; the arpeggio takes over.
        queue(kController, kAllNotesOff, 0);
    } else {
        // This only sets a flag. The notes still sounding get their note-offs when nextEvent()
        // next runs.
        requestStop();
        clearHeld();
    }
}

float QVPlexaArpeggiator::parameter(int index) const
{
    return index >= 0 && index < SettingCount ? m_settings[index] : 0.0f;
}

void QVPlexaArpeggiator::applySettings()
{
    const float* x = m_settings;
    int* v = m_values;
    v[On] = x[On] > 0.5f;
    v[Hold] = x[Hold] > 0.5f;
    v[ModeSetting] = std::min(truncated(x[ModeSetting], 15.9f), int(Mode::Phrase));
    v[Octaves] = 1 + truncated(x[Octaves], 3.9f);
    v[Rows] = truncated(x[Rows], 16.9f);
    v[SyncSetting] = std::min(truncated(x[SyncSetting], 7.9f), int(Sync::BeatSync));
    // 0..128, compared with "key < split" in passesOn(): 0 puts no key below the split, 128 puts
    // all of them there.
    v[SplitKey] = truncated(x[SplitKey], 128.9f);
    // -24..24 semitones, rounded: 0.5 gives 24.5, cut to 24, hence no shift.
    v[Transpose] = int(48.0f * x[Transpose] + 0.5f) - 24;
    // 64 leaves the velocity as it is, since scaledVelocity() divides by 64. A setting of 0.5
    // lands on it.
    v[VelocityScale] = truncated(x[VelocityScale], 128.9f);
    // 0..127 replace the played velocity; 128, the top of the range, turns that off.
    v[FixedVelocity] = truncated(x[FixedVelocity], 128.9f);
    v[Chance] = truncated(x[Chance], 127.9f);
    v[Harmony] = truncated(x[Harmony], 24.9f);
    // Off and 24 keys (major and minor from A): the whole range reaches the
    // last key, "G#m".
    v[ScaleKey] = truncated(x[ScaleKey], 24.9f);
    m_enabled = v[On] != 0;
    // Another mode while running starts its pattern at the next step.
    if (m_running && v[ModeSetting] != m_appliedMode)
        resync(nextStepTime());
    m_appliedMode = v[ModeSetting];

    // A new step length keeps the next step where it is and the grid's
    // spacing from there on.
    const double step = 1.0 / double(plexa::beatLength(x[StepLength]));
    if (step != m_step) {
        // Taken while m_step still has the old value. With the origin at 0, no swing and a step of
        // 0.5, step 4 is due at beat 2.0. If the step becomes 0.25, its offset is 1.0, so the
        // origin moves to 1.0. Step 4 stays at 2.0 and step 5 follows at 2.25.
        const double next = stepTime(m_gridIndex);
        m_step = step;
        // With the origin at zero, stepTime() gives the bare offset of the step on the new grid.
        m_origin = 0.0;
        m_origin = next - stepTime(m_gridIndex);
    }
    // The small extra keeps a gate of 0 from giving a note without length. Without swing, it also
    // carries a full gate just past the next step, so a repeated note is prolonged by playNote()
    // instead of being struck again.
    m_gate = m_step * double(x[Gate]) + 0.001;
    // A swing change waits for an even step (taken in playStep), so the
    // pair in progress keeps its shape.
    if (!m_running || (m_gridIndex & 1) == 0)
        m_swing = double(x[Swing]);
}

void QVPlexaArpeggiator::setStep(int step, int field, float value)
{
    if (step >= 0 && step < StepCount && field >= 0 && field < StepFields)
        m_steps[step][field] = value;
}

float QVPlexaArpeggiator::step(int step, int field) const
{
    if (step >= 0 && step < StepCount && field >= 0 && field < StepFields)
        return m_steps[step][field];
    return 0.0f;
}

void QVPlexaArpeggiator::setSampleRate(float rate, int)
{
    if (rate > 0.0f)
        m_rate = rate;
    // Converts frames to beats: 120 beats a minute at 48000 frames a second is 1/24000 beat per
    // frame. It depends on rate and tempo, so setTransport() works it out again too.
    m_beatsPerFrame = m_tempo / 60.0 / double(m_rate);
    applySettings();
}

void QVPlexaArpeggiator::setTransport(uint32_t flags, double tempo, double position)
{
    if (tempo > 0.0 && std::isfinite(tempo))
        m_tempo = tempo;
    m_beatsPerFrame = m_tempo / 60.0 / double(m_rate);
    const bool playing = flags & 1u;
    // Bit 2 asks for a stop outright; bit 4 does so only when hold has keys latched. The held list
    // itself is kept.
    if ((flags & 2u) || ((flags & 4u) && m_values[Hold] && m_heldCount > 0))
        requestStop();
    // Without the playing bit, or without bit 4 or 8, the position is ignored and the clock runs
    // on by itself.
    if (playing && (flags & (4u | 8u)) && std::isfinite(position)) {
        // The clock follows the host; what is pending keeps its distance.
        const double jump = position - m_now;
        // If the host jumps from beat 3 to beat 9, the origin and each note-off move by 6, so
        // nothing falls due at once or hangs until the old time.
        m_origin += jump;
        for (int i = 0; i < m_soundingCount; ++i)
            m_sounding[i].off += jump;
        m_now = position;
    }
}

// -- Phrase ---------------------------------------------------------------------------------------

bool QVPlexaArpeggiator::holdsPhrase(const uint8_t* block, int size)
{
    // Both loads below read inside the header, so a shorter block has to be turned away first.
    if (!block || size < kPhraseHeaderEnd)
        return false;
    // Offset and count come from the block and may hold anything. The size check multiplies in 64
    // bits, so a huge count cannot wrap round and pass. A block of 528 bytes with its list at 504
    // has room for two events.
    const int32_t offset = qel::le::load<int32_t>(block + kPhraseListOffset);
    const int32_t count = qel::le::load<int32_t>(block + kPhraseCountOffset);
    // A list that does not lie inside the block is no phrase.
    return count > 0 && offset >= kPhraseHeaderEnd && offset <= size
           && int64_t(count) * kPhraseEventBytes <= int64_t(size) - offset;
}

void QVPlexaArpeggiator::setPhrase(const uint8_t* block, int size)
{
    // Cleared before the check, so a block that is refused leaves no phrase rather than the
    // previous one.
    m_phraseCount = 0;
    m_phraseIndex = 0;
    m_drumPhrase = false;
    m_commands.reset();
    if (!holdsPhrase(block, size))
        return;
    const int32_t offset = qel::le::load<int32_t>(block + kPhraseListOffset);
    const int32_t count = qel::le::load<int32_t>(block + kPhraseCountOffset);
    // Events past the capacity are dropped in the order of the block, before sorting, so they need
    // not be the latest ones.
    const int n = std::min<int>(count, PhraseCapacity);
    float end = 0.0f;
    for (int i = 0; i < n; ++i) {
        const uint8_t* e = block + offset + i * kPhraseEventBytes;
        PhraseEvent& event = m_phrase[i];
        event.start = qel::le::load<float>(e);
        event.length = qel::le::load<float>(e + 4);
        // A NaN start would make every comparison false and spoil the sort; a negative one would
        // lie before the phrase.
        if (!std::isfinite(event.start) || event.start < 0.0f)
            event.start = 0.0f;
        if (!std::isfinite(event.length) || event.length < 0.0f)
            event.length = 0.0f;
        std::memcpy(event.message, e + 8, 3);
        // The latest end counts, not the end of the last event, since an early long note may
        // outlast it. An end of 3.2 gives a phrase of 4 units.
        end = std::max(end, event.start + event.length);
    }
    // Played in time order (equal starts as written); a sort that needs
    // no buffer, as this runs on the audio thread.
    insertionSort(m_phrase, n, [](const PhraseEvent& a, const PhraseEvent& b) { return a.start < b.start; });
    m_phraseCount = n;
    // Whole units of four steps, at least one.
    m_phraseLength = std::max(1.0, std::ceil(double(end) - 1e-6));
    // A drum phrase (its first note on channel 10) is not transposed; a
    // command before it does not count.
    for (int i = 0; i < n; ++i) {
        if (PlexaPhraseCommands::isCommand(m_phrase[i].message))
            continue;
        m_drumPhrase = m_phrase[i].message[0] == 0x99;
        break;
    }
    if (m_running && mode() == Mode::Phrase)
        resync(m_now + kStartDelay);
}

double QVPlexaArpeggiator::phraseTime(float units) const
{
    // One phrase unit is four steps: with a step of 0.25 beats, it lasts one beat.
    return 4.0 * m_step * double(units);
}

// -- Player input ----------------------------------------------------------------------------

bool QVPlexaArpeggiator::takes(const uint8_t* message)
{
    if (!m_enabled || !message)
        return false;
    const uint8_t status = message[0] & 0xF0;
    // Asked before anything else, because passesOn() also keeps the record of which keys went past
    // the arpeggio. True from this method means that the message was used up here.
    if (passesOn(message))
        return false;
    if (status == kNoteOn && message[2] > 0) {
        // With hold on, a chord played after every key was let go replaces
        // the latched one.
        if (m_values[Hold]) {
            bool anyDown = false;
            for (int i = 0; i < m_heldCount; ++i)
                anyDown = anyDown || m_held[i].down;
            if (!anyDown)
                clearHeld();
        }
        addHeld(message[1], message[2]);
        // A key that arrives while a stop is still pending starts the pattern afresh, and start()
        // withdraws the stop.
        if (!m_running || m_stopRequested || Sync(m_values[SyncSetting]) == Sync::EachNote)
            start();
        return true;
    }
    // A note-on only gets here with velocity 0, which MIDI treats as a release.
    if (status == kNoteOff || status == kNoteOn) {
        releaseHeld(message[1]);
        return true;
    }
    if (status == kController) {
        if (message[1] == kSustain) {
            const bool down = message[2] >= 64;
            // Keys let go while the pedal was down are still listed. Lifting it raises the flag so
            // that nextEvent() drops them.
            if (m_pedal && !down)
                m_heldChanged = true;
            m_pedal = down;
            return true;
        }
        // Clears the state here but still returns false, so the message is not used up. With the
        // record of passed keys wiped, later releases are taken as the arpeggio's own.
        if (message[1] == kAllSoundOff || message[1] == kAllNotesOff) {
            requestStop();
            clearHeld();
            std::fill(std::begin(m_passed), std::end(m_passed), 0u);
        }
    }
    return false;
}

bool QVPlexaArpeggiator::passesOn(const uint8_t* message)
{
    const uint8_t status = message[0] & 0xF0;
    if (status != kNoteOn && status != kNoteOff)
        return false;
    const int key = message[1] & 0x7F;
    // One bit per key in 32-bit words: key 60 is bit 28 of word 1.
    uint32_t& word = m_passed[key >> 5];
    const uint32_t bit = 1u << (key & 31);
    if (status == kNoteOn && message[2] > 0) {
        if (mode() == Mode::ElemSeq && key < m_values[SplitKey]) {
            word |= bit;
            return true;
        }
        // Forgets an earlier pass of this key, so that its release comes to the arpeggio like this
        // press.
        word &= ~bit;
        return false;
    }
    // A release goes where its key went.
    const bool passed = (word & bit) != 0;
    word &= ~bit;
    return passed;
}

bool QVPlexaArpeggiator::addHeld(uint8_t note, uint8_t velocity)
{
    // A key already listed takes the new velocity but keeps its place in the order played.
    for (int i = 0; i < m_heldCount; ++i) {
        if (m_held[i].note == note) {
            m_held[i].velocity = velocity;
            m_held[i].down = 1;
            sortHeld();
            return true;
        }
    }
    // A seventeenth key is not taken.
    if (m_heldCount >= HeldCapacity)
        return false;
    m_held[m_heldCount++] = {note, velocity, 1};
    m_heldChanged = true;
    sortHeld();
    return true;
}

void QVPlexaArpeggiator::releaseHeld(uint8_t note)
{
    for (int i = 0; i < m_heldCount; ++i) {
        // Only marked as up. The entry stays until compactHeld(), so that the pedal or hold can
        // keep it sounding.
        if (m_held[i].note == note)
            m_held[i].down = 0;
    }
    m_heldChanged = true;
    sortHeld();
}

void QVPlexaArpeggiator::compactHeld()
{
    m_heldChanged = false;
    // Pedal or hold keeps released keys in the list, so they go on being played.
    if (m_pedal || m_values[Hold])
        return;
    // Closes the gaps in place and keeps the order played: 60 down, 64 up, 67 down becomes 60, 67.
    int kept = 0;
    for (int i = 0; i < m_heldCount; ++i) {
        if (m_held[i].down)
            m_held[kept++] = m_held[i];
    }
    m_heldCount = kept;
    sortHeld();
}

void QVPlexaArpeggiator::clearHeld()
{
    m_heldCount = 0;
    // With the flag down, nextEvent() does not look at the empty list and stop by itself; callers
    // that want the pattern to end also call requestStop().
    m_heldChanged = false;
}

void QVPlexaArpeggiator::sortHeld()
{
    // m_held stays in the order played and m_byPitch is a sorted copy. The copy carries velocities
    // too, so it must be made again after each change to an entry, not just when keys come or go.
    std::copy(m_held, m_held + m_heldCount, m_byPitch);
    insertionSort(m_byPitch, m_heldCount, [](const Held& a, const Held& b) { return a.note < b.note; });
}

// -- Running -------------------------------------------------------------------------------------

void QVPlexaArpeggiator::start()
{
    m_running = true;
    m_stopRequested = false;
    m_swing = double(m_settings[Swing]);
    double first = m_now + kStartDelay;
    // Rounds up to a multiple of the step: at beat 1.3 with a step of 0.5, the start is at 1.5.
    // The small subtraction keeps a time already on the grid from slipping a whole step through
    // rounding.
    if (Sync(m_values[SyncSetting]) == Sync::BeatSync)
        first = std::ceil(m_now / m_step - 1e-9) * m_step;
    resync(first);
}

void QVPlexaArpeggiator::resync(double first)
{
    m_stepCounter = 0;
    m_gridIndex = 0;
    m_phraseIndex = 0;
    m_commands.reset();
    m_origin = first;
    // A phrase starts with its first event.
    if (mode() == Mode::Phrase && m_phraseCount > 0)
        m_origin = first - phraseTime(m_phrase[0].start);
}

void QVPlexaArpeggiator::requestStop()
{
    // Carried out in nextEvent(), so that the note-offs leave in the stream at the right place.
    if (m_running)
        m_stopRequested = true;
}

void QVPlexaArpeggiator::stopNow()
{
    m_running = false;
    m_stopRequested = false;
    while (m_soundingCount > 0)
        endEarliest();
    // Expression back to full: a controller sequence may have lowered it.
    queue(kController, kExpression, 127);
}

double QVPlexaArpeggiator::stepTime(long index) const
{
    // Odd steps come late by up to a third of a step. With a step of 0.25 and full swing, step 1
    // moves from 0.25 to 0.333 while step 2 stays at 0.5, which splits the pair 2 to 1.
    const double swing = (index & 1) ? m_swing * m_step / 3.0 : 0.0;
    return m_origin + double(index) * m_step + swing;
}

double QVPlexaArpeggiator::nextStepTime() const
{
    if (mode() != Mode::Phrase || m_phraseCount == 0)
        return stepTime(m_gridIndex);
    const double t = phraseTime(m_phrase[m_phraseIndex].start);
    return m_origin + t + phraseSwing(t);
}

double QVPlexaArpeggiator::phraseSwing(double t) const
{
    // The delay grows with the distance from the nearest half beat: at full swing 0.25 moves by
    // 0.083, while 0.5 does not move.
    return m_swing * std::fabs(t - std::round(2.0 * t) / 2.0) / 3.0;
}

int QVPlexaArpeggiator::nextEvent(int frames, uint8_t message[4])
{
    message[3] = 0;
    // Messages from queueEvent() go first. Their frames count from the current position, so after
    // the one at frame 10 is handed out, one at 25 is left at 15.
    if (m_timedCount > 0 && m_timed[0].frame < frames) {
        const int at = m_timed[0].frame;
        std::memcpy(message, m_timed[0].message, 3);
        for (int i = 1; i < m_timedCount; ++i) {
            m_timed[i - 1] = m_timed[i];
            m_timed[i - 1].frame = std::max(m_timed[i - 1].frame - at, 0);
        }
        --m_timedCount;
        m_now += double(at) * m_beatsPerFrame;
        return at;
    }

    int elapsed = 0;
    int answer = frames;
    for (;;) {
        // A step may queue several messages. Each call returns one, and the rest follow at offset
        // 0 before the clock moves again.
        if (m_queued > 0) {
            std::memcpy(message, m_events[m_firstEvent].bytes, 4);
            m_firstEvent = (m_firstEvent + 1) % EventCapacity;
            --m_queued;
            answer = elapsed;
            break;
        }
        if (m_running && m_heldChanged) {
            compactHeld();
            if (m_heldCount == 0)
                requestStop();
        }
        if (m_stopRequested) {
            stopNow();
            // Goes round again so that the messages stopNow() queued are handed out at this same
            // position.
            continue;
        }
        if (!m_running) {
            // The clock also runs while idle, so that a beat-synced start finds the right grid.
            m_now += double(frames - elapsed) * m_beatsPerFrame;
            break;
        }
        // A note-off wins a tie with a step.
        const double step = nextStepTime();
        const bool ending = m_soundingCount > 0 && m_sounding[0].off <= step;
        const double ahead = ((ending ? m_sounding[0].off : step) - m_now) / m_beatsPerFrame;
        // Rounded up so that nothing comes early: 10.3 frames ahead becomes 11. Whatever is
        // overdue plays at once.
        const int k = ahead <= 0.0 ? 0 : int(std::ceil(ahead - 1e-6));
        // An event exactly at the end of the block belongs to the next one. Returning the full
        // frame count means that there was no message.
        if (k >= frames - elapsed) {
            m_now += double(frames - elapsed) * m_beatsPerFrame;
            break;
        }
        m_now += double(k) * m_beatsPerFrame;
        elapsed += k;
        if (ending)
            endEarliest();
        else
            playStep();
    }
    // The time just handed to the caller has passed for the waiting messages too.
    for (int i = 0; i < m_timedCount; ++i)
        m_timed[i].frame = std::max(m_timed[i].frame - answer, 0);
    return answer;
}

// -- Steps ----------------------------------------------------------------------------------------

void QVPlexaArpeggiator::playStep()
{
    const Mode m = mode();
    const int rows = m_values[Rows];
    switch (m) {
    case Mode::StepSeq:
        playRows(false);
        break;
    case Mode::RandSeq:
        playRows(true);
        break;
    case Mode::CtrlSeq:
        queueRow(m_stepCounter % StepCount);
        break;
    case Mode::ElemSeq:
        playElements();
        break;
    case Mode::Phrase:
        playPhrase();
        // A phrase keeps its own position and moves the origin when it repeats, so the counters
        // below do not apply to it.
        return;
    default:
        playArpeggio();
        break;
    }
    // The step counter is the place in the pattern and wraps at the row count. The grid index sets
    // the time and has to keep rising, or the next step would fall in the past.
    ++m_stepCounter;
    if (rows > 0 && m_stepCounter >= rows)
        m_stepCounter = 0;
    ++m_gridIndex;
    if ((m_gridIndex & 1) == 0)
        m_swing = double(m_settings[Swing]);
}

void QVPlexaArpeggiator::playArpeggio()
{
    const int n = m_heldCount;
    if (n == 0)
        return;
    // The held list by pitch, or as played.
    const Held* list = mode() == Mode::AsPlayed ? m_held : m_byPitch;
    const int octaves = std::max(m_values[Octaves], 1);
    const int s = m_stepCounter;
    int entry = 0;
    int octave = 0;
    switch (mode()) {
    case Mode::Down:
        // With three notes and two octaves, step 0 takes the top note in the upper octave and step
        // 3 the top note in the lower one.
        entry = n - 1 - s % n;
        octave = octaves - 1 - (s / n) % octaves;
        break;
    case Mode::UpAndDown: {
        // Up through every note of every octave and back down, the top and
        // the bottom played once.
        const int span = n * octaves;
        // Three notes in one octave give a cycle of 4 and the entries 0, 1, 2, 1. A single note
        // would give 0, so the cycle is at least 1 to keep the modulo valid.
        const int cycle = std::max(2 * span - 2, 1);
        int l = s % cycle;
        if (l >= span)
            l = cycle - l;
        entry = l % n;
        octave = (l / n) % octaves;
        break;
    }
    case Mode::Random:
        octave = m_random.next() % octaves;
        entry = m_random.next() % n;
        break;
    default:
        entry = s % n;
        octave = (s / n) % octaves;
        break;
    }
    const Held& held = list[entry];
    int note = held.note + 12 * octave;
    int velocity = scaledVelocity(held.velocity);
    const int rows = m_values[Rows];
    if (rows > 0) {
        const float* row = m_steps[s % rows];
        // A row value of 0.5 leaves the pitch alone; 0 and 1 move it two octaves down and up.
        note += int(std::lround(48.0f * row[0])) - 24;
        velocity = withFactor(velocity, row[1]);
    }
    if (velocity > 0 && chancePlays(velocity))
        playNote(inKey(fold(note)), velocity, m_now + m_gate);
}

void QVPlexaArpeggiator::playRows(bool randomRow)
{
    const int rows = m_values[Rows];
    const int row = randomRow ? m_random.next() % (rows > 0 ? rows : StepCount) : m_stepCounter % StepCount;
    // Queued ahead of the notes, so the row's controllers arrive before the notes they belong to.
    queueRow(row);
    const float* values = m_steps[row];
    const int shift = m_values[Transpose] + int(std::lround(48.0f * values[0])) - 24;
    for (int i = 0; i < m_heldCount; ++i) {
        const Held& held = m_held[i];
        const int velocity = withFactor(scaledVelocity(held.velocity), values[1]);
        if (velocity > 0 && chancePlays(velocity))
            playNote(inKey(fold(held.note + shift)), velocity, m_now + m_gate);
    }
}

void QVPlexaArpeggiator::playElements()
{
    const int row = m_stepCounter % StepCount;
    queueRow(row);
    const float* values = m_steps[row];
    // The row picks the note the elements' key zones see; the held note
    // gives the pitch.
    const int fixed = fold(int(std::lround(16.0f * values[0])) + 35);
    for (int i = 0; i < m_heldCount; ++i) {
        const Held& held = m_held[i];
        const int velocity = withFactor(scaledVelocity(held.velocity), values[1]);
        // Semitones from middle C, held to a signed byte because it travels in the fourth byte of
        // the event. Key 64 with a transpose of 12 gives 16.
        const int offset = std::clamp(held.note + m_values[Transpose] - 60, -128, 127);
        if (velocity > 0 && chancePlays(velocity))
            playNote(fixed, velocity, m_now + m_gate, offset);
    }
}

void QVPlexaArpeggiator::playPhrase()
{
    if (m_phraseCount == 0) {
        // The grid must move even with nothing to play; otherwise the same step would stay due and
        // nextEvent() would never leave its loop.
        ++m_gridIndex;
        return;
    }
    // Each phrase note moves with the last key played, relative to middle C.
    const int shift =
        m_drumPhrase || m_heldCount == 0 ? 0 : m_held[m_heldCount - 1].note - 60 + m_values[Transpose];
    const float start = m_phrase[m_phraseIndex].start;
    // Everything with the same start is played in one go, in the order of the sorted list.
    while (m_phraseIndex < m_phraseCount && m_phrase[m_phraseIndex].start <= start) {
        const PhraseEvent& event = m_phrase[m_phraseIndex++];
        const uint8_t status = event.message[0] & 0xF0;
        // Commands act even when no key is held, and on the events after them in the list. One
        // with a third byte of 0 is skipped.
        if (PlexaPhraseCommands::isCommand(event.message)) {
            if (event.message[2] > 0)
                m_commands.apply(event.message[1], m_random);
            continue;
        }
        if (m_heldCount == 0 || !m_commands.sounds(event.message[0] & 0x0F))
            continue;
        if (status == kNoteOn && event.message[2] > 0) {
            int note = event.message[1] & 0x7F;
            // The note is put in key as written and shifted afterwards; the shifted note is not
            // checked again.
            if (m_values[ScaleKey] != 0)
                note = inKey(note);
            note = fold(note + shift + m_commands.shift());
            // The end is swung by its own position, not by that of the start, so it stays in line
            // with events that begin there.
            const double t = phraseTime(event.start + event.length);
            const double off = m_origin + t + phraseSwing(t);
            // The step of its four-step unit the event falls on.
            const int step = int(std::fmod(std::floor(4.0 * double(event.start) + 1e-3), 4.0));
            const int velocity =
                m_commands.velocity(scaledVelocity(event.message[2] & 0x7F), step, m_random);
            if (velocity <= 0 || !chancePlays(velocity))
                continue;
            playNote(note, velocity, off);
            if (m_values[Harmony] != 0)
                playNote(fold(note + m_values[Harmony]), velocity, off);
        } else if (status == kController) {
            queue(kController, event.message[1] & 0x7F, event.message[2] & 0x7F);
        }
    }
    if (m_phraseIndex >= m_phraseCount) {
        // Round again, one phrase length later.
        m_phraseIndex = 0;
        const double length = phraseTime(float(m_phraseLength));
        // The length is at least one unit, so each round moves time forward. With a length of 4,
        // an origin now at 10 and the clock at 25, the origin goes on to 22, the round in
        // progress.
        m_origin += length;
        // Rounds that already passed (a step length grown meanwhile) are
        // skipped, not played at once.
        if (m_origin + length < m_now)
            m_origin += std::floor((m_now - m_origin) / length) * length;
    }
}

void QVPlexaArpeggiator::queueRow(int row)
{
    // The row number goes first, then its two values, each held to the 0..127 of a MIDI data byte.
    queue(kController, RowIndex, uint8_t(row));
    queue(kController, RowValueA, uint8_t(std::clamp(int(m_steps[row][3]), 0, 127)));
    queue(kController, RowValueB, uint8_t(std::clamp(int(m_steps[row][4]), 0, 127)));
}

// -- Notes ---------------------------------------------------------------------------------------

int QVPlexaArpeggiator::scaledVelocity(int velocity) const
{
    const int fixed = m_values[FixedVelocity];
    if (fixed < 128)
        return fixed;
    // A velocity of 100 at scale 32 gives 50. The result never falls to 0, which would turn the
    // note-on into a release.
    return std::clamp(velocity * m_values[VelocityScale] / 64, 1, 127);
}

bool QVPlexaArpeggiator::chancePlays(int velocity)
{
    const int c = m_values[Chance];
    // Both ends of the setting and full velocity play without drawing a random number.
    if (c == 0 || c >= 127 || velocity >= 127)
        return true;
    const double miss = 1.0 - double(velocity) / 127.0;
    // Louder notes are likelier to play: velocity 64 at a chance of 64 comes to about 0.38.
    const double p = (double(c) / 127.0) * (1.0 - miss * miss);
    return double(m_random.next()) / 32767.0 < p;
}

int QVPlexaArpeggiator::inKey(int note) const
{
    const int key = m_values[ScaleKey];
    if (key == 0)
        return note;
    // Keys from A, major then minor.
    const int root = ((key - 1) / 2 + 9) % 12;
    const bool minor = ((key - 1) & 1) != 0;
    // Bit n: n semitones above the root lie outside the scale.
    const unsigned accidentals = minor ? 0xA52u /* 1 4 6 9 11 */ : 0x54Au /* 1 3 6 8 10 */;
    // The second modulo keeps the degree in 0..11 when the note lies below the root.
    const int degree = ((note - root) % 12 + 12) % 12;
    if (!((accidentals >> degree) & 1u))
        return note;
    // In both scales the neighbours of an outside note lie inside, so one semitone is enough: in C
    // major 61 becomes 62. At 127 there is no room above, so it goes down.
    return note < 127 ? note + 1 : note - 1;
}

void QVPlexaArpeggiator::playNote(int note, int velocity, double off, int pitchOffset)
{
    // A note number has one entry at most, so one note-off always ends it.
    for (int i = 0; i < m_soundingCount; ++i) {
        if (m_sounding[i].note != note)
            continue;
        // Already sounding: it lasts longer instead of starting again.
        m_sounding[i].off = std::max(m_sounding[i].off, off);
        insertionSort(m_sounding, m_soundingCount, [](const Sounding& a, const Sounding& b) { return a.off < b.off; });
        return;
    }
    if (m_soundingCount >= SoundingCapacity)
        endEarliest();
    // If the ring is full, the note is not recorded either, so no note-off follows for a note that
    // never started.
    if (!queue(kNoteOn, uint8_t(note), uint8_t(velocity), uint8_t(int8_t(pitchOffset))))
        return;
    int at = m_soundingCount++;
    // Kept in order of ending: nextEvent() and endEarliest() look only at the first entry.
    while (at > 0 && m_sounding[at - 1].off > off) {
        m_sounding[at] = m_sounding[at - 1];
        --at;
    }
    m_sounding[at] = {off, uint8_t(note)};
}

void QVPlexaArpeggiator::endEarliest()
{
    if (m_soundingCount == 0)
        return;
    queue(kNoteOff, m_sounding[0].note, 0);
    for (int i = 1; i < m_soundingCount; ++i)
        m_sounding[i - 1] = m_sounding[i];
    --m_soundingCount;
}

bool QVPlexaArpeggiator::queue(uint8_t status, uint8_t a, uint8_t b, uint8_t extra)
{
    // A full ring refuses the new message rather than overwrite one still waiting.
    if (m_queued >= EventCapacity)
        return false;
    Event& e = m_events[(m_firstEvent + m_queued) % EventCapacity];
    e.bytes[0] = status;
    e.bytes[1] = a;
    e.bytes[2] = b;
    e.bytes[3] = extra;
    ++m_queued;
    return true;
}

bool QVPlexaArpeggiator::queueEvent(const uint8_t message[3], int frames)
{
    if (m_timedCount >= EventCapacity)
        return false;
    // Kept in frame order; equal frames in the order queued.
    int at = m_timedCount;
    while (at > 0 && m_timed[at - 1].frame > frames) {
        m_timed[at] = m_timed[at - 1];
        --at;
    }
    // Frames count from the position nextEvent() has reached; a negative one means at once.
    m_timed[at].frame = frames < 0 ? 0 : frames;
    std::memcpy(m_timed[at].message, message, 3);
    ++m_timedCount;
    return true;
}
