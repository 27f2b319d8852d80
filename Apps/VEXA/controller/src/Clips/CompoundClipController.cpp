#include "Clips/CompoundClipController.h"

#include "Clips/ClipMidiExport.h"
#include "Clips/DSPClipController.h"

#include "Arranger/SongArrangerController.h"
#include "Support/PropertyValues.h"

#include "dsp/ClipEvent.h"
#include "dsp/VEXACompoundClip.h"

#include <K7Base/K7MidiFileWriter.h>

#include "StateMap/StateMap.h"
#include "qelBase/Refusals.h"

#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <map>
#include <utility>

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

void CompoundClipController::setPlayPositionOffsetAt(ClipController* from, double beats, int depth)
{
    ClipController::setPlayPositionOffsetAt(from, beats, depth);
    if (depth >= kMostNesting)
        return;
    // Copied: a child's handling may change the membership.
    const std::vector<qel::refptr<ClipController>> children = m_childClips;
    for (const qel::refptr<ClipController>& child : children)
        child->setPlayPositionOffsetAt(this, beats - child->position(), depth + 1);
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

namespace {

/// One way a group is fitted to its members: the states of a clip's place
/// that way and of how far it reaches, and how a message names them.
struct FitAxis
{
    Property* (ClipController::*place)() const;
    Property* (ClipController::*reach)() const;
    const char* placeName;
    const char* reachName;
    /// The range a place may take either way, which weighs how far a member
    /// lies that way.
    double range;
    /// "from beat 0 to 24 of it", "from 0 to 8.2 units down it".
    const char* span;
};

constexpr FitAxis kFitAxes[] = {
    {&ClipController::localXPositionProperty, &ClipController::loopedLengthProperty, "LocalXPosition", "LoopedLength",
     ClipController::kMaxBeats, "from beat %1 to %2 of it"},
    {&ClipController::localYPositionProperty, &ClipController::heightProperty, "LocalYPosition", "Height",
     ClipController::kMaxSceneUnits, "from %1 to %2 units down it"},
};
constexpr size_t kAxes = std::size(kFitAxes);

/// A member as a group's fit takes it: where it starts and ends each way in
/// the group, and how far it lies from the group's start, the most of its
/// distances each way against that way's range.
struct Span
{
    ClipController* clip;
    double start[kAxes];
    double end[kAxes];
    double far;
};

/// `first` and `last` each way widened to take in `span`.
void boundsOf(const Span& span, double* first, double* last)
{
    for (size_t a = 0; a < kAxes; ++a) {
        first[a] = std::min(first[a], span.start[a]);
        last[a] = std::max(last[a], span.end[a]);
    }
}

} // namespace

void CompoundClipController::fitToClips(std::vector<qel::refptr<ClipController>>& leftOut)
{
    if (m_childClips.empty())
        return;
    std::vector<Span> spans;
    spans.reserve(m_childClips.size());
    for (const qel::refptr<ClipController>& member : m_childClips) {
        Span span{member.get(), {}, {}, 0.0};
        for (size_t a = 0; a < kAxes; ++a) {
            span.start[a] = number((member.get()->*kFitAxes[a].place)());
            span.end[a] = span.start[a] + number((member.get()->*kFitAxes[a].reach)());
            const double far = std::max(std::fabs(span.start[a]), std::fabs(span.end[a]));
            span.far = std::max(span.far, far / kFitAxes[a].range);
        }
        spans.push_back(span);
    }
    // Nearest first: the members that stay are the most of the nearest
    // whose fit lies in range (the farthest leave one after another until
    // the rest fit), and each member after them leaves for the refusal its
    // own fit meets.
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.far < b.far; });
    double at[kAxes];
    double first[kAxes];
    double last[kAxes];
    for (size_t a = 0; a < kAxes; ++a) {
        at[a] = number((this->*kFitAxes[a].place)());
        first[a] = spans.front().start[a];
        last[a] = spans.front().end[a];
    }
    size_t staying = 0;
    std::vector<QString> refused(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        boundsOf(spans[i], first, last);
        for (size_t a = 0; a < kAxes && refused[i].isEmpty(); ++a) {
            refused[i] = refusalOf((this->*kFitAxes[a].place)(), at[a] + first[a]);
            if (refused[i].isEmpty())
                refused[i] = refusalOf((this->*kFitAxes[a].reach)(), last[a] - first[a]);
        }
        if (refused[i].isEmpty())
            staying = i + 1;
    }
    const QString group = QStringLiteral("\"%1\" (%2)").arg(displayName(), QString::fromStdString(name()));
    for (size_t i = staying; i < spans.size(); ++i) {
        const Span& span = spans[i];
        qel::refuse(QStringLiteral("The clip \"%1\" (%2) is left out of the song: it lies from beat %3 to %4 and "
                                   "from %5 to %6 units down in its group %7, which cannot be fitted to it: %8")
                        .arg(span.clip->displayName(), QString::fromStdString(span.clip->name()),
                             numberText(span.start[0]), numberText(span.end[0]), numberText(span.start[1]),
                             numberText(span.end[1]), group, refused[i]));
        leftOut.emplace_back(span.clip);
        removeChildClip(span.clip);
    }
    spans.resize(staying);
    if (spans.empty())
        return;
    for (size_t a = 0; a < kAxes; ++a) {
        first[a] = spans.front().start[a];
        last[a] = spans.front().end[a];
    }
    for (const Span& span : spans)
        boundsOf(span, first, last);
    QStringList changes;
    for (size_t a = 0; a < kAxes; ++a) {
        Property* const place = (this->*kFitAxes[a].place)();
        Property* const reach = (this->*kFitAxes[a].reach)();
        const double was = number(reach);
        const double fitted = last[a] - first[a];
        if (first[a] == 0.0 && fitted == was)
            continue;
        QString change = QStringLiteral("they lie ") +
                         QString::fromLatin1(kFitAxes[a].span).arg(numberText(first[a]), numberText(last[a]));
        if (first[a] != 0.0) {
            setNumber(place, at[a] + first[a]);
            for (const Span& span : spans)
                setNumber((span.clip->*kFitAxes[a].place)(), span.start[a] - first[a]);
            change += QStringLiteral(", and its %1 of %2 is %3, theirs %4 %5")
                          .arg(QLatin1String(kFitAxes[a].placeName), numberText(at[a]), numberText(at[a] + first[a]),
                               numberText(std::fabs(first[a])),
                               first[a] > 0.0 ? QStringLiteral("less") : QStringLiteral("more"));
        }
        if (fitted != was) {
            setNumber(reach, fitted);
            change += QStringLiteral(", and its %1 of %2 is %3")
                          .arg(QLatin1String(kFitAxes[a].reachName), numberText(was), numberText(fitted));
            // A group's length follows its looped length.
            if (reach == loopedLengthProperty())
                change += QStringLiteral(" (its Length with it)");
        }
        changes << change;
    }
    if (!changes.isEmpty())
        qel::refuse(
            QStringLiteral("The group %1 is fitted to its clips: %2").arg(group, changes.join(QStringLiteral("; "))));
}

void CompoundClipController::stateChanged(Property* property)
{
    if (property == loopedLengthProperty() && !isPresentationChange(property) && !isRestoring()) {
        const double looped = number(property);
        if (number(lengthProperty()) != looped) {
            // A song that opens with another length is told so with the
            // rest its open set right.
            if (isSessionBusy())
                qel::refuse(QStringLiteral("The group \"%1\" (%2): its Length of %3 beats is its LoopedLength, %4")
                                .arg(displayName(), QString::fromStdString(name()),
                                     numberText(number(lengthProperty())), numberText(looped)));
            setNumber(lengthProperty(), looped);
        }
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

void CompoundClipController::collectLeafClips(std::vector<ClipController*>& out, int depth) const
{
    if (depth >= kMostNesting)
        return;
    for (const qel::refptr<ClipController>& child : m_childClips) {
        if (auto* group = dynamic_cast<CompoundClipController*>(child.get()))
            group->collectLeafClips(out, depth + 1);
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
    // The clips after the leaf on the walk up, which passes kMostNesting
    // clips at most (see ClipController::rootClip).
    int depth = 2;
    for (const ClipController* group = leaf.parentClip(); group && depth <= ClipController::kMostNesting;
         group = group->parentClip(), ++depth)
        end = std::min(end, group->absolutePosition() + group->loopedLengthBeats());
    return end;
}

/// A clip in a track of the file: its content, read once, and where it plays.
struct Placed
{
    const clipmidi::ClipContent* content;
    double position;
    double groupsEnd;
};

/// One track of the file, as counted before anything is gathered.
struct PlannedTrack
{
    const CompoundClipController::MidiSource* source;
    std::vector<Placed> clips;
    QByteArray name;
    int channel = 0;
    double messages = 0.0;
};

/// What a file of some sources holds: its tracks in the order written, and
/// the messages they hold at most (counted up to just past the bound).
struct Plan
{
    std::deque<clipmidi::ClipContent> contents;
    std::vector<PlannedTrack> tracks;
    double messages = 0.0;
    long long nameBytes = 0;
};

/// Calls `play(placed, offsetBeats, endBeats, messages)` for each pass of
/// `source` and each of `clips` that writes something in it, in the order
/// they are written (pass by pass, the clips in order), until `play`
/// answers false; false then. A clip that writes nothing in one pass
/// writes nothing in any later one (its room only shrinks): it is passed
/// over from then on, so the calls are as many as the plays that write.
template <class Play>
bool forEachPlay(const CompoundClipController::MidiSource& source, const std::vector<Placed>& clips,
                 double endBeats, Play play)
{
    std::vector<const Placed*> live;
    for (const Placed& placed : clips)
        if (placed.content->messagesPerPass() > 0)
            live.push_back(&placed);
    const int passes = std::max(1, source.passes);
    for (int pass = 0; pass < passes && !live.empty(); ++pass) {
        const double passStart = pass * source.passBeats;
        size_t kept = 0;
        for (const Placed* placed : live) {
            const double offset = passStart + placed->position;
            const double end = std::min(endBeats, passStart + placed->groupsEnd);
            const double messages = placed->content->messagesBefore(offset, end);
            if (!(messages > 0.0))
                continue;
            live[kept++] = placed;
            if (!play(*placed, offset, end, messages))
                return false;
        }
        live.resize(kept);
    }
    return true;
}

/// The tracks of `sources` and their messages, counted without gathering:
/// per source, a track per lane, then instrument id in code-unit order,
/// its clips by absolute position. The count stops once past
/// clipmidi::kMostMessages.
Plan planOf(const std::vector<CompoundClipController::MidiSource>& sources, double endBeats)
{
    Plan plan;
    int pitched = 0;
    for (const CompoundClipController::MidiSource& source : sources) {
        std::map<int, std::map<QString, std::vector<std::pair<DSPClipController*, Placed>>>> lanes;
        for (ClipController* leaf : source.leaves) {
            auto* midi = dynamic_cast<DSPClipController*>(leaf);
            if (!midi)
                continue;
            plan.contents.emplace_back(midi->events(), midi->exportWindow());
            lanes[exportLane(*midi)][midi->instrumentIdText()].push_back(
                {midi, {&plan.contents.back(), midi->absolutePosition(), groupsEnd(*midi)}});
        }
        for (auto& lane : lanes) {
            for (auto& instrument : lane.second) {
                auto& clips = instrument.second;
                std::stable_sort(clips.begin(), clips.end(), [](const auto& a, const auto& b) {
                    return a.second.position < b.second.position;
                });
                PlannedTrack track;
                track.source = &source;
                for (const auto& clip : clips)
                    track.clips.push_back(clip.second);
                // One instrument per track: its first clip speaks for it.
                const DSPClipController::TrackVoice voice = clips.front().first->trackVoice();
                track.name = (voice.name.isEmpty() ? QStringLiteral("Varnel MIDI %1").arg(int(plan.tracks.size()))
                                                   : voice.name)
                                 .toUtf8();
                track.channel = voice.drumKit ? clipmidi::kDrumChannel : clipmidi::pitchedChannel(pitched++);
                plan.nameBytes += track.name.size();
                plan.tracks.push_back(std::move(track));
            }
        }
    }
    for (PlannedTrack& track : plan.tracks) {
        const bool counted = forEachPlay(*track.source, track.clips, endBeats,
                                         [&](const Placed&, double, double, double messages) {
                                             track.messages += messages;
                                             plan.messages += messages;
                                             return plan.messages <= double(clipmidi::kMostMessages);
                                         });
        if (!counted)
            break;
    }
    return plan;
}

} // namespace

CompoundClipController::MidiFile CompoundClipController::midiFileOf(const std::vector<MidiSource>& sources,
                                                                     double tempo, double numerator,
                                                                     double denominator, double swing,
                                                                     double endBeats)
{
    const Plan plan = planOf(sources, endBeats);
    MidiFile file;
    file.messages = clipmidi::messageCount(plan.messages);
    // More than a file may hold: nothing is gathered.
    if (file.messages > clipmidi::kMostMessages)
        return file;
    file.writer = std::make_unique<K7MidiFileWriter>(clipmidi::writerCapacity(
        kGroupWriterBytes, clipmidi::bytesFor(plan.messages) + plan.nameBytes, int(plan.tracks.size())));
    clipmidi::beginFile(*file.writer, tempo, numerator, denominator);
    if (file.writer->capacity() <= 0)
        return file;
    for (const PlannedTrack& track : plan.tracks) {
        file.writer->beginTrack(track.name.constData());
        clipmidi::TrackMessages messages;
        messages.reserve(clipmidi::messageCount(track.messages));
        forEachPlay(*track.source, track.clips, endBeats, [&](const Placed& placed, double offset, double end, double) {
            return messages.add(*placed.content, track.channel, offset, swing, end);
        });
        messages.writeTo(*file.writer);
    }
    return file;
}

long long CompoundClipController::midiMessages() const
{
    std::vector<ClipController*> leaves;
    collectLeafClips(leaves);
    return clipmidi::messageCount(planOf({{leaves}}, clipmidi::kNoEnd).messages);
}

const uint8_t* CompoundClipController::exportMidi(bool* ok, int* size, double tempo, double numerator,
                                                  double denominator, double swing)
{
    std::vector<ClipController*> leaves;
    collectLeafClips(leaves);
    m_midiWriter.reset();
    m_midiWriter = midiFileOf({{leaves}}, tempo, numerator, denominator, swing, clipmidi::kNoEnd).writer;
    return clipmidi::finishFile(m_midiWriter.get(), ok, size);
}
