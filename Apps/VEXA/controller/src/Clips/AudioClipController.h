#pragma once
// The clip of an audio file, type "AudioClip": a music clip played by an
// "AudioPlayback" instrument, whose engine clip (VEXAAudioClip) streams the
// source named by "SourceID", one of the session's audio-source nodes
// ("/Client/SessionFileManager/Audio/<id>"). "PlayStartBeat" and
// "PlayEndBeat" bound the audible part of the file.
//
// The clip follows its source: while a recording grows the file, "EndBeat"
// and "PlayEndBeat" grow to whole bars (once the recording crossed its
// start threshold, or while they are at most one bar); the threshold beat
// places a fresh recording's start; a fit-to-tempo stretch rescales the
// clip's four beats by the change of the source's stretch, as one undo step
// "Changing Stretch factor".
//
// Sources are counted: binding one counts this clip as a user, and the
// clip gives that use back when it binds another and when it goes.
//
// GUI thread.

#include "Clips/MusicClipController.h"

#include <QObject>
#include <QString>

class AudioSourceController;
class SessionFileManager;
class StretchableAudioSource;
class VEXAAudioClip;

class AudioClipController : public QObject, public MusicClipController
{
    Q_OBJECT

public:
    /// `sessionFileManager` may be null (no sources to play).
    AudioClipController(qel::INode* parent, const QString& id, StateMap* map, VEXAAudioClip* clip,
                        const QString& name, SongArrangerController* arranger, UndoManager* undoManager,
                        SessionFileManager* sessionFileManager);
    /// Gives back the use of the source it plays.
    ~AudioClipController() override;

    VEXAClip* engineClip() override;
    void setPlaying(bool playing) override;
    QString typeName() const override;
    QString defaultDSPType() const override;

    /// "PlayPosition" through its controller interface: where `beat` (a
    /// song beat) falls in the content, as a fraction of the content.
    virtual void setPlayPositionFromBeat(double beat);

    /// The source the engine clip plays; null without one.
    StretchableAudioSource* audioSource() const;
    /// As MusicClipController's, and "PlayStartBeat" and "PlayEndBeat" (-1,
    /// the file's end, among them) within the same beats.
    void numberRanges(std::vector<NumberRange>& ranges) const override;

    void stateChanged(Property* property) override;

private:
    /// Restoring, undoing, or the map loading a state file.
    bool isBlocked() const;
    bool isLoadingSession() const;
    /// The source node `id`; null when there is none.
    AudioSourceController* sourceNode(const QString& id) const;
    /// The stretch in force of the source `id` (1 without one).
    double stretchInForce(const QString& id) const;
    void bindSource(const QString& id);
    void observeSourceState(qel::refptr<Property>& slot, const QString& id, const char* name);
    void growWithSource(double lengthInBeats);
    void onThresholdBeat(double beat);
    void onStretchChanged();

    qel::refptr<SessionFileManager> m_sessionFileManager;
    qel::refptr<VEXAAudioClip> m_audioClip;
    QString m_currentSourceId;
    /// The source bound last; it counts this clip as a user.
    qel::refptr<StretchableAudioSource> m_source;
    /// The source's stretch the clip's beats were last scaled to.
    double m_appliedStretch = 1.0;
    qel::refptr<Property> m_sourceId;
    qel::refptr<Property> m_playStartBeat;
    qel::refptr<Property> m_playEndBeat;
    qel::refptr<Property> m_sourceLengthInBeats;
    qel::refptr<Property> m_sourceRecordThresholdHitBeat;
    qel::refptr<Property> m_sourceStretchRatio;
};
