#pragma once
// The arranger's scene model on the real arranger node: the controllers'
// arranger rig (the node "/Client/Arranger" with its clip factory, undo
// stack and preview clip), the service object and the model bound to it.
// Clips are made by the arranger's own requests; the tests drive the model
// as its QML content does (the boxes' drag signals, the model's slots) and
// compare the node's saved form byte for byte.
//
// GUI thread only.

#include "ArrangerRig.h"

#include "gui/ScriptRoot.h"
#include "gui/scenes/AuxiliarySceneClipItem.h"
#include "gui/scenes/RealSceneClipItem.h"
#include "gui/scenes/SongArrangerSceneModel.h"

#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateSerializer.h"

#include <QCoreApplication>
#include <QPointF>
#include <QString>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>

namespace scenetest {

struct RealArranger
{
    RealArranger()
    {
        root.setUndoManager(&rig.undo());
        model.setVexa(&root);
        rig.undo().clear();
    }

    Property* state(const std::string& path) { return rig.map->property(path).get(); }
    Property* arranger(const char* name) { return state(std::string("/Client/Arranger/") + name); }
    Property* clipState(const QString& id, const char* name)
    {
        return state("/Client/Arranger/Clips/" + id.toStdString() + "/" + name);
    }

    /// A clip of `type` made by the factory, at (x, y) in `parent` (a group
    /// id, or the top level) with `bars` bars; its id.
    QString make(const QString& type, double x, double y, double width, const QString& parent = QString())
    {
        ClipController* clip = rig.arranger->clipFactory()->createClip(type);
        EXPECT_NE(clip, nullptr) << type.toStdString();
        const QString id = QString::fromStdString(clip->name());
        if (!parent.isEmpty())
            controllers::setText(clipState(id, "ParentID"), parent);
        controllers::setNumber(clipState(id, "LocalXPosition"), x);
        controllers::setNumber(clipState(id, "LocalYPosition"), y);
        controllers::setNumber(clipState(id, "LoopedLength"), width);
        return id;
    }

    RealSceneClipItem* item(const QString& id) { return qobject_cast<RealSceneClipItem*>(model.clipItemById(id)); }

    /// "/Client/Arranger" (or another node) as a session saves it.
    QString snapshot(const QString& path = QStringLiteral("/Client/Arranger/"))
    {
        qel::refptr<StateSerializer> writer(new StateSerializer(rig.map));
        QString out;
        writer->writeDocument(&out, path);
        return out;
    }

    /// A snapshot without the lines of the states `names`.
    static QString without(const QString& snapshot, std::initializer_list<const char*> names)
    {
        const QLatin1String key("name=\"");
        QString out;
        out.reserve(snapshot.size());
        for (const QStringRef& line : snapshot.splitRef('\n')) {
            const int at = line.indexOf(key);
            const int end = at < 0 ? -1 : line.indexOf('"', at + key.size());
            const QStringRef name = end < 0 ? QStringRef() : line.mid(at + key.size(), end - at - key.size());
            if (std::none_of(names.begin(), names.end(), [&](const char* n) { return name == QLatin1String(n); }))
                out.append(line).append('\n');
        }
        return out;
    }
    /// A snapshot without the clip chosen (selected and edited): choosing is
    /// no edit of the song, undo leaves it, and a clip that goes hands it to
    /// the preview clip.
    static QString withoutChoice(const QString& snapshot)
    {
        return without(snapshot, {"SelectedClip", "EditClipProxy", "EditClip"});
    }

    /// Every two sibling boxes that overlap (by more than 1e-4 each way), as
    /// "id (x, y, w x h) overlaps id (...); "; empty when none do.
    std::string overlappingBoxes()
    {
        const auto describe = [](RealSceneClipItem* box) {
            const QRectF r = box->sceneBoundingRect();
            return QStringLiteral("%1 %2 (%3, %4, %5 x %6)")
                .arg(box->clipId(), box->type())
                .arg(r.x())
                .arg(r.y())
                .arg(r.width())
                .arg(r.height())
                .toStdString();
        };
        QList<RealSceneClipItem*> boxes;
        for (const QString& id : model.clipIds())
            if (RealSceneClipItem* box = item(id))
                boxes.append(box);
        std::string out;
        for (int i = 0; i < boxes.size(); ++i)
            for (int j = i + 1; j < boxes.size(); ++j) {
                if (boxes[i]->parentItem() != boxes[j]->parentItem())
                    continue;
                const QRectF meet = boxes[i]->rect().intersected(boxes[j]->rect());
                if (meet.width() > 1e-4 && meet.height() > 1e-4)
                    out += describe(boxes[i]) + " overlaps " + describe(boxes[j]) + "; ";
            }
        return out;
    }

    /// The drag marker while it follows a clip: where the view draws the
    /// clip landing, and whether it may land there; null otherwise.
    AuxiliarySceneClipItem* dragMarker()
    {
        for (QGraphicsItem* item : model.items()) {
            auto* marker = qobject_cast<AuxiliarySceneClipItem*>(item->toGraphicsObject());
            if (marker && marker->type() == QLatin1String("DragClip") && marker->mainClip())
                return marker;
        }
        return nullptr;
    }
    /// The drag marker's place in the scene while a drag rests. Null
    /// without a marker that follows a clip.
    QRectF shownMarker()
    {
        AuxiliarySceneClipItem* marker = dragMarker();
        return marker ? marker->sceneBoundingRect() : QRectF();
    }

    /// A clip (no group box) as the song hears it: its place in the scene,
    /// and the clips it plays with, those of the same top-level box (a song
    /// loops each top-level box on its own: a clip that leaves its box for
    /// one of its own plays on over the clips it left).
    struct Heard
    {
        QRectF place;
        /// Sorted ids.
        QStringList with;
    };
    std::map<QString, Heard> clipsAsHeard()
    {
        std::map<QString, QStringList> byTop;
        std::map<QString, QString> topOf;
        for (const QString& id : model.clipIds()) {
            RealSceneClipItem* box = item(id);
            if (!box || qobject_cast<SceneCompoundClipItem*>(box))
                continue;
            QGraphicsItem* top = box;
            while (top->parentItem())
                top = top->parentItem();
            const QString root = qobject_cast<RealSceneClipItem*>(top->toGraphicsObject())->clipId();
            topOf[id] = root;
            byTop[root] << id;
        }
        std::map<QString, Heard> heard;
        for (const auto& [id, root] : topOf) {
            QStringList with = byTop[root];
            with.removeAll(id);
            with.sort();
            heard[id] = Heard{item(id)->sceneBoundingRect(), with};
        }
        return heard;
    }

    /// The first line where two snapshots differ, for failure messages.
    static std::string firstDifference(const QString& one, const QString& two)
    {
        const QStringList a = one.split('\n');
        const QStringList b = two.split('\n');
        for (int i = 0; i < qMax(a.size(), b.size()); ++i)
            if (a.value(i) != b.value(i))
                return QStringLiteral("line %1:\n  %2\n  %3").arg(i).arg(a.value(i), b.value(i)).toStdString();
        return std::string();
    }

    /// Lets boxes retired by a deletion go.
    static void settle() { QCoreApplication::processEvents(); }

    arrangertest::ArrangerRig rig;
    ScriptRoot root{rig.map, nullptr, nullptr};
    SongArrangerSceneModel model;
};

/// A whole drag as the delegate and the view make it: pressed, moved and
/// held over `to` (the box's top-left corner in its group), released.
inline void dragTo(RealArranger& a, SceneClipItem* box, QPointF to)
{
    emit box->startDrag();
    a.model.onDrag(to.x(), to.y());
    a.model.onDragAndHold(to.x(), to.y());
    emit box->drop();
}

} // namespace scenetest
