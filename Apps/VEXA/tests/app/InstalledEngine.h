#pragma once
// The engine of the bounce tests with the program's Instruments node over
// the plug-ins the build places beside the program (VARNEL_PLUGIN_FOLDER)
// and a mixer node on the engine's mixer: what the tests of the installed
// plug-ins build first.

#include "Instruments/InstrumentControllerManager.h"
#include "Mixer/MixerController.h"
#include "Undo/UndoManager.h"

#include "VEXAPlaybackTest/BounceRig.h"

#include "vexaDSPFactory/vexaDSPFactory.h"

namespace apptest {

struct InstalledEngine
{
    InstalledEngine()
    {
        instruments = new InstrumentControllerManager(engine.conductor.get(), dsps.get(), &undo, &engine.client,
                                                      "Instruments", engine.map.get());
        instruments->initPlugins({VARNEL_PLUGIN_FOLDER});
        mixer = new MixerController(engine.mixer.get(), instruments.get(), &undo, engine.conductor.get(),
                                    &engine.client, "Mixer", engine.map.get(), 0);
    }
    ~InstalledEngine()
    {
        // A bounce a failed test left running ends before the controller it
        // reads goes; then the nodes go before the engine they were built on.
        if (engine.controller && engine.controller->bounceDevice())
            engine.controller->bounceDevice()->stop();
        engine.controller = nullptr;
        mixer = nullptr;
        instruments = nullptr;
    }
    InstalledEngine(const InstalledEngine&) = delete;
    InstalledEngine& operator=(const InstalledEngine&) = delete;

    bouncetest::SongEngine engine{bouncetest::SongEngine::MixerNode::Outside};
    qel::refptr<vexaDSPFactory> dsps{new vexaDSPFactory};
    UndoManager undo;
    qel::refptr<InstrumentControllerManager> instruments;
    qel::refptr<MixerController> mixer;
};

} // namespace apptest
