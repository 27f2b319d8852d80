#include "Clips/CompoundClipController.h"

#include "Clips/ClipMidiExport.h"
#include "Clips/DSPClipController.h"

#include "Arranger/SongArrangerController.h"
#include "Support/PropertyValues.h"

#include "dsp/ClipEvent.h"
#include "dsp/VEXACompoundClip.h"

#include <K7Base/K7MidiFileWriter.h>

#include "StateMap/StateMap.h"

#include <QtDebug>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

using namespace controllers;

CompoundClipController::CompoundClipController(qel::INode* parent, const QString& id, StateMap* map,
                                               VEXACompoundClip* engine, const QString& name,
                                               const QString& typeName, SongArrangerController* arranger,
                                               UndoManager* undoManager)
    : ClipController(parent, id, map, name, typeName, arranger, undoManager), m_engineCompoundClip(engine)
{
}

CompoundClipController::~CompoundClipController() = default;

VEXAClip* CompoundClipController::engineClip()
{
    return m_engineCompoundClip.get();
}

QString CompoundClipController::typeName() const
{
    return QStringLiteral("CompoundClipController");
}

void CompoundClipController::setPlaying(bool playing)
{
    storePlaying(playing);
    StateMap* map = stateMap();
    if (!map)
        return;
    // No clip kind declares "Play"; a child that has one hears the flag.
    for (const qel::refptr<ClipController>& child : m_childClips) {
        const std::string path = child->path() + "/Play";
        if (map->hasProperty(path.c_str()))
            setOn(map->property(path).get(), playing);
    }
}

void CompoundClipController::setPlayPositionOffset(ClipController* from, double beats)
{
    ClipController::setPlayPositionOffset(from, beats);
    // Copied: a child's handling may change the membership.
    const std::vector<qel::refptr<ClipController>> children = m_childClips;
    for (const qel::refptr<ClipController>& child : children)
        child->setPlayPositionOffset(this, beats - child->position());
}

bool CompoundClipController::containsChild(const ClipController* child) const
{
    return m_childIndex.count(child) != 0;
}

std::vector<qel::refptr<ClipController>> CompoundClipController::childClips() const
{
    return m_childClips;
}

void CompoundClipController::addChildClip(ClipController* child)
{
    if (!child)
        return;
    if (containsChild(child)) {
        qDebug().noquote() << Q_FUNC_INFO
                           << QStringLiteral("The ChildList of %1 already contains the child %2")
                                  .arg(QString::fromStdString(name()), QString::fromStdString(child->name()));
        return;
    }
    if (child->isPreview())
        child->setPreview(false);
    SongArrangerController* owner = arranger();
    // From now on the child plays through this clip.
    if (owner)
        owner->postRemoveEngineClip(child, true);
    if (child->isPlayCued() && !isPlayCued())
        cueRoot();
    child->setPlayCued(false);
    m_childClips.emplace_back(child);
    m_childIndex.insert(child);
    if (m_engineCompoundClip && child->engineClip())
        m_engineCompoundClip->postAddChild(child->engineClip());
}

void CompoundClipController::removeChildClip(ClipController* child)
{
    const auto entry = std::find_if(m_childClips.begin(), m_childClips.end(),
                                    [child](const qel::refptr<ClipController>& c) { return c.get() == child; });
    if (entry == m_childClips.end())
        return;
    qDebug().noquote() << Q_FUNC_INFO
                       << QStringLiteral("Deleting child %2 from %1")
                              .arg(QString::fromStdString(name()), QString::fromStdString(child->name()));
    // The list may hold the child's last reference: its engine clip is held
    // here for the posted removal.
    const qel::refptr<VEXAClip> engine(child->engineClip());
    m_childClips.erase(entry);
    m_childIndex.erase(child);
    if (m_childClips.empty() && isPlaying()) {
        if (SongArrangerController* owner = arranger())
            owner->postRemoveEngineClip(this, true);
    }
    if (m_engineCompoundClip && engine)
        m_engineCompoundClip->postRemoveChild(engine.get());
}

void CompoundClipController::stateChanged(Property* property)
{
    if (property == loopedLengthProperty() && !isPresentationChange(property) && !isRestoring()) {
        const double looped = number(property);
        if (number(lengthProperty()) != looped)
            setNumber(lengthProperty(), looped);
    }
    ClipController::stateChanged(property);
}

// -- The kinds ----------------------------------------------------------------------------------

SimpleCompoundClipController::SimpleCompoundClipController(qel::INode* parent, const QString& id, StateMap* map,
                                                           VEXACompoundClip* engine, const QString& name,
                                                           SongArrangerController* arranger,
                                                           UndoManager* undoManager)
    : CompoundClipController(parent, id, map, engine, name, QStringLiteral("MultiClip"), arranger, undoManager)
{
}

QString SimpleCompoundClipController::typeName() const
{
    return QStringLiteral("MultiClip");
}

MultiCompoundClipController::MultiCompoundClipController(qel::INode* parent, const QString& id, StateMap* map,
                                                         VEXACompoundClip* engine, const QString& name,
                                                         SongArrangerController* arranger, UndoManager* undoManager)
    : CompoundClipController(parent, id, map, engine, name, QStringLiteral("SongClip"), arranger, undoManager)
{
}

QString MultiCompoundClipController::typeName() const
{
    return QStringLiteral("SongClip");
}

MultiCompoundClipControllerMerger::MultiCompoundClipControllerMerger(qel::INode* parent, const QString& id,
                                                                     StateMap* map, VEXACompoundClip* engine,
                                                                     const QString& name,
                                                                     SongArrangerController* arranger,
                                                                     UndoManager* undoManager)
    : CompoundClipController(parent, id, map, engine, name, QStringLiteral("MultiCompoundClipMerger"), arranger,
                             undoManager)
{
}

QString MultiCompoundClipControllerMerger::typeName() const
{
    return QStringLiteral("MultiCompoundClipMerger");
}

// -- Export ------------------------------------------------------------------------------------

namespace {
/// The smallest writer a group export gets.
constexpr int kGroupWriterBytes = 4000000;

/// A clip's lane: its row in units of its own height, plus its group's row
/// in the same units when the group is itself inside a group. A height
/// below one row counts as one.
int exportLane(const ClipController& clip)
{
    const int rows = std::max(1, int(clip.height()));
    int lane = clip.rowIndex() / rows;
    const ClipController* parent = clip.parentClip();
    if (parent && parent->parentClip())
        lane += parent->rowIndex() / rows;
    return lane;
}
} // namespace

void CompoundClipController::collectLeafClips(std::vector<ClipController*>& out) const
{
    for (const qel::refptr<ClipController>& child : m_childClips) {
        if (auto* group = dynamic_cast<CompoundClipController*>(child.get()))
            group->collectLeafClips(out);
        else
            out.push_back(child.get());
    }
}

std::vector<ClipController*> CompoundClipController::leafClipsOf(ClipController* clip)
{
    std::vector<ClipController*> leaves;
    if (auto* group = dynamic_cast<CompoundClipController*>(clip))
        group->collectLeafClips(leaves);
    else if (clip)
        leaves.push_back(clip);
    return leaves;
}

namespace {
/// Where `leaf` stops playing, in beats from its root's start: a group
/// plays its members only up to its own looped length, and the root loops
/// over its own. Infinite without a group.
double groupsEnd(const ClipController& leaf)
{
    double end = clipmidi::kNoEnd;
    for (const ClipController* group = leaf.parentClip(); group; group = group->parentClip())
        end = std::min(end, group->absolutePosition() + group->loopedLengthBeats());
    return end;
}
} // namespace

std::unique_ptr<K7MidiFileWriter> CompoundClipController::midiFileOf(const std::vector<MidiSource>& sources,
                                                                     double tempo, double numerator,
                                                                     double denominator, double swing,
                                                                     double endBeats)
{
    // Per source: lane, then instrument id in code-unit order, then
    // absolute position.
    struct Placed
    {
        DSPClipController* clip;
        double position;
        double groupsEnd;
    };
    using Tracks = std::map<int, std::map<QString, std::vector<Placed>>>;
    std::vector<Tracks> tracksOfSource;
    long long needed = 0;
    int trackCount = 0;
    for (const MidiSource& source : sources) {
        Tracks lanes;
        const int passes = std::max(1, source.passes);
        for (ClipController* leaf : source.leaves) {
            auto* midi = dynamic_cast<DSPClipController*>(leaf);
            if (!midi)
                continue;
            lanes[exportLane(*midi)][midi->instrumentIdText()].push_back(
                {midi, midi->absolutePosition(), groupsEnd(*midi)});
            const long long clipBytes = clipmidi::bytesNeeded(midi->events(), midi->exportWindow());
            needed = clipBytes < 0 || needed < 0 || double(needed) + double(clipBytes) * passes > double(INT_MAX)
                         ? -1
                         : needed + clipBytes * passes;
        }
        for (auto& lane : lanes) {
            trackCount += int(lane.second.size());
            for (auto& instrument : lane.second)
                std::stable_sort(instrument.second.begin(), instrument.second.end(),
                                 [](const Placed& a, const Placed& b) { return a.position < b.position; });
        }
        tracksOfSource.push_back(std::move(lanes));
    }

    auto writer =
        std::make_unique<K7MidiFileWriter>(clipmidi::writerCapacity(kGroupWriterBytes, needed, trackCount));
    clipmidi::beginFile(*writer, tempo, numerator, denominator);
    // More than a file may hold: the writer holds nothing, and no pass is
    // counted out.
    if (writer->capacity() <= 0)
        return writer;
    int track = 0;
    int pitched = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
        const MidiSource& source = sources[i];
        for (auto& lane : tracksOfSource[i]) {
            for (auto& instrument : lane.second) {
                // One instrument per track: its first clip speaks for it.
                const DSPClipController::TrackVoice voice = instrument.second.front().clip->trackVoice();
                const QString name = voice.name.isEmpty() ? QStringLiteral("Varnel MIDI %1").arg(track) : voice.name;
                const int channel = voice.drumKit ? clipmidi::kDrumChannel : clipmidi::pitchedChannel(pitched++);
                writer->beginTrack(name.toUtf8().constData());
                clipmidi::TrackMessages messages;
                for (int pass = 0; pass < std::max(1, source.passes); ++pass) {
                    const double passStart = pass * source.passBeats;
                    for (const Placed& placed : instrument.second)
                        placed.clip->addToTrack(messages, channel, passStart + placed.position, swing,
                                                std::min(endBeats, passStart + placed.groupsEnd));
                }
                messages.writeTo(*writer);
                ++track;
            }
        }
    }
    return writer;
}

const uint8_t* CompoundClipController::exportMidi(bool* ok, int* size, double tempo, double numerator,
                                                  double denominator, double swing)
{
    std::vector<ClipController*> leaves;
    collectLeafClips(leaves);
    m_midiWriter.reset();
    m_midiWriter = midiFileOf({{leaves}}, tempo, numerator, denominator, swing, clipmidi::kNoEnd);
    return clipmidi::finishFile(m_midiWriter.get(), ok, size);
}
