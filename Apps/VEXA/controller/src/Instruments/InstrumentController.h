#pragma once
// The node of one instrument or insert effect, "/Client/Instruments/<id>".
//
// It holds the description of a sound source as states (DSP type, content
// path, patch, names, icon, colour, attributes, instrument or effect), makes
// the DSP object its DSP type names as its child node "DSP", wraps that in
// the audio processor a mixer slot plays (announced through the state
// AudioProcessor, read through dsp()), hands the content path and then the
// patch to the DSP object, and reads or writes its description as an
// instrument file when one of its two file states is written (the file
// format: InstrumentFile.h).
//
// Content path and patch reach the DSP object in that order, each time any
// of DSPType, ContentPath or PatchName changes once the node has seen all
// three (its construction pass sees them); while an instrument file is
// applied, each of the three acts at once instead. A value announced again
// unchanged is not handed to the same DSP object again.
//
// The Instruments node (InstrumentControllerManager) creates and owns these
// nodes; they reach the DSP factory and the conductor through it.
//
// Threads: GUI thread (the state map's owner thread) only. The audio thread
// reaches the DSP object only through the processor a mixer slot holds.

#include "StateMap/StateNode.h"
#include "qelBase/Refcounted.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <string>

class AudioEventProcessor;
class InstrumentControllerManager;
class QXmlStreamReader;
class QXmlStreamWriter;
class UndoManager;
class vexaDSP;

class InstrumentController : public virtual qel::refcounted, public StateNode
{
public:
    /// One parsed `instrument` element: named texts, ordered by name (the
    /// keys: InstrumentFile.h).
    using XmlInfo = QMap<QString, QString>;

    /// Builds the node `id` below the Instruments node (listing it there),
    /// creates its states (a session being restored supplies the listed
    /// ones), reacts once to each of them and registers the user-editable
    /// ones for undo.
    InstrumentController(InstrumentControllerManager* owner, UndoManager* undoManager, const std::string& id);
    ~InstrumentController() override;

    /// The processor a mixer slot plays; null while there is no DSP object.
    AudioEventProcessor* dsp() const;
    /// The DSP object (the child "DSP"); null when there is none.
    vexaDSP* dspObject() const;
    /// The Instruments node while it lives.
    InstrumentControllerManager* owner() const;

    QString displayName() const;
    QString patchName() const;
    QString instrumentType() const;
    QString dspType() const;
    /// Whether it plays a drum kit, whose notes are drums by the General
    /// MIDI drum map: its attributes say "Drum=true" (an instrument file's
    /// attribute, any case), or its instrument file is of the library's
    /// drums family (isDrumFamilyFile).
    bool playsDrumKit() const;
    /// Each write acts like any other writer's.
    void setDSPType(const QString& type);
    void setPatchName(const QString& patch);
    void setContentPath(const QString& location);
    void setInstrumentXml(const QString& path);
    /// Writes InstrumentXml (loading the file, once per path); true when
    /// InstrumentXml is not empty afterwards.
    bool loadInstrumentXml(const QString& path);

    /// Makes the DSP object for `type` (nothing when it already is that
    /// type); an empty type, or one no creator knows, leaves none. True.
    bool syncDSP(const QString& type);
    /// Hands a content location (a patch) to the DSP object; false without one.
    bool applyContentPath(const QString& location);
    bool applyPatch(const QString& patch);

    /// Also true while the undo manager undoes or redoes.
    bool isRestoring() const override;
    void stateChanged(Property* property) override;

    // -- Instrument files (InstrumentControllerFile.cpp) ------------------------

    /// Reads the first `instrument` element from `reader` into named texts;
    /// "iconPath" is the family icon found beside `path`.
    static XmlInfo readXmlInfo(QXmlStreamReader& reader, const QString& path);
    /// Applies parsed texts; false, changing nothing, when a required one is
    /// missing.
    bool fromXmlInfo(const XmlInfo& info);
    /// Reads and applies one element as one undo step "Load Instrument";
    /// the colour follows the family of `path`. The answer of fromXmlInfo.
    bool fromXml(QXmlStreamReader& reader, const QString& path);
    /// Writes this node's `instrument` element; false for a null writer.
    bool writeXml(QXmlStreamWriter* writer) const;
    /// Writes a whole instrument file at `path`, through a temporary file
    /// that replaces it only when everything was written, and only where
    /// the writable locations permit; false (with a warning) otherwise.
    bool saveInstrumentXml(const QString& path);
    /// The user gave the instrument a name of their own.
    bool isRenamed() const;
    /// A new default name: DefaultDisplayName, and DisplayName too unless
    /// the user gave the instrument a name of their own.
    void takeDefaultName(const QString& name);
    /// `wanted` while no entry of `taken` equals it, else the first of
    /// "wanted 2", "wanted 3", ... that none equals; "" stays "".
    static QString distinctName(const QString& wanted, const QStringList& taken);

private:
    /// What the DSP object of one processor serial was last handed.
    struct Handed
    {
        int serial = 0;
        bool hasContent = false;
        bool hasPatch = false;
        QString content;
        QString patch;
    };

    void createStates();
    Handed& handedToCurrentDSP();
    void registerForUndo();
    void loadFile(const QString& value);
    void reactToSource(Property* property);
    void handOnContentAndPatch();
    void announceProcessor();
    void registerDSPStatesForUndo();
    /// The DSP states below "<path>/DSP/" as StateXML, for `dspProperties`.
    QString dspPropertiesText() const;
    void applyDSPProperties(const QString& text);

    qel::weakptr<InstrumentControllerManager> m_owner;
    qel::refptr<vexaDSP> m_dsp;
    qel::refptr<AudioEventProcessor> m_processor;

    qel::refptr<Property> m_instrumentXml;
    qel::refptr<Property> m_writeInstrumentXml;
    qel::refptr<Property> m_audioProcessor;
    qel::refptr<Property> m_instrumentMuted;
    qel::refptr<Property> m_instrumentIsSolo;
    qel::refptr<Property> m_dspType;
    qel::refptr<Property> m_patchName;
    qel::refptr<Property> m_contentPath;
    qel::refptr<Property> m_displayName;
    qel::refptr<Property> m_defaultDisplayName;
    qel::refptr<Property> m_icon;
    qel::refptr<Property> m_color;
    qel::refptr<Property> m_attributes;
    qel::refptr<Property> m_instrumentType;
    qel::refptr<Property> m_vfsb;

    UndoManager* const m_undoManager;
    QString m_currentDSPType;
    QString m_currentFile;
    bool m_dspTypeSeen = false;
    bool m_contentPathSeen = false;
    bool m_patchSeen = false;
    bool m_loading = false;
    /// AudioProcessor's value for the current processor: differs from the
    /// last one, so every new processor is announced.
    int m_processorSerial = 0;
    Handed m_handed;
};
