#pragma once
// A patch browser: the node "Browser" (instrument patches under
// "vfs:/Instrument/Patches/") or "FxBrowser" (effect patches under
// "vfs:/Effects/Patches/") under the main window's node. It scans its root
// folder into a BrowserModel, which the main scene sees as "browserModel"
// or "fxBrowserModel", and writes the file of the patch the user picks into
// its state "SelectedPatch" (a string, "" at rest, not saved). The
// instrument manager answers "/Client/GUI/Browser/SelectedPatch" by
// replacing the edited instrument's patch and setting it back to "".
//
// Layout of a root folder:
//   <root>/<category>/<category>.png         the category's icon (first *.png)
//   <root>/<category>/fc_RRGGBB              the category's colour (instruments)
//   <root>/<category>/<sub-category>/*.xml   patch files
// A patch file is an instrument file (InstrumentFile.h): its display name
// is the `instrument` element's "name"; an attribute "PatchNumber" and a
// `vfs` element with "name" and "sortIndex" place it in a numbered series
// (group "03-Core" for sortIndex 3 and name Core). A file that cannot be
// read is left out with one debug line.
//
// scan() rebuilds the whole tree and replaces the model's (so a rescan
// never lists a patch twice); it runs at construction and whenever the
// watched root folder of a local file system changes (the content file
// system's containers do not change once mounted).
//
// GUI thread only.

#include "gui/BrowserModel.h"

#include "StateMap/StateNode.h"
#include "qelBase/Refcounted.h"

#include <QMap>
#include <QObject>
#include <QString>

class QFileSystemWatcher;
class qelVfs;

class BrowserController : public QObject, public StateNode, public virtual qel::refcounted
{
    Q_OBJECT

public:
    /// `vfs` is kept for the content's lifetime; the folders are read
    /// through Qt's file classes, which reach it by "vfs:" names.
    BrowserController(qel::INode* parent, const QString& name, StateMap* map, qelVfs* vfs, const QString& root);
    ~BrowserController() override;

    BrowserModel* model() { return &m_model; }
    const QString& rootFolder() const { return m_root; }
    /// The category icons of the last scan: category folder base name (up
    /// to its first ".") -> icon URL text.
    const QMap<QString, QString>& categoryIcons() const { return m_categoryIcons; }

    /// Sets "SelectedPatch" to "", then resets the node.
    void reset() override;

    /// Reads one patch file as the scan does; false (with one debug line)
    /// when it cannot be read or names no patch.
    static bool readPatchFile(const QString& path, BrowserModel::Patch* patch);

public slots:
    void selectedPatch(const QString& path);
    /// Rebuilds the tree from the root folder (whatever `path` changed);
    /// returns true.
    bool scan(const QString& path);

private:
    void scanCategory(const QString& folder, BrowserNode& root);

    qel::refptr<qelVfs> m_vfs;
    const QString m_root;
    BrowserModel m_model;
    qel::refptr<Property> m_selectedPatch;
    QFileSystemWatcher* m_watcher = nullptr;
    QMap<QString, QString> m_categoryIcons;
};
