#pragma once
// "Preview": auditions a file from the browser. An audio file plays through
// an embedded Stretcher, a REX loop through an embedded SlicePlayer; the
// module drives them only through their parameters, data, notes and
// process. "Play" starts and stops (a start waits for the next bar while
// the transport runs and Sync is on; a stop is immediate); "Duck" lowers
// what is already in the main output to -120 dB while the preview plays
// and brings it back after.
//
// A path that does not load leaves the preview stopped and answers false;
// it is kept only as the children's pending content, so sending it again
// loads again.
//
// Threads: setData, getData and setParameter on the control thread;
// process and prepare on the audio thread.

#include "common/K7Instrument.h"

#include "K7Engine/K7Relaxed.h"

#include <atomic>
#include <memory>
#include <string>

class SlicePlayer;
class Stretcher;

class Preview : public K7Instrument
{
public:
    enum Parameter { Play = 0, Pitch, Level, Sync, Duck, Out, Content, ParameterCount };
    static constexpr int AutomatableCount = Content;
    enum DataId { Information = 8, Playing = 9, KeepNothing = 10 };
    /// The depth of the duck: -120 dB.
    static constexpr float DuckFloor = 1e-6f;

    Preview(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Preview() override;

    bool prepare(qvStreamInfo* info) override;
    void streamInfoChanged(int flags, double value) override;
    void setParameter(int index, float value) override;
    bool setData(int id, const void* data, int length) override;
    /// A key starts the audition and its release stops it, as "Play"
    /// does; All Sound Off and All Notes Off stop it.
    bool receiveMidi(const uint8_t* event) override;
    const void* getData(int id, int& length) override;

    /// Whether a path names a REX loop: exactly the endings ".rx2", ".rex",
    /// ".REX" and ".RX2".
    static bool isRexPath(const std::string& path);
    bool playing() const { return m_playing.load(std::memory_order_relaxed); }
    float duckGain() const { return m_duckGain.load(std::memory_order_relaxed); }

protected:
    bool render(const Block& block) override;

private:
    void apply(int index, float x);

    std::unique_ptr<Stretcher> m_stretcher;
    std::unique_ptr<SlicePlayer> m_slicer;
    // Control thread.
    std::string m_path;
    uint8_t m_playingAnswer = 0;

    K7Relaxed<bool> m_request{false};
    K7Relaxed<bool> m_sync{true};
    K7Relaxed<bool> m_duck{false};
    K7Relaxed<bool> m_rex{false};
    K7Relaxed<int> m_output{0};
    std::atomic<bool> m_playing{false};
    std::atomic<float> m_duckGain{1.0f};
    // Audio thread.
    long long m_lastBar = 0;
};
