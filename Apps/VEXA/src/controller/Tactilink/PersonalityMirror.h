#pragma once
// The program's copy of a personality that runs in a host of its own: the
// same types (a Keyboard root with its controls, groups and parts),
// made from the parts the host listed when it made the document
// (PersonalityLink::parts), kept up to date with what the personality
// writes (apply), and what the program does to them sent on to the
// personality (forwarding): the signals the controller emits on its copy
// are emitted again on the personality's objects, and the values it writes
// there (active, reassigning, the Display's, the TempoSync's, the note
// substitution's switch) written there too. So the controller, its MIDI
// dispatch, its bindings and reactions work on the copy as they would on
// the personality itself, and never wait for its script.
//
// The parts are children of the root in the link's order (LinkParts.h), so
// findChild and findChildren on the copy find what the controller always
// found. A value the host tells is written through the part's setter (its
// notify signals and the controller's callbacks follow); a note
// substitution's switch so written is not sent back.
//
// Forwarding: the signals emitted on the MIDI input thread (notes,
// system-exclusive messages, transport and navigation buttons) reach the
// link queued, on the GUI thread, in the order the thread emitted them;
// the others at once. Each goes as a call of the link named by what the
// controller runs (PersonalityCalls::current) or, outside a run, by its
// kind. An idle tick is not sent while the last one is not answered, a
// device value goes as a paced call (the controller holds the next ones
// back meanwhile: see its device values); before a call the device played
// (a note, a system-exclusive message, a transport or navigation button)
// the controller is asked for the values it holds, which were played
// before it.
//
// GUI thread; the signals named above may be emitted on the MIDI input
// thread.

#include "controller/Tactilink/LinkParts.h"

#include <QHash>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace qel::Tactilink {

class PersonalityLink;

namespace Scripted {
class Keyboard;
}

class PersonalityMirror : public QObject
{
public:
    /// What names the call a forwarded signal or value becomes: the
    /// controller's current run, or null for the signal's own name.
    using CallName = std::function<const char*()>;

    /// The copy of what `link` listed.
    explicit PersonalityMirror(PersonalityLink& link);
    ~PersonalityMirror() override;

    Scripted::Keyboard* root() const { return m_root.get(); }
    /// The part at `index`; null for none.
    QObject* part(int index) const;
    /// The index of `object`; -1 for none.
    int indexOf(const QObject* object) const { return m_indexes.value(object, -1); }
    /// The part at `index` when it is of `Type`; null otherwise.
    template <class Type>
    Type* partAs(int index) const
    {
        return qobject_cast<Type*>(part(index));
    }

    /// Writes what the host told; false when the value has a shape the
    /// field never has.
    bool apply(int index, Link::Field field, const Link::Value& value);

    /// From here on what the program does to the copy goes to the
    /// personality; `beforeDeviceInput` runs before each call the device
    /// played is sent.
    void forward(CallName callName, std::function<void()> beforeDeviceInput = {});
    /// Nothing goes any more.
    void stopForwarding();

private:
    void forwardRoot();
    void forwardPart(int index);
    void emitSignal(int index, Link::Signal signal, std::vector<int32_t> numbers, const QString& text,
                    const char* name);
    /// A call the device played: after what the controller holds.
    void emitDeviceInput(int index, Link::Signal signal, std::vector<int32_t> numbers);
    void set(int index, Link::Field field);

    PersonalityLink& m_link;
    std::unique_ptr<Scripted::Keyboard> m_root;
    std::vector<QObject*> m_parts;
    std::vector<Link::PartKind> m_kinds;
    QHash<const QObject*, int> m_indexes;
    CallName m_callName;
    std::function<void()> m_beforeDeviceInput;
    std::vector<QMetaObject::Connection> m_connections;
    bool m_forwarding = false;
    /// A value the host told is being written.
    bool m_applying = false;
};

} // namespace qel::Tactilink
