#pragma once
// The MIDI clip of the song arranger, type "DSPClip": a music clip whose
// engine clip (VEXADSPClip) plays note, controller and pitch-bend records
// into the instrument named by "InstrumentId". The arranger's preview clip
// "Preview" is one.
//
// The node owns the clip's content as the saved buffer "Events": a 32-bit
// sub-type (0), then ClipEvent records (dsp/ClipEvent.h). The piano roll and
// the MIDI recorder write it; every change is published to the engine clip
// through its notes buffer, and undoable. A record whose numbers no MIDI
// message carries (a song's from elsewhere) is left out as it arrives,
// with a refusal naming the clip, so the render and the MIDI file play the
// same records. "DeleteCCData" removes the
// controller and bend records; it is editable only while there are some.
// The clip "Preview" also follows the preview instrument: while
// "/Client/Instruments/Preview/InstrumentXml" holds a text it plays the
// instrument "Preview", else its own.
//
// The piano roll's view settings (snap, zoom, scroll, triplets) are kept
// here and saved with the session; the node does not interpret them.
//
// GUI thread.

#include "Clips/MusicClipController.h"

#include <memory>
#include <vector>

struct ClipEvent;
class K7MidiFileWriter;
class VEXADSPClip;
namespace clipmidi {
struct ClipWindow;
} // namespace clipmidi

class DSPClipController : public MusicClipController
{
public:
    DSPClipController(qel::INode* parent, const QString& id, StateMap* map, VEXADSPClip* clip, const QString& name,
                      SongArrangerController* arranger, UndoManager* undoManager);
    ~DSPClipController() override;

    VEXAClip* engineClip() override;
    void setPlaying(bool playing) override;
    QString typeName() const override;
    QString defaultDSPType() const override;

    /// The records of "Events" (a copy).
    std::vector<ClipEvent> events() const;
    /// Writes "Events" (sub-type 0 and `events`), announced and undoable.
    void setEvents(const std::vector<ClipEvent>& events);

    /// What a MIDI file's track of this clip's notes is: named after its
    /// instrument (empty without one), on the drum channel when that plays a
    /// drum kit (InstrumentController::playsDrumKit).
    struct TrackVoice
    {
        QString name;
        bool drumKit = false;
    };
    TrackVoice trackVoice() const;

    /// One file: a tempo track, then this clip's events as one track named
    /// after its instrument ("Varnel MIDI" without one), on channel 0 or a
    /// drum kit's channel, its window repeated over "LoopedLength".
    const uint8_t* exportMidi(bool* ok, int* size, double tempo, double numerator, double denominator,
                              double swing) override;
    long long midiMessages() const override;
    /// "StartBeat", "Length" and "LoopedLength".
    clipmidi::ClipWindow exportWindow() const;

    void stateChanged(Property* property) override;

protected:
    /// Any instrument but one that plays audio files.
    bool acceptsInstrumentType(const QString& dspType) const override;

private:
    /// Leaves out of "Events" the records that carry no MIDI
    /// (ClipEvent::carriesMidi), told once through qel::refuse, and writes
    /// the rest back; false, changing nothing, when every record carries it.
    bool leavesOutRecordsWithoutMidi();
    void publishEvents();
    void deleteControllerEvents();
    /// Silences the engine clip, then binds it to the instrument `id` (none
    /// when there is no such instrument).
    void attachInstrument(const QString& id);

    qel::refptr<VEXADSPClip> m_engineDspClip;
    /// Holds the bytes of the last export.
    std::unique_ptr<K7MidiFileWriter> m_midiWriter;
    QString m_previewInstrumentXml;
    qel::refptr<Property> m_events;
    qel::refptr<Property> m_quantize;
    qel::refptr<Property> m_deleteCCData;
    qel::refptr<Property> m_quantLength;
    qel::refptr<Property> m_previewInstrumentXmlProperty;
    bool m_observesPreviewXml = false;
    /// The content last refused, told once however often it arrives.
    State m_refusedEvents;
};
