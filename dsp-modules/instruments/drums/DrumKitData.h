#pragma once
// The drum kit's content as the control thread keeps it: each layer's
// sample (loaded through the patch's content manager), view, texts and
// curves, the pad's last preset text, the kit built from a loop, the paths
// renamed or deleted under the kit, and the lists of loaded and missing
// content. What the voices read of it reaches them through DrumLayer's
// hand-overs (the sample slot, the curves, the view's atomics).
//
// Threads: the control thread only.

#include "drums/DrumModuleRows.h"
#include "drums/DrumVoice.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class content;
class qvDSP;

class DrumKitData
{
public:
    using Pads = std::array<std::unique_ptr<DrumPad>, drumrows::PadCount>;

    /// The answer to a layer's View row: the view, the sample's frames and
    /// overview.
    struct ViewAnswer
    {
        double start;
        double end;
        int32_t version;
        int32_t frames;
        int32_t changes;
        int32_t reserved;
        const void* overview;
        uint8_t unused[16];
    };
    static_assert(sizeof(ViewAnswer) == 56, "the view answer's length");
    /// A layer's View row as sent: two doubles and the version 1, in either
    /// byte order.
    static constexpr int ViewRecordBytes = 20;

    /// `owner` hears of loads and name changes (event kind 5 with the id).
    DrumKitData(Pads& pads, content* manager, qvDSP& owner);

    /// Whether `id` is kit data: a pad's data rows, MAKE_KIT_FROM_LOOP, 'K7sd',
    /// 'K7sr', 'K7ls' or 'K7ms'.
    static bool handles(int id);
    bool set(int id, const void* data, int length);
    const void* get(int id, int& length);
    /// For a layer's View row, the record setData reads (start, end and the
    /// version 1, host byte order); null for every other id.
    const void* savedView(int id, int& length);
    /// The kit reset's part: samples unloaded, texts freed, curves back to
    /// one point at 0.5; the views stay.
    void clear();
    /// Raised on every change of the data.
    int changes() const { return m_changes.load(std::memory_order_relaxed); }

private:
    bool setText(std::string& text, const void* data, int length);
    bool setWave(int pad, int layer, const void* data, int length, int id);
    bool setView(DrumLayer& layer, const void* data, int length);
    bool makeKitFromLoop(const void* data, int length);
    bool replacePath(const void* data, int length, bool renamed);
    const void* textAnswer(const std::string& text, int& length);
    const void* viewAnswer(DrumLayer& layer, int& length);
    const void* contentList(bool loaded, int& length);

    Pads& m_pads;
    content* const m_manager;
    qvDSP& m_owner;
    std::atomic<int32_t> m_changes{0};
    ViewAnswer m_viewAnswer = {};
    uint8_t m_viewRecord[ViewRecordBytes] = {};
    std::string m_textAnswer;
    std::string m_listAnswer;
};
