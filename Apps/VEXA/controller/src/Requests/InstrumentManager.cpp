/*
 * Turns requests written into state-map properties into changes of the song's instruments:
 * creating one from a channel file, replacing the edited one's patch, previewing a file, choosing
 * one and reordering the list. stateChanged dispatches each watched property to its handler. The
 * handlers that take a file read it before they open an undo step, then let applyChannelXml fill a
 * mixer channel from the bytes. Creation and replacement also end a running preview, and they must
 * take its settings and effects before loadUnloadPreview clears them. The mixer, instruments and
 * effects pointers may each be null, and the steps that need them are then left out.
 */
#include "Requests/InstrumentManager.h"

#include "Effects/EffectsController.h"
#include "Instruments/InstrumentController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Instruments/InstrumentFile.h"
#include "Mixer/MixerController.h"
#include "Support/PropertyValues.h"
#include "Support/UndoMacroScope.h"
#include "Undo/UndoGestureStep.h"
#include "Undo/UndoManager.h"

#include "ProgramConstants.h"

#include "StateMap/Property.h"
#include "StateMap/StateCloner.h"
#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateMap.h"
#include "qelBase/Refusals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QXmlStreamReader>

#include <memory>

using controllers::isOn;
using controllers::setOn;
using controllers::setText;
using controllers::text;

namespace {

// One id serves for the preview's clip, its instrument and its mixer channel, so it is passed to
// clip states, instrument paths and effect calls alike.
const QString kPreviewId = QStringLiteral("Preview");
const QString kLibraryFolder = QStringLiteral("Patches/");

/// The formed title, translated with itself as the source text.
QString requestTitle(const QString& formed)
{
    return QCoreApplication::translate("InstrumentManager", formed.toUtf8().constData());
}

/// The part of `path` after its first "Patches/"; null outside the library.
QString libraryPart(const QString& path)
{
    // The text before the folder is dropped with it: "/data/Patches/Bass/Deep.xml" gives
    // "Bass/Deep.xml". A null result, not an empty one, tells the callers that the path lies
    // outside the library.
    const int at = path.indexOf(kLibraryFolder);
    return at < 0 ? QString() : path.mid(at + kLibraryFolder.size());
}

QString channelStatePath(const QString& channel, const QString& state)
{
    return QStringLiteral("/Client/Mixer/%1/%2").arg(channel, state);
}

QString instrumentStatePath(const QString& id, const char* state)
{
    return QStringLiteral("/Client/Instruments/%1/%2").arg(id, QLatin1String(state));
}

} // namespace

// Holds the flag m_createdFromPreview on while an instrument is made or replaced during a loaded
// preview, and gives it back its former value at the end. Whether a preview is loaded is asked
// once, at construction, because the work inside the scope unloads it. Declare it after the undo
// step, so that it ends first and the flag is restored within that step.
class InstrumentManager::FromPreviewScope
{
public:
    explicit FromPreviewScope(InstrumentManager& manager)
        : m_flag(manager.previewLoaded() ? manager.m_createdFromPreview.get() : nullptr), m_was(isOn(m_flag))
    {
        if (m_flag && !m_was)
            setOn(m_flag, true);
    }
    ~FromPreviewScope()
    {
        // Writes only when the flag differs from its former value, so a scope inside another
        // leaves the flag on for the outer one.
        if (m_flag && isOn(m_flag) != m_was)
            setOn(m_flag, m_was);
    }
    FromPreviewScope(const FromPreviewScope&) = delete;
    FromPreviewScope& operator=(const FromPreviewScope&) = delete;

private:
    Property* const m_flag;
    const bool m_was;
};

InstrumentManager::InstrumentManager(StateMap* map, UndoManager* undoManager,
                                     InstrumentControllerManager* instruments, MixerController* mixer,
                                     EffectsController* effects)
    : Controller(map, undoManager), m_instruments(instruments), m_mixer(mixer), m_effects(effects)
{
    // The five watched properties are requests answered in stateChanged, and the destructor must
    // stop observing each of them. The ones only looked up are read or written by the handlers
    // without a reaction to their changes.
    m_createInstrument = watch("/Client/Instruments/CreateInstrument");
    m_createInstrumentWithPath = watch("/Client/Instruments/CreateInstrumentWithPath");
    m_chooseInstrument = watch("/Client/Instruments/ChooseInstrument");
    m_selectedPatch = watch("/Client/GUI/Browser/SelectedPatch");
    m_loadUnloadPreview = watch("/Client/Instruments/LoadUnloadInstrumentPreview");
    m_channels = lookUp("/Client/Mixer/Channels");
    // The channel list is also the instrument list's order, which onReorderInstruments rewrites as
    // an undoable change.
    registerForUndo(m_channels.get());
    m_editClip = lookUp("/Client/Arranger/EditClip");
    m_editClipProxy = lookUp("/Client/Arranger/EditClipProxy");
    m_selectedClip = lookUp("/Client/Arranger/SelectedClip");
    m_previewClipInstrument = lookUp("/Client/Arranger/Clips/Preview/InstrumentId");
    m_previewInstrumentXml = lookUp("/Client/Instruments/Preview/InstrumentXml");
    m_createdFromPreview = lookUp("/Client/Instruments/InstrumentIsCreatedFromPreview");
}

InstrumentManager::~InstrumentManager()
{
    for (Property* request : {m_createInstrument.get(), m_createInstrumentWithPath.get(), m_chooseInstrument.get(),
                              m_selectedPatch.get(), m_loadUnloadPreview.get()})
        if (request)
            request->removeObserver(this);
}

void InstrumentManager::stateChanged(Property* property)
{
    if (property == m_createInstrument.get()) {
        if (!isOn(property))
            return;
        // Switched off before the work, so the request is already cleared while the handler
        // changes other states; the notification of this write ends at the check above.
        setOn(property, false);
        createInstrumentFromRequest(QString::fromUtf8(ProgramConstants::kDefaultInstrumentPatch));
    } else if (property == m_createInstrumentWithPath.get() || property == m_selectedPatch.get()) {
        // "" (the reset below among them) asks for nothing.
        const QString path = text(property);
        if (path.isEmpty())
            return;
        if (property == m_selectedPatch.get())
            replacePatch(path);
        else
            createInstrumentFromRequest(path);
        // Cleared after the handler, also when it refused the file, so the same path can be
        // requested again as a change.
        setText(property, QString());
    } else if (property == m_chooseInstrument.get()) {
        const QString id = text(property);
        if (id.isEmpty())
            return;
        chooseInstrument(id);
        setText(property, QString());
    } else if (property == m_loadUnloadPreview.get()) {
        // Not cleared and not checked for "", unlike the other requests: here the empty text is
        // itself a request, to unload the preview.
        loadUnloadPreview(text(property));
    }
}

QString InstrumentManager::patchNameFromPath(const QString& path)
{
    // The name ends at the first dot, not the last: "Patches/Bass/Deep.v2.xml" gives "Deep".
    const QString part = libraryPart(path);
    const QString file = (part.isNull() ? path : part).section('/', -1);
    return file.section('.', 0, 0);
}

QString InstrumentManager::familyFromPath(const QString& path)
{
    // The family is the first folder inside the library, "Bass" for "Patches/Bass/Deep.xml"; a
    // path outside the library has none and gives a null string.
    const QString part = libraryPart(path);
    return part.isNull() ? QString() : part.section('/', 0, 0);
}

QString InstrumentManager::textAt(const QString& path) const
{
    return text(lookUp(path.toStdString()).get());
}

void InstrumentManager::setTextAt(const QString& path, const QString& value)
{
    setText(lookUp(path.toStdString()).get(), value);
}

bool InstrumentManager::previewLoaded() const
{
    return !text(m_previewInstrumentXml.get()).isEmpty();
}

// Answers the new instrument's id, or "" when there is no mixer, the file is refused or no
// instrument came of it. With `reuseId` the new instrument takes over that one's settings and
// effects, provided both come from the same file.
QString InstrumentManager::createInstrument(const QString& path, const QString& reuseId, bool showInPreview)
{
    QByteArray bytes;
    if (!m_mixer || !readCreatedFile(path, &bytes))
        return {};
    return createInstrumentFrom(bytes, path, reuseId, showInPreview);
}

bool InstrumentManager::readCreatedFile(const QString& path, QByteArray* bytes)
{
    // Read and judged before anything changes: a channel made and taken out
    // again inside the step would still leave the step, and the session
    // marked modified by it.
    QString refusal;
    if (!readInstrumentFile(path, bytes, &refusal) || !namesInstrument(*bytes, &refusal)) {
        qel::refuse(QStringLiteral("Couldn't load instrument file %1: %2").arg(path, refusal));
        return false;
    }
    return true;
}

bool InstrumentManager::namesInstrument(const QByteArray& bytes, QString* refusal)
{
    // As applyChannelXml reads: an "instrument" element before the end or
    // the first error.
    QXmlStreamReader reader(bytes);
    // Stops at the first instrument, so an XML error behind it does not refuse the file; what
    // stands before the error is still applied.
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("instrument"))
            return true;
    }
    *refusal = QStringLiteral("it holds no instrument");
    return false;
}

// Expects bytes that readCreatedFile has accepted. The channel comes first because applyChannelXml
// fills the slots of an existing one; the new instrument's id is then read back from the first
// slot.
QString InstrumentManager::createInstrumentFrom(const QByteArray& bytes, const QString& path, const QString& reuseId,
                                                bool showInPreview)
{
    UndoMacroScope step(undoManager(), requestTitle(QStringLiteral("Create %1").arg(patchNameFromPath(path))));
    const QString channel = m_mixer->addChannel();
    if (channel.isEmpty())
        return {};
    applyChannelXml(bytes, path, channel);
    const QString id = textAt(channelStatePath(channel, QStringLiteral("Instrument1")));
    // Can happen even though the file names an instrument: applyChannelXml skips the elements when
    // there is no instrument manager or the channel reports no slots.
    if (id.isEmpty()) {
        // Inside the same step, so no channel without an instrument stays.
        m_mixer->removeChannel(channel);
        qel::refuse(QStringLiteral("Couldn't load instrument file %1: it holds no instrument").arg(path));
        return {};
    }
    nameApart(id);
    // The file comparison keeps settings from crossing between patches: previewing A and then
    // creating B leaves B with what its own file says.
    if (m_instruments && !reuseId.isEmpty() && m_instruments->instrumentController(reuseId)
        && textAt(instrumentStatePath(reuseId, "InstrumentXml")) == path) {
        // CopyAtOnce puts the captured settings over those just read from the file, so this must
        // come after applyChannelXml.
        StateCloner settings(stateMap(), instrumentStatePath(reuseId, "DSP"), instrumentStatePath(id, "DSP"),
                             StateCloner::CaptureAll | StateCloner::CopyAtOnce);
        if (m_effects)
            m_effects->copyInstrumentEffects(reuseId, id);
    }
    if (showInPreview)
        showInPreviewClip(id);
    return id;
}

void InstrumentManager::createInstrumentFromRequest(const QString& path)
{
    QByteArray bytes;
    if (!m_mixer || !readCreatedFile(path, &bytes))
        return;
    // This outer step spans the creation, the end of the preview and the change of the shown clip.
    UndoMacroScope step(undoManager(), requestTitle(QStringLiteral("Create %1").arg(patchNameFromPath(path))));
    FromPreviewScope fromPreview(*this);
    // Made from the previewed file, the new instrument takes the preview's
    // settings and effects.
    const QString id = createInstrumentFrom(bytes, path, previewLoaded() ? kPreviewId : QString(), false);
    if (id.isEmpty())
        return;
    // Only now, since createInstrumentFrom still needed the preview's settings and effects.
    // Showing the new instrument comes last, because unloading writes the remembered clips back
    // and would undo it; hence the false passed above.
    loadUnloadPreview(QString());
    showInPreviewClip(id);
}

// Keeps the edited instrument and its channel and loads another file into them, so clips that name
// the instrument's id stay valid. The order matters: old effects go, the preview's are captured or
// copied, the preview is unloaded, the file is read, and the captured settings are written last.
void InstrumentManager::replacePatch(const QString& path)
{
    const QString editClip = text(m_editClip.get());
    const QString instrument =
        editClip.isEmpty() ? QString() : textAt(QStringLiteral("/Client/Arranger/Clips/%1/InstrumentId").arg(editClip));
    const QString channel = m_mixer && !instrument.isEmpty() ? m_mixer->channelIdForInstrument(instrument) : QString();
    // Without an edited clip whose instrument sits in a channel there is
    // nothing to replace.
    if (channel.isEmpty())
        return;
    // Read before anything changes: a file that cannot be read leaves the
    // channel, its effects and the preview as they are, and no step.
    QByteArray bytes;
    QString refusal;
    if (!readInstrumentFile(path, &bytes, &refusal)) {
        qel::refuse(QStringLiteral("Couldn't load instrument file %1: %2").arg(path, refusal));
        return;
    }
    const QString oldFile = textAt(instrumentStatePath(instrument, "InstrumentXml"));
    const QString oldName = oldFile.isEmpty() ? QStringLiteral("empty patch") : patchNameFromPath(oldFile);
    UndoMacroScope step(undoManager(),
                        requestTitle(QStringLiteral("Replace %1 with %2").arg(oldName, patchNameFromPath(path))));
    FromPreviewScope fromPreview(*this);
    // Before the preview's effects are copied into the channel, as it would otherwise remove those
    // too.
    if (m_effects)
        m_effects->removeAllEffects(channel, true);
    std::unique_ptr<StateCloner> previewSettings;
    if (previewLoaded()) {
        // Captured now, copied once the instrument has read the file.
        previewSettings = std::make_unique<StateCloner>(stateMap(), instrumentStatePath(kPreviewId, "DSP"),
                                                        instrumentStatePath(instrument, "DSP"),
                                                        StateCloner::CaptureAll | StateCloner::CopyOnDestroy);
        if (m_effects)
            m_effects->copyEffects(kPreviewId, channel);
    }
    loadUnloadPreview(QString());
    applyChannelXml(bytes, path, channel);
    nameApart(instrument);
    // Destroying the cloner performs the copy. Earlier, reading the file would overwrite the
    // settings.
    previewSettings.reset();
}

// Gives an instrument a default name that no other listed instrument bears. A name the user chose
// is left alone, and the instrument's own name is kept out of the comparison, or it would clash
// with itself.
void InstrumentManager::nameApart(const QString& instrumentId)
{
    const qel::refptr<InstrumentController> instrument =
        m_instruments ? m_instruments->instrumentController(instrumentId) : nullptr;
    if (!instrument || !m_mixer || instrument->isRenamed())
        return;
    const QString name = instrument->displayName();
    const QString apart = InstrumentController::distinctName(name, m_mixer->instrumentNames(instrumentId));
    if (apart != name)
        instrument->takeDefaultName(apart);
}

// Loads `path` as the preview, or unloads the present one when it is "". Does nothing while the
// undo manager is acting or when no clip is edited.
void InstrumentManager::loadUnloadPreview(const QString& path)
{
    if (undoManager() && undoManager()->isActing())
        return;
    const QString editClip = text(m_editClip.get());
    if (editClip.isEmpty())
        return;
    const bool loading = !path.isEmpty();
    const QString previewed = text(m_previewInstrumentXml.get());
    const QString selected = text(m_selectedClip.get());
    const QString edited = textAt(QStringLiteral("/Client/Arranger/Clips/%1/InstrumentId").arg(editClip));
    const QString editedFile = edited.isEmpty() ? QString() : textAt(instrumentStatePath(edited, "InstrumentXml"));
    // Empty means there is nothing to do: the path is already previewed, it is the edited
    // instrument's own file, or an unload finds no preview. For an unload it is the file being
    // left, needed for the title and the family check.
    const QString file = loading ? (path == previewed || path == editedFile ? QString() : path) : previewed;
    // Audio instruments have no preview.
    if (file.isEmpty() || familyFromPath(file) == QLatin1String("Audio"))
        return;
    if (loading) {
        m_rememberedEditClip = editClip;
        m_rememberedSelectedClip = selected;
    }
    const QString proxy = loading ? kPreviewId : m_rememberedEditClip;
    const QString selection = loading ? kPreviewId : m_rememberedSelectedClip;
    UndoMacroScope step(undoManager(),
                        requestTitle(QStringLiteral("%1 Preview %2")
                                  .arg(loading ? QStringLiteral("Load") : QStringLiteral("Unload"),
                                       patchNameFromPath(file))));
    auto showClips = [&] {
        if (editClip != proxy)
            setText(m_editClipProxy.get(), proxy);
        if (selected != selection)
            setText(m_selectedClip.get(), selection);
    };
    if (loading) {
        showClips();
        // The file heard until now: the previous preview, else the edited instrument's. A file
        // from another folder starts with reset sends. Within the same folder the first preview
        // takes the edited instrument's effects, and later ones keep what the preview channel
        // already has.
        const QString compared = previewed.isEmpty() ? editedFile : previewed;
        if (m_effects) {
            if (QFileInfo(path).path() != QFileInfo(compared).path())
                m_effects->resetAuxSends(kPreviewId);
            else if (previewed.isEmpty())
                m_effects->copyInstrumentEffects(edited, kPreviewId);
        }
    } else if (m_effects) {
        m_effects->removeAllEffects(kPreviewId, true);
    }
    setText(m_previewInstrumentXml.get(), path);
    // Loading shows the preview clip before the file is set; unloading clears the file first and
    // then gives the clips back.
    if (!loading)
        showClips();
}

void InstrumentManager::showInPreviewClip(const QString& instrumentId)
{
    // The clip gets its instrument before it is shown, so it does not appear with the previous
    // one.
    setText(m_previewClipInstrument.get(), instrumentId);
    setText(m_editClipProxy.get(), kPreviewId);
    setText(m_selectedClip.get(), kPreviewId);
}

void InstrumentManager::chooseInstrument(const QString& instrumentId)
{
    if (!m_mixer || m_mixer->channelIdForInstrument(instrumentId).isEmpty())
        return;
    // A lambda because it is asked twice: unloading the preview below can change which clip is
    // edited, so the first answer may no longer hold.
    const auto editedInstrument = [this] {
        const QString editClip = text(m_editClip.get());
        return editClip.isEmpty() ? QString()
                                  : textAt(QStringLiteral("/Client/Arranger/Clips/%1/InstrumentId").arg(editClip));
    };
    if (editedInstrument() == instrumentId && !previewLoaded())
        return;
    const QString name = textAt(instrumentStatePath(instrumentId, "DisplayName"));
    // Choosing changes what is shown and where sounds go, not the song: no
    // step is left, and the song is no more edited than it was.
    const UndoGestureStep choice(undoManager(), requestTitle(QStringLiteral("Choose %1").arg(name)),
                                 UndoGestureStep::Kind::Choice);
    // Ending a preview gives the edited clip back; it may be this one's.
    loadUnloadPreview(QString());
    if (editedInstrument() != instrumentId)
        showInPreviewClip(instrumentId);
}

// Fills an existing channel without opening an undo step or making the names distinct; both are
// left to the caller. Unlike creation, it accepts a file that holds no instrument.
bool InstrumentManager::loadChannelXml(const QString& path, const QString& channel, QString* refusal)
{
    QByteArray bytes;
    if (!readInstrumentFile(path, &bytes, refusal))
        return false;
    applyChannelXml(bytes, path, channel);
    return true;
}

void InstrumentManager::applyChannelXml(const QByteArray& bytes, const QString& path, const QString& channel)
{
    // A channel file names more elements or states than the channel may
    // hold: only its own slots and its own sends are filled.
    const int slotCount = controllers::integer(lookUp(channelStatePath(channel, "NumDSPs").toStdString()).get());
    QSet<QString> sends;
    // With two auxiliary channels the accepted names are AUX1-1, AUX1-2, AUX2-1 and AUX2-2.
    // Without a mixer the set is empty and named states are skipped.
    for (int k = 1; m_mixer && k <= int(m_mixer->auxChannels().size()); ++k)
        sends << QStringLiteral("AUX%1-1").arg(k) << QStringLiteral("AUX%1-2").arg(k);
    const QString prefix = QStringLiteral("/Client/Mixer/%1/").arg(channel);

    QXmlStreamReader reader(bytes);
    int n = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement())
            continue;
        if (reader.name() == QLatin1String("instrument")) {
            // Counts skipped elements too, so the nth element belongs to slot n: with 7 slots an
            // eighth is passed over whole, its nested elements included.
            ++n;
            if (n > slotCount || !m_instruments) {
                reader.skipCurrentElement();
                continue;
            }
            qel::refptr<Property> slot = lookUp(channelStatePath(channel, QStringLiteral("Instrument%1").arg(n)).toStdString());
            // An instrument already in the slot is read over and keeps its id, which replacePatch
            // relies on; an empty slot or an unknown id gets a new instrument.
            qel::refptr<InstrumentController> instrument = m_instruments->instrumentController(text(slot.get()));
            if (!instrument)
                instrument = m_instruments->createInstrumentForChannel();
            instrument->fromXml(reader, path);
            // Set after fromXml, so that whatever follows the slot's state finds an instrument
            // that has read its file.
            setText(slot.get(), QString::fromStdString(instrument->name()));
        } else if (reader.name() == QLatin1String("aux")) {
            // Up to the first end element: a state without name, type or
            // size ends the section at its own end.
            while (!reader.atEnd()) {
                reader.readNext();
                if (reader.isEndElement())
                    break;
                if (!reader.isStartElement() || reader.name() != QLatin1String("state"))
                    continue;
                const QXmlStreamAttributes attributes = reader.attributes();
                if (attributes.hasAttribute(QLatin1String("name"))
                    && !sends.contains(attributes.value(QLatin1String("name")).toString())) {
                    // Consumes the element's own end as well; otherwise that end would be taken
                    // for the end of the section and the remaining sends would be lost.
                    reader.skipCurrentElement();
                    continue;
                }
                StateDeSerializer::readState(stateMap(), reader, prefix);
            }
        }
    }
}

void InstrumentManager::onReorderInstruments(int indexFrom, int indexTo)
{
    QStringList channels = controllers::entries(m_channels.get());
    // Both indices must name existing entries, which also rules out an empty list.
    if (indexFrom < 0 || indexFrom >= channels.size() || indexTo < 0 || indexTo >= channels.size())
        return;
    UndoMacroScope step(undoManager(), requestTitle(QStringLiteral("Reorder Instruments")));
    // The entry is taken out and put in at its final index, the others closing up: moving 0 to 2
    // in A, B, C gives B, C, A.
    channels.move(indexFrom, indexTo);
    controllers::setEntries(m_channels.get(), channels);
}
