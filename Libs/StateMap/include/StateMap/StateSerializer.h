#pragma once
// Writer of StateXML, the text format of session files, the device
// configuration and state fragments embedded in other XML:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <StateXML rev="1.4.1.0">
//       <subset name="Client" type="">
//           <state name="IsCloning" type="1" size="144"><![CDATA[...Base64...]]></state>
//           <node name="Gui" type="Node">
//               ...
//
// One "subset" per saved path, "node" per child node (type: the text its
// parent's children list holds) and "state" per state (payload in Base64,
// without line breaks). A node's entries follow its "children" list; only
// what that list names is written, and the list itself never is.
//
// A handler hears a step (LoadProgress::progress) for every entry written (a
// state, or a node that lists nothing), each the same share of the whole,
// once a count of them, which hears steps of no share, has found how many
// there are; so a handler that lets the program's events run at its steps
// keeps the window answering however large the tree. Its stopped() ends the
// write at the next step, which then fails. Without a handler the same bytes
// are written in one go.
//
// Runs on the map's owner thread; keeps no state between calls.

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"

#include "qelBase/Refcounted.h"

#include <QString>
#include <QStringList>

class QIODevice;
class QXmlStreamWriter;

class StateSerializer : public qel::refcounted
{
public:
    /// Takes one reference to the map.
    explicit StateSerializer(StateMap* map);
    ~StateSerializer() override;

    /// Writes one "subset" per path (each ending in "/", such as "/Client/")
    /// under a "StateXML" root whose "rev" is `rev`, through a temporary file
    /// that replaces `fileName` only when everything succeeded. False, with
    /// the old file untouched, when the file cannot be written or committed,
    /// when any path fails, when the handler stopped the write, or when
    /// `paths` is empty.
    bool saveFile(const QString& fileName, const QStringList& paths, const QString& rev,
                  StateNode::ProgressHandler* handler);
    /// The same document written to `device` (already open for writing);
    /// true when every path succeeded and every byte was written. Once the
    /// handler stopped it, the device holds a part of the document only.
    bool writeFile(QIODevice* device, const QStringList& paths, const QString& rev,
                   StateNode::ProgressHandler* handler);
    /// One "subset" for `path` in a "StateXML" root without "rev", into
    /// `out`; the declaration carries no encoding. The result of writeNode.
    bool writeDocument(QString* out, const QString& path);

    /// Writes the entry at `path` (ending in "/") and everything below it: a
    /// "state" when the map has a state at the path without its "/" (nothing
    /// when that State is empty), else a "subset" (`subset`) or "node" with
    /// the attributes name and `type` holding the entries its children list
    /// names, else nothing. False when a children path holds something other
    /// than a child list, or when the handler stopped the write; enclosing
    /// elements are then closed and fail too. The handler hears the steps
    /// (see above), the entries below `path` sharing the whole.
    static bool writeNode(StateMap* map, QXmlStreamWriter* writer, const QString& path, bool subset,
                          const QString& type, StateNode::ProgressHandler* handler);

    StateMap* map() const { return m_map.get(); }

private:
    qel::refptr<StateMap> m_map;
};
