#pragma once
// One event of a MIDI clip: a note, a controller change or a pitch bend, as
// 32 bytes. The same bytes are the clip's saved content (the "Events"
// buffer of a DSP clip node: a 32-bit sub-type, then the records back to
// back, little-endian), the list the render-side clip plays, and the note
// list the piano roll edits. So the layout is a file format: it never
// changes, and the static_asserts pin it.
//
// Layout (byte offsets):
//   0  int32   kind       0 note, 1 controller change, 2 pitch bend; other
//                         kinds are kept, never played
//   4  uint32  recordId   set by the recorder; not read back by the clip
//   8  float64 time       content beats (the scale of the clip's start beat)
//  16  float64 endTime    note: end, content beats
//  24  int32   note       note: note number, 0..127
//  28  int32   velocity   note: velocity, 0..127
// A change keeps its data in the bytes of endTime instead:
//  16  int32   controller controller change: its number, 0..127
//  20  int32   value      controller change: its value, 0..127
//  16  uint8   bendLsb    pitch bend: low 7 bits
//  17  uint8   bendMsb    pitch bend: high 7 bits
//
// A song from elsewhere may hold any bytes there: a clip reads its records
// through carriesMidi and leaves out those whose numbers are none of the
// above.
//
// The in-memory struct is the byte form on a little-endian host, so a
// buffer of records is copied as one block both ways (readClipEvents, and a
// vector's data() as the bytes to store); a big-endian build would have to
// swap here.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "ClipEvent records are stored little-endian and copied as bytes"
#endif

struct ClipEvent
{
    enum Kind : int32_t { Note = 0, ControlChange = 1, PitchBend = 2 };
    /// Bytes of one record.
    static constexpr int kSize = 32;
    /// The controller that ends every note a channel holds.
    static constexpr int32_t kAllNotesOff = 123;

    int32_t kind;
    uint32_t recordId;
    double time;
    double endTime;
    int32_t note;
    int32_t velocity;

    // -- The change data in the bytes of endTime ------------------------------

    int32_t controller() const { return field<int32_t>(16); }
    int32_t value() const { return field<int32_t>(20); }
    uint8_t bendLsb() const { return field<uint8_t>(16); }
    uint8_t bendMsb() const { return field<uint8_t>(17); }

    /// Whether every number the record holds is one a MIDI message can
    /// carry: its times are numbers (neither NaN nor infinite) and, by kind,
    /// a note's number and velocity, a controller's number and value, or the
    /// bend's two bytes each lie from 0 to 127. A record of a kind never
    /// played holds nothing to check. A clip checks the records it reads and
    /// leaves out one that fails, so that nothing after (the render, the
    /// MIDI file, the piano roll) cuts, masks or skips a number its own way.
    bool carriesMidi() const
    {
        const auto dataByte = [](int32_t v) { return v >= 0 && v <= 127; };
        switch (kind) {
        case Note:
            return std::isfinite(time) && std::isfinite(endTime) && dataByte(note) && dataByte(velocity);
        case ControlChange:
            return std::isfinite(time) && dataByte(controller()) && dataByte(value());
        case PitchBend:
            return std::isfinite(time) && dataByte(bendLsb()) && dataByte(bendMsb());
        default:
            return true;
        }
    }
    /// Whether a clip plays the record, in the render and in the MIDI file
    /// alike (asked of records that carry MIDI): a note, but one of velocity
    /// 0, which sounds nothing (a note-on of velocity 0 is a note-off, and
    /// would end another clip's note of its pitch); a controller change, but
    /// controller 123 (all notes off), which would end every note the
    /// instrument holds; a bend. Other kinds are kept, never played.
    bool isPlayed() const
    {
        switch (kind) {
        case Note:
            return velocity > 0;
        case ControlChange:
            return controller() != kAllNotesOff;
        case PitchBend:
            return true;
        default:
            return false;
        }
    }

    static ClipEvent makeNote(double start, double end, int note, int velocity)
    {
        ClipEvent e{};
        e.kind = Note;
        e.time = start;
        e.endTime = end;
        e.note = note;
        e.velocity = velocity;
        return e;
    }
    static ClipEvent makeControlChange(double time, int32_t controller, int32_t value)
    {
        ClipEvent e{};
        e.kind = ControlChange;
        e.time = time;
        e.setField(16, controller);
        e.setField(20, value);
        return e;
    }
    static ClipEvent makePitchBend(double time, uint8_t lsb, uint8_t msb)
    {
        ClipEvent e{};
        e.kind = PitchBend;
        e.time = time;
        e.setField(16, lsb);
        e.setField(17, msb);
        return e;
    }

private:
    template <class T>
    T field(size_t offset) const
    {
        T v;
        std::memcpy(&v, reinterpret_cast<const unsigned char*>(this) + offset, sizeof v);
        return v;
    }
    template <class T>
    void setField(size_t offset, T v)
    {
        std::memcpy(reinterpret_cast<unsigned char*>(this) + offset, &v, sizeof v);
    }
};

static_assert(sizeof(ClipEvent) == ClipEvent::kSize, "records are copied as one block of bytes");
static_assert(offsetof(ClipEvent, kind) == 0 && offsetof(ClipEvent, recordId) == 4 && offsetof(ClipEvent, time) == 8
                  && offsetof(ClipEvent, endTime) == 16 && offsetof(ClipEvent, note) == 24
                  && offsetof(ClipEvent, velocity) == 28,
              "ClipEvent layout");

/// The whole records of `length` bytes at `data` into `out` (replacing
/// what it held); trailing bytes that make no whole record are ignored.
inline void readClipEvents(const void* data, int length, std::vector<ClipEvent>& out)
{
    const size_t count = data && length > 0 ? size_t(length) / ClipEvent::kSize : 0;
    out.resize(count);
    if (count)
        std::memcpy(out.data(), data, count * ClipEvent::kSize);
}
