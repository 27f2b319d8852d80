#pragma once
// The program's Instruments node, loading the plug-ins the build places
// beside the program, and its mixer node, over a song engine of the bounce
// rig: where the tests of the real synth plug-in make their instruments.

#include "Instruments/InstrumentControllerManager.h"
#include "Mixer/MixerController.h"
#include "Undo/UndoManager.h"

#include "VEXAPlaybackTest/BounceRig.h"

#include "vexaDSPFactory/vexaDSPFactory.h"

namespace apptest {

struct SynthChannels
{
    explicit SynthChannels(bouncetest::SongEngine& engine)
        : instruments(new InstrumentControllerManager(engine.conductor.get(), dsps.get(), &undo, &engine.client,
                                                      "Instruments", engine.map.get()))
    {
        instruments->initPlugins({VARNEL_PLUGIN_FOLDER});
        mixer = new MixerController(engine.mixer.get(), instruments.get(), &undo, engine.conductor.get(),
                                    &engine.client, "Mixer", engine.map.get(), 0);
    }
    /// The mixer goes before the instruments it plays.
    ~SynthChannels()
    {
        mixer = nullptr;
        instruments = nullptr;
    }
    SynthChannels(const SynthChannels&) = delete;
    SynthChannels& operator=(const SynthChannels&) = delete;

    qel::refptr<vexaDSPFactory> dsps{new vexaDSPFactory};
    UndoManager undo;
    qel::refptr<InstrumentControllerManager> instruments;
    qel::refptr<MixerController> mixer;
};

} // namespace apptest
