/*
 * Builds a tree of scripted parts from the list a link supplies, writes incoming field values into
 * it, and turns the tree's own signals into calls on that link. A part's index is the shared key:
 * the object and kind lists and the connected lambdas use it, with 0 for the root keyboard.
 * Construction fills the tree while nothing is connected, so the initial values are not sent back.
 * Connections exist from forward() until stopForwarding(). Signals pass through emitSignal, played
 * input first through emitDeviceInput, and changed properties through set, which reads the value
 * back from the object.
 */
#include "controller/Tactilink/PersonalityMirror.h"

#include "controller/Tactilink/PersonalityCalls.h"
#include "controller/Tactilink/PersonalityLink.h"
#include "controller/Tactilink/PersonalityTypes.h"

namespace qel::Tactilink {

using namespace Link;

namespace {

using CallName::kDeviceInput;
using CallName::kDeviceValues;
using CallName::kProgramState;

// The new object belongs to `parent` through Qt's object tree. Root yields null because the
// constructor supplies the keyboard for index 0 itself.
QObject* makePart(PartKind kind, QObject* parent)
{
    switch (kind) {
    case PartKind::Control:
        return new Scripted::Control(parent);
    case PartKind::ControlGroup:
        return new Scripted::ControlGroup(parent);
    case PartKind::NoteSubstitution:
        return new Scripted::NoteSubstitution(parent);
    case PartKind::TempoSync:
        return new Scripted::TempoSync(parent);
    case PartKind::Navigation:
        return new Scripted::Navigation(parent);
    case PartKind::Transport:
        return new Scripted::Transport(parent);
    case PartKind::Display:
        return new Scripted::Display(parent);
    case PartKind::Root:
        break;
    }
    return nullptr;
}

// Keeps the order of the bytes; an empty message gives an empty vector.
std::vector<int32_t> bytesOf(const QList<int>& list)
{
    return std::vector<int32_t>(list.begin(), list.end());
}

} // namespace

PersonalityMirror::PersonalityMirror(PersonalityLink& link)
    : m_link(link), m_root(std::make_unique<Scripted::Keyboard>())
{
    // Queued from the MIDI input thread by these names.
    Scripted::registerEnumMetaTypes();
    const std::vector<PersonalityLink::Part>& parts = link.parts();
    // Entry 0 becomes the keyboard whatever kind it is listed with, and each later part its direct
    // child. Object, kind and index are recorded in the same pass, so m_parts[i], m_kinds[i] and
    // the index found for an object stay in step.
    for (size_t i = 0; i < parts.size(); ++i) {
        QObject* object = i == 0 ? m_root.get() : makePart(parts[i].kind, m_root.get());
        m_parts.push_back(object);
        m_kinds.push_back(parts[i].kind);
        m_indexes.insert(object, int(i));
        const std::vector<Field>& fields = personalityFields(parts[i].kind);
        // Values pair with fields by position, and the shorter list ends the loop: with five
        // fields and three values, the first three are written and the other two keep the object's
        // defaults.
        for (size_t f = 0; f < fields.size() && f < parts[i].fields.size(); ++f)
            writeField(object, parts[i].kind, fields[f], parts[i].fields[f]);
    }
}

PersonalityMirror::~PersonalityMirror()
{
    // Must come before the members go: m_root is destroyed before the QObject base would drop the
    // connections, so a signal emitted during that teardown could otherwise run a lambda on a
    // half-destroyed mirror.
    stopForwarding();
}

QObject* PersonalityMirror::part(int index) const
{
    // The sign is tested before the cast, which would turn -1 into a huge number. With three
    // parts, 0 to 2 give an object, -1 and 3 give null.
    return index >= 0 && size_t(index) < m_parts.size() ? m_parts[size_t(index)] : nullptr;
}

// An index without a part also gives false, and nothing is written.
bool PersonalityMirror::apply(int index, Field field, const Value& value)
{
    QObject* object = part(index);
    if (!object)
        return false;
    // Raised just around the write: a change signal emitted on this thread runs its lambda inside
    // writeField, so the note substitution's handler still sees the flag.
    m_applying = true;
    const bool written = writeField(object, m_kinds[size_t(index)], field, value);
    m_applying = false;
    return written;
}

// Call it once, or again after stopForwarding: forwardRoot replaces the connection list, so a
// second call in a row would lose the earlier handles and each signal would be sent twice.
void PersonalityMirror::forward(CallName callName, std::function<void()> beforeDeviceInput)
{
    m_callName = std::move(callName);
    m_beforeDeviceInput = std::move(beforeDeviceInput);
    m_forwarding = true;
    // Has to precede the loop, since it assigns the whole list while forwardPart appends to it.
    forwardRoot();
    for (size_t i = 1; i < m_parts.size(); ++i)
        forwardPart(int(i));
}

void PersonalityMirror::stopForwarding()
{
    // Disconnecting does not withdraw calls already queued from the MIDI input thread. They still
    // arrive, and the lowered flag makes emitDeviceInput drop them.
    m_forwarding = false;
    for (const QMetaObject::Connection& connection : m_connections)
        disconnect(connection);
    m_connections.clear();
}

void PersonalityMirror::emitSignal(int index, Signal signal, std::vector<int32_t> numbers, const QString& text,
                                   const char* name)
{
    if (!m_forwarding)
        return;
    // The controller's current run wins over `name`; without a callback, or when it returns null,
    // `name` is used.
    const char* current = m_callName ? m_callName() : nullptr;
    PersonalityLink::CallKind kind = PersonalityLink::CallKind::Other;
    if (signal == Signal::Idle) {
        kind = PersonalityLink::CallKind::Idle;
        // The next tick comes soon enough.
        if (m_link.pending(kind) > 0)
            return;
    } else if (signal == Signal::ValueChangedFromDevice) {
        kind = PersonalityLink::CallKind::DeviceValue;
    }
    m_link.emitSignal(index, signal, numbers, text, current ? current : name, kind);
}

void PersonalityMirror::emitDeviceInput(int index, Signal signal, std::vector<int32_t> numbers)
{
    if (!m_forwarding)
        return;
    // Runs first so that whatever it sends gets to the link ahead of this input. Should it stop
    // forwarding, emitSignal tests the flag again and drops the input.
    if (m_beforeDeviceInput)
        m_beforeDeviceInput();
    emitSignal(index, signal, std::move(numbers), QString(), kDeviceInput);
}

// Takes no value: the current one is read from the object, so a setter must store before it emits.
// The index is not checked here, as the callers pass 0 or an index captured in forwardPart.
void PersonalityMirror::set(int index, Field field)
{
    if (!m_forwarding)
        return;
    const char* current = m_callName ? m_callName() : nullptr;
    m_link.set(index, field, readField(m_parts[size_t(index)], m_kinds[size_t(index)], field),
               current ? current : kProgramState);
}

void PersonalityMirror::forwardRoot()
{
    using K = Scripted::Keyboard;
    K* root = m_root.get();
    // Makes a slot for a root signal without arguments. `name` is kept as a bare pointer, so it
    // must outlive the connection, as string literals do.
    const auto plain = [this](Signal signal, const char* name) {
        return [this, signal, name] { emitSignal(0, signal, {}, QString(), name); };
    };
    // With `this` as context the connections are automatic: a lambda runs at once when the signal
    // is emitted on the mirror's thread, and is queued to that thread otherwise.
    m_connections = {
        connect(root, &K::initialized, this, plain(Signal::Initialized, "its start")),
        connect(root, &K::finalized, this, plain(Signal::Finalized, "its end")),
        connect(root, &K::activated, this, plain(Signal::Activated, "its activation")),
        connect(root, &K::deactivated, this, plain(Signal::Deactivated, "its deactivation")),
        connect(root, &K::idle, this, plain(Signal::Idle, "its idle handler")),
        connect(root, &K::mixerChannelReorder, this, plain(Signal::MixerChannelReorder, kProgramState)),
        connect(root, &K::activeChanged, this, [this] { set(0, Field::Active); }),
        // Emitted on the MIDI input thread: queued here.
        connect(root, &K::sysExReceived, this,
                [this](const QList<int>& bytes) { emitDeviceInput(0, Signal::SysExReceived, bytesOf(bytes)); }),
        connect(root, &K::noteReceived, this,
                [this](int status, int note, int velocity) {
                    // The order is fixed: status 0x90, note 60 and velocity 100 go as {144, 60,
                    // 100}.
                    emitDeviceInput(0, Signal::NoteReceived, {status, note, velocity});
                }),
    };
}

// The static_casts have no runtime check; they hold because makePart chose the object's type from
// the same kind. Lambdas capture the index by value, as they outlive this call.
void PersonalityMirror::forwardPart(int index)
{
    QObject* object = m_parts[size_t(index)];
    auto& c = m_connections;
    switch (m_kinds[size_t(index)]) {
    case PartKind::Control: {
        using C = Scripted::Control;
        auto* control = static_cast<C*>(object);
        c.push_back(connect(control, &C::valueChangedFromDevice, this, [this, index](int value) {
            emitSignal(index, Signal::ValueChangedFromDevice, {value}, QString(), kDeviceValues);
        }));
        c.push_back(connect(control, &C::valueChangedFromApp, this, [this, index](int value) {
            emitSignal(index, Signal::ValueChangedFromApp, {value}, QString(), kProgramState);
        }));
        c.push_back(connect(control, &C::valueNameChangedFromApp, this, [this, index](const QString& name) {
            emitSignal(index, Signal::ValueNameChangedFromApp, {}, name, kProgramState);
        }));
        c.push_back(connect(control, &C::valueTextualRepresentationChangedFromApp, this,
                            [this, index](const QString& text) {
                                emitSignal(index, Signal::ValueTextualRepresentationChangedFromApp, {}, text,
                                           kProgramState);
                            }));
        c.push_back(connect(control, &C::reassigningChanged, this, [this, index] { set(index, Field::Reassigning); }));
        break;
    }
    case PartKind::ControlGroup: {
        using G = Scripted::ControlGroup;
        auto* group = static_cast<G*>(object);
        // A group puts the member first: member 2 moving to 64 sends {2, 64}, where a single
        // control sends {64}.
        c.push_back(connect(group, &G::valueChangedFromDevice, this, [this, index](int member, int value) {
            emitSignal(index, Signal::ValueChangedFromDevice, {member, value}, QString(), kDeviceValues);
        }));
        c.push_back(connect(group, &G::valueChangedFromApp, this, [this, index](int member, int value) {
            emitSignal(index, Signal::ValueChangedFromApp, {member, value}, QString(), kProgramState);
        }));
        c.push_back(connect(group, &G::valueNameChangedFromApp, this, [this, index](int member, const QString& name) {
            emitSignal(index, Signal::ValueNameChangedFromApp, {member}, name, kProgramState);
        }));
        c.push_back(connect(group, &G::valueTextualRepresentationChangedFromApp, this,
                            [this, index](int member, const QString& text) {
                                emitSignal(index, Signal::ValueTextualRepresentationChangedFromApp, {member}, text,
                                           kProgramState);
                            }));
        c.push_back(connect(group, &G::reassigningChanged, this, [this, index] { set(index, Field::Reassigning); }));
        break;
    }
    case PartKind::Transport: {
        using T = Scripted::Transport;
        auto* transport = static_cast<T*>(object);
        // The button travels as its enum number, so Play sends {1}.
        c.push_back(connect(transport, &T::buttonPressed, this, [this, index](T::TransportButton button) {
            emitDeviceInput(index, Signal::ButtonPressed, {int32_t(button)});
        }));
        c.push_back(connect(transport, &T::buttonReleased, this, [this, index](T::TransportButton button) {
            emitDeviceInput(index, Signal::ButtonReleased, {int32_t(button)});
        }));
        break;
    }
    case PartKind::Navigation: {
        using N = Scripted::Navigation;
        auto* navigation = static_cast<N*>(object);
        // Numbered by Navigation's own enum, where 1 is Right and not Play; the part's index tells
        // the two apart.
        c.push_back(connect(navigation, &N::buttonPressed, this, [this, index](N::NavigationButton button) {
            emitDeviceInput(index, Signal::ButtonPressed, {int32_t(button)});
        }));
        c.push_back(connect(navigation, &N::buttonReleased, this, [this, index](N::NavigationButton button) {
            emitDeviceInput(index, Signal::ButtonReleased, {int32_t(button)});
        }));
        break;
    }
    case PartKind::Display: {
        using D = Scripted::Display;
        auto* display = static_cast<D*>(object);
        // These signals carry no value, so set reads the named field from the display.
        c.push_back(connect(display, &D::viewAreaChanged, this, [this, index] { set(index, Field::ViewArea); }));
        c.push_back(connect(display, &D::currentInstrumentNameChanged, this,
                            [this, index] { set(index, Field::CurrentInstrumentName); }));
        break;
    }
    case PartKind::TempoSync: {
        using S = Scripted::TempoSync;
        auto* sync = static_cast<S*>(object);
        c.push_back(connect(sync, &S::activeChanged, this, [this, index] { set(index, Field::Active); }));
        c.push_back(connect(sync, &S::bpmChanged, this, [this, index] { set(index, Field::Bpm); }));
        break;
    }
    case PartKind::NoteSubstitution: {
        auto* substitution = static_cast<Scripted::NoteSubstitution*>(object);
        // Both sides write this switch, so the handler must tell a local change from one that
        // apply is just writing.
        c.push_back(connect(substitution, &Scripted::NoteSubstitution::activeChanged, this, [this, index] {
            if (!m_applying)
                set(index, Field::Active);
        }));
        break;
    }
    // Nothing to connect: forwardRoot has wired the keyboard, and forward starts its loop at 1.
    case PartKind::Root:
        break;
    }
}

} // namespace qel::Tactilink
