/*
 * Stands in for the loaded content and the effects so that tests can check both the data used and
 * the calls made. A test first adds entries and samples, which live in maps keyed by kind, bank
 * and number; acquiring an entry then publishes its data through a slot and counts the use, and
 * releasing lowers the count. Zone tables are written and searched in the same packed layout. The
 * effect keeps its record in a fixed buffer and counts its live instances across the program.
 */
#pragma once
// A content made in the test (entries, zone tables and user samples the test
// adds) and an effect type that records what it is told: what the elements
// hold, without banks on disk or the synth's effects.

#include "PlexaFX.h"
#include "PlexaValues.h"
#include "QVPlexaContent.h"

#include "K7Engine/k7CLocale.h"
#include "qelBase/ByteOrder.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace plexatest {

/// Entries the test adds, loaded at once when an element acquires them.
/// Every acquire and release is written down as "acquire k.b.e[a]" /
/// "release k.b.e[a]".
class TestContent : public QVPlexaContent
{
public:
    /// One 64-byte zone record: key and velocity ranges, flags, the user
    /// sample it plays.
    struct Zone
    {
        // Both ends of a range belong to the zone. Each value is packed into one byte without
        // masking, so it must lie in 0..255 or it spills into its neighbours.
        int lowKey, highKey, lowVelocity, highVelocity;
        uint32_t flags;
        uint32_t sample;
    };

    void addEntry(Kind kind, int bank, int entry, std::vector<uint8_t> bytes = std::vector<uint8_t>(64, 0))
    {
        // Adding the same key again replaces the bytes in place, and a slot handed out earlier
        // still points at this entry.
        auto& e = m_entries[key(kind, bank, entry)];
        e.bytes = std::move(bytes);
        // Taken only after the move, since the pointer must refer to the buffer the entry now
        // owns.
        e.data.bytes = e.bytes.data();
        e.data.size = int32_t(e.bytes.size());
    }
    /// A sample entry whose data is the zone table of `zones`.
    void addSampleEntry(Kind kind, int bank, int entry, const std::vector<Zone>& zones)
    {
        std::vector<uint8_t> bytes(zones.size() * ZoneRecordSize, 0);
        for (size_t i = 0; i < zones.size(); ++i) {
            const Zone& z = zones[i];
            uint8_t* record = bytes.data() + i * ZoneRecordSize;
            // Keys 36..60 at velocities 1..127 pack to 0x3C7F2401: high key, high velocity, low
            // key, low velocity from the top byte down.
            const uint32_t ranges = uint32_t(z.lowVelocity) | uint32_t(z.lowKey) << 8
                                    | uint32_t(z.highVelocity) << 16 | uint32_t(z.highKey) << 24;
            qel::le::store<uint32_t>(record, ranges);
            qel::le::store<uint32_t>(record + 4, z.flags);
            qel::le::store<uint32_t>(record + 8, z.sample);
        }
        addEntry(kind, bank, entry, std::move(bytes));
    }
    void addUserSample(Kind kind, int bank, int number)
    {
        // Fills the block with the number's low byte, so a test can tell from the data which
        // sample it got: 3 gives sixteen bytes of 3.
        addUserSample(kind, bank, number, std::vector<uint8_t>(16, uint8_t(number)));
    }
    /// A user sample whose block is `bytes`.
    void addUserSample(Kind kind, int bank, int number, std::vector<uint8_t> bytes)
    {
        auto& s = m_samples[key(kind, bank, number)];
        s.bytes = std::move(bytes);
        s.data.bytes = s.bytes.data();
        s.data.size = int32_t(s.bytes.size());
    }
    const QVPlexaData* sample(Kind kind, int bank, int number) const
    {
        // Looks up with find, as operator[] would insert an empty sample for an unknown number.
        auto it = m_samples.find(key(kind, bank, number));
        return it == m_samples.end() ? nullptr : &it->second.data;
    }
    int uses(Kind kind, int bank, int entry) const
    {
        auto it = m_entries.find(key(kind, bank, entry));
        return it == m_entries.end() ? 0 : it->second.uses;
    }

    std::vector<std::string> log;

    const QVPlexaDataSlot* element(Kind kind, int bank, int entry, bool alternate) override
    {
        // Logged before the lookup, so an acquire that finds no entry shows up too.
        log.push_back("acquire " + name(kind, bank, entry, alternate));
        auto it = m_entries.find(key(kind, bank, entry));
        if (it == m_entries.end())
            return nullptr;
        ++it->second.uses;
        // The release order lets a reader that loads the slot with acquire see the data filled in
        // before it.
        it->second.slot.store(&it->second.data, std::memory_order_release);
        return &it->second.slot;
    }
    void release(Kind kind, int bank, int entry, bool alternate) override
    {
        log.push_back("release " + name(kind, bank, entry, alternate));
        auto it = m_entries.find(key(kind, bank, entry));
        // The count stops at zero, and the slot keeps its data after the last release. The
        // alternate flag changes only the log: both forms share one count.
        if (it != m_entries.end() && it->second.uses > 0)
            --it->second.uses;
    }
    void entryName(Kind kind, int bank, int entry, char* out, size_t size) const override
    {
        // A negative entry asks for the name of the bank itself.
        if (entry < 0)
            k7FormatC(out, size, "Bank %d", bank);
        else
            k7FormatC(out, size, "Entry %d.%d.%d", int(kind), bank, entry);
    }
    int findZone(const QVPlexaData& table, int key, int velocity, int from) const override
    {
        // Starts at `from`, so passing the last hit plus one finds the next overlapping zone. A
        // record cut off at the table's end is not read: with 64-byte records, 100 bytes hold one
        // zone.
        for (int i = from; (i + 1) * ZoneRecordSize <= table.size; ++i) {
            const uint32_t ranges = qel::le::load<uint32_t>(table.bytes + i * ZoneRecordSize);
            const int lowVelocity = int(ranges & 0xFF);
            const int lowKey = int((ranges >> 8) & 0xFF);
            const int highVelocity = int((ranges >> 16) & 0xFF);
            const int highKey = int(ranges >> 24);
            if (key >= lowKey && key <= highKey && velocity >= lowVelocity && velocity <= highVelocity)
                return i;
        }
        return -1;
    }
    const QVPlexaData* userSample(Kind kind, int bank, int number) const override
    {
        return sample(kind, bank, number);
    }

private:
    struct Entry
    {
        std::vector<uint8_t> bytes;
        QVPlexaData data;
        // Null until the first acquire. Its address is handed out, which works because map nodes
        // do not move when others are added.
        QVPlexaDataSlot slot{nullptr};
        int uses = 0;
    };
    struct Sample
    {
        std::vector<uint8_t> bytes;
        QVPlexaData data;
    };
    using Key = std::tuple<int, int, int>;
    static Key key(Kind kind, int bank, int entry) { return Key(int(kind), bank, entry); }
    static std::string name(Kind kind, int bank, int entry, bool alternate)
    {
        return std::to_string(int(kind)) + "." + std::to_string(bank) + "." + std::to_string(entry)
               + (alternate ? "a" : "");
    }

    std::map<Key, Entry> m_entries;
    std::map<Key, Sample> m_samples;
};

/// An effect that halves what it processes and writes down, without
/// allocating, what it is told: "T" tempo, "S" shared values, "R" rate,
/// "0".."9", "a", "b" its parameters. Codes 0..99 exist, the others do not.
class TestEffect : public FX
{
public:
    // One count for the whole program; comparing it before and after shows whether effects were
    // destroyed.
    static std::atomic<int>& alive()
    {
        static std::atomic<int> count{0};
        return count;
    }
    // The caller owns the new effect; a code outside 0..99 gives null.
    static FX* create(int code) { return code >= 0 && code < 100 ? new TestEffect(code) : nullptr; }

    explicit TestEffect(int code) : FX(TailPattern::Clearing), m_code(code) { alive().fetch_add(1); }
    ~TestEffect() override { alive().fetch_sub(1); }

    void setSharedValues(float* block) override
    {
        FX::setSharedValues(block);
        note('S');
        shared = block;
    }
    void setTempo(float beatsPerMinute, float beatsPerSample) override
    {
        FX::setTempo(beatsPerMinute, beatsPerSample);
        note('T');
        tempoSeen = beatsPerMinute;
    }
    void paramName(int index, char* out, size_t size) const override
    {
        if (index < 0)
            k7FormatC(out, size, "Test %d", m_code);
        else
            k7FormatC(out, size, "P%d", index);
    }
    void paramText(int index, char* out, size_t size) const override
    {
        k7FormatC(out, size, "%.2f", getParam(index));
    }

    int code() const { return m_code; }
    /// What it was told, in order.
    std::string told() const { return std::string(m_told, size_t(m_toldCount)); }
    // Clears only the record of calls; the values seen and the processed count stay.
    void forget() { m_toldCount = 0; }

    float rateSeen = 0.0f;
    float tempoSeen = 0.0f;
    float* shared = nullptr;
    // Counts render calls, not frames. It is atomic so that another thread may read it while
    // rendering goes on.
    std::atomic<int> processed{0};

protected:
    bool prepare(float rate) override
    {
        note('R');
        rateSeen = rate;
        return true;
    }
    void render(float* frames, int count, double) override
    {
        processed.fetch_add(1, std::memory_order_relaxed);
        // Left and right are interleaved, hence two samples a frame. Two of these effects in
        // series leave a quarter of the level.
        for (int i = 0; i < 2 * count; ++i)
            frames[i] *= 0.5f;
    }
    // The index must lie in 0..11; parameter 10 is noted as "a".
    void parameterChanged(int index) override { note("0123456789ab"[index]); }

private:
    void note(char c)
    {
        // Once 64 characters are held, further ones are dropped, so a long test should call
        // forget() between its steps.
        if (m_toldCount < int(sizeof m_told))
            m_told[m_toldCount++] = c;
    }

    int m_code;
    char m_told[64] = {};
    int m_toldCount = 0;
};

} // namespace plexatest
