#include "dsp/VEXAConductor.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "qelBase/Refusals.h"
#include "qelDeviceManager/qelDevice.h"

#include <QDebug>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

namespace {

// Every property keeps a value a loaded session or an earlier owner gave it,
// and tells the conductor of changes.
constexpr int kPropertyFlags = StateNode::Observe | StateNode::Listed;

// The Signature list's "4/4", its initial and default entry.
constexpr int kCommonTime = 3;

// 120 beats per minute on the Tempo property's 30..350 range.
constexpr float kDefaultTempoNormalized = float((120.0 - VEXAConductor::MinTempo)
                                                / (VEXAConductor::MaxTempo - VEXAConductor::MinTempo));
static_assert(kDefaultTempoNormalized == 0.28125f, "120 BPM on 30..350");

// Both number properties move in whole units (beats per minute, percent).
constexpr float kWholeSteps = 1.0f;

QStringList signatureEntries()
{
    return {"2/2", "2/4", "3/4", "4/4", "5/4", "7/4", "5/8", "6/8", "7/8", "9/8", "12/8"};
}

/// The program's own Signature list at common time.
State commonTimeState()
{
    return StringListTranslator::createInitialState(kCommonTime, kCommonTime, signatureEntries());
}

/// The program's own Tempo range, at `bpm` (within it).
State tempoState(double bpm)
{
    const auto value = float((bpm - VEXAConductor::MinTempo) / (VEXAConductor::MaxTempo - VEXAConductor::MinTempo));
    return NormalizedFloatTranslator::createInitialState(value, kDefaultTempoNormalized,
                                                         float(VEXAConductor::MinTempo),
                                                         float(VEXAConductor::MaxTempo), kWholeSteps, "%.0f",
                                                         NormalizedCurve::Linear);
}

/// The program's own Swing: none, shown from 0 to 100 %.
State noSwingState()
{
    return NormalizedFloatTranslator::createInitialState(0.0f, 0.0f, 0.0f, 100.0f, kWholeSteps, "%.0f%%",
                                                         NormalizedCurve::Linear);
}

QStringList scaleRootEntries()
{
    return {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"};
}

/// Decrements `count` unless it is 0; a give-back without a start changes
/// nothing, even when it races with a start.
int32_t decrementToZero(std::atomic<int32_t>& count)
{
    int32_t value = count.load(std::memory_order_acquire);
    while (value > 0 && !count.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel))
        ;
    return std::max(value - 1, 0);
}

// The transport word: the play count in the low 24 bits (16 million
// outstanding starts), a start that is still to move the position and a
// recording start that is still to rewind it, and the start's offset as the
// bits of a float in the high half.
constexpr uint64_t kPlayCountMask = (uint64_t(1) << 24) - 1;
constexpr uint64_t kStartPending = uint64_t(1) << 24;
constexpr uint64_t kRecordStartPending = uint64_t(1) << 25;
constexpr uint64_t kPendingStarts = kStartPending | kRecordStartPending;
constexpr int kOffsetShift = 32;

int32_t playCountOf(uint64_t word)
{
    return int32_t(word & kPlayCountMask);
}

uint64_t withOffset(uint64_t word, float offset)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &offset, sizeof bits);
    return (word & ~(~uint64_t(0) << kOffsetShift)) | (uint64_t(bits) << kOffsetShift);
}

float offsetOf(uint64_t word)
{
    const auto bits = uint32_t(word >> kOffsetShift);
    float offset = 0.0f;
    std::memcpy(&offset, &bits, sizeof offset);
    return offset;
}

} // namespace

VEXAConductor::VEXAConductor(qel::INode* parent, const std::string& name, StateMap* map, bool addToParent)
    : qel::refcounted(), StateNode(parent, name, map, addToParent)
{
    createProperties();
    // Posts the initial (or restored) signature and tempo and stores the
    // swing; the first block applies them.
    notifyStates(false);
    // Before any audio thread runs: readers start from the initial figures.
    publishStream();
}

VEXAConductor::~VEXAConductor() = default;

void VEXAConductor::createProperties()
{
    m_signatureProperty = addState("Signature", commonTimeState(), kPropertyFlags);
    m_snapGridModeProperty =
        addState("SnapGridMode", TwoStateTranslator::createInitialState(true, true, "Off", "On"), kPropertyFlags);
    m_swingProperty = addState("Swing", noSwingState(), kPropertyFlags);
    m_scaleTypeProperty =
        addState("ScaleType", StringListTranslator::createInitialState(0, 0, {"Maj.", "Min."}), kPropertyFlags);
    m_scaleRootProperty =
        addState("ScaleRoot", StringListTranslator::createInitialState(0, 0, scaleRootEntries()), kPropertyFlags);
    m_tempoProperty = addState("Tempo", tempoState(120.0), kPropertyFlags);
}

// -- Audio thread ---------------------------------------------------------------

void VEXAConductor::runAudioQueue()
{
    m_audioThread.store(QThread::currentThreadId(), std::memory_order_relaxed);
    m_audioQueue.runAll();
}

void VEXAConductor::runAudioQueueBetweenBlocks()
{
    m_audioQueue.runAll();
}

bool VEXAConductor::beginBlock(qelAudioDevice* device, int numInputs, int numOutputs, unsigned frames)
{
    runAudioQueue();

    m_formatChanged = m_prepareRequested.exchange(false, std::memory_order_acq_rel);
    m_transportChanged = false;

    // The block size only grows: DSPs sized for the largest block seen.
    if (frames > unsigned(m_streamInfo.blockSize())) {
        m_streamInfo.setBlockSize(int(frames));
        m_formatChanged = true;
    }
    m_streamInfo.setNumInputs(numInputs);
    m_streamInfo.setNumOutputs(numOutputs);

    // The count and the position of the start that raised it come together.
    const bool shouldPlay = takeStarts() != 0;
    m_relocationDelta = 0.0;
    m_transportFlags = 0;

    // A new device rate takes the current tempo along; a tempo change in the
    // same block shows only as the format change.
    const unsigned rate = unsigned(device->sampleRate());
    if (rate != m_lastSampleRate) {
        m_lastSampleRate = rate;
        m_streamInfo.setSampleRate(float(rate));
        m_streamInfo.setTempo(m_tempo);
        m_formatChanged = true;
    }

    if (shouldPlay && !m_streamInfo.isPlaying()) {
        m_streamInfo.setPlaying(true);
        m_transportFlags |= qelPlugin::TransportStarted;
    } else if (!shouldPlay && m_streamInfo.isPlaying()) {
        m_streamInfo.setPlaying(false);
        m_transportFlags |= qelPlugin::TransportStopped;
    }

    const double jump = m_lastEndPosition - m_streamInfo.position();
    if (std::fabs(jump) > RelocationThreshold) {
        m_transportFlags |= qelPlugin::PositionJumped;
        m_relocationDelta = jump;
    }

    if (m_streamInfo.setTempo(m_tempo))
        m_transportFlags |= qelPlugin::TempoChanged;

    if (double(m_numerator) != m_streamInfo.signatureNumerator()
        || double(m_denominator) != m_streamInfo.signatureDenominator()) {
        m_streamInfo.setBarLength(m_numerator * 4.0 / m_denominator);
        m_transportFlags |= qelPlugin::SignatureChanged;
        m_streamInfo.setSignatureNumerator(m_numerator);
        m_streamInfo.setSignatureDenominator(m_denominator);
        m_streamInfo.setBeatOrigin(0.0);
    }

    m_transportChanged = m_transportFlags != 0;
    m_playingInBlock = shouldPlay;
    m_pause.pass(PausePoint::StreamWritten);
    publishStream();
    return m_transportChanged;
}

void VEXAConductor::endBlock(int frames)
{
    m_windowMax = std::max(m_windowMax, frames);
    if (++m_windowCount >= BlockSizeWindow) {
        m_maxBlockSize.store(m_windowMax, std::memory_order_relaxed);
        m_windowCount = 0;
        m_windowMax = 0;
    }
    // The position counts whole frames from where it was last set (a start,
    // a relocation) or the tempo last changed: one rounding however long the
    // song plays. A running sum of block lengths rounds once per block and
    // drifts: 0.028 frames in 3 h 10 min of 256-frame blocks at 115 BPM and
    // 48 kHz, past the lead that lands a beat on its frame (VEXAClip).
    const double beatsPerSample = m_streamInfo.beatsPerSample();
    if (m_streamInfo.position() != m_lastEndPosition || beatsPerSample != m_countedBeatsPerSample) {
        m_countedFrom = m_streamInfo.position();
        m_countedFrames = 0;
        m_countedBeatsPerSample = beatsPerSample;
    }
    m_countedFrames += frames;
    m_streamInfo.setPosition(m_countedFrom + double(m_countedFrames) * beatsPerSample);
    m_lastEndPosition = m_streamInfo.position();
    publishStream();
    m_audioThread.store(nullptr, std::memory_order_relaxed);
}

void VEXAConductor::publishStream()
{
    const qvStreamInfo& info = m_streamInfo;
    StreamFigures figures;
    figures.position = info.position();
    figures.beatOrigin = info.beatOrigin();
    figures.barLength = info.barLength();
    figures.tempo = info.tempo();
    figures.beatsPerSample = info.beatsPerSample();
    figures.samplesPerBeat = info.samplesPerBeat();
    figures.signatureNumerator = info.signatureNumerator();
    figures.signatureDenominator = info.signatureDenominator();
    figures.sampleRate = info.sampleRate();
    figures.blockSize = info.blockSize();
    figures.numInputs = info.numInputs();
    figures.numOutputs = info.numOutputs();
    figures.playing = info.isPlaying();
    figures.fromDevice = m_lastSampleRate != 0;
    m_publishedStream.publish(figures, [this] { m_pause.pass(PausePoint::HalfPublished); });
}

VEXAConductor::StreamFigures VEXAConductor::publishedStream() const
{
    StreamFigures figures;
    // A publish is a few dozen stores: a reader that keeps meeting one
    // lets the audio thread finish it.
    while (!m_publishedStream.read(figures))
        std::this_thread::yield();
    return figures;
}

void VEXAConductor::copyPublishedStream(qvStreamInfo& into) const
{
    const StreamFigures figures = publishedStream();
    into.setSampleRate(figures.sampleRate);
    into.setTempoValue(figures.tempo);
    into.setBeatsPerSample(figures.beatsPerSample);
    into.setSamplesPerBeat(figures.samplesPerBeat);
    into.setBlockSize(figures.blockSize);
    into.setNumInputs(figures.numInputs);
    into.setNumOutputs(figures.numOutputs);
    into.setPosition(figures.position);
    into.setBeatOrigin(figures.beatOrigin);
    into.setBarLength(figures.barLength);
    into.setSignatureNumerator(figures.signatureNumerator);
    into.setSignatureDenominator(figures.signatureDenominator);
    into.setPlaying(figures.playing);
}

void VEXAConductor::setTempo(double bpm)
{
    m_tempo = bpm;
}

void VEXAConductor::setSignature(int numerator, int denominator)
{
    m_numerator = numerator;
    m_denominator = denominator;
}

bool VEXAConductor::onAudioThread() const
{
    // Relaxed: only the audio thread itself can find its own id here.
    return m_audioThread.load(std::memory_order_relaxed) == QThread::currentThreadId();
}

void VEXAConductor::applyStart(float offset)
{
    const double beats = offset <= -1.0f ? 0.0 : double(offset);
    m_streamInfo.setPosition(m_streamInfo.beatOrigin() + beats);
    m_transportChanged = true;
}

void VEXAConductor::applyRecordStart()
{
    m_streamInfo.setPosition(0.0);
}

int32_t VEXAConductor::takeStarts()
{
    uint64_t word = m_transport.load(std::memory_order_acquire);
    while ((word & kPendingStarts)
           && !m_transport.compare_exchange_weak(word, word & ~kPendingStarts, std::memory_order_acq_rel))
        ;
    if (word & kRecordStartPending)
        applyRecordStart();
    if (word & kStartPending)
        applyStart(offsetOf(word));
    return playCountOf(word);
}

// -- Any thread -----------------------------------------------------------------

int VEXAConductor::playCount() const
{
    return playCountOf(m_transport.load(std::memory_order_acquire));
}

int32_t VEXAConductor::countStart(float offset, bool recording)
{
    // The audio thread moves the position itself, at once; any other thread
    // leaves the move in the word that carries the count, for the next
    // block. The audio thread's own start also drops moves left by a start
    // that was given back before a block saw it: its position wins.
    const bool here = onAudioThread();
    uint64_t word = m_transport.load(std::memory_order_acquire);
    uint64_t next = 0;
    do {
        const int32_t count = playCountOf(word);
        next = (word & ~kPlayCountMask) | uint64_t(std::min<uint64_t>(uint64_t(count) + 1, kPlayCountMask));
        if (count == 0) {
            next &= ~kPendingStarts;
            if (!here)
                next = withOffset(next, offset) | kStartPending | (recording ? kRecordStartPending : 0);
        }
    } while (!m_transport.compare_exchange_weak(word, next, std::memory_order_acq_rel));
    const int32_t before = playCountOf(word);
    if (before == 0 && here) {
        if (recording)
            applyRecordStart();
        applyStart(offset);
    }
    return before;
}

bool VEXAConductor::startPlayback(float offset)
{
    const int32_t before = countStart(offset, false);
    logPlayCount("VEXAConductor::startPlayback", before + 1);
    return before == 0;
}

void VEXAConductor::stopPlayback()
{
    uint64_t word = m_transport.load(std::memory_order_acquire);
    while (playCountOf(word) > 0
           && !m_transport.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel))
        ;
    logPlayCount("VEXAConductor::stopPlayback", std::max(playCountOf(word) - 1, 0));
}

bool VEXAConductor::startRecordPlayback()
{
    const int32_t before = m_recordCount.fetch_add(1, std::memory_order_acq_rel);
    // A first recording from a stopped transport starts from the bar origin.
    const int32_t playedBefore = countStart(0.0f, before == 0);
    logPlayCount("VEXAConductor::startPlayback", playedBefore + 1);
    return playedBefore == 0;
}

void VEXAConductor::stopRecordPlayback()
{
    stopPlayback();
    decrementToZero(m_recordCount);
}

void VEXAConductor::logPlayCount(const char* operation, int count) const
{
    // Writing a log line allocates and locks: never on the audio thread.
    if (!onAudioThread())
        qDebug() << operation << "PlayCount is" << count;
}

bool VEXAConductor::postToAudioThread(Closure closure)
{
    if (m_audioQueue.post(std::move(closure)))
        return true;
    qWarning("VEXAConductor: an empty closure for the audio thread was refused");
    return false;
}

bool VEXAConductor::postToIdle(Closure closure)
{
    if (!closure) {
        qWarning("VEXAConductor: an empty closure for the idle pass was refused");
        return false;
    }
    if (m_idleQueue.tryPush(std::move(closure)))
        return true;
    m_refusedIdlePosts.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void VEXAConductor::requestPrepare()
{
    m_prepareRequested.store(true, std::memory_order_release);
}

void VEXAConductor::postTempo(double bpm)
{
    if (std::isnan(bpm))
        return;
    bpm = boundedTempo(bpm, bpm);
    postToAudioThread([this, bpm] { setTempo(bpm); });
}

double VEXAConductor::boundedTempo(double bpm, double fallback)
{
    return std::isnan(bpm) ? fallback : std::clamp(bpm, MinTempo, MaxTempo);
}

void VEXAConductor::postSignature(int numerator, int denominator)
{
    postToAudioThread([this, numerator, denominator] { setSignature(numerator, denominator); });
}

// -- GUI thread -----------------------------------------------------------------

void VEXAConductor::runIdleQueue()
{
    // Closures posted meanwhile run in the same pass; each is destroyed here.
    while (std::optional<Closure> closure = m_idleQueue.tryPop())
        (*closure)();
}

VEXAConductor::Signature VEXAConductor::signatureOf(const QString& text)
{
    const QStringList parts = text.split('/', Qt::KeepEmptyParts, Qt::CaseSensitive);
    bool numeratorOk = false;
    bool denominatorOk = false;
    const int numerator = parts.size() == 2 ? parts[0].trimmed().toInt(&numeratorOk) : 0;
    const int denominator = parts.size() == 2 ? parts[1].trimmed().toInt(&denominatorOk) : 0;
    const auto within = [](int n) { return n >= 1 && n <= MostSignatureNumber; };
    if (!numeratorOk || !denominatorOk || !within(numerator) || !within(denominator))
        return {};
    return {numerator, denominator};
}

void VEXAConductor::setSignatureByString(const QString& signature, bool immediate)
{
    // The text comes from the Signature list, which a session file can
    // replace: refuse what is no signature rather than end the program.
    const Signature read = signatureOf(signature);
    if (!read.valid()) {
        qWarning("The Signature %s is malformed", qUtf8Printable(signature));
        return;
    }
    if (immediate)
        m_streamInfo.setBarLength(read.numerator * 4.0 / read.denominator);
    else
        postSignature(read.numerator, read.denominator);
}

void VEXAConductor::stateChanged(Property* property)
{
    if (!property)
        return;
    Translator* translator = property->translator();
    if (property == m_signatureProperty.get()) {
        auto* list = qobject_cast<StringListTranslator*>(translator);
        if (list && !signatureOf(list->string()).valid()) {
            // A song's list of signatures that names no signature: the
            // program's own list takes its place, at common time, and is
            // heard again here.
            qel::refuse(QStringLiteral("The Signature %1 is no signature from 1/%2 to %2/1: the song is in 4/4")
                            .arg(list->string(), QString::number(MostSignatureNumber)));
            property->setState(commonTimeState(), true);
            return;
        }
        if (list)
            setSignatureByString(list->string(), false);
    } else if (property == m_tempoProperty.get()) {
        auto* tempo = qobject_cast<NormalizedFloatTranslator*>(translator);
        const double bpm = tempo ? double(tempo->unnormalized()) : 0.0;
        // A song's own range would show, and let the user set, tempos the
        // transport does not play: the program's range takes its place, at
        // the tempo played (boundedTempo), and is heard again here. A value
        // past the program's own range plays at its end, as it shows.
        if (tempo && (tempo->minimum() != float(MinTempo) || tempo->maximum() != float(MaxTempo))) {
            const double played = boundedTempo(bpm, 120.0);
            // The song opens at another tempo than it gave: told with the rest.
            qel::refuse(QStringLiteral("The Tempo's range of %1 to %2 is not the program's %3 to %4: the song is at %5")
                            .arg(QString::number(tempo->minimum()), QString::number(tempo->maximum()),
                                 QString::number(MinTempo), QString::number(MaxTempo), QString::number(played)));
            property->setState(tempoState(played), true);
            return;
        }
        // A tempo outside the range (no number, infinite, past an end) is
        // refused where it is read: the state takes the tempo played, as
        // above, so the song's MIDI file and its audio share one tempo.
        if (tempo && !(bpm >= MinTempo && bpm <= MaxTempo)) {
            const double played = boundedTempo(bpm, 120.0);
            qel::refuse(QStringLiteral("The Tempo of %1 is not from %2 to %3: the song is at %4")
                            .arg(QString::number(bpm), QString::number(MinTempo), QString::number(MaxTempo),
                                 QString::number(played)));
            property->setState(tempoState(played), true);
            return;
        }
        if (tempo)
            postTempo(bpm);
    } else if (property == m_swingProperty.get()) {
        auto* swing = qobject_cast<NormalizedFloatTranslator*>(translator);
        const float amount = swing ? swing->value() : 0.0f;
        // A swing that is no amount from none to full (NaN, infinite,
        // beyond) is refused where it is read: the song has none, and the
        // state says so (heard again here).
        if (!(amount >= 0.0f && amount <= 1.0f)) {
            qel::refuse(QStringLiteral("The Swing of %1 is not from 0 to 1: the song has none")
                            .arg(QString::number(double(amount))));
            property->setState(noSwingState(), true);
            return;
        }
        m_swing.store(amount, std::memory_order_relaxed);
    }
}

void VEXAConductor::clearQueues()
{
    m_audioQueue.clear();
    while (m_idleQueue.tryPop()) {
    }
}
