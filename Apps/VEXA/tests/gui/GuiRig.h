#pragma once
// The main window on a real client: a state map, an undo stack, the client
// built to its control layer (session controller, arranger, instrument and
// effect requests, the "Default" keyboard controller), a content file
// system holding the skin, and questions answered by a script.
//
// The skin is the repository's own ("UI/AppSkin", every file) unless a
// test hands other files. Settings and recent lists live in a temporary folder.
//
// GUI thread only.

#include "VEXAClient.h"
#include "gui/VEXAGUI.h"

#include "Session/SessionDialogs.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/TempDir.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"

#include "ContainerBuilder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace guitest {

/// Answers the questions from a queue (Cancel once it is empty) and keeps
/// what was asked.
class ScriptedDialogs : public SessionDialogs
{
public:
    struct Question
    {
        QString title;
        QString text;
        QStringList buttons;
    };

    QString openFileName(const QString& folder, const QString&) override
    {
        fileDialogFolders.push_back(folder);
        return openAnswer;
    }
    QString saveFileName(const QString&, const QString& folder, const QString&, bool*) override
    {
        fileDialogFolders.push_back(folder);
        return saveAnswer;
    }
    Answer warning(const QString& title, const QString& text, const QString& first, const QString& second,
                   const QString& third) override
    {
        asked.push_back({title, text, {first, second, third}});
        if (forwardWarnings)
            return forwardWarnings->warning(title, text, first, second, third);
        if (answers.empty())
            return ThirdButton;
        const Answer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void message(const QString& title, const QString& text) override { messages.push_back({title, text, {}}); }
    void activateMainWindow() override {}

    std::deque<Answer> answers;
    std::vector<Question> asked;
    std::vector<Question> messages;
    /// What the file dialogs answer (empty: cancelled), and the folders
    /// they started in.
    QString openAnswer;
    QString saveAnswer;
    std::vector<QString> fileDialogFolders;
    /// When set, the warnings are its to answer (the real boxes).
    SessionDialogs* forwardWarnings = nullptr;
};

/// Runs `react` after every change of one property.
class Reaction : public Property::Observer
{
public:
    Reaction(Property* property, std::function<void()> react) : m_property(property), m_react(std::move(react))
    {
        m_property->addObserver(this, false);
    }
    ~Reaction() override { m_property->removeObserver(this); }
    void stateChanged(Property*) override { m_react(); }

private:
    qel::refptr<Property> m_property;
    std::function<void()> m_react;
};

/// Every file of the repository's skin, by its content path
/// ("UI/AppSkin/Controls/Button.qml").
inline QMap<QString, QByteArray> repositorySkin()
{
    const QDir content(QStringLiteral(VARNEL_SOURCE_CONTENT));
    QMap<QString, QByteArray> files;
    QDirIterator it(content.filePath(QStringLiteral("UI/AppSkin")), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            files.insert(content.relativeFilePath(file.fileName()), file.readAll());
    }
    return files;
}

struct GuiRig
{
    /// Content files by path ("UI/AppSkin/Main.qml"); the repository's
    /// skin when empty.
    using Files = QMap<QString, QByteArray>;

    /// `prepare` runs before the client exists (settings the session node
    /// reads when it is made).
    explicit GuiRig(Files files = Files(), const std::function<void(GuiRig&)>& prepare = {})
    {
        qputenv("QML_DISABLE_DISK_CACHE", "1");
        if (prepare)
            prepare(*this);
        client = new VEXAClient(nullptr, nullptr, map.get(), &undo);
        client->setSessionDialogs(&dialogs);
        client->initControlLayer();
        if (files.isEmpty())
            files = repositorySkin();
        vfstest::ContainerBuilder builder;
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            builder.add(it.key(), it.value());
        const QString container = dir.filePath(QStringLiteral("Skin.vfsb"));
        builder.write(container);
        vfs->addContainer(container);
        makeGui();
        // As at the end of the program's start: the session is ready (Busy
        // goes off) and nothing so far is the user's to undo.
        client->captureInitialState();
        undo.clear();
    }
    ~GuiRig()
    {
        held.clear();
        delete gui;
        gui = nullptr;
        delete client;
        handler.reset();
    }

    void makeGui()
    {
        MainWindowServices services;
        services.vfs = vfs.get();
        services.undoManager = &undo;
        services.arrangerController = client->arrangerController();
        services.keyboardControllers = &client->keyboardControllers();
        services.sessionController = client->sessionController();
        services.instrumentManager = client->instrumentManager();
        services.effectsController = client->effectsController();
        services.sessionFileManager = client->sessionFileManager();
        services.dialogs = &dialogs;
        services.writableLocations = client->writableLocations();
        gui = new VEXAGUI(client, map.get(), services);
    }

    /// The property of `path`, held by the rig (a path nobody else uses
    /// would otherwise leave the map at once).
    Property* property(const char* path)
    {
        held.push_back(map->getProperty(path));
        return held.back().get();
    }

    varnel::test::TempDir dir;
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    UndoManager undo;
    ScriptedDialogs dialogs;
    VEXAClient* client = nullptr;
    qel::refptr<qelVfs> vfs{new qelVfs};
    std::unique_ptr<qelVfsFileEngineHandler> handler{std::make_unique<qelVfsFileEngineHandler>(vfs.get())};
    VEXAGUI* gui = nullptr;
    std::vector<qel::refptr<Property>> held;
};

} // namespace guitest
