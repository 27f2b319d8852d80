#pragma once
// A session node as the client builds it, on a state map of its own: a
// "Client" node with a probe (first in its list, so it is restored before
// anything else), the conductor, the Instruments node with the test DSP
// types, the session node, and the states of other nodes the session reads
// ("Arranger", "TaskManager", "SessionFileManager", "GUI"). The dialogs are
// scripted; the default instrument is a "TestSynth". Everything lives in a
// temporary folder, settings included.

#include "ControllersTest/TestInstruments.h"

#include "Files/WritableLocations.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Session/SessionController.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/TempDir.h"
#include "vexaDSPFactory/vexaDSPFactory.h"

#include <gtest/gtest.h>

#include <QList>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

namespace sessiontest {

/// Answers the session's questions from scripts; records every question.
class ScriptedDialogs : public SessionDialogs
{
public:
    struct Shown
    {
        QString kind; ///< "open", "save", "warning" or "message"
        QString title;
        QString text;
    };

    QString openFileName(const QString& folder, const QString&) override
    {
        shown.append({"open", QString(), folder});
        return openAnswers.isEmpty() ? QString() : openAnswers.takeFirst();
    }
    QString saveFileName(const QString& title, const QString& folder, const QString&, bool*) override
    {
        shown.append({"save", title, folder});
        return saveAnswers.isEmpty() ? QString() : saveAnswers.takeFirst();
    }
    Answer warning(const QString& title, const QString& text, const QString&, const QString&,
                   const QString&) override
    {
        shown.append({"warning", title, text});
        return warningAnswers.isEmpty() ? ThirdButton : warningAnswers.takeFirst();
    }
    void message(const QString& title, const QString& text) override
    {
        shown.append({"message", title, text});
        if (whileMessage)
            whileMessage();
    }
    void activateMainWindow() override { ++activations; }

    /// The kinds shown, in order.
    QStringList kinds() const
    {
        QStringList list;
        for (const Shown& s : shown)
            list << s.kind;
        return list;
    }
    QString lastText() const { return shown.isEmpty() ? QString() : shown.last().text; }

    QStringList openAnswers;
    QStringList saveAnswers;
    QList<Answer> warningAnswers;
    QList<Shown> shown;
    int activations = 0;
    /// Runs while a message shows: what the user can see then.
    std::function<void()> whileMessage;
};

/// Restored first: records the bar length the conductor has at that moment.
class ProbeNode : public StateNode
{
public:
    ProbeNode(StateNode* client, StateMap* map) : StateNode(client, "Probe", map, true) {}
    bool deserialize(bool recursive, ProgressHandler* handler) override
    {
        barLengthWhenRestored = conductor ? conductor->getStreamInfo()->barLength() : -1.0;
        return StateNode::deserialize(recursive, handler);
    }
    VEXAConductor* conductor = nullptr;
    double barLengthWhenRestored = -1.0;
};

/// Runs `operation` (an open, a save) with `atPass` called at every pass of
/// the event loop it lets run.
inline void atEveryPass(const std::function<void()>& atPass, const std::function<void()>& operation)
{
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, atPass);
    tick.start();
    operation();
}

class SessionRig : public ClientSessionRole
{
public:
    SessionRig()
        : map(new StateMap(translators.get())), client(nullptr, "Client", map.get(), false),
          probe(&client, map.get()), conductor(new VEXAConductor(&client, "Conductor", map.get(), true))
    {
        probe.conductor = conductor.get();
        controllerstest::dspCalls().clear();
        writable->addFolder(dir.filePath("User Content"));
        instruments = new InstrumentControllerManager(conductor.get(), dspFactory.get(), &undo, &client,
                                                      "Instruments", map.get());
        instruments->setWritableLocations(writable.get());
        // States of nodes the session reads and writes, as they make them.
        stopAll = map->createProperty("/Client/Arranger/StopAll",
                                      TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
        playing = map->createProperty("/Client/Arranger/ConductorIsPlaying",
                                      TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
        bouncing = map->createProperty("/Client/BounceController/IsBouncing",
                                       TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
        tasksBusy = map->createProperty("/Client/TaskManager/Busy",
                                        TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
        const auto progress = [this](const char* path) {
            return map->createProperty(path,
                                       NormalizedFloatTranslator::createInitialState(0.0f, 0.0f, 0.0f, 100.0f, 0.0f,
                                                                                     "%.0f%%", NormalizedCurve::Linear),
                                       true);
        };
        importProgress = progress("/Client/SessionFileManager/ImportProgress");
        moveProgress = progress("/Client/SessionFileManager/MoveProgress");
        mediaBusy = map->createProperty("/Client/SessionFileManager/Busy",
                                        IntegerTranslator::createInitialState(0, INT_MIN, INT_MAX), true);
        viewSpace = map->createProperty("/Client/GUI/ViewSpace", IntegerTranslator::createInitialState(0, 0, 3), true);
    }
    ~SessionRig() override
    {
        session = nullptr;
        instruments = nullptr;
    }

    /// The session node, then the start-up snapshot (as the client does at
    /// the end of start-up).
    void build(bool capture = true)
    {
        SessionController::Services services;
        services.client = this;
        services.dialogs = &dialogs;
        services.writableLocations = writable.get();
        services.clock = clock;
        session = new SessionController(&client, "Session", map.get(), &undo, nullptr, services);
        if (capture) {
            session->captureInitialState();
            createDefaultInstrument();
            undo.clear();
        }
    }

    void createDefaultInstrument() override
    {
        ++defaultInstruments;
        instruments->createInstrumentOfType("TestSynth");
    }

    /// An effect whose DSP state "Mode" holds `mode`, made as the user
    /// would (an undoable step). Answers its identifier.
    QString addEffect(const QString& mode)
    {
        const QString id = instruments->createInstrumentOfType("TestEffect");
        controllers::setText(dspState(id, "Mode").get(), mode);
        return id;
    }
    qel::refptr<Property> dspState(const QString& id, const std::string& name)
    {
        return map->property("/Client/Instruments/" + id.toStdString() + "/DSP/" + name);
    }
    /// The instrument identifiers.
    QStringList instrumentIds()
    {
        QStringList ids;
        for (const QString& name :
             ChildListTranslator::namesOf(map->property("/Client/Instruments/children")->state()))
            if (instruments->instrumentController(name))
                ids << name;
        return ids;
    }
    QString text(const std::string& path) { return controllers::text(map->property(path).get()); }
    void setText(const std::string& path, const QString& value)
    {
        controllers::setText(map->property(path).get(), value);
    }
    static bool isOn(Property* property) { return controllers::isOn(property); }
    static void setOn(Property* property, bool on) { controllers::setOn(property, on); }
    /// A session file's text with `rev` (none when null) holding `body`.
    static QByteArray stateXml(const char* rev, const QByteArray& body)
    {
        QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<StateXML";
        if (rev)
            xml += QByteArray(" rev=\"") + rev + "\"";
        return xml + ">" + body + "</StateXML>\n";
    }

    varnel::test::TempDir dir;
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map;
    StateNode client;
    ProbeNode probe;
    qel::refptr<VEXAConductor> conductor;
    qel::refptr<vexaDSPFactory> dspFactory{new vexaDSPFactory};
    UndoManager undo;
    qel::refptr<WritableLocations> writable{new WritableLocations};
    qel::refptr<InstrumentControllerManager> instruments;
    ScriptedDialogs dialogs;
    qel::refptr<SessionController> session;
    /// What the session times the event loop's passes by (build()); the
    /// steady clock when empty.
    std::function<qint64()> clock;
    int defaultInstruments = 0;

    qel::refptr<Property> stopAll;
    qel::refptr<Property> playing;
    qel::refptr<Property> bouncing;
    qel::refptr<Property> tasksBusy;
    qel::refptr<Property> importProgress;
    qel::refptr<Property> moveProgress;
    qel::refptr<Property> mediaBusy;
    qel::refptr<Property> viewSpace;
};

} // namespace sessiontest
