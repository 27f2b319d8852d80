/*
 * Turns MIDI file bytes into a time-ordered list of ready-made event records, keeps files, names
 * and phrases by slot, and works out at which frame each event is due. setFile converts and
 * publishes on the control thread, adopt makes the newest phrase the one playing, and reclaim
 * later frees those left behind. A PhrasePlayhead is placed by restart or locate; each call of
 * next then answers one event and moves on, looping at the end. beginBlock has to open each block,
 * because next limits how much it schedules in one.
 */
#include "players/PhraseSlots.h"

#include "K7Midi/K7MidiEvents.h"
#include "K7Midi/MidiTiming.h"
#include "K7Midi/MidiTrackReader.h"

#include "K7Engine/PitchBend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace players {

namespace {

constexpr uint8_t kNoteOff = 0x80;
constexpr uint8_t kNoteOn = 0x90;
constexpr uint8_t kController = 0xB0;
constexpr uint8_t kPitchBend = 0xE0;

bool inSlots(int slot)
{
    return slot >= 0 && slot < SlotCount;
}

// A channel event of the file: meta and system-exclusive events keep their
// data (a meta event's status is its type, which may be any byte).
bool isChannelEvent(const MidiFileEvent& e)
{
    return e.data == nullptr && (e.status & 0x80) != 0 && e.status < 0xF0;
}

SlotEvent noteEvent(const MidiFileEvent& e)
{
    // A note-on is stored as a K7NoteHead, not as a raw MIDI message like the note-offs and
    // controllers; the channel is dropped in both forms.
    SlotEvent out{};
    K7NoteHead head;
    head.key = e.data1;
    head.velocity = e.data2;
    std::memcpy(out.record, &head, sizeof head);
    return out;
}

SlotEvent messageEvent(uint8_t status, const MidiFileEvent& e)
{
    SlotEvent out{};
    out.record[0] = status;
    out.record[1] = e.data1;
    out.record[2] = e.data2;
    return out;
}

SlotEvent bendEvent(const MidiFileEvent& e)
{
    K7PitchEvent pitch;
    pitch.rangeUp = 12;
    pitch.rangeDown = 12;
    pitch.bend = pitchBendOf(e.data1, e.data2);
    SlotEvent out{};
    // Stops before the due field: a record is timed only when it is queued.
    std::memcpy(out.record, &pitch, offsetof(K7PitchEvent, due));
    return out;
}

} // namespace

int SlotPhrase::firstAfter(double beats) const
{
    // Strictly after: with events at 0, 1, 1 and 2, firstAfter(1) is 3. Past the last event it
    // answers the count. The search relies on the events being sorted by time.
    const auto it = std::upper_bound(events.begin(), events.end(), beats,
                                     [](double b, const SlotEvent& e) { return b < double(e.time); });
    return int(it - events.begin());
}

std::unique_ptr<SlotPhrase> convertPhrase(const void* bytes, int length, PhraseContent content, double barBeats)
{
    auto phrase = std::make_unique<SlotPhrase>();
    const double bar = foldBarBeats(barBeats);
    double last = 0.0;
    if (bytes && length > 0) {
        // The reader parses copies of the tracks: the bytes stay as given.
        MidiTrackReader reader(bytes, length);
        // Puts the events of all tracks into track 0, the only one read below.
        reader.mergeTracks();
        const MidiFileEvent* events = reader.events(0);
        const int count = reader.eventCount(0);
        phrase->events.reserve(std::size_t(count));
        const bool everything = content == PhraseContent::NotesControllersBends;
        for (int i = 0; i < count; ++i) {
            const MidiFileEvent& e = events[i];
            if (!isChannelEvent(e))
                continue;
            const uint8_t status = e.status & 0xF0;
            SlotEvent out;
            // A note-on with velocity 0 is a note-off in MIDI, so it falls through to the next
            // case.
            if (status == kNoteOn && e.data2 > 0)
                out = noteEvent(e);
            else if (status == kNoteOff || status == kNoteOn)
                out = messageEvent(kNoteOff, e);
            else if (everything && status == kController)
                out = messageEvent(kController, e);
            else if (everything && status == kPitchBend)
                out = bendEvent(e);
            else
                continue;
            out.time = float(e.time);
            // Read back from the float, so the length is measured on the time that is stored. A
            // time just under 4 can round to 4.0f, and would otherwise lie at the end of a 4-beat
            // phrase instead of inside it.
            last = double(out.time);
            phrase->events.push_back(out);
        }
    }
    // Whole bars, reaching beyond the last kept event: with a bar of 4, a last event at 3.5 gives
    // 4 beats and one at 4.0 gives 8. Without events it is one bar, so the length stays above
    // zero.
    phrase->length = bar * (std::trunc(last / bar) + 1.0);
    return phrase;
}

// ---------------------------------------------------------------------------

PhraseSlots::PhraseSlots(PhraseContent content) : m_content(content) {}

void PhraseSlots::setFile(int slot, const void* bytes, int length, double barBeats)
{
    if (!inSlots(slot))
        return;
    std::vector<uint8_t>& kept = m_files[std::size_t(slot)];
    if (bytes && length > 0) {
        const auto* b = static_cast<const uint8_t*>(bytes);
        kept.assign(b, b + length);
    } else {
        // Clearing a slot still publishes a phrase, an empty one, so that the audio thread lets go
        // of the old one.
        kept.clear();
    }
    m_phrases[std::size_t(slot)].publish(
        convertPhrase(kept.data(), int(kept.size()), m_content, barBeats));
}

bool PhraseSlots::setName(int slot, const void* text, int length)
{
    if (!inSlots(slot) || !text || length < 0)
        return false;
    // The text ends at its terminator or at the data's end, whichever
    // comes first: a whole name field (a saved row) reads as its name.
    const std::size_t n = strnlen(static_cast<const char*>(text), std::size_t(length));
    // A name that is too long is refused whole and the old one stays.
    if (n > std::size_t(MaxNameLength))
        return false;
    char* field = m_names[slot];
    // Zeroed first, so a shorter name leaves no tail of the longer one before it in the saved
    // field.
    std::memset(field, 0, NameFieldBytes);
    std::memcpy(field, text, n);
    return true;
}

const uint8_t* PhraseSlots::file(int slot, int& length) const
{
    length = 0;
    if (!inSlots(slot) || m_files[std::size_t(slot)].empty())
        return nullptr;
    length = int(m_files[std::size_t(slot)].size());
    return m_files[std::size_t(slot)].data();
}

const char* PhraseSlots::nameField(int slot) const
{
    return m_names[std::clamp(slot, 0, SlotCount - 1)];
}

const SlotPhrase& PhraseSlots::latest(int slot) const
{
    // A slot out of range or without a phrase answers the shared empty phrase, so callers need no
    // null check; playing() does the same for the audio thread.
    const SlotPhrase* p = inSlots(slot) ? m_phrases[std::size_t(slot)].latest() : nullptr;
    return p ? *p : m_empty;
}

void PhraseSlots::reclaim()
{
    for (auto& phrase : m_phrases)
        phrase.reclaim();
}

uint32_t PhraseSlots::adopt()
{
    uint32_t taken = 0;
    for (int n = 0; n < SlotCount; ++n)
        m_phrases[std::size_t(n)].adopt([&](const SlotPhrase&) { taken |= 1u << n; });
    return taken;
}

const SlotPhrase& PhraseSlots::playing(int slot) const
{
    const SlotPhrase* p = inSlots(slot) ? m_phrases[std::size_t(slot)].audioList() : nullptr;
    return p ? *p : m_empty;
}

// ---------------------------------------------------------------------------

double swungTime(double time, const PhraseTiming& timing)
{
    // The shift depends on where the time falls within the swing period; with a depth of 0 the
    // time is unchanged.
    return time + double(triangleOfPhase(float(time), float(timing.swingPeriod))) * timing.swingDepth;
}

void PhrasePlayhead::moveTo(double beats)
{
    m_base = beats;
    m_frames = 0;
}

void PhrasePlayhead::rebase(double beatsPerSample)
{
    // Turns the frames counted so far into beats at the old rate, after which counting starts
    // again from zero.
    moveTo(at(0, beatsPerSample));
}

void PhrasePlayhead::restart()
{
    // m_scheduledInBlock is left as it is, here and in locate, so repeated restarts within a block
    // do not renew its allowance.
    moveTo(0.0);
    m_cursor = 0;
    m_wrapped = false;
    m_parked = false;
}

void PhrasePlayhead::locate(const SlotPhrase& phrase, double beats)
{
    m_wrapped = false;
    m_parked = false;
    m_cursor = 0;
    const double length = phrase.length;
    if (phrase.count() == 0 || !(length > 0.0)) {
        moveTo(beats);
        return;
    }
    // Folds the position into one pass: with a length of 8, 17 becomes 1 and -1 becomes 7.
    double p = std::fmod(beats, length);
    if (p < 0.0)
        p += length;
    // An event within a thousandth of a beat before the position still
    // counts as ahead of it.
    m_cursor = phrase.firstAfter(p - 0.001);
    // No event is left in this pass, so the first one is next and the position becomes negative:
    // at 7 of 8 beats it turns to -1, one beat before the start. m_wrapped stays false, or next
    // would take the length off again.
    if (m_cursor == phrase.count()) {
        m_cursor = 0;
        p -= length;
    }
    moveTo(p);
}

PhrasePlayhead::Due PhrasePlayhead::next(const SlotPhrase& phrase, int frame, const PhraseTiming& timing)
{
    const int count = phrase.count();
    if (count == 0)
        return {};
    // At most count + 1 events are given out per block, which bounds the work when a phrase is
    // much shorter than a block. The playhead then parks, and the caller has to ask again once
    // beginBlock answers true.
    if (m_scheduledInBlock > count) {
        m_parked = true;
        return {};
    }
    if (m_cursor >= count) {
        // A shorter phrase than the cursor knew: on from its start.
        m_cursor = 0;
        m_wrapped = true;
    }
    if (m_wrapped) {
        // Taken off only now, not when the last event was handed out, so the position stays in the
        // old pass until then. At 7.5 of 8 beats it becomes -0.5, and an event at 0 is half a beat
        // ahead.
        m_base -= phrase.length;
        m_wrapped = false;
    }
    const SlotEvent* event = &phrase.events[std::size_t(m_cursor)];
    const double now = at(frame, timing.beatsPerSample);
    // Negative when the event is already late, which gives a due frame before `frame`. The clamp
    // below keeps a huge wait within the range of int.
    const double wait = (swungTime(double(event->time), timing) - now) * timing.samplesPerBeat;
    // A hair above the truncation: a due time on a whole frame stays on it
    // whatever rounding the beats went through.
    const int frames = int(std::clamp(std::trunc(wait + 1e-6), -1.0e9, 1.0e9));
    if (++m_cursor == count) {
        m_cursor = 0;
        m_wrapped = true;
    }
    ++m_scheduledInBlock;
    // The pointer leads into the phrase's own list, so it holds only as long as that phrase does.
    return {event, frame + frames};
}

bool PhrasePlayhead::beginBlock()
{
    m_scheduledInBlock = 0;
    // Answers whether next stopped at its limit in the block before, and clears that, so one
    // parking is reported once.
    const bool parked = m_parked;
    m_parked = false;
    return parked;
}

} // namespace players
