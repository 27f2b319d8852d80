/*
 * Ties a clip's states to an engine clip and to a shared, counted audio source. Control enters
 * mostly through stateChanged: a new source ID rebinds the source and moves three observers to
 * that source's states, and later changes of those states move or scale the clip's beats. The
 * beats are written as states rather than to the engine, so play start and play end reach the
 * engine clip when their own change comes back through stateChanged. m_currentSourceId, m_source
 * and m_appliedStretch describe one binding and have to change together.
 */
#include "Clips/AudioClipController.h"

#include "Arranger/SongArrangerController.h"
#include "Session/SessionController.h"
#include "Support/PropertyValues.h"
#include "Support/UndoMacroScope.h"

#include "AudioSources/AudioSourceController.h"
#include "SessionFileManager/SessionFileManager.h"

#include "AudioPlayback/StretchableAudioSource.h"
#include "AudioRecorder/ReadWriteWavSource.h"
#include "Undo/UndoManager.h"
#include "dsp/VEXAAudioClip.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

using namespace controllers;

namespace {

State audioClipText()
{
    // A repeated write of the same text is announced too (the final byte).
    return StringTranslator::createInitialState("", true);
}

State audioClipSwitch(bool on)
{
    return TwoStateTranslator::createInitialState(on, false, "", "");
}

} // namespace

AudioClipController::AudioClipController(qel::INode* parent, const QString& id, StateMap* map, VEXAAudioClip* clip,
                                         const QString& name, SongArrangerController* arranger,
                                         UndoManager* undoManager, SessionFileManager* sessionFileManager)
    : QObject(), MusicClipController(parent, id, map, clip, name, QStringLiteral("AudioClip"), arranger, undoManager),
      m_sessionFileManager(sessionFileManager), m_audioClip(clip)
{
    // The states marked with this are the ones whose changes matter beyond display. ContentX and
    // ZoomFactorX are only listed, and stateChanged has no branch for them.
    const int kept = Observe | Listed;
    m_sourceId = addState("SourceID", audioClipText(), kept);
    addState("SourceIDProxy", audioClipText(), kept);
    addState("ContentX", DoubleTranslator::createInitialState(0.0), Listed);
    addState("ZoomFactorX", DoubleTranslator::createInitialState(1.5), Listed);
    addState("PushClips", audioClipSwitch(false), kept);
    m_playStartBeat = addState("PlayStartBeat", DoubleTranslator::createInitialState(0.0), kept);
    // The -1 marks an end not known yet. Being below one bar, it is replaced by the first growth
    // of the source, and a stretch leaves it alone.
    m_playEndBeat = addState("PlayEndBeat", DoubleTranslator::createInitialState(-1.0), kept);
    // Both beats are written together with the clip's start and end, so an undo has to bring them
    // back as well. Without an undo manager the clip works, but nothing is recorded.
    if (undoManager) {
        undoManager->registerProperty(m_playStartBeat.get());
        undoManager->registerProperty(m_playEndBeat.get());
    }
    addState("JustImported", audioClipSwitch(true), kept);
}

AudioClipController::~AudioClipController()
{
    if (m_sessionFileManager && m_source)
        m_sessionFileManager->releaseAudioSource(m_currentSourceId);
}

StretchableAudioSource* AudioClipController::audioSource() const
{
    return m_source.get();
}

// The base class reaches the engine through this override, for example to post position, length
// and mute, and to read the play state for isAudible.
VEXAClip* AudioClipController::engineClip()
{
    return m_audioClip.get();
}

void AudioClipController::setPlaying(bool playing)
{
    storePlaying(playing);
}

// guardNumbers and refusedNumber in the base class read this list, so a range added here both
// filters later writes and is checked on request. The lower bound is negative so that the -1 of an
// unknown end passes.
void AudioClipController::numberRanges(std::vector<NumberRange>& ranges) const
{
    MusicClipController::numberRanges(ranges);
    ranges.insert(ranges.end(), {
                                    {m_playStartBeat.get(), -kMaxBeats, kMaxBeats, "beats", false},
                                    {m_playEndBeat.get(), -kMaxBeats, kMaxBeats, "beats", false},
                                });
}

QString AudioClipController::typeName() const
{
    return QStringLiteral("AudioClip");
}

QString AudioClipController::defaultDSPType() const
{
    return QStringLiteral("AudioPlayback");
}

void AudioClipController::setPlayPositionFromBeat(double beat)
{
    const double length = contentLength();
    Property* playPosition = stateMap() ? stateMap()->property(path() + "/PlayPosition").get() : nullptr;
    auto* control = playPosition ? qobject_cast<ExternalControllerTranslator*>(playPosition->translator()) : nullptr;
    // Written as a negated comparison so that a NaN length is turned away along with zero and
    // negative ones; the length is a divisor below.
    if (!control || !(length > 0.0))
        return;
    // The modulo toward minus infinity: a beat before the clip wraps to the
    // content's end.
    const double inside = beat - position();
    // With position() 8 and a length of 4, beat 7 gives inside -1, floor(-0.25) is -1, and wrapped
    // becomes 3, sent as the fraction 0.75. Beat 13 gives inside 5, wrapped 1 and 0.25.
    const double wrapped = inside - std::floor(inside / length) * length;
    control->setValue(float(wrapped / length), 0, 0);
}

// -- Reactions ----------------------------------------------------------------------------

bool AudioClipController::isBlocked() const
{
    return isRestoring();
}

bool AudioClipController::isLoadingSession() const
{
    // The session is found as a sibling of the arranger, under their common parent. If a step of
    // that path is missing, the answer is that no session is loading.
    SongArrangerController* owner = arranger();
    qel::INode* client = owner ? owner->StateNode::parent() : nullptr;
    const auto* session = client ? dynamic_cast<const SessionController*>(client->child("Session")) : nullptr;
    return session && session->isLoadingSession();
}

// The property is not null past the first test, so a source slot that is still null before the
// first binding cannot match. The source branches go on to the base class at the end, while the
// two play beats are settled here and return.
void AudioClipController::stateChanged(Property* property)
{
    if (!property || isPresentationChange(property)) {
        MusicClipController::stateChanged(property);
        return;
    }
    if (property == m_sourceId.get()) {
        // An empty ID keeps the present source bound. Since a repeated write of the same text is
        // announced too, the comparison keeps it from releasing and binding the source again.
        const QString id = text(property);
        if (!id.isEmpty() && id != m_currentSourceId)
            bindSource(id);
    } else if (property == m_sourceLengthInBeats.get()) {
        growWithSource(number(property));
    } else if (property == m_sourceRecordThresholdHitBeat.get()) {
        onThresholdBeat(number(property));
    } else if (property == m_sourceStretchRatio.get()) {
        onStretchChanged();
    } else if (property == m_playStartBeat.get()) {
        const double beats = number(property);
        if (m_audioClip && m_audioClip->playStartBeat() != beats)
            m_audioClip->setPlayStartBeat(beats);
        return;
    } else if (property == m_playEndBeat.get()) {
        const double beats = number(property);
        if (m_audioClip && m_audioClip->playEndBeat() != beats)
            m_audioClip->setPlayEndBeat(beats);
        return;
    }
    MusicClipController::stateChanged(property);
}

AudioSourceController* AudioClipController::sourceNode(const QString& id) const
{
    StateNode* audio = m_sessionFileManager ? m_sessionFileManager->audioNode() : nullptr;
    return audio ? dynamic_cast<AudioSourceController*>(audio->child(id.toStdString())) : nullptr;
}

double AudioClipController::stretchInForce(const QString& id) const
{
    const AudioSourceController* node = sourceNode(id);
    return node ? node->ratio() : 1.0;
}

void AudioClipController::bindSource(const QString& id)
{
    // The use counted for the source played so far goes back first: a
    // source no clip plays any more leaves the session with its files. A
    // source that was not there when bound counted nothing.
    if (m_sessionFileManager && m_source)
        m_sessionFileManager->releaseAudioSource(m_currentSourceId);
    // Must follow the release above, which still needs the old ID.
    m_currentSourceId = id;
    m_source = m_sessionFileManager ? m_sessionFileManager->audioSource(id) : nullptr;
    if (m_source && m_audioClip)
        m_audioClip->setAudioSource(m_source.get());
    // Taken as the baseline without scaling the clip. If the new source stands at 1.25 and later
    // goes to 1.5, the beats are scaled by 1.2, not by 1.5.
    m_appliedStretch = stretchInForce(id);
    observeSourceState(m_sourceRecordThresholdHitBeat, id, "RecordThresholdHitBeat");
    observeSourceState(m_sourceStretchRatio, id, "StretchRatio");
    observeSourceState(m_sourceLengthInBeats, id, "LengthInBeats");
}

void AudioClipController::observeSourceState(qel::refptr<Property>& slot, const QString& id, const char* name)
{
    // Without this the clip would go on hearing the source it has left.
    if (slot)
        slot->removeObserver(this);
    slot = nullptr;
    if (StateMap* map = stateMap()) {
        slot = map->property(
            QStringLiteral("/Client/SessionFileManager/Audio/%1/%2").arg(id, QLatin1String(name)).toStdString());
        slot->addObserver(this, false);
    }
}

void AudioClipController::growWithSource(double lengthInBeats)
{
    if (isBlocked() || lengthInBeats < 0.0 || !m_sourceRecordThresholdHitBeat || !m_source)
        return;
    auto* recordable = dynamic_cast<ReadWriteWavSource*>(m_source.get());
    if (!recordable)
        return;
    const bool recording = recordable->isRecordThresholdHit();
    SongArrangerController* owner = arranger();
    const double bar = owner ? owner->barLength() : 4.0;
    const double start = number(startBeatProperty());
    // Bars are counted from the clip's start, not from the song's bar lines. With a bar of 4, a
    // start of 2 and a length of 9, ceil(7 / 4) gives 2 bars, so the end is 10. A length at or
    // before the start would give zero or less, and the maximum below then makes it one bar.
    const double wholeBars = std::ceil((lengthInBeats - start) / bar) * bar;
    const double end = std::max(wholeBars, bar) + start;
    // The end beat itself is compared, not the clip's length. Once no recording is running, an end
    // past the first bar stays as it is, so a length announced late does not undo a trim.
    if (number(endBeatProperty()) <= bar || recording)
        setNumber(endBeatProperty(), end);
    if (number(m_playEndBeat.get()) <= bar || recording)
        setNumber(m_playEndBeat.get(), end);
}

void AudioClipController::onThresholdBeat(double beat)
{
    // Only a clip that has no length yet starts where its recording does.
    if (isBlocked() || number(endBeatProperty()) > 0.0)
        return;
    // Start and end meet on the same beat, leaving a clip of no length for growWithSource to
    // extend. With a beat of 6 the end is then above 0, so a second announcement changes nothing.
    setNumber(startBeatProperty(), beat);
    setNumber(endBeatProperty(), beat);
    setNumber(m_playStartBeat.get(), beat);
    setNumber(m_playEndBeat.get(), beat);
}

void AudioClipController::onStretchChanged()
{
    // The stretch in force, not the relative ratio announced: a change
    // announced twice, or the same relative ratio twice, scales once.
    const double stretch = stretchInForce(m_currentSourceId);
    const double applied = m_appliedStretch;
    // Stored before the early returns, so that a stretch arriving with a load or an undo becomes
    // the baseline and is not applied again at the next change.
    m_appliedStretch = stretch;
    // A loaded session, an undo or a restore brings beats that already fit.
    if (isLoadingSession() || isBlocked())
        return;
    // Going from 1.0 to 1.5 moves beats 4 and 8 to 6 and 12. A former stretch of 0 yields infinity
    // or NaN, which the next test stops.
    const double scale = stretch / applied;
    if (!std::isfinite(scale) || scale <= 0.0 || scale == 1.0)
        return;
    // Opened after the checks, so a change that scales nothing leaves no empty undo step. It must
    // outlive the loop for the four writes to be undone as one.
    const UndoMacroScope step(undoManager(),
                              QCoreApplication::translate("AudioClipController", "Changing Stretch factor"));
    for (Property* beats : {startBeatProperty(), m_playStartBeat.get(), m_playEndBeat.get(), endBeatProperty()}) {
        const double value = number(beats);
        // An end still unknown (-1) stays unknown.
        if (value != -1.0)
            setNumber(beats, value * scale);
    }
}
