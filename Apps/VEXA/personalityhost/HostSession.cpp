/*
 * Holds the personality's object tree in the host and keeps it and the program in step over the
 * channel. load() builds the tree, numbers its parts and lists them to the program; from then on a
 * part's index in m_parts stands for it in frames both ways. Change signals end in changed() or
 * rootPropertyChanged(), which note what changed, and flush() later sends the values as they are
 * by then. In the other direction handle() passes on frames that wire up the ports, emit a signal
 * on a part or write one of its fields. Wiring reaches the personality only when load() has made a
 * root.
 */
#include "HostSession.h"

#include "HostChannel.h"

#include "controller/ConfinedQmlEngine.h"
#include "controller/Tactilink/LinkFrames.h"
#include "controller/Tactilink/NamePattern.h"
#include "controller/Tactilink/PersonalityTypes.h"

#include <QMetaProperty>
#include <QQmlContext>
#include <QTimer>

namespace qel::PersonalityHost {

using namespace qel::Tactilink::Link;
namespace Scripted = qel::Tactilink::Scripted;

namespace {

/// Sends the personality's bytes to output `port` of the device, through
/// the program.
class LinkSink : public Scripted::MidiBytesSink
{
public:
    LinkSink(HostChannel& channel, int port) : m_channel(channel), m_port(port) {}
    void send(const uint8_t* bytes, int length) override
    {
        // A null buffer or a length of 0 or less sends no frame.
        if (!bytes || length <= 0)
            return;
        // The QByteArray copies the bytes, so the caller's buffer need last no longer than this
        // call.
        m_channel.send(FrameWriter(FrameType::MidiOut)
                           .i32(m_port)
                           .bytes(QByteArray(reinterpret_cast<const char*>(bytes), length))
                           .frame());
    }

private:
    // Held by reference, so the channel must outlive every sender that still shares this sink.
    HostChannel& m_channel;
    const int m_port;
};

/// A root property's text, its UTF-8 cut to kMaxPropertyText bytes at the
/// start of a character.
QByteArray propertyText(const QObject* object, const QMetaProperty& property)
{
    QByteArray text = property.read(object).toString().toUtf8();
    if (text.size() > kMaxPropertyText) {
        int cut = kMaxPropertyText;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. The loop looks at the first byte
        // to be dropped and steps back while it is such a byte. If a three-byte character starts
        // one byte before the limit, the cut moves back by one and the character goes whole
        // instead of leaving half of it at the end.
        while (cut > 0 && (uchar(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.truncate(cut);
    }
    return text;
}

} // namespace

HostSession::HostSession(HostChannel& channel, ConfinedQmlEngine& engine) : m_channel(channel), m_engine(engine) {}

HostSession::~HostSession() = default;

// Returns true once the parts are listed and watched. Each failure sends a Failed frame with the
// reason before returning false, so the caller need not report it again.
bool HostSession::load(const QString& path, const QByteArray& source)
{
    // A context of the personality's own, so that wire() can add a name to it later and quit() can
    // drop it.
    m_context = std::make_unique<QQmlContext>(m_engine.rootContext());
    QString error;
    std::unique_ptr<QObject> object = m_engine.make(path, source, m_context.get(), &error);
    // A root of another type is discarded here with its class name as the error, and then takes
    // the same way out as a document that could not be made.
    if (object && !qobject_cast<Scripted::Keyboard*>(object.get())) {
        error = QStringLiteral("the root object is a %1, not a Keyboard")
                    .arg(QString::fromLatin1(object->metaObject()->className()));
        object.reset();
    }
    if (!object) {
        m_channel.send(FrameWriter(FrameType::Failed).text(error).frame());
        return false;
    }
    // Ownership passes to m_root; the qobject_cast above has already settled the type, so a
    // static_cast is enough.
    m_root.reset(static_cast<Scripted::Keyboard*>(object.release()));
    const std::vector<QObject*> parts = findParts(m_root.get());
    // The list counts the root among the parts, so the message names one less than the limit.
    if (parts.size() > kMaxParts) {
        m_channel.send(FrameWriter(FrameType::Failed)
                           .text(QStringLiteral("it has more than %1 controls and parts").arg(kMaxParts - 1))
                           .frame());
        return false;
    }
    // m_parts and m_kinds run in parallel, and the position in them is the number the program
    // uses. Neither may be reordered or shortened afterwards.
    for (QObject* part : parts) {
        PartKind kind;
        kindOf(part, &kind);
        m_parts.emplace_back(part);
        m_kinds.push_back(kind);
    }
    // Watching starts after the list has gone out, so no change can be reported for a part the
    // program has not heard of.
    if (!sendCreated())
        return false;
    watchParts();
    return true;
}

// Writes one frame: the part count, for each part its kind and field values, then the count of
// root properties with their names and texts. The values carry no field code, so a reader has to
// follow the same personalityFields() order.
bool HostSession::sendCreated()
{
    FrameWriter writer(FrameType::Created);
    writer.u32(uint32_t(m_parts.size()));
    for (size_t i = 0; i < m_parts.size(); ++i) {
        writer.u8(uint8_t(m_kinds[i]));
        for (Field field : personalityFields(m_kinds[i]))
            writeValue(writer, readField(m_parts[i], m_kinds[i], field));
    }
    // The parts' texts are the personality's own, of any length: listed
    // whole, or the personality is not made.
    constexpr qint64 kCount = 4;
    // The 4 bytes are the property count still to be written; it has to fit even when no property
    // follows.
    if (writer.length() + kCount > kMaxFrameBytes) {
        m_channel.send(FrameWriter(FrameType::Failed)
                           .text(QStringLiteral("its controls and parts take %1 bytes to list, more than the %2 "
                                                "bytes a frame to the program holds")
                                     .arg(writer.length())
                                     .arg(kMaxFrameBytes))
                           .frame());
        return false;
    }
    // The root's properties, in order, as many as the frame holds (a
    // property's name is as long as the personality made it).
    const QMetaObject* meta = m_root->metaObject();
    // Gathered before writing because their count goes ahead of them in the frame.
    std::vector<std::pair<QByteArray, QByteArray>> told;
    qint64 length = writer.length() + kCount;
    for (int i = 0; i < meta->propertyCount() && m_rootProperties.size() < kMaxRootProperties; ++i) {
        const QMetaProperty property = meta->property(i);
        if (!property.isReadable())
            continue;
        QByteArray name(property.name());
        QByteArray text = propertyText(m_root.get(), property);
        // Each of the two byte strings is counted with a 4-byte length in front: a name of 5 bytes
        // and a text of 10 take 23 bytes.
        const qint64 entry = 4 + name.size() + 4 + text.size();
        // A property that does not fit is passed over and the search goes on, as a shorter one
        // after it may still fit. It is left out of m_rootProperties too, so its changes are not
        // reported later.
        if (length + entry > kMaxFrameBytes)
            continue;
        length += entry;
        m_rootProperties.push_back(i);
        told.emplace_back(std::move(name), std::move(text));
    }
    writer.u32(uint32_t(told.size()));
    for (const auto& [name, text] : told)
        writer.bytes(name).bytes(text);
    m_channel.send(writer.frame());
    return true;
}

// Ties each part's change signals, or its dispatchWatch callback, to changed() with the part's
// number and the field concerned. The cases must cover the fields the program is to follow: a
// change without a connection here is not sent.
void HostSession::watchParts()
{
    for (size_t i = 0; i < m_parts.size(); ++i) {
        QObject* object = m_parts[i];
        const int part = int(i);
        // Makes a callback that holds its own copies of the part number and field, so it stays
        // valid after the loop has moved on.
        const auto on = [this, part](Field field) { return [this, part, field] { changed(part, field); }; };
        connect(object, &QObject::objectNameChanged, this, on(Field::ObjectName));
        switch (m_kinds[i]) {
        case PartKind::Root: {
            auto* root = static_cast<Scripted::Keyboard*>(object);
            connect(root, &Scripted::Keyboard::bankSizeChanged, this, on(Field::BankSize));
            connect(root, &Scripted::Keyboard::deviceNameRegExpChanged, this, on(Field::DeviceNameRegExp));
            break;
        }
        case PartKind::Control: {
            using C = Scripted::Control;
            auto* control = static_cast<C*>(object);
            connect(control, &C::enabledChanged, this, on(Field::Enabled));
            connect(control, &C::snapChanged, this, on(Field::Snap));
            connect(control, &C::softTakeOverChanged, this, on(Field::SoftTakeOver));
            connect(control, &C::suppressChanged, this, on(Field::Suppress));
            connect(control, &C::typeChanged, this, on(Field::Type));
            connect(control, &C::buttonActsChanged, this, on(Field::ButtonActs));
            connect(control, &C::controlFunctionChanged, this, on(Field::Function));
            connect(control, &C::ccChanged, this, on(Field::Number));
            break;
        }
        case PartKind::ControlGroup: {
            using G = Scripted::ControlGroup;
            auto* group = static_cast<G*>(object);
            connect(group, &G::enabledChanged, this, on(Field::Enabled));
            connect(group, &G::snapChanged, this, on(Field::Snap));
            connect(group, &G::softTakeOverChanged, this, on(Field::SoftTakeOver));
            connect(group, &G::suppressChanged, this, on(Field::Suppress));
            connect(group, &G::typeChanged, this, on(Field::Type));
            connect(group, &G::buttonActsChanged, this, on(Field::ButtonActs));
            connect(group, &G::groupFunctionChanged, this, on(Field::Function));
            group->dispatchWatch.changed = on(Field::Numbers);
            break;
        }
        case PartKind::NoteSubstitution: {
            auto* substitution = static_cast<Scripted::NoteSubstitution*>(object);
            // While set() writes a value from the program, m_applying is true and the change is
            // not sent back to where it came from.
            connect(substitution, &Scripted::NoteSubstitution::activeChanged, this, [this, part] {
                if (!m_applying)
                    changed(part, Field::Active);
            });
            connect(substitution, &Scripted::NoteSubstitution::portNameRegExpChanged, this,
                    on(Field::PortNameRegExp));
            // A changed rule list may hold new rules without a callback, so they are hooked up
            // again each time.
            substitution->dispatchWatch.changed = [this, part] {
                changed(part, Field::NoteRules);
                watchRules(part);
            };
            watchRules(part);
            break;
        }
        case PartKind::TempoSync:
            connect(static_cast<Scripted::TempoSync*>(object), &Scripted::TempoSync::portNameRegExpChanged, this,
                    on(Field::PortNameRegExp));
            break;
        case PartKind::Navigation: {
            using N = Scripted::Navigation;
            // All seven buttons report the one field Numbers; changing several of them in one
            // script run sends a single frame.
            for (auto notify : {&N::leftChanged, &N::rightChanged, &N::upChanged, &N::downChanged, &N::enterChanged,
                                &N::focusNextChanged, &N::focusPrevChanged})
                connect(static_cast<N*>(object), notify, this, on(Field::Numbers));
            break;
        }
        case PartKind::Transport:
            static_cast<Scripted::Transport*>(object)->dispatchWatch.changed = on(Field::Numbers);
            break;
        case PartKind::Display:
            connect(static_cast<Scripted::Display*>(object), &Scripted::Display::instrumentNameMaxLengthChanged, this,
                    on(Field::InstrumentNameMaxLength));
            break;
        }
    }
    // Every notifying property of the root, by the signal that notifies it
    // (the personality's own properties included).
    const QMetaObject* meta = m_root->metaObject();
    // The personality's own properties are known only at run time, so the connection is made
    // through meta-methods. The slot is looked up by its text: renaming it without changing this
    // string still compiles but connects nothing. Having no parameters, it accepts a notify signal
    // with any arguments.
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("rootPropertyChanged()"));
    std::set<int> signalsConnected;
    for (int index : m_rootProperties) {
        const QMetaProperty property = meta->property(index);
        // Properties may share a notify signal. Connecting it once is enough, as
        // rootPropertyChanged() looks for every property that uses it.
        if (property.hasNotifySignal() && signalsConnected.insert(property.notifySignalIndex()).second)
            QObject::connect(m_root.get(), property.notifySignal(), this, slot);
    }
}

void HostSession::watchRules(int part)
{
    auto* substitution = qobject_cast<Scripted::NoteSubstitution*>(m_parts[size_t(part)]);
    if (!substitution)
        return;
    // Assigning replaces the earlier callback, so calling this again for the same rules does not
    // report twice. A change in one rule marks the substitution's whole rule list.
    for (Scripted::NoteMap* rule : substitution->noteMapRules())
        rule->dispatchWatch.changed = [this, part] { changed(part, Field::NoteRules); };
}

void HostSession::changed(int part, Field field)
{
    // The set keeps a field from being listed twice, and the vector keeps the order of first
    // changes. No value is stored, so a field changed ten times before the flush goes out once,
    // with its last value.
    if (m_changedSet.insert({part, field}).second)
        m_changed.emplace_back(part, field);
    // A zero timer fires when control is back in the event loop, after the running script has
    // finished; the flag keeps further changes from queuing more timers.
    if (!m_flushQueued) {
        m_flushQueued = true;
        QTimer::singleShot(0, this, [this] { flush(); });
    }
}

void HostSession::rootPropertyChanged()
{
    // Tells which signal called the slot; Qt gives a valid index only during such a call, so this
    // cannot be called directly.
    const int signal = senderSignalIndex();
    // unique_ptr::reset clears the pointer before it deletes, so a signal sent while quit()
    // destroys the root finds m_root null and is dropped.
    const QMetaObject* meta = m_root ? m_root->metaObject() : nullptr;
    if (!meta)
        return;
    for (int index : m_rootProperties)
        if (meta->property(index).notifySignalIndex() == signal && m_changedPropertySet.insert(index).second)
            m_changedProperties.push_back(index);
    if (!m_flushQueued) {
        m_flushQueued = true;
        QTimer::singleShot(0, this, [this] { flush(); });
    }
}

void HostSession::flush()
{
    // HostOperations also calls this directly, before a queued timer has fired. That timer then
    // finds the lists empty and sends nothing, or takes along what was added since.
    m_flushQueued = false;
    // The list is taken out before any value is read. A getter that causes another change then
    // adds to a fresh list and queues a new flush, instead of altering the list this loop walks.
    const std::vector<std::pair<int, Field>> changes = std::exchange(m_changed, {});
    m_changedSet.clear();
    for (const auto& [part, field] : changes) {
        QObject* object = m_parts[size_t(part)];
        // The part may have been deleted since its change was noted.
        if (!object)
            continue;
        FrameWriter writer(FrameType::Changed);
        writer.i32(part).u8(uint8_t(field));
        writeValue(writer, readField(object, m_kinds[size_t(part)], field));
        m_channel.send(writer.frame());
    }
    const std::vector<int> properties = std::exchange(m_changedProperties, {});
    m_changedPropertySet.clear();
    if (!m_root)
        return;
    for (int index : properties) {
        const QMetaProperty property = m_root->metaObject()->property(index);
        m_channel.send(FrameWriter(FrameType::RootProperty)
                           .bytes(QByteArray(property.name()))
                           .bytes(propertyText(m_root.get(), property))
                           .frame());
    }
}

void HostSession::quit()
{
    // The objects' bindings and handlers run in the context, so the objects go before it.
    m_root.reset();
    m_context.reset();
}

int32_t HostSession::partOf(const QObject* object) const
{
    // Without this check, null would match a part whose entry has become null.
    if (!object)
        return -1;
    for (size_t i = 0; i < m_parts.size(); ++i)
        if (m_parts[i] == object)
            return int32_t(i);
    return -1;
}

// Returns the first match in the order the program listed the outputs, or -1, also when wire() has
// not yet filled the list.
int HostSession::outputMatching(const Tactilink::NamePattern& pattern) const
{
    for (int i = 0; i < m_outputs.size(); ++i)
        if (pattern.matches(m_outputs[i]))
            return i;
    return -1;
}

Scripted::MIDISender* HostSession::senderOn(int port)
{
    // Made without a parent: whoever receives the sender decides who owns it.
    auto* sender = new Scripted::MIDISender;
    sender->setSender(std::make_shared<LinkSink>(m_channel, port));
    return sender;
}

// The reader must stand at the frame's content, as each handler reads its first field at once.
// Other frame types are ignored.
void HostSession::handle(FrameType type, FrameReader& reader)
{
    switch (type) {
    case FrameType::Wire:
        wire(reader);
        break;
    case FrameType::Emit:
        emitSignal(reader);
        break;
    case FrameType::Set:
        set(reader);
        break;
    default:
        break;
    }
}

void HostSession::wire(FrameReader& reader)
{
    QString device;
    uint32_t count = 0;
    QStringList inputs;
    // The fields have no tags, so the device name and the inputs must be read to get to the
    // outputs behind them.
    reader.text(&device);
    reader.u32(&count);
    // The count comes from the frame; ok() ends the loop after a failed read, so a count larger
    // than the data does not keep it running.
    for (uint32_t i = 0; i < count && reader.ok(); ++i) {
        QString name;
        reader.text(&name);
        inputs << name;
    }
    reader.u32(&count);
    for (uint32_t i = 0; i < count && reader.ok(); ++i) {
        QString name;
        reader.text(&name);
        // A name's position here is the port number that outputMatching() returns and LinkSink
        // sends.
        m_outputs << name;
    }
    if (!m_root)
        return;
    // The personality's objects exist already: they see "varnel" from here
    // on.
    m_context->setContextProperty(QStringLiteral("varnel"), &m_operations);
    // The first output serves as the root's own MIDI out; a script gets at the others by name
    // through midiOutByRegExp.
    if (!m_outputs.isEmpty())
        m_root->setMidiOut(senderOn(0));
}

void HostSession::emitSignal(FrameReader& reader)
{
    int32_t part = 0;
    uint8_t code = 0;
    std::vector<int32_t> n;
    QString text;
    // Every frame of this type carries both the numbers and the text, whichever of them the signal
    // uses. Nothing is emitted from a frame that cannot be read in full.
    if (!reader.i32(&part) || !reader.u8(&code) || !reader.ints(&n) || !reader.text(&text))
        return;
    // The number is checked for range first, then for a part that has been deleted.
    if (part < 0 || size_t(part) >= m_parts.size() || !m_parts[size_t(part)])
        return;
    QObject* object = m_parts[size_t(part)];
    const auto signal = Signal(code);
    // Missing numbers read as 0: a NoteReceived with {60, 100} is emitted as (60, 100, 0).
    const auto at = [&n](size_t i) { return i < n.size() ? n[i] : 0; };
    // A signal code counts only together with the part's kind; a pair that has no branch here
    // emits nothing.
    switch (m_kinds[size_t(part)]) {
    case PartKind::Root: {
        auto* root = static_cast<Scripted::Keyboard*>(object);
        switch (signal) {
        case Signal::Initialized:
            emit root->initialized();
            break;
        case Signal::Finalized:
            emit root->finalized();
            break;
        case Signal::Activated:
            emit root->activated();
            break;
        case Signal::Deactivated:
            emit root->deactivated();
            break;
        case Signal::Idle:
            emit root->idle();
            break;
        case Signal::MixerChannelReorder:
            emit root->mixerChannelReorder();
            break;
        case Signal::SysExReceived:
            // Takes the whole list, of any length, where the other signals pick numbers by
            // position.
            emit root->sysExReceived(QList<int>(n.begin(), n.end()));
            break;
        case Signal::NoteReceived:
            emit root->noteReceived(at(0), at(1), at(2));
            break;
        default:
            break;
        }
        break;
    }
    case PartKind::Control: {
        auto* control = static_cast<Scripted::Control*>(object);
        if (signal == Signal::ValueChangedFromDevice)
            emit control->valueChangedFromDevice(at(0));
        else if (signal == Signal::ValueChangedFromApp)
            emit control->valueChangedFromApp(at(0));
        else if (signal == Signal::ValueNameChangedFromApp)
            emit control->valueNameChangedFromApp(text);
        else if (signal == Signal::ValueTextualRepresentationChangedFromApp)
            emit control->valueTextualRepresentationChangedFromApp(text);
        break;
    }
    case PartKind::ControlGroup: {
        auto* group = static_cast<Scripted::ControlGroup*>(object);
        if (signal == Signal::ValueChangedFromDevice)
            emit group->valueChangedFromDevice(at(0), at(1));
        else if (signal == Signal::ValueChangedFromApp)
            emit group->valueChangedFromApp(at(0), at(1));
        else if (signal == Signal::ValueNameChangedFromApp)
            emit group->valueNameChangedFromApp(at(0), text);
        else if (signal == Signal::ValueTextualRepresentationChangedFromApp)
            emit group->valueTextualRepresentationChangedFromApp(at(0), text);
        break;
    }
    case PartKind::Transport: {
        auto* transport = static_cast<Scripted::Transport*>(object);
        // Clamped so that the cast stays within 0 to 5: a 9 becomes 5 and a -1 becomes 0.
        const auto button = Scripted::Transport::TransportButton(std::clamp(at(0), 0, 5));
        if (signal == Signal::ButtonPressed)
            emit transport->buttonPressed(button);
        else if (signal == Signal::ButtonReleased)
            emit transport->buttonReleased(button);
        break;
    }
    case PartKind::Navigation: {
        auto* navigation = static_cast<Scripted::Navigation*>(object);
        // The same clamp with a range of its own, 0 to 7.
        const auto button = Scripted::Navigation::NavigationButton(std::clamp(at(0), 0, 7));
        if (signal == Signal::ButtonPressed)
            emit navigation->buttonPressed(button);
        else if (signal == Signal::ButtonReleased)
            emit navigation->buttonReleased(button);
        break;
    }
    default:
        break;
    }
}

void HostSession::set(FrameReader& reader)
{
    int32_t part = 0;
    uint8_t field = 0;
    Value value;
    if (!reader.i32(&part) || !reader.u8(&field) || !readValue(reader, &value))
        return;
    // fromProgram() decides which fields of each kind the program may write; a frame for another
    // field is dropped without a reply.
    if (part < 0 || size_t(part) >= m_parts.size() || !m_parts[size_t(part)] ||
        !fromProgram(m_kinds[size_t(part)], Field(field)))
        return;
    // The part's change signals run inside writeField(), as direct calls, so the flag has to be up
    // around exactly this call. Left up, it would also hold back changes the personality makes to
    // a substitution's active state.
    m_applying = true;
    writeField(m_parts[size_t(part)], m_kinds[size_t(part)], Field(field), value);
    m_applying = false;
}

} // namespace qel::PersonalityHost
