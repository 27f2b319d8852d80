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

} // namespace

DeviceValueMailbox::DeviceValueMailbox() = default;

bool DeviceValueMailbox::Receiver::event(QEvent* event)
{
    if (event->type() != deliveryEvent())
        return QObject::event(event);
    if (m_mailbox.m_guard)
        m_mailbox.m_guard([this] { m_mailbox.deliverWaiting(); });
    else
        m_mailbox.deliverWaiting();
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
        if (m_buttonsWaiting.fetch_add(1, std::memory_order_acq_rel) >= kButtonRoom) {
            m_buttonsWaiting.fetch_sub(1, std::memory_order_acq_rel);
            m_droppedButtons.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        m_queue.tryPush(Entry{target, kind, cc, value});
        requestDelivery();
        return;
    }
    std::atomic<uint32_t>& slot = m_slots[cc];
    uint32_t before;
    before = slot.load(std::memory_order_acquire);
    uint32_t after;
    do {
        const bool waiting = before & kWaiting;
        if (kind == Kind::Absolute) {
            Sweep sweep = waiting ? Sweep::of(before) : Sweep::start(value);
            sweep.add(value);
            after = sweep.word();
        } else {
            const int sum = waiting ? sumOf(before) : 0;
            after = wordOf(std::clamp(sum + relativeStep(value), -kMaxRelativeSum, kMaxRelativeSum));
        }
    } while (!slot.compare_exchange_weak(before, after, std::memory_order_acq_rel, std::memory_order_acquire));
    if (before & kWaiting)
        return; // its entry waits already and will take the new value
    pause.pass(Point::SlotWritten);
    // Never full: at most one entry per number and kButtonRoom buttons wait.
    m_queue.tryPush(Entry{target, kind, cc, 0});
    requestDelivery();
}

void DeviceValueMailbox::requestDelivery()
{
    if (m_deliveryRequested.exchange(true, std::memory_order_acq_rel))
        return;
    QCoreApplication::postEvent(&m_receiver, new QEvent(deliveryEvent()));
}

void DeviceValueMailbox::deliverWaiting()
{
    // Cleared first (and read with acquire): what was queued before a post
    // found the flag set is seen below.
    m_deliveryRequested.exchange(false, std::memory_order_acq_rel);
    // A bounded round: a device that keeps sending gets another one later,
    // and the window its turn in between.
    for (size_t round = 0; round < m_queue.capacity(); ++round) {
        std::optional<Entry> entry = m_queue.tryPop();
        if (!entry)
            return;
        if (entry->kind == Kind::Button) {
            m_buttonsWaiting.fetch_sub(1, std::memory_order_acq_rel);
            handOn(entry->target, entry->value);
            continue;
        }
        pause.pass(Point::EntryPopped);
        const uint32_t word = m_slots[entry->cc].exchange(0, std::memory_order_acq_rel);
        pause.pass(Point::ValueTaken);
        if (!(word & kWaiting))
            continue;
        if (entry->kind == Kind::Absolute) {
            Sweep::of(word).replay([&](int value) { handOn(entry->target, value); });
            continue;
        }
        int sum = sumOf(word);
        do
            handOn(entry->target, takeStep(sum) & 0x7F);
        while (sum != 0);
    }
    if (m_queue.hasPending())
        requestDelivery();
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
