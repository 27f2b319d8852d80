// The base of the controllers without a node: what it watches reaches its
// stateChanged until it goes, and the undo step of a request opens and
// closes with its scope (nested, without a stack, during an undo).

#include "Support/Controller.h"
#include "Support/UndoMacroScope.h"

#include "Undo/UndoManager.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include <gtest/gtest.h>

namespace {

class WatchingController : public Controller
{
public:
    using Controller::Controller;
    qel::refptr<Property> watchPath(const std::string& path) { return watch(path); }
    void stateChanged(Property* property) override { seen.push_back(property->path().str()); }
    std::vector<std::string> seen;
};

struct BaseRig
{
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(translators.get())};
    UndoManager undo;
};

TEST(ControllerBase, HearsWhatItWatchesUntilItGoes)
{
    BaseRig rig;
    qel::refptr<Property> level =
        rig.map->createProperty("/Client/Test/Level", DoubleTranslator::createInitialState(0.5), true);
    qel::refptr<WatchingController> controller(new WatchingController(rig.map.get(), &rig.undo));
    EXPECT_EQ(controller->stateMap(), rig.map.get());
    EXPECT_EQ(controller->undoManager(), &rig.undo);
    controller->watchPath("/Client/Test/Level");
    // Watching does not replay the current value.
    EXPECT_TRUE(controller->seen.empty());
    qobject_cast<DoubleTranslator*>(level->translator())->setValue(0.25);
    EXPECT_EQ(controller->seen, std::vector<std::string>{"/Client/Test/Level"});
    controller = nullptr;
    // A change after the controller went reaches nobody.
    qobject_cast<DoubleTranslator*>(level->translator())->setValue(0.75);

    // The three-argument form is the same controller.
    qel::refptr<WatchingController> other(new WatchingController(rig.map.get(), nullptr, 0));
    EXPECT_EQ(other->undoManager(), nullptr);
}

TEST(ControllerBase, AnUndoScopeOpensAndClosesOneMacro)
{
    BaseRig rig;
    {
        const UndoMacroScope outer(&rig.undo, "Outer");
        EXPECT_EQ(rig.undo.macroDepth(), 1);
        {
            const UndoMacroScope inner(&rig.undo, "Inner");
            EXPECT_EQ(rig.undo.macroDepth(), 2);
        }
        EXPECT_EQ(rig.undo.macroDepth(), 1);
    }
    EXPECT_EQ(rig.undo.macroDepth(), 0);
    { const UndoMacroScope none(nullptr, "Nothing"); }

    // A scope that begins while the stack undoes opens nothing, so it
    // closes nothing either, even when the undo is over by its end.
    {
        rig.undo.setActing(true);
        const UndoMacroScope duringUndo(&rig.undo, "During");
        rig.undo.setActing(false);
        EXPECT_EQ(rig.undo.macroDepth(), 0);
        rig.undo.beginMacro("Someone else's");
    }
    EXPECT_EQ(rig.undo.macroDepth(), 1);
    rig.undo.endMacro();
}

} // namespace
