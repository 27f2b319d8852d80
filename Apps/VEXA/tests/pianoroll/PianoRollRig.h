#pragma once
// The piano roll's model on a real arranger node with one real MIDI clip
// (its "Events", "StartBeat", "EndBeat", "PushClips", "Quantize" made by
// the clip controller), the real undo stack and the service object, the
// clip being the edit clip. Records go in and come out through the clip
// controller, as the recorder and the engine see them.
//
// GUI thread only.

#include "ArrangerRig.h"

#include "gui/Components/PianoRoll/PianoRollSceneModel.h"
#include "gui/ScriptRoot.h"

#include "Clips/DSPClipController.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateTranslator/BufferTranslator.h"

#include <QByteArray>

#include <memory>
#include <vector>

namespace pianoroll {

/// A note record: kind, id, start, end, pitch, velocity.
inline NoteEvent record(int kind, int id, double start, double end, int pitch, int velocity)
{
    NoteEvent e = NoteEvent::makeNote(start, end, pitch, velocity);
    e.kind = kind;
    e.recordId = uint32_t(id);
    return e;
}

inline NoteEvent note(int id, double start, double end, int pitch, int velocity = 100)
{
    return record(NoteEvent::Note, id, start, end, pitch, velocity);
}

struct Rig
{
    explicit Rig(bool bindModel = true)
    {
        root.setUndoManager(&rig.undo());
        clip = dynamic_cast<DSPClipController*>(&rig.addDSPClip());
        clipId = QString::fromStdString(clip->path()).section(QLatin1Char('/'), -1);
        controllers::setText(rig.state("/Client/Arranger/EditClip"), clipId);
        rig.undo().clear();
        model = std::make_unique<PianoRollSceneModel>();
        if (bindModel)
            model->setVexa(&root);
    }

    Property* clipState(const char* name) { return rig.clipState(*clip, name); }
    /// Writes the records as the recorder does (undoable).
    void setEvents(const std::vector<NoteEvent>& records) { clip->setEvents(records); }
    std::vector<NoteEvent> events() const { return clip->events(); }
    /// The bytes of "Events", sub-type included.
    QByteArray eventBytes()
    {
        const State state = clipState("Events")->copyState();
        return QByteArray(state.data(), state.size());
    }
    UndoManager& undo() { return rig.undo(); }

    arrangertest::ArrangerRig rig;
    ScriptRoot root{rig.map, nullptr, nullptr};
    DSPClipController* clip = nullptr;
    QString clipId;
    std::unique_ptr<PianoRollSceneModel> model;
};

} // namespace pianoroll
