#pragma once
// The synth's view of its content: the sound banks at a content location
// and the engine's shared stereo work buffers.
//
// So far it holds the work buffers, the output gain, the dispose queue and
// the entry points the engine, its elements and the DSP object call; it
// reads no bank yet, so a location never opens, every entry name is empty
// and no element data comes back. The entry points the elements use are
// virtual, so a test can stand in a content of its own.
//
// Threads: prepareBuffers runs on the audio thread in prepare (a format
// change may size buffers there); the buffers are then the audio thread's.
// The output gain is read by the audio thread and written by the main
// thread. findZone and userSample are the audio thread's (a note looks up
// what it plays); they read data the main thread loaded before it published
// it. Everything else belongs to the main thread.

#include <QByteArray>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class FX;

/// One bank entry's data as loaded: a sample entry's zone table, a drawbar
/// set, a wavetable, a user sample.
struct QVPlexaData
{
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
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

    /// Opens a content folder or container; true when it holds banks.
    bool setLocation(const std::string& path);
    const std::string& location() const { return m_location; }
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
    /// Effects waiting in the dispose queue.
    int pendingDisposals() const { return int(m_disposeQueue.size()); }
    /// One step of deferred loading and disposal; the bytes of element data
    /// loaded.
    int service();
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
        /// Service calls left before the effect is freed.
        int delay;
        std::unique_ptr<FX> effect;
    };

    std::string m_location;
    std::deque<Disposal> m_disposeQueue;
    std::atomic<float> m_outputGain{1.0f};
    std::unique_ptr<float[]> m_buffers;
    int m_bufferFrames = 0;
    unsigned char m_bufferUsed[BufferCount] = {};
};
