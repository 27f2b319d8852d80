/*
 * Turns a step key into the chord positions that sound, keeps the notes each step key started, and
 * works out strum delays and velocities. ChordArpeggio carries a pointer, table counters and a
 * direction from one step to the next, so steps must be played in pattern order: some keys just
 * move the pointer, and later ones play what it points at. Random values come from the caller's
 * generator, so the order of calls decides what later steps draw.
 */
#include "chord/ChordSteps.h"

#include <algorithm>
#include <iterator>

namespace chord {

namespace {

// Pointer values by chord size (row n - 1) and counter (0..3): four columns
// for the A walks, two for the B walks.
const uint8_t kOrderA[10][4][4] = {
    {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {{0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}},
    {{0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, {2, 2, 2, 2}},
    {{0, 0, 0, 0}, {1, 1, 1, 1}, {1, 2, 1, 2}, {3, 3, 3, 3}},
    {{0, 0, 0, 0}, {1, 1, 1, 1}, {1, 2, 1, 2}, {3, 4, 3, 4}},
    {{0, 1, 0, 1}, {1, 1, 1, 1}, {2, 3, 2, 3}, {4, 5, 4, 5}},
    {{0, 1, 0, 1}, {1, 1, 1, 1}, {2, 3, 4, 3}, {5, 6, 5, 6}},
    {{0, 1, 0, 1}, {1, 1, 1, 1}, {2, 3, 4, 3}, {5, 6, 7, 6}},
    {{0, 1, 2, 1}, {1, 2, 1, 2}, {3, 4, 5, 4}, {6, 7, 8, 7}},
    {{0, 1, 2, 1}, {1, 2, 1, 2}, {3, 4, 5, 6}, {7, 8, 9, 8}},
};
// Keys 10 to 13 read this table, the first column with counter 2 and the second with counter 3.
// Keys 50 and 51 use the same counters on the other table, so the two families advance each other.
const uint8_t kOrderB[10][2][4] = {
    {{0, 0, 0, 0}, {0, 0, 0, 0}},
    {{1, 1, 1, 1}, {1, 1, 1, 1}},
    {{1, 1, 1, 1}, {2, 2, 2, 2}},
    {{1, 2, 1, 2}, {3, 3, 3, 3}},
    {{1, 2, 1, 2}, {3, 4, 3, 4}},
    {{1, 2, 3, 2}, {4, 5, 4, 5}},
    {{1, 2, 3, 2}, {4, 5, 6, 5}},
    {{1, 2, 3, 2}, {4, 5, 6, 7}},
    {{1, 2, 3, 4}, {5, 6, 7, 8}},
    {{2, 3, 4, 5}, {6, 7, 8, 9}},
};

// A position brought into 0..n-1 by whole turns.
int wrap(int position, int n)
{
    // A C++ remainder keeps the sign of the dividend, hence the second turn: position -1 of 4
    // gives -1, then 3. n must not be 0, which play ensures by returning early.
    return ((position % n) + n) % n;
}

} // namespace

void ChordArpeggio::reset()
{
    m_pointer = 0;
    std::fill(std::begin(m_counters), std::end(m_counters), 0);
    m_upward = true;
}

void ChordArpeggio::add(StepNotes& out, int position, int notes) const
{
    if (out.count < MaxVoices && position >= 0 && position < notes)
        out.position[out.count++] = uint8_t(position);
}

void ChordArpeggio::strum(StepNotes& out, int from, int notes, int strumType) const
{
    out.strum = true;
    if (strumType <= 1) {
        for (int i = from; i < notes; ++i)
            add(out, i, notes);
    } else {
        for (int i = notes - 1; i >= from; --i)
            add(out, i, notes);
    }
}

StepNotes ChordArpeggio::play(int key, int strumType, int n, K7Rand15& random)
{
    StepNotes out;
    if (n <= 0)
        return out;
    n = std::min(n, MaxVoices);
    // The remainder keeps the row inside the ten-row tables whatever MaxVoices allows.
    const int row = (n - 1) % 10;
    // A pointer left from a larger chord plays the nearest note there is.
    const auto at = [&]() { return std::clamp(m_pointer, 0, n - 1); };
    // Answers the counter's old value and stores the next, so the first step after a reset reads
    // entry 0, and entry 3 is followed by entry 0.
    const auto advance = [&](int counter) {
        const int c = m_counters[counter];
        m_counters[counter] = (c + 1) % 4;
        return c;
    };
    switch (key) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7:
        strum(out, 1, n, strumType);
        break;
    case 8: case 9:
        add(out, 0, n);
        break;
    case 10: case 11:
        m_pointer = kOrderB[row][0][advance(2)];
        add(out, at(), n);
        break;
    case 12: case 13:
        m_pointer = kOrderB[row][1][advance(3)];
        add(out, at(), n);
        break;
    case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 21: case 22:
        strum(out, 0, n, strumType);
        break;
    case 36: m_pointer = 0; break;
    case 37: m_pointer = n < 2 ? n - 1 : 1; break;
    case 38: m_pointer = n - 1; break;
    case 39: m_pointer = std::max(0, n - 2); break;
    case 40: case 41: m_pointer = wrap(m_pointer + (key - 39), n); break;
    case 42: case 43: m_pointer = wrap(m_pointer - (key - 41), n); break;
    // These moves skip the lowest note: from pointer 3 of 4 notes, key 44 wraps to 0 and lands on
    // 1. The last limit takes that 1 back to 0 in a one-note chord.
    case 44: case 45:
        m_pointer = wrap(m_pointer + (key - 43), n);
        if (m_pointer == 0)
            m_pointer = 1;
        m_pointer = std::min(m_pointer, n - 1);
        break;
    case 46: case 47:
        m_pointer = wrap(m_pointer - (key - 45), n);
        if (m_pointer == 0)
            m_pointer = n - 1;
        break;
    case 48: m_pointer = kOrderA[row][0][advance(1)]; break;
    case 49:
        m_pointer = kOrderA[row][1][advance(1)];
        if (n > 1 && m_pointer == 0)
            m_pointer = 1;
        break;
    case 50: m_pointer = kOrderA[row][2][advance(2)]; break;
    case 51: m_pointer = kOrderA[row][3][advance(3)]; break;
    case 52: m_pointer = int(random.nextUnipolar() * (float(n) - 0.1f)); break;
    // Leaves the lowest note out. With four notes a draw of 1 gives 2.9, cut to 2, plus 1 is 3,
    // still inside the chord; a one-note chord makes no draw.
    case 53: m_pointer = n == 1 ? 0 : int(random.nextUnipolar() * (float(n) - 1.1f)) + 1; break;
    // The turn goes to the neighbour of the end note, so an end isn't repeated: four notes walk 0
    // 1 2 3 2 1 0 1.
    case 58:
        if (m_upward) {
            if (++m_pointer > n - 1) {
                m_pointer = std::max(0, n - 2);
                m_upward = false;
            }
        } else if (--m_pointer < 0) {
            m_pointer = n < 2 ? 0 : 1;
            m_upward = true;
        }
        break;
    case 60: case 61: case 96: case 97: case 98: case 99: case 100: case 101:
        add(out, at(), n);
        break;
    case 62: case 63: {
        const int p = at();
        add(out, p, n);
        if (n > 1)
            add(out, p + 1 > n - 1 ? 0 : p + 1, n);
        break;
    }
    case 64: case 65: {
        const int p = at();
        add(out, p, n);
        if (n > 1)
            add(out, wrap(p + 2, n), n);
        break;
    }
    case 66: case 67: {
        const int p = at();
        add(out, p, n);
        if (n > 1) {
            const int partner = p + 1;
            add(out, partner > n - 1 || partner == 0 ? 1 : partner, n);
        }
        break;
    }
    case 68: case 69: {
        const int p = at();
        add(out, p, n);
        if (n > 1) {
            const int partner = wrap(p + 2, n);
            add(out, partner == 0 ? 1 : partner, n);
        }
        break;
    }
    // The lowest note joins when the pointer is elsewhere, so it isn't added twice.
    case 70: case 71: {
        const int p = at();
        add(out, p, n);
        if (n > 1 && p > 0)
            add(out, 0, n);
        break;
    }
    case 72: case 73: {
        const int p = at();
        add(out, p, n);
        if (n > 1 && p < n - 1)
            add(out, n - 1, n);
        break;
    }
    case 74:
        for (int i = 0; i < n; ++i)
            add(out, i, n);
        break;
    case 75:
        for (int i = n == 1 ? 0 : 1; i < n; ++i)
            add(out, i, n);
        break;
    default:
        if (key >= 84 && key <= 94)
            add(out, key - 84, n);
        break;
    }
    return out;
}

int SoundingSteps::record(int stepKey, int note, int key)
{
    if (stepKey < 0 || stepKey >= StepKeys)
        return -1;
    // Taken places form an unbroken run from the front, which release relies on when it stops at
    // the first free one. A negative note marks a free place, so the note passed in must not be
    // negative.
    Note* notes = m_notes[stepKey];
    int at = 0;
    while (at < PerStepKey && notes[at].note >= 0)
        ++at;
    int displaced = -1;
    if (at == PerStepKey) {
        // An eleventh note goes to place 9; the key there is read before it is overwritten,
        // because the caller still has to end it.
        at = PerStepKey - 1;
        displaced = notes[at].key;
    }
    notes[at] = {int16_t(note), int16_t(key)};
    return displaced;
}

// Forgets the notes without reporting them, so keys that still sound have to be ended beforehand.
void SoundingSteps::clear()
{
    for (Note* notes : m_notes)
        std::fill(notes, notes + PerStepKey, Note{});
}

void strumDelays(const int* keys, int count, int strumType, int rootPitchClass, double sampleRate,
                 double chordTime, K7Rand15& random, int* delays)
{
    if (strumType >= 1) {
        for (int j = 0; j < count; ++j)
            delays[j] = int(sampleRate * j * chordTime);
        return;
    }
    // Random delays add up from note to note. The root sets the sum back to 0 and can therefore
    // sound before notes listed ahead of it; a second root an octave away counts as an ordinary
    // note.
    int running = 0;
    bool rootSeen = false;
    for (int j = 0; j < count; ++j) {
        if (!rootSeen && ((keys[j] % 12) + 12) % 12 == rootPitchClass) {
            rootSeen = true;
            running = 0;
        } else {
            running += int(random.nextUnipolar() * 0.5 * sampleRate * chordTime);
        }
        delays[j] = running;
    }
}

int stepVelocity(int playedVelocity, int stepVelocity, float humanize, K7Rand15& random)
{
    // Multiplying before dividing keeps the precision: 100 with a step velocity of 45 gives 50,
    // while 45 / 90 on its own would give 0.
    const int scaled = std::min(127, playedVelocity * stepVelocity / 90);
    // The draw is made even at humanize 0, so the generator moves on with each call. At depth 0.5,
    // a scaled 50 and a draw of 0.5 give 25 + 31.75, cut to 56.
    const int v = int((1.0f - humanize) * float(scaled) + humanize * 127.0f * random.nextUnipolar());
    // A note starts with a velocity: a very soft step still sounds.
    return std::clamp(v, 1, 127);
}

} // namespace chord
