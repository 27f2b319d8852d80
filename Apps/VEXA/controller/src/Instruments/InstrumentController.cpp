#include "Instruments/InstrumentController.h"

#include "Instruments/InstrumentControllerManager.h"
#include "Instruments/InstrumentFile.h"
#include "Support/PropertyValues.h"

#include "Undo/UndoManager.h"
#include "dsp/DSPAudioEventProcessor.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "vexaDSPAPI/vexaDSP.h"
#include "vexaDSPFactory/vexaDSPFactory.h"
#include "qelBase/Refusals.h"

#include <QFile>
#include <QFileInfo>
#include <QtDebug>
#include <QUrl>
#include <QXmlStreamReader>

#include <climits>

using controllers::entries;
using controllers::setText;
using controllers::text;

namespace {

State textState(const char* initial, bool notifyEqual = false)
{
    return StringTranslator::createInitialState(initial, notifyEqual);
}

} // namespace

InstrumentController::InstrumentController(InstrumentControllerManager* owner, UndoManager* undoManager,
                                           const std::string& id)
    : qel::refcounted(), StateNode(owner, id, owner ? owner->stateMap() : nullptr, true), m_owner(owner),
      m_undoManager(undoManager)
{
    createStates();
    // A node restored from a session makes its DSP object, loads its file and
    // hands content and patch on here; a new one only marks the three
    // sources seen.
    notifyStates(false);
    registerForUndo();
}

InstrumentController::~InstrumentController()
{
    // The DSP object may outlive this node in a mixer slot; the node part
    // detaches it below.
    m_processor = nullptr;
    m_dsp = nullptr;
}

void InstrumentController::createStates()
{
    const int source = Observe | Listed;
    // DSPType announces a repeated write too: after a type without creator
    // was forgotten, writing it again tries again.
    m_dspType = addState("DSPType", textState("", true), source);
    m_instrumentXml = addState("InstrumentXml", textState(""), source);
    m_writeInstrumentXml = addState("WriteInstrumentXml", textState(""), Observe);
    m_instrumentMuted = addState("InstrumentMuted", TwoStateTranslator::createInitialState(false, false, "Off", "On"), 0);
    m_instrumentIsSolo =
        addState("InstrumentIsSolo", TwoStateTranslator::createInitialState(false, false, "Off", "On"), 0);
    m_contentPath = addState("ContentPath", textState(""), source);
    m_patchName = addState("PatchName", textState("New Instrument"), source);
    m_icon = addState("Icon", textState("/vfs:/UI/AppSkin/Scheme/Images/AddInstrument.png"), Listed);
    m_displayName = addState("DisplayName", textState(""), Listed);
    m_defaultDisplayName = addState("DefaultDisplayName", textState(""), Listed);
    m_audioProcessor = addState("AudioProcessor", IntegerTranslator::createInitialState(0, INT_MIN, INT_MAX), 0);
    m_color = addState("Color", textState("gray"), Listed);
    m_vfsb = addState("Vfsb", textState(""), 0);
    m_attributes = addState("Attributes", StringListTranslator::createInitialState(0, 0, QStringList()), Listed);
    m_instrumentType = addState("InstrumentType", textState("Instrument"), Listed);
}

void InstrumentController::registerForUndo()
{
    if (!m_undoManager)
        return;
    for (Property* property : {m_dspType.get(), m_contentPath.get(), m_patchName.get(), m_displayName.get(),
                               m_defaultDisplayName.get(), m_icon.get(), m_instrumentXml.get(), m_color.get(),
                               m_attributes.get()})
        if (property)
            m_undoManager->registerProperty(property);
}

// -- Accessors ---------------------------------------------------------------------

AudioEventProcessor* InstrumentController::dsp() const
{
    return m_processor.get();
}

vexaDSP* InstrumentController::dspObject() const
{
    return m_dsp.get();
}

InstrumentControllerManager* InstrumentController::owner() const
{
    return m_owner.get();
}

QString InstrumentController::displayName() const
{
    return text(m_displayName.get());
}

QString InstrumentController::patchName() const
{
    return text(m_patchName.get());
}

bool InstrumentController::playsDrumKit() const
{
    for (const QString& entry : entries(m_attributes.get()))
        if (entry.section(QLatin1Char('='), 0, 0) == QLatin1String("Drum")
            && entry.section(QLatin1Char('='), 1).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
    return isDrumFamilyFile(text(m_instrumentXml.get()));
}

QString InstrumentController::instrumentType() const
{
    return text(m_instrumentType.get());
}

QString InstrumentController::dspType() const
{
    return text(m_dspType.get());
}

void InstrumentController::setDSPType(const QString& type)
{
    setText(m_dspType.get(), type);
}

void InstrumentController::setPatchName(const QString& patch)
{
    setText(m_patchName.get(), patch);
}

void InstrumentController::setContentPath(const QString& location)
{
    setText(m_contentPath.get(), location);
}

void InstrumentController::setInstrumentXml(const QString& path)
{
    setText(m_instrumentXml.get(), path);
}

bool InstrumentController::loadInstrumentXml(const QString& path)
{
    setInstrumentXml(path);
    return !text(m_instrumentXml.get()).isEmpty();
}

bool InstrumentController::isRenamed() const
{
    return text(m_displayName.get()) != text(m_defaultDisplayName.get());
}

void InstrumentController::takeDefaultName(const QString& name)
{
    const bool renamed = isRenamed();
    setText(m_defaultDisplayName.get(), name);
    if (!renamed)
        setText(m_displayName.get(), name);
}

QString InstrumentController::distinctName(const QString& wanted, const QStringList& taken)
{
    if (wanted.isEmpty() || !taken.contains(wanted))
        return wanted;
    // Counted from 2: the first of its name is the one without a number.
    for (int n = 2;; ++n) {
        // One arg() for both: a name holding "%1" is no place for the number.
        const QString numbered = QStringLiteral("%1 %2").arg(wanted, QString::number(n));
        if (!taken.contains(numbered))
            return numbered;
    }
}

bool InstrumentController::isRestoring() const
{
    return (m_undoManager && m_undoManager->isActing()) || StateNode::isRestoring();
}

// -- The DSP object ----------------------------------------------------------------

bool InstrumentController::syncDSP(const QString& type)
{
    if (type == m_currentDSPType)
        return true;
    m_currentDSPType = type;
    m_processor = nullptr;
    if (m_dsp) {
        removeChildNode(m_dsp.get());
        m_dsp = nullptr;
    }
    if (type.isEmpty())
        return true;
    InstrumentControllerManager* owner = m_owner.get();
    vexaDSPFactory* factory = owner ? owner->dspFactory() : nullptr;
    VEXAConductor* conductor = owner ? owner->conductor() : nullptr;
    // The factory logs a type without creator; the type is forgotten, so
    // the same type written again tries again.
    vexaDSP* made = factory ? factory->createDSP(this, QStringLiteral("DSP"), stateMap(), type,
                                                 conductor ? conductor->getStreamInfo() : nullptr)
                            : nullptr;
    if (!made) {
        m_currentDSPType.clear();
        return true;
    }
    m_dsp = made;
    // It follows DSPType, not the list: a restore leaves it in place.
    made->setFixed(true);
    m_processor = new DSPAudioEventProcessor(made, conductor);
    // The first prepare sizes the DSP's buffers: here, while nothing else
    // holds the processor, rather than on the audio thread when a slot takes
    // it in. Before the device's first block there is no stream to prepare
    // for (that block's format change prepares every slot).
    if (conductor && conductor->publishedStream().fromDevice)
        m_processor->prepare(conductor->getStreamInfo());
    registerDSPStatesForUndo();
    announceProcessor();
    return true;
}

void InstrumentController::registerDSPStatesForUndo()
{
    ChildListTranslator* list = m_dsp ? m_dsp->childList() : nullptr;
    StateMap* map = stateMap();
    if (!list || !m_undoManager || !map)
        return;
    const std::string prefix = m_dsp->path() + "/";
    for (int i = 0; i < list->numChildren(); ++i) {
        // Entries with a type text are child nodes, not states: a property
        // at a node's path would make the state writer take the node for an
        // empty state and drop its subtree from saved files.
        const char* type = list->childTypeAt(i);
        const char* name = list->childAt(i);
        if (!name || (type && *type))
            continue;
        qel::refptr<Property> state = map->property(prefix + name);
        m_undoManager->registerProperty(state.get());
    }
}

void InstrumentController::announceProcessor()
{
    // Any value that differs from the last one reaches the observers, which
    // take the processor itself through dsp().
    m_processorSerial = m_processorSerial == INT_MAX ? 1 : m_processorSerial + 1;
    if (auto* value = qobject_cast<IntegerTranslator*>(m_audioProcessor->translator()))
        value->setValue(m_processorSerial);
}

bool InstrumentController::applyContentPath(const QString& location)
{
    if (!m_dsp)
        return false;
    m_dsp->setContent(location);
    Handed& handed = handedToCurrentDSP();
    handed.hasContent = true;
    handed.content = location;
    return true;
}

bool InstrumentController::applyPatch(const QString& patch)
{
    if (!m_dsp)
        return false;
    m_dsp->setPatch(patch);
    Handed& handed = handedToCurrentDSP();
    handed.hasPatch = true;
    handed.patch = patch;
    return true;
}

// -- Reactions ---------------------------------------------------------------------

void InstrumentController::stateChanged(Property* property)
{
    if (property == m_instrumentXml.get()) {
        loadFile(text(property));
    } else if (property == m_writeInstrumentXml.get()) {
        const QString target = text(property);
        if (target.isEmpty())
            return;
        saveInstrumentXml(target);
        setText(property, QString());
    } else if (property == m_dspType.get() || property == m_patchName.get() || property == m_contentPath.get()) {
        reactToSource(property);
    }
}

void InstrumentController::reactToSource(Property* property)
{
    const QString value = text(property);
    if (m_loading) {
        // An instrument file is being applied: DSPType, ContentPath and
        // PatchName arrive in that order and each acts at once.
        if (property == m_dspType.get())
            syncDSP(value);
        else if (property == m_patchName.get())
            applyPatch(value);
        else
            applyContentPath(value);
        return;
    }
    if (property == m_dspType.get()) {
        m_dspTypeSeen = true;
        syncDSP(value);
    } else if (property == m_patchName.get()) {
        m_patchSeen = true;
    } else {
        m_contentPathSeen = true;
    }
    if (m_dspTypeSeen && m_contentPathSeen && m_patchSeen)
        handOnContentAndPatch();
}

void InstrumentController::handOnContentAndPatch()
{
    const QString location = text(m_contentPath.get());
    const QString patch = text(m_patchName.get());
    // A replay of unchanged values (a node announcing its states, a session
    // load refreshing the map) would make the DSP load its content again.
    if (m_handed.serial == m_processorSerial && m_handed.hasContent && m_handed.content == location
        && m_handed.hasPatch && m_handed.patch == patch)
        return;
    applyContentPath(location);
    applyPatch(patch);
}

InstrumentController::Handed& InstrumentController::handedToCurrentDSP()
{
    if (m_handed.serial != m_processorSerial) {
        m_handed = Handed();
        m_handed.serial = m_processorSerial;
    }
    return m_handed;
}

void InstrumentController::loadFile(const QString& value)
{
    if (value == m_currentFile)
        return;
    // A file URL (as file dialogs give them) names the local file.
    m_currentFile = value.startsWith(QLatin1String("file:///")) ? QUrl(value).toLocalFile() : value;
    // Undo and redo put back every state a load changed, each by itself:
    // reading the file again (or emptying the patch) would undo their work.
    if (m_undoManager && m_undoManager->isActing())
        return;
    if (value.isEmpty()) {
        setText(m_patchName.get(), QString());
        return;
    }
    // A session names the file: it is opened without waiting on what the
    // name leads to and read with a bound.
    QByteArray bytes;
    QString refusal;
    if (!readInstrumentFile(m_currentFile, &bytes, &refusal)) {
        // A file that is not there too: the song opens without what it holds.
        qel::refuse(QStringLiteral("Instrument \"%1\": the instrument file %2 is not read: %3")
                        .arg(displayName(), m_currentFile, refusal));
        return;
    }
    QXmlStreamReader reader(bytes);
    fromXml(reader, m_currentFile);
}
