#pragma once
// What a learnable controller knows of its device: which physical control
// (controller number and channel of its control changes) stands for which
// of the generic personality's twelve controls, and how that control
// encodes its values. Two parts:
//
// - LearnedMapping: the learned entries, their file form, and the rewrite
//   of a device's control change into the one the generic personality
//   expects (its fixed controller numbers, absolute values). The entries
//   are shared by the MIDI input thread (translate, set) and the GUI
//   thread (replace, clear, serialize). Every control change of the device
//   is looked up, so the lookup is one table indexed by controller number
//   whose words are atomics: translate reads one word, takes no lock and
//   is the same cost however many entries there are. The writers (set on
//   the MIDI thread, replace and clear on the GUI thread) take a
//   qel::SpinLock, change the list (at most a few dozen entries) and store
//   every word of the table anew (release; translate loads with acquire).
//   A word is one whole entry (present, control index, type), so a
//   translation meets an entry as it was before a change or after it,
//   never half of each. The MIDI thread never allocates here: replace()
//   reserves room for every control index set() may append.
// - LearnedTargets: which state each learned control drives, kept beside
//   the mapping in a file of its own (the mapping file's records have no
//   room for it, and other readers of that file rely on its form). GUI
//   thread.
// - ControlLearner: the MIDI thread's watch of the control being learned.
//   It keeps the controller number and channel it tracks and the values
//   seen since (at most 70, in a fixed buffer: no allocation while values
//   arrive), and decides once the control's kind is clear: an absolute
//   control at its first value outside the relative ranges, a relative one
//   after 70 values all in one range, a button (control indexes 10 to 12)
//   at its first control change. MIDI input thread only.

#include "qelBase/SpinLock.h"

#include "qelBase/PausePoint.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

class qelMidiMessage;

namespace qel::Tactilink {

/// How a learned control encodes its values, by what it sent while it was
/// learned.
enum class ControlType : uint8_t {
    Absolute = 0,     ///< values pass unchanged
    SmallSteps = 1,   ///< 1..15 in the learning direction
    AboveCentre = 2,  ///< 65..80 in the learning direction
    BelowCentre = 3,  ///< 48..63 in the learning direction
    BelowTop = 4,     ///< 112..127 in the learning direction; values pass unchanged
};

/// One learned control, as a mapping file stores it.
struct MidiLearnEntry
{
    /// 1..12: the generic personality's control (0 only from a file).
    int32_t controlIndex = 0;
    uint8_t controllerNumber = 0;
    /// The channel seen while learning; translation does not compare it.
    uint8_t channel = 0;
    /// A ControlType's number; a file may hold others (they pass unchanged).
    uint8_t controlType = 0;

    bool operator==(const MidiLearnEntry& other) const
    {
        return controlIndex == other.controlIndex && controllerNumber == other.controllerNumber &&
               channel == other.channel && controlType == other.controlType;
    }
};

class LearnedMapping
{
public:
    /// The generic personality's controls: indexes 1..12.
    static constexpr int kControls = 12;
    /// Bytes of one entry in a mapping file.
    static constexpr int kRecordSize = 4;

    LearnedMapping();

    /// The controller number the generic personality listens to for the
    /// control `index` (1..8: 17..24, 9: 7, 10..12: 116..118); -1 outside
    /// 1..12.
    static int personalityController(int index);
    /// The kind of control that sent `values` (in order); no values give
    /// SmallSteps.
    static ControlType classify(const uint8_t* values, size_t count);
    /// The value the generic personality gets for `value` from a control of
    /// `type`: relative steps become values either side of 64, always a
    /// valid data byte (0..127).
    static uint8_t translateValue(uint8_t type, uint8_t value);

    /// The most of a mapping file that is read: one record per control.
    static constexpr int kMaxFileBytes = kControls * kRecordSize;

    /// Where translate passes, for tests that hold it there.
    enum class LookupPoint {
        /// The entry of the message's controller number is read; the
        /// message is not rewritten yet.
        EntryRead,
    };

    /// The file form: 4 bytes per entry in list order (index, controller
    /// number, channel, type).
    static QByteArray serialize(const std::vector<MidiLearnEntry>& entries);
    /// Entries from a file's bytes, taken as they are (duplicates, index 0
    /// and unknown types stay); reading stops at an index above 12, before
    /// a record cut short, and after kControls records.
    static std::vector<MidiLearnEntry> parse(const QByteArray& bytes);

    /// GUI thread: the entries become `entries` (before any MIDI arrives,
    /// or while the MIDI thread may translate).
    void replace(std::vector<MidiLearnEntry> entries);
    /// GUI thread: forgets every entry.
    void clear();
    /// Any thread: the entries now.
    std::vector<MidiLearnEntry> entries() const;
    /// Any thread: entries() in file form.
    QByteArray serialize() const;

    /// MIDI input thread (allocation-free): records a learned control. At
    /// most one entry per control index, and one per controller number
    /// among those set here: the index's entry takes the control (an
    /// entry that held the control before goes), else the control's entry
    /// moves to the index, else a new entry is appended.
    void set(const MidiLearnEntry& entry);
    /// MIDI input thread (allocation-free): rewrites a control change of a
    /// learned control in place (its controller number and value as the
    /// personality expects; the status byte stays); other messages stay as
    /// they are. True when the message was rewritten.
    bool translate(qelMidiMessage& message) const;

    /// Tests only.
    qel::PauseSlot<LookupPoint> lookupPause;

private:
    /// Room kept for set() to append without allocating.
    void reserveForLearning();
    /// Under the lock: the table from the list (the first entry of a
    /// controller number wins).
    void publishLookup();

    mutable qel::SpinLock m_lock;
    std::vector<MidiLearnEntry> m_entries;
    /// By controller number: 0, or kPresent | index << 8 | type.
    std::array<std::atomic<uint32_t>, 256> m_lookup{};
};

/// What each learned control (1..12) drives: a state path, or nothing. The
/// file form is UTF-8 text, one line per control that drives something:
/// its index, a blank, the path. A line that is not that is skipped.
class LearnedTargets
{
public:
    /// The longest path kept (in UTF-8 bytes).
    static constexpr int kMaxPathBytes = 1024;
    /// The most of a targets file that is read: a line per control.
    static constexpr int kMaxFileBytes = LearnedMapping::kControls * (kMaxPathBytes + 4);

    /// Empty for an index outside 1..12 or a control that drives nothing.
    QString path(int index) const;
    /// Nothing for an index outside 1..12 or a path too long to keep.
    void set(int index, const QString& path);
    void clear();
    bool isEmpty() const;

    QByteArray serialize() const;
    /// At most kControls lines are read.
    static LearnedTargets parse(const QByteArray& bytes);

private:
    std::array<QString, LearnedMapping::kControls + 1> m_paths;
};

class ControlLearner
{
public:
    /// Values watched at most before a relative control is decided.
    static constexpr size_t kValues = 70;

    /// A decided control.
    struct Learned
    {
        uint8_t controllerNumber = 0;
        uint8_t channel = 0;
        ControlType type = ControlType::Absolute;
    };

    /// One control change (controller number, channel, value) while the
    /// control `index` is learned. True when the control is decided
    /// (`learned` says what it is); the watch then starts afresh. A control
    /// change of another control or channel starts the watch over with it.
    /// A learning that stops before a decision keeps the watch: the same
    /// control moved again continues with the values seen.
    bool feed(int index, uint8_t controllerNumber, uint8_t channel, uint8_t value, Learned* learned);

private:
    bool m_tracking = false;
    uint8_t m_controllerNumber = 0;
    uint8_t m_channel = 0;
    size_t m_count = 0;
    std::array<uint8_t, kValues> m_values{};
};

} // namespace qel::Tactilink
