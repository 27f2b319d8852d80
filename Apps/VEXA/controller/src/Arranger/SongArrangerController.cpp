#include "Arranger/SongArrangerController.h"

#include "Arranger/ArrangerRelays.h"
#include "Arranger/SongPosition.h"
#include "Clips/AudioClipController.h"
#include "Clips/ClipController.h"
#include "Clips/ClipFactory.h"
#include "Clips/ClipMidiExport.h"
#include "Clips/CompoundClipController.h"
#include "Clips/DSPClipController.h"
#include "Clips/MusicClipController.h"
#include "Instruments/InstrumentController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Instruments/InstrumentFile.h"
#include "Mixer/MixerController.h"
#include "Session/SessionController.h"
#include "Session/SessionDialogs.h"
#include "Support/PropertyValues.h"
#include "Support/UndoMacroScope.h"

#include "Undo/UndoGestureStep.h"
#include "Undo/UndoManager.h"
#include "dsp/ClipList.h"
#include "dsp/SongArranger.h"
#include "dsp/VEXAClip.h"
#include "dsp/VEXAConductor.h"
#include "vexaDSPAPI/vexaDSP.h"
#include "qelBase/BoundedFile.h"
#include "qelBase/NewFile.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include "qelBase/Refusals.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QtDebug>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <utility>

using namespace controllers;

QEL_PAUSE_HOOK_DEFINE(SongArrangerController::PausePoint);

namespace {

const char* const kPreviewClipId = "Preview";
const char* const kMetronomeId = "Metronome";
// The instrument library's folder of audio instruments: its "fc_" entry
// names their colour.
const char* const kAudioPatchFolder = "vfs:/Instrument/Patches/Audio";

State arrangerTrigger(const char* offText, const char* onText)
{
    return ActionTriggerTranslator::createInitialState(false, false, offText, onText);
}

State arrangerSwitch(bool on, const char* offText, const char* onText)
{
    return TwoStateTranslator::createInitialState(on, false, offText, onText);
}

State arrangerText()
{
    return StringTranslator::createInitialState("", false);
}

/// The height of the arranger's rows, in scene units.
constexpr double kDefaultRowHeight = 2.05;

State arrangerNumber(double value)
{
    return DoubleTranslator::createInitialState(value);
}

} // namespace

SongArrangerController::SongArrangerController(SongArranger* engineArranger, UndoManager* undoManager,
                                               InstrumentControllerManager* instruments, qel::INode* parent,
                                               const std::string& name, StateMap* map,
                                               SessionFileManager* sessionFileManager)
    : qel::refcounted(), QObject(), StateNode(parent, name, map, true), m_engineArranger(engineArranger),
      m_instruments(instruments), m_undoManager(undoManager)
{
    // Connected before "Clips" is restored: a clip a loaded session brings
    // completes its creation like any other.
    connect(this, &SongArrangerController::createdClip, this, &SongArrangerController::onCreatedClip);
    publishEngineClips();
    createStates(sessionFileManager);
    setupMetronome();
    createPreviewClip();
    deserialize(false, nullptr);
    notifyStates(false);
    if (stateMap())
        m_editClipRelay = std::make_unique<TextRelay>(m_editClipProxy.get(), m_editClip.get());
    // Every saved clip's length states agree, whatever an undo left.
    if (parent)
        if (auto* session = dynamic_cast<SessionController*>(parent->child("Session")))
            connect(session, &SessionController::sessionWillBeSaved, this,
                    &SongArrangerController::agreeClipLengths);
    m_constructing = false;
}

QString SongArrangerController::instrumentNotReady() const
{
    if (!m_instruments)
        return QString();
    for (const qel::refptr<InstrumentController>& instrument : m_instruments->instruments()) {
        const vexaDSP* dsp = instrument->dspObject();
        if (dsp && !dsp->isReady()) {
            const QString name = instrument->displayName();
            return name.isEmpty() ? QString::fromStdString(instrument->name()) : name;
        }
    }
    return QString();
}

QStringList SongArrangerController::songClips() const
{
    QStringList ids;
    for (const qel::refptr<ClipController>& clip : clips())
        if (!clip->parentClip() && clip.get() != m_previewClip.get())
            ids << QString::fromStdString(clip->name());
    return ids;
}

bool SongArrangerController::clipsPlayInstrument(const QStringList& clips, const QString& instrument) const
{
    for (const QString& id : clips)
        for (ClipController* leaf : CompoundClipController::leafClipsOf(findClip(id)))
            if (auto* music = dynamic_cast<MusicClipController*>(leaf); music && music->instrumentIdText() == instrument)
                return true;
    return false;
}

void SongArrangerController::playFromStart(const QStringList& clips, bool fromStart)
{
    // Through the audio queue, as every change of the state reaches the
    // engine clip (ClipController::valueChanged).
    for (const QString& id : clips)
        if (ClipController* clip = findClip(id))
            if (VEXAClip* engine = clip->engineClip())
                engine->postSetPlayPositionOffset(fromStart ? 0.0 : clip->playOffset());
}

void SongArrangerController::agreeClipLengths()
{
    for (const qel::refptr<ClipController>& clip : clips())
        if (auto* music = dynamic_cast<MusicClipController*>(clip.get()))
            music->endFollowsLength();
}

SongArrangerController::~SongArrangerController()
{
    // A take still running ends its undo step with the node.
    m_recordingStep.reset();
    m_editClipRelay.reset();
    m_sourceIdRelays.clear();
    if (m_sessionBusy)
        m_sessionBusy->removeObserver(this);
    if (m_needMetronome)
        m_needMetronome->removeObserver(this);
    // No list change reaches the factory while the clips go.
    if (m_factory)
        m_factory->removeFromProperty();
    m_clipsNode.reset();
    m_previewClip = nullptr;
    m_clips.clear();
    m_engineClips.clear();
    m_factory = nullptr;
}

// -- Construction ------------------------------------------------------------------

void SongArrangerController::createStates(SessionFileManager* sessionFileManager)
{
    StateMap* map = stateMap();
    if (!map)
        return;
    const int observed = Observe;
    const int kept = Listed;
    m_createClip = addState("CreateClip", arrangerTrigger("", "Creating a clip"), observed);
    m_createAudioClip = addState("CreateAudioClip", arrangerText(), observed);
    m_createClipAndSetAsEditClipInternal =
        addState("CreateClipAndSetAsEditClipInternal", arrangerTrigger("", "Creating a clip"), observed);
    m_createClipAndSetAsEditClip =
        addState("CreateClipAndSetAsEditClip", arrangerTrigger("", "Creating a clip from UI"), observed);
    m_createAudioClipAndSetAsEditClipInternal =
        addState("CreateAudioClipAndSetAsEditClipInternal", arrangerTrigger("", "Creating a clip"), observed);
    m_createAudioClipAndSetAsEditClip =
        addState("CreateAudioClipAndSetAsEditClip", arrangerTrigger("", "Creating a clip from UI"), 0);
    m_createSimpleCompoundClip =
        addState("CreateSimpleCompoundClip", arrangerTrigger("", "Creating a clip group"), observed);
    m_createMultiCompoundClip =
        addState("CreateMultiCompoundClip", arrangerTrigger("", "Creating a multi clip group"), observed);
    m_createMultiCompoundClipMerger =
        addState("CreateMultiCompoundClipMerger", arrangerTrigger("", "Creating a multi clip group"), observed);
    // The arranger scene's; the node only publishes it.
    addState("ImportAudioAndPositionClipSensibly", arrangerText(), 0);
    m_createAudioInstrument =
        addState("CreateAudioInstrument", arrangerTrigger("", "Creating a Audio Instrument"), observed);
    m_createClipOfType = addState("CreateClipOfType", arrangerText(), observed);
    m_cloneClip = addState("CloneClip", arrangerText(), observed);
    m_deleteClipsWithInstrumentId = addState("DeleteClipsWithInstrumentId", arrangerText(), observed);
    m_deleteClip = addState("DeleteClip", arrangerText(), observed);
    m_deleteClipInternal = addState("DeleteClipInternal", arrangerText(), observed);
    m_automaticGapsClosing = map->property("/Client/GUI/AutomaticGapsClosing");
    m_closeGaps = addState("CloseGaps", arrangerText(), observed);
    m_duplicateClip = addState("DuplicateClip", arrangerTrigger("", ""), observed);
    m_isClipDragging = addState("IsClipDragging", arrangerTrigger("", ""), observed);
    m_createInstrumentWithPath = map->property("/Client/Instruments/CreateInstrumentWithPath");
    m_clearInstrumentIdForClipsWithInstrumentId =
        addState("ClearInstrumentIdForClipsWithInstrumentId", arrangerText(), observed);
    m_defaultClipHeight = addState("DefaultClipHeight", arrangerNumber(kDefaultRowHeight), observed | kept);
    m_currentBarWidth = addState("CurrentBarWidth", arrangerNumber(0.0), observed | kept);
    m_sessionBusy = map->property("/Client/Session/Busy");
    m_sessionBusy->addObserver(this, false);
    m_signature = map->property("/Client/Conductor/Signature");
    m_signature->addObserver(this, true);
    m_contentX = addState("ContentX", arrangerNumber(0.0), kept);
    m_contentY = addState("ContentY", arrangerNumber(0.0), kept);
    m_exportMidi = addState("ExportMidi", arrangerTrigger("", ""), observed);
    m_zoomFactorX = addState("ZoomFactorX", arrangerNumber(0.7), kept);
    m_zoomFactorY = addState("ZoomFactorY", arrangerNumber(1.0), kept);
    createClipsNode(sessionFileManager);
    const int observedKept = Observe | Listed;
    m_editClipProxy = addState("EditClipProxy", arrangerText(), observedKept);
    m_editClip = addState("EditClip", arrangerText(), observedKept);
    m_selectedClip = addState("SelectedClip", arrangerText(), observedKept);
    m_record = addState("Record", arrangerSwitch(false, "Off", "Recording"), Observe);
    m_recordTrigger = addState("RecordTrigger", arrangerSwitch(false, "Off", "RecordTrigger"), Observe);
    m_metronome = addState("Metronome", arrangerSwitch(false, "Off", "On"), observedKept);
    m_previewInstrumentId = map->property("/Client/Arranger/Clips/Preview/InstrumentId");
    m_previewInstrumentXml = map->property("/Client/Instruments/Preview/InstrumentXml");
    m_stopAll = addState("StopAll", arrangerTrigger("Off", "On"), Observe);
    m_playCued = addState("PlayCued", arrangerSwitch(false, "Off", "On"), Observe);
    m_playStop = addState("PlayStop", arrangerTrigger("Off", "On"), Observe);
    m_clearCue = addState("ClearCue", arrangerTrigger("Off", "On"), Observe);
    m_conductorIsPlaying = addState("ConductorIsPlaying", arrangerSwitch(false, "Off", "On"), 0);
    m_songPosition = std::make_unique<SongPositionReadout>(addState("SongPosition", arrangerText(), 0).get());
    m_waitForBar = addState("WaitForBar", arrangerSwitch(true, "Off", "On"), observedKept);
    m_needMetronome = map->property("/Client/MIDIRecorder/NeedMetronom");
    m_needMetronome->addObserver(this, true);
    m_isChangingModel = addState("IsChangingModel", arrangerSwitch(false, "Off", "On"), 0);
    if (m_undoManager)
        m_undoManager->registerProperty(m_isChangingModel.get());
}

void SongArrangerController::createClipsNode(SessionFileManager* sessionFileManager)
{
    StateMap* map = stateMap();
    m_clipsNode = std::make_unique<StateNode>(this, "Clips", map, true);
    m_clipsNode->setFixed(true);
    m_childrenList = m_clipsNode->childrenProperty();
    m_childrenList->addObserver(this, false);
    if (m_undoManager)
        m_undoManager->registerProperty(m_childrenList.get());
    m_factory = new ClipFactory(m_clipsNode.get(), m_childrenList.get(), map, this, m_undoManager,
                                sessionFileManager);
    // A session being loaded brings its clips back here.
    m_clipsNode->deserialize(true, nullptr);
}

void SongArrangerController::setupMetronome()
{
    if (!m_instruments)
        return;
    // A metronome that is there already (a reset keeps the instruments, a
    // session brings its own) is the one to use.
    const QString id = QString::fromLatin1(kMetronomeId);
    m_metronomeId = m_instruments->instrumentController(id) ? id
                                                            : m_instruments->createInstrumentWithId(id, id);
    if (m_metronomeId != id)
        return;
    m_instruments->instrumentController(id)->setFixed(true);
    StateMap* map = stateMap();
    setText(map->property("/Client/Mixer/Metronome/Instrument1").get(), m_metronomeId);
    setOn(map->property("/Client/Mixer/Metronome/MuteSoloSafe").get(), true);
}

void SongArrangerController::createPreviewClip()
{
    if (m_previewClip || !m_factory)
        return;
    const QString id = QString::fromLatin1(kPreviewClipId);
    // A restored session may have brought it already.
    ClipController* clip = findClip(id);
    if (!clip)
        clip = m_factory->createClipWithId(QStringLiteral("DSPClip"), id);
    m_previewClip = dynamic_cast<DSPClipController*>(clip);
    if (clip)
        clip->setFixed(true);
}

void SongArrangerController::reset()
{
    m_previewClip = nullptr;
    deleteAllClips();
    setupMetronome();
    // The audio-clip requests and the recorder hand their instruments to
    // the preview clip: a reset brings it back.
    createPreviewClip();
}

// -- Idle ------------------------------------------------------------------------------

void SongArrangerController::idle()
{
    // While a session is read, and while its states are told at the end of
    // the read, the clips made so far have nothing to mirror (nothing
    // plays): the marks they leave wait for the end of the load.
    if (m_clipsNode && !isRestoring() && !stateMap()->loadProgress())
        mirrorClips();
    updatePlayCuedEditability();
    const bool playing = conductor() && conductor()->isPlaying();
    if (isOn(m_conductorIsPlaying.get()) != playing)
        setOn(m_conductorIsPlaying.get(), playing);
    updateSongPosition();
    // The signature can change only while the song holds no clip but the
    // preview clip.
    const bool signatureEditable = !m_clipsNode || m_clipsNode->childCount() < 2;
    if (isEditable(m_signature.get()) != signatureEditable)
        setEditable(m_signature.get(), signatureEditable);
    m_engineClips.reclaim();
}

void SongArrangerController::mirrorAtNextPass(ClipController* clip)
{
    if (!clip || clip->arrangerMarks().due)
        return;
    clip->arrangerMarks().due = true;
    m_mirrorDue.emplace_back(clip);
}

void SongArrangerController::mirrorClips()
{
    const uint64_t passNumber = ++m_mirrorPasses;
    struct Entry
    {
        qel::refptr<ClipController> clip;
        /// The engine plays it, or a group it belongs to.
        bool played;
    };
    std::vector<Entry> pass;
    // Each clip once: the first take decides.
    const auto take = [&](ClipController* clip, bool played) {
        ClipController::ArrangerMarks& marks = clip->arrangerMarks();
        if (marks.lastPass == passNumber)
            return false;
        marks.lastPass = passNumber;
        pass.push_back({qel::refptr<ClipController>(clip), played});
        return true;
    };
    // The clips the engine plays first, with their groups' members (a group
    // is walked the first time it is taken, so before the clips asked for).
    std::vector<ClipController*> members;
    const ClipList* lists[] = {&m_engineArranger->previewList(), &m_engineArranger->songList()};
    for (const ClipList* list : lists) {
        for (const qel::refptr<VEXAClip>& engine : list->clips()) {
            const qel::refptr<ClipControllerFace> face = engine->controller();
            auto* root = dynamic_cast<ClipController*>(face.get());
            if (!root)
                continue;
            members.assign(1, root);
            while (!members.empty()) {
                ClipController* clip = members.back();
                members.pop_back();
                if (!take(clip, true))
                    continue;
                if (auto* group = dynamic_cast<CompoundClipController*>(clip))
                    for (const qel::refptr<ClipController>& member : group->childClips())
                        members.push_back(member.get());
            }
        }
    }
    std::vector<qel::weakptr<ClipController>> due;
    due.swap(m_mirrorDue);
    for (const qel::weakptr<ClipController>& weak : due) {
        if (ClipController* clip = weak.get()) {
            clip->arrangerMarks().due = false;
            take(clip, false);
        }
    }
    // In the order of the "Clips" node, as the observers have always heard
    // them.
    std::stable_sort(pass.begin(), pass.end(), [](const Entry& a, const Entry& b) {
        return a.clip->arrangerMarks().madeOrder < b.clip->arrangerMarks().madeOrder;
    });
    for (const Entry& entry : pass) {
        ClipController* clip = entry.clip.get();
        // A clip removed meanwhile has left the "Clips" node.
        if (!clip->isCreated() || clip->parent() != m_clipsNode.get())
            continue;
        ++m_clipsMirrored;
        // A clip the engine played this time is looked at once more after it
        // leaves its list (a preview that ended there, a last playhead).
        if (clip->updateFromEngine() || entry.played)
            mirrorAtNextPass(clip);
    }
}

void SongArrangerController::updateSongPosition()
{
    if (!m_songPosition || !conductor())
        return;
    const VEXAConductor::StreamFigures stream = conductor()->publishedStream();
    m_songPosition->show(stream.position - stream.beatOrigin, stream.barLength, stream.signatureNumerator,
                         stream.playing);
}

void SongArrangerController::cueShownClips()
{
    // The user's cue stands. Without one, Play starts what the user sees:
    // the selected clip (through the group it plays in), else the song,
    // else the editor's preview clip.
    if (clipCount() > 0)
        return;
    std::vector<ClipController*> roots;
    ClipController* selected = findClip(text(m_selectedClip.get()));
    if (selected && selected != m_previewClip.get()) {
        roots.push_back(selected->rootClip());
    } else {
        for (const qel::refptr<ClipController>& clip : clips())
            if (!clip->parentClip() && clip.get() != m_previewClip.get())
                roots.push_back(clip.get());
    }
    roots.erase(std::remove_if(roots.begin(), roots.end(), [](ClipController* c) { return c->isPlayCued(); }),
                roots.end());
    if (roots.empty()) {
        // A song with no clip of its own: what the editor shows (notes drawn
        // before any clip was made) lives in the preview clip, so that plays.
        if (ClipController* preview = m_previewClip.get(); preview && !preview->isPreview())
            preview->setPreview(true);
        return;
    }
    // Choosing what plays is no edit of the song: no step, as for a click.
    const UndoGestureStep choice(m_undoManager, QCoreApplication::translate("SongArranger", "Cue"),
                                 UndoGestureStep::Kind::Choice);
    for (ClipController* root : roots)
        root->setPlayCued(true);
}

void SongArrangerController::updatePlayCuedEditability()
{
    Property* playCued = m_playCued.get();
    if (clipCount() > 0) {
        // Flashing while there is something to cue and it is not cued.
        const bool flashing = !isOn(playCued);
        if (isFlashing(playCued) != flashing)
            setFlashing(playCued, flashing);
        if (!isEditable(playCued))
            setEditable(playCued, true);
        return;
    }
    if (isFlashing(playCued))
        setFlashing(playCued, false);
    if (isEditable(playCued))
        setEditable(playCued, false);
    if (isOn(playCued))
        setOn(playCued, false);
}

// -- Audio thread ------------------------------------------------------------------------

template <class Visit>
void SongArrangerController::walkEngineClips(Visit&& visit)
{
    m_engineClips.adopt([](const EngineClips&) {});
    Pause::pass(PausePoint::SnapshotTaken, this);
    PublishedCopy<EngineClips>::Walk walk(m_engineClips);
    if (const EngineClips* clips = walk.list())
        for (const qel::refptr<VEXAClip>& clip : *clips)
            visit(*clip);
}

void SongArrangerController::processEngineClips(qvStreamInfo* info)
{
    walkEngineClips([info](VEXAClip& clip) { clip.prepare(info); });
}

void SongArrangerController::transportChanged(int flags, double delta)
{
    walkEngineClips([flags, delta](VEXAClip& clip) { clip.transportChanged(flags, delta); });
}

SongArrangerController::PublishBatch::PublishBatch(SongArrangerController* arranger) : m_arranger(arranger)
{
    if (m_arranger)
        ++m_arranger->m_publishBatches;
}

SongArrangerController::PublishBatch::~PublishBatch()
{
    if (!m_arranger || --m_arranger->m_publishBatches > 0)
        return;
    m_arranger->closeUpClips();
    if (m_arranger->m_publishDue)
        m_arranger->publishEngineClipsNow();
}

void SongArrangerController::publishEngineClips()
{
    if (m_publishBatches > 0)
        m_publishDue = true;
    else
        publishEngineClipsNow();
}

void SongArrangerController::publishEngineClipsNow()
{
    m_publishDue = false;
    ++m_engineClipSnapshots;
    auto snapshot = std::make_unique<EngineClips>();
    const std::vector<qel::refptr<ClipController>>& all = clips();
    snapshot->reserve(all.size());
    for (const qel::refptr<ClipController>& clip : all)
        if (VEXAClip* engine = clip->engineClip())
            snapshot->emplace_back(engine);
    m_engineClips.publish(std::move(snapshot));
}

// -- Bounce thread ------------------------------------------------------------------------

bool SongArrangerController::isArrangerSilent() const
{
    return m_engineArranger->isSilent();
}

void SongArrangerController::stopAll()
{
    m_engineArranger->postStopAll(true);
    // The trigger is a state of the GUI thread's.
    qel::weakptr<SongArrangerController> self(this); // not const: the closure moves it
    conductor()->postToIdle([self] {
        if (const qel::refptr<SongArrangerController> arranger = self.lock())
            setOn(arranger->m_stopAll.get(), true);
    });
}

// -- Queries ----------------------------------------------------------------------------

const std::vector<qel::refptr<ClipController>>& SongArrangerController::clips() const
{
    closeUpClips();
    return m_clips;
}

bool SongArrangerController::holds(const ClipController* clip) const
{
    const size_t slot = clip ? clip->arrangerMarks().slot : ClipController::ArrangerMarks::kNoSlot;
    return slot < m_clips.size() && m_clips[slot].get() == clip;
}

void SongArrangerController::closeUpClips() const
{
    if (m_clipsGone == 0)
        return;
    const auto firstGone = std::find(m_clips.begin(), m_clips.end(), nullptr);
    const size_t firstMoved = size_t(firstGone - m_clips.begin());
    m_clips.erase(std::remove(firstGone, m_clips.end(), nullptr), m_clips.end());
    for (size_t slot = firstMoved; slot < m_clips.size(); ++slot) {
        m_clips[slot]->arrangerMarks().slot = slot;
        ++m_clipSlotsMoved;
    }
    m_clipsGone = 0;
}

ClipFactory* SongArrangerController::clipFactory() const
{
    return m_factory.get();
}

VEXAConductor* SongArrangerController::conductor() const
{
    return m_engineArranger->getConductor();
}

SongArranger* SongArrangerController::engineArranger() const
{
    return m_engineArranger.get();
}

InstrumentControllerManager* SongArrangerController::instrumentManager() const
{
    return m_instruments.get();
}

double SongArrangerController::barLength() const
{
    // The state, not the stream information: that belongs to the audio
    // thread, and follows the state one block later.
    const Property* signature = m_signature.get();
    return ClipController::barLengthOf(signature && signature->translator() ? signature->translator()->string()
                                                                            : QString());
}

int SongArrangerController::clipCount() const
{
    return m_engineArranger->getClipCount();
}

bool SongArrangerController::hasClips() const
{
    return m_engineArranger->hasClips();
}

ClipController* SongArrangerController::editClipController() const
{
    VEXAClip* listener = m_engineArranger->getListener();
    const qel::refptr<ClipControllerFace> face = listener ? listener->controller() : nullptr;
    return dynamic_cast<ClipController*>(face.get());
}

ClipController* SongArrangerController::findClip(const QString& id) const
{
    if (id.isEmpty())
        return nullptr;
    return dynamic_cast<ClipController*>(clipNode(id));
}

qel::INode* SongArrangerController::clipNode(const QString& id) const
{
    return m_clipsNode ? m_clipsNode->child(id.toUtf8().toStdString()) : nullptr;
}

int SongArrangerController::numberOfClipsWithInstrumentId(const QString& instrumentId) const
{
    const std::vector<qel::refptr<ClipController>>& all = clips();
    return int(std::count_if(all.begin(), all.end(), [&](const qel::refptr<ClipController>& clip) {
        const auto* music = dynamic_cast<const MusicClipController*>(clip.get());
        return music && music->name() != kPreviewClipId && music->instrumentIdText() == instrumentId;
    }));
}

DSPClipController* SongArrangerController::previewClip() const
{
    return m_previewClip.get();
}

// -- The engine's lists ----------------------------------------------------------------

void SongArrangerController::cueClip(ClipController* clip)
{
    if (!clip)
        return;
    if (clip->isPreview())
        clip->setPreview(false);
    m_engineArranger->addClip(clip->engineClip(), isOn(m_playCued.get()));
}

void SongArrangerController::uncueClip(ClipController* clip)
{
    if (clip)
        m_engineArranger->removeClip(clip->engineClip());
}

void SongArrangerController::setClipPreview(ClipController* clip, bool on)
{
    if (clip)
        m_engineArranger->setClipPreview(clip->engineClip(), on);
}

void SongArrangerController::postRemoveEngineClip(ClipController* clip, bool immediately)
{
    if (clip && clip->engineClip())
        m_engineArranger->postRemoveClip(qel::refptr<VEXAClip>(clip->engineClip()), immediately);
}

void SongArrangerController::postSwitchPlayCuedOn()
{
    qel::weakptr<SongArrangerController> self(this);
    conductor()->postToIdle([self] {
        if (const qel::refptr<SongArrangerController> arranger = self.lock())
            arranger->switchPlayCuedOn();
    });
}

void SongArrangerController::postSwitchPlayCuedOff()
{
    qel::weakptr<SongArrangerController> self(this);
    conductor()->postToIdle([self] {
        if (const qel::refptr<SongArrangerController> arranger = self.lock())
            arranger->switchPlayCuedOff();
    });
}

void SongArrangerController::switchPlayCuedOn()
{
    if (!isOn(m_playCued.get()))
        setOn(m_playCued.get(), true);
}

void SongArrangerController::switchPlayCuedOff()
{
    if (isOn(m_playCued.get()))
        setOn(m_playCued.get(), false);
}

// -- Clip registration and removal ------------------------------------------------------------

void SongArrangerController::addClipController(ClipController* clip)
{
    if (!clip)
        return;
    clip->arrangerMarks().slot = m_clips.size();
    clip->arrangerMarks().madeOrder = ++m_clipsRegistered;
    m_clips.emplace_back(clip);
    publishEngineClips();
    relaySourceId(clip);
    emit createdClip(clip);
}

void SongArrangerController::onCreatedClip(ClipController* clip)
{
    if (clip)
        clip->completeCreation();
}

void SongArrangerController::removeClipController(ClipController* clip, bool nodeDetached)
{
    // Removing the node below comes back here through the clip factory.
    if (!clip || m_removing.count(clip) || !holds(clip))
        return;
    const qel::refptr<ClipController> keep(clip);
    m_removing.insert(clip);

    postRemoveEngineClip(clip, true);
    VEXAClip* engine = clip->engineClip();
    m_engineArranger->removeClip(engine);
    m_engineArranger->setClipPreview(engine, false);
    if (holds(clip)) {
        // Its slot empties now and the list closes up once: at the end of
        // the list change, or at once outside one (a session of n clips
        // closing erased n times from a list of up to n).
        m_clips[clip->arrangerMarks().slot].reset();
        clip->arrangerMarks().slot = ClipController::ArrangerMarks::kNoSlot;
        ++m_clipsGone;
        if (m_publishBatches == 0)
            closeUpClips();
    }
    m_sourceIdRelays.erase(clip);
    // Inside a change of the clip list (closing a session removes every clip
    // in one), once when the change is over: a snapshot per removed clip
    // made closing n clips cost n squared. The audio thread may walk the
    // removed engine clip until then, as it may while any snapshot is
    // replaced: the snapshot holds it alive and its link to this node is weak.
    publishEngineClips();
    if (engine)
        m_engineArranger->postRemoveClip(qel::refptr<VEXAClip>(engine), true);
    clip->setPlayCued(false);

    if (!m_takingDown)
        leaveEditorsOf(QString::fromStdString(clip->name()));
    if (m_previewClip.get() == clip)
        m_previewClip = nullptr;
    if (!nodeDetached && m_clipsNode)
        m_clipsNode->removeChildNode(clip);
    m_removing.erase(clip);
}

void SongArrangerController::deleteClip(ClipController* clip, bool topLevel)
{
    deleteClipAt(clip, topLevel, 1);
}

void SongArrangerController::deleteClipAt(ClipController* clip, bool topLevel, int depth)
{
    if (!clip)
        return;
    const qel::refptr<ClipController> keep(clip);
    StateMap* map = stateMap();
    const qel::refptr<Property> simpleLeave = map->property(clip->path() + "/IsSimpleLeave");
    const bool wasSimpleLeave = isOn(simpleLeave.get());
    // Off for the clip the user deletes, on for the members deleted with it.
    if (wasSimpleLeave == topLevel)
        setOn(simpleLeave.get(), !topLevel);
    setOn(map->property(clip->path() + "/LeaveParent").get(), true);
    if (auto* group = dynamic_cast<CompoundClipController*>(clip); group && depth < ClipController::kMostNesting)
        for (const qel::refptr<ClipController>& member : group->childClips())
            deleteClipAt(member.get(), false, depth + 1);
    removeClipController(clip, false);
    if (isOn(simpleLeave.get()) != wasSimpleLeave)
        setOn(simpleLeave.get(), wasSimpleLeave);
}

void SongArrangerController::deleteAllClips()
{
    if (!m_clipsNode)
        return;
    // Held here: deleting a group deletes its members, which come later in
    // the list.
    std::vector<qel::refptr<ClipController>> all;
    for (qel::INode* child : m_clipsNode->children())
        if (auto* clip = dynamic_cast<ClipController*>(child))
            all.emplace_back(clip);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (holds(it->get()))
            deleteClip(it->get(), true);
}

bool SongArrangerController::takeDownClips(LoadProgress* progress)
{
    if (!m_clipsNode)
        return true;
    // Held until their piece goes: a group whose members leave may go
    // with them.
    std::vector<qel::refptr<ClipController>> left;
    for (qel::INode* child : m_clipsNode->children())
        if (auto* clip = dynamic_cast<ClipController*>(child); clip && clip != m_previewClip.get())
            left.emplace_back(clip);
    const size_t total = left.size();
    const size_t piece = std::max(kLeastTakenDown, total / kTakeDownPieces);
    m_takingDown = true;
    const auto takenDown = qScopeGuard([this] { m_takingDown = false; });
    std::vector<qel::INode*> gone;
    while (!left.empty()) {
        if (progress && progress->stopped())
            return false;
        const size_t taken = std::min(piece, left.size());
        gone.clear();
        for (size_t i = left.size() - taken; i < left.size(); ++i)
            if (left[i]->parent() == m_clipsNode.get())
                gone.push_back(left[i].get());
        if (!gone.empty())
            m_clipsNode->removeChildNodes(gone);
        left.resize(left.size() - taken);
        if (progress)
            progress->progress(float(taken) / float(total), QString());
        Pause::pass(PausePoint::ClipsTakenDown, this);
    }
    return !(progress && progress->stopped());
}

// -- Requests ----------------------------------------------------------------------------------

void SongArrangerController::stateChanged(Property* property)
{
    // A change of editability or flashing is no request.
    if (!property || isPresentationChange(property))
        return;
    if (property == m_editClip.get())
        followEditClip();
    else if (property == m_defaultClipHeight.get() || property == m_currentBarWidth.get())
        keepSongNumbers(property);
    else if (property == m_sessionBusy.get()) {
        fitGroupsToClips();
        takeOutLeftOutClips();
    }
    else if (!handleTransportRequest(property) && !handleTriggerRequest(property))
        handleTextRequest(property);
}

void SongArrangerController::followEditClip()
{
    const QString id = text(m_editClip.get());
    // A session being loaded names the clip it had: the engine must hear it
    // even when the text did not change.
    if (id == m_editClipId && !isRestoring())
        return;
    ClipController* clip = findClip(id);
    if (!clip)
        return;
    m_engineArranger->setListener(clip->engineClip());
    m_editClipId = id;
    emit editClipChanged(clip);
}

void SongArrangerController::keepSongNumbers(Property* property)
{
    const double value = number(property);
    if (property == m_defaultClipHeight.get()) {
        // NaN fails both comparisons.
        if (value >= kLeastRowHeight && value <= kMostRowHeight)
            return;
        // A song's own is told with what else its open put right.
        qel::refuse(QStringLiteral("The arranger's DefaultClipHeight of %1 is not from %2 to %3 units: the rows are %4 "
                                   "units high")
                        .arg(numberText(value), numberText(kLeastRowHeight), numberText(kMostRowHeight),
                             numberText(kDefaultRowHeight)));
        setNumber(property, kDefaultRowHeight);
        return;
    }
    // The bar's width is the signature's bar, whatever a song says; a
    // restore may bring the two in either order, so only a width no
    // signature gives is worth a line.
    const double bar = barLengthInBeats();
    if (value == bar)
        return;
    constexpr double most = VEXAConductor::MostSignatureNumber;
    if (!(value >= 4.0 / most && value <= 4.0 * most))
        qel::refuse(QStringLiteral("The arranger's CurrentBarWidth of %1 beats is no bar of a signature: it is %2 "
                                   "beats")
                        .arg(numberText(value), numberText(bar)));
    setNumber(property, bar);
}

void SongArrangerController::leaveOutOfList(const QString& id)
{
    // A name twice is taken out once: the list is not searched for each.
    m_leftOut << id;
    takeOutLeftOutClips();
}

void SongArrangerController::takeOutLeftOutClips()
{
    // The list is being applied while a session is read: its names go once
    // it is in, still inside the read's undo step.
    if (m_leftOut.isEmpty() || isOn(m_sessionBusy.get()) || !m_childrenList)
        return;
    const QStringList names = std::exchange(m_leftOut, QStringList());
    // In one change of the list, whatever their number.
    std::vector<std::string> unlisted;
    unlisted.reserve(size_t(names.size()));
    for (const QString& name : names)
        unlisted.push_back(name.toStdString());
    if (auto* list = qobject_cast<ChildListTranslator*>(m_childrenList->translator()))
        list->removeChildren(unlisted);
    // Their states stay in the map as the file gave them: the editors leave
    // them, as they leave a clip deleted.
    for (const QString& name : names)
        leaveEditorsOf(name);
}

void SongArrangerController::fitGroupsToClips()
{
    if (!m_fitGroups || isOn(m_sessionBusy.get()))
        return;
    m_fitGroups = false;
    // Innermost first: a group is fitted to its groups as they are fitted.
    std::vector<std::pair<int, qel::refptr<CompoundClipController>>> groups;
    for (const qel::refptr<ClipController>& clip : clips()) {
        auto* group = dynamic_cast<CompoundClipController*>(clip.get());
        if (!group)
            continue;
        int depth = 1;
        for (const ClipController* above = group->parentClip(); above && depth < ClipController::kMostNesting;
             above = above->parentClip())
            ++depth;
        groups.emplace_back(depth, group);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<qel::refptr<ClipController>> leftOut;
    for (const auto& entry : groups)
        entry.second->fitToClips(leftOut);
    for (const qel::refptr<ClipController>& clip : leftOut)
        leaveOutWithMembers(clip.get(), 1);
}

void SongArrangerController::leaveOutWithMembers(ClipController* clip, int depth)
{
    m_leftOut << QString::fromStdString(clip->name());
    if (auto* group = dynamic_cast<CompoundClipController*>(clip); group && depth < ClipController::kMostNesting)
        for (const qel::refptr<ClipController>& member : group->childClips())
            leaveOutWithMembers(member.get(), depth + 1);
}

void SongArrangerController::leaveEditorsOf(const QString& name)
{
    if (text(m_editClip.get()) == name || text(m_editClipProxy.get()) == name)
        setText(m_editClipProxy.get(), QString::fromLatin1(kPreviewClipId));
    if (text(m_selectedClip.get()) == name)
        setText(m_selectedClip.get(), QString::fromLatin1(kPreviewClipId));
}

void SongArrangerController::deleteClipKeepingEditInstrument(ClipController* clip)
{
    const qel::refptr<ClipController> keep(clip);
    const UndoMacroScope step(m_undoManager, QCoreApplication::translate("Arranger", "Deleting Clip"));
    const bool wasChangingModel = isOn(m_isChangingModel.get());
    if (!wasChangingModel)
        setOn(m_isChangingModel.get(), true);
    // Deleting the edit clip moves "EditClip" on (to the preview clip); the
    // clip it names then plays the instrument the user was editing.
    ClipController* editBefore = findClip(text(m_editClip.get()));
    const QString instrument =
        editBefore ? text(stateMap()->property(editBefore->path() + "/InstrumentId").get()) : QString();
    const bool carry = editBefore != nullptr;
    deleteClip(clip, true);
    if (carry)
        if (ClipController* editAfter = findClip(text(m_editClip.get())))
            setText(stateMap()->property(editAfter->path() + "/InstrumentId").get(), instrument);
    afterClipRemoval();
    if (isOn(m_isChangingModel.get()) != wasChangingModel)
        setOn(m_isChangingModel.get(), wasChangingModel);
}

bool SongArrangerController::handleTriggerRequest(Property* property)
{
    struct CreateRequest {
        Property* trigger;
        const char* type;
        const char* message;
        bool resetAfter;
    };
    // "CreateClip" is never reset here: it acts on each change to on.
    const CreateRequest creates[] = {
        {m_createClip.get(), "DSPClip", "Creating a DSP Clip", false},
        {m_createSimpleCompoundClip.get(), "MultiClip", "Creating a Simple Compound Clip", true},
        {m_createMultiCompoundClip.get(), "SongClip", "Creating a Multi Compound Clip", true},
        {m_createMultiCompoundClipMerger.get(), "MultiCompoundClipMerger", "Creating a Multi Compound Clip Merger",
         true},
    };
    for (const CreateRequest& request : creates) {
        if (property != request.trigger)
            continue;
        // A write of on while "CreateClip" is on already (it is never
        // reset here) is no new request.
        const bool on = isOn(property);
        const bool wasOn = property == m_createClip.get() && m_createClipOn;
        if (property == m_createClip.get())
            m_createClipOn = on;
        if (on && !wasOn && m_factory) {
            qDebug("%s", request.message);
            m_factory->createClip(QString::fromLatin1(request.type));
            if (request.resetAfter)
                setOn(property, false);
        }
        return true;
    }
    if (property == m_createClipAndSetAsEditClipInternal.get() ||
        property == m_createAudioClipAndSetAsEditClipInternal.get()) {
        if (isOn(property)) {
            setOn(property, false);
            if (property == m_createClipAndSetAsEditClipInternal.get())
                createClipOfTypeAndSetAsEditClipInternal<DSPClipController>(QStringLiteral("DSPClip"));
            else
                createClipOfTypeAndSetAsEditClipInternal<AudioClipController>(QStringLiteral("AudioClip"));
        }
        return true;
    }
    if (property == m_createAudioInstrument.get()) {
        if (isOn(property)) {
            const UndoMacroScope step(m_undoManager,
                                      QCoreApplication::translate("SongArrangerController", "Create Audio Instrument"));
            createAudioPlaybackInstrument("vfs://Instrument/Patches/Audio/InstrumentsBarAudioTile.png");
            setOn(property, false);
        }
        return true;
    }
    if (property == m_exportMidi.get()) {
        if (isOn(property)) {
            setOn(property, false);
            exportGroupsMidi();
        }
        return true;
    }
    if (property == m_duplicateClip.get()) {
        // The copy's play offset is known only once the drag that made it
        // ended; the offset the source plays with is sent again then.
        if (!isOn(property))
            refreshPlayPositionOffset(findClip(m_cloneSourceId));
        return true;
    }
    return false;
}

bool SongArrangerController::handleTransportRequest(Property* property)
{
    using Handler = void (SongArrangerController::*)();
    const std::pair<const Property*, Handler> handlers[] = {
        {m_recordTrigger.get(), &SongArrangerController::recordTriggerChanged},
        {m_record.get(), &SongArrangerController::recordChanged},
        {m_metronome.get(), &SongArrangerController::metronomeChanged},
        {m_needMetronome.get(), &SongArrangerController::updateMetronome},
    };
    for (const auto& handler : handlers) {
        if (property == handler.first) {
            (this->*handler.second)();
            return true;
        }
    }
    if (property == m_waitForBar.get()) {
        m_engineArranger->setOptionFlag(isOn(property));
        return true;
    }
    if (property == m_signature.get()) {
        setNumber(m_currentBarWidth.get(), barLengthInBeats());
        return true;
    }
    if (property == m_isClipDragging.get()) {
        // A drag moves groups' members: their offsets are sent again once
        // it ended.
        const bool dragging = isOn(property);
        if (m_lastClipDragging && !dragging)
            refreshCompoundClipOffsets();
        m_lastClipDragging = dragging;
        return true;
    }
    if (property == m_stopAll.get()) {
        // Switched off again at once: the next stop (the play/stop toggle,
        // the bounce, closing a session, which waits while it is on) must
        // be a change to on too.
        if (isOn(property)) {
            stopAllClips(true);
            setOn(property, false);
        }
        return true;
    }
    if (property == m_playCued.get()) {
        if (m_constructing || !isEditable(property))
            return true;
        if (isOn(property))
            m_engineArranger->resetPreview();
        else
            stopAllClips(false);
        return true;
    }
    if (property == m_playStop.get()) {
        if (isOn(property)) {
            const bool sounding = isOn(m_playCued.get()) || isOn(m_record.get()) ||
                                  m_engineArranger->getPreviewClipCount() > 0;
            if (!sounding) {
                cueShownClips();
                // A clip cued since the last idle pass (a click, the lines
                // above) makes the song switchable now: a press must not
                // wait for that pass, or it is lost.
                updatePlayCuedEditability();
            }
            setOn(sounding ? m_stopAll.get() : m_playCued.get(), true);
            setOn(property, false);
        }
        return true;
    }
    if (property == m_clearCue.get()) {
        if (isOn(property)) {
            m_engineArranger->removeAllClips();
            setOn(property, false);
        }
        return true;
    }
    return false;
}

void SongArrangerController::recordTriggerChanged()
{
    const bool on = isOn(m_recordTrigger.get());
    if (on == m_lastRecord) {
        // A take whose "Record" went off by itself closed its step then;
        // this is the trigger catching up.
        return;
    }
    if (on) {
        // One step for the whole take, whatever changes it brings.
        if (!m_recordingStep)
            m_recordingStep = std::make_unique<UndoMacroScope>(
                m_undoManager, QCoreApplication::translate("SongArranger", "Recording"));
        const QString xml = text(m_previewInstrumentXml.get());
        if (!xml.isEmpty())
            setText(m_createInstrumentWithPath.get(), xml);
    }
    setOn(m_record.get(), on);
    if (!on) {
        if (isOn(m_metronome.get()))
            setOn(m_metronome.get(), false);
        if (isOn(m_playCued.get()))
            setOn(m_playCued.get(), false);
        m_recordingStep.reset();
    }
}

void SongArrangerController::recordChanged()
{
    const bool on = isOn(m_record.get());
    if (on == m_lastRecord)
        return;
    m_lastRecord = on;
    if (!on) {
        if (isOn(m_metronome.get()) && m_metronomeForRecording)
            setOn(m_metronome.get(), false);
        // Also when the user switched it off during the take: a later
        // switch-on is the user's own again and starts the transport.
        m_metronomeForRecording = false;
        // The take ended without its trigger (the recorder stopped it):
        // its step ends here, once.
        if (isOn(m_recordTrigger.get()))
            m_recordingStep.reset();
    } else if (!(conductor() && conductor()->isPlaying()) && !isOn(m_metronome.get())) {
        // A take from a stopped transport counts in with the metronome;
        // the recorder starts the transport itself.
        m_metronomeForRecording = true;
        setOn(m_metronome.get(), true);
    }
    updateMetronome();
}

void SongArrangerController::metronomeChanged()
{
    m_metronomeOn = isOn(m_metronome.get());
    updateMetronome();
    // The metronome outside a take plays the transport while it is on.
    if (m_metronomeForRecording || !conductor())
        return;
    if (m_metronomeOn)
        conductor()->startPlayback(0.0f);
    else
        conductor()->stopPlayback();
}

void SongArrangerController::updateMetronome()
{
    if (m_metronomeId.isEmpty())
        return;
    const qel::refptr<Property> on =
        stateMap()->property("/Client/Instruments/" + m_metronomeId.toStdString() + "/DSP/On");
    // The switch is transport, like play, and no edit: its copy on the
    // instrument must be no undo step either (an undo would silence a
    // metronome whose switch still shows it on). The instrument registers
    // its DSP states whenever it builds its DSP, so this is said each time.
    if (m_undoManager)
        m_undoManager->unregisterProperty(on.get());
    if (m_metronomeOn)
        setOn(on.get(), true);
    else if (isOn(on.get()))
        setOn(on.get(), false);
}

bool SongArrangerController::handleTextRequest(Property* property)
{
    const QString argument = text(property);
    if (argument.isEmpty())
        return false;
    if (property == m_createAudioClip.get()) {
        createAudioClip(argument);
    } else if (property == m_createClipOfType.get()) {
        if (m_factory)
            m_factory->createClip(argument);
        setText(property, QString());
    } else if (property == m_cloneClip.get()) {
        qDebug("Duplicating a Clip");
        setText(property, QString());
        ClipController* source = findClip(argument);
        m_cloneSourceId = source ? argument : QString();
        // Multi clip groups and their mergers are not copied.
        if (source && m_factory && source->typeName() != QLatin1String("SongClip") &&
            source->typeName() != QLatin1String("MultiCompoundClipMerger"))
            m_factory->cloneClip(source);
    } else if (property == m_deleteClip.get()) {
        setText(property, QString());
        if (ClipController* clip = findClip(argument))
            deleteClipKeepingEditInstrument(clip);
    } else if (property == m_deleteClipInternal.get()) {
        setText(property, QString());
        deleteClip(findClip(argument), true);
    } else if (property == m_deleteClipsWithInstrumentId.get()) {
        setText(property, QString());
        // Deleting a clip can delete others with it: the search starts over.
        while (ClipController* clip = firstClipPlaying(argument, false))
            deleteClip(clip, true);
        afterClipRemoval();
    } else if (property == m_clearInstrumentIdForClipsWithInstrumentId.get()) {
        const std::vector<qel::refptr<ClipController>> held = clips();
        for (const qel::refptr<ClipController>& clip : held)
            if (auto* music = dynamic_cast<MusicClipController*>(clip.get()))
                if (music->instrumentIdText() == argument)
                    music->setInstrument(QString());
        setText(property, QString());
    } else {
        return false;
    }
    return true;
}

ClipController* SongArrangerController::firstClipPlaying(const QString& instrumentId, bool withPreview) const
{
    for (const qel::refptr<ClipController>& clip : clips()) {
        auto* music = dynamic_cast<MusicClipController*>(clip.get());
        if (music && music->instrumentIdText() == instrumentId &&
            (withPreview || music->name() != kPreviewClipId))
            return music;
    }
    return nullptr;
}

QString SongArrangerController::audioClipName(const QString& path)
{
    int start = 0;
    const int take = path.indexOf(QLatin1String(")_"));
    const int import = path.indexOf(QLatin1String("Import_"));
    if (take >= 0)
        start = take + 2;
    else if (import >= 0)
        start = import + 7;
    // A path with neither prefix keeps all of it: skipping a fixed count
    // would cut into the folder or the file name.
    return QFileInfo(path.mid(start)).baseName();
}

void SongArrangerController::stopAllClips(bool immediately)
{
    m_engineArranger->postStopAll(immediately);
    setOn(stateMap()->property("/Client/MIDIProcessor/StopAll").get(), true);
    setOn(m_recordTrigger.get(), false);
    if (isOn(m_metronome.get()))
        setOn(m_metronome.get(), false);
    if (isOn(m_playCued.get()))
        setOn(m_playCued.get(), false);
}

void SongArrangerController::afterClipRemoval()
{
    if (isOn(m_automaticGapsClosing.get()))
        setText(m_closeGaps.get(), QStringLiteral("AllClips"));
    refreshCompoundClipOffsets();
}

void SongArrangerController::refreshPlayPositionOffset(ClipController* clip)
{
    if (!clip || m_constructing)
        return;
    // The offset a song plays with is its song clip's: sent from a clip
    // inside a group, the clip's place there would become where the whole
    // group starts to play.
    clip = clip->rootClip();
    StateMap* map = stateMap();
    setNumber(map->property(clip->path() + "/PlayPositionOffsetUpdateTrigger").get(),
              number(map->property(clip->path() + "/PlayPositionOffset").get()));
}

void SongArrangerController::refreshCompoundClipOffsets()
{
    if (m_constructing)
        return;
    const std::vector<qel::refptr<ClipController>> held = clips();
    for (const qel::refptr<ClipController>& clip : held)
        if (dynamic_cast<CompoundClipController*>(clip.get()) && !clip->parentClip())
            refreshPlayPositionOffset(clip.get());
}

// -- Clips made as the edit clip, audio instruments and audio clips ------------------------------

template <class Clip>
Clip* SongArrangerController::createClipOfTypeAndSetAsEditClipInternal(const QString& typeName)
{
    if (!m_factory)
        return nullptr;
    StateMap* map = stateMap();
    const QString xml = text(m_previewInstrumentXml.get());
    const ClipController* editClip = findClip(m_editClipId);
    QString instrument = editClip ? text(map->property(editClip->path() + "/InstrumentId").get()) : QString();
    qDebug("Creating a Clip");
    const UndoMacroScope step(m_undoManager, QCoreApplication::translate("SongArranger", "Create Clip"));
    if (!xml.isEmpty()) {
        // The instrument the user is trying out becomes the new clip's: the
        // instruments node makes it and hands it to the preview clip.
        setText(m_createInstrumentWithPath.get(), xml);
        instrument = text(map->property("/Client/Arranger/Clips/Preview/InstrumentId").get());
    }
    auto* clip = dynamic_cast<Clip*>(m_factory->createClip(typeName));
    if (!clip)
        return nullptr;
    clip->setInstrument(instrument);
    const QString name = QString::fromStdString(clip->name());
    setText(m_editClipProxy.get(), name);
    setText(m_selectedClip.get(), name);
    clip->setPlayCued(true);
    return clip;
}

template DSPClipController*
SongArrangerController::createClipOfTypeAndSetAsEditClipInternal<DSPClipController>(const QString&);
template AudioClipController*
SongArrangerController::createClipOfTypeAndSetAsEditClipInternal<AudioClipController>(const QString&);

QString SongArrangerController::createAudioPlaybackInstrument(const char* icon)
{
    if (!m_instruments)
        return QString();
    const QString id = m_instruments->createInstrumentOfType(QStringLiteral("AudioPlayback"));
    if (id.isEmpty()) {
        qWarning("No audio instrument could be made: this program has no \"AudioPlayback\" instrument");
        return QString();
    }
    auto* mixer = dynamic_cast<MixerController*>(StateNode::parent() ? StateNode::parent()->child("Mixer") : nullptr);
    if (mixer)
        mixer->addChannelForInstrument(id);
    StateMap* map = stateMap();
    const std::string base = "/Client/Instruments/" + id.toStdString();
    // Told apart from the other audio instruments of the list ("Audio 2").
    setText(map->property(base + "/DisplayName").get(),
            InstrumentController::distinctName(QStringLiteral("Audio"),
                                               mixer ? mixer->instrumentNames(id) : QStringList()));
    setText(map->property(base + "/Icon").get(), QString::fromLatin1(icon));
    setText(map->property(base + "/Color").get(),
            m_instruments->acquireUniqueColor(patchFamilyColor(QString::fromLatin1(kAudioPatchFolder))));
    return id;
}

void SongArrangerController::createAudioClip(const QString& sourceName)
{
    qDebug().noquote() << "Creating audio Clip with file:" << sourceName;
    StateMap* map = stateMap();
    const QString id = createAudioPlaybackInstrument("vfs://Instrument/Patches/Audio/Audio.png");
    auto* clip = id.isEmpty() || !m_factory
                     ? nullptr
                     : dynamic_cast<AudioClipController*>(m_factory->createClip(QStringLiteral("AudioClip")));
    if (clip) {
        // The preview plays the new instrument until the user picks another.
        if (m_previewClip)
            m_previewClip->setInstrument(id);
        if (const qel::refptr<InstrumentController> instrument = m_instruments->instrumentController(id))
            setText(map->property(instrument->path() + "/DSPType").get(), QStringLiteral("AudioPlayback"));
        clip->updateFromEngine();
        clip->setInstrument(id);
        const QString name = QString::fromStdString(clip->name());
        setText(m_editClipProxy.get(), name);
        setText(map->property(clip->path() + "/Name").get(), audioClipName(sourceName));
        setOn(map->property(clip->path() + "/PlayCued").get(), true);
        // The source node of that name (the import made it) plays in the clip.
        setText(map->property(clip->path() + "/SourceIDProxy").get(), sourceName);
        setText(m_editClipProxy.get(), name);
    }
    setText(m_createAudioClip.get(), QString());
}

void SongArrangerController::relaySourceId(ClipController* clip)
{
    if (!dynamic_cast<AudioClipController*>(clip))
        return;
    StateMap* map = stateMap();
    m_sourceIdRelays[clip] = std::make_unique<TextRelay>(map->property(clip->path() + "/SourceIDProxy").get(),
                                                         map->property(clip->path() + "/SourceID").get());
}

// -- MIDI files ------------------------------------------------------------------------------------------

SongArrangerController::MidiExportSettings SongArrangerController::midiExportSettings() const
{
    MidiExportSettings settings;
    VEXAConductor* song = conductor();
    if (!song)
        return settings;
    // The conductor's states: its stream information belongs to the audio
    // thread.
    if (const qel::refptr<Property> tempo = song->stateMap()->property(song->path() + "/Tempo"))
        if (tempo->translator())
            settings.tempo = double(unnormalized(tempo.get()));
    const QString signature =
        m_signature && m_signature->translator() ? m_signature->translator()->string() : QString();
    const QStringList parts = signature.split(QLatin1Char('/'));
    bool numeratorOk = false;
    bool denominatorOk = false;
    const int numerator = parts.size() == 2 ? parts[0].trimmed().toInt(&numeratorOk) : 0;
    const int denominator = parts.size() == 2 ? parts[1].trimmed().toInt(&denominatorOk) : 0;
    if (numeratorOk && denominatorOk && numerator > 0 && denominator > 0) {
        settings.numerator = numerator;
        settings.denominator = denominator;
    }
    settings.swing = song->getSwing();
    return settings;
}

bool SongArrangerController::exportClipMidiFile(ClipController* clip, const QString& fileName)
{
    if (!clip)
        return false;
    const qel::refptr<ClipController> keep(clip);
    const MidiExportSettings settings = midiExportSettings();
    // Counted first: an export past the bound gathers nothing.
    if (clip->midiMessages() > clipmidi::kMostMessages)
        return saveMidiFile(nullptr, 0, fileName,
                            tooManyMidiMessages(QCoreApplication::translate("SongArrangerController", "The clip \"%1\"")
                                                    .arg(clip->displayName())));
    bool ok = false;
    int size = 0;
    const uint8_t* bytes =
        clip->exportMidi(&ok, &size, settings.tempo, settings.numerator, settings.denominator, settings.swing);
    // An audio clip has no MIDI to give.
    return saveMidiFile(ok ? bytes : nullptr, size, fileName,
                        QCoreApplication::translate("SongArrangerController",
                                                    "The clip \"%1\" has no MIDI data to export: no file was written.")
                            .arg(clip->displayName()));
}

QString SongArrangerController::tooManyMidiMessages(const QString& what)
{
    return QCoreApplication::translate("SongArrangerController",
                                       "%1 would make a MIDI file of more than %2 messages, more than any song "
                                       "needs: no file was written.")
        .arg(what, QString::number(clipmidi::kMostMessages));
}

bool SongArrangerController::saveMidiFile(const uint8_t* bytes, int size, const QString& fileName,
                                          const QString& noDataMessage)
{
    const QString title = QCoreApplication::translate("SongArrangerController", "MIDI Export");
    const auto fail = [&](const QString& message) {
        qWarning().noquote() << message;
        if (m_dialogs)
            m_dialogs->message(title, message);
        return false;
    };
    // A file the writer could not finish would lose events: it becomes no
    // file.
    if (!bytes || size <= 0)
        return fail(noDataMessage);
    // Written beside the target and moved into place only when complete and
    // on the disk: a link under the name is replaced, never written through,
    // and a failure leaves the name as it was.
    const auto tr = [](const char* text) { return QCoreApplication::translate("SongArrangerController", text); };
    qel::ReplacingFile pending(fileName, qel::ReplacingFile::Special::Replaced);
    QString why;
    if (!pending.open()) {
        why = tr("its folder takes no new file") + QStringLiteral(" (") + qel::errorText(errno) + QLatin1Char(')');
    } else {
        QFile file;
        if (!file.open(pending.handle(), QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)
            || file.write(reinterpret_cast<const char*>(bytes), size) != size)
            why = file.errorString();
        file.close();
        if (why.isEmpty() && !pending.commit())
            why = tr("it cannot take the place of what is there") + QStringLiteral(" (") + qel::errorText(errno)
                  + QLatin1Char(')');
    }
    if (!why.isEmpty())
        return fail(tr("Cannot write the MIDI file %1: %2").arg(fileName, why));
    return true;
}

void SongArrangerController::exportGroupsMidi()
{
    const std::vector<qel::refptr<ClipController>> held = clips();
    for (const qel::refptr<ClipController>& clip : held) {
        if (!dynamic_cast<CompoundClipController*>(clip.get()) || clip->parentClip())
            continue;
        // Cancelling skips this group only; the next one gets its own dialog.
        const QString fileName = m_dialogs ? m_dialogs->saveFileName(QStringLiteral("Export MIDI"), QDir::homePath(),
                                                                      QStringLiteral("*.mid"), nullptr)
                                           : QString();
        if (!fileName.isEmpty())
            exportClipMidiFile(clip.get(), fileName);
    }
}
