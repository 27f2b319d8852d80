#pragma once
// The arranger node on a client with a session node, for the tests that
// save and open songs of clips: the controllers' arranger rig, the session
// node it asks for when it is made, scripted dialogs and a folder of its own
// that sessions may be saved into.

#include "ArrangerRig.h"
#include "SessionRig.h"

#include "Files/WritableLocations.h"
#include "Session/SessionController.h"

#include "TestSupport/TempDir.h"

#include <functional>
#include <utility>

namespace arrangertest {

/// The arranger on a client with a session node, which it asks for when it
/// is made; the session's start-up state taken. `clock` times the event
/// loop's passes of a read or write (the steady clock when empty).
struct SongSession
{
    explicit SongSession(std::function<qint64()> clock = {}) : rig(false)
    {
        writable->addFolder(dir.path());
        SessionController::Services services;
        services.client = &client;
        services.dialogs = &dialogs;
        services.writableLocations = writable.get();
        services.clock = std::move(clock);
        session = new SessionController(&rig.instruments.client, "Session", rig.map, &rig.undo(), nullptr, services);
        rig.build();
        session->captureInitialState();
    }
    ~SongSession() { session = nullptr; }

    struct Client : ClientSessionRole
    {
        void createDefaultInstrument() override {}
    };
    ArrangerRig rig;
    varnel::test::TempDir dir;
    sessiontest::ScriptedDialogs dialogs;
    Client client;
    qel::refptr<WritableLocations> writable{new WritableLocations};
    qel::refptr<SessionController> session;
};

} // namespace arrangertest
