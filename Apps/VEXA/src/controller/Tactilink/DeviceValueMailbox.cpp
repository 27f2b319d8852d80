#include "controller/Tactilink/DeviceValueMailbox.h"

#include "controller/Tactilink/Controls.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <algorithm>

namespace qel::Tactilink {

namespace {

/// A relative value's signed step: 0..63 forward, 64..127 back by 128 - v.
int relativeStep(uint8_t value)
{
    return value < 64 ? value : int(value) - 128;
}

int sumOf(uint32_t word)
{
    return int16_t(uint16_t(word & 0xFFFFu));
}

/// An absolute control's waiting values, as its slot word holds them.
struct Sweep
{
    uint32_t first;
    uint32_t lowest;
    uint32_t highest;
    uint32_t latest;
    /// The highest was reached after the lowest.
    bool highestLater;

    static Sweep start(uint8_t value) { return {value, value, value, value, false}; }
    static Sweep of(uint32_t word)
    {
        return {(word >> 21) & 0x7F, (word >> 14) & 0x7F, (word >> 7) & 0x7F, word & 0x7F, (word & (1u << 28)) != 0};
    }
    uint32_t word() const
    {
        return 0x80000000u | (highestLater ? 1u << 28 : 0u) | first << 21 | lowest << 14 | highest << 7 | latest;
    }
    void add(uint8_t value)
    {
        if (value < lowest) {
            lowest = value;
            highestLater = false;
        } else if (value > highest) {
            highest = value;
            highestLater = true;
        }
        latest = value;
    }
    /// The values to hand on, in order, none repeated at once.
    template <class HandOn>
    void replay(HandOn handOn) const
    {
        const uint32_t path[] = {first, highestLater ? lowest : highest, highestLater ? highest : lowest, latest};
        int previous = -1;
        for (uint32_t value : path)
            if (int(value) != previous)
                handOn(previous = int(value));
    }
};

uint32_t wordOf(int sum)
{
    return 0x80000000u | uint32_t(uint16_t(int16_t(sum)));
}

/// The event that asks the GUI thread for a delivery.
QEvent::Type deliveryEvent()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

/// The event a fence posts: the call before it was heard.
QEvent::Type heardEvent()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

} // namespace

DeviceValueMailbox::DeviceValueMailbox() = default;

bool DeviceValueMailbox::Receiver::event(QEvent* event)
{
    const bool heard = event->type() == heardEvent();
    if (!heard && event->type() != deliveryEvent())
        return QObject::event(event);
    // The generation after the call that was heard, when the event is a
    // fence's; the GUI thread alone changes it.
    const uint64_t last = m_mailbox.m_heardGeneration.load(std::memory_order_relaxed) + (heard ? 1 : 0);
    bool delivered = false;
    const auto deliver = [this, last, &delivered] {
        delivered = true;
        m_mailbox.deliverUpTo(last);
    };
    if (m_mailbox.m_guard)
        m_mailbox.m_guard(deliver);
    else
        deliver();
    // Before the generation is told heard: a fence that finds it heard
    // finds the values held too.
    if (!delivered)
        m_mailbox.m_holding.store(true, std::memory_order_release);
    // After the delivery: a fence that finds it so knows that no delivery
    // which may still hand on values of this generation waits or runs.
    // Also when the guard skipped the delivery, or later ones would wait
    // for ever.
    if (heard)
        m_mailbox.m_heardGeneration.store(last, std::memory_order_release);
    return true;
}

DeviceValueMailbox::~DeviceValueMailbox() = default;

bool DeviceValueMailbox::onDeliveringThread() const
{
    return QThread::currentThread() == m_receiver.thread();
}

void DeviceValueMailbox::post(const Target& target, Kind kind, uint8_t cc, uint8_t value)
{
    if (onDeliveringThread()) {
        deliverWaiting();
        handOn(target, value);
        return;
    }
    cc &= 0x7F;
    if (kind == Kind::Button) {
        if (m_buttonsWaiting.fetch_add(1, std::memory_order_acq_rel) >= kButtonRoom ||
            !write(target, kind, cc, kWaiting | value, false)) {
            m_buttonsWaiting.fetch_sub(1, std::memory_order_acq_rel);
            m_droppedButtons.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    // The control's newest cell, unless the ring has reused its place since
    // (it was taken then).
    const uint64_t newest = m_newest[cc];
    const uint64_t head = m_head.load(std::memory_order_relaxed);
    Cell* cell = newest != 0 && newest - 1 + kCapacity >= head ? &m_cells[(newest - 1) % kCapacity] : nullptr;
    const bool sameControl = cell && cell->target == target && cell->kind == kind;
    if (sameControl && cell->generation == m_generation && join(*cell, kind, value))
        return;
    // A new cell. Behind a waiting one of the control's own it takes the
    // later room; with none left the value joins the waiting one, ahead of
    // the calls played since.
    bool later = cell && (cell->word.load(std::memory_order_acquire) & kWaiting);
    if (later && m_laterWaiting.fetch_add(1, std::memory_order_acq_rel) >= kLaterRoom) {
        m_laterWaiting.fetch_sub(1, std::memory_order_acq_rel);
        if (sameControl && join(*cell, kind, value))
            return;
        // Taken meanwhile: the new cell follows none of its own. (A cell of
        // another target or kind on this number cannot take the value; it
        // is dropped, which only a personality that changes a control's
        // kind while the GUI thread lags that far meets.)
        if (cell->word.load(std::memory_order_acquire) & kWaiting)
            return;
        later = false;
    }
    const uint32_t word = kind == Kind::Absolute ? Sweep::start(value).word()
                                                  : wordOf(std::clamp(relativeStep(value), -kMaxRelativeSum, kMaxRelativeSum));
    if (!write(target, kind, cc, word, later) && later)
        m_laterWaiting.fetch_sub(1, std::memory_order_acq_rel);
}

bool DeviceValueMailbox::join(Cell& cell, Kind kind, uint8_t value)
{
    uint32_t before = cell.word.load(std::memory_order_acquire);
    uint32_t after;
    do {
        if (!(before & kWaiting))
            return false; // taken: the value waits anew
        if (kind == Kind::Absolute) {
            Sweep sweep = Sweep::of(before);
            sweep.add(value);
            after = sweep.word();
        } else {
            after = wordOf(std::clamp(sumOf(before) + relativeStep(value), -kMaxRelativeSum, kMaxRelativeSum));
        }
    } while (!cell.word.compare_exchange_weak(before, after, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

bool DeviceValueMailbox::write(const Target& target, Kind kind, uint8_t cc, uint32_t word, bool later)
{
    const uint64_t head = m_head.load(std::memory_order_relaxed);
    // Acquire: the GUI thread has finished reading the cell it freed.
    if (head - m_tail.load(std::memory_order_acquire) >= kCapacity)
        return false;
    Cell& cell = m_cells[head % kCapacity];
    cell.target = target;
    cell.kind = kind;
    cell.cc = cc;
    cell.later = later;
    cell.generation = m_generation;
    cell.word.store(word, std::memory_order_relaxed);
    pause.pass(Point::SlotWritten);
    // Release: the cell is whole before the GUI thread sees it.
    m_head.store(head + 1, std::memory_order_release);
    if (kind != Kind::Button)
        m_newest[cc] = head + 1;
    m_writtenInGeneration = true;
    requestDelivery();
    return true;
}

void DeviceValueMailbox::fence()
{
    if (onDeliveringThread())
        return;
    // Nothing written since the last fence, its event has run, and nothing
    // is held: no delivery before the call can hand on what comes after it.
    if (!m_writtenInGeneration && m_heardGeneration.load(std::memory_order_acquire) == m_generation &&
        !m_holding.load(std::memory_order_acquire))
        return;
    ++m_generation;
    m_writtenInGeneration = false;
    QCoreApplication::postEvent(&m_receiver, new QEvent(heardEvent()));
}

void DeviceValueMailbox::requestDelivery()
{
    if (m_deliveryRequested.exchange(true, std::memory_order_acq_rel))
        return;
    QCoreApplication::postEvent(&m_receiver, new QEvent(deliveryEvent()));
}

void DeviceValueMailbox::deliverWaiting()
{
    deliverUpTo(m_heardGeneration.load(std::memory_order_relaxed));
}

void DeviceValueMailbox::deliverUpTo(uint64_t last)
{
    // Cleared first (and read with acquire): what was written before a post
    // found the flag set is seen below.
    m_deliveryRequested.exchange(false, std::memory_order_acq_rel);
    // A bounded round: a device that keeps sending gets another one later
    // (its new cells requested it), and the window its turn in between.
    for (uint64_t round = 0; round < kCapacity; ++round) {
        const uint64_t tail = m_tail.load(std::memory_order_relaxed);
        // Everything of the generations heard is handed on: nothing is held
        // any more (after the values, so a fence that finds this finds no
        // delivery running that could take what it follows).
        if (tail == m_head.load(std::memory_order_acquire)) {
            m_holding.store(false, std::memory_order_release);
            return;
        }
        Cell& cell = m_cells[tail % kCapacity];
        if (cell.generation > last) {
            // Its call has not been heard yet: a fence's event brings it.
            m_holding.store(false, std::memory_order_release);
            return;
        }
        const Target target = cell.target;
        const Kind kind = cell.kind;
        const bool later = cell.later;
        if (kind != Kind::Button)
            pause.pass(Point::EntryPopped);
        const uint32_t word = cell.word.exchange(0, std::memory_order_acq_rel);
        if (kind != Kind::Button)
            pause.pass(Point::ValueTaken);
        // Freed before the values are handed on: the handlers may take long.
        m_tail.store(tail + 1, std::memory_order_release);
        if (kind == Kind::Button)
            m_buttonsWaiting.fetch_sub(1, std::memory_order_acq_rel);
        else if (later)
            m_laterWaiting.fetch_sub(1, std::memory_order_acq_rel);
        if (!(word & kWaiting))
            continue;
        if (kind == Kind::Button) {
            handOn(target, int(word & 0x7F));
        } else if (kind == Kind::Absolute) {
            Sweep::of(word).replay([&](int value) { handOn(target, value); });
        } else {
            int sum = sumOf(word);
            do
                handOn(target, takeStep(sum) & 0x7F);
            while (sum != 0);
        }
    }
}

int DeviceValueMailbox::takeStep(int& sum)
{
    const int step = std::clamp(sum, -63, 63);
    sum -= step;
    return step;
}

void DeviceValueMailbox::handOn(const Target& target, int value)
{
    if (target.control)
        emit target.control->valueChangedFromDevice(value);
    else if (target.group)
        emit target.group->valueChangedFromDevice(target.index, value);
}

} // namespace qel::Tactilink
