// The controller factory: its node and states, which documents of a
// personality folder become personalities, which personality a device
// gets, a personality that is gone when a device needs it, and the plain
// controller's signals for what a keyboard plays.
#include "TactilinkRig.h"

#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "TestSupport/MessageCapture.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"

#include "ContainerBuilder.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <climits>
#include <thread>

using namespace tactilinkTest;

namespace {

QStringList tablePatterns(const TactilinkFactory& factory)
{
    QStringList patterns;
    for (const auto& entry : factory.personalities())
        patterns << entry.first;
    return patterns;
}

/// The pattern of the personality a controller runs ("tag"), or what it is
/// when it runs none.
std::string personalityOf(const qel::refptr<MIDIKeyboardController>& controller)
{
    if (!controller)
        return "no controller";
    const auto* scripted = qobject_cast<const TactilinkScriptedController*>(controller.get());
    return scripted ? scripted->getScriptedProperty("tag") : "plain";
}

} // namespace

// The node "TactilinkFactory" and its five states, which start afresh in
// every run whatever a session left in them.
TEST(TactilinkFactory, TheNodeHoldsFiveStatesThatStartAfresh)
{
    registerQmlTypes();
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(translators.get()));
    StateNode client(nullptr, "Client", map.get(), false);
    // Values as a loaded session would have left them.
    qel::refptr<Property> leftOver = map->createProperty("/Client/TactilinkFactory/CurrentTactilinkBankSize",
                                                         IntegerTranslator::createInitialState(8, 0, INT_MAX), true);
    qel::refptr<TactilinkFactory> factory(new TactilinkFactory(&client, map.get(), nullptr));
    EXPECT_EQ(factory->path(), "/Client/TactilinkFactory");

    const struct
    {
        const char* name;
        const char* translator;
        const char* text;
    } states[] = {
        {"KnobParameters", "StringListTranslator", ""},
        {"ReverbParameters", "StringListTranslator", ""},
        {"AutomaticDrumPadMappingSupported", "TwoStateTranslator", "Off"},
        {"CurrentTactilinkBankSize", "IntegerTranslator", "0"},
        {"CurrentTactilinkBankPosition", "IntegerTranslator", "0"},
    };
    std::vector<std::string> created;
    for (const qel::refptr<Property>& state : factory->states())
        created.push_back(state->path().str());
    for (const auto& s : states) {
        const std::string path = std::string("/Client/TactilinkFactory/") + s.name;
        Property* property = map->property(path).get();
        ASSERT_TRUE(property && property->translator()) << path;
        EXPECT_STREQ(property->translator()->metaObject()->className(), s.translator) << path;
        EXPECT_EQ(property->translator()->string().toStdString(), s.text) << path;
        EXPECT_NE(std::find(created.begin(), created.end(), path), created.end()) << path;
    }
    auto* list = qobject_cast<StringListTranslator*>(map->property("/Client/TactilinkFactory/KnobParameters")->translator());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->numStrings(), 0);
    const QString children = factory->childrenProperty()->translator()->string();
    for (const auto& s : states)
        EXPECT_FALSE(children.contains(QString::fromLatin1(s.name))) << "not saved with a session: " << s.name;
}

// Which documents of a folder become personalities: those one folder down
// whose root is a Keyboard with a valid pattern; one document per pattern,
// the later by name.
TEST(TactilinkFactory, PersonalitiesComeFromTheSubFoldersOnly)
{
    FactoryRig rig;
    const QString keys = rig.write("Keys/keys.qml", personality("Keys.*"));
    const QString pads = rig.write("Pads/pads.qml", personality("Pads"));
    rig.write("Pads/readme.txt", "Keyboard {}");
    const QString root = rig.write("stray.qml", personality("Stray"));
    const QString deep = rig.write("Deep/Deeper/deep.qml", personality("Deep"));
    const QString deeper = rig.write("Deep/Deeper/Deepest/deepest.qml", personality("Deepest"));
    const QString syntax = rig.write("Broken/syntax.qml", "import VarnelControl 1.0\nKeyboard { deviceNameRegExp: ");
    const QString other = rig.write("Other/other.qml", "import QtQml 2.15\nQtObject { property string deviceNameRegExp: \"Other\" }");
    const QString unknown = rig.write("Unknown/unknown.qml", "import VarnelControl 1.0\nKeyboard { Knob {} }");
    const QString empty = rig.write("Empty/empty.qml", personality(""));
    const QString invalid = rig.write("Invalid/invalid.qml", personality("Keys[", QString(), "invalid"));
    rig.write("Same/a.qml", personality("Same", QString(), "a"));
    const QString later = rig.write("Same/b.qml", personality("Same", QString(), "b"));

    varnel::test::MessageCapture log;
    rig.load();

    EXPECT_EQ(tablePatterns(*rig.factory), (QStringList{"Keys.*", "Pads", "Same"}));
    EXPECT_EQ(rig.factory->personalities().at("Keys.*").path, keys);
    EXPECT_EQ(rig.factory->personalities().at("Pads").path, pads);
    EXPECT_EQ(rig.factory->personalities().at("Same").path, later) << "the later document by name wins";
    // Every skipped document is named in a warning.
    for (const QString& skipped : {root, deep, deeper, syntax, other, unknown, empty, invalid})
        EXPECT_EQ(log.warnings().filter(skipped).size(), 1) << skipped.toStdString() << "\n"
                                                            << log.warnings().join('\n').toStdString();
    EXPECT_EQ(log.matching({"Failed to load personality at:", syntax}).size(), 1);
    EXPECT_EQ(log.matching({"Failed to load personality at:", other, "not a Keyboard"}).size(), 1);
    EXPECT_EQ(log.matching({"Use deviceNameRegExp property in", empty}).size(), 1);
    EXPECT_EQ(log.matching({"Successfully loaded personality at:", keys}).size(), 1);

    // Loading again replaces the table; a folder that does not exist, or
    // no folder, leaves none.
    QFile::remove(pads);
    rig.load();
    EXPECT_EQ(tablePatterns(*rig.factory), (QStringList{"Keys.*", "Same"}));
    rig.factory->loadPersonalities(rig.folder.filePath("Nowhere"));
    EXPECT_TRUE(rig.factory->personalities().empty());
    rig.load();
    rig.factory->loadPersonalities(QString());
    EXPECT_TRUE(rig.factory->personalities().empty());
}

// The program's own folder is "vfs:/Devices/Personalities", inside the
// content file system.
TEST(TactilinkFactory, PersonalitiesLoadFromTheContentFileSystem)
{
    FactoryRig rig;
    vfstest::ContainerBuilder builder;
    builder.add(QStringLiteral("Devices/Personalities/Keys/keys.qml"), personality("Keys.*", "bankSize: 8"));
    builder.add(QStringLiteral("Devices/Personalities/stray.qml"), personality("Stray"));
    const QString container = rig.folder.filePath(QStringLiteral("Content.vfsb"));
    builder.write(container);
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addContainer(container));
    qelVfsFileEngineHandler handler(vfs.get());

    rig.factory->loadPersonalities(QStringLiteral("vfs:/Devices/Personalities"));
    EXPECT_EQ(tablePatterns(*rig.factory), QStringList{"Keys.*"});
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "Keys 49", {"In"}, {});
    qel::refptr<TactilinkScriptedController> controller = rig.scripted(device.get());
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->getScriptedProperty("bankSize"), "8");
}

// Which personality a device gets: the first pattern, in text order, that
// matches the device's whole name, case counting; otherwise the plain
// controller.
TEST(TactilinkFactory, ADeviceGetsTheFirstPatternThatMatchesItsWholeName)
{
    const struct
    {
        QStringList patterns;
        const char* device;
        const char* expected;
    } cases[] = {
        {{"Keys.*", ".*"}, "Keys 49", ".*"},
        {{"Keys.*", "Pads"}, "Keys 49", "Keys.*"},
        {{"Keys"}, "Keys 49", "plain"},
        {{"Keys"}, "My Keys", "plain"},
        {{"keys.*"}, "Keys 49", "plain"},
        {{"Keys 49|Keys 61"}, "Keys 61", "Keys 49|Keys 61"},
        {{"MIDI Learnable Controller", "Keys.*"}, "MIDI Learnable Controller", "MIDI Learnable Controller"},
        {{"MIDI Learnable Controller", "Keys.*"}, "Pads 16", "MIDI Learnable Controller"},
        {{"B.*", "A.*", "[AB].*"}, "AB", "A.*"},
        {{}, "Keys 49", "plain"},
    };
    for (const auto& c : cases) {
        FactoryRig rig;
        for (int i = 0; i < c.patterns.size(); ++i)
            rig.write(QStringLiteral("P%1/p.qml").arg(i), personality(c.patterns[i]));
        rig.load();
        qel::refptr<qelIdentifiedDevice> device = makeDevice(c.device, c.device, {"In"}, {"Out"});
        EXPECT_EQ(personalityOf(rig.create(device.get())), c.expected) << c.device;
    }
    FactoryRig rig;
    EXPECT_EQ(personalityOf(rig.create(nullptr)), "no controller");
}

// A personality that is gone or broken by the time a device needs it gives
// the device no controller, and says so.
TEST(TactilinkFactory, APersonalityGoneAtCreationMakesNoControllerAndAWarning)
{
    FactoryRig rig;
    const QString keys = rig.write("Keys/keys.qml", personality("Keys.*"));
    const QString pads = rig.write("Pads/pads.qml", personality("Pads"));
    rig.load();
    ASSERT_EQ(tablePatterns(*rig.factory), (QStringList{"Keys.*", "Pads"}));

    QFile::remove(keys);
    QFile broken(pads);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("import QtQml 2.15\nQtObject {}\n");
    broken.close();

    varnel::test::MessageCapture log;
    qel::refptr<qelIdentifiedDevice> keysDevice = makeDevice("Keys 49", "Keys 49", {"In"}, {"Out"});
    qel::refptr<qelIdentifiedDevice> padsDevice = makeDevice("Pads", "Pads", {"In"}, {"Out"});
    EXPECT_EQ(rig.create(keysDevice.get()), nullptr);
    EXPECT_EQ(rig.create(padsDevice.get()), nullptr);
    EXPECT_EQ(log.matching({"can no longer be made", keys}).size(), 1) << log.warnings().join('\n').toStdString();
    EXPECT_EQ(log.matching({"can no longer be made", pads, "not a Keyboard"}).size(), 1);
    EXPECT_EQ(rig.factory->createScriptedController("Nothing stored", &rig.client, "X", rig.map.get(),
                                                    keysDevice.get()),
              nullptr);
}

// What the plain controller makes of each message: at most one signal, in
// order, for notes, bends and modulation from any input; the batch stays as
// it came.
TEST(TactilinkFactory, ThePlainControllerSignalsNotesBendsAndModulation)
{
    const struct
    {
        Bytes message;
        const char* signal;
    } cases[] = {
        {{0x90, 0x3C, 0x64}, "noteOn 60 100"},
        {{0x9F, 0x3C, 0x00}, "noteOff 60 0"},
        {{0x80, 0x3C, 0x40}, "noteOff 60 64"},
        {{0x85, 0x3C}, "noteOff 60 0"},
        {{0xE0, 0x7F, 0x7F}, "pitchBend 1"},
        {{0xE0, 0x00, 0x00}, "pitchBend 0"},
        {{0xE3, 0x00, 0x40}, "pitchBend 0.500031"},
        {{0xB0, 0x01, 0x7F}, "modulation 1"},
        {{0xB5, 0x01, 0x00}, "modulation 0"},
        {{0xB0, 0x07, 0x64}, ""},
        {{0xC0, 0x05}, ""},
        {{0xF0, 0x7E, 0x7F, 0x06, 0x02, 0xF7}, ""},
        {{0xA0, 0x3C, 0x10}, ""},
        {{}, ""},
    };
    FactoryRig rig;
    qel::refptr<MIDIKeyboardController> plain = rig.create(makeDevice("Keys", "Keys", {"In"}, {}).get());
    ASSERT_TRUE(plain);
    std::vector<std::string> heard;
    QObject::connect(plain.get(), &MIDIKeyboardController::noteOn,
                     [&](int n, int v) { heard.push_back("noteOn " + std::to_string(n) + " " + std::to_string(v)); });
    QObject::connect(plain.get(), &MIDIKeyboardController::noteOff,
                     [&](int n, int v) { heard.push_back("noteOff " + std::to_string(n) + " " + std::to_string(v)); });
    QObject::connect(plain.get(), &MIDIKeyboardController::pitchBend,
                     [&](float x) { heard.push_back("pitchBend " + QString::number(x).toStdString()); });
    QObject::connect(plain.get(), &MIDIKeyboardController::modulation,
                     [&](float x) { heard.push_back("modulation " + QString::number(x).toStdString()); });

    std::vector<qelMidiMessage> batch;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        batch.emplace_back(c.message.data(), int(c.message.size()));
        if (*c.signal)
            expected.push_back(c.signal);
    }
    plain->processMidiMessages(nullptr, int32_t(batch.size()), batch.data());
    EXPECT_EQ(heard, expected);
    for (size_t i = 0; i < batch.size(); ++i)
        EXPECT_EQ(batch[i].bytes, cases[i].message) << "left as it came: message " << i;
}

// The signals are emitted on the MIDI input thread; the user interface's
// handlers run on the GUI thread.
TEST(TactilinkFactory, PlainSignalsFromTheMidiThreadReachQmlOnTheGuiThread)
{
    FactoryRig rig;
    qel::refptr<MIDIKeyboardController> plain = rig.create(makeDevice("Keys", "Keys", {"In"}, {}).get());
    ASSERT_TRUE(plain);
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("keyboardController"), plain.get());
    QQmlComponent component(&engine);
    component.setData("import QtQml 2.15\n"
                      "QtObject {\n"
                      "    property var notes: []\n"
                      "    property bool onGuiThread: true\n"
                      "    property var handler: Connections {\n"
                      "        target: keyboardController\n"
                      "        function onNoteOn(note, velocity) { notes = notes.concat([note, velocity]) }\n"
                      "    }\n"
                      "}\n",
                      QUrl());
    std::unique_ptr<QObject> scene(component.create());
    ASSERT_TRUE(scene) << component.errorString().toStdString();

    std::thread midi([&] {
        qelMidiMessage note(0x90, 64, 90);
        plain->processMidiMessages(nullptr, 1, &note);
    });
    midi.join();
    EXPECT_TRUE(scene->property("notes").toList().isEmpty()) << "queued, not run on the MIDI thread";
    QCoreApplication::processEvents();
    EXPECT_EQ(scene->property("notes").toList(), (QVariantList{64, 90}));
}
