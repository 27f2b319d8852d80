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
// Notes never pass here (they stay queued signals, one per note).
//
// The hand-over. Each controller number (0..127) has a slot word: bit 31
// says a value waits, the rest holds it (an absolute control's first,
// lowest, highest and latest values in 7 bits each and which extreme came
// last, a relative sum in the low 16 bits as a two's complement). The MIDI
// thread updates the word with a compare-exchange (acq_rel); when the word
// was not waiting before, it queues an entry naming the target (the
// control, or the group and member) on a bounded queue, after the word (so
// the GUI thread never finds an entry whose value is not there yet). At
// most one entry per number waits, so 128 places plus kButtonRoom for
// buttons never run out. A delivery on the GUI thread is requested with one
// posted event, and only when none is pending (a flag exchanged with
// acq_rel on both sides: the GUI thread clears it before it looks at the
// queue, so what the MIDI thread queued before it found the flag set is
// seen). Being a posted event, the delivery keeps its place among the
// other calls the MIDI thread queued (notes, the transport's buttons), and
// one delivery hands on at most as many values as the queue holds: a
// device that keeps sending waits for the next. The GUI thread pops an
// entry, then takes the word (exchange to 0, acquire) and hands the values
// to the target's valueChangedFromDevice; a value that arrives after that
// finds the word clear and queues a new entry. So the last value of every
// control arrives, and nothing waits unseen.
//
// A value posted on the GUI thread itself (a program-internal sender, a
// test) is delivered at once, after whatever waits.
//
// Threads: post on the MIDI input thread, one at a time (or on the GUI
// thread); everything else on the GUI thread, which owns the mailbox. The
// targets must outlive the mailbox (the controller owns both and the
// personality goes after it).

#include "qelBase/BoundedMpscQueue.h"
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
    };
    /// Where post and delivery pass, for tests that hold one side there.
    enum class Point {
        /// post: the slot word holds the value, its entry is not queued yet.
        SlotWritten,
        /// Delivery: an entry is popped, its slot word not taken yet.
        EntryPopped,
        /// Delivery: the value is taken, not handed on yet.
        ValueTaken,
    };

    /// Button values that may wait at once.
    static constexpr int kButtonRoom = 128;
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
    /// GUI thread: hands on what waits (as much as was waiting when it
    /// began; more asks for another delivery).
    void deliverWaiting();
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
    struct Entry
    {
        Target target;
        Kind kind = Kind::Absolute;
        uint8_t cc = 0;
        /// A button's own value; the others' wait in the slot word.
        uint8_t value = 0;
    };

    static constexpr uint32_t kWaiting = 0x80000000u;
    static constexpr uint32_t kValueMask = 0xFFFFu;

    bool onDeliveringThread() const;
    void requestDelivery();
    /// The next step of a relative sum, taken from `sum`.
    static int takeStep(int& sum);
    static void handOn(const Target& target, int value);

    std::array<std::atomic<uint32_t>, 128> m_slots{};
    qel::BoundedMpscQueue<Entry> m_queue{128 + kButtonRoom};
    std::atomic<int> m_buttonsWaiting{0};
    std::atomic<uint64_t> m_droppedButtons{0};
    std::atomic<bool> m_deliveryRequested{false};
    Guard m_guard;
    /// Lives on the GUI thread: the posted requests for a delivery come to
    /// it (and go with it). A plain event, not a posted call of a function
    /// object: the request carries nothing of ours that the MIDI thread
    /// wrote, so Qt's queue, which the thread sanitizer cannot see through,
    /// hands over no data of ours.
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
