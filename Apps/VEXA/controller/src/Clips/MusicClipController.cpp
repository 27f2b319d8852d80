#include "Clips/MusicClipController.h"

#include "Arranger/SongArrangerController.h"
#include "Instruments/InstrumentController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Support/PropertyValues.h"

#include "Undo/UndoManager.h"
#include "dsp/VEXAMusicClip.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelBase/Refusals.h"

#include <QCoreApplication>
#include <QtDebug>

#include <cmath>
#include <string>

using namespace controllers;

namespace {

/// Beats closer than this are the same beat for trimming.
constexpr double kTrimTolerance = 0.0001;

} // namespace

// The end of an edit's undo step. The clip hears a change of its length
// states before the undo stack does (it observed them first), and writes the
// states that follow at once, which the stack records as they come: the
// edit itself is recorded only after them. The step opens when the clip
// hears the edit and closes when this observer, the last of the state's
// observers when it was made, hears it: the edit and what follows it are
// one step, whichever order they were recorded in.
class MusicClipController::EditStep : public Property::Observer
{
public:
    explicit EditStep(UndoManager* undo) : m_undo(undo) {}
    ~EditStep() override { close(); }

    void open(Property* edited)
    {
        if (m_edited || !m_undo || m_undo->isActing() || m_undo->isInMacro())
            return;
        m_undo->beginMacro(QCoreApplication::translate("MusicClipController", "Change Length"));
        m_edited = edited;
    }
    void stateChanged(Property* property) override
    {
        if (property == m_edited)
            close();
    }

private:
    void close()
    {
        if (!m_edited)
            return;
        m_edited = nullptr;
        m_undo->endMacroDroppingEmpty();
    }

    UndoManager* const m_undo;
    /// The state whose edit the open step is for; null while none is open.
    Property* m_edited = nullptr;
};

MusicClipController::MusicClipController(qel::INode* parent, const QString& id, StateMap* map,
                                         VEXAMusicClip* musicClip, const QString& name, const QString& typeName,
                                         SongArrangerController* arranger, UndoManager* undoManager)
    : ClipController(parent, id, map, name, typeName, arranger, undoManager), m_musicClip(musicClip)
{
    // Built once for every clip (see ClipController::createStates).
    static const struct Initial
    {
        State startBeat = DoubleTranslator::createInitialState(0.0);
        State endBeat = DoubleTranslator::createInitialState(-1.0);
        // A repeated write of the same id is announced too (the final byte).
        State instrumentId = StringTranslator::createInitialState("", true);
        State isTrimming = TwoStateTranslator::createInitialState(false, false, "", "");
    } initial;
    // And the names (see ClipController::createStates).
    static const struct Names
    {
        std::string startBeat{"StartBeat"};
        std::string endBeat{"EndBeat"};
        std::string instrumentId{"InstrumentId"};
        std::string isTrimming{"IsTrimming"};
    } names;
    const int kept = Observe | Listed;
    m_startBeat = addState(names.startBeat, initial.startBeat, kept);
    m_endBeat = addState(names.endBeat, initial.endBeat, kept);
    m_instrumentId = addState(names.instrumentId, initial.instrumentId, kept);
    m_isTrimming = addState(names.isTrimming, initial.isTrimming, Observe);
    if (map)
        m_arrangerRecord = map->property("/Client/Arranger/Record");
    if (undoManager) {
        for (Property* property : {m_instrumentId.get(), m_startBeat.get(), m_endBeat.get(), m_isTrimming.get()})
            if (property)
                undoManager->registerProperty(property);
        // After the stack: the step ends once the stack has recorded the edit.
        m_editStep = std::make_unique<EditStep>(undoManager);
        for (Property* property : {m_startBeat.get(), m_endBeat.get(), lengthProperty()})
            if (property)
                property->addObserver(m_editStep.get(), false);
    }
    // Made while a session file is read: does it hold the length? (Asked
    // through the property, not its path: no text conversion, no lookup; the
    // length took the file's value when it was made.)
    if (StateDeSerializer* reader = map ? map->deserializer() : nullptr)
        m_lengthInFile = lengthProperty() && reader->holdsValueFor(lengthProperty());
}

MusicClipController::~MusicClipController()
{
    if (m_instrumentProcessor)
        m_instrumentProcessor->removeObserver(this);
}

QString MusicClipController::instrumentIdText() const
{
    return text(m_instrumentId.get());
}

VEXAMusicClip* MusicClipController::musicClip() const
{
    return m_musicClip.get();
}

bool MusicClipController::acceptsInstrumentType(const QString& dspType) const
{
    return dspType == defaultDSPType();
}

qel::refptr<InstrumentController> MusicClipController::findInstrument(const QString& id) const
{
    SongArrangerController* owner = arranger();
    InstrumentControllerManager* instruments = owner ? owner->instrumentManager() : nullptr;
    if (!instruments || id.isEmpty())
        return nullptr;
    return instruments->instrumentController(id);
}

void MusicClipController::setInstrument(const QString& id)
{
    if (const qel::refptr<InstrumentController> instrument = findInstrument(id))
        setText(nameProperty(), instrument->displayName());
    setText(m_instrumentId.get(), id);
}

void MusicClipController::bindInstrumentProcessor()
{
    if (m_instrumentProcessor) {
        m_instrumentProcessor->removeObserver(this);
        m_instrumentProcessor = nullptr;
    }
    StateMap* map = stateMap();
    if (m_currentInstrumentId.isEmpty() || !map)
        return;
    m_instrumentProcessor =
        map->property(QStringLiteral("/Client/Instruments/%1/AudioProcessor").arg(m_currentInstrumentId).toStdString());
    m_instrumentProcessor->addObserver(this, false);
}

void MusicClipController::refreshProcessor()
{
    const qel::refptr<InstrumentController> instrument = findInstrument(m_currentInstrumentId);
    if (m_musicClip)
        m_musicClip->setProcessor(instrument ? instrument->dsp() : nullptr);
}

// -- Reactions ---------------------------------------------------------------------------

void MusicClipController::stateChanged(Property* property)
{
    // Presentation changes are ruled out once, here, and only for the states
    // acted on (see ClipController::stateChanged).
    const bool own = property == m_instrumentId.get() || (property && property == m_instrumentProcessor.get())
                     || property == m_startBeat.get() || property == m_endBeat.get()
                     || property == lengthProperty() || property == m_isTrimming.get();
    if ((!own && !actsOnChangeOf(property)) || isPresentationChange(property))
        return;
    if (property == m_instrumentId.get()) {
        onInstrumentId(text(property));
        return;
    }
    if (property && property == m_instrumentProcessor.get()) {
        refreshProcessor();
        return;
    }
    if (property == m_startBeat.get()) {
        openEditStep(property);
        onStartBeat(number(property));
        return;
    }
    if (property == m_endBeat.get()) {
        openEditStep(property);
        onEndBeat(number(property));
        return;
    }
    if (property == lengthProperty()) {
        openEditStep(property);
        valueChanged(property);
        onLength();
        return;
    }
    if (property == m_isTrimming.get()) {
        const bool on = isOn(property);
        if (on != m_trimming) {
            m_trimming = on;
            if (mayActOnRequests()) {
                if (on) {
                    beginTrim();
                } else {
                    endTrim();
                    // The trim set the lengths it shows: the span follows.
                    endFollowsLength();
                }
            }
        }
        return;
    }
    valueChanged(property);
}

void MusicClipController::openEditStep(Property* edited)
{
    // Restores, undo, trims and sessions being read write no states that
    // follow: nothing to join. A clip being made hears its states told
    // (notifyStates), not changed: the step would wait for a change.
    if (m_editStep && mayActOnRequests() && lengthRule() == LengthRule::FollowEdits)
        m_editStep->open(edited);
}

void MusicClipController::onInstrumentId(const QString& id)
{
    const qel::refptr<InstrumentController> instrument = findInstrument(id);
    if (instrument && !acceptsInstrumentType(instrument->dspType()) && name() != "Preview") {
        // This kind of clip cannot play that instrument: the id goes back.
        setText(m_instrumentId.get(), m_currentInstrumentId);
        return;
    }
    if (id == m_currentInstrumentId)
        return;
    m_currentInstrumentId = id;
    bindInstrumentProcessor();
    if (m_musicClip)
        m_musicClip->setProcessor(instrument ? instrument->dsp() : nullptr);
}

// -- The length states ---------------------------------------------------------------------

MusicClipController::LengthRule MusicClipController::lengthRule() const
{
    if (m_trimming || isRestoring())
        return LengthRule::AsItComes;
    if (!isSessionBusy())
        return LengthRule::FollowEdits;
    return m_lengthInFile ? LengthRule::LengthStands : LengthRule::SpanStands;
}

bool MusicClipController::lengthAgrees() const
{
    const double end = number(m_endBeat.get());
    if (end == -1.0)
        return true;
    const double span = end - number(m_startBeat.get());
    const double length = number(lengthProperty());
    return std::fabs(length - span) < kTrimTolerance || std::fabs(length - wholeBarsOf(span)) < kTrimTolerance;
}

bool MusicClipController::endFollowsLength()
{
    return endFollowsLength(lengthRule());
}

bool MusicClipController::endFollowsLength(LengthRule rule)
{
    if (rule == LengthRule::AsItComes || rule == LengthRule::SpanStands || lengthAgrees())
        return false;
    const double start = number(m_startBeat.get());
    const double length = number(lengthProperty());
    const double end = start + length;
    // The end written is heard at once and asked to agree again: one that
    // cannot agree would be written for good.
    if (!std::isfinite(end) || std::fabs((end - start) - length) >= kTrimTolerance) {
        qWarning().noquote() << QStringLiteral("Clip \"%1\": its start beat %2 and its length of %3 beats give no "
                                               "end beat; its end beat stays %4")
                                    .arg(displayName(), numberText(start), numberText(length),
                                         numberText(number(m_endBeat.get())));
        return false;
    }
    // A song that opens with another end than it gave is told so.
    if (rule == LengthRule::LengthStands)
        qel::refuse(QStringLiteral("Clip \"%1\": its end beat %2 disagrees with its length of %3 beats; the length "
                                   "stands")
                        .arg(displayName(), numberText(number(m_endBeat.get())), numberText(length)));
    m_endFollowing = true;
    setNumber(m_endBeat.get(), end);
    m_endFollowing = false;
    // An end past its range is refused, and the end stands as it was.
    return number(m_endBeat.get()) == end;
}

void MusicClipController::numberRanges(std::vector<NumberRange>& ranges) const
{
    ClipController::numberRanges(ranges);
    ranges.insert(ranges.end(), {
                                    {m_startBeat.get(), -kMaxBeats, kMaxBeats, "beats", false},
                                    {m_endBeat.get(), -kMaxBeats, kMaxBeats, "beats", false},
                                });
}

QString MusicClipController::refusedSpan() const
{
    // As the open will take the lengths (lengthRule while the session is
    // busy): an unknown end follows the length, which lies in its range.
    const double start = number(m_startBeat.get());
    const double end = number(m_endBeat.get());
    const double length = number(lengthProperty());
    if (end == -1.0)
        return QString();
    if (m_lengthInFile) {
        // The length stands, and an end that disagrees follows it.
        const double follows = start + length;
        if (lengthAgrees() || (follows >= -kMaxBeats && follows <= kMaxBeats))
            return QString();
        return QStringLiteral("its StartBeat of %1 and Length of %2 give an EndBeat of %3, not from %4 to %5 beats")
            .arg(numberText(start), numberText(length), numberText(follows),
                 numberText(-kMaxBeats), numberText(kMaxBeats));
    }
    // The span sets the length in whole bars; the looped length keeps its
    // ratio to it (setLengthRoundedToBars).
    const double bars = wholeBarsOf(end - start);
    const double looped = length > 0.0 ? number(loopedLengthProperty()) / length * bars : bars;
    if (bars <= kMaxBeats && looped <= kMaxBeats)
        return QString();
    return QStringLiteral("its span from beat %1 to %2 gives a Length of %3 and a LoopedLength of %4, not up to %5 "
                          "beats")
        .arg(numberText(start), numberText(end), numberText(bars), numberText(looped),
             numberText(kMaxBeats));
}

void MusicClipController::onLength()
{
    const LengthRule rule = lengthRule();
    if (rule == LengthRule::AsItComes)
        return;
    // The played length never falls short of the content. (Whoever hears
    // that change may change the rule: asked again then.)
    if (number(loopedLengthProperty()) < contentLength()) {
        if (rule == LengthRule::LengthStands)
            qel::refuse(QStringLiteral("Clip \"%1\": its looped length of %2 beats is shorter than its length; it "
                                       "plays %3 beats")
                            .arg(displayName(), numberText(number(loopedLengthProperty())),
                                 numberText(contentLength())));
        setNumber(loopedLengthProperty(), contentLength());
        endFollowsLength();
        return;
    }
    endFollowsLength(rule);
}

void MusicClipController::lengthFromSpan(double span)
{
    setLengthRoundedToBars(span);
    m_lengthInFile = true;
}

void MusicClipController::onStartBeat(double beats)
{
    if (!m_musicClip || m_musicClip->getStartBeat() == beats)
        return;
    const LengthRule rule = lengthRule();
    if (rule == LengthRule::FollowEdits || rule == LengthRule::SpanStands)
        lengthFromSpan(number(m_endBeat.get()) - beats);
    else if (rule == LengthRule::LengthStands)
        endFollowsLength(rule);
    m_musicClip->setStartBeat(beats);
}

void MusicClipController::onEndBeat(double beats)
{
    const LengthRule rule = lengthRule();
    if (beats == -1.0) {
        // Unknown end: the content ends with the clip, except while a
        // recording is still to tell where it ends.
        if (rule != LengthRule::AsItComes && !isOn(m_arrangerRecord.get()))
            setNumber(m_endBeat.get(), number(lengthProperty()));
        return;
    }
    if ((rule == LengthRule::FollowEdits || rule == LengthRule::SpanStands) && !m_endFollowing) {
        lengthFromSpan(beats - number(m_startBeat.get()));
    } else if (rule == LengthRule::LengthStands && endFollowsLength(rule)) {
        // The nested change has handed the end that stands to the engine.
        return;
    }
    if (m_musicClip)
        m_musicClip->setEndBeat(beats);
}

// -- Trimming ------------------------------------------------------------------------------

void MusicClipController::beginTrim()
{
    m_trimStartBeat = number(m_startBeat.get());
    m_trimLength = number(lengthProperty());
    m_trimLoopedLength = number(loopedLengthProperty());
    m_trimPlayOffset = number(playPositionOffsetProperty());
}

void MusicClipController::endTrim()
{
    if (std::fabs(number(lengthProperty()) - m_trimLength) < kTrimTolerance
        && std::fabs(number(loopedLengthProperty()) - m_trimLoopedLength) < kTrimTolerance)
        return;
    // The content beat where playback started before the edge moved.
    const double started = m_trimStartBeat + m_trimPlayOffset;
    const double start = number(m_startBeat.get());
    const double end = number(m_endBeat.get());
    if (m_trimPlayOffset < kTrimTolerance || started < start - kTrimTolerance || started > end + kTrimTolerance) {
        // That beat is gone: the root's own offset is applied again.
        ClipController* root = rootClip();
        root->setPlayPositionOffsetAtRoot(root, root == this ? 0.0 : root->playOffset());
        return;
    }
    const double offset = started - start;
    setPlayPositionOffsetAtRoot(this, std::fabs(offset) < kTrimTolerance ? 0.0 : offset);
}
