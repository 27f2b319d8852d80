#pragma once
// A phrase block as a test writes it: its size field, the flags byte, the
// six knob values, the floats of globals 17..33, the 80 step values and,
// from byte 504 on, an event list (offset at 496, count at 500) of events
// {float start, float length (units of four steps), three MIDI bytes}.

#include "qelBase/ByteOrder.h"

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace plexatest {

struct PhraseNote
{
    float start;
    float length;
    uint8_t status;
    uint8_t key;
    uint8_t velocity;
};

struct PhraseBlock
{
    static constexpr int ListStart = 504;
    static constexpr int EventBytes = 12;

    uint8_t flags = 0;
    float knobs[6] = {};
    /// Globals 17..33.
    float settings[17] = {};
    float steps[80] = {};
    std::vector<PhraseNote> events;
    /// Whether the int at 500 holds the event count (else 0).
    bool carriesEvents = true;

    QByteArray bytes() const
    {
        std::vector<uint8_t> block(size_t(ListStart + EventBytes * int(events.size())), 0);
        uint8_t* b = block.data();
        qel::le::store<int32_t>(b, int32_t(block.size()));
        b[40] = flags;
        for (int k = 0; k < 6; ++k)
            qel::le::store<float>(b + 44 + 4 * k, knobs[k]);
        for (int i = 0; i < 17; ++i)
            qel::le::store<float>(b + 92 + 4 * i, settings[i]);
        for (int i = 0; i < 80; ++i)
            qel::le::store<float>(b + 172 + 4 * i, steps[i]);
        qel::le::store<int32_t>(b + 496, ListStart);
        qel::le::store<int32_t>(b + 500, carriesEvents ? int32_t(events.size()) : 0);
        for (size_t i = 0; i < events.size(); ++i) {
            uint8_t* e = b + ListStart + EventBytes * int(i);
            qel::le::store<float>(e, events[i].start);
            qel::le::store<float>(e + 4, events[i].length);
            e[8] = events[i].status;
            e[9] = events[i].key;
            e[10] = events[i].velocity;
        }
        return QByteArray(reinterpret_cast<const char*>(block.data()), int(block.size()));
    }
};

} // namespace plexatest
