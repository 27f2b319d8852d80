#pragma once
// Keeps the MIDI processor settings (On, the processor choice, Latch and
// every state of every processor made so far) per instrument patch: the
// node "mapper" under "/Client/MIDIProcessor", a StateMapper whose set name
// (the key) is "<instrument id>-<patch name>" for the instrument of the clip
// being edited, or "Preview-<patch name>" while a patch is previewed in the
// browser. When the key changes the settings are stored under the old key
// and those of the new key restored (or reset, for a key never seen, where a
// drum instrument starts with the phrase player). Loading or previewing a
// patch from the folder the last one came from while a processor is on
// carries the settings over instead. The sets are states of this node, so
// sessions save and restore them.
//
// A restored set is applied in this order: the processor choice first (it
// switches the processor), then its category and pattern (loading a pattern
// resets module parameters), then everything else, which wins over what the
// pattern brought.
//
// Threads: GUI thread (state observers and the session's signals).

#include "StateMap/StateMapper.h"

#include <QDir>
#include <QMap>
#include <QObject>
#include <QString>

class UndoManager;

class InstrumentStateMapper : public QObject, public StateMapper
{
    Q_OBJECT

public:
    InstrumentStateMapper(UndoManager* undoManager, qel::INode* parent, const std::string& name, StateMap* map);
    ~InstrumentStateMapper() override;

    void applyStates(const std::string& name) override;
    void statesUnpacked(UnpackedStates& states) override;
    void stateChanged(Property* property) override;

    /// The key for the edited clip's instrument and patch.
    QString instrumentKey() const;

public slots:
    /// Stores the present settings under the current key (before a save).
    void updateCurrentKey();
    /// Forgets every key and drops their sets (a session reset).
    void clear();

private:
    void editClipChanged();
    void instrumentChanged();
    void patchChanged();
    void previewChanged();
    void setCurrentKey(const QString& key, bool copy);
    /// Re-asserts "On" after a restore that had it off.
    void keepOn(bool on);
    void stopObserving(qel::refptr<Property>& property);
    qel::refptr<Property> propertyAt(const QString& path) const;

    qel::refptr<Property> m_editClip;
    qel::refptr<Property> m_clipInstrumentId;
    qel::refptr<Property> m_patchName;
    qel::refptr<Property> m_instrumentXml;
    qel::refptr<Property> m_previewXml;
    qel::refptr<Property> m_previewPatchName;
    qel::refptr<Property> m_on;
    qel::refptr<Property> m_createdFromPreview;
    QMap<QString, QDir> m_keyFolders;
    QDir m_lastFolder{QString()};
    QString m_lastPreviewXml;
    UndoManager* m_undoManager;
};
