#pragma once
// A clip that plays through an instrument: its "InstrumentId" names the
// instrument (a node under "/Client/Instruments"), and its engine clip is a
// VEXAMusicClip bound to that instrument's processor. It covers the span
// "StartBeat" to "EndBeat" of its content; a change of either rounds
// "Length" up to whole bars, except while the arranger scene trims the
// clip ("IsTrimming"), after which the play offset is corrected once so
// that playback stays on the same content beat. Abstract: the DSP clip
// (MIDI) and the audio clip derive from it.
//
// The length states agree: "Length" is the span, or the span in whole bars
// (see lengthAgrees). An edit of the span sets "Length"; an edit of
// "Length" itself moves "EndBeat" to "StartBeat" + "Length". While a
// session is read (the session is busy) "Length" stands: it is what the
// engine clip plays and the arranger shows, so a file whose states
// disagree sounds as it was saved, and "EndBeat" follows it (with a
// warning). A file without the clip's "Length" has the span set it, as an
// edit would. Restores, undo and trimming take every value as it comes.
//
// An edit of the span or of "Length" is one undo step with the states that
// follow it ("Change Length"), so that one undo takes all of them back.
//
// The binding follows both "InstrumentId" and the instrument's
// "AudioProcessor": replacing an instrument's DSP rebinds every clip that
// plays it. Start and end beats and the processor are stored into the
// engine clip directly (atomic stores, a posted reference swap).
//
// GUI thread.

#include "Clips/ClipController.h"

#include <QString>

#include <memory>

class InstrumentController;
class VEXAMusicClip;

class MusicClipController : public ClipController
{
public:
    /// As ClipController, with the engine clip this node mirrors.
    MusicClipController(qel::INode* parent, const QString& id, StateMap* map, VEXAMusicClip* musicClip,
                        const QString& name, const QString& typeName, SongArrangerController* arranger,
                        UndoManager* undoManager);
    ~MusicClipController() override;

    /// The text of "InstrumentId".
    QString instrumentIdText() const;
    /// The DSP type of the instruments this clip kind plays.
    virtual QString defaultDSPType() const = 0;
    /// "Name" becomes the instrument's display name (when it exists), then
    /// "InstrumentId" becomes `id`.
    void setInstrument(const QString& id);
    /// The instrument the engine clip is bound to.
    QString currentInstrumentId() const { return m_currentInstrumentId; }
    /// Whether "Length" agrees with the span: it is "EndBeat" - "StartBeat"
    /// or that in whole bars (an unknown end, -1, agrees).
    bool lengthAgrees() const;
    /// "EndBeat" := "StartBeat" + "Length" where they disagree ("Length"
    /// stands), unless the clip is restored, undone or trimmed; true when
    /// "EndBeat" took it (an end past its range is refused). A sum that is
    /// no number, or that loses the length to the start's size, would never
    /// agree: nothing is written then, with a warning.
    bool endFollowsLength();

    /// As ClipController's, and "StartBeat" and "EndBeat" (-1, an unknown
    /// end, among them) within the same beats.
    void numberRanges(std::vector<NumberRange>& ranges) const override;
    /// The end beat the start and the length give where they disagree
    /// with the end (a song that holds the length), or the length and the
    /// looped length the span gives in whole bars (one that does not).
    QString refusedSpan() const override;

    void stateChanged(Property* property) override;

protected:
    VEXAMusicClip* musicClip() const;
    /// Whether an instrument of `dspType` may play this clip (the clip named
    /// "Preview" takes any).
    virtual bool acceptsInstrumentType(const QString& dspType) const;
    /// The instrument node `id` through the arranger's instrument manager;
    /// null when there is none.
    qel::refptr<InstrumentController> findInstrument(const QString& id) const;
    /// Observes the "AudioProcessor" of currentInstrumentId (and no other).
    void bindInstrumentProcessor();
    /// The engine clip plays currentInstrumentId's processor, or none.
    void refreshProcessor();
    Property* startBeatProperty() const { return m_startBeat.get(); }
    Property* endBeatProperty() const { return m_endBeat.get(); }
    Property* arrangerRecordProperty() const { return m_arrangerRecord.get(); }

private:
    /// How a change of the span or of "Length" is taken.
    enum class LengthRule {
        /// Restoring, undoing or trimming: every value as it comes.
        AsItComes,
        /// A session is read: "Length" stands, "EndBeat" follows it.
        LengthStands,
        /// A session without the clip's "Length" is read: the span sets it.
        SpanStands,
        /// An edit: the span sets "Length", "Length" moves "EndBeat".
        FollowEdits,
    };
    LengthRule lengthRule() const;
    /// The same under `rule`, the lengthRule() of a caller that has written
    /// nothing since it asked.
    bool endFollowsLength(LengthRule rule);
    /// "Length" in whole bars of `span`; from then on the clip has one.
    void lengthFromSpan(double span);
    void onLength();
    void onInstrumentId(const QString& id);
    void onStartBeat(double beats);
    void onEndBeat(double beats);
    void beginTrim();
    void endTrim();
    /// Opens the undo step of an edit of `edited` (StartBeat, EndBeat or
    /// Length), when the edit is the user's own and no step is open.
    void openEditStep(Property* edited);

    class EditStep;

    qel::refptr<Property> m_startBeat;
    qel::refptr<Property> m_endBeat;
    qel::refptr<Property> m_instrumentId;
    qel::refptr<Property> m_instrumentProcessor;
    qel::refptr<Property> m_isTrimming;
    qel::refptr<Property> m_arrangerRecord;
    qel::refptr<VEXAMusicClip> m_musicClip;
    std::unique_ptr<EditStep> m_editStep;
    QString m_currentInstrumentId;
    bool m_trimming = false;
    /// endFollowsLength is writing "EndBeat": its change sets no "Length".
    bool m_endFollowing = false;
    /// The session file read when the clip was made held its "Length"
    /// (true for a clip made otherwise, and once the span has set it).
    bool m_lengthInFile = true;
    double m_trimStartBeat = 0.0;
    double m_trimLength = 0.0;
    double m_trimLoopedLength = 0.0;
    double m_trimPlayOffset = 0.0;
};
