/*
 * Learns which control change a physical control sends, keeps the learned entries and rewrites
 * incoming messages by them. ControlLearner::feed gathers values until it can name the control's
 * type. LearnedMapping holds the entries in a list guarded by a spin lock and, after a change,
 * publishes them as one atomic word per controller number; translate reads that word without
 * taking the lock, so it does not wait for an edit. LearnedTargets separately keeps one path per
 * control index, with a text form of its own.
 */
#include "controller/Tactilink/LearnedMapping.h"

#include "qelUtils/qelMidiMessage.h"

#include <QList>

#include <algorithm>

namespace qel::Tactilink {

namespace {

/// The ranges of relative controls, in the order they are tried.
struct Range
{
    uint8_t low;
    uint8_t high;
    ControlType type;
};
// The ranges do not overlap, and 0 and 64 lie in none of them, so either value alone makes a
// control absolute.
constexpr Range kRelativeRanges[] = {
    {1, 15, ControlType::SmallSteps},
    {65, 80, ControlType::AboveCentre},
    {48, 63, ControlType::BelowCentre},
    {112, 127, ControlType::BelowTop},
};

constexpr uint8_t kMaxDataByte = 127;
constexpr int kControlChange = 0xB0;

uint8_t clampToDataByte(int value)
{
    return uint8_t(std::clamp(value, 0, int(kMaxDataByte)));
}

/// A lookup word: an entry is there, its control index, its type.
constexpr uint32_t kPresent = 0x80000000u;

uint32_t lookupWord(const MidiLearnEntry& entry)
{
    // Index 3 gives 0x80000300 plus the type in the low byte. The top bit tells an entry from the
    // zero word of an unmapped number.
    return kPresent | (uint32_t(uint8_t(entry.controlIndex)) << 8) | entry.controlType;
}

} // namespace

LearnedMapping::LearnedMapping()
{
    reserveForLearning();
}

int LearnedMapping::personalityController(int index)
{
    // Index 1 becomes 17 and 8 becomes 24; below, 9 becomes 7, and 10 to 12 become 116 to 118.
    if (index >= 1 && index <= 8)
        return index + 16;
    switch (index) {
    case 9:
        return 7;
    case 10:
    case 11:
    case 12:
        return index + 106;
    default:
        return -1;
    }
}

ControlType LearnedMapping::classify(const uint8_t* values, size_t count)
{
    if (count == 0)
        return ControlType::SmallSteps;
    // One range must hold all the values: 1, 2 and 15 are small steps, while 1 and 70 share no
    // range and come out absolute.
    for (const Range& range : kRelativeRanges)
        if (std::all_of(values, values + count,
                        [&](uint8_t value) { return value >= range.low && value <= range.high; }))
            return range.type;
    return ControlType::Absolute;
}

uint8_t LearnedMapping::translateValue(uint8_t type, uint8_t value)
{
    const int v = value;
    // The relative ranges are folded onto the top of the scale: small steps 1 to 15 become 126 to
    // 112, 65 to 80 become 127 to 112, and 48 to 63 become 112 to 127.
    switch (ControlType(type)) {
    case ControlType::SmallSteps:
        return clampToDataByte(v <= 64 ? 127 - v : v - 65);
    case ControlType::AboveCentre:
        // 64 would give 128, one past the last data byte.
        return clampToDataByte(v >= 64 ? 192 - v : v);
    case ControlType::BelowCentre:
        return clampToDataByte(v <= 64 ? v + 64 : v - 65);
    case ControlType::Absolute:
    case ControlType::BelowTop:
    default:
        return value;
    }
}

QByteArray LearnedMapping::serialize(const std::vector<MidiLearnEntry>& entries)
{
    QByteArray bytes;
    bytes.reserve(int(entries.size()) * kRecordSize);
    for (const MidiLearnEntry& entry : entries) {
        bytes.append(char(uint8_t(entry.controlIndex)));
        bytes.append(char(entry.controllerNumber));
        bytes.append(char(entry.channel));
        bytes.append(char(entry.controlType));
    }
    return bytes;
}

std::vector<MidiLearnEntry> LearnedMapping::parse(const QByteArray& bytes)
{
    std::vector<MidiLearnEntry> entries;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    // A record cut short (a file whose length is no multiple of 4) is not
    // read, nor more records than there are controls.
    const int end = std::min(int(bytes.size()), kMaxFileBytes);
    // Of 10 bytes, the records at 0 and 4 are read and the two bytes left over are not.
    for (int offset = 0; offset + kRecordSize <= end; offset += kRecordSize) {
        // An index beyond the last control ends the reading; the records before it are kept.
        if (data[offset] > kControls)
            break;
        entries.push_back({data[offset], data[offset + 1], data[offset + 2], data[offset + 3]});
    }
    return entries;
}

void LearnedMapping::replace(std::vector<MidiLearnEntry> entries)
{
    // Done before the lock is taken, and with room for kControls more entries, so that set can
    // append later without allocating.
    entries.reserve(entries.size() + kControls);
    // The old list is freed here, on this thread, after the lock.
    SpinLockGuard guard(m_lock);
    m_entries.swap(entries);
    publishLookup();
}

void LearnedMapping::clear()
{
    SpinLockGuard guard(m_lock);
    // Keeps the capacity: the MIDI thread may append after this.
    m_entries.clear();
    publishLookup();
}

// Must run with m_lock held, as in its three callers. Walking backwards lets the first of several
// entries for one controller number win, the same one that set would find.
void LearnedMapping::publishLookup()
{
    std::array<uint32_t, 256> words{};
    for (auto entry = m_entries.rbegin(); entry != m_entries.rend(); ++entry)
        words[entry->controllerNumber] = lookupWord(*entry);
    // The words are complete before the first store, so a reader does not meet a briefly blanked
    // number. It may still see some numbers old and others new.
    for (size_t number = 0; number < words.size(); ++number)
        m_lookup[number].store(words[number], std::memory_order_release);
}

std::vector<MidiLearnEntry> LearnedMapping::entries() const
{
    std::vector<MidiLearnEntry> copy;
    copy.reserve(kControls * 2);
    SpinLockGuard guard(m_lock);
    // Without allocating under the lock while the list stays small.
    copy.assign(m_entries.begin(), m_entries.end());
    return copy;
}

QByteArray LearnedMapping::serialize() const
{
    return serialize(entries());
}

void LearnedMapping::reserveForLearning()
{
    m_entries.reserve(kControls);
}

void LearnedMapping::set(const MidiLearnEntry& entry)
{
    SpinLockGuard guard(m_lock);
    const auto byIndex = std::find_if(m_entries.begin(), m_entries.end(),
                                      [&](const MidiLearnEntry& e) { return e.controlIndex == entry.controlIndex; });
    const auto byController =
        std::find_if(m_entries.begin(), m_entries.end(),
                     [&](const MidiLearnEntry& e) { return e.controllerNumber == entry.controllerNumber; });
    // Avoids two entries for one control: with index 3 on controller 20 and index 5 on 21,
    // learning 21 for index 3 rewrites the first entry and erases the second.
    if (byIndex != m_entries.end()) {
        *byIndex = entry;
        if (byController != m_entries.end() && byController != byIndex)
            m_entries.erase(byController);
    } else if (byController != m_entries.end()) {
        // The physical control moves to the new index.
        *byController = entry;
    } else if (m_entries.size() < m_entries.capacity()) {
        m_entries.push_back(entry);
    }
    // A full list (more than 12 indexes, only from a file) cannot grow
    // here: the entry is not kept rather than allocate on this thread.
    publishLookup();
}

bool LearnedMapping::translate(qelMidiMessage& message) const
{
    std::vector<unsigned char>& bytes = message.bytes;
    if (bytes.size() < 3 || (bytes[0] & 0xF0) != kControlChange)
        return false;
    // One load brings index and type together, so they cannot come from different entries. The 256
    // words cover any byte used as a number.
    const uint32_t word = m_lookup[bytes[1]].load(std::memory_order_acquire);
    lookupPause.pass(LookupPoint::EntryRead);
    if (!(word & kPresent))
        return false;
    bytes[2] = translateValue(uint8_t(word & 0xFF), bytes[2]);
    // With controller 74 learned for index 2 as AboveCentre, B0 4A 42 becomes B0 12 7E: the value
    // 66 gives 192 - 66 = 126, and the number becomes 18. An index without a personality number
    // keeps the received number, though the value is converted.
    const int controller = personalityController(int((word >> 8) & 0xFF));
    if (controller >= 0)
        bytes[1] = uint8_t(controller);
    return true;
}

QString LearnedTargets::path(int index) const
{
    return index >= 1 && index <= LearnedMapping::kControls ? m_paths[size_t(index)] : QString();
}

void LearnedTargets::set(int index, const QString& path)
{
    // The length is measured in UTF-8, the form serialize writes. A rejected path leaves the
    // earlier one in place.
    if (index < 1 || index > LearnedMapping::kControls || path.toUtf8().size() > kMaxPathBytes)
        return;
    m_paths[size_t(index)] = path;
}

void LearnedTargets::clear()
{
    for (QString& path : m_paths)
        path.clear();
}

bool LearnedTargets::isEmpty() const
{
    return std::all_of(m_paths.begin(), m_paths.end(), [](const QString& path) { return path.isEmpty(); });
}

QByteArray LearnedTargets::serialize() const
{
    QByteArray bytes;
    for (int index = 1; index <= LearnedMapping::kControls; ++index)
        if (!m_paths[size_t(index)].isEmpty())
            bytes += QByteArray::number(index) + ' ' + m_paths[size_t(index)].toUtf8() + '\n';
    return bytes;
}

LearnedTargets LearnedTargets::parse(const QByteArray& bytes)
{
    LearnedTargets targets;
    const QList<QByteArray> lines = bytes.left(kMaxFileBytes).split('\n');
    for (int i = 0; i < lines.size() && i < LearnedMapping::kControls; ++i) {
        const QByteArray& line = lines[i];
        const int blank = line.indexOf(' ');
        bool number = false;
        const int index = line.left(blank).toInt(&number);
        const QByteArray path = line.mid(blank + 1);
        // The first blank separates, so a path may itself contain blanks. The empty piece after
        // the last newline has no blank and is passed over; of two lines for one index the later
        // counts.
        if (blank > 0 && number && path.startsWith('/'))
            targets.set(index, QString::fromUtf8(path));
    }
    return targets;
}

bool ControlLearner::feed(int index, uint8_t controllerNumber, uint8_t channel, uint8_t value, Learned* learned)
{
    // Another controller number or channel starts the collection over, so the values of two
    // controls are not mixed.
    if (!m_tracking || controllerNumber != m_controllerNumber || channel != m_channel) {
        m_tracking = true;
        m_controllerNumber = controllerNumber;
        m_channel = channel;
        m_count = 0;
        if (index >= 10 && index <= LearnedMapping::kControls) {
            // A button: its first control change is enough.
            *learned = {controllerNumber, channel, ControlType::Absolute};
            m_tracking = false;
            return true;
        }
    }
    m_values[m_count++] = value;
    const ControlType type = LearnedMapping::classify(m_values.data(), m_count);
    // More values cannot turn an absolute result back into a relative one, so it ends the wait
    // early: a first value of 64 is enough. A relative type is reported once kValues values agree.
    if (m_count < kValues && type != ControlType::Absolute)
        return false;
    *learned = {m_controllerNumber, m_channel, type};
    m_tracking = false;
    m_count = 0;
    return true;
}

} // namespace qel::Tactilink
