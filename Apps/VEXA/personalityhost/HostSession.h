#pragma once
// The personality in its host: the document made in a context of its own,
// its parts as the program knows them (LinkParts.h), and the two
// directions of the conversation.
//
// To the program: Created with the parts and their fields, and the root's
// properties as texts; from then on every write of the personality to a
// field the program keeps a copy of (Changed) and to a property of the
// root (RootProperty), gathered and sent in the order first written once
// the script is over (flush), or before the personality calls the program
// (so the program sees the values the script saw).
//
// From the program: the device (Wire: "varnel" and the Keyboard's midiOut
// from then on), signals emitted again on the part they name (Emit), and
// the values the program keeps in the personality's objects (Set, written
// through the same setters the program's copy has; a write the program
// made is not told back). Quit: the personality's objects go (what they do
// on destruction runs then).
//
// GUI thread of the host.

#include "HostOperations.h"

#include "controller/Tactilink/LinkParts.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <set>
#include <utility>
#include <vector>

class ConfinedQmlEngine;
class QQmlContext;

namespace qel::Tactilink {
class NamePattern;
namespace Link {
class FrameReader;
enum class FrameType : uint8_t;
} // namespace Link
namespace Scripted {
class Keyboard;
class MIDISender;
} // namespace Scripted
} // namespace qel::Tactilink

namespace qel::PersonalityHost {

class HostChannel;

class HostSession : public QObject
{
    Q_OBJECT
public:
    HostSession(HostChannel& channel, ConfinedQmlEngine& engine);
    ~HostSession() override;

    /// Makes the document and tells the program: Created, or Failed.
    bool load(const QString& path, const QByteArray& source);
    void handle(Tactilink::Link::FrameType type, Tactilink::Link::FrameReader& reader);
    /// Sends what the personality wrote since the last time.
    void flush();
    /// The personality's objects go.
    void quit();

    HostChannel& channel() { return m_channel; }
    /// The part `object` is; -1 for none.
    int32_t partOf(const QObject* object) const;
    /// The first output port whose whole name matches; -1 for none.
    int outputMatching(const Tactilink::NamePattern& pattern) const;
    /// A new sender on output `port`.
    Tactilink::Scripted::MIDISender* senderOn(int port);

private:
    void watchParts();
    void watchRules(int part);
    void changed(int part, Tactilink::Link::Field field);
    Q_SLOT void rootPropertyChanged();
    /// Created, or Failed when the parts do not fit in a frame; whether
    /// Created went.
    bool sendCreated();
    void wire(Tactilink::Link::FrameReader& reader);
    void emitSignal(Tactilink::Link::FrameReader& reader);
    void set(Tactilink::Link::FrameReader& reader);

    HostChannel& m_channel;
    ConfinedQmlEngine& m_engine;
    HostOperations m_operations{*this};
    std::unique_ptr<QQmlContext> m_context;
    std::unique_ptr<Tactilink::Scripted::Keyboard> m_root;
    std::vector<QPointer<QObject>> m_parts;
    std::vector<Tactilink::Link::PartKind> m_kinds;
    QStringList m_outputs;
    /// Written since the last flush, in the order first written.
    std::vector<std::pair<int, Tactilink::Link::Field>> m_changed;
    std::set<std::pair<int, Tactilink::Link::Field>> m_changedSet;
    std::vector<int> m_changedProperties;
    std::set<int> m_changedPropertySet;
    /// The root's properties told to the program, by property index.
    std::vector<int> m_rootProperties;
    bool m_flushQueued = false;
    /// A write the program asked for is being made.
    bool m_applying = false;
};

} // namespace qel::PersonalityHost
