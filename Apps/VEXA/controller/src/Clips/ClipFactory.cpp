#include "Clips/ClipFactory.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/AudioClipController.h"
#include "Clips/CompoundClipController.h"
#include "Clips/DSPClipController.h"
#include "Support/PropertyValues.h"

#include "SessionFileManager/SessionFileManager.h"

#include "dsp/VEXAAudioClip.h"
#include "dsp/VEXACompoundClip.h"
#include "dsp/VEXAConductor.h"
#include "dsp/VEXADSPClip.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "qelBase/Refusals.h"

#include <QScopeGuard>
#include <QUuid>
#include <QtDebug>

#include <set>
#include <string>

namespace {

/// The clip kinds; `type` is also the clip's "Type" and its type in
/// "children".
enum class ClipKind { DSP, MultiClip, SongClip, Merger, Audio, Unknown };

ClipKind kindOf(const QString& type)
{
    if (type == QLatin1String("DSPClip"))
        return ClipKind::DSP;
    if (type == QLatin1String("MultiClip"))
        return ClipKind::MultiClip;
    if (type == QLatin1String("SongClip"))
        return ClipKind::SongClip;
    if (type == QLatin1String("MultiCompoundClipMerger"))
        return ClipKind::Merger;
    if (type == QLatin1String("AudioClip"))
        return ClipKind::Audio;
    return ClipKind::Unknown;
}

} // namespace

ClipFactory::ClipFactory(StateNode* clipsNode, Property* childrenList, StateMap* map,
                         SongArrangerController* arranger, UndoManager* undoManager,
                         SessionFileManager* sessionFileManager)
    : ChildFactory(childrenList), m_clipsNode(clipsNode), m_stateMap(map), m_arranger(arranger),
      m_sessionFileManager(sessionFileManager), m_undoManager(undoManager)
{
}

ClipFactory::~ClipFactory() = default;

QString ClipFactory::newClipId()
{
    return QUuid::createUuid().toString();
}

bool ClipFactory::isClipId(const QString& id)
{
    if (id == QLatin1String("Preview"))
        return true;
    // QUuid reads the fixed layout of hex digits and dashes (after an
    // optional opening brace) and ignores what follows it; the id is its
    // text, in any case, when nothing follows but the closing brace of an
    // opening one. Asked without printing the id back: every clip of an
    // opened session comes through here.
    constexpr int kUuidTextLength = 36;
    const QUuid uuid(id);
    if (uuid.isNull())
        return false;
    if (id.size() == kUuidTextLength)
        return true;
    return id.size() == kUuidTextLength + 2 && id.front() == QLatin1Char('{') && id.back() == QLatin1Char('}');
}

qel::refptr<ClipController> ClipFactory::makeClip(const QString& type, const QString& id)
{
    const ClipKind kind = kindOf(type);
    if (kind == ClipKind::Unknown) {
        qWarning().noquote() << Q_FUNC_INFO << "No clip of the unknown type" << type << "is made for" << id;
        return nullptr;
    }
    // The GUI thread owns the arranger's life; it may still be building
    // itself (its preview clip), when no reference can be taken yet.
    SongArrangerController* arranger = m_arranger.get();
    VEXAConductor* conductor = arranger ? arranger->conductor() : nullptr;
    if (!conductor)
        return nullptr;
    StateMap* map = m_stateMap.get();
    qel::refptr<ClipController> controller;
    qel::refptr<VEXAClip> engine;
    switch (kind) {
    case ClipKind::DSP: {
        qel::refptr<VEXADSPClip> clip(new VEXADSPClip(conductor));
        controller = new DSPClipController(m_clipsNode, id, map, clip.get(), QStringLiteral("Clip"), arranger,
                                           m_undoManager);
        engine = clip;
        break;
    }
    case ClipKind::Audio: {
        qel::refptr<VEXAAudioClip> clip(new VEXAAudioClip(conductor));
        controller = new AudioClipController(m_clipsNode, id, map, clip.get(), QStringLiteral("Clip"), arranger,
                                             m_undoManager, m_sessionFileManager.get());
        engine = clip;
        break;
    }
    case ClipKind::MultiClip:
    case ClipKind::SongClip:
    case ClipKind::Merger: {
        qel::refptr<VEXACompoundClip> clip(new VEXACompoundClip(conductor));
        if (kind == ClipKind::MultiClip)
            controller = new SimpleCompoundClipController(m_clipsNode, id, map, clip.get(),
                                                          QStringLiteral("Multi Clip"), arranger, m_undoManager);
        else if (kind == ClipKind::SongClip)
            controller = new MultiCompoundClipController(m_clipsNode, id, map, clip.get(),
                                                         QStringLiteral("Song Clip"), arranger, m_undoManager);
        else
            controller = new MultiCompoundClipControllerMerger(m_clipsNode, id, map, clip.get(),
                                                               QStringLiteral("Song Clip"), arranger, m_undoManager);
        engine = clip;
        break;
    }
    case ClipKind::Unknown:
        break;
    }
    if (!controller)
        return nullptr;
    // The constructors' listed states join the clip's "children" here, in
    // one change.
    controller->endListingBatch();
    // The GUI thread: the audio thread's published figures, never its live
    // stream information.
    qvStreamInfo stream;
    conductor->copyPublishedStream(stream);
    engine->prepare(&stream);
    engine->setController(controller.get());
    // Not yet handed to the audio thread: what it holds needs no post.
    controller->adoptEngineValues();
    return controller;
}

ClipController* ClipFactory::createClip(const QString& type)
{
    return createClipWithId(type, newClipId());
}

ClipController* ClipFactory::createClipWithId(const QString& type, const QString& id)
{
    qel::refptr<ClipController> controller = makeClip(type, id);
    SongArrangerController* arranger = m_arranger.get();
    if (!controller || !arranger)
        return nullptr;
    arranger->addClipController(controller.get());
    return controller.get();
}

ClipController* ClipFactory::cloneClip(ClipController* source)
{
    return cloneClipAt(source, 1);
}

ClipController* ClipFactory::cloneClipAt(ClipController* source, int depth)
{
    if (!source)
        return nullptr;
    ClipController* copy = createClip(source->typeName());
    if (!copy)
        return nullptr;
    // A copy starts playing from its own beginning.
    source->cloneChildren(copy, std::set<std::string>{"PlayPositionOffset"});
    auto* group = dynamic_cast<CompoundClipController*>(source);
    if (group && depth < ClipController::kMostNesting) {
        const QString copyId = QString::fromStdString(copy->name());
        for (const qel::refptr<ClipController>& member : group->childClips()) {
            ClipController* memberCopy = cloneClipAt(member.get(), depth + 1);
            if (!memberCopy || !m_stateMap)
                continue;
            // The member's copy joins the group's copy through its own
            // parent change.
            controllers::setText(
                m_stateMap->property("/Client/Arranger/Clips/" + memberCopy->name() + "/ParentID").get(), copyId);
        }
    }
    return copy;
}

bool ClipFactory::filter(int kind, const State& state)
{
    SongArrangerController::PublishBatch batch(m_arranger.get());
    // A list comes as a modification first, then as the State it makes:
    // only that one makes clips.
    if (kind != Store)
        return ChildFactory::filter(kind, state);
    // A list applied outside a read (the song closed, or what the read
    // left out taken out of the list) ends what the last read left out.
    if (m_applying == 0 && !(m_stateMap && m_stateMap->hasDeserializer()))
        m_leftOut.clear();
    ++m_applying;
    const auto applied = qScopeGuard([this] {
        if (--m_applying == 0) {
            m_listedTypes.clear();
            m_listedTypesRead = false;
        }
    });
    return ChildFactory::filter(kind, state);
}

State ClipFactory::createChild(const char* name, const char* type)
{
    // A clip made here lists itself, and so comes back here with its node
    // already in place.
    if (m_clipsNode->hasChild(name))
        return State();
    const QString id = QString::fromUtf8(name);
    // Made ahead of its turn for a clip it holds and left out then: told.
    if (m_leftOut.contains(id))
        return State();
    if (!isClipId(id)) {
        qWarning().noquote() << Q_FUNC_INFO << "Skipped the clip" << id << "of the clip list: not a clip id";
        return State();
    }
    admitListed(QString::fromUtf8(type), id);
    return State();
}

ClipController* ClipFactory::admitListed(const QString& type, const QString& id)
{
    qel::refptr<ClipController> controller = makeClip(type, id);
    SongArrangerController* arranger = m_arranger.get();
    if (!controller || !arranger)
        return nullptr;
    // Its states hold what the file gave, and nothing has acted on them yet.
    if (leftOut(controller.get())) {
        // Its name leaves the list with the others left out, in one change
        // once the list is in: unlisting itself as it goes would change the
        // list being applied, at the cost of the whole list for each.
        controller->setParent(nullptr);
        return nullptr;
    }
    // The list being applied names it: it is not listed again.
    controller->setListedByParent();
    arranger->addClipController(controller.get());
    if (m_stateMap && m_stateMap->hasDeserializer())
        arranger->fitGroupsOnceRead();
    return controller.get();
}

bool ClipFactory::leftOut(ClipController* clip)
{
    const QString refused = clip->refusedNumber();
    if (refused.isEmpty())
        return false;
    const QString id = QString::fromStdString(clip->name());
    m_leftOut.insert(id, clip->displayName());
    // The song opens without it: the window tells which clip, and why.
    qel::refuse(
        QStringLiteral("The clip \"%1\" (%2) is left out of the song: %3").arg(clip->displayName(), id, refused));
    if (SongArrangerController* arranger = m_arranger.get())
        arranger->leaveOutOfList(id);
    return true;
}

bool ClipFactory::wasLeftOut(const QString& id, QString* name) const
{
    const auto it = m_leftOut.constFind(id);
    if (it == m_leftOut.constEnd())
        return false;
    if (name)
        *name = it.value();
    return true;
}

ClipController* ClipFactory::restoreListedGroup(const QString& id, QString* why)
{
    const auto refused = [why](const QString& text) -> ClipController* {
        if (why)
            *why = text;
        return nullptr;
    };
    QString name;
    const auto leftOutGroup = [&] {
        return refused(QStringLiteral("its group \"%1\" (%2) is left out of the song").arg(name, id));
    };
    if (wasLeftOut(id, &name))
        return leftOutGroup();
    const QString notInTheSong = QStringLiteral("its group %1 is not in the song").arg(shownId(id));
    // Only the list being applied makes clips: a name it lacks is none of
    // the song's (the file has no such node).
    if (m_applying == 0 || !isClipId(id))
        return refused(notInTheSong);
    const QString type = listedType(id);
    const ClipKind kind = kindOf(type);
    if (kind == ClipKind::Unknown)
        return refused(notInTheSong);
    if (kind == ClipKind::DSP || kind == ClipKind::Audio)
        // Made in its own turn, as the clip it is.
        return refused(QStringLiteral("its parent %1 is no group").arg(id));
    // A group made ahead may ask for its own group in turn: a clip, its
    // group and that group's song clip. A longer chain a song lists in the
    // wrong order is made in the list's turns instead, each link joining
    // once every clip is made (ClipController::settleParentId), and never
    // takes a stack frame per link.
    if (m_restoringAhead >= kMostRestoredAhead)
        return refused(QStringLiteral("its group %1 is not made yet").arg(id));
    ++m_restoringAhead;
    const auto restored = qScopeGuard([this] { --m_restoringAhead; });
    // As in its own turn (createChild).
    if (ClipController* group = admitListed(type, id))
        return group;
    return wasLeftOut(id, &name) ? leftOutGroup() : refused(notInTheSong);
}

QString ClipFactory::listedType(const QString& id)
{
    if (!m_listedTypesRead) {
        m_listedTypesRead = true;
        // The list as it is being applied: the factory's property holds it
        // while its clips are made.
        Property* list = childListProperty();
        std::vector<ChildListTranslator::Entry> entries;
        if (list && ChildListTranslator::parseEntries(list->state(), entries)) {
            m_listedTypes.reserve(int(entries.size()));
            for (const ChildListTranslator::Entry& entry : entries) {
                if (entry.nameLength <= 1 || entry.typeLength <= 1)
                    continue;
                const QString listed = QString::fromUtf8(entry.name, entry.nameLength - 1);
                // A name listed twice is made once, of its first type.
                if (!m_listedTypes.contains(listed))
                    m_listedTypes.insert(listed, QString::fromUtf8(entry.type, entry.typeLength - 1));
            }
        }
    }
    return m_listedTypes.value(id);
}

QString ClipFactory::shownId(const QString& id)
{
    if (isClipId(id))
        return id;
    // A text from a file may be of any length.
    constexpr int kShown = 40;
    return QLatin1Char('"') + id.left(kShown) + (id.size() > kShown ? QStringLiteral("...\"") : QStringLiteral("\""));
}

bool ClipFactory::destroyChild(const char* name)
{
    SongArrangerController* arranger = m_arranger.get();
    auto* clip = dynamic_cast<ClipController*>(m_clipsNode->child(name));
    if (clip && arranger)
        arranger->removeClipController(clip, true);
    return true;
}
