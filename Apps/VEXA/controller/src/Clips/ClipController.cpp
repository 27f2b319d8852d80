#include "Clips/ClipController.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipFactory.h"
#include "Clips/CompoundClipController.h"
#include "Support/PropertyValues.h"
#include "Support/SimpleFilter.h"
#include "Support/UndoMacroScope.h"

#include "ProgramConstants.h"
#include "Undo/UndoManager.h"
#include "dsp/VEXAClip.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelBase/Refusals.h"

#include <QCoreApplication>
#include <QStringList>
#include <QtDebug>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

using namespace controllers;

namespace {

/// Height of a new clip in the arranger scene, in rows.
constexpr double kClipDefaultHeight = 2.05;

State clipTwoState(const char* offLabel, const char* onLabel)
{
    return TwoStateTranslator::createInitialState(false, false, offLabel, onLabel);
}

State stateOfText(const QString& text)
{
    return StringTranslator::createInitialState(text.toStdString(), false);
}

/// The State last built from a text, built again only for another text.
struct LastText
{
    template <class Build>
    const State& stateFor(const QString& text, Build build)
    {
        if (!known || text != last) {
            // QString's equality makes a null and an empty text one text:
            // every builder here reads them alike.
            state = build(text);
            last = text;
            known = true;
        }
        return state;
    }

    QString last;
    State state;
    bool known = false;
};

} // namespace

ClipController::ClipController(qel::INode* parent, const QString& id, StateMap* map, const QString& name,
                               const QString& typeName, SongArrangerController* arranger, UndoManager* undoManager)
    : qel::refcounted(), StateNode(parent, id.toUtf8().toStdString(), map, false),
      m_typeFilter(new SimpleFilter(false)), m_arranger(arranger), m_undoManager(undoManager)
{
    // Nobody sees a clip before its factory hands it on: the states of the
    // whole class chain join "children" in one change when the factory ends
    // the batch (or at completeCreation at the latest).
    beginListingBatch();
    createStates(name, typeName);
    registerForUndo();
}

ClipController::~ClipController() = default;

void ClipController::createStates(const QString& name, const QString& typeName)
{
    StateMap* map = stateMap();
    if (!map)
        return;
    m_sessionBusy = map->property("/Client/Session/Busy");
    const Property* signature = map->property("/Client/Conductor/Signature").get();
    const QString signatureText =
        signature && signature->translator() ? signature->translator()->string() : QString();
    // Clips are made in runs (a session's every clip) of one signature, one
    // kind and one name: the States built for the last of each are kept,
    // per thread, instead of being parsed and built for every clip.
    thread_local LastText lastSignature, lastName, lastType;
    thread_local double lastBar = 4.0;
    const State& length = lastSignature.stateFor(signatureText, [](const QString& text) {
        lastBar = barLengthOf(text);
        return DoubleTranslator::createInitialState(lastBar);
    });
    const double bar = lastBar;
    m_contentLength = bar;

    // The values that are the same for every clip, built once: copies of a
    // State share its bytes and nobody writes them in place (State.h), so a
    // session of many clips holds each once, not once per clip.
    static const struct Initial
    {
        State emptyText = StringTranslator::createInitialState("", false);
        State zero = DoubleTranslator::createInitialState(0.0);
        State noPosition = DoubleTranslator::createInitialState(-1.0);
        State height = DoubleTranslator::createInitialState(kClipDefaultHeight);
        State integerZero = IntegerTranslator::createInitialState(0, INT_MIN, INT_MAX);
        State off = clipTwoState("", "");
        State isPlaying = clipTwoState("Stop", "Preview");
        State playCued = clipTwoState("", "Play Cued");
        State mute = clipTwoState("Off", "On");
        // The index is the engine clip's ClipPlayState.
        State playStatus = StringListTranslator::createInitialState(
            0, 0, {"Stop", "Stop immediately", "Stop pending", "Play cued", "Play Pending", "Play"});
        State leaveParent = ActionTriggerTranslator::createInitialState(false, false, "", "Leaving parent clip");
    } initial;
    // The names too: addState takes a std::string, and building one per
    // state of every clip (some longer than the short-string buffer) cost
    // more than a thousand instructions per clip.
    static const struct Names
    {
        std::string name{"Name"};
        std::string parentId{"ParentID"};
        std::string localXPosition{"LocalXPosition"};
        std::string loopedLength{"LoopedLength"};
        std::string length{"Length"};
        std::string localYPosition{"LocalYPosition"};
        std::string rowIdx{"RowIdx"};
        std::string height{"Height"};
        std::string playPositionOffset{"PlayPositionOffset"};
        std::string preview{"Preview"};
        std::string isSimpleLeave{"IsSimpleLeave"};
        std::string isPlaying{"IsPlaying"};
        std::string playCued{"PlayCued"};
        std::string mute{"Mute"};
        std::string playPosition{"PlayPosition"};
        std::string playStatus{"PlayStatus"};
        std::string type{"Type"};
        std::string leaveParent{"LeaveParent"};
        std::string playPositionOffsetUpdateTrigger{"PlayPositionOffsetUpdateTrigger"};
        std::string repositionNowLineFeature{"RepositionNowLineFeature"};
    } names;
    const int kept = Observe | Listed;
    m_name = addState(names.name, lastName.stateFor(name, stateOfText), Listed);
    m_parentId = addState(names.parentId, initial.emptyText, kept);
    m_localXPosition = addState(names.localXPosition, initial.zero, kept);
    m_loopedLength = addState(names.loopedLength, length, kept);
    m_length = addState(names.length, length, kept);
    m_localYPosition = addState(names.localYPosition, initial.zero, kept);
    m_rowIdx = addState(names.rowIdx, initial.integerZero, Listed);
    m_height = addState(names.height, initial.height, kept);
    m_playPositionOffset = addState(names.playPositionOffset, initial.zero, kept);
    m_preview = addState(names.preview, initial.off, Observe);
    m_isSimpleLeave = addState(names.isSimpleLeave, initial.off, 0);
    m_isPlaying = addState(names.isPlaying, initial.isPlaying, Force);
    m_playCued = addState(names.playCued, initial.playCued, kept);
    m_mute = addState(names.mute, initial.mute, kept);
    m_playPosition = addState(names.playPosition, initial.noPosition, 0);
    m_playStatus = addState(names.playStatus, initial.playStatus, 0);
    m_type = addState(names.type, lastType.stateFor(typeName, stateOfText), 0);
    // From here on every write of the type is refused.
    m_type->addFilter(m_typeFilter.get());
    m_leaveParent = addState(names.leaveParent, initial.leaveParent, 0);
    m_playPositionOffsetUpdateTrigger = addState(names.playPositionOffsetUpdateTrigger, initial.zero, Observe);
    m_repositionNowLineFeature = addState(names.repositionNowLineFeature, initial.zero, Observe);
    m_heightValue = number(m_height.get());
}

void ClipController::registerForUndo()
{
    if (!m_undoManager)
        return;
    for (Property* property : {cloningProperty(), m_name.get(), m_parentId.get(), m_localXPosition.get(),
                               m_localYPosition.get(), m_rowIdx.get(), m_length.get(), m_height.get(),
                               m_playPositionOffset.get(), m_loopedLength.get()})
        if (property)
            m_undoManager->registerProperty(property);
    // Cueing a clip to play is undone like an edit, but is no change of the
    // song.
    if (m_playCued)
        m_undoManager->registerProperty(m_playCued.get(), UndoManager::Change::Selection);
}

// -- Values ---------------------------------------------------------------------

double ClipController::wholeBeatsOnGrid(double beats)
{
    const double steps = double(ProgramConstants::kClipPositionGrid);
    const double x = beats * steps;
    if (!std::isfinite(x))
        return 0.0;
    // The nearest step, halves rounded up (also below zero).
    double n = 0.0;
    if (x >= 0.0) {
        n = std::trunc(x + 0.5);
    } else {
        const double m = std::trunc(x - 1.0);
        n = m + std::trunc(x - m + 0.5);
    }
    // Whole beats toward zero; + 0.0 turns -0 into 0.
    return std::trunc(n / steps) + 0.0;
}

double ClipController::barLengthOf(const QString& signature)
{
    const VEXAConductor::Signature read = VEXAConductor::signatureOf(signature);
    return read.valid() ? read.numerator * 4.0 / read.denominator : 4.0;
}

namespace {

/// The ranges of the number states every clip has, by state name; a kind
/// adds its own (numberRanges). A length is none, or a step the walks over
/// a clip's repeats can take.
struct CommonRange
{
    const char* name;
    double least;
    double most;
    const char* unit;
    bool noneToo;
};
constexpr CommonRange kCommonRanges[] = {
    {"LocalXPosition", -ClipController::kMaxBeats, ClipController::kMaxBeats, "beats", false},
    {"PlayPositionOffset", -ClipController::kMaxBeats, ClipController::kMaxBeats, "beats", false},
    {"Length", ClipController::kLeastLength, ClipController::kMaxBeats, "beats", true},
    {"LoopedLength", ClipController::kLeastLength, ClipController::kMaxBeats, "beats", true},
    {"LocalYPosition", -ClipController::kMaxSceneUnits, ClipController::kMaxSceneUnits, "units", false},
    {"Height", 0.0, ClipController::kMaxSceneUnits, "units", false},
};

ClipController::NumberRange commonRangeOf(Property* state, const CommonRange& common)
{
    return {state, common.least, common.most, common.unit, common.noneToo};
}

/// The last part of a state's path: its name.
std::string_view clipStateName(const Property* state)
{
    const std::string_view path = state->path();
    return path.substr(path.rfind('/') + 1);
}

/// The text a number state's refusal gives for `value` of `range` when it
/// lies outside it or is no number; empty otherwise.
QString refusal(const ClipController::NumberRange& range, double value)
{
    // NaN fails both comparisons.
    if (!range.state || (value >= range.least && value <= range.most) || (range.noneToo && value == 0.0))
        return QString();
    const std::string_view name = clipStateName(range.state);
    return QStringLiteral("its %1 of %2 is not from %3 to %4 %5")
        .arg(QString::fromUtf8(name.data(), int(name.size())), numberText(value), numberText(range.least),
             numberText(range.most), QLatin1String(range.unit));
}

} // namespace

class ClipController::NumberFilter : public Property::Filter
{
public:
    NumberFilter(const ClipController* clip, const NumberRange& range) : m_clip(clip), m_range(range) {}

    bool filter(int kind, const State& state) override
    {
        // A modification is judged by the State it makes, which is stored
        // through this filter too.
        if (kind != Store || state._type != StateType::Double)
            return true;
        const QString refused = refusal(m_range, DoubleTranslator::valueIn(state, m_range.state));
        if (refused.isEmpty())
            return true;
        // Refused while a song opens, the window tells it with the rest.
        qel::refuse(QStringLiteral("The clip \"%1\" (%2): %3; it stays %4")
                        .arg(m_clip->displayName(), QString::fromStdString(m_clip->name()), refused,
                             numberText(number(m_range.state))));
        return false;
    }

private:
    /// The clip holds the filter, and the state only a weak reference to it:
    /// the filter ends with the clip.
    const ClipController* const m_clip;
    const NumberRange m_range;
};

void ClipController::numberRanges(std::vector<NumberRange>& ranges) const
{
    // In the order of kCommonRanges.
    Property* const states[] = {m_localXPosition.get(), m_playPositionOffset.get(), m_length.get(),
                                m_loopedLength.get(),   m_localYPosition.get(),     m_height.get()};
    static_assert(std::size(states) == std::size(kCommonRanges), "one state per common range");
    for (size_t i = 0; i < std::size(states); ++i)
        ranges.push_back(commonRangeOf(states[i], kCommonRanges[i]));
}

QString ClipController::refusalOf(Property* state, double value)
{
    if (!state)
        return QString();
    const std::string_view name = clipStateName(state);
    for (const CommonRange& common : kCommonRanges)
        if (name == common.name)
            return refusal(commonRangeOf(state, common), value);
    return QString();
}

QString ClipController::refusedSpan() const
{
    return QString();
}

QString ClipController::refusedNumber() const
{
    std::vector<NumberRange> ranges;
    numberRanges(ranges);
    for (const NumberRange& range : ranges) {
        const QString refused = refusal(range, number(range.state));
        if (!refused.isEmpty())
            return refused;
    }
    return refusedSpan();
}

void ClipController::guardNumbers()
{
    if (!m_numberFilters.empty())
        return;
    std::vector<NumberRange> ranges;
    numberRanges(ranges);
    for (const NumberRange& range : ranges) {
        if (!range.state)
            continue;
        m_numberFilters.emplace_back(new NumberFilter(this, range));
        range.state->addFilter(m_numberFilters.back().get());
    }
}

QString ClipController::displayName() const
{
    return text(m_name.get());
}

int ClipController::rowIndex() const
{
    return integer(m_rowIdx.get());
}

bool ClipController::isPreview() const
{
    return isOn(m_preview.get());
}

void ClipController::setPreview(bool on)
{
    setOn(m_preview.get(), on);
}

bool ClipController::isPlayCued() const
{
    return isOn(m_playCued.get());
}

void ClipController::setPlayCued(bool on)
{
    if (isOn(m_playCued.get()) != on)
        setOn(m_playCued.get(), on);
}

SongArrangerController* ClipController::arranger() const
{
    // GUI thread, which owns the arranger's life (and a lock would fail
    // while the arranger builds its preview clip).
    return m_arranger.get();
}

bool ClipController::isRestoring() const
{
    return (m_undoManager && m_undoManager->isActing()) || StateNode::isRestoring();
}

bool ClipController::mayActOnRequests() const
{
    // The name last: it is a copy of the node's name, and while a session
    // opens (restoring, busy) the answer is known before it.
    return m_created && !isRestoring() && !isSessionBusy() && name() != "Preview";
}

bool ClipController::isSessionBusy() const
{
    return isOn(m_sessionBusy.get());
}

// -- The clip tree ----------------------------------------------------------------

ClipController* ClipController::parentClip() const
{
    return m_parent.lock().get();
}

// Every walk up from a clip passes kMostNesting clips at most, itself
// included: no tree of clips is deeper, so only a chain that goes round
// (which the joins refuse) is longer, and should one get past them the walk
// ends there instead of going round for good.

ClipController* ClipController::rootClip()
{
    ClipController* clip = this;
    for (int depth = 1; depth < kMostNesting; ++depth) {
        ClipController* parent = clip->parentClip();
        if (!parent)
            break;
        clip = parent;
    }
    return clip;
}

double ClipController::absolutePosition() const
{
    return absolutePositionAt(1);
}

double ClipController::absolutePositionAt(int depth) const
{
    // Added from the top down.
    const ClipController* parent = depth < kMostNesting ? parentClip() : nullptr;
    return parent ? parent->absolutePositionAt(depth + 1) + m_position : 0.0;
}

double ClipController::rootPlayPositionOffset()
{
    return rootClip()->m_playOffset;
}

double ClipController::rootLoopLength()
{
    // The root's own state: the engine clip takes an edit over only at the
    // next block, and its fields are the audio thread's.
    return number(rootClip()->m_loopedLength.get());
}

bool ClipController::isAudible() const
{
    const ClipController* clip = this;
    for (int depth = 1; clip && depth <= kMostNesting; ++depth, clip = clip->parentClip()) {
        VEXAClip* engine = const_cast<ClipController*>(clip)->engineClip();
        const ClipPlayState state = engine ? engine->getPlayState() : ClipPlayState::Stop;
        if (state == ClipPlayState::StopPending || state == ClipPlayState::Play)
            return true;
    }
    return false;
}

void ClipController::cueRoot()
{
    rootClip()->setPlayCued(true);
}

bool ClipController::clipPositionOrder(const ClipController* a, const ClipController* b)
{
    VEXAClip* first = a ? const_cast<ClipController*>(a)->engineClip() : nullptr;
    VEXAClip* second = b ? const_cast<ClipController*>(b)->engineClip() : nullptr;
    return (first ? first->getAbsolutePosition() : 0.0) < (second ? second->getAbsolutePosition() : 0.0);
}

// -- Play offset and lengths --------------------------------------------------------

void ClipController::setPlayPositionOffsetAt(ClipController*, double beats, int)
{
    const double k = wholeBeatsOnGrid(beats);
    setNumber(m_playPositionOffset.get(), k >= 0.0 && k < m_contentLength ? k : 0.0);
}

ClipController* ClipController::setPlayPositionOffsetAtRoot(ClipController* from, double beats)
{
    ClipController* clip = from ? from : this;
    ClipController* reachedFrom = clip;
    double offset = beats;
    // Each clip left on the way up adds where it lies in its parent.
    for (int depth = 1; depth < kMostNesting; ++depth) {
        ClipController* parent = clip->parentClip();
        if (!parent)
            break;
        offset += clip->m_position;
        reachedFrom = clip;
        clip = parent;
    }
    clip->setPlayPositionOffset(reachedFrom, offset);
    return clip;
}

void ClipController::repositionNowLine(double beats)
{
    const UndoMacroScope step(m_undoManager, QCoreApplication::translate("ClipController", "Set Play Offset"));
    if (ClipController* root = setPlayPositionOffsetAtRoot(this, beats))
        root->setPlayCued(true);
}

double ClipController::wholeBarsOf(double beats) const
{
    const double whole = wholeBeatsOnGrid(beats);
    const SongArrangerController* owner = arranger();
    const double bar = owner ? owner->barLength() : 4.0;
    // Up to the next bar line, unless a bar line lies within a hair of it.
    const double up = std::ceil(whole / bar - 0.0001) * bar;
    const double nearest = std::floor(up + 0.5);
    return std::max(std::fabs(whole - nearest) < 0.0001 ? nearest : up, bar);
}

void ClipController::setLengthRoundedToBars(double beats)
{
    const double bars = wholeBarsOf(beats);
    const double length = number(m_length.get());
    const double ratio = length > 0.0 ? number(m_loopedLength.get()) / length : 1.0;
    setNumber(m_length.get(), bars);
    setNumber(m_loopedLength.get(), ratio * bars);
}

// -- The engine clip ---------------------------------------------------------------------

bool ClipController::updatePlayPosition()
{
    VEXAClip* clip = engineClip();
    if (!clip)
        return false;
    const double engine = clip->playheadBeat();
    double shown = -1.0;
    if (engine != m_lastEnginePosition) {
        m_lastEnginePosition = engine;
        shown = engine;
    }
    if (number(m_playPosition.get()) == shown)
        return false;
    setNumber(m_playPosition.get(), shown);
    return true;
}

bool ClipController::updateFromEngine()
{
    VEXAClip* clip = engineClip();
    if (!clip)
        return false;
    bool changed = false;
    // A preview the audio thread ended whose idle closure was refused.
    if (clip->takePreviewEnded()) {
        setPreview(false);
        changed = true;
    }
    changed |= updatePlayPosition();
    const ClipPlayState state = clip->getPlayState();
    if (listIndex(m_playStatus.get()) != int(state)) {
        setListIndex(m_playStatus.get(), int(state));
        changed = true;
    }
    const bool audible = isAudible();
    if (isOn(m_isPlaying.get()) != audible) {
        setOn(m_isPlaying.get(), audible);
        changed = true;
    }
    // A change is pending: the clip waits for its bar line to start or to
    // stop, or is cued while the song stands.
    const bool pending = state == ClipPlayState::StopPending || state == ClipPlayState::PlayPending
                         || (state == ClipPlayState::Stop && isOn(m_playCued.get()));
    if (isFlashing(m_preview.get()) != pending) {
        setFlashing(m_preview.get(), pending);
        changed = true;
    }
    return changed;
}

void ClipController::mirrorSoon()
{
    if (m_arrangerMarks.due)
        return;
    if (SongArrangerController* owner = arranger())
        owner->mirrorAtNextPass(this);
}

const uint8_t* ClipController::exportMidi(bool* ok, int* size, double, double, double, double)
{
    if (ok)
        *ok = false;
    if (size)
        *size = 0;
    return nullptr;
}

long long ClipController::midiMessages() const
{
    return 0;
}

// -- Creation ------------------------------------------------------------------------------

void ClipController::completeCreation()
{
    endListingBatch();
    if (auto* parentNode = dynamic_cast<StateNode*>(parent())) {
        // A clip of an opened session: its name is one of the parent's
        // many, and asking the list for it costs more than the rest.
        if (m_listedByParent)
            parentNode->addListedChildNode(this);
        else
            parentNode->addChildNode(this, typeName().toUtf8().toStdString(), 0);
    }
    guardNumbers();
    notifyStates(false);
    m_created = true;
}

void ClipController::adoptEngineValues()
{
    const VEXAClip* clip = engineClip();
    if (!clip)
        return;
    m_postedPosition.takes(clip->position());
    m_postedLength.takes(clip->length());
    m_postedLoopedLength.takes(clip->loopedLength());
    m_postedMute.takes(clip->mute() ? 1.0 : 0.0);
}

// -- Reactions ----------------------------------------------------------------------------------

bool ClipController::actsOnChangeOf(const Property* property) const
{
    // One comparison per state, no loop: asked for every change a clip hears.
    return property == m_parentId.get() || property == m_localXPosition.get() || property == m_length.get()
           || property == m_height.get() || property == m_playPositionOffset.get()
           || property == m_repositionNowLineFeature.get() || property == m_playPositionOffsetUpdateTrigger.get()
           || property == m_preview.get() || property == m_playCued.get() || property == m_mute.get()
           || property == m_loopedLength.get();
}

void ClipController::stateChanged(Property* property)
{
    // A change of how a state is shown is no value. Asked only for the
    // states acted on: the answer costs more than the rest of a change, and
    // a clip hears each of its states some three times while a session
    // opens.
    if (!actsOnChangeOf(property) || isPresentationChange(property))
        return;
    valueChanged(property);
}

void ClipController::valueChanged(Property* property)
{
    VEXAClip* clip = engineClip();
    if (property == m_parentId.get()) {
        changeParent(text(property));
    } else if (property == m_localXPosition.get()) {
        m_position = parentClip() ? number(property) : 0.0;
        if (clip && m_postedPosition.takes(m_position))
            clip->postSetPosition(m_position);
    } else if (property == m_length.get()) {
        m_contentLength = number(property);
        if (clip && m_postedLength.takes(m_contentLength))
            clip->postSetLength(m_contentLength);
    } else if (property == m_height.get()) {
        m_heightValue = number(property);
    } else if (property == m_playPositionOffset.get()) {
        m_playOffset = number(property);
        if (clip)
            clip->postSetPlayPositionOffset(m_playOffset);
    } else if (property == m_repositionNowLineFeature.get()) {
        if (mayActOnRequests())
            repositionNowLine(number(property));
    } else if (property == m_playPositionOffsetUpdateTrigger.get()) {
        if (mayActOnRequests())
            setPlayPositionOffsetAtRoot(this, number(property));
    } else if (property == m_preview.get()) {
        // The arranger only here: reaching it through its weak reference
        // costs more than the rest of a change that needs no arranger.
        if (isEditable(property))
            if (SongArrangerController* owner = arranger())
                owner->setClipPreview(this, isOn(property));
        if (isOn(property) || isFlashing(m_preview.get()))
            mirrorSoon();
    } else if (property == m_playCued.get()) {
        if (isEditable(property))
            onPlayCued(isOn(property));
        // A cue flashes while the song stands; an uncued clip stops
        // flashing. Nothing else of a clip at rest changes (a session's
        // clips come with their cues off, nearly all of them).
        if (isOn(property) || isFlashing(m_preview.get()))
            mirrorSoon();
    } else if (property == m_mute.get()) {
        const bool on = isOn(property);
        if (clip && m_postedMute.takes(on ? 1.0 : 0.0))
            clip->postSetMute(on);
    } else if (property == m_loopedLength.get()) {
        const double looped = number(property);
        if (clip && m_postedLoopedLength.takes(looped))
            clip->postSetLoopedLength(looped);
    }
}

bool ClipController::PostedValue::takes(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    if (m_known && bits == m_bits)
        return false;
    m_bits = bits;
    m_known = true;
    return true;
}

void ClipController::onPlayCued(bool on)
{
    VEXAClip* clip = engineClip();
    SongArrangerController* owner = arranger();
    if (!on) {
        if (owner)
            owner->uncueClip(this);
        if (clip)
            clip->setPreview(false);
        return;
    }
    // The preview clip plays only as a preview; a clip inside a group plays
    // through the group, so only top-level clips are cued.
    if (name() == "Preview")
        return;
    if (!text(m_parentId.get()).isEmpty()) {
        // An undo or redo puts back the values as they were recorded, the
        // cue before or after the group it goes with: the cue is kept, and
        // taken once the clip stands at the top level (changeParent).
        if (!(m_undoManager && m_undoManager->isActing()))
            setOn(m_playCued.get(), false);
        return;
    }
    if (owner)
        owner->cueClip(this);
    if (clip)
        clip->setPreview(true);
}

QString ClipController::changeParent(const QString& id)
{
    if (id == m_currentParentId) {
        // The creation pass hands every clip its own ParentID once, and the
        // end of an open tells every clip again: only a repeated request is
        // worth a line.
        if (m_created && !isSessionBusy())
            qDebug().noquote() << Q_FUNC_INFO << "The parent already got set properly";
        return QString();
    }
    ClipController* target = nullptr;
    if (!id.isEmpty()) {
        QString why;
        target = findOrRestoreParent(id, &why);
        if (!target) {
            // The clip stays where it was. A parent that is gone is let go of,
            // so that naming it again tries again.
            if (!parentClip()) {
                m_parent = qel::weakptr<ClipController>();
                m_currentParentId.clear();
            }
            return why;
        }
    }
    if (auto* old = dynamic_cast<CompoundClipController*>(parentClip()))
        old->removeChildClip(this);
    if (!target) {
        m_parent = qel::weakptr<ClipController>();
        setNumber(m_playPositionOffsetUpdateTrigger.get(), 0.0);
        // A cue an undo put back while the clip was still in its group.
        if (isOn(m_playCued.get()))
            onPlayCued(true);
    } else {
        static_cast<CompoundClipController*>(target)->addChildClip(this);
        m_parent = qel::weakptr<ClipController>(target);
        // The engine position is relative to the new parent now.
        m_localXPosition->notifyObservers();
    }
    m_currentParentId = id;
    // Audible while a group above it plays, and no longer once it left.
    if (isOn(m_isPlaying.get()) || isAudible())
        mirrorSoon();
    return QString();
}

ClipController* ClipController::findOrRestoreParent(const QString& id, QString* why)
{
    // While a file is read, a clip may name a group its list brings later:
    // what the clip ends with is told once every clip is made
    // (settleParentId), and this is only a step on the way.
    StateMap* map = stateMap();
    const bool reading = map && map->hasDeserializer();
    const char* const where = Q_FUNC_INFO;
    const auto refused = [&](const char* step, const QString& text) -> ClipController* {
        if (reading)
            qDebug().noquote() << where << step << text;
        else
            qWarning().noquote() << where << step << text;
        *why = text;
        return nullptr;
    };
    SongArrangerController* owner = arranger();
    qel::INode* parentNode = parent();
    qel::INode* found = parentNode ? parentNode->child(id.toUtf8().toStdString()) : nullptr;
    if (!found) {
        qDebug().noquote() << Q_FUNC_INFO << "Parent was not found; creating and restoring it from the state.";
        ClipFactory* factory = owner ? owner->clipFactory() : nullptr;
        QString missing = QStringLiteral("its group %1 is not in the song").arg(ClipFactory::shownId(id));
        found = factory ? factory->restoreListedGroup(id, &missing) : nullptr;
        if (!found)
            return refused("Could not create the node parent from a state:", missing);
    }
    auto* group = dynamic_cast<CompoundClipController*>(found);
    if (!group) {
        const auto* clip = dynamic_cast<const ClipController*>(found);
        return refused("The parent is no group:",
                       clip ? QStringLiteral("its parent \"%1\" (%2) is no group").arg(clip->displayName(), id)
                            : QStringLiteral("its parent %1 is no group").arg(ClipFactory::shownId(id)));
    }
    if (group == this)
        return refused("The parent is the clip itself:", QStringLiteral("it names itself as its group"));
    // A group the clip itself contains would make the clip its own ancestor,
    // and one too deep would nest clips past the bound. Joins that would do
    // either are refused, so the walk up from the group ends at the top
    // within the bound (and ends all the same, should a chain be there that
    // goes round or on).
    int above = 0;
    for (const ClipController* clip = group; clip; clip = clip->parentClip()) {
        if (clip == this)
            return refused("The parent lies inside the clip:",
                           QStringLiteral("its group \"%1\" (%2) lies inside it").arg(group->displayName(), id));
        if (++above >= kMostNesting)
            break;
    }
    // Its own clips go with it.
    if (above + levelsOf(this, kMostNesting - above) > kMostNesting)
        return refused("The parent would nest clips too deep:",
                       QStringLiteral("its group \"%1\" (%2) would hold clips more than %3 deep")
                           .arg(group->displayName(), id, QString::number(kMostNesting)));
    return group;
}

int ClipController::levelsOf(const ClipController* clip, int most)
{
    // Groups still to look into, each with how deep it lies below `clip`
    // (counted as `clip` is, from 1): a stack of its own, not the thread's.
    std::vector<std::pair<const CompoundClipController*, int>> groups;
    if (const auto* group = dynamic_cast<const CompoundClipController*>(clip))
        groups.emplace_back(group, 1);
    int levels = 1;
    while (!groups.empty()) {
        const auto [group, level] = groups.back();
        groups.pop_back();
        for (const qel::refptr<ClipController>& member : group->childClips()) {
            levels = std::max(levels, level + 1);
            if (levels > most)
                return levels;
            if (const auto* inner = dynamic_cast<const CompoundClipController*>(member.get()))
                groups.emplace_back(inner, level + 1);
        }
    }
    return levels;
}

bool ClipController::deserialize(bool recursive, ProgressHandler* handler)
{
    const bool restored = StateNode::deserialize(recursive, handler);
    if (restored)
        settleParentId();
    return restored;
}

void ClipController::settleParentId()
{
    const QString named = text(m_parentId.get());
    if (named == m_currentParentId)
        return;
    // Every clip the song lists is made by now: a group listed after this
    // clip is there to join.
    const QString why = changeParent(named);
    if (named == m_currentParentId)
        return;
    // The clip stands where it is, and its ParentID says so: what is shown,
    // played and saved is one place, and the open names the change.
    const QString clip = QStringLiteral("The clip \"%1\" (%2)").arg(displayName(), QString::fromStdString(name()));
    qel::refuse(m_currentParentId.isEmpty()
                    ? QStringLiteral("%1 is put at the top level: %2").arg(clip, why)
                    : QStringLiteral("%1 is kept in the group %2: %3").arg(clip, m_currentParentId, why));
    setText(m_parentId.get(), m_currentParentId);
}

double ClipController::loopedLengthBeats() const
{
    const double looped = number(m_loopedLength.get());
    return std::isfinite(looped) ? std::max(looped, 0.0) : 0.0;
}
