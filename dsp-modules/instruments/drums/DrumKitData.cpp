/*
 * Takes and answers the kit's data rows by id. set() and get() split an id with placeOf() into
 * pad, layer and row and act on that layer's sample slot, view, texts or curves; the kit built
 * from a loop and the path replacement send their rows back through set(), so they follow the same
 * load steps as a single row. Changes of the data raise m_changes, which a view answer carries
 * along. Text, view and list answers point into members, so such a pointer holds only until the
 * next answer of its kind.
 */
#include "drums/DrumKitData.h"

#include "slices/SamplePlayerSupport.h"

#include "K7Base/k7Utils.h"
#include "K7ContentManager/ContentManager.h"
#include "K7Engine/qvDSP.h"
#include "K7Samples/BeatAnalysis.h"
#include "K7Samples/Sample.h"
#include "K7Samples/WaveformOverview.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const char* const kKitNames[] = {"Kick", "Snare", "Hat", "Open Hat"};

} // namespace

using drumrows::Place;

DrumKitData::DrumKitData(Pads& pads, content* manager, qvDSP& owner) : m_pads(pads), m_manager(manager), m_owner(owner)
{
}

bool DrumKitData::handles(int id)
{
    return drumrows::placeOf(id).kind == Place::Data || id == drumrows::MakeKitFromLoop || isDataCode(id, "K7sd")
           || isDataCode(id, "K7sr") || isDataCode(id, "K7ls") || isDataCode(id, "K7ms");
}

bool DrumKitData::set(int id, const void* data, int length)
{
    using namespace drumrows;
    if (isDataCode(id, "K7sd") || isDataCode(id, "K7sr"))
        return replacePath(data, length, isDataCode(id, "K7sr"));
    if (id == MakeKitFromLoop)
        return makeKitFromLoop(data, length);
    const Place place = placeOf(id);
    if (place.kind != Place::Data)
        return false;
    DrumPad& pad = *m_pads[std::size_t(place.pad)];
    // The preset text belongs to the pad, so it is dealt with before place.layer is used to pick a
    // layer.
    if (place.row == LastPreset) {
        setText(pad.lastPreset, data, length);
        m_owner.notify(5, id, 0.0f);
        return true;
    }
    DrumLayer& layer = pad.layers[place.layer];
    switch (place.within) {
    case WaveInfo:
        return setText(layer.waveInfo, data, length);
    case Name:
        setText(layer.name, data, length);
        // Only the first layer's name is announced to the owner; the second layer's is stored
        // silently.
        if (place.layer == 0)
            m_owner.notify(5, id, 0.0f);
        return true;
    case Wave:
        return setWave(place.pad, place.layer, data, length, id);
    case View:
        if (!setView(layer, data, length))
            return false;
        // Raised only for a view that was accepted; a refused record leaves the pad's count as it
        // was.
        pad.changes.increment();
        return true;
    case PitchCurve:
        return layer.pitchCurve.setData(data, length);
    case FiltCurve:
        return layer.filterCurve.setData(data, length);
    case AmpCurve:
        return layer.ampCurve.setData(data, length);
    default:
        return false;
    }
}

const void* DrumKitData::get(int id, int& length)
{
    using namespace drumrows;
    length = 0;
    if (isDataCode(id, "K7ls") || isDataCode(id, "K7ms"))
        return contentList(isDataCode(id, "K7ls"), length);
    const Place place = placeOf(id);
    if (place.kind != Place::Data)
        return nullptr;
    DrumPad& pad = *m_pads[std::size_t(place.pad)];
    if (place.row == LastPreset)
        return textAnswer(pad.lastPreset, length);
    DrumLayer& layer = pad.layers[place.layer];
    switch (place.within) {
    case WaveInfo:
        return textAnswer(layer.waveInfo, length);
    case Name:
        return textAnswer(layer.name, length);
    case Wave:
        return textAnswer(layer.sample.shownPath(), length);
    case View:
        return viewAnswer(layer, length);
    case PitchCurve:
        return layer.pitchCurve.data(&length);
    case FiltCurve:
        return layer.filterCurve.data(&length);
    case AmpCurve:
        return layer.ampCurve.data(&length);
    default:
        return nullptr;
    }
}

const void* DrumKitData::savedView(int id, int& length)
{
    using namespace drumrows;
    const Place place = placeOf(id);
    if (place.kind != Place::Data || place.row == LastPreset || place.within != View)
        return nullptr;
    const DrumLayer& layer = m_pads[std::size_t(place.pad)]->layers[place.layer];
    const double start = layer.viewStart;
    const double end = layer.viewEnd;
    const uint32_t version = 1;
    // Packed field by field into 20 bytes, because a struct of two doubles and an int would be
    // padded to 24. setView reads the same offsets.
    std::memcpy(m_viewRecord, &start, 8);
    std::memcpy(m_viewRecord + 8, &end, 8);
    std::memcpy(m_viewRecord + 16, &version, 4);
    length = ViewRecordBytes;
    return m_viewRecord;
}

void DrumKitData::clear()
{
    for (auto& p : m_pads) {
        for (DrumLayer& layer : p->layers) {
            layer.sample.unload();
            // The pending path goes as well as the sample, or the layer would still be listed as
            // missing content after the reset.
            layer.sample.clearPending();
            layer.name.clear();
            layer.waveInfo.clear();
            layer.pitchCurve.setData(nullptr, 0);
            layer.filterCurve.setData(nullptr, 0);
            layer.ampCurve.setData(nullptr, 0);
        }
        p->lastPreset.clear();
        p->changes.increment();
    }
    m_changes.fetch_add(1, std::memory_order_relaxed);
}

bool DrumKitData::setText(std::string& text, const void* data, int length)
{
    text = k7DataText(data, length);
    m_changes.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// An empty path unloads the layer, and a failed load answers false. Only a real load resets the
// view, rewrites the description and notifies the owner; with any other result the call succeeds
// and leaves those three alone.
bool DrumKitData::setWave(int p, int l, const void* data, int length, int id)
{
    DrumLayer& layer = m_pads[std::size_t(p)]->layers[l];
    const std::string path = k7DataText(data, length);
    m_changes.fetch_add(1, std::memory_order_relaxed);
    if (path.empty()) {
        // With no sample to let go the description stays (a saved kit lists
        // it before the layer's empty wave row).
        const bool held = layer.sample.current() || !layer.sample.pendingPath().empty();
        layer.sample.unload();
        layer.sample.clearPending();
        if (held)
            layer.waveInfo.clear();
        return true;
    }
    // The callback decides whether the loaded map is accepted. The cast to Sample rests on
    // playable() having passed first, so the two must stay in this order.
    const SampleMapSlot::Load result = layer.sample.load(path.c_str(), false, [](SampleMap& map) {
        if (!sampleplayer::playable(map))
            return false;
        // The overview the editor asks for, made before any voice plays it.
        WaveformOverview::of(static_cast<Sample&>(map));
        return true;
    });
    if (result == SampleMapSlot::Load::Failed)
        return false;
    if (result == SampleMapSlot::Load::Loaded) {
        // A new sample starts with its whole length in view, since the old fractions belonged to
        // other material. Whoever wants another view must set it after the wave row, as
        // makeKitFromLoop and replacePath do.
        layer.setView(0.0, 1.0);
        char* text = nullptr;
        if (const Sample* s = sampleplayer::sampleOf(layer.sample))
            s->describe(&text);
        // The text that describe() hands back is owned here and freed with delete[]; without a
        // sample it stays null and the description becomes empty.
        layer.waveInfo = text ? text : "";
        delete[] text;
        m_pads[std::size_t(p)]->changes.increment();
        m_owner.notify(5, id, 0.0f);
    }
    return true;
}

bool DrumKitData::setView(DrumLayer& layer, const void* data, int length)
{
    // A longer record is accepted and its tail ignored.
    if (!data || length < ViewRecordBytes)
        return false;
    double start;
    double end;
    uint32_t version;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::memcpy(&start, bytes, 8);
    std::memcpy(&end, bytes + 8, 8);
    std::memcpy(&version, bytes + 16, 4);
    if (version != 1) {
        // A record from a machine of the other byte order.
        k7ReverseBytes(&version, 4);
        // The version doubles as the byte order mark: 0x01000000 turns into 1 when reversed, and
        // only then are the two doubles reversed too. Any other value is refused before the layer
        // is touched.
        if (version != 1)
            return false;
        k7ReverseBytes(&start, 8);
        k7ReverseBytes(&end, 8);
    }
    // Checked after the byte order is settled, since the doubles mean nothing before that. NaN or
    // infinity leaves the old view in place.
    if (!std::isfinite(start) || !std::isfinite(end))
        return false;
    // Limited to the sample by setView: a view beyond it would read past
    // its data.
    layer.setView(start, end);
    m_changes.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Spreads one loop over the first layers of the pads. It answers true even when there is no path,
// no manager or no playable sample; the kit is then unchanged.
bool DrumKitData::makeKitFromLoop(const void* data, int length)
{
    const std::string path = k7DataText(data, length);
    content* manager = m_manager;
    if (path.empty() || !manager)
        return true;
    manager->setRenderRexWhole(false);
    K7ContentItem* item = manager->load(path.c_str(), K7Sharing::Shared, K7LoadMode::Normal);
    auto* map = dynamic_cast<SampleMap*>(item);
    if (!map || !sampleplayer::playable(*map)) {
        // load() may have returned an item that is no sample map or can't be played; its reference
        // still has to be given back.
        if (item)
            item->release();
        return true;
    }
    Sample& sample = static_cast<Sample&>(*map);
    const BeatAnalysis* analysis = BeatAnalysis::of(sample);
    WaveformOverview::of(sample);
    int slices = 0;
    const BeatAnalysis::Slice* table = analysis ? analysis->slices(&slices) : nullptr;
    // The wave row must go first because loading resets the view; the slice's view then replaces
    // that. Text lengths count the closing zero.
    auto place = [&](int p, double from, double to, const std::string& name) {
        set(drumrows::layerDataRow(p, 0, drumrows::Wave), path.c_str(), int(path.size()) + 1);
        const struct
        {
            double start;
            double end;
            int32_t version;
        } view{from, to, 1};
        uint8_t record[ViewRecordBytes];
        std::memcpy(record, &view.start, 8);
        std::memcpy(record + 8, &view.end, 8);
        std::memcpy(record + 16, &view.version, 4);
        set(drumrows::layerDataRow(p, 0, drumrows::View), record, ViewRecordBytes);
        if (!name.empty())
            set(drumrows::layerDataRow(p, 0, drumrows::Name), name.c_str(), int(name.size()) + 1);
    };
    // With no slice table, fewer than four slices or less than a second of sound (40000 frames at
    // 44100, say), the whole loop goes on the first pad and the other pads keep what they had.
    if (!table || slices < 4 || float(sample.frames) < sample.sampleRate) {
        place(0, 0.0, 1.0, std::string());
    } else {
        const double frames = double(sample.frames);
        // A negative map entry ends the kit early; the pads after it are not touched.
        for (int a = 0; a < BeatAnalysis::KitSize && analysis->kitMap[a] >= 0; ++a) {
            const int s = std::min(analysis->kitMap[a], slices - 1);
            char name[32];
            if (a < 4)
                std::snprintf(name, sizeof name, "%s", kKitNames[a]);
            else
                std::snprintf(name, sizeof name, "Slice %d", s + 1);
            // A slice ends where the next table entry starts, and views are fractions of the
            // sample: a start of 22050 and a next start of 44100 in 88200 frames give 0.25 to 0.5.
            place(a, double(table[s].start) / frames, double(table[s + 1].start) / frames, name);
        }
    }
    // The slice table was obtained from this sample, so the reference is kept until the last pad
    // is placed.
    item->release();
    return true;
}

bool DrumKitData::replacePath(const void* data, int length, bool renamed)
{
    std::string oldPath;
    std::string newPath;
    if (!sampleplayer::contentPaths(data, length, renamed, oldPath, newPath))
        return false;
    bool any = false;
    for (int p = 0; p < drumrows::PadCount; ++p) {
        for (int l = 0; l < 2; ++l) {
            DrumLayer& layer = m_pads[std::size_t(p)]->layers[l];
            // A layer matches by its loaded path or by the path it is still waiting for, so
            // missing content can be redirected too.
            if (layer.sample.pendingPath() != oldPath && layer.sample.path() != oldPath)
                continue;
            // Saved first, since loading the new path puts the view back to the whole sample.
            const double start = layer.viewStart;
            const double end = layer.viewEnd;
            // set() stands left of the ||, so it runs for each matching layer; the other way round
            // the first success would skip the rest. An empty new path unloads the layer.
            any = set(drumrows::layerDataRow(p, l, drumrows::Wave), newPath.c_str(), int(newPath.size()) + 1) || any;
            layer.setView(start, end);
        }
    }
    m_changes.fetch_add(1, std::memory_order_relaxed);
    return any;
}

// An empty text answers null with the length left at 0, as get() set it. Otherwise the text is
// copied, so later edits of the row don't disturb the pointer handed out.
const void* DrumKitData::textAnswer(const std::string& text, int& length)
{
    if (text.empty())
        return nullptr;
    m_textAnswer = text;
    length = int(m_textAnswer.size()) + 1;
    return m_textAnswer.c_str();
}

const void* DrumKitData::viewAnswer(DrumLayer& layer, int& length)
{
    // Zeroed first, so a layer without a sample reports 0 frames and a null overview.
    m_viewAnswer = ViewAnswer{};
    m_viewAnswer.start = layer.viewStart;
    m_viewAnswer.end = layer.viewEnd;
    m_viewAnswer.version = 1;
    m_viewAnswer.changes = m_changes.load(std::memory_order_relaxed);
    if (SampleMap* map = layer.sample.current(); map && map->isSample) {
        Sample& s = static_cast<Sample&>(*map);
        m_viewAnswer.frames = s.frames;
        m_viewAnswer.overview = WaveformOverview::of(s);
    }
    length = int(sizeof m_viewAnswer);
    return &m_viewAnswer;
}

// Builds pairs of zero-terminated strings, path then description. Missing content gets an empty
// description, so its path is followed by two zeros. The zeros inside make the length the only way
// to find the end.
const void* DrumKitData::contentList(bool loaded, int& length)
{
    m_listAnswer.clear();
    for (auto& p : m_pads) {
        for (DrumLayer& layer : p->layers) {
            const std::string& path = loaded ? layer.sample.path() : layer.sample.pendingPath();
            if (path.empty())
                continue;
            m_listAnswer += path;
            m_listAnswer.push_back('\0');
            m_listAnswer += loaded ? layer.waveInfo : std::string();
            m_listAnswer.push_back('\0');
        }
    }
    if (m_listAnswer.empty())
        return nullptr;
    length = int(m_listAnswer.size());
    return m_listAnswer.data();
}
