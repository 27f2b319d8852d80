#pragma once
// The values a device's knobs, faders and buttons send, on their way from
// the MIDI input thread to the personality's handlers on the GUI thread.
//
// Why not a queued signal per message: a device may send thousands of
// control changes a second (a fader swept, an encoder spun, a device that
// repeats its state), and one queued call per message piles up faster than
// the personality's script runs, so the window stalls and the queue grows
// without bound. Here what waits for the GUI thread is bounded and each
// control's values coalesce while they wait:
//   Absolute  the way the knob went, shortened: the first value that
//             waits, the lowest and the highest it reached, in the order it
//             reached them, and the latest (where a knob stands is what
//             matters; the turning points keep a knob swept past the value
//             it has to pick up, with soft takeover, crossing it, and every
//             value handed on is one the knob really had);
//   Relative  the steps add up (an encoder's turns are not lost), handed on
//             in steps of at most 63 either way, the sum held to a few
//             turns' worth;
//   Button    every value is handed on in order (a press and its release
//             both count), up to kButtonRoom waiting at once; beyond that
//             they are dropped and counted.
//
// The order as played. Notes, system-exclusive messages and the transport's
// and navigation's buttons do not pass here: the controller hands them to
// the personality as queued calls of their own, on the same queue of posted
// events as this mailbox's deliveries. A value must reach the personality
// after every such call played before it, so values never coalesce across
// one: after queuing such a call the controller calls fence(), and from
// then on a control's values wait in a new entry, which no delivery posted
// before the call may hand on. Values played between two calls form a
// generation; a delivery hands on only the generations whose calls have
// been heard.
//
// The entries. A ring of kCapacity cells, filled by the MIDI thread alone
// (the head, stored with release once a cell is written) and emptied by
// the GUI thread alone (the tail, stored with release once a cell is read;
// the MIDI thread loads it with acquire before it writes a cell again).
// A cell names its target (the control, or the group and member), its kind,
// its controller number and its generation, and holds the waiting values in
// one atomic word: bit 31 says they wait, the rest holds them (an absolute
// control's first, lowest, highest and latest values in 7 bits each and
// which extreme came last, a relative sum in the low 16 bits as a two's
// complement, a button's own value). The MIDI thread joins a value to its
// control's newest cell with a compare-exchange (acq_rel) while that cell
// still waits, is of this generation and of the same target and kind;
// otherwise it writes a new cell. The GUI thread takes a cell's word with an
// exchange to 0 (acq_rel), frees the cell, then hands the values to the
// target's valueChangedFromDevice; a value that arrives after the take finds
// the word clear and waits in a new cell. So the last value of every control
// arrives, and nothing waits unseen.
//
// Bounded: each control has at most one cell waiting that followed no
// waiting cell of its own (128), buttons at most kButtonRoom, and the cells
// a control opened behind a call while an older one of its own still waits
// at most kLaterRoom. When that room is full (the GUI thread that far
// behind), a control's value joins its newest waiting cell, earlier than the
// calls played since: the value is kept, its order loosened.
//
// The deliveries. A delivery on the GUI thread is requested with one posted
// event, and only when none is pending (a flag exchanged with acq_rel on both
// sides: the GUI thread clears it before it looks at the ring, so what the
// MIDI thread wrote before it found the flag set is seen). fence() posts a
// second kind of event, right after the call it follows, when values were
// written since the last one, an earlier one has not run yet, or values are
// held (below); when it runs (its call heard) it opens the next generation
// and hands on what waits in it. Events carry nothing of ours: Qt's queue,
// which the thread sanitizer cannot see through, hands over no data of
// ours. One delivery hands on at most kCapacity cells: a device that keeps
// sending waits for the next, and the window gets its turn in between.
//
// Held values. The guard may skip a delivery (the personality has not
// handled the last one yet): the values wait, held, until the controller
// hands them on (deliverWaiting) once the personality answered, or before
// the next call it forwards, which was played after them. A flag says so:
// set (release) by the GUI thread when the guard skipped a delivery, before
// the fence's generation is told heard; cleared (release) once a delivery
// handed on everything of the generations heard. A fence that finds values
// held (acquire, after the heard generation) always opens a new
// generation: a generation shared by the values before a call and after it
// would let the values after it go with the held ones, ahead of the call.
//
// A value posted on the GUI thread itself (a program-internal sender, a
// test) is delivered at once, after whatever waits of the generations
// heard; fence() on the GUI thread does nothing (its calls run at once).
//
// Threads: post and fence on the MIDI input thread, one at a time (or on
// the GUI thread); everything else on the GUI thread, which owns the
// mailbox. The targets must outlive the mailbox (the controller owns both
// and the personality goes after it).

#include "qelBase/PausePoint.h"

#include <QObject>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

namespace qel::Tactilink {

namespace Scripted {
class Control;
class ControlGroup;
} // namespace Scripted

class DeviceValueMailbox
{
public:
    enum class Kind : uint8_t { Absolute, Relative, Button };
    /// A control, or member `index` of a group.
    struct Target
    {
        Scripted::Control* control = nullptr;
        Scripted::ControlGroup* group = nullptr;
        int index = 0;

        bool operator==(const Target& other) const
        {
            return control == other.control && group == other.group && index == other.index;
        }
    };
    /// Where post and delivery pass, for tests that hold one side there.
    enum class Point {
        /// post: a new cell holds the value, the GUI thread cannot see it yet.
        SlotWritten,
        /// Delivery: a cell is read, its word not taken yet.
        EntryPopped,
        /// Delivery: the value is taken, not handed on yet.
        ValueTaken,
    };

    /// Button values that may wait at once.
    static constexpr int kButtonRoom = 128;
    /// Cells that may wait at once behind an older waiting cell of the same
    /// control (its values before a note, and after it).
    static constexpr int kLaterRoom = 128;
    /// The most a relative sum holds either way.
    static constexpr int kMaxRelativeSum = 8 * 63;

    /// On the GUI thread, which delivers.
    DeviceValueMailbox();
    ~DeviceValueMailbox();
    DeviceValueMailbox(const DeviceValueMailbox&) = delete;
    DeviceValueMailbox& operator=(const DeviceValueMailbox&) = delete;

    /// MIDI input thread (or the GUI thread): `value` of controller number
    /// `cc` for `target`.
    void post(const Target& target, Kind kind, uint8_t cc, uint8_t value);
    /// MIDI input thread (allocation-free unless it posts an event): the
    /// controller has just queued another call for the personality (a
    /// note, a system-exclusive message, a transport or navigation
    /// button); values posted from now on reach it after that call.
    void fence();
    /// GUI thread: hands on what waits of the generations heard (as much as
    /// was waiting when it began).
    void deliverWaiting();
    /// GUI thread: the guard skipped a delivery, and values of the
    /// generations heard may still wait (until deliverWaiting hands them on).
    bool isHolding() const { return m_holding.load(std::memory_order_relaxed); }
    /// GUI thread, before anything is posted: each requested delivery runs
    /// inside `guard` (the controller bounds the handlers it reaches), which
    /// may also skip it.
    using Guard = std::function<void(const std::function<void()>& deliver)>;
    void setDeliveryGuard(Guard guard) { m_guard = std::move(guard); }

    /// Button values dropped because kButtonRoom were waiting.
    uint64_t droppedButtonValues() const { return m_droppedButtons.load(std::memory_order_relaxed); }
    /// Deliveries requested from the GUI thread and not run yet (0 or 1).
    bool isDeliveryRequested() const { return m_deliveryRequested.load(std::memory_order_acquire); }

    /// Tests only.
    qel::PauseSlot<Point> pause;

private:
    /// One control's (or one button value's) waiting values.
    struct Cell
    {
        Target target;
        Kind kind = Kind::Absolute;
        uint8_t cc = 0;
        /// Counted against kLaterRoom.
        bool later = false;
        uint64_t generation = 0;
        /// kWaiting and the values; 0 once the GUI thread took them.
        std::atomic<uint32_t> word{0};
    };

    static constexpr uint32_t kWaiting = 0x80000000u;
    /// One cell per controller number, the buttons' and the later cells'
    /// room, and the one cell the GUI thread may have taken and not freed.
    static constexpr uint64_t kCapacity = 128 + kButtonRoom + kLaterRoom + 1;

    bool onDeliveringThread() const;
    /// MIDI thread: `value` joined to `cell`'s waiting values; false when
    /// they were taken meanwhile.
    static bool join(Cell& cell, Kind kind, uint8_t value);
    /// MIDI thread: a new cell; false (nothing written) when the ring is
    /// full, which the rooms rule out.
    bool write(const Target& target, Kind kind, uint8_t cc, uint32_t word, bool later);
    void requestDelivery();
    /// GUI thread: hands on the waiting cells up to generation `last`.
    void deliverUpTo(uint64_t last);
    /// The next step of a relative sum, taken from `sum`.
    static int takeStep(int& sum);
    static void handOn(const Target& target, int value);

    std::array<Cell, kCapacity> m_cells;
    /// Cells written (MIDI thread) and freed (GUI thread) since the start.
    std::atomic<uint64_t> m_head{0};
    std::atomic<uint64_t> m_tail{0};
    std::atomic<int> m_buttonsWaiting{0};
    std::atomic<int> m_laterWaiting{0};
    std::atomic<uint64_t> m_droppedButtons{0};
    std::atomic<bool> m_deliveryRequested{false};
    /// The newest generation whose call was heard: stored with release by
    /// the GUI thread when the event of a fence has run, loaded with
    /// acquire by fence().
    std::atomic<uint64_t> m_heardGeneration{0};
    /// Values are held (see above): written by the GUI thread, read by
    /// fence().
    std::atomic<bool> m_holding{false};

    // MIDI thread only.
    /// By controller number: 1 + the position of its newest cell, 0: none.
    std::array<uint64_t, 128> m_newest{};
    uint64_t m_generation = 0;
    bool m_writtenInGeneration = false;

    Guard m_guard;
    /// Lives on the GUI thread: the posted requests for a delivery and the
    /// fences' events come to it (and go with it).
    class Receiver : public QObject
    {
    public:
        explicit Receiver(DeviceValueMailbox& mailbox) : m_mailbox(mailbox) {}
        bool event(QEvent* event) override;

    private:
        DeviceValueMailbox& m_mailbox;
    };

    Receiver m_receiver{*this};
};

} // namespace qel::Tactilink
