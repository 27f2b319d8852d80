// The chord processor's parameters, data messages, key handling and chord
// building. Playback (planning, steps, stops) is in ChordPlayback.cpp.
#include "chord/ChordProcessor.h"

#include "chord/ChordPatternFile.h"
#include "chord/ChordSeqModels.h"
#include "chord/ChordSeqRandomize.h"

#include "K7Midi/K7MidiEvents.h"

#include "K7Base/K7MidiFileWriter.h"
#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7PartEntry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

using chord::MaxVoices;

// One bit per request, so several raised between two blocks reach handleRequests together. The
// order in which they take effect is set there, not by these numbers.
constexpr uint32_t kChordStopRequest = 1u << 0;
constexpr uint32_t kChordAuditionStartRequest = 1u << 1;
constexpr uint32_t kChordAuditionStopRequest = 1u << 2;
constexpr uint32_t kChordResetRequest = 1u << 3;
constexpr uint32_t kChordAuditionPressRequest = 1u << 4;
constexpr uint32_t kChordAuditionReleaseRequest = 1u << 5;

constexpr uint8_t kChordNoteOn = 0x90;
constexpr uint8_t kChordNoteOff = 0x80;
constexpr uint8_t kChordController = 0xB0;
constexpr int kChordAllSoundOff = 120;
constexpr int kChordAllNotesOff = 123;
/// Keys below this are swallowed; from it up to the chord keys they select
/// patterns.
constexpr int kChordFirstPatternKey = 36;
/// The longest wait a burst teaches.
constexpr int kChordLongestWait = 1200;

// A "scal" the module is taking in on this thread: the parameter changes it
// makes are not announced back.
thread_local bool t_takingScale = false;
// The position answers, one buffer per thread: the patch asks them from the
// audio thread while an editor may ask from its own.
thread_local int32_t t_chordPositionAnswer[1];

// In these lists the place of a name is the step number that applyParameter casts to an
// enumeration or computes with. Reordering names changes what stored values mean.
const qvParameterTypeString kChordModeListType("Detect|Create|Detect/Correct");
const qvParameterTypeString kChordScaleType("Major|Minor");
const qvParameterTypeString kChordRootType("C|C#|D|D#|E|F|F#|G|G#|A|A#|B");
const qvParameterTypeString kChordAddType("Never|Few|Some|Many");
const qvParameterTypeString kChordLayoutType("Wide|Piano|Guitar|Strings|Brass|3-Note|2-Note|Octaves");
const qvParameterTypeString kChordTransposeType("-1 Oct.|0 Oct.|1 Oct.|2 Oct.|3 Oct.");
const qvParameterTypeString kChordPlayModeType("Manual|Arpeggio");
const qvParameterTypeExp kChordTimeType(0.01f, 1.0f, "s", nullptr);
const qvParameterTypeString kChordHumanizeModeType("Velocity|Timing|Velo+Time");
const qvParameterTypeString kChordCorrectType("Kept|Choked|Retuned");
const qvParameterTypeString kChordBassLimitType("C1|C#1|D1|D#1|E1|F1|F#1|G1|G#1|A1|A#1|B1|C2");
const qvParameterTypeString kChordGridType("1/32|1/16T|1/16|1/8T|1/8");

using P = ParameterDescriptor;
// The patterns' data rows: no type, stored by the patch under their index.
#define K7_PATTERN_ROW(n) \
    {ChordProcessor::FirstPatternRow + (n) - 1, "Phrase" #n, P::Ordinary, 0.0f, "Phrase " #n, nullptr, nullptr, 0}
// chordStepOf looks a row up by parameter index, so rows must stand in the order of the parameter
// numbers.
const ParameterDescriptor kChordTable[] = {
    {ChordProcessor::Active, "Active", P::Ordinary, 1.0f, "Modul Active", &k7types::onOff, nullptr, 3},
    {ChordProcessor::Latch, "Latch", P::Ordinary, 0.0f, "Latch", &k7types::onOff, nullptr, 2},
    {ChordProcessor::Speed, "Speed", P::Ordinary, 0.5f, "Speed", &k7types::sequencerSpeed, nullptr, 2},
    {ChordProcessor::Sync, "Sync", P::Ordinary, 0.0f, "Sync Mode", &k7types::sequencerSync, nullptr, 2},
    {ChordProcessor::ChordModeParameter, "ChordMode", P::Ordinary, 0.5f, "Chord Definition Mode", &kChordModeListType,
     nullptr, 0},
    {ChordProcessor::Scale, "Scale", P::Ordinary, 1.0f, "Scale Type", &kChordScaleType, nullptr, 2},
    {ChordProcessor::Root, "Root", P::Ordinary, 0.0f, "Root Note", &kChordRootType, nullptr, 2},
    {ChordProcessor::Add76, "Add76", P::Ordinary, 0.3f, "Add 7th or 6th", &kChordAddType, nullptr, 2},
    {ChordProcessor::Add9, "Add9", P::Ordinary, 0.0f, "Add 9th", &kChordAddType, nullptr, 2},
    {ChordProcessor::ChordLayout, "ChordLayout", P::Ordinary, 0.0f, "Chord Layout", &kChordLayoutType, nullptr, 2},
    {ChordProcessor::Transpose, "Transpose", P::Ordinary, 0.21f, "Transpose", &kChordTransposeType, nullptr, 2},
    {ChordProcessor::Mode, "Mode", P::Ordinary, 1.0f, "Playing Mode", &kChordPlayModeType, nullptr, 2},
    {ChordProcessor::ChordTime, "ChordTime", P::Ordinary, 0.0f, "Chord Time", &kChordTimeType, nullptr, 0},
    {ChordProcessor::GrooveMode, "GrooveMode", P::Ordinary, 0.0f, "Groove Mode", &k7types::sequencerGroove, nullptr, 2},
    {ChordProcessor::GrooveDepth, "GrooveDepth", P::Ordinary, 1.0f, "Groove Depth", &k7types::percent, nullptr, 0},
    {ChordProcessor::HumanizeDepth, "HumanizeDepth", P::Ordinary, 0.3f, "Humanize Depth", &k7types::percent,
     nullptr, 0},
    {ChordProcessor::HumanizeMode, "HumanizeMode", P::Ordinary, 0.0f, "Humanize Mode", &kChordHumanizeModeType,
     nullptr, 2},
    {ChordProcessor::CorrectMode, "CorrectMode", P::Ordinary, 0.5f, "Keep/Choke/Retune wrong held Notes",
     &kChordCorrectType, nullptr, 2},
    {ChordProcessor::BassLimit, "BassLimit", P::Ordinary, 0.4f, "Lowest Bass Key", &kChordBassLimitType, nullptr, 2},
    {ChordProcessor::AutoInversion, "AutoInversion", P::Ordinary, 1.0f, "Automatic Inversion", &k7types::onOff,
     nullptr, 2},
    {ChordProcessor::Dummy1, "DUMMY1", P::Ordinary, 0.0f, nullptr, nullptr, nullptr, 0},
    {ChordProcessor::Dummy2, "DUMMY2", P::Ordinary, 0.0f, nullptr, nullptr, nullptr, 0},
    K7_PATTERN_ROW(1), K7_PATTERN_ROW(2), K7_PATTERN_ROW(3), K7_PATTERN_ROW(4), K7_PATTERN_ROW(5),
    K7_PATTERN_ROW(6), K7_PATTERN_ROW(7), K7_PATTERN_ROW(8), K7_PATTERN_ROW(9), K7_PATTERN_ROW(10),
    K7_PATTERN_ROW(11), K7_PATTERN_ROW(12),
    {ChordProcessor::RandDepth, "RandDepth", P::Ordinary, 0.5f, "V.E.L.D.O. Depth", &k7types::percent, nullptr, 3},
    {ChordProcessor::RandParamReorder, "RandParamReorder", P::Ordinary, 1.0f, "V.E.L.D.O. Phrase", &k7types::onOff,
     nullptr, 3},
    {ChordProcessor::RandParamVelo, "RandParamVelo", P::Ordinary, 1.0f, "V.E.L.D.O. Level", &k7types::onOff,
     nullptr, 3},
    {ChordProcessor::RandParamType, "RandParamType", P::Ordinary, 0.0f, "V.E.L.D.O. Chord-Type", &k7types::onOff,
     nullptr, 3},
    {ChordProcessor::Grid, "Grid", P::Ordinary, 0.6f, "Edit Grid", &kChordGridType, nullptr, 3},
};
#undef K7_PATTERN_ROW
// Checks the number of rows, not their order.
static_assert(sizeof(kChordTable) / sizeof(kChordTable[0]) == ChordProcessor::ParameterCount,
              "one row per parameter");

// Rows without a type, such as the pattern rows, give step 0.
int chordStepOf(int index, float value)
{
    const qvParameterType* type = kChordTable[index].type;
    return type ? type->toStep(value) : 0;
}

bool isChordPatternRow(int id)
{
    return id >= ChordProcessor::FirstPatternRow && id <= ChordProcessor::LastPatternRow;
}

} // namespace

// ---------------------------------------------------------------------------

void ChordProcessor::ChordNotes::add(int note)
{
    // Keeps the notes ascending and without repeats: adding 52 to 48 and 55 finds place 1 and
    // moves 55 up. A full set ignores the new note, whatever its pitch.
    int at = 0;
    while (at < count && notes[at] < note)
        ++at;
    if ((at < count && notes[at] == note) || count == MaxVoices)
        return;
    // Runs from the top down, so no note is overwritten before it has been moved.
    for (int i = count; i > at; --i)
        notes[i] = notes[i - 1];
    notes[at] = note;
    ++count;
}

ChordProcessor::ChordProcessor(qel::INode* parent, qvStreamInfo* info)
    : K7MidiPartArp(parent, info),
      m_stored(new chord::ChordPattern[chord::ChordPatternBank::Patterns]),
      m_randomize(std::make_unique<chord::ChordSeqRandomize>())
{
    // Has to come first, because some branches of applyParameter read other parameters through
    // getParameter.
    initParameters(kChordTable, AutomatableCount, ParameterCount);
    // Settings until the first prepare: the parameters' defaults.
    for (int i = 0; i < ParameterCount; ++i)
        applyParameter(i, getParameter(i));
    // Gives the view contents before the first block, so the models and getData have something to
    // read.
    publish(0);
    m_patternModel = std::make_unique<ChordSeqPatternModel>(*this);
    m_patternModel->contentChanged();
    m_patternSetModel = std::make_unique<ChordSeqMultiPatternModel>(*this);
    m_patternSetModel->contentChanged();
    m_patternSetModel->selectionChanged();
}

// Defined here, where the types held by the unique pointers are complete.
ChordProcessor::~ChordProcessor() = default;

// The export has a generator of its own, so exporting on the control thread does not disturb the
// sequence that playback draws.
void ChordProcessor::seedRandom(uint32_t seed)
{
    m_random.setSeed(seed);
    m_exportRandom.setSeed(seed);
}

// ---------------------------------------------------------------------------
// Parameters

void ChordProcessor::applyParameter(int index, float value)
{
    // Turns a parameter value into the setting that playback reads. Steps are clamped before a
    // cast or a table lookup, so a value out of range cannot leave the enumeration or the table.
    const int step = chordStepOf(index, value);
    switch (index) {
    case Active:
        m_active = value > 0.5f;
        break;
    case Latch:
        m_latch = value > 0.5f;
        // With no key held, no note-off will come to end the pattern, so switching the latch off
        // has to stop it.
        if (m_playing && !m_latch && m_held.count == 0)
            stop();
        break;
    case Speed: {
        const double speed = SequencerSpeedFactors[std::clamp(step, 0, 4)];
        // Compared before the new speed is stored. The plan is redone at the next block start, and
        // not when nothing plays.
        if (speed != m_speed && m_playing)
            m_speedResync = true;
        m_speed = speed;
        break;
    }
    case Sync:
        m_sync = SyncMode(std::clamp(step, 0, 3));
        break;
    case ChordModeParameter:
        m_chordMode = chord::ChordMode(std::clamp(step, 0, 2));
        // The waits depend on the mode: Create has none.
        updateWaits();
        reevaluate();
        break;
    case Scale:
        m_scale = chord::ScaleType(std::clamp(step, 0, 1));
        reevaluate();
        break;
    case Root:
        m_scaleRoot = std::clamp(step, 0, 11);
        reevaluate();
        break;
    case Add76:
    case Add9:
        // Both parameters are read, since either may have changed. Add9 is the low digit and Add76
        // counts in fours: Add76 at step 2 and Add9 at step 1 give column 9 of 0 to 15.
        m_createColumn = std::clamp(chordStepOf(Add9, getParameter(Add9)), 0, 3)
                         + 4 * std::clamp(chordStepOf(Add76, getParameter(Add76)), 0, 3);
        reevaluate();
        break;
    case ChordLayout:
        m_layout = chord::Layout(std::clamp(step, 0, chord::LayoutCount - 1));
        reevaluate();
        break;
    case Transpose:
        // Step 0, shown as -1 Oct., adds 12 semitones and step 4 adds 60. exportPatternMidi
        // repeats this formula.
        m_transposition = 12 * std::clamp(step, 0, 4) + 12;
        reevaluate();
        break;
    case Mode: {
        const bool patternMode = step != int(PlayingMode::Manual);
        if (patternMode != m_patternMode) {
            // What the other mode sounds ends with it.
            if (m_playing)
                stop();
            // Runs in both directions, as the manual chord is tracked apart from the pattern's
            // notes.
            releaseDirectChord();
        }
        m_patternMode = patternMode;
        break;
    }
    case ChordTime:
        // A fifth of the time shown lies between two notes of an even strum: 1 s gives 0.2 s and
        // 0.01 s gives 0.002 s.
        m_chordTime = double(kChordTimeType.toValue(value)) * 0.2;
        break;
    case GrooveMode:
        m_grooveMode = GrooveModeValue(std::clamp(step, 0, SequencerGrooveCount - 1));
        break;
    case GrooveDepth:
        m_grooveDepth = value;
        break;
    case HumanizeDepth:
    case HumanizeMode: {
        // Depth and mode share this branch and are both read again, because each result depends on
        // the two together.
        m_humanizeMode = HumanizeModeValue(std::clamp(chordStepOf(HumanizeMode, getParameter(HumanizeMode)), 0, 2));
        const float x = getParameter(HumanizeDepth);
        // The curve softens low depths for velocity: 0.25 becomes 0.125. Timing uses the depth as
        // it is.
        const float velocity = std::pow(x, 1.5f);
        m_timingHumanize = m_humanizeMode == HumanizeModeValue::Velocity ? 0.0 : x;
        m_velocityHumanize = m_humanizeMode == HumanizeModeValue::Timing ? 0.0f : velocity;
        break;
    }
    case CorrectMode:
        m_correctMode = CorrectModeValue(std::clamp(step, 0, 2));
        // Whether to wait, and how long, depends on what happens to wrong notes.
        updateWaits();
        break;
    case BassLimit:
        // Gives 24 to 36, from C1 to C2 in the list.
        m_bassLimit = std::clamp(step, 0, 12) + 24;
        reevaluate();
        break;
    case AutoInversion:
        m_autoInversion = value > 0.5f;
        reevaluate();
        break;
    default:
        // The randomisation settings and the edit grid belong to the
        // pattern editors.
        break;
    }
}

void ChordProcessor::parameterStored(int index, float)
{
    // A change that came in as a "scal" message is not sent out again, or two modules could go on
    // answering each other.
    if ((index == Scale || index == Root) && !t_takingScale)
        sendScale();
}

void ChordProcessor::sendScale()
{
    // Two 32-bit words, scale and then root: the same 8 bytes that the "scal" branch of handleData
    // expects.
    const int32_t scale[2] = {std::clamp(chordStepOf(Scale, getParameter(Scale)), 0, 1),
                              std::clamp(chordStepOf(Root, getParameter(Root)), 0, 11)};
    tellInstance(qvFourCC("scal"), scale, int(sizeof scale));
}

void ChordProcessor::reevaluate()
{
    // Raises a flag for the next block start. When the pattern is not playing nothing is needed,
    // since noteOn reads the settings afresh.
    if (m_playing && m_patternMode)
        m_reevaluate = true;
}

chord::ChordSettings ChordProcessor::chordSettings() const
{
    chord::ChordSettings s;
    s.mode = m_chordMode;
    s.scale = m_scale;
    s.scaleRoot = m_scaleRoot;
    s.createColumn = m_createColumn;
    s.layout = m_layout;
    s.bassLimit = m_bassLimit;
    s.automaticInversion = m_autoInversion;
    return s;
}

// ---------------------------------------------------------------------------
// Data messages (control thread)

bool ChordProcessor::handleData(int id, const void* data, int length)
{
    // Answers whether the message was understood. Requests are passed on as bits for the audio
    // thread instead of being carried out here.
    if (isChordPatternRow(id)) {
        chord::ChordPattern pattern;
        // Read into a local first, so a bad image changes neither the stored pattern nor the
        // playing one.
        if (!chord::readPatternImage(data, length, pattern))
            return false;
        // m_stored keeps patterns as loaded or imported. Pasting and clearing go to the bank
        // alone, so the two can differ.
        m_stored[std::size_t(id - FirstPatternRow)] = pattern;
        replacePattern(id - FirstPatternRow, pattern);
        return true;
    }
    const uint32_t code = uint32_t(id);
    switch (id) {
    case BlockData:
        // A longer block is accepted and its surplus ignored.
        if (!data || length < int(sizeof m_block40))
            return false;
        std::memcpy(m_block40, data, sizeof m_block40);
        return true;
    case ImportData: {
        // The bar length comes from the audio thread's last view, as the loop end is rounded up to
        // whole bars. The import replaces the pattern now shown.
        View view;
        m_view.read(view);
        chord::ChordPattern pattern;
        if (!chord::importPattern(data, length, view.barBeats, pattern))
            return false;
        const int shown = m_shownPattern.load(std::memory_order_relaxed);
        m_stored[std::size_t(shown)] = pattern;
        replacePattern(shown, pattern);
        return true;
    }
    case AuditionStartData:
        request(kChordAuditionStartRequest);
        return true;
    case AuditionStopData:
        request(kChordAuditionStopRequest);
        return true;
    default:
        break;
    }
    if (code == qvFourCC("play")) {
        // Its own "play", handed back by the instance, auditions nothing.
        if (!hearingOwnMessage())
            request(kChordAuditionStartRequest);
        return true;
    }
    if (code == qvFourCC("stop")) {
        request(kChordAuditionStopRequest);
        return true;
    }
    if (code == qvFourCC("K7zz")) {
        request(kChordStopRequest);
        return true;
    }
    if (code == qvFourCC("prer")) {
        if (!data || length != 1)
            return false;
        // A zero byte is accepted but asks for nothing.
        if (*static_cast<const uint8_t*>(data) != 0)
            request(kChordResetRequest);
        return true;
    }
    if (code == qvFourCC("scal")) {
        if (!data || length != 8)
            return false;
        int32_t words[2];
        std::memcpy(words, data, sizeof words);
        const float scale = kChordScaleType.fromStep(words[0]);
        // The double remainder brings negative roots into range as well: -1 gives 11, which is B.
        const float root = kChordRootType.fromStep(((words[1] % 12) + 12) % 12);
        // Through the patch, so the change is recorded as a parameter
        // change; not announced back to where it came from.
        t_takingScale = true;
        if (qvDSP_Parent* parent = dspParent()) {
            parent->childParameterChanged(this, Scale, scale);
            parent->childParameterChanged(this, Root, root);
        } else {
            setParameter(Scale, scale);
            setParameter(Root, root);
        }
        // The flag has to stay up until both changes have passed through parameterStored on this
        // thread; lowered earlier, the second would be announced back.
        t_takingScale = false;
        return true;
    }
    return false;
}

const void* ChordProcessor::getData(int id, int& length)
{
    // Set first, so each null answer below goes with length 0. Most text and word answers share
    // buffers in this object, and the next question overwrites them.
    length = 0;
    if (isChordPatternRow(id)) {
        // Asks the bank, not m_stored, so edits are included.
        const chord::ChordPattern& pattern = m_bank.latest(id - FirstPatternRow);
        length = pattern.imageBytes();
        return &pattern;
    }
    View view;
    m_view.read(view);
    const uint32_t code = uint32_t(id);
    if (id == ChordNameData) {
        length = int(sizeof m_chordName);
        return m_chordName;
    }
    if (id == BurstData) {
        // Per module: another instance's answer never overwrites this one.
        const int ms = int(double(view.burstSpread) / double(view.sampleRate) * 1000.0);
        std::snprintf(m_answerText, sizeof m_answerText, "%d ms", ms);
        length = int(sizeof m_answerText);
        return m_answerText;
    }
    if (id == TransportData || code == qvFourCC("tran")) {
        std::fill(std::begin(m_answerWords), std::end(m_answerWords), 0);
        // Words 1 and 3 carry the state and the rest stay 0; 28 bytes are seven words.
        m_answerWords[1] = view.playing;
        m_answerWords[3] = view.holdState;
        length = 28;
        return m_answerWords;
    }
    if (id == PositionData) {
        if (!view.playing)
            return nullptr;
        // Copies the float's bits into the word buffer without converting the value.
        std::memcpy(m_answerWords, &view.position, 4);
        length = 4;
        return m_answerWords;
    }
    if (id == PatternNameData || code == qvFourCC("patt")) {
        const int pattern = m_shownPattern.load(std::memory_order_relaxed);
        // The same pattern in two forms: a text counting from 1, or the bare index counting from
        // 0.
        if (id == PatternNameData) {
            std::snprintf(m_answerText, sizeof m_answerText, "Pattern %d", pattern + 1);
            length = 16;
            return m_answerText;
        }
        m_answerWords[0] = pattern;
        length = 4;
        return m_answerWords;
    }
    if (code == qvFourCC("curp")) {
        if (!view.hasCurrentPosition)
            return nullptr;
        std::memcpy(t_chordPositionAnswer, &view.currentPosition, 4);
        length = 4;
        return t_chordPositionAnswer;
    }
    if (code == qvFourCC("lpfr")) {
        if (!view.playing)
            return nullptr;
        t_chordPositionAnswer[0] = view.loopFrames;
        length = 4;
        return t_chordPositionAnswer;
    }
    if (code == qvFourCC("CADi")) {
        static const int32_t info[5] = {0, 1, 2, 1, 4};
        length = int(sizeof info);
        return info;
    }
    if (code == qvFourCC("CADs")) {
        // Root and type are raised by one so that 0 is left to mean "not playing". The root goes
        // out as float bits, the type as an integer.
        const float root = view.playing ? float(view.chordRoot + 1) : 0.0f;
        std::memcpy(m_answerWords, &root, 4);
        m_answerWords[1] = view.playing ? view.chordType + 1 : 0;
        length = 8;
        return m_answerWords;
    }
    if (id == PatternModelData) {
        length = int(sizeof(ChordSeqPatternModel));
        return m_patternModel.get();
    }
    if (id == PatternSetModelData) {
        length = int(sizeof(ChordSeqMultiPatternModel));
        return m_patternSetModel.get();
    }
    return K7MidiPart::getData(id, length);
}

void ChordProcessor::idle()
{
    View view;
    // Compares the latest view with what was announced last and notifies only the differences.
    if (m_view.read(view)) {
        // The generation is compared, not the name, so the announcement follows the count even if
        // the same chord comes again.
        if (view.chordGeneration != m_shownChordGeneration) {
            m_shownChordGeneration = view.chordGeneration;
            std::snprintf(m_chordName, sizeof m_chordName, "%s%s", chord::rootName(view.chordRoot),
                          chord::typeSuffix(view.chordType));
            notify(qvObserver::ModuleEvent, ChordNameData, 0.0f);
        }
        if (view.playing != m_shownTransport[0] || view.holdState != m_shownTransport[1]) {
            m_shownTransport[0] = view.playing;
            m_shownTransport[1] = view.holdState;
            notify(qvObserver::ModuleEvent, int(qvFourCC("tran")), 0.0f);
        }
        // The models follow a pattern switch and the play position.
        const int shown = shownPattern();
        // Catches pattern switches made on the audio thread, which cannot update the models
        // itself.
        if (shown != m_notifiedPattern) {
            m_notifiedPattern = shown;
            m_patternModel->contentChanged();
            m_patternSetModel->contentChanged();
        }
        // The second condition gives one more call after playback has ended, so the model also
        // sees the stop.
        if (view.playing || m_notifiedPlaying)
            m_patternModel->playStateChanged();
        m_notifiedPlaying = view.playing != 0;
    }
    K7MidiPartArp::idle();
}

// ---------------------------------------------------------------------------
// The pattern set (control thread)

void ChordProcessor::copyPattern(int pattern)
{
    if (pattern < 0 || pattern >= chord::ChordPatternBank::Patterns)
        return;
    // A copy of its own: later edits of the source pattern do not reach the clipboard.
    m_clipboard = m_bank.latest(pattern);
    m_clipboardFull = true;
}

void ChordProcessor::pastePattern(int pattern)
{
    // Nothing is pasted before a first copy has filled the clipboard.
    if (pattern < 0 || pattern >= chord::ChordPatternBank::Patterns || !m_clipboardFull)
        return;
    replacePattern(pattern, m_clipboard);
}

void ChordProcessor::clearPattern(int pattern)
{
    if (pattern < 0 || pattern >= chord::ChordPatternBank::Patterns)
        return;
    // Starts from the current pattern and empties the step count alone, so the loop points
    // survive. If this pattern is playing, the audio thread's next resync finds no step and stops.
    chord::ChordPattern empty = m_bank.latest(pattern);
    empty.count = 0;
    replacePattern(pattern, empty);
}

const chord::ChordPattern& ChordProcessor::storedPattern(int pattern) const
{
    // A reference has to be returned, so an index out of range is clamped instead of refused.
    return m_stored[std::size_t(std::clamp(pattern, 0, chord::ChordPatternBank::Patterns - 1))];
}

void ChordProcessor::replacePattern(int pattern, const chord::ChordPattern& edited)
{
    if (pattern < 0 || pattern >= chord::ChordPatternBank::Patterns)
        return;
    // The audio thread takes the edit over in scheduleBlock, not before, so a block does not see a
    // half-changed pattern.
    m_bank.publish(pattern, edited);
    // The constructor creates the model late, hence the test.
    if (m_patternModel)
        m_patternModel->contentChanged();
}

void ChordProcessor::randomizePattern(chord::ChordPattern& pattern)
{
    m_randomize->setDepth(getParameter(RandDepth));
    // Relies on the option parameters following RandParamReorder without a gap, in the order of
    // the options.
    for (int i = 0; i < chord::ChordSeqRandomize::OptionCount; ++i)
        m_randomize->setOption(i, getParameter(RandParamReorder + i));
    m_randomize->randomizePattern(pattern);
}

float ChordProcessor::playFraction() const
{
    // Returns -1 when nothing plays or the loop has no length, which also avoids the division by
    // zero.
    View view;
    m_view.read(view);
    const chord::ChordPattern& p = m_bank.latest(shownPattern());
    const float length = p.loopEnd - p.loopStart;
    if (!view.playing || !(length > 0.0f))
        return -1.0f;
    // Host beats times speed are pattern beats. A position below the loop's start belongs to the
    // end of the pass: in a loop from 0 to 4, -1 becomes 3 and the fraction 0.75.
    float x = view.position * view.speed;
    if (x < p.loopStart)
        x += length;
    return (x - p.loopStart) / length;
}

int ChordProcessor::soundingCells(int32_t* out, int capacity) const
{
    // Writes the numbers of the sounding starts, counted among starts alone: with start, end,
    // start, end, the third step is number 1. Returns how many were written, at most the capacity.
    View view;
    m_view.read(view);
    if (!view.playing)
        return 0;
    const chord::ChordPattern& p = m_bank.latest(shownPattern());
    float x = view.position * view.speed;
    if (x < p.loopStart)
        x += p.loopEnd - p.loopStart;
    const int count = std::clamp<int>(p.count, 0, chord::ChordPattern::MaxSteps);
    int n = 0;
    int ordinal = 0;
    for (int i = 0; i < count && n < capacity; ++i) {
        const chord::ChordStep& s = p.steps[i];
        if (!s.isStart())
            continue;
        const int end = p.endOf(i);
        // A start without an end is not reported. The 0.01 beat keeps a cell lit a moment past its
        // end.
        if (!s.muted() && end >= 0 && s.time <= x && x < p.steps[end].time + 0.01f)
            out[n++] = ordinal;
        // Muted starts are counted too, so the numbers do not shift when a step is muted.
        ++ordinal;
    }
    return n;
}

void ChordProcessor::auditionPress(int pattern)
{
    if (pattern < 0 || pattern >= chord::ChordPatternBank::Patterns)
        return;
    // Stored before the request is raised, since handleRequests reads it when it finds the bit.
    m_pressRequest.store(pattern, std::memory_order_relaxed);
    request(kChordAuditionPressRequest);
}

void ChordProcessor::auditionRelease()
{
    request(kChordAuditionReleaseRequest);
}

const uint8_t* ChordProcessor::exportPatternMidi(int pattern, int& length)
{
    // A new writer for each export, as exportPattern requires. The member keeps it alive after the
    // return, until the next export replaces it.
    m_exportWriter = std::make_unique<K7MidiFileWriter>(ExportCapacity);
    return exportPatternMidi(pattern, *m_exportWriter, length);
}

const uint8_t* ChordProcessor::exportPatternMidi(int pattern, K7MidiFileWriter& writer, int& length)
{
    length = 0;
    if (pattern < 0 || pattern >= chord::ChordPatternBank::Patterns)
        return nullptr;
    View view;
    m_view.read(view);
    chord::ExportChord c;
    // The two counts differ after a manual chord is released: noteOff clears the voices but not
    // the chord notes, so the smaller count is 0 and nothing is exported.
    c.count = std::min(view.noteCount, view.voicedCount);
    for (int i = 0; i < c.count; ++i)
        c.notes[i] = view.notes[i];
    c.rootPitchClass = view.chordRoot;
    c.playedVelocity = view.playedVelocity;
    // These settings are worked out from the parameters, not taken from the audio thread's
    // members. The formulas must stay equal to those in applyParameter, or the file would differ
    // from what is heard.
    const bool timingOnly = chordStepOf(HumanizeMode, getParameter(HumanizeMode)) == int(HumanizeModeValue::Timing);
    c.velocityHumanize = timingOnly ? 0.0f : std::pow(getParameter(HumanizeDepth), 1.5f);
    c.transposition = 12 * std::clamp(chordStepOf(Transpose, getParameter(Transpose)), 0, 4) + 12;
    c.sampleRate = view.sampleRate;
    c.samplesPerBeat = view.samplesPerBeat;
    c.tempo = view.tempo;
    c.chordTime = double(kChordTimeType.toValue(getParameter(ChordTime))) * 0.2;
    return chord::exportPattern(m_bank.latest(pattern), c, m_exportRandom, writer, &length);
}

// ---------------------------------------------------------------------------
// Keys (audio thread)

bool ChordProcessor::handleMidi(const uint8_t* event)
{
    // An inactive module hands everything through unchanged.
    if (!m_active)
        return send(event);
    const uint8_t status = event[0];
    if (status == kChordNoteOn || status == kChordNoteOff || status == uint8_t(K7MidiKind::Note)) {
        int key = event[1];
        if (status == uint8_t(K7MidiKind::Note)) {
            int32_t offset = 0;
            std::memcpy(&offset, event + 4, sizeof offset);
            // Adds the offset modulo 256, so a negative one works through its low byte: key 60
            // with -12 is 60 + 244 = 304, which leaves 48.
            key = (key + (offset & 0xFF)) & 0xFF;
        }
        const int velocity = event[2];
        // Keys pushed out of range by the offset are swallowed as well.
        if (key < kChordFirstPatternKey || key > 127)
            return true;
        if (status == kChordNoteOff || velocity == 0)
            noteOff(key);
        else
            noteOn(key, velocity, false);
        return true;
    }
    if (status == kChordController) {
        // Both stop the pattern and are still passed on to the receiver below.
        if (event[1] == kChordAllSoundOff || event[1] == kChordAllNotesOff)
            stop();
        return send(event);
    }
    return send(event);
}

void ChordProcessor::noteOn(int key, int velocity, bool auditionFeed)
{
    m_chordSounding = false;
    m_lastVelocity = velocity;
    // The first key after all were released begins a new maximum, so an earlier loud chord does
    // not colour this one.
    if (m_allReleased) {
        m_playedVelocity = 0;
        m_allReleased = false;
    }
    // The held audition's key picks a pattern but must not count as part of the chord.
    if (!auditionFeed)
        m_held.add(key);
    m_releaseTimer = -1;
    // The loudest key since the last full release sets the level: 60, 100, 80 give 100.
    m_playedVelocity = std::max(m_playedVelocity, velocity);

    const chord::ChordSettings settings = chordSettings();
    if (m_chordMode == chord::ChordMode::Create)
        m_engine.create(m_held, false, settings);
    else
        m_engine.recognise(m_held, settings);
    markChordName();

    // Keys from 36 up to the chord keys choose a pattern: 36 gives 0 and 47 gives 11.
    if (key < chord::FirstChordKey) {
        const int pattern = key % 12;
        if (m_playing) {
            const double beats = beatsToNextStep(pattern);
            if (beats >= 0.0) {
                // The switch waits for that pattern's next step; a later
                // pattern key replaces a switch still waiting.
                queueControl(K7QueueCommand::CancelRawById, 5);
                K7RawMidiEvent change;
                change.status = uint8_t(pattern);
                change.due = dueFrames(beats);
                change.id = 5;
                enqueue(change);
                // With the switch queued, the chord is not evaluated again and the key does not
                // count in the burst.
                return;
            }
        }
        // Reached when nothing plays or the pattern has no step ahead. The key goes on to
        // evaluate, so when stopped a pattern key can also start playback.
        if (changePattern(pattern) && m_playing)
            resync();
    }
    evaluate();
    measureBurst();
}

void ChordProcessor::evaluate()
{
    // Manual mode sounds the chord at once, without waiting for further keys.
    if (!m_patternMode) {
        buildChord();
        m_chordSounding = true;
        return;
    }
    if (m_playing) {
        if (m_waitPlaying > 0) {
            // While one evaluation is queued, further keys join it instead of queueing their own;
            // buildChord clears the flag.
            if (!m_evaluationPending) {
                K7RawMidiEvent later;
                // Status 10 and id 4 are kChordEvaluation and kEvaluationId in ChordPlayback.cpp.
                later.status = 10;
                later.due = m_waitPlaying;
                later.id = 4;
                enqueue(later);
                m_evaluationPending = true;
            }
        } else {
            buildChord();
            // Compares with the voices just built, so it has to follow buildChord; resync then
            // queues the starts buildChord cancelled.
            correctSoundingNotes();
            resync();
        }
        return;
    }
    if (m_waitStopped >= 1) {
        K7RawMidiEvent later;
        later.status = 10;
        later.due = m_waitStopped;
        later.id = 4;
        enqueue(later);
    } else {
        // The notes it queues start playback when they reach emitDueEvent.
        buildChord();
    }
    // Holds until the first step sounds; meanwhile publish shows where playback would begin.
    m_chordSounding = true;
}

void ChordProcessor::measureBurst()
{
    // Learns how far apart the player's keys of one chord fall. The spread is the time from the
    // first key to the latest, to the block, since finishBlock adds whole blocks.
    if (m_burstFrames <= BurstFrames) {
        ++m_burstNotes;
        m_burstSpread = m_burstFrames;
        return;
    }
    // A new burst. The one that ended teaches its spread, when it was a
    // burst of two notes or more.
    if (m_burstNotes > 1) {
        // The last three bursts are remembered, the oldest being replaced. Single keys say nothing
        // about the spread and are left out.
        m_burstRing[m_burstRingAt] = m_burstSpread;
        m_burstRingAt = (m_burstRingAt + 1) % 3;
    }
    // Comes after the ring has taken the finished burst, so the waits already reflect it.
    updateWaits();
    m_burstNotes = 1;
    m_burstFrames = 0;
    m_burstSpread = 0;
}

void ChordProcessor::updateWaits()
{
    int longest = 0;
    int sum = 0;
    int entries = 0;
    for (int entry : m_burstRing) {
        // Negative entries are places not filled yet.
        if (entry < 0)
            continue;
        entry = std::min(entry, kChordLongestWait);
        longest = std::max(longest, entry);
        sum += entry;
        ++entries;
    }
    // Entries 300 and 600 give an average of 450 and a longest of 600, which in the Choked case
    // makes a wait of 800 while playing. With no entries the waits are 0.
    const int average = entries ? sum / entries : 0;
    if (m_chordMode == chord::ChordMode::Create) {
        m_waitPlaying = 0;
        m_waitStopped = 0;
        return;
    }
    switch (m_correctMode) {
    case CorrectModeValue::Kept:
        // Wrong notes are left to ring, so a running pattern need not wait; starting from rest
        // waits for the chord to be complete.
        m_waitStopped = average;
        m_waitPlaying = 0;
        break;
    case CorrectModeValue::Choked:
        m_waitStopped = average;
        // A chord built too early would cut notes off, so this waits a third longer than the
        // longest burst.
        m_waitPlaying = longest * 4 / 3;
        break;
    case CorrectModeValue::Retuned:
        // Starting needs no wait, because a note of the wrong pitch can still be moved by
        // correctSoundingNotes.
        m_waitPlaying = average;
        m_waitStopped = 0;
        break;
    }
}

void ChordProcessor::noteOff(int key)
{
    m_held.remove(key);
    if (m_held.count == 0) {
        // In manual mode the chord ends with the last key, and chord notes still queued under id 0
        // must not sound after it.
        if (!m_patternMode && !m_playing) {
            m_forgetTimer = 0;
            queueControl(K7QueueCommand::CancelById, 0);
            m_evaluationPending = false;
            releaseDirectChord();
            // Zero marks a voice as unused; this is also what makes an export after the release
            // come out empty.
            std::fill(std::begin(m_voices), std::end(m_voices), 0);
        }
        // Tells the next noteOn to begin its velocity maximum anew.
        m_allReleased = true;
        // Latch and a held audition keep the pattern running. Otherwise the timer starts, and
        // finishBlock stops once the grace time has passed without a new key.
        if ((m_playing || m_chordSounding) && !m_latch && !m_auditionHold) {
            m_forgetTimer = 0;
            m_releaseTimer = 0;
        }
    }
    m_chordSounding = false;
}

int ChordProcessor::holdState() const
{
    // The latch takes precedence when both are on.
    return m_latch ? 2 : m_auditionHold ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The chord (audio thread)

void ChordProcessor::buildChord()
{
    // Notes of an earlier chord that have not come due yet are dropped before the sounding ones
    // are released.
    queueControl(K7QueueCommand::CancelById, 0);
    releaseDirectChord();
    m_evaluationPending = false;
    m_captureTimer = 0;
    m_forgetTimer = -1;
    // Cancels the queued step starts (id 1), so a caller must call resync while playing or no
    // further step follows.
    queueControl(K7QueueCommand::CancelById, 1);
    m_chordNotes.clear();
    m_engine.voice(chordSettings(), m_voices);
    for (int i = 0; i < MaxVoices; ++i) {
        // Zero or below means the voice is not used.
        if (m_voices[i] <= 0)
            continue;
        const float h = m_velocityHumanize;
        // Mixes the played velocity with a random one. With h at 0.5, velocity 100 and a draw of
        // 0.5, 50 + 31.75 gives 81. The lower limit of 1 keeps it from reading as a note-off.
        const int velocity = std::clamp(
            int((1.0f - h) * float(m_playedVelocity) + h * 127.0f * m_random.nextUnipolar()), 1, 127);
        K7NoteEvent note;
        note.note.key = uint8_t(m_voices[i]);
        note.note.velocity = uint8_t(velocity);
        note.due = 0;
        note.id = 0;
        enqueue(note);
        // Added right away, so a step can use the chord before the queued notes have come due.
        m_chordNotes.add(m_voices[i]);
    }
}

void ChordProcessor::releaseDirectChord()
{
    // The list holds the keys exactly as soundDirect sent them, so no transposition is applied
    // here.
    for (int i = 0; i < m_direct.count; ++i) {
        const K7EngineEvent off(kChordNoteOff, uint8_t(m_direct.notes[i]), 0);
        send(off.bytes);
    }
    m_direct.clear();
}

void ChordProcessor::correctSoundingNotes()
{
    // Goes by voice number: what sounds for a voice is compared with the note that voice has in
    // the new chord.
    for (int i = 0; i < MaxVoices; ++i) {
        const SoundingNote& was = m_voiceSounding[i];
        const int now = m_voices[i];
        // Silent voices, voices the new chord does not use and voices with an unchanged note need
        // no correction.
        if (was.note < 0 || now <= 0 || was.note == now)
            continue;
        switch (m_correctMode) {
        case CorrectModeValue::Kept:
            break;
        case CorrectModeValue::Choked: {
            // Uses the key that was sent, which already includes the transposition of that moment.
            const K7EngineEvent off(kChordNoteOff, uint8_t(was.key), 0);
            send(off.bytes);
            break;
        }
        case CorrectModeValue::Retuned: {
            // A change of pitch of the sounding key, in semitones.
            K7EngineEvent retune;
            retune.bytes[0] = uint8_t(K7MidiKind::Transpose);
            retune.bytes[1] = uint8_t(was.key);
            // The difference of the untransposed notes: a voice going from 64 to 63 gives -1. It
            // is sent as a float from byte 4 on.
            const float semitones = float(now - was.note);
            std::memcpy(retune.bytes + 4, &semitones, sizeof semitones);
            send(retune.bytes);
            break;
        }
        }
    }
}

// ---------------------------------------------------------------------------
// Requests and the block's edges (audio thread)

void ChordProcessor::handleRequests(uint32_t requests)
{
    // The order decides between requests of the same block: reset and stops come before the
    // audition start, so a stop and a start together end with the audition running.
    if (requests & kChordResetRequest)
        blockStartStep(true);
    if (requests & kChordStopRequest)
        stop();
    if (requests & kChordAuditionStopRequest) {
        m_auditionHold = false;
        stop();
    }
    if (requests & kChordAuditionStartRequest) {
        // The audition begins without held keys. The press is posted and carried out by
        // blockStartStep at the start of a block.
        m_held.clear();
        m_postedPress = m_pattern;
        m_auditionHold = true;
    }
    // Comes after the start above, so a pressed pattern replaces the one posted there.
    if (requests & kChordAuditionPressRequest)
        m_postedPress = m_pressRequest.load(std::memory_order_relaxed);
    // A held audition goes on when the button is let go; it ends with the audition stop, a reset,
    // or a stop that clears the keys.
    if ((requests & kChordAuditionReleaseRequest) && !m_auditionHold)
        m_postedRelease = true;
}

void ChordProcessor::onQueuePrepare()
{
    // The queue is empty again (a new stream format ends what was timed for
    // the old one): the module stops.
    takeTempo();
    // takeTempo returns early when there is no tempo yet, so the sample rate is taken separately.
    if (const qvStreamInfo* info = streamInfo())
        m_sampleRate = info->getSampleRate();
    stop();
    // Lets the control thread see the stopped state without waiting for the next block.
    publish(0);
}
