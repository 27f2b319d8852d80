/*
 * Sets up and steers the three concrete processors, each built on an embedded patch whose module
 * is driven through numbered parameters. States made in createStates report back through
 * stateChanged, which turns list positions and switches into parameter values and leaves the rest
 * to the base class. The chord processor and the phrase player share PatternProcessor: a category
 * fills the pattern list, a chosen pattern loads its file into the module, and patternLoaded then
 * sends the scale again. Pattern changes made by the module come the other way, through an atomic
 * index that idleWork writes to a state.
 */
#include "MidiProcessor/MidiProcessors.h"

#include "Support/PropertyValues.h"

#include "K7Engine/K7Patch.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"
#include "K7Midi/PatternModels.h"
#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QtDebug>

#include <climits>

// The embedded patches: the processing module with the tracker nested under
// it (Children='1'), so that every event the module emits passes the
// tracker.
const char VEXAArpeggiator::PatchXml[] =
    "<?xml version='1.0'?><K7Patch>\t<K7Part Type='Arpeggiator' Name='Arpeggiator' Children='1'> \t</K7Part>  "
    "<K7Part Type='MIDITracker' Name='MIDITracker'> </K7Part></K7Patch>";
// The processing module stands first in the patch, and loadPattern relies on that when it applies
// a file to part 0.
const char VEXAChordProcessor::PatchXml[] =
    "<?xml version='1.0'?><K7Patch>  <K7Part Type='ChordProcessor' Name='Chord Proc' Children='1'> "
    "<ChordLayout>Piano</ChordLayout>   </K7Part>  <K7Part Type='MIDITracker' Name='MIDITracker'>  </K7Part>"
    "</K7Patch>";
const char VEXAPhrasePlayer::PatchXml[] =
    "<?xml version='1.0'?><K7Patch>\t<K7Part Type='PolyPhraseSeq' Name='Phrase Player' Children='1'> "
    "\t<NoteRange>Transpose Phrase</NoteRange> \t<RESET_NONSAVEABLE_PARAMS>01</RESET_NONSAVEABLE_PARAMS> "
    "\t</K7Part>  <K7Part Type='MIDITracker' Name='MIDITracker'> </K7Part></K7Patch>";

namespace {

using controllers::entries;
using controllers::listIndex;
using controllers::setListIndex;

constexpr int kProcessorStateFlags = StateNode::Observe | StateNode::Listed;
const QStringList kSpeedEntries{"Half", "Normal", "Double"};
const QStringList kVoicingEntries{"Octaves Only", "2-Note", "3-Note", "Very Narrow",
                                  "Narrow",       "Medium", "Wide",   "Ultra Wide"};
// Scale roots run 0..11; the chord processor takes root / 11.
constexpr float kScaleRoots = 11.0f;
// The phrase player and the arpeggiator take the scale value / 24.
constexpr float kScaleValues = 24.0f;
// A phrase whose note range parameter reads below this ignores the scale
// correction switch.
constexpr float kScaleAllowedThreshold = 0.1f;

// Module parameters by number, as each module numbers them.
namespace chordParameter {
constexpr int Latch = 1, Speed = 2, Fixed = 3, ScaleCorrection = 4, ScaleType = 5, ScaleRoot = 6, Voicing = 9,
              Transpose = 10, Humanize = 15, ChordName = 41, PatternName = 50;
}
namespace phraseParameter {
constexpr int Latch = 1, Speed = 2, Fixed = 3, Humanize = 6, VelocityResponse = 8, Intensity = 9, Scale = 10,
              NoteRange = 14, PatternName = 76, TranspositionName = 77, FirstSlotName = 33;
}
namespace arpParameter {
constexpr int Rate = 1, Latch = 2, Retrigger = 3, Mode = 4, Octaves = 5, Sync = 6, Scale = 7;
}

/// The current entry's text of a string list; "" without one.
QString currentEntry(const Property* property)
{
    const int index = listIndex(property);
    const QStringList list = entries(property);
    return index >= 0 && index < list.size() ? list.at(index) : QString();
}

/// A text state's value, without creating the state when it is missing.
QString textAt(StateMap* map, const QString& path)
{
    const QByteArray utf8 = path.toUtf8();
    if (!map->hasProperty(utf8.constData()))
        return QString();
    return controllers::text(map->getProperty(utf8.constData()).get());
}

/// A name taken from a folder listing: one path element, never "." or "..".
bool isPlainName(const QString& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\\');
}

} // namespace

// -- PatternProcessor ----------------------------------------------------------------------

PatternProcessor::PatternProcessor(VEXAConductor* conductor, qel::INode* parent, const std::string& name,
                                   StateMap* map, const char* patchXml, const Traits& traits)
    : MIDIProcessor(conductor, parent, name, map, patchXml), m_traits(traits)
{
}

PatternProcessor::~PatternProcessor()
{
    // The module may outlive the processor for a while (its patch is freed
    // once no block can hold it): it must not call back.
    if (m_patternModel)
        m_patternModel->removeListener(&PatternProcessor::patternModelChanged, this);
}

QString PatternProcessor::instrumentAttribute(StateMap* map, const QString& name)
{
    if (!map)
        return QString();
    const QString editClip = textAt(map, "/Client/Arranger/EditClip");
    if (editClip.isEmpty())
        return QString();
    // A filled preview takes precedence over the clip's own instrument, though it too counts only
    // while there is an edit clip. Otherwise edit clip "3" leads to
    // "/Client/Arranger/Clips/3/InstrumentId", and an id "7" found there to
    // "/Client/Instruments/7/Attributes".
    const QString instrument = !textAt(map, "/Client/Instruments/Preview/InstrumentXml").isEmpty()
                                   ? QString("Preview")
                                   : textAt(map, QString("/Client/Arranger/Clips/%1/InstrumentId").arg(editClip));
    if (instrument.isEmpty())
        return QString();
    const QByteArray path = QString("/Client/Instruments/%1/Attributes").arg(instrument).toUtf8();
    if (!map->hasProperty(path.constData()))
        return QString();
    QMap<QString, QString> attributes;
    for (const QString& entry : entries(map->getProperty(path.constData()).get())) {
        // Split at the first equals sign: "DefaultPhrase=A=B" gives the name "DefaultPhrase" and
        // the value "A=B". An entry without one becomes a name with an empty value, and of two
        // equal names the later one wins.
        const int equals = entry.indexOf('=');
        if (equals < 0)
            attributes.insert(entry, QString());
        else
            attributes.insert(entry.left(equals), entry.mid(equals + 1));
    }
    return attributes.value(name);
}

void PatternProcessor::createPatternIndexState()
{
    int length = 0;
    const void* model = module()->getData(m_traits.patternModelData, length);
    // The model belongs to the module; only a listener is added here, which the destructor takes
    // away again. Without a model the state below is still created, but no reports reach it.
    if (model && length > 0) {
        m_patternModel = static_cast<AbstractMultiPatternModel*>(const_cast<void*>(model));
        m_patternModel->addListener(&PatternProcessor::patternModelChanged, this);
    }
    m_currentPatternIndex = addState("CurrentPatternIndex", IntegerTranslator::createInitialState(0, INT_MIN, INT_MAX),
                                     StateNode::Force);
}

void PatternProcessor::createPatternStates()
{
    const QString base = QString::fromLatin1(m_traits.baseFolder);
    // Both lists start at -1, nothing chosen, which is what applyInstrumentDefaults looks for
    // before it fills them in. Category is created first, and categoryChanged returns early as
    // long as Patterns does not exist.
    m_category = addState("Category", StringListTranslator::createInitialState(-1, 0, listFolder(base, true)), kProcessorStateFlags);
    m_patterns = addState("Patterns",
                          StringListTranslator::createInitialState(-1, 0, listFolder(base + m_currentCategory, false)),
                          kProcessorStateFlags);
}

void PatternProcessor::patternModelChanged(void* user, int32_t)
{
    auto* self = static_cast<PatternProcessor*>(user);
    // May come from the module while it processes: only the index is kept
    // here, and idleWork writes the state.
    self->m_reportedPattern.store(self->m_patternModel->currentPattern(), std::memory_order_release);
}

void PatternProcessor::idleWork()
{
    MIDIProcessor::idleWork();
    // Taking the report and leaving -1 in one step makes sure that a report arriving at the same
    // time is not lost. If several came since the last tick, only the newest is shown.
    const int32_t reported = m_reportedPattern.exchange(-1, std::memory_order_acq_rel);
    if (reported >= 0 && m_currentPatternIndex)
        if (auto* integer = qobject_cast<IntegerTranslator*>(m_currentPatternIndex->translator()))
            integer->setValue(reported);
}

QStringList PatternProcessor::listFolder(const QString& folder, bool categories) const
{
    const QDir dir(folder);
    if (categories)
        return dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    const QString extension = QString::fromLatin1(m_traits.extension);
    QStringList names;
    // Pattern files lose their extension for the list: "Soft.cps" is shown as "Soft", and
    // patternsChanged adds the extension again to form the path. Files with another ending are
    // passed over.
    for (const QString& file : dir.entryList(QDir::Files, QDir::Name))
        if (file.endsWith(extension))
            names << file.chopped(extension.size());
    return names;
}

void PatternProcessor::stateChanged(Property* property)
{
    if (property == m_category.get())
        categoryChanged();
    else if (property == m_patterns.get())
        patternsChanged();
    else
        MIDIProcessor::stateChanged(property);
}

void PatternProcessor::categoryChanged()
{
    if (!m_patterns)
        return;
    if (listIndex(m_category.get()) < 0) {
        applyInstrumentDefaults();
        return;
    }
    // Read before the list is replaced, so that a pattern of the same name can be chosen again in
    // the new category.
    const QString remembered = currentEntry(m_patterns.get());
    const QString base = QString::fromLatin1(m_traits.baseFolder);
    const QString category = currentEntry(m_category.get());
    // A list restored from a session may name anything: only a folder of the
    // listing is a category.
    if (!isPlainName(category) || !listFolder(base, true).contains(category)) {
        qWarning().noquote() << "No pattern category" << category << "in" << base;
        return;
    }
    m_currentCategory = category;
    const QStringList names = listFolder(base + m_currentCategory, false);
    // With "A", "B", "C" in the new folder, a remembered "B" gives index 1. A name that is not
    // there gives -1 from lastIndexOf, raised to 0 for the first pattern; an empty folder gives
    // -1, nothing chosen.
    const int found = names.isEmpty() ? -1 : std::max(0, int(names.lastIndexOf(remembered)));
    m_patterns->setState(StringListTranslator::createInitialState(found, 0, names), true);
}

void PatternProcessor::patternsChanged()
{
    if (listIndex(m_patterns.get()) < 0) {
        applyInstrumentDefaults();
        return;
    }
    const QString name = currentEntry(m_patterns.get());
    const QString folder = QString::fromLatin1(m_traits.baseFolder) + m_currentCategory;
    // The folder is listed afresh, because the names in the state may come from a saved session or
    // from files deleted since.
    if (m_currentCategory.isEmpty() || !isPlainName(name) || !listFolder(folder, false).contains(name)) {
        qWarning().noquote() << "No pattern" << name << "in" << folder;
        return;
    }
    loadPattern(folder + "/" + name + QString::fromLatin1(m_traits.extension));
}

void PatternProcessor::loadPattern(const QString& path)
{
    // The same path is not loaded twice in a row, so the module's present parameters survive a
    // repeated choice. Failed loads clear m_lastLoadedPath to get past this test.
    if (!patch() || path == m_lastLoadedPath)
        return;
    m_lastLoadedPath = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Nothing was loaded: choosing the pattern again tries again.
        m_lastLoadedPath.clear();
        qWarning().noquote() << "Could not open the pattern" << path;
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    const int reset = m_traits.resetOnLoadParameter;
    // Kept for the failure path below, because the reset happens before it is known whether the
    // file fits. Resetting first also lets a value in the file have the last word.
    const float before = moduleParameter(reset);
    if (const ParameterDescriptor* row = module()->getParameterDescriptor(reset))
        setModuleParameter(reset, row->defaultValue);
    if (!patch()->setPartState(0, bytes.constData(), bytes.size(), K7PartApply::Rename | K7PartApply::ApplyId)) {
        // Not a pattern of this module: the module keeps what it had, and the
        // file can be chosen again once it is mended.
        setModuleParameter(reset, before);
        m_lastLoadedPath.clear();
        qWarning().noquote() << "The pattern" << path << "is not one of this processor's";
    }
    syncAll();
    static_assert(chordParameter::Latch == phraseParameter::Latch, "both pattern modules number their latch alike");
    // Loading may have changed the module's latch, so it is applied again. The chord processor's
    // number serves the phrase player too, which the assertion above guarantees.
    applyLatch(chordParameter::Latch);
    patternLoaded();
}

void PatternProcessor::applyInstrumentDefaults()
{
    if (!m_category || !m_patterns)
        return;
    // Both questions are answered before anything is set. Choosing a category can run
    // categoryChanged, which already selects a pattern; asked afterwards, the list would look
    // chosen and the instrument's default pattern would be skipped.
    const bool noPattern = listIndex(m_patterns.get()) < 0;
    const bool noCategory = listIndex(m_category.get()) < 0;
    StateMap* map = stateMap();
    if (noCategory) {
        const int found = entries(m_category.get()).indexOf(instrumentAttribute(map, m_traits.categoryAttribute));
        // Without a matching category and without selectFirstWhenMissing the method ends before
        // the pattern step, since no category folder has been chosen to pick from.
        if (found >= 0)
            setListIndex(m_category.get(), found);
        else if (m_traits.selectFirstWhenMissing)
            setListIndex(m_category.get(), 0);
        else
            return;
    }
    if (noPattern) {
        QString pattern = instrumentAttribute(map, m_traits.patternAttribute);
        // The attribute may carry a file extension but the list does not, so the text is cut at
        // its last dot: "Soft.pps" becomes "Soft".
        const int dot = pattern.lastIndexOf('.');
        if (dot >= 0)
            pattern.truncate(dot);
        const int found = entries(m_patterns.get()).indexOf(pattern);
        if (found >= 0)
            setListIndex(m_patterns.get(), found);
        else if (m_traits.selectFirstWhenMissing)
            setListIndex(m_patterns.get(), 0);
    }
}

// -- VEXAChordProcessor ------------------------------------------------------------------------

namespace {

// The folders end in a slash because category names are appended directly. The last value is
// selectFirstWhenMissing: the chord processor leaves its lists unchosen when the instrument names
// nothing that is listed, while the phrase player below takes the first entry.
const PatternProcessor::Traits kChordTraits = {
    "/vfs:/Phrases/ChordProcessor/", ".cps", 49, chordParameter::Transpose, "DefaultChordProcessorSettingCategory",
    "DefaultChordProcessorSetting", false,
};
const PatternProcessor::Traits kPhraseTraits = {
    "/vfs:/Phrases/PhrasePlayer/", ".pps", 75, phraseParameter::VelocityResponse, "DefaultPhraseCategory",
    "DefaultPhrase", true,
};

} // namespace

VEXAChordProcessor::VEXAChordProcessor(VEXAConductor* conductor, qel::INode* parent, const std::string& name,
                                       StateMap* map)
    : PatternProcessor(conductor, parent, name, map, PatchXml, kChordTraits)
{
    // Called from this constructor and not from the base class, because a virtual call reaches the
    // overrides of this class only once its base parts are built. The other two processors do the
    // same.
    finishConstruction();
}

void VEXAChordProcessor::createStates()
{
    using namespace chordParameter;
    createPatternIndexState();
    m_voicing = addState("Voicing", StringListTranslator::createInitialState(1, 1, kVoicingEntries), kProcessorStateFlags);
    addParameter(Humanize, "Humanize", {});
    addParameter(Transpose, "Transpose", {});
    m_speed = addState("Speed", StringListTranslator::createInitialState(1, 1, kSpeedEntries), kProcessorStateFlags);
    addParameter(ScaleCorrection, "ScaleCorrection", {}, K7ParamWrapper::OnOff, 1.0f);
    setModuleParameter(Fixed, 0.34f);
    addDataState(ChordName, "CurrentChordName");
    addDataState(PatternName, "CurrentPatternName");
    createPatternStates();
}

void VEXAChordProcessor::stateChanged(Property* property)
{
    using namespace chordParameter;
    if (property == m_latch.get()) {
        applyLatch(Latch);
    } else if (property == m_scaleType.get()) {
        // A list without a choice reports a negative index, which counts as entry 0. The type goes
        // to the module as the plain index, unlike the root, and both are kept so that
        // patternLoaded can send them again.
        m_scaleTypeValue = float(std::max(0, listIndex(property)));
        setModuleParameter(ScaleType, m_scaleTypeValue);
    } else if (property == m_scaleRoot.get()) {
        // Scales the root to 0..1: index 0 gives 0.0, index 5 about 0.45 and index 11 gives 1.0.
        m_scaleRootValue = float(std::max(0, listIndex(property))) / kScaleRoots;
        setModuleParameter(ScaleRoot, m_scaleRootValue);
    } else if (property == m_speed.get()) {
        setModuleParameter(Speed, speedValue(listIndex(property), kSpeedEntries.size()));
    } else if (property == m_voicing.get()) {
        setModuleParameter(Voicing, voicingValue(listIndex(property), kVoicingEntries.size()));
    } else {
        PatternProcessor::stateChanged(property);
    }
}

void VEXAChordProcessor::patternLoaded()
{
    using namespace chordParameter;
    // The loaded file may have brought its own scale; the one chosen in the states takes over
    // again.
    setModuleParameter(ScaleRoot, m_scaleRootValue);
    setModuleParameter(ScaleType, m_scaleTypeValue);
    // Voicing shows the voicing the pattern brought.
    const ParameterDescriptor* row = module()->getParameterDescriptor(Voicing);
    if (row && row->type) {
        const int step = row->type->toStep(moduleParameter(Voicing));
        // The list runs against the module's steps: with eight entries, step 0 selects index 7,
        // "Ultra Wide", and step 7 selects index 0, "Octaves Only".
        setListIndex(m_voicing.get(), kVoicingEntries.size() - 1 - step);
    }
}

// -- VEXAPhrasePlayer ------------------------------------------------------------------------

VEXAPhrasePlayer::VEXAPhrasePlayer(VEXAConductor* conductor, qel::INode* parent, const std::string& name,
                                   StateMap* map)
    : PatternProcessor(conductor, parent, name, map, PatchXml, kPhraseTraits)
{
    finishConstruction();
}

void VEXAPhrasePlayer::createStates()
{
    using namespace phraseParameter;
    createPatternIndexState();
    m_speed = addState("Speed", StringListTranslator::createInitialState(1, 1, kSpeedEntries), kProcessorStateFlags);
    addParameter(Humanize, "Humanize", {});
    addParameter(Intensity, "Intensity", {});
    addParameter(VelocityResponse, "VelocityResponse", {});
    for (int index : {46, 48, 51, 53, 55})
        setModuleParameter(index, 0.5f);
    setModuleParameter(Fixed, 0.4f);
    static const char* const kSlotNames[] = {"Pattern 1", "Fill 1",    "Pattern 2", "Fill 2",
                                             "Pattern 3", "Pattern 4", "Fill 3",    "Pattern 5",
                                             "Fill 4",    "Pattern 6", "Fill 5",    "Pattern 7"};
    // The twelve names go to the data numbers 33 to 44. The length counts the closing zero byte,
    // so "Fill 1" is sent with 7 bytes.
    for (int slot = 0; slot < 12; ++slot)
        module()->setData(FirstSlotName + slot, kSlotNames[slot], int(std::strlen(kSlotNames[slot])) + 1);
    addDataState(TranspositionName, "CurrentTranspositionName");
    addDataState(PatternName, "CurrentPatternName");
    createPatternStates();
    m_scaleCorrectionState =
        addState("ScaleCorrection", TwoStateTranslator::createInitialState(true, true, "Off", "On"), kProcessorStateFlags);
}

// Sends the scale as value / 24, so 12 becomes 0.5. With honourAllowed set, a phrase that does not
// allow a scale gets 0 instead; the callers for a new type or root pass false and send the value
// in any case.
void VEXAPhrasePlayer::applyScale(bool honourAllowed)
{
    m_scaleValue = VEXAArpeggiator::scaleValue(m_scaleCorrection, m_scaleTypeIndex, m_scaleRootIndex);
    const bool send = !honourAllowed || m_scaleAllowed;
    setModuleParameter(phraseParameter::Scale, send ? float(m_scaleValue) / kScaleValues : 0.0f);
}

void VEXAPhrasePlayer::stateChanged(Property* property)
{
    using namespace phraseParameter;
    if (property == m_latch.get()) {
        applyLatch(Latch);
    } else if (property == m_scaleType.get()) {
        m_scaleTypeIndex = std::max(0, listIndex(property));
        applyScale(false);
    } else if (property == m_scaleRoot.get()) {
        m_scaleRootIndex = std::max(0, listIndex(property));
        applyScale(false);
    } else if (property == m_scaleCorrectionState.get()) {
        m_scaleCorrection = controllers::isOn(property);
        applyScale(true);
    } else if (property == m_speed.get()) {
        setModuleParameter(Speed, speedValue(listIndex(property), kSpeedEntries.size()));
    } else {
        PatternProcessor::stateChanged(property);
    }
}

void VEXAPhrasePlayer::patternLoaded()
{
    // The loaded file may have replaced the scale, so it is sent again. If NoteRange then reads
    // 0.05, the flag below becomes false and a later change of ScaleCorrection sends 0.
    applyScale(true);
    // Takes effect from the next scale change or load.
    m_scaleAllowed = moduleParameter(phraseParameter::NoteRange) >= kScaleAllowedThreshold;
}

// -- VEXAArpeggiator ------------------------------------------------------------------------

VEXAArpeggiator::VEXAArpeggiator(VEXAConductor* conductor, qel::INode* parent, const std::string& name,
                                 StateMap* map)
    : MIDIProcessor(conductor, parent, name, map, PatchXml)
{
    finishConstruction();
}

void VEXAArpeggiator::createStates()
{
    using namespace arpParameter;
    // Sync and Retrigger get a fixed value and no state of their own here, unlike the three
    // parameters that follow.
    setModuleParameter(Sync, 1.0f);
    setModuleParameter(Retrigger, 0.5f);
    addParameter(Rate, "Rate", {});
    addParameter(Mode, "Mode", {});
    addParameter(Octaves, "Octaves", {});
    m_scaleCorrectionState =
        addState("ScaleCorrection", TwoStateTranslator::createInitialState(true, true, "Off", "On"), kProcessorStateFlags);
}

void VEXAArpeggiator::applyScale()
{
    // The value combines the correction switch, the type and the root, so a change of any one of
    // them comes through here with the other two as last remembered. A value of 6 is sent as 0.25.
    m_scaleValue = scaleValue(m_scaleCorrection, m_scaleTypeIndex, m_scaleRootIndex);
    setModuleParameter(arpParameter::Scale, float(m_scaleValue) / kScaleValues);
}

void VEXAArpeggiator::stateChanged(Property* property)
{
    if (property == m_latch.get()) {
        // Uses the arpeggiator's own latch number, 2; the two pattern modules have their latch at
        // 1, so the numbers must not be mixed.
        applyLatch(arpParameter::Latch);
    } else if (property == m_scaleType.get()) {
        m_scaleTypeIndex = std::max(0, listIndex(property));
        applyScale();
    } else if (property == m_scaleRoot.get()) {
        m_scaleRootIndex = std::max(0, listIndex(property));
        applyScale();
    } else if (property == m_scaleCorrectionState.get()) {
        m_scaleCorrection = controllers::isOn(property);
        applyScale();
    } else {
        MIDIProcessor::stateChanged(property);
    }
}
