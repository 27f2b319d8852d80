#pragma once
// What the slice player and the stretcher share beyond the voice filter:
// reading texts (K7DataText.h), paths and bends from messages, folding a
// root key, the mono signal their analyses read, the content answers, the
// samples let go once no voice plays them and the release of a voice with
// its two envelopes.

#include "common/K7DataText.h"
#include "common/SampleMapSlot.h"
#include "slices/SampleVoiceShaping.h"

#include "K7Engine/K7VoiceUser.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Midi/K7MidiEvents.h"
#include "K7Samples/BeatAnalysis.h"
#include "K7Samples/Sample.h"
#include "K7Samples/WaveformOverview.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace sampleplayer {

/// A root key folded into 52 ... 67 (above: (k - 68) mod 12 + 56; below:
/// 64 - (52 - k) mod 12).
inline int foldRootKey(int k)
{
    if (k >= 52 && k <= 67)
        return k;
    if (k > 67)
        return (k - 68) % 12 + 56;
    return 64 - (52 - k) % 12;
}

/// Whether a loaded map is a sample the players can read: data, frames, one
/// or more channels of 16-bit or float values.
inline bool playable(const SampleMap& map)
{
    if (!map.isSample)
        return false;
    const Sample& s = static_cast<const Sample&>(map);
    return s.data && s.frames > 0 && (s.bits == 16 || s.bits == 32) && s.channels >= 1;
}

/// The sample that plays in `slot`; null without one.
inline const Sample* sampleOf(const SampleMapSlot& slot)
{
    SampleMap* map = slot.current();
    return map && map->isSample ? static_cast<const Sample*>(map) : nullptr;
}

/// Makes the analyses a player reads (beat analysis, overview) before the
/// sample reaches the audio thread: a sample's metadata list never changes
/// while voices may walk it.
inline void analyse(Sample& sample)
{
    BeatAnalysis::of(sample);
    WaveformOverview::of(sample);
}

/// The sample as one channel of floats: its own data when it is that, else
/// a mix kept in `mix`.
inline const float* monoOf(const Sample& sample, std::unique_ptr<float[]>& mix)
{
    if (sample.channels == 1 && sample.bits == 32)
        return reinterpret_cast<const float*>(sample.data);
    mix.reset(mixSampleToMono(sample.data, sample.bits, sample.channels, sample.frames));
    return mix.get();
}

/// The answer to 'K7ls' (loaded: path and description) or 'K7ms' (missing:
/// the pending path), written into `answer`; null when there is none.
inline const void* contentListAnswer(bool loaded, const SampleMapSlot& slot, const std::string& description,
                                     std::string& answer, int& length)
{
    const std::string& path = loaded ? slot.path() : slot.pendingPath();
    if (path.empty())
        return nullptr;
    answer = path;
    answer.push_back('\0');
    answer += loaded ? description : std::string();
    length = int(answer.size()) + 1;
    return answer.data();
}

/// The old and new paths of 'K7sr' and 'K7sd' (a new path only for a
/// rename); false for a message without an old path.
inline bool contentPaths(const void* data, int length, bool renamed, std::string& oldPath, std::string& newPath)
{
    if (!data || length < int(2 * sizeof(const char*)))
        return false;
    const auto* paths = static_cast<const char* const*>(data);
    oldPath = paths[0] ? paths[0] : "";
    newPath = renamed && paths[1] ? paths[1] : "";
    return !oldPath.empty();
}

/// Lets go of the samples waiting in `slot`'s release list that no voice of
/// `player` plays any more; audio thread.
inline void dropUnplayed(SampleMapSlot& slot, const K7VoiceUser& player)
{
    slot.dropUnplayed([&player](const K7ContentItem* item) {
        for (const K7Voice* v = player.voices(); v; v = v->nextOfUser) {
            if (static_cast<const SampleVoice*>(v)->sample == item)
                return true;
        }
        return false;
    });
}

/// The content row's path from a data message: an empty one unloads,
/// another loads (answering whether it did).
template <class Load, class Unload>
bool takeContentPath(const void* data, int length, Load&& load, Unload&& unload)
{
    const std::string path = k7DataText(data, length);
    if (path.empty()) {
        unload();
        return true;
    }
    return load(path.c_str());
}

/// A pitch event's bend (limited to -1 ... 1) and extra semitones, each 0
/// where it is not a finite number.
inline void readBend(const uint8_t* event, float& bend, float& extra)
{
    K7PitchEvent pitch;
    std::memcpy(&pitch, event, sizeof pitch);
    bend = std::isfinite(pitch.bend) ? std::clamp(pitch.bend, -1.0f, 1.0f) : 0.0f;
    extra = std::isfinite(pitch.value) ? pitch.value : 0.0f;
}

/// A content file renamed ('K7sr') or deleted ('K7sd') while a player
/// names it.
struct ContentChange
{
    /// Whether the message names an old path (one that does not is refused).
    bool valid = false;
    std::string oldPath;
    /// The new path of a rename; empty for a deletion.
    std::string newPath;
};

/// The change a data message `id` tells; none for an id that is not one.
inline std::optional<ContentChange> contentChange(int id, const void* data, int length)
{
    if (!isDataCode(id, "K7sr") && !isDataCode(id, "K7sd"))
        return std::nullopt;
    ContentChange change;
    change.valid = contentPaths(data, length, isDataCode(id, "K7sr"), change.oldPath, change.newPath);
    return change;
}

/// Releases a voice with a filter and an amplitude envelope: state 1, or 0
/// and the amplitude's fast release when cut.
inline void releaseVoice(SampleVoice& v, bool fast)
{
    v.state = fast ? 0 : 1;
    v.filterEnvelope.release(false);
    v.ampEnvelope.release(fast);
}

} // namespace sampleplayer
