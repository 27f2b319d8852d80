#pragma once
// The engine's voice pool: a fixed set of voice records shared by every
// voiced module of one instance, handed out newest first, and stolen from the
// weakest voice when the pool is at its limit.
//
// Threads: every voice operation (allocate, release, stealing, the patch and
// user bookkeeping) runs on the audio thread and touches only lists and
// pointers; the pool never allocates after construction. The limits are set
// from the control thread (atomics). A voice user that still holds voices
// when it is destroyed on the control thread hands them back through
// retireUser, which the audio thread serves at its next block (beginBlock).
//
// The control thread touches the pool itself only where nothing else can:
// while no audio runs (audioRunning false: whoever stops the stream says
// so), and, when the owner shares its processing gate (K7ProcessingGate.h),
// only while it holds that gate. So a retirement never frees voices beside
// a block, and never waits for a block that will not come: a stream that
// stopped without saying so is found out by the gate.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

class K7ProcessingGate;
class K7VoiceUser;

/// Bytes of one voice record, header included. The voice layouts were
/// planned for records of 2048 bytes with 4-byte pointers; the records are
/// twice that, so state with pointer fields still fits with 8-byte pointers.
constexpr std::size_t K7VoiceRecordSize = 4096;
/// Alignment of every record (one cache line).
constexpr std::size_t K7VoiceRecordAlign = 64;

/// Header of a voice record. A module that keeps per-voice state derives its
/// voice type from K7Voice (as its first base), keeps it within
/// K7VoiceRecordSize and trivially destructible, and turns a record it was
/// given into its own type with K7Voice::emplace. The header fields survive
/// the conversion. State larger than a record goes into the owner's voice
/// storage (K7VoiceUser::reserveVoiceStorage), reached through `storage`.
class K7Voice
{
public:
    /// The steal level of a voice just handed out: never the weakest.
    static constexpr float FreshStealLevel = 999999.875f;

    /// The two levels a voice reports (for example to a stealer that wants
    /// to fade from them). The base reports 0.
    virtual float firstLevel() const;
    virtual float secondLevel() const;

    /// The sounding counter: 4 while the key is held, 1 after a normal
    /// release, 0 while fading out after a steal. Only voices above 0 are
    /// steal candidates within a patch or user.
    int32_t state = 0;
    /// Kept current by the owner; the lowest is stolen first.
    float stealLevel = 0.0f;
    /// The patch's priority step plus the owner's priority.
    float priority = 0.0f;
    /// 1..8, 0 none.
    int32_t muteGroup = 0;
    K7Voice* nextOfUser = nullptr;
    K7Voice* nextOfPatch = nullptr;
    K7VoiceUser* owner = nullptr;
    /// Place in the pool, 0..1023.
    int32_t index = -1;
    /// The owner's per-voice block, or null.
    void* storage = nullptr;
    /// Slot of that block in the owner's storage, -1 none.
    int32_t storageSlot = -1;

    /// Turns a record into a V, keeping the header. V has K7Voice as its
    /// first base, fits a record and is trivially destructible (records are
    /// reused without destructor calls).
    template <class V>
    static V* emplace(K7Voice* record);

    /// A plain voice in a record, header copied from `header`.
    static K7Voice* reset(K7Voice* record, const K7Voice& header);

protected:
    void copyHeader(const K7Voice& from);
};

class K7VoiceManager
{
public:
    static constexpr int PoolSize = 1024;
    /// Voices in use below which an over-budget block does not shed voices.
    static constexpr int LoadFloor = 16;

    /// Allocates the pool (K7VoiceRecordSize bytes per record). Limits 1024.
    K7VoiceManager();
    ~K7VoiceManager();
    K7VoiceManager(const K7VoiceManager&) = delete;
    K7VoiceManager& operator=(const K7VoiceManager&) = delete;

    /// Whether a voice record of `size` bytes fits a pool record.
    static constexpr bool voiceSizeAtLeast(std::size_t size) { return size <= K7VoiceRecordSize; }

    /// Audio thread. A voice for `user`: a free one while fewer than the
    /// effective limit are in use, else the weakest voice in use (lowest
    /// steal level, the newest among equals), whose owner is told through
    /// voiceReclaimed before the voice changes hands. The voice comes back as
    /// a plain K7Voice with a fresh steal level. Null when the limit is 0 and
    /// nothing is in use, or when user is null.
    K7Voice* allocate(K7VoiceUser* user);
    /// Audio thread. Puts a voice of this pool back on the free list; a null,
    /// foreign or already free voice is ignored.
    void release(K7Voice* voice);

    /// Any thread. 0..1024.
    void setPolyphonyLimit(int n);
    int polyphonyLimit() const { return m_polyphonyLimit.load(std::memory_order_relaxed); }
    int currentLoadLimit() const { return m_loadLimit.load(std::memory_order_relaxed); }
    /// min(polyphony limit, load limit).
    int effectiveLimit() const;
    /// Any thread.
    int activeCount() const { return m_activeCount.load(std::memory_order_relaxed); }

    /// What the instance's processing-load check found.
    enum class Load {
        /// Within the budget.
        Within,
        /// Moderately over: voices are asked to stop.
        Moderate,
        /// Over the hard budget: voices are taken away.
        Over,
    };
    /// Audio thread, from the instance's processing-load check. Within: load
    /// limit 1024. Over either way with at most 16 voices in use: 16. With
    /// more: the weakest voice in use is asked to stop (Moderate: its
    /// owner's stealVoice) or taken away and freed (Over), and the load limit
    /// becomes the number then in use.
    void loadLimit(Load load);

    /// The steal candidate on a chain starting at `first`: with ageWeighted
    /// the patch chain (nextOfPatch), minimising stealLevel + w with w = 1
    /// for the first voice and 0.9 times the previous w for each later one;
    /// otherwise the user chain (nextOfUser) by plain steal level. Only voices
    /// with a positive state compete; on equal scores the older voice wins;
    /// `first` is the answer when none competes.
    static K7Voice* findStealCandidate(K7Voice* first, bool ageWeighted);

    /// Audio thread, once at the start of every block (under the processing
    /// gate, when the owner has one): serves the users retired since the
    /// last block.
    void beginBlock();
    /// Control thread: whether an audio thread is running blocks (and so may
    /// touch the pool). Set true before the stream starts, false once it has
    /// stopped (by whoever stops it, or by the owner holding the processing
    /// gate). beginBlock also sets it.
    void setAudioRunning(bool running);
    bool audioRunning() const { return m_audioRunning.load(std::memory_order_acquire); }
    /// Control thread, before any retirement: the gate the owner's audio
    /// side passes for every block and event that may touch the pool (null:
    /// none).
    void setProcessingGate(K7ProcessingGate* gate) { m_gate = gate; }
    /// Control thread, while it holds the processing gate (or no audio
    /// runs): serves the retirements posted so far, as the next block would.
    void serveRetirements();

    /// Control thread, from a voice user that is being destroyed while it
    /// holds voices: frees them all on the audio thread at its next block and
    /// waits for that (in steps of 1 ms), or frees them here when no audio is
    /// running (under the processing gate, when there is one). It never
    /// frees them beside a running block: an audio thread that does not
    /// answer within the answer bound is reported once, and the retirement
    /// is then carried out under the processing gate as soon as no block is
    /// inside, or waited for until the audio thread serves it or the audio
    /// stops (setAudioRunning(false)) when there is no gate. Afterwards the
    /// pool holds no voice of `user`.
    void retireUser(K7VoiceUser* user);
    /// Control thread: how long retireUser waits for the audio thread before
    /// it reports the stream as stalled (1000 ms; tests shorten it).
    void setAnswerBound(int milliseconds) { m_answerBoundMs = milliseconds; }

    /// The record at a pool index, for tests and diagnostics.
    K7Voice* record(int index) const;
    /// Newest voice in use, then older ones through nextInUse.
    K7Voice* newestInUse() const;
    K7Voice* nextInUse(const K7Voice* voice) const;

private:
    struct alignas(K7VoiceRecordAlign) Record
    {
        unsigned char bytes[K7VoiceRecordSize];
    };
    struct Entry
    {
        K7Voice* voice = nullptr;
        int16_t next = -1;
        int16_t previous = -1;
        bool inUse = false;
    };
    enum RetireState : int { SlotFree, SlotClaimed, SlotPending, SlotTaken, SlotDone };
    struct RetireSlot
    {
        std::atomic<int> state{SlotFree};
        K7VoiceUser* user = nullptr;
    };
    static constexpr int RetireSlots = 8;

    void linkInUseHead(int i);
    void unlinkInUse(int i);
    bool owns(const K7Voice* voice) const;
    K7Voice* weakestInUse() const;
    void handOver(int i, K7VoiceUser* user);
    /// A free retirement slot, claimed; null when all are taken.
    RetireSlot* claimRetireSlot();
    /// Control thread, no audio running: frees the user's voices, under the
    /// gate when there is one (waiting in 1 ms steps for a block inside).
    void detachWithoutAudio(K7VoiceUser* user);
    /// Control thread: frees the user's voices when the gate proves that no
    /// block is inside; false when a block is (or there is no gate).
    bool detachUnderGate(K7VoiceUser* user);
    /// Control thread: takes a pending retirement back from the audio side
    /// and serves it, where that is safe now; true when the retirement is
    /// over (served here or by the audio thread).
    bool takeBackAndServe(RetireSlot& slot, K7VoiceUser* user);

    std::unique_ptr<Record[]> m_records;
    Entry m_entries[PoolSize];
    int m_inUseHead = -1;
    int m_freeHead = -1;
    std::atomic<int> m_activeCount{0};
    std::atomic<int> m_polyphonyLimit{PoolSize};
    std::atomic<int> m_loadLimit{PoolSize};
    std::atomic<bool> m_audioRunning{false};
    RetireSlot m_retire[RetireSlots];
    int m_answerBoundMs = 1000;
    K7ProcessingGate* m_gate = nullptr;
};

// ---------------------------------------------------------------------------

template <class V>
V* K7Voice::emplace(K7Voice* record)
{
    static_assert(std::is_base_of<K7Voice, V>::value, "a voice type derives from K7Voice");
    static_assert(sizeof(V) <= K7VoiceRecordSize, "the voice type does not fit a pool record");
    static_assert(alignof(V) <= K7VoiceRecordAlign, "the voice type needs a stricter alignment");
    static_assert(std::is_trivially_destructible<V>::value,
                  "records are reused without destructor calls");
    static_assert(std::is_default_constructible<V>::value, "a voice type is default-constructible");
    const K7Voice header = *record;
    V* v = ::new (static_cast<void*>(record)) V();
    // The header must sit at the start of the record: the pool and the lists
    // hold the record's address.
    if (static_cast<K7Voice*>(v) != record)
        std::abort();
    v->copyHeader(header);
    return v;
}
