/*
 * Collects audio handed over in pieces and adds it to the output when the instrument is run.
 * addAudio mixes pieces into one buffer per side and widens the unplayed range; process plays that
 * range segment by segment and zeroes what it has used. Collected frames outside the range are
 * always zero, which both methods depend on. State changes set two atomic flags, and process mixes
 * in the live input only while both are on.
 */
#include "AudioPlaybackDSP.h"

#include "K7Engine/qvStreamInfo.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QDebug>

#include <algorithm>
#include <string>

namespace {

const char* const kRecordPath = "/Client/Arranger/Record";
const char* const kEditClipPath = "/Client/Arranger/EditClip";
const char* const kClipInstrumentPath = "/Client/Arranger/Clips/%1/InstrumentId";

/// A two-state property's value; false for anything else.
bool isOn(Property* property)
{
    auto* twoState = property ? qobject_cast<TwoStateTranslator*>(property->translator()) : nullptr;
    return twoState && twoState->state();
}

/// A string property's text; empty for anything else.
QString textOf(Property* property)
{
    auto* text = property ? qobject_cast<StringTranslator*>(property->translator()) : nullptr;
    return text ? text->string() : QString();
}

// Both pointers may be the same buffer, as when the input is monitored in place; each sample is
// then simply doubled.
void addInto(float* to, const float* from, int frames)
{
    for (int i = 0; i < frames; ++i)
        to[i] += from[i];
}

/// Plays collected frames: adds them to the output and zeroes them. The two
/// never overlap, which lets the compiler keep both in vector registers.
void playInto(float* __restrict to, float* __restrict collected, int frames)
{
    for (int i = 0; i < frames; ++i) {
        to[i] += collected[i];
        collected[i] = 0.0f;
    }
}

} // namespace

AudioPlaybackDSP::AudioPlaybackDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                                   qvStreamInfo* info)
    : vexaDSP(parent, name, map, typeName, info)
{
    // 0.3 reads -10.46 DB: the text shows 20 log10 of the value.
    m_threshold = addState("RecordingThreshold",
                           NormalizedFloatTranslator::createInitialState(0.3f, 0.3f, 0.0f, 1.0f, 0.0f, "%.2f DB",
                                                                         NormalizedCurve::Decibel),
                           Listed);
    m_inputMonitoring =
        addState("InputMonitoring", TwoStateTranslator::createInitialState(false, false, "Off", "On"), Observe | Listed);
    // A restored session may have switched monitoring on already.
    notifyStates(false);
    // Without a map there is no record or edit-clip property to follow, so the edit-instrument
    // flag stays as initialised.
    if (!map)
        return;
    m_record = map->getProperty(kRecordPath);
    m_record->addObserver(this);
    m_editClip = map->getProperty(kEditClipPath);
    m_editClip->addObserver(this);
}

AudioPlaybackDSP::~AudioPlaybackDSP() = default;

// The buffers only grow, and new frames start at zero. Until a first successful call the capacity
// admits no frames: addAudio takes none and process plays none.
bool AudioPlaybackDSP::prepare(qvStreamInfo* info)
{
    if (!info)
        return false;
    const int blockSize = info->blockSize();
    if (blockSize > m_capacity) {
        for (std::vector<float>& side : m_collected)
            side.resize(size_t(blockSize), 0.0f);
        m_capacity = blockSize;
    }
    return true;
}

void AudioPlaybackDSP::streamInfoChanged(int, double) {}

void AudioPlaybackDSP::process(int nIn, float** in, int nOut, float** out, int frames, unsigned*, int offset)
{
    // Set before any early return, so even an empty call ends the collecting pass and the next
    // addAudio starts afresh.
    m_playedSinceAdd = true;
    if (frames <= 0 || !out || nOut <= 0)
        return;
    // Comparing with the room left avoids overflow in offset + frames. With 512 prepared frames, a
    // segment of 128 at 448 is cut to 64; the flag leaves the logging to idle().
    if (offset < 0 || frames > m_capacity - offset) {
        m_segmentCut.store(true, std::memory_order_relaxed);
        frames = offset < 0 ? 0 : std::max(0, m_capacity - offset);
        if (frames == 0)
            return;
    }
    float* const sides[Sides] = {out[0], nOut > 1 ? out[1] : nullptr};

    if (m_monitoring.load(std::memory_order_relaxed) && m_isEditInstrument.load(std::memory_order_relaxed)
        && (nIn == 1 || nIn == 2) && in && in[0]) {
        const float* const inputs[Sides] = {in[0], nIn == 2 && in[1] ? in[1] : in[0]};
        // The input may be the very buffer written: no restrict here.
        for (int side = Left; side < Sides; ++side)
            if (sides[side])
                addInto(sides[side], inputs[side], frames);
    }

    // This segment's share of the collected frames.
    const int begin = std::max(offset, m_unplayedBegin);
    const int end = std::min(offset + frames, m_unplayedEnd);
    if (begin >= end)
        return;
    for (int side = Left; side < Sides; ++side) {
        float* collected = m_collected[side].data() + begin;
        if (sides[side])
            playInto(sides[side] + (begin - offset), collected, end - begin);
        else
            std::fill(collected, collected + (end - begin), 0.0f);
    }
    // The range shrinks only from its front. A segment played further in leaves it unchanged, and
    // its zeroed frames add nothing if they are passed again.
    if (begin == m_unplayedBegin)
        m_unplayedBegin = end;
    if (m_unplayedBegin >= m_unplayedEnd)
        m_unplayedBegin = m_unplayedEnd = 0;
}

// Several calls before the next process mix together, and a mono source feeds both sides. A piece
// that doesn't fit the prepared frames is refused whole, not cut.
void AudioPlaybackDSP::addAudio(int channels, float** buffers, int frames, int*, int offset)
{
    if (frames < 0 || offset < 0 || frames > m_capacity - offset || channels < 1 || !buffers || !buffers[0])
        return;
    // The first piece after a process call discards whatever was left unplayed, so late frames
    // don't sound in a later block. An empty piece does this too, hence the zero check comes
    // after.
    if (m_playedSinceAdd) {
        dropUnplayed();
        m_playedSinceAdd = false;
    }
    if (frames == 0)
        return;
    const float* const sources[Sides] = {buffers[0], channels > 1 && buffers[1] ? buffers[1] : buffers[0]};
    for (int side = Left; side < Sides; ++side)
        addInto(m_collected[side].data() + offset, sources[side], frames);
    // An empty range takes the piece's bounds directly, since merging with its 0..0 would pull the
    // start to 0. Otherwise the range spans both: 0..32 and 64..96 give 0..96, with silence in the
    // gap.
    if (m_unplayedBegin == m_unplayedEnd) {
        m_unplayedBegin = offset;
        m_unplayedEnd = offset + frames;
    } else {
        m_unplayedBegin = std::min(m_unplayedBegin, offset);
        m_unplayedEnd = std::max(m_unplayedEnd, offset + frames);
    }
}

void AudioPlaybackDSP::dropUnplayed()
{
    for (std::vector<float>& side : m_collected)
        std::fill(side.begin() + m_unplayedBegin, side.begin() + m_unplayedEnd, 0.0f);
    m_unplayedBegin = m_unplayedEnd = 0;
}

bool AudioPlaybackDSP::midi(const unsigned char*)
{
    return true;
}

void AudioPlaybackDSP::setPatch(const QString&) {}

// Reports a cut noted by process, once in the object's lifetime however many segments were cut.
void AudioPlaybackDSP::idle()
{
    if (m_cutWarned || !m_segmentCut.load(std::memory_order_relaxed))
        return;
    m_cutWarned = true;
    qWarning().noquote() << QStringLiteral("AudioPlayback %1: asked to play past its %2 prepared frames; "
                                           "the frames beyond were not played")
                                .arg(QString::fromStdString(path()), QString::number(m_capacity));
}

void AudioPlaybackDSP::stateChanged(Property* property)
{
    if (!property)
        return;
    if (property == m_record.get())
        onRecordChanged();
    else if (property == m_inputMonitoring.get())
        m_monitoring.store(isOn(property), std::memory_order_relaxed);
    else if (property == m_editClip.get())
        onEditClipChanged();
    else if (property == m_editClipInstrument.get())
        onEditClipInstrumentChanged();
}

// Makes the threshold editable only while not recording. The two flags being equal means the state
// is out of step, so setEditable is called only for a real change.
void AudioPlaybackDSP::onRecordChanged()
{
    auto* threshold = m_threshold ? qobject_cast<NormalizedFloatTranslator*>(m_threshold->translator()) : nullptr;
    if (!threshold)
        return;
    const bool recording = isOn(m_record.get());
    if (recording == threshold->editable())
        threshold->setEditable(!recording);
}

// Moves the observation from the old clip's instrument property to the new clip's, then evaluates
// the new one at once.
void AudioPlaybackDSP::onEditClipChanged()
{
    if (m_editClipInstrument)
        m_editClipInstrument->removeObserver(this);
    const QString clip = textOf(m_editClip.get());
    if (clip.isEmpty()) {
        // No clip is edited, so no instrument is: a monitored input left
        // live here would feed back through an instrument nobody plays.
        m_isEditInstrument.store(false, std::memory_order_relaxed);
        return;
    }
    StateMap* map = stateMap();
    if (!map)
        return;
    m_editClipInstrument = map->getProperty(QString::fromLatin1(kClipInstrumentPath).arg(clip).toUtf8().constData());
    m_editClipInstrument->addObserver(this, false);
    // One store of the new answer: a switch between two clips of this
    // instrument never lets the audio thread see a passing false.
    onEditClipInstrumentChanged();
}

// True only if the edited clip names this object's parent. A property without a translator, or one
// that isn't a string, counts as no match.
void AudioPlaybackDSP::onEditClipInstrumentChanged()
{
    const qel::INode* instrument = parent();
    const bool mine = m_editClipInstrument->translator() && instrument
                      && textOf(m_editClipInstrument.get()) == QString::fromStdString(instrument->name());
    m_isEditInstrument.store(mine, std::memory_order_relaxed);
}
