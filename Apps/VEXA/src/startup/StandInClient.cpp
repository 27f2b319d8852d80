/*
 * Gives the host and the application a client whose operations are mostly empty. The working path
 * is short: initContent() mounts a folder, initControlLayer() makes the task manager, and idle()
 * drives it. Audio and MIDI calls return at once and leave their buffers as they came.
 */
#include "startup/StandInClient.h"

#include "controller/TaskManagerController.h"
#include "qelHost/qelHost.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"

#include <QtDebug>

StandInClient::StandInClient(qelHost* host, qelVfs* vfs, StateMap* map, UndoManager* undoManager)
    : StateNode(nullptr, "Client", map, false), qelClient(host), m_vfs(vfs),
      m_fileEngineHandler(std::make_unique<qelVfsFileEngineHandler>(vfs)), m_undoManager(undoManager)
{
}

StandInClient::~StandInClient()
{
    // The host is gone by now (it is deleted first): touch nothing of it.
    m_taskManager.reset();
    // Goes while m_vfs still holds the file system it was made with; members are released only
    // after this body.
    m_fileEngineHandler.reset();
}

void StandInClient::initPlugins() {}

void StandInClient::initContent()
{
    // The host must be there; a null file system or an empty setting just mounts nothing.
    const std::string folder = m_host->setting("VexaContent");
    if (m_vfs && !folder.empty())
        m_vfs->addPath(folder.c_str());
}

void StandInClient::initControlLayer()
{
    m_taskManager = new TaskManagerController(this, "TaskManager", stateMap());
}

void StandInClient::captureInitialState() {}

void StandInClient::createDefaultInstrument() {}

void StandInClient::openSession(const QString& fileName)
{
    qInfo().noquote() << "Opening session" << fileName;
}

void StandInClient::releaseBounceController() {}

void StandInClient::idle()
{
    // Ticks may come before initControlLayer() has made the task manager.
    if (m_taskManager)
        m_taskManager->idle();
}

void StandInClient::process(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) {}

void StandInClient::midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) {}

void StandInClient::createKeyboardController(std::vector<qel::refptr<qelIdentifiedDevice>>) {}

void StandInClient::removeKeyboardControllers() {}

std::string StandInClient::scriptedDeviceProperty(std::string, std::string)
{
    return {};
}
