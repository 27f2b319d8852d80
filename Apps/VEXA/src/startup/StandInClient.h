#pragma once
// Stand-in for the client root "/Client" until the real client (controllers,
// sessions, the audio and MIDI callbacks) exists: the operations the
// application object calls, with the least behind each one.
//
// It is the host's client and renders silence (the host hands it zeroed
// outputs), owns the task manager as "/Client/TaskManager" and runs it in
// its idle work, makes "vfs:" names readable for Qt's file classes, mounts
// the user content folder, and logs the session paths
// it is asked to open.
//
// GUI thread, except process and midiReceived (device and MIDI threads),
// which touch nothing.

#include "StateMap/StateNode.h"
#include "qelHost/qelClient.h"

#include <QString>

#include <memory>

class StateMap;
class TaskManagerController;
class UndoManager;
class qelVfs;
class qelVfsFileEngineHandler;

class StandInClient : public StateNode, public qelClient
{
public:
    StandInClient(qelHost* host, qelVfs* vfs, StateMap* map, UndoManager* undoManager);
    ~StandInClient() override;

    void initPlugins();
    /// Mounts the containers of the setting "VexaContent".
    void initContent();
    /// Builds the controllers; here only the task manager.
    void initControlLayer();
    void captureInitialState();
    void createDefaultInstrument();
    void openSession(const QString& fileName);
    void releaseBounceController();
    /// Once per idle tick.
    void idle();

    TaskManagerController* taskManager() const { return m_taskManager.get(); }

    // qelClient
    void process(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                 float** outputs, int32_t frames) override;
    void midiReceived(qelMidiInDevice* device, int32_t count, const qelMidiMessage& message) override;
    void createKeyboardController(std::vector<qel::refptr<qelIdentifiedDevice>> devices) override;
    void removeKeyboardControllers() override;
    std::string scriptedDeviceProperty(std::string deviceName, std::string classPropertyName) override;

private:
    qel::refptr<qelVfs> m_vfs;
    std::unique_ptr<qelVfsFileEngineHandler> m_fileEngineHandler;
    UndoManager* const m_undoManager;
    qel::refptr<TaskManagerController> m_taskManager;
};
