/*
 * Joins a synthesis engine and its content store to the host: knob states, patch names, MIDI,
 * transport and audio blocks. A knob state's change goes through stateChanged to the engine, and
 * idle carries values the engine changed itself back to the states. Opening content rebuilds the
 * list of patch names, which setPatch needs before it can find a name's bank and program and have
 * loadBankProgram load it. The MIDI filter sits before the engine and holds the expression and
 * scale tuning, which each loaded patch is given again. prepare has to hand over a stream with a
 * usable rate and block size before it reports success.
 */
#include "PlexaDSP.h"

#include "dsp/PlexaBank.h"
#include "dsp/PlexaFile.h"
#include "dsp/PlexaPatch.h"
#include "dsp/PlexaLog.h"
#include "dsp/PlexaValues.h"
#include "dsp/QVPlexa.h"
#include "dsp/QVPlexaContent.h"
#include "dsp/QVPlexaElement.h"

#include "K7Engine/qvStreamInfo.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/Translator.h"
#include "qelBase/Refusals.h"

#include <QDebug>

namespace {

// Patch banks and programs the content is searched through.
constexpr int kPatchBanks = 128;
constexpr int kProgramsPerBank = 128;

// The number is not padded: knob 3 has the states "Param3", "ParamName3" and "ParamText3".
std::string knobState(const char* prefix, int knob)
{
    return std::string(prefix) + std::to_string(knob);
}

// Null when there is no property or its translator is of another kind, so callers test the result
// before they use it.
StringTranslator* textOf(Property* property)
{
    return property ? qobject_cast<StringTranslator*>(property->translator()) : nullptr;
}

NormalizedFloatTranslator* knobOf(Property* property)
{
    return property ? qobject_cast<NormalizedFloatTranslator*>(property->translator()) : nullptr;
}

// Index -1 asks for the name of the bank itself, which rebuildPatchList uses to tell whether there
// is a bank at all.
QString entryName(QVPlexaContent& content, int bank, int index)
{
    char name[plexa::TextSize];
    content.entryName(QVPlexaContent::Kind::Patches, bank, index, name, sizeof name);
    return QString::fromUtf8(name);
}

} // namespace

// Before C++17 a static constexpr array that is indexed at run time needs this definition outside
// the class to have storage.
constexpr int PlexaDSP::KnobGlobals[KnobCount];

// Members are built in the order they are declared, so m_content has to stay declared before
// m_engine, which takes its raw pointer.
PlexaDSP::PlexaDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                   qvStreamInfo* info)
    : vexaDSP(parent, name, map, typeName, info),
      m_content(new QVPlexaContent),
      m_engine(new QVPlexa(m_content.get(), 1)),
      m_stream(info)
{
    // Content is read through Qt, so content file system names open too.
    m_content->setFileFactory(std::make_unique<QPlexaFileFactory>());
    // Only the Param states carry Observe, and stateChanged reacts to those alone; the name and
    // text states are output, written from here.
    for (int i = 0; i < KnobCount; ++i) {
        m_param[i] = addState(knobState("Param", i),
                              NormalizedFloatTranslator::createInitialState(1.0f, 1.0f, 0.0f, 1.0f, 0.0f, "%.2f",
                                                                            NormalizedCurve::Linear),
                              Observe | Listed);
        m_paramName[i] = addState(knobState("ParamName", i), StringTranslator::createInitialState("", false), 0);
        m_paramText[i] = addState(knobState("ParamText", i), StringTranslator::createInitialState("", false), 0);
    }
    // The knobs' values (their initial 1.0, or what a restored session holds)
    // reach the engine.
    notifyStates(false);
}

PlexaDSP::~PlexaDSP() = default;

// A restore may run on this node or on the one that holds it, so both are asked. A parent that is
// missing or is no StateNode counts as not restoring.
bool PlexaDSP::isRestoring() const
{
    if (StateNode::isRestoring())
        return true;
    const auto* node = dynamic_cast<const StateNode*>(parent());
    return node && node->isRestoring();
}

void PlexaDSP::idle()
{
    m_content->service();
    m_engine->idle();
    m_engine->processUnloadQueue();
    // While a session restores, its knob values are the ones to keep.
    if (!isRestoring())
        followKnobs();
}

bool PlexaDSP::prepare(qvStreamInfo* info)
{
    // A null info keeps the stream given earlier, so the host can prepare again without naming it.
    if (info)
        m_stream = info;
    if (!m_stream)
        return false;
    const float rate = m_stream->sampleRate();
    const int frames = m_stream->blockSize();
    m_dcBlocker.prepare(rate);
    // Written as a negation so that a rate that is not a number is turned away along with zero and
    // negative ones. The engine is still told the format before the failure is reported.
    if (!(rate > 0.0f) || frames <= 0) {
        m_engine->setSampleRate(rate, frames);
        return false;
    }
    m_content->prepareBuffers(frames);
    return m_engine->setSampleRate(rate, frames);
}

void PlexaDSP::streamInfoChanged(int flags, double)
{
    if (!m_stream)
        return;
    // Bit 0 is replaced by the stream's own playing state and the other bits pass unchanged: flags
    // 7 while stopped become 6, flags 6 while playing become 7.
    const uint32_t transport = (uint32_t(flags) & ~1u) | (m_stream->isPlaying() ? 1u : 0u);
    m_engine->setTransport(m_stream->tempo(), m_stream->beatsPerSample(), m_stream->barLength(),
                           m_stream->position(), m_stream->beatOrigin(), transport);
}

void PlexaDSP::process(int, float**, int nOut, float** out, int frames, unsigned*, int offset)
{
    if (!out || nOut <= 0 || frames <= 0)
        return;
    // With a single output the right pointer is null, and both the engine and the DC blocker get
    // it that way. Outputs past the second are not touched.
    float* channels[2] = {out[0], nOut > 1 ? out[1] : nullptr};
    const bool sound = m_engine->render(channels, frames, m_stream ? m_stream->position() : 0.0, offset);
    // An idle engine wrote silence; the blocker then only has its own decay
    // to add, and none once it has settled.
    if (sound || !m_dcBlocker.settled())
        m_dcBlocker.process(channels[0], channels[1], frames);
}

// Messages with any other verdict stop here, yet the host is told true for them as well. A bend
// range sets up and down to the same value.
bool PlexaDSP::midi(const unsigned char* message)
{
    const PlexaMidiFilter::Verdict verdict = m_midiFilter.filter(message);
    if (verdict.kind == PlexaMidiFilter::Verdict::Pass) {
        m_engine->midi(message, false);
    } else if (verdict.kind == PlexaMidiFilter::Verdict::SetBendRange) {
        m_engine->applyParameter(0, PlexaGlobal::BendUp, verdict.bendRange);
        m_engine->applyParameter(0, PlexaGlobal::BendDown, verdict.bendRange);
    }
    return true;
}

bool PlexaDSP::isReady() const
{
    return m_engine->isSettled();
}

bool PlexaDSP::applyScaleTuning(const uint8_t* sysex, size_t length)
{
    // The filter reads the message and keeps the tuning; a refused message leaves the engine as it
    // is. All twelve pitch classes are then copied, whichever of them changed.
    if (!m_midiFilter.applyScaleTuning(sysex, length))
        return false;
    for (int pc = 0; pc < 12; ++pc)
        m_engine->setScaleTuning(pc, m_midiFilter.scaleTuning(pc));
    return true;
}

// For the path "/Rack/Synth/DSP" this looks up "/Rack/Synth/DisplayName" and falls back to
// "/Rack/Synth" when that state is absent or empty. Without a state map or a slash the whole path
// is the name.
QString PlexaDSP::instrumentName() const
{
    // The instrument's node holds this one as "DSP", beside its name.
    const std::string own = path();
    const size_t slash = own.find_last_of('/');
    StateMap* map = stateMap();
    if (map && slash != std::string::npos) {
        const std::string state = own.substr(0, slash) + "/DisplayName";
        if (map->hasProperty(state.c_str()))
            if (Translator* translator = map->getProperty(state.c_str())->translator())
                if (!translator->string().isEmpty())
                    return translator->string();
        return QString::fromStdString(own.substr(0, slash));
    }
    return QString::fromStdString(own);
}

void PlexaDSP::setContent(const QString& location)
{
    if (location == m_contentLocation)
        return;
    // A location that does not open is not remembered, so asking again once
    // the content is there opens it.
    // A session names the location: a name that leads to a FIFO or a device
    // is refused without waiting on it, and the warning says which
    // instrument named what.
    std::string refusal;
    if (!m_content->setLocation(location.toStdString(), false, &refusal)) {
        if (!location.isEmpty())
            qel::refuse(QStringLiteral("Plexa: no content at \"%1\"%2 for the instrument \"%3\"; \"%4\" plays on")
                            .arg(location,
                                 refusal.empty() ? QString()
                                                 : QStringLiteral(" (%1)").arg(QString::fromStdString(refusal)),
                                 instrumentName(), m_currentPatch));
        return;
    }
    // The location and the list both have to be set before setPatch runs below: it turns a name
    // away while the location is empty or the list lacks the name.
    m_contentLocation = location;
    rebuildPatchList();
    m_content->setOutputGain(0.5f);
    m_engine->contentChanged();
    // The patch of the same name comes from the new content.
    if (!m_currentPatch.isEmpty()) {
        // setPatch returns at once for the name that is already current, so the name is cleared to
        // force a reload. It is copied first, because an empty m_currentPatch afterwards is the
        // sign that the load failed.
        const QString current = m_currentPatch;
        m_currentPatch.clear();
        setPatch(current);
        if (m_currentPatch.isEmpty()) {
            // Not there or not loadable: the engine keeps what it plays.
            m_currentPatch = current;
            vexaDSP::setPatch(current);
        }
    }
}

void PlexaDSP::setPatch(const QString& patch)
{
    if (patch == m_currentPatch)
        return;
    // Without content there is nothing to look the name up in (a new
    // instrument names its patch before its content; the missing content
    // itself was warned about).
    if (m_contentLocation.isEmpty()) {
        vexaDSP::setPatch(m_currentPatch);
        return;
    }
    // The list answers only whether the name exists; its bank and program are searched for below.
    if (!m_patchList.contains(patch)) {
        qWarning().noquote() << QStringLiteral("Plexa: the content \"%1\" has no patch \"%2\"; \"%3\" plays on")
                                    .arg(m_contentLocation, patch, m_currentPatch);
        // "Patch" shows the patch that is really loaded.
        vexaDSP::setPatch(m_currentPatch);
        return;
    }
    for (int bank = 0; bank < kPatchBanks; ++bank) {
        for (int program = 0; program < kProgramsPerBank; ++program) {
            if (entryName(*m_content, bank, program) != patch)
                continue;
            if (loadBankProgram(bank, program)) {
                m_currentPatch = patch;
                vexaDSP::setPatch(patch);
                return;
            }
            // A refused patch ends the search of its bank but not the whole search. If banks 0 and
            // 2 both hold the name and the one in bank 0 is refused, bank 2 is tried next; a
            // second patch of that name within bank 0 is not.
            break;
        }
    }
    // "Patch" shows the patch that is really loaded.
    vexaDSP::setPatch(m_currentPatch);
}

bool PlexaDSP::loadBankProgram(int bank, int program)
{
    const QByteArray data = m_content->readElement(QVPlexaContent::Kind::Patches, bank, program);
    PlexaPatch patch;
    // This reason stands when the data is empty, since readPatch is then not called to give one.
    std::string why = "no data";
    // Checked whole before the engine is touched: a refused patch leaves
    // the one that plays as it was.
    if (data.isEmpty() || !plexa::readPatch(data, patch, why)) {
        const PlexaBank* file = m_content->bank(QVPlexaContent::Kind::Patches, bank);
        char label[160];
        m_content->entryLabel(QVPlexaContent::Kind::Patches, bank, program, label, sizeof label);
        qWarning().noquote() << QStringLiteral("Plexa: patch \"%1\" in \"%2\" refused (%3)")
                                    .arg(QString::fromUtf8(label),
                                         QString::fromStdString(file ? file->path() : std::string()),
                                         QString::fromStdString(why));
        return false;
    }
    // This and the all sound off message (controller 120) go out before the new patch, so that
    // notes of the old one do not ring on into it.
    m_engine->setParameter(0, PlexaGlobal::ArpFirst, 0.0f);
    const uint8_t allSoundOff[3] = {0xB0, 120, 0};
    m_engine->postMidi(allSoundOff);
    m_engine->applyPatch(&patch);
    updateParamNames();
    if (!isRestoring())
        updateParamValues();
    // Tuning and expression come from the player's MIDI, not from the patch, so they are sent
    // again after it has been applied.
    for (int pc = 0; pc < 12; ++pc)
        m_engine->postScaleTuning(pc, m_midiFilter.scaleTuning(pc));
    const uint8_t expression[3] = {0xB0, 11, m_midiFilter.expression()};
    m_engine->postMidi(expression);
    return true;
}

void PlexaDSP::rebuildPatchList()
{
    QStringList list;
    for (int bank = 0; bank < kPatchBanks; ++bank) {
        if (entryName(*m_content, bank, -1).isEmpty())
            continue;
        // A bank that is there adds all its 128 programs, unnamed ones too. Banks that are absent
        // add nothing, so a list position is not bank times 128 plus program: with only banks 0
        // and 2 present, program 5 of bank 2 stands at 133.
        for (int program = 0; program < kProgramsPerBank; ++program)
            list.append(entryName(*m_content, bank, program));
    }
    m_patchList = list;
}

void PlexaDSP::stateChanged(Property* property)
{
    for (int i = 0; i < KnobCount; ++i) {
        if (property != m_param[i].get())
            continue;
        NormalizedFloatTranslator* knob = knobOf(property);
        if (!knob)
            return;
        // The text is asked for with this same value, so that the display matches the knob.
        const float x = knob->value();
        m_engine->setParameter(0, KnobGlobals[i], x);
        char text[plexa::TextSize];
        m_engine->getParameterText(0, KnobGlobals[i], text, sizeof text, x);
        if (StringTranslator* out = textOf(m_paramText[i].get()))
            out->setString(text);
        return;
    }
}

void PlexaDSP::updateParamNames()
{
    for (int i = 0; i < KnobCount; ++i) {
        char name[plexa::TextSize];
        // The knob names lie at negative indices: the first knob asks for -KnobCount, the last for
        // -1.
        m_engine->getName(i - KnobCount, name, sizeof name);
        if (StringTranslator* out = textOf(m_paramName[i].get()))
            out->setString(name);
    }
}

void PlexaDSP::updateParamValues()
{
    for (int i = 0; i < KnobCount; ++i) {
        NormalizedFloatTranslator* knob = knobOf(m_param[i].get());
        if (!knob)
            continue;
        const float x = m_engine->getParameter(0, KnobGlobals[i]);
        // The patch's value also becomes the knob's default, so a reset returns to what the patch
        // holds.
        knob->setDefaultValue(x);
        knob->setValue(x, 0, 0);
    }
}

// Writes a state only where it differs from the engine, so that idle does not set unchanged knobs
// on every call.
void PlexaDSP::followKnobs()
{
    for (int i = 0; i < KnobCount; ++i) {
        NormalizedFloatTranslator* knob = knobOf(m_param[i].get());
        const float x = m_engine->getParameter(0, KnobGlobals[i]);
        if (knob && knob->value() != x)
            knob->setValue(x, 0, 0);
    }
}

// Lists the samples that unmuted sample elements name but the content lacks, such as
// "UserSamples/003.2" for bank 3, entry 2. Two elements that lack the same sample list it twice.
QStringList PlexaDSP::missingContent()
{
    using E = QVPlexaElement;
    QStringList missing;
    for (int i = 0; i < m_engine->elementCount(); ++i) {
        const E& element = m_engine->element(i);
        if (element.kind() != E::Kind::Sample || element.raw(E::Mute) > 0.5f)
            continue;
        const bool user = element.raw(E::SampleContentKind) >= 0.5f;
        const int bank = plexa::scaled(element.raw(E::KindBank), 128.9f);
        const int entry = element.mainSampleEntry();
        // Numbers beyond the bank slots name nothing that could be looked up, so they are passed
        // over and not listed as missing.
        if (bank >= QVPlexaContent::BankSlots || entry >= QVPlexaContent::BankSlots)
            continue;
        // Each user sample has a bank slot of its own, numbered from both values: bank 3, entry 2
        // is slot 3 + 2 * BankSlots. The sample is then entry 0 of that slot, while an ordinary
        // sample is looked up by its entry number.
        const PlexaBank* b = m_content->bank(user ? QVPlexaContent::Kind::UserSamples : QVPlexaContent::Kind::Samples,
                                             user ? bank + QVPlexaContent::BankSlots * entry : bank);
        // An entry counts as present when it has either data of its own or the name of a file.
        const PlexaBank::Entry* e = b ? b->entry(user ? 0 : entry) : nullptr;
        if (!e || (e->size == 0 && e->file.empty()))
            missing << QStringLiteral("%1%2.%3")
                           .arg(user ? QStringLiteral("UserSamples/") : QStringLiteral("Samples/"))
                           .arg(bank, 3, 10, QLatin1Char('0'))
                           .arg(entry);
    }
    return missing;
}
