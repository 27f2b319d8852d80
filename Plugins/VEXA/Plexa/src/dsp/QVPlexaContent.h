#pragma once
// The synth's view of its content: the sound banks at a content location
// and the engine's shared stereo work buffers.
//
// So far it holds the work buffers, the output gain and the entry points the
// engine and the DSP object call; it reads no bank yet, so a location never
// opens, every entry name is empty and no element data comes back.
//
// Threads: prepareBuffers runs on the audio thread in prepare (a format
// change may size buffers there); the buffers are then the audio thread's.
// The output gain is read by the audio thread and written by the main
// thread. Everything else belongs to the main thread.

#include <QByteArray>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

class QVPlexaContent
{
public:
    /// Work buffers: 0 is the engine's mix, 1 to 8 its effect buses.
    static constexpr int BufferCount = 10;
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
    void entryName(Kind kind, int bank, int index, char* out, size_t size) const;
    /// A copy of one element's data, owned by the caller; empty when there
    /// is none.
    QByteArray readElement(Kind kind, int bank, int index) const;
    /// Gives back one use of an element acquired before.
    void release(Kind kind, int bank, int index, bool alternate);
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
    std::string m_location;
    std::atomic<float> m_outputGain{1.0f};
    std::unique_ptr<float[]> m_buffers;
    int m_bufferFrames = 0;
    unsigned char m_bufferUsed[BufferCount] = {};
};
