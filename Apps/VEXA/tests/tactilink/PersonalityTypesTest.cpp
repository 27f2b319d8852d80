// The personality types as a personality meets them: their registration in
// the module "VarnelControl" 1.0, the 8-bit number lists of control groups,
// notification on every write, the controller's callbacks, the bytes a
// MIDISender puts on its port, and the optional parts' own rules.
#include "TactilinkRig.h"

#include <QMetaProperty>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace tactilinkTest;

namespace {

/// `document` made in a fresh engine; null (and the errors in `errors`)
/// when it does not load.
std::unique_ptr<QObject> makeQml(QQmlEngine& engine, const QByteArray& document, QString* errors = nullptr)
{
    // Registration comes before the component is compiled, because an import of VarnelControl
    // resolves only against types the process already knows.
    registerQmlTypes();
    QQmlComponent component(&engine);
    component.setData(document, QUrl(QStringLiteral("file:///personality.qml")));
    // The caller owns what create() returns, so a unique_ptr takes it at once. The callers declare
    // their engine before the object, so the object is destroyed first.
    std::unique_ptr<QObject> object(component.create());
    // The list is read after create(), so it holds errors from instantiation as well as from
    // compiling. Text is appended to the caller's string, not assigned.
    if (errors)
        for (const QQmlError& error : component.errors())
            *errors += error.toString();
    return object;
}

// Each element converts to its own QVariant, so one list can mix kinds, as the row with 300, -1,
// "x" and 2.0 does.
QVariantList numbers(std::initializer_list<QVariant> values)
{
    return QVariantList(values);
}

} // namespace

TEST(PersonalityTypes, TheTenTypesAndFiveEnumerationsAreTheModulesLastRows)
{
    registerQmlTypes();
    int count = 0;
    const qmltypes::Row* rows = qmltypes::rows(&count);
    QStringList tail;
    // The ten rows are addressed from the end, so rows added before them do not disturb the check.
    // A row added after them, or a change in their order, does. The table must hold at least ten
    // rows for the first index to be valid.
    for (int i = count - 10; i < count; ++i) {
        EXPECT_STREQ(rows[i].uri, "VarnelControl");
        tail << QString::fromLatin1(rows[i].name);
    }
    EXPECT_EQ(tail, (QStringList{"MIDISender", "Control", "ControlGroup", "Navigation", "Transport", "NoteSubstitution",
                                 "NoteMap", "Display", "Keyboard", "TempoSync"}));
    for (int i = 0; i < count - 10; ++i)
        EXPECT_STRNE(rows[i].uri, "VarnelControl") << "registered once, at the end";

    for (const char* name : {"NavigationButton", "TransportButton", "ViewArea", "ControlButtonAction",
                             "GroupButtonAction"}) {
        // The lookup goes by the unqualified name, so registration has to use exactly these
        // spellings. An unregistered name yields UnknownType, and the ASSERT ends the test there
        // because size and flags would mean nothing for it.
        const int id = QMetaType::type(name);
        ASSERT_NE(id, QMetaType::UnknownType) << name;
        EXPECT_EQ(QMetaType::sizeOf(id), 4) << name;
        EXPECT_TRUE(QMetaType::typeFlags(id) & QMetaType::IsEnumeration) << name;
    }
    EXPECT_NE(QMetaType::type("QList<int>"), QMetaType::UnknownType);
    EXPECT_NE(QMetaType::type("qel::Tactilink::Scripted::MIDISender*"), QMetaType::UnknownType)
        << "the controller's invokables return and take the types";
}

TEST(PersonalityTypes, APersonalityImportsVersionOneZeroOnly)
{
    const struct
    {
        const char* document;
        bool loads;
    } cases[] = {
        {"import VarnelControl 1.0\nKeyboard {}", true},
        {"import VarnelControl 2.0\nKeyboard {}", false},
        {"import VarnelControl 1.1\nKeyboard {}", false},
        {"import VarnelControl 1.0\nKeyboard { MIDISender {} Control {} ControlGroup {} Navigation {} Transport {}\n"
         "NoteSubstitution { NoteMap {} } Display {} TempoSync {} }",
         true},
        {"import VarnelControl 1.0\nKeyboard { property int a: Control.Relative + Control.OnRelease\n"
         "property int b: ControlGroup.Buttons + ControlGroup.SmartKnobs\n"
         "property int c: Navigation.FocusPrev + Transport.Loop + Display.PhrasePlayerArea }",
         true},
    };
    // Each document gets an engine of its own, so no case depends on what an earlier import
    // loaded. The collected error text is shown only when the outcome differs from the expected
    // one.
    for (const auto& c : cases) {
        QQmlEngine engine;
        QString errors;
        std::unique_ptr<QObject> object = makeQml(engine, c.document, &errors);
        EXPECT_EQ(object != nullptr, c.loads) << c.document << " " << errors.toStdString();
    }
    QQmlEngine engine;
    // Index 4 is the enumeration document, so inserting a row above it in the table means changing
    // this index too.
    std::unique_ptr<QObject> enums = makeQml(engine, cases[4].document);
    ASSERT_TRUE(enums);
    // Each property sums enumerators, so one number covers several names. For b, SmartKnobs is 12
    // (the callbacks test reports the same value), which leaves 2 for Buttons: 2 + 12 = 14.
    EXPECT_EQ(enums->property("a").toInt(), 2);
    EXPECT_EQ(enums->property("b").toInt(), 14);
    EXPECT_EQ(enums->property("c").toInt(), 16);
}

TEST(PersonalityTypes, AKeyboardListsWhatItDeclaresInOrderAndParentsIt)
{
    QQmlEngine engine;
    std::unique_ptr<QObject> object = makeQml(engine, "import VarnelControl 1.0\n"
                                                      "Keyboard { Control { cc: 1 } Control { cc: 2 }\n"
                                                      "ControlGroup {} Control { cc: 3 } }");
    auto* keyboard = qobject_cast<Scripted::Keyboard*>(object.get());
    ASSERT_TRUE(keyboard);
    // This list keeps declaration order across types, with the ControlGroup standing between the
    // second and third Control. Filtering by cast drops the group, and the remaining cc values
    // must still read 1, 2, 3.
    const QList<QObject*>& children = keyboard->childObjects();
    ASSERT_EQ(children.size(), 4);
    std::vector<int> ccs;
    for (QObject* child : children)
        if (auto* control = qobject_cast<Scripted::Control*>(child))
            ccs.push_back(control->cc());
    EXPECT_EQ(ccs, (std::vector<int>{1, 2, 3}));
    // findChildren walks the QObject parent tree, so the count of 3 proves the declared objects
    // are parented and not merely listed.
    EXPECT_EQ(keyboard->findChildren<Scripted::Control*>().size(), 3) << "the controller finds them as descendants";
    EXPECT_FALSE(keyboard->isActive()) << "inactive until a controller activates it";
}

// A group's cc and channels hold each entry's low 8 bits and know whether
// they form one consecutive run.
TEST(PersonalityTypes, GroupNumberListsKeepLowBitsAndFindTheirMembers)
{
    struct Query
    {
        int number;
        bool contained;
        // Position of the first match, or the list's length when nothing matches: 19 in {20, 21,
        // 22} gives 3. Code that uses the index has to rule out that one-past-the-end value first.
        int index;
    };
    // Only an ascending run without gaps or repeats lets an index be computed as number minus
    // first entry. The rows probe lists near that shape. In {20, 20, 21} the subtraction would put
    // 21 at 1, but it sits at 2. In {254, 255, 0} the values step up only by wrapping, and 0 must
    // still be found at 2. In the mixed row 300 becomes 44 (300 - 256), -1 becomes 255 and the
    // non-numeric "x" becomes 0. Asking for 300 finds entry 0, because the number sought is
    // reduced the same way.
    const struct
    {
        QVariantList written;
        QVariantList readBack;
        std::vector<Query> queries;
    } cases[] = {
        {numbers({20, 21, 22}), numbers({20, 21, 22}), {{20, true, 0}, {21, true, 1}, {22, true, 2}, {19, false, 3}, {23, false, 3}}},
        {numbers({22, 21}), numbers({22, 21}), {{21, true, 1}, {22, true, 0}, {20, false, 2}}},
        {numbers({5}), numbers({5}), {{5, true, 0}, {6, false, 1}}},
        {numbers({30, 10, 20}), numbers({30, 10, 20}), {{20, true, 2}, {15, false, 3}, {10, true, 1}}},
        {numbers({300, -1, QStringLiteral("x"), 2.0}), numbers({44, 255, 0, 2}), {{44, true, 0}, {300, true, 0}, {255, true, 1}, {0, true, 2}}},
        {numbers({254, 255, 0}), numbers({254, 255, 0}), {{0, true, 2}, {100, false, 3}}},
        {numbers({20, 20, 21}), numbers({20, 20, 21}), {{20, true, 0}, {21, true, 2}}},
    };
    for (const auto& c : cases) {
        Scripted::ControlGroup group;
        // The same list goes to both properties, so one set of queries checks the controller
        // numbers and the channels against identical expectations.
        group.setCC(c.written);
        group.setChannels(c.written);
        EXPECT_EQ(group.cc(), c.readBack);
        EXPECT_EQ(group.channels(), c.readBack);
        EXPECT_EQ(group.size(), c.readBack.size());
        EXPECT_EQ(group.accumulators.size(), size_t(c.readBack.size())) << "one working value per member";
        for (const Query& q : c.queries) {
            EXPECT_EQ(group.containsCC(q.number), q.contained) << q.number;
            EXPECT_EQ(group.indexOfCC(q.number), q.index) << q.number;
            EXPECT_EQ(group.containsChannel(q.number), q.contained) << q.number;
            EXPECT_EQ(group.indexOfChannel(q.number), q.index) << q.number;
        }
    }
    // An empty list after a run leaves a group without members.
    Scripted::ControlGroup group;
    // The full run is written first so that clearing has something to undo. If the run's bounds
    // outlived the list, 21 would still appear to lie inside 20 to 22.
    group.setCC(numbers({20, 21, 22}));
    group.setCC({});
    EXPECT_TRUE(group.cc().isEmpty());
    EXPECT_FALSE(group.containsCC(21));
    // Here 0 means not found, since it equals the length of the empty list. Only containsCC tells
    // it apart from a match at the first position.
    EXPECT_EQ(group.indexOfCC(21), 0);
    EXPECT_TRUE(group.accumulators.empty());
}

TEST(PersonalityTypes, AControlNumberIsEightBits)
{
    // Values wrap and are not clamped: 256 becomes 0, 300 becomes 44 and -1 becomes 255.
    const std::pair<int, int> cases[] = {{0, 0}, {7, 7}, {255, 255}, {256, 0}, {300, 44}, {-1, 255}};
    for (const auto& [written, read] : cases) {
        Scripted::Control control;
        control.setProperty("cc", written);
        EXPECT_EQ(control.property("cc").toInt(), read) << written;
    }
}

// Every write notifies, equal values included, but for the group's number
// lists and the transport's numbers, which never do.
TEST(PersonalityTypes, WritesNotifyEveryTimeButForNumberListsAndTransportButtons)
{
    const struct
    {
        // A factory rather than an object, so each row starts from a new instance. The unique_ptr
        // in the loop takes ownership of the result.
        std::function<QObject*()> make;
        const char* property;
        QVariant value;
        // Signals expected from two writes of the same value: 2 means the second, equal write
        // notifies too, and 0 means neither does.
        int notifications;
    } cases[] = {
        {[] { return new Scripted::Control; }, "snap", false, 2},
        {[] { return new Scripted::Control; }, "cc", 7, 2},
        {[] { return new Scripted::Control; }, "controlFunction", Scripted::Control::MasterVolume, 2},
        {[] { return new Scripted::ControlGroup; }, "suppress", true, 2},
        {[] { return new Scripted::ControlGroup; }, "cc", numbers({1, 2}), 0},
        {[] { return new Scripted::ControlGroup; }, "channels", numbers({1, 2}), 0},
        {[] { return new Scripted::Keyboard; }, "bankSize", 8, 2},
        {[] { return new Scripted::Keyboard; }, "deviceNameRegExp", "Keys", 2},
        {[] { return new Scripted::Navigation; }, "left", 20, 2},
        {[] { return new Scripted::Transport; }, "record", 20, 0},
        {[] { return new Scripted::NoteSubstitution; }, "active", true, 2},
        {[] { return new Scripted::Display; }, "instrumentNameMaxLength", 8, 2},
        {[] { return new Scripted::TempoSync; }, "portNameRegExp", "Out", 2},
    };
    for (const auto& c : cases) {
        std::unique_ptr<QObject> object(c.make());
        const QMetaObject* meta = object->metaObject();
        const QMetaProperty property = meta->property(meta->indexOfProperty(c.property));
        // The silent properties must declare a notify signal as well; they differ only in never
        // emitting it. The spy below also needs a valid signal to attach to.
        ASSERT_TRUE(property.hasNotifySignal()) << c.property;
        QSignalSpy spy(object.get(), property.notifySignal());
        // setProperty returns false for a name the class does not declare, even though it then
        // stores a dynamic property. The ASSERT therefore catches a misspelt row before the counts
        // are compared.
        ASSERT_TRUE(object->setProperty(c.property, c.value)) << c.property;
        ASSERT_TRUE(object->setProperty(c.property, c.value)) << c.property;
        EXPECT_EQ(spy.count(), c.notifications) << meta->className() << "." << c.property;
        EXPECT_EQ(object->property(c.property), c.value) << c.property;
    }
}

TEST(PersonalityTypes, CallbacksRunFromTheirSlotsWhenInstalled)
{
    std::vector<std::string> calls;
    Scripted::Control control;
    control.setControlFunction(Scripted::Control::MasterVolume); // nothing installed: nothing runs
    // The callback reads the new value back from the object it is handed, so the setter has to
    // store the value before it calls. With the order reversed, the string would carry the old
    // function.
    control.functionChangedCallback = [&](Scripted::Control* c) {
        calls.push_back("control function " + std::to_string(c->controlFunction()));
    };
    control.enabledChangedCallback = [&](Scripted::Control* c) { calls.push_back("control enabled " + std::to_string(c->isEnabled())); };
    control.setControlFunction(Scripted::Control::SelectedMixerChannelPan);
    control.setEnabled(false);

    Scripted::ControlGroup group;
    group.functionChangedCallback = [&](Scripted::ControlGroup* g) {
        calls.push_back("group function " + std::to_string(g->groupFunction()));
    };
    group.enabledChangedCallback = [&](Scripted::ControlGroup*) { calls.push_back("group enabled"); };
    group.setGroupFunction(Scripted::ControlGroup::SmartKnobs);
    group.setEnabled(true);

    Scripted::Keyboard keyboard;
    // This callback takes no argument, so it captures the keyboard itself and must not be called
    // after that keyboard is gone.
    keyboard.bankSizeCallback = [&] { calls.push_back("bank size " + std::to_string(keyboard.bankSize())); };
    keyboard.setBankSize(8);

    // No event loop runs before this comparison, so the callbacks must have run inside the
    // setters, in the order of the calls. The earlier MasterVolume write leaves no entry.
    EXPECT_EQ(calls, (std::vector<std::string>{"control function 3", "control enabled 0", "group function 12",
                                               "group enabled", "bank size 8"}));
}

// What a MIDISender puts on its port: each entry's low 8 bits, the whole list
// as one message; nothing without a port.
TEST(PersonalityTypes, AMidiSenderSendsTheListAsOneMessage)
{
    QVariantList long5000;
    Bytes long5000Bytes;
    for (int i = 0; i < 5000; ++i) {
        // The list forms one well-shaped system-exclusive message: 0xF0 first, 0xF7 last, and data
        // bytes kept below 0x80 by the modulo (entry 127 is 127, entry 128 is 0). A sender that
        // split long messages would record more than one entry.
        long5000 << (i == 0 ? 0xF0 : i == 4999 ? 0xF7 : i % 128);
        long5000Bytes.push_back(static_cast<unsigned char>(long5000.back().toInt()));
    }
    const struct
    {
        const char* what;
        QVariantList message;
        std::vector<Bytes> sent;
    } cases[] = {
        {"note on", numbers({0x90, 60, 100}), {{0x90, 60, 100}}},
        {"empty", {}, {}},
        {"low bits", numbers({0x1B0, -1, 7.0}), {{0xB0, 0xFF, 7}}},
        {"5000 bytes whole", long5000, {long5000Bytes}},
    };
    for (const auto& c : cases) {
        // The port is declared before the sender and held by its own reference, so it is still
        // there to be inspected after the sends.
        qel::refptr<RecordingOutPort> port(new RecordingOutPort("Out"));
        Scripted::MIDISender sender;
        sender.send(c.message); // no port end yet: nothing, no failure
        sender.setSender(std::make_shared<Scripted::qelMidiSender>(port.get()));
        sender.send(c.message);
        sender.send(c.message);
        // Two sends must give two separate, equal messages. If the bytes of the first stayed in
        // the buffer, the second note on would arrive as six bytes instead of three. For the empty
        // list the doubled expectation stays empty, so no zero-length message may reach the port.
        std::vector<Bytes> twice = c.sent;
        twice.insert(twice.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(port->sent(), twice) << c.what << ": the buffer is reused";
    }

    qel::refptr<RecordingOutPort> port(new RecordingOutPort("Out"));
    Scripted::MIDISender sender;
    sender.sendIdentityRequest();
    sender.setSender(std::make_shared<Scripted::qelMidiSender>(port.get()));
    sender.sendIdentityRequest();
    // Just one message is expected from two calls, because the request made before the port was
    // set is dropped, not queued. The bytes are the MIDI universal identity request, with 0x7F
    // addressing all devices.
    EXPECT_EQ(port->sent(), (std::vector<Bytes>{{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}));

    Scripted::qelMidiSender portless(nullptr);
    const uint8_t note[] = {0x90, 60, 100};
    portless.send(note, 3); // no port: nothing
}

TEST(PersonalityTypes, AKeyboardKeepsTheSenderItHoldsAndLetsTheReplacedOneGo)
{
    Scripted::Keyboard keyboard;
    // A QPointer turns null when its object is destroyed, which makes the deletion below
    // observable. A raw pointer would be left dangling.
    QPointer<Scripted::MIDISender> first = new Scripted::MIDISender;
    keyboard.setMidiOut(first);
    EXPECT_EQ(first->parent(), &keyboard) << "held while it is the keyboard's";
    QObject someoneElse;
    auto* elsewhere = new Scripted::MIDISender(&someoneElse);
    // Replacing the sender deletes the first one during the call itself, since the next line finds
    // it gone without any events being processed. Code that keeps a raw pointer to a parentless
    // sender must drop it before this call.
    keyboard.setMidiOut(elsewhere);
    EXPECT_TRUE(first.isNull()) << "the program's own sender goes when replaced";
    EXPECT_EQ(elsewhere->parent(), &someoneElse) << "a sender with an owner stays with it";
    // Clearing the property neither deletes nor reparents a sender that has another owner, so
    // elsewhere may still be used on the next line.
    keyboard.setMidiOut(nullptr);
    EXPECT_EQ(elsewhere->parent(), &someoneElse);
    EXPECT_EQ(keyboard.midiOut(), nullptr);
}

// The optional parts' own rules: one press and one release per held button,
// a reassigned held button released once, first-match lookups.
TEST(PersonalityTypes, NavigationPressesAndReleasesEachHeldButtonOnce)
{
    Scripted::Navigation navigation;
    std::vector<std::string> events;
    QObject::connect(&navigation, &Scripted::Navigation::buttonPressed,
                     [&](Scripted::Navigation::NavigationButton b) { events.push_back("press " + std::to_string(b)); });
    QObject::connect(&navigation, &Scripted::Navigation::buttonReleased,
                     [&](Scripted::Navigation::NavigationButton b) { events.push_back("release " + std::to_string(b)); });
    navigation.setLeft(20);
    navigation.setRight(21);
    // The second press finds the button already held and the second release finds it already up,
    // so these four calls yield one event of each kind.
    navigation.press(Scripted::Navigation::Left);
    navigation.press(Scripted::Navigation::Left);
    navigation.release(Scripted::Navigation::Left);
    navigation.release(Scripted::Navigation::Left);
    navigation.press(Scripted::Navigation::Right);
    // The button keeps its identity while its number changes, so the release names Right (1), not
    // a controller number. That release ends the hold, which is why the move to 23 adds no event.
    navigation.setRight(22); // reassigned while held: released once
    navigation.setRight(23);
    navigation.press(Scripted::Navigation::Unknown);
    navigation.release(Scripted::Navigation::Unknown);
    EXPECT_EQ(events, (std::vector<std::string>{"press 0", "release 0", "press 1", "release 1"}));

    EXPECT_EQ(navigation.buttonForCC(20), Scripted::Navigation::Left);
    // The number sought is cut to its low 8 bits: 276 becomes 20 and matches Left.
    EXPECT_EQ(navigation.buttonForCC(20 + 256), Scripted::Navigation::Left);
    EXPECT_EQ(navigation.buttonForCC(23), Scripted::Navigation::Right);
    EXPECT_EQ(navigation.buttonForCC(0), Scripted::Navigation::Up) << "unset buttons sit on controller 0";
    EXPECT_EQ(navigation.buttonForCC(99), Scripted::Navigation::Unknown);
    EXPECT_FALSE(navigation.containsCC(99));

    Scripted::Transport transport;
    transport.setProperty("record", 20);
    transport.setProperty("play", 20);
    transport.setProperty("loop", 30);
    EXPECT_TRUE(transport.containsCC(20));
    // Record and play share controller 20, and a lookup returns a single button, so play cannot be
    // reached through this number.
    EXPECT_EQ(transport.buttonForCC(20), Scripted::Transport::Record) << "the first of equal numbers";
    EXPECT_EQ(transport.buttonForCC(30), Scripted::Transport::Loop);
    EXPECT_FALSE(transport.containsCC(31));
}

TEST(PersonalityTypes, NoteSubstitutionHelpersAndTheNewPartsDefaults)
{
    const Scripted::NoteSubstitution substitution;
    EXPECT_TRUE(substitution.isNoteOff(0x90, 0));
    // The answer is not limited to note messages: a control change (0xB0) counts as note off too,
    // as does a note on with velocity 0. A caller that cares only about notes has to look at the
    // status as well.
    EXPECT_TRUE(substitution.isNoteOff(0xB0, 10));
    EXPECT_TRUE(substitution.isNoteOff(0x80, 64));
    EXPECT_TRUE(substitution.isNoteOn(0x95, 1));
    EXPECT_FALSE(substitution.isNoteOn(0x95, 0));
    // A status byte splits into its low four bits, the channel counted from 0, and its high four
    // bits, the message kind: 0x95 gives 5 and 0x90.
    EXPECT_EQ(substitution.channel(0x95), 5);
    EXPECT_EQ(substitution.status(0x95), 0x90);

    const Scripted::TempoSync tempo;
    EXPECT_EQ(tempo.bpm(), 120);
    EXPECT_FALSE(tempo.isActive());
    const Scripted::Display display;
    EXPECT_EQ(display.viewArea(), Scripted::Display::DefaultArea);
    EXPECT_TRUE(display.currentInstrumentName().isEmpty());
    const Scripted::NoteMap map;
    // The default of -1 lies outside the MIDI ranges for channel, note and velocity, so an unset
    // field cannot be confused with a real 0.
    for (int value : {map.channelIn(), map.noteIn(), map.velocityIn(), map.channelOut(), map.noteOut(), map.velocityOut()})
        EXPECT_EQ(value, -1);
}
