/*
 * Decides which stored set of MIDI processor settings is in force by following a chain of
 * properties: the edited clip leads to its instrument id, the instrument to its patch name. Each
 * handler drops the observer of the next link before adding the new one, and since an added
 * observer is told the present value at once, one clip change can run down the whole chain. The
 * patch and preview handlers turn the result into a key and decide whether the present settings go
 * along to it or the key's own are restored. Remembered folders and the last preview path feed
 * that decision.
 */
#include "MidiProcessor/InstrumentStateMapper.h"

#include "MidiProcessor/MidiProcessors.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"

#include <QFileInfo>

namespace {

using controllers::isOn;
using controllers::setOn;
using controllers::text;

constexpr const char* kProcessorPath = "/Client/MIDIProcessor/Processor";
constexpr int kPhraseEntry = 1;

/// The folder of a file path ("dir/file" -> "dir"), ".." applied.
QDir folderOf(const QString& path)
{
    // Works on the text alone, so the file need not exist: "/p/Bass/A.xml/.." becomes "/p/Bass".
    return QDir(QDir::cleanPath(path + "/.."));
}

bool sameFolder(const QDir& a, const QDir& b)
{
    // Cleaning both sides makes "/p/Bass/" equal "/p/Bass"; upper and lower case still count as
    // different.
    return QDir::cleanPath(a.path()) == QDir::cleanPath(b.path());
}

} // namespace

InstrumentStateMapper::InstrumentStateMapper(UndoManager* undoManager, qel::INode* parent, const std::string& name,
                                             StateMap* map)
    : StateMapper(parent, name, map, true), m_undoManager(undoManager)
{
    m_editClip = propertyAt("/Client/Arranger/EditClip");
    m_previewXml = propertyAt("/Client/Instruments/Preview/InstrumentXml");
    m_previewPatchName = propertyAt("/Client/Instruments/Preview/PatchName");
    m_on = propertyAt("/Client/MIDIProcessor/On");
    m_createdFromPreview = propertyAt("/Client/Instruments/InstrumentIsCreatedFromPreview");
    // Adding an observer runs its handler at once, and the handlers read the other properties, so
    // all of those are fetched first.
    m_editClip->addObserver(this, true);
    m_previewXml->addObserver(this, true);
}

InstrumentStateMapper::~InstrumentStateMapper()
{
    for (qel::refptr<Property>* observed : {&m_editClip, &m_clipInstrumentId, &m_patchName, &m_previewXml})
        stopObserving(*observed);
}

qel::refptr<Property> InstrumentStateMapper::propertyAt(const QString& path) const
{
    return stateMap()->getProperty(path.toUtf8().constData());
}

void InstrumentStateMapper::stopObserving(qel::refptr<Property>& property)
{
    // A slot is null until its link in the chain is first reached; emptying it here keeps
    // stateChanged from matching the old property.
    if (property)
        property->removeObserver(this);
    property = nullptr;
}

QString InstrumentStateMapper::instrumentKey() const
{
    return QString("%1-%2").arg(text(m_clipInstrumentId.get()), text(m_patchName.get()));
}

void InstrumentStateMapper::setCurrentKey(const QString& key, bool copy)
{
    // With copy the settings in force go along to the new key; without it the new key's own are
    // used.
    selectMapping(key.toStdString(), copy);
}

void InstrumentStateMapper::keepOn(bool on)
{
    // False does nothing, so a restored set that is on stays on.
    if (on)
        setOn(m_on.get(), true);
}

// -- Slots -------------------------------------------------------------------------------

void InstrumentStateMapper::updateCurrentKey()
{
    // Packing comes first, so that the observers told next find the present settings in the set.
    packStates();
    if (Property* blob = currentMapping())
        blob->notifyObservers();
}

void InstrumentStateMapper::clear()
{
    clearMapping();
    if (ChildListTranslator* list = childList())
        for (const QString& child : list->children())
            if (child != "IsCloning")
                removeState(child.toStdString());
}

// -- StateMapper -------------------------------------------------------------------------

void InstrumentStateMapper::applyStates(const std::string& name)
{
    if (!m_clipInstrumentId)
        return;
    const QString instrument = text(m_clipInstrumentId.get());
    // The base class applies its states first; the drum choice below would otherwise be open to
    // being overwritten by them.
    StateMapper::applyStates(name);
    if (instrument.isEmpty())
        return;
    if (PatternProcessor::instrumentAttribute(stateMap(), "Drum").compare("true", Qt::CaseInsensitive) != 0)
        return;
    // A new drum instrument starts with the phrase player.
    qel::refptr<Property> processor = propertyAt(kProcessorPath);
    if (auto* list = qobject_cast<StringListTranslator*>(processor->translator())) {
        list->setValue(0.0f, 0, 0);
        list->setCurrentIdx(kPhraseEntry);
    }
}

void InstrumentStateMapper::statesUnpacked(UnpackedStates& states)
{
    UnpackedStates patterns;
    UnpackedStates processor;
    for (auto it = states.begin(); it != states.end();) {
        const QString path = QString::fromStdString(it->first->path().str());
        // Splicing moves the node into another list, where the iterator would go on stepping, so
        // the successor is taken beforehand.
        auto next = std::next(it);
        if (path.contains("Category") || path.contains("Pattern"))
            patterns.splice(patterns.end(), states, it);
        else if (path.endsWith("/Processor")) {
            // The last one found wins.
            processor.clear();
            processor.splice(processor.end(), states, it);
        }
        it = next;
    }
    // The later splice ends up in front, so the processor goes last: Latch, X/Pattern, Processor
    // becomes Processor, X/Pattern, Latch.
    states.splice(states.begin(), patterns);
    states.splice(states.begin(), processor);
}

// -- Observers ---------------------------------------------------------------------------

void InstrumentStateMapper::stateChanged(Property* property)
{
    if (property == m_editClip.get())
        editClipChanged();
    else if (m_clipInstrumentId && property == m_clipInstrumentId.get())
        instrumentChanged();
    else if (m_patchName && property == m_patchName.get())
        patchChanged();
    else if (property == m_previewXml.get())
        previewChanged();
    else
        StateMapper::stateChanged(property);
}

void InstrumentStateMapper::editClipChanged()
{
    stopObserving(m_clipInstrumentId);
    const QString clip = text(m_editClip.get());
    // With no clip the current key is left as it is.
    if (clip.isEmpty())
        return;
    m_clipInstrumentId = propertyAt(QString("/Client/Arranger/Clips/%1/InstrumentId").arg(clip));
    const QString instrument = text(m_clipInstrumentId.get());
    if (!instrument.isEmpty())
        m_instrumentXml = propertyAt(QString("/Client/Instruments/%1/InstrumentXml").arg(instrument));
    // Runs instrumentChanged at once, which goes on to the patch name.
    m_clipInstrumentId->addObserver(this, true);
}

void InstrumentStateMapper::instrumentChanged()
{
    stopObserving(m_patchName);
    const QString instrument = text(m_clipInstrumentId.get());
    if (instrument.isEmpty()) {
        setCurrentKey(QString(), false);
        return;
    }
    m_instrumentXml = propertyAt(QString("/Client/Instruments/%1/InstrumentXml").arg(instrument));
    m_patchName = propertyAt(QString("/Client/Instruments/%1/PatchName").arg(instrument));
    m_patchName->addObserver(this, true);
}

void InstrumentStateMapper::patchChanged()
{
    // A session being restored brings its own sets and key.
    if (isRestoring())
        return;
    // The refresh after a close tells of the closed session's instruments
    // too: a set made for one of them would be listed ahead of the sets a
    // session reopened with it brings, and saved in another order.
    constexpr const char* kInstruments = "/Client/Instruments/children";
    if (stateMap()->hasProperty(kInstruments)
        && !ChildListTranslator::namesOf(propertyAt(kInstruments)->state()).contains(text(m_clipInstrumentId.get())))
        return;
    const QString key = instrumentKey();
    // Undo and redo only switch to the key's own set: nothing is copied over it, and the
    // remembered folders stay as they were.
    if (m_undoManager && m_undoManager->isActing()) {
        setCurrentKey(key, false);
        return;
    }
    const QString selectedPatch = text(propertyAt("/Client/GUI/Browser/SelectedPatch").get());
    // Read before the key changes, because restoring a set can change On.
    const bool on = isOn(m_on.get());
    const bool fromPreview = isOn(m_createdFromPreview.get());
    // A key met before is compared by its own folder, a new one by the folder used last.
    QDir folder = m_keyFolders.contains(key) ? m_keyFolders.value(key) : m_lastFolder;
    if (selectedPatch.isEmpty()) {
        const QString created = text(propertyAt("/Client/Instruments/CreateInstrumentWithPath").get());
        bool copy = false;
        // No patch is selected in the browser. Only an instrument created from a path can take
        // over the present settings, and only if it came from a preview; otherwise the key's own
        // set is restored.
        if (!created.isEmpty()) {
            folder = folderOf(created);
            copy = fromPreview;
        }
        setCurrentKey(key, copy);
    } else {
        const QDir patchFolder = folderOf(selectedPatch);
        // With On set and "/p/Bass" as the folder, loading "/p/Bass/Sub.xml" copies the settings.
        // Loading "/p/Lead/Saw.xml" restores that key's set instead, unless it came from a
        // preview, and On stays set either way.
        if (on && sameFolder(patchFolder, folder)) {
            setCurrentKey(key, true);
        } else {
            folder = patchFolder;
            setCurrentKey(key, fromPreview);
            keepOn(on);
        }
    }
    m_keyFolders.insert(key, folder);
    m_lastFolder = folder;
}

void InstrumentStateMapper::previewChanged()
{
    const QString preview = text(m_previewXml.get());
    if (preview == m_lastPreviewXml)
        return;
    const QDir newFolder = folderOf(preview);
    // The first preview is compared with the edited instrument's own file, later ones with the
    // preview before.
    const QString oldPath = !m_lastPreviewXml.isEmpty() ? m_lastPreviewXml : text(m_instrumentXml.get());
    const QDir oldFolder = folderOf(oldPath);
    const bool on = isOn(m_on.get());
    const bool same = sameFolder(oldFolder, newFolder);
    const bool fromPreview = isOn(m_createdFromPreview.get());
    const bool keepOnAfter = fromPreview || !preview.isEmpty();
    QString newKey;
    // A running preview has its own key. Once it ends, an instrument created from it stays on the
    // current key, and otherwise the edited instrument's key returns.
    if (!preview.isEmpty())
        newKey = QString("Preview-%1").arg(text(m_previewPatchName.get()));
    else if (fromPreview)
        newKey = QString::fromStdString(currentName());
    else
        newKey = instrumentKey();
    m_lastPreviewXml = preview;
    // Also the way out when a preview ends in a created instrument: the preview's key stays
    // current until patchChanged selects the instrument's, which can then copy the settings.
    if (newKey.toStdString() == currentName())
        return;
    // A preview from another folder starts from defaults, never from
    // settings stored under its key before.
    if (!preview.isEmpty() && !same && !fromPreview)
        removeMapping(newKey.toStdString());
    if (on && same) {
        setCurrentKey(newKey, true);
    } else {
        setCurrentKey(newKey, false);
        // When a preview ends without an instrument made from it, On is left as the instrument's
        // own set has it.
        if (keepOnAfter)
            keepOn(on);
    }
}
