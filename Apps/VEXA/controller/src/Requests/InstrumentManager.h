#pragma once
// The instrument requests of the user interface, each one undo step:
// creating an instrument with a new mixer channel (the default piano, or a
// file written into "/Client/Instruments/CreateInstrumentWithPath"),
// replacing the patch of the instrument the edited clip plays (a file
// written into "/Client/GUI/Browser/SelectedPatch"), loading and unloading a
// preview of a file on the fixed instrument "Preview"
// ("/Client/Instruments/LoadUnloadInstrumentPreview"; "" unloads), and
// reordering the instrument channels (the slot onReorderInstruments). Making
// an instrument the current one (its id written into
// "/Client/Instruments/ChooseInstrument") is a choice, not an edit: it
// leaves no undo step and does not mark the session modified. The
// trigger states return to their idle values after their step;
// LoadUnloadInstrumentPreview keeps the file previewed.
//
// An instrument made or given another sound here takes the sound's name
// told apart from the other instruments' ("Grand Piano 2"), so the list
// never shows two alike. Only these requests name instruments: a session
// opens with the names it was saved with, alike or not.
//
// Undo titles are formed first ("Create Grand Piano") and then translated
// in the context "InstrumentManager" with the formed text as the source.
//
// Not a node: the Instruments node ("/Client/Instruments") owns the
// instruments, the mixer node the channels, the effects controller the
// insert effects.
//
// GUI thread only (the state map's owner thread).

#include "Support/Controller.h"

#include <QObject>
#include <QString>

class EffectsController;
class InstrumentControllerManager;
class MixerController;

class InstrumentManager : public QObject, public Controller
{
    Q_OBJECT
public:
    InstrumentManager(StateMap* map, UndoManager* undoManager, InstrumentControllerManager* instruments,
                      MixerController* mixer, EffectsController* effects);
    ~InstrumentManager() override;

    void stateChanged(Property* property) override;

    /// An instrument from the file `path` in a new channel; with
    /// `showInPreview` the preview clip plays it. When the instrument
    /// `reuseId` was made from the same file, the new one takes over its DSP
    /// states and insert effects. Answers the new id; "" when the file could
    /// not be loaded: a file that cannot be read or names no instrument
    /// changes nothing and leaves no step, and a warning says why.
    QString createInstrument(const QString& path, const QString& reuseId, bool showInPreview);
    /// The create request: takes the previewed instrument's settings when it
    /// previews `path`, unloads the preview, shows the new instrument. A
    /// file that does not load changes nothing, as for createInstrument.
    void createInstrumentFromRequest(const QString& path);
    /// The edited clip's instrument reads `path`, keeping a preview's
    /// settings and effects when one is loaded. A file that cannot be read
    /// changes nothing and leaves no step; a warning says why.
    void replacePatch(const QString& path);
    /// Loads `path` on the preview instrument; "" unloads it. Nothing while
    /// an undo or redo is applied.
    void loadUnloadPreview(const QString& path);
    /// The preview clip plays `instrumentId` and becomes the edited and the
    /// selected clip.
    void showInPreviewClip(const QString& instrumentId);
    /// Makes the instrument `instrumentId` of a channel the current one (the
    /// instrument the edited clip plays: the mixer's current channel, where
    /// the library's sounds and effects go), whether or not it has a clip:
    /// a preview ends, and unless the edited clip already plays it, the
    /// preview clip plays it. No undo step; nothing for an id that is in no
    /// channel.
    void chooseInstrument(const QString& instrumentId);
    /// Reads an instrument file (slot 1) or a channel file (slot n from its
    /// n-th `instrument` element, at most the channel's slot count; the
    /// channel's own send levels from its `aux` element) into `channel`.
    /// False, with `refusal` (when given) saying why, when the file cannot
    /// be read.
    bool loadChannelXml(const QString& path, const QString& channel, QString* refusal = nullptr);

    /// Gives the instrument `instrumentId` its default name told apart from
    /// the other instruments of the list ("Grand Piano 2" beside a "Grand
    /// Piano"); a name the user gave stays.
    void nameApart(const QString& instrumentId);

    /// "Grand Piano" for ".../Patches/03 Keys/01 Acoustic Pianos/Grand
    /// Piano.xml"; the base name of a path outside the library.
    static QString patchNameFromPath(const QString& path);
    /// The family folder below "Patches/" ("03 Keys"); "" outside the
    /// library.
    static QString familyFromPath(const QString& path);

public slots:
    /// Moves entry `indexFrom` of the channel list to `indexTo` as one undo
    /// step; indexes outside the list change nothing.
    void onReorderInstruments(int indexFrom, int indexTo);

private:
    /// loadChannelXml with the file's `bytes` read already.
    void applyChannelXml(const QByteArray& bytes, const QString& path, const QString& channel);
    /// The file of a create, read into `bytes`: false, with a warning naming
    /// it and why, when it cannot be read or names no instrument.
    static bool readCreatedFile(const QString& path, QByteArray* bytes);
    /// Whether `bytes` name an instrument applyChannelXml would make;
    /// otherwise `refusal` says so.
    static bool namesInstrument(const QByteArray& bytes, QString* refusal);
    /// createInstrument from the file's `bytes`, read already (m_mixer set).
    QString createInstrumentFrom(const QByteArray& bytes, const QString& path, const QString& reuseId,
                                 bool showInPreview);
    QString textAt(const QString& path) const;
    void setTextAt(const QString& path, const QString& text);
    bool previewLoaded() const;
    /// Switches InstrumentIsCreatedFromPreview on for its scope when a
    /// preview is loaded, then back to what it was.
    class FromPreviewScope;

    qel::refptr<InstrumentControllerManager> m_instruments;
    qel::refptr<MixerController> m_mixer;
    qel::refptr<EffectsController> m_effects;
    QString m_rememberedEditClip;
    QString m_rememberedSelectedClip;
    qel::refptr<Property> m_createInstrument;
    qel::refptr<Property> m_createInstrumentWithPath;
    qel::refptr<Property> m_chooseInstrument;
    qel::refptr<Property> m_selectedPatch;
    qel::refptr<Property> m_loadUnloadPreview;
    qel::refptr<Property> m_channels;
    qel::refptr<Property> m_editClip;
    qel::refptr<Property> m_editClipProxy;
    qel::refptr<Property> m_selectedClip;
    qel::refptr<Property> m_previewClipInstrument;
    qel::refptr<Property> m_previewInstrumentXml;
    qel::refptr<Property> m_createdFromPreview;
};
