#pragma once
// The synth's view of its content: the banks at a content location (a
// folder of kind folders or one container file), their entries handed to
// the engine with use counts, the deferred loading and freeing of entry
// data, the dispose queue, and the engine's shared stereo work buffers.
//
// Loading and freeing happen only in service, which the DSP object calls
// from its idle pass on the main thread, never on the audio thread. Data
// the audio thread may read is freed late: it leaves its slot first, then
// waits in the dispose queue for five service calls and until the audio
// thread has finished the block it may have been reading it in (the render
// clock: odd while a block renders). A new location retires the old banks
// the same way once nothing holds their entries.
//
// Threads: prepareBuffers runs on the audio thread in prepare (a format
// change may size buffers there); the buffers are then the audio thread's.
// The output gain is read by the audio thread and written by the main
// thread. findZone and userSample are the audio thread's (a note looks up
// what it plays); they read bank pointers and data slots the main thread
// published with release. Everything else belongs to the main thread.
//
// The element entry points are virtual, so a test can stand in a content
// of its own.

#include <QByteArray>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class FX;
class PlexaBank;
struct PlexaBlock;
class QVPlexaFile;
class qvPlexaFileFactory;

/// One bank entry's data as loaded: a sample entry's zone table, a drawbar
/// set, a wavetable, a user sample.
struct QVPlexaData
{
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    /// A sample entry's zone table whose zones may overlap (its first
    /// record is tagged "ulov"): a note plays every zone that holds it. Set
    /// by the loader.
    bool multiZone = false;
};

/// Where an acquired entry's data appears once it is loaded (null until
/// then): stored with release by the main thread, loaded with acquire by the
/// audio thread.
using QVPlexaDataSlot = std::atomic<const QVPlexaData*>;

class QVPlexaContent
{
public:
    /// Work buffers: 0 is the engine's mix, 1 to 8 its effect buses.
    static constexpr int BufferCount = 10;
    /// A sample entry's zone table is a run of records of this many bytes.
    static constexpr int ZoneRecordSize = 64;
    /// Content kinds, numbered as their banks are.
    enum class Kind : int {
        Patches = 1,
        Samples = 2,
        Wavetables = 3,
        Tunings = 4,
        Drawbars = 5,
        Phrases = 6,
        UserSamples = 7,
    };

    QVPlexaContent();
    virtual ~QVPlexaContent();
    QVPlexaContent(const QVPlexaContent&) = delete;
    QVPlexaContent& operator=(const QVPlexaContent&) = delete;

    // -- Main thread -------------------------------------------------------------

    /// Bank slots of the kinds 1..6, and of user-sample banks (bank + 128 ×
    /// item).
    static constexpr int BankSlots = 128;
    static constexpr int UserSampleBankSlots = 128 * 128;
    /// Extra-record slots a bank file may fill.
    static constexpr int ExtraSlots = 16;
    /// Service calls an object waits in the dispose queue before the one
    /// that frees it.
    static constexpr int DisposeDelay = 4;
    /// User-sample bytes one service call loads at most.
    static constexpr int32_t ServiceLoadBytes = 0x800000;

    /// Opens a content folder (the path up to its last separator when it
    /// is not a container file) or container; true when it yields samples,
    /// patches, wavetables or drawbars. Only then are the old banks retired
    /// and the new ones used. With `listing` it writes "content.txt" and
    /// logs loads and unloads. `refusal`, when given, says why a location
    /// that names no folder was no container: what it is instead when it
    /// is no regular file ("it is a FIFO").
    bool setLocation(const std::string& path, bool listing = false, std::string* refusal = nullptr);
    const std::string& location() const { return m_location; }
    /// Replaces the file factory (the C library's at construction).
    void setFileFactory(std::unique_ptr<qvPlexaFileFactory> factory);
    const qvPlexaFileFactory& files() const { return *m_files; }
    /// The bank `number` of `kind`; null when there is none.
    PlexaBank* bank(Kind kind, int number) const;
    /// The entry's label: the bank name, ": " and the entry name.
    void entryLabel(Kind kind, int bank, int index, char* out, size_t size) const;
    /// The extra record a bank registered in `slot`, or null.
    const uint8_t* extraRecord(int slot) const;
    /// Keeps unused data loaded (no freeing in service).
    void setKeepLoaded(bool keep) { m_keepLoaded = keep; }
    /// Bytes of element data loaded from bank files.
    int32_t memory() const { return m_memory; }
    /// The engine's block counter, odd while a block renders; data is freed
    /// only once the block that may have read it has ended. Null: no audio.
    void setRenderClock(const std::atomic<uint32_t>* clock) { m_renderClock = clock; }
    /// The name of an entry (index -1: of the bank itself) into `out`; "" when
    /// there is none.
    virtual void entryName(Kind kind, int bank, int index, char* out, size_t size) const;
    /// A copy of one element's data, owned by the caller; empty when there
    /// is none.
    QByteArray readElement(Kind kind, int bank, int index) const;
    /// Takes one use of an entry (its alternate, reduced data with
    /// `alternate`): the slot its data will appear in, or null when there
    /// is no such entry.
    virtual const QVPlexaDataSlot* element(Kind kind, int bank, int index, bool alternate);
    /// Gives back one use of an element acquired before.
    virtual void release(Kind kind, int bank, int index, bool alternate);
    /// Frees `effect` some service calls from now: whoever used it may still
    /// be finishing with it.
    void queueDispose(std::unique_ptr<FX> effect);
    /// Objects waiting in the dispose queue.
    int pendingDisposals() const { return int(m_disposeQueue.size()); }
    /// Banks of earlier locations still held or waiting to be freed.
    int retiredBanks() const;
    /// One step of deferred loading and disposal: the bytes of element data
    /// loaded when it finished or freed something, 1 while loads are
    /// pending.
    int service();
    /// Entries were taken or given back since service last had nothing
    /// left to load or free.
    bool hasPendingRequests() const { return m_requests != m_serviced; }
    /// Tuning of the whole content in semitones, added to the engine's fine
    /// tune.
    float tune() const { return 0.0f; }

    /// Multiplies the engine's output gains: 1.0 at construction.
    void setOutputGain(float gain) { m_outputGain.store(gain, std::memory_order_relaxed); }
    /// Any thread.
    float outputGain() const { return m_outputGain.load(std::memory_order_relaxed); }

    // -- Audio thread --------------------------------------------------------------

    /// The index of the first zone record from `from` on in `table` whose key
    /// and velocity ranges hold `key` and `velocity`; -1 when none does.
    virtual int findZone(const QVPlexaData& table, int key, int velocity, int from) const;
    /// The loaded user sample `number` of `bank` (user-sample banks: bank +
    /// 128 × item index); null when it is not loaded.
    virtual const QVPlexaData* userSample(Kind kind, int bank, int number) const;

    // -- Audio thread (prepare) ------------------------------------------------------

    /// Sizes the ten buffers for blocks of up to `frames` stereo frames and
    /// clears them; allocates only when the size changed. Frames at or below
    /// 0 free them.
    void prepareBuffers(int frames);
    /// Interleaved stereo buffer `index` of bufferFrames() frames; null before
    /// prepareBuffers.
    float* buffer(int index) const;
    int bufferFrames() const { return m_bufferFrames; }
    /// The in-use byte of buffer `index`.
    unsigned char& bufferUsed(int index) { return m_bufferUsed[index]; }

private:
    struct Disposal
    {
        Disposal();
        Disposal(Disposal&&) noexcept;
        Disposal& operator=(Disposal&&) noexcept;
        ~Disposal();
        /// Service calls left before the object is freed.
        int delay = DisposeDelay;
        /// The render clock when the object was retired.
        uint32_t retiredAt = 0;
        std::unique_ptr<FX> effect;
        std::unique_ptr<PlexaBlock> block;
        std::unique_ptr<PlexaBank> bank;
    };
    struct Tables;
    struct Retired;

    uint32_t renderClock() const;
    bool clockPassed(uint32_t retiredAt) const;
    void dispose(Disposal node);
    int serviceBank(PlexaBank& bank);
    bool loadInto(PlexaBank& bank, uint32_t id, bool userSample, int32_t& loaded);
    void freeLoaded(PlexaBank& bank, int index, bool alternate);
    void zoneUses(PlexaBank& bank, const PlexaBlock& table, int change);
    bool readBanks(Tables& tables, const std::string& folder) const;
    void writeListing(const std::string& file) const;
    PlexaBank* findBank(Kind kind, int& bank, int& index) const;

    std::string m_location;
    std::unique_ptr<qvPlexaFileFactory> m_files;
    std::unique_ptr<Tables> m_tables;
    std::vector<Retired> m_retired;
    /// What the audio thread looks banks up in: kinds 1..6 × 128, then the
    /// user-sample banks.
    std::unique_ptr<std::atomic<PlexaBank*>[]> m_published;
    const std::atomic<uint32_t>* m_renderClock = nullptr;
    bool m_listing = false;
    bool m_keepLoaded = false;
    int32_t m_memory = 0;
    int m_requests = 0;
    int m_serviced = 0;
    int m_pass = 0;
    std::deque<Disposal> m_disposeQueue;
    std::atomic<float> m_outputGain{1.0f};
    std::unique_ptr<float[]> m_buffers;
    int m_bufferFrames = 0;
    unsigned char m_bufferUsed[BufferCount] = {};
};
