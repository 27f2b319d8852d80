#pragma once
// The Instruments node, "/Client/Instruments": owns every instrument and
// insert-effect node of the session (InstrumentController, named by its
// identifier), creates them in four ways, finds them by identifier, writes
// their elements into channel files, hands the plug-in folders to the DSP
// factory and hands out display colours for new instruments. It carries the
// request states the QML screens write for instruments and effects; the
// instrument requests and the insert-effects controller act on them.
//
// Its "children" list names every instrument node and "FamilyColors", and
// is registered for undo: an instrument made inside an undo step goes again
// when the step is undone (its name leaves the list, and the node's factory
// on the list releases it) and comes back, with its saved states, on redo.
//
// While it lives, the convolution rotary effect reads its impulses from
// the content file system (ContentImpulseSource).
//
// Threads: GUI thread (the state map's owner thread) only; no locks.

#include "Instruments/ClientInstrumentsRole.h"

#include "StateMap/StateNode.h"
#include "qelBase/Refcounted.h"

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

class ContentImpulseSource;
class InstrumentController;
class InstrumentFactory;
class QXmlStreamWriter;
class UndoManager;
class VEXAConductor;
class WritableLocations;
class vexaDSPFactory;

class InstrumentControllerManager : public virtual qel::refcounted, public StateNode, public ClientInstrumentsRole
{
public:
    /// Builds the node `name` under `parent`, its states and the factory on
    /// its "children" list, installs the impulse source, and lets a session
    /// being loaded restore the subtree.
    InstrumentControllerManager(VEXAConductor* conductor, vexaDSPFactory* dspFactory, UndoManager* undoManager,
                                qel::INode* parent, const std::string& name, StateMap* map);
    /// Removes the factory, releases the instruments, then removes the
    /// impulse source.
    ~InstrumentControllerManager() override;

    /// Lets the DSP factory load the plug-ins of each folder, in order.
    void initPlugins(const QStringList& folders);

    /// A node `id`; with a type, its DSP object. "" (and no node left) when a
    /// non-empty type makes no DSP object, or when `id` is taken.
    QString createInstrumentWithId(const QString& id, const QString& dspType);
    /// createInstrumentWithId with a new identifier.
    QString createInstrumentOfType(const QString& dspType);
    /// A node with a new identifier, loaded from the instrument file at
    /// `path`; kept (with its initial description) whatever the file held.
    QString createInstrumentFromXml(const QString& path) override;
    /// An empty node with a new identifier, for a channel file's element.
    qel::refptr<InstrumentController> createInstrumentForChannel();
    /// Drops the node `id` (nothing when there is none).
    void releaseInstrument(const QString& id);
    /// The node `id` (exact comparison); null when there is none.
    qel::refptr<InstrumentController> instrumentController(const QString& id) const;
    /// The elements of the nodes `ids` that exist, in order; the answer of
    /// the last one written, false when none was.
    bool writeInstrumentsXml(QXmlStreamWriter& writer, const QStringList& ids) const;
    /// The colour for a new instrument of the family colour `familyColor`
    /// ("#rrggbb" or a colour name), recorded in "FamilyColors".
    QString acquireUniqueColor(const QString& familyColor);

    vexaDSPFactory* dspFactory() const;
    VEXAConductor* conductor() const;
    UndoManager* undoManager() const { return m_undoManager; }
    /// Where instrument files may be written; null (the default) permits
    /// nothing.
    void setWritableLocations(WritableLocations* locations);
    WritableLocations* writableLocations() const;
    /// The instruments in creation order.
    const std::vector<qel::refptr<InstrumentController>>& instruments() const { return m_instruments; }

private:
    /// Builds a node (listed in "children") without keeping it.
    qel::refptr<InstrumentController> makeInstrument(const QString& id);
    static QString newIdentifier();

    qel::refptr<InstrumentFactory> m_instrumentFactory;
    qel::refptr<vexaDSPFactory> m_dspFactory;
    qel::refptr<VEXAConductor> m_conductor;
    std::vector<qel::refptr<InstrumentController>> m_instruments;
    qel::refptr<Property> m_instrumentIsCreatedFromPreview;
    qel::refptr<Property> m_familyColors;
    UndoManager* const m_undoManager;
    qel::refptr<WritableLocations> m_writableLocations;
    qel::refptr<ContentImpulseSource> m_impulseSource;
};
