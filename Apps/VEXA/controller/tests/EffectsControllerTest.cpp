// The insert effects of a channel: the slot table over the requests and the
// reorder slot (each one undo step with its title, undone whole, the
// processors following their slots), and the whole-channel services the
// instrument requests use.

#include "RequestsRig.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace effectsControllerTest {

using controllerstest::effectPath;
using controllerstest::RequestsRig;

/// Six effect slots (2 to 7) as letters, '.' for an empty slot and '*' for
/// an effect the step made; bypass values as '1' and '0'.
struct SlotRow
{
    // Used only as the trace label, so a failing check says which row it came from.
    const char* name;
    // Position k stands for slot k + 2: "A.C..." puts A in slot 2 and C in slot 4. It is both the
    // starting state and what must be there after the undo, so '*' has no place in it.
    const char* layout;
    // Needs six characters like the layout, since both are indexed from 0 to 5. Only '1' counts as
    // bypassed.
    const char* bypass;
    /// Letters stand for effects made from "vfs:/Effects/<letter>.xml"
    /// (E and F from A and B).
    std::function<void(RequestsRig&, const std::map<char, QString>&)> act;
    // A letter means the very node the layout made, compared by identifier, not just an effect
    // from the same file.
    const char* expectedSlots;
    // Compared for empty slots too, so a bypass left behind by a moved or removed effect fails the
    // row.
    const char* expectedBypass;
    /// Undo steps the action leaves, each titled `title`.
    int steps;
    // Compared with every step the row leaves, so all steps of a row share one title. Not read
    // when `steps` is 0.
    const char* title;
};

// Maps 'E' to the file of A and 'F' to the file of B, so a full row of six needs only four files.
// The nodes still differ, because each creation returns its own identifier.
QString fileFor(char letter)
{
    return effectPath(QString(QChar(letter == 'E' ? 'A' : letter == 'F' ? 'B' : letter)));
}

// Writes a request the way the window would, as text into a state under /Client/Instruments/. The
// callers check the result directly afterwards, so the controller has to answer within the write.
void request(RequestsRig& rig, const char* state, const QString& value)
{
    rig.setText(std::string("/Client/Instruments/") + state, value);
}

// Each row gets a rig of its own, fills slots 2 to 7 from the layout, runs its action, compares,
// then undoes the row's steps and compares with the layout again.
TEST(EffectsController, SlotTable)
{
    // In the first row C sits in slot 4 with its bypass on. Removing B from slot 3 moves C there
    // and its bypass goes along, so "001000" becomes "010000".
    const std::vector<SlotRow> rows{
        {"remove closes the gap", "ABC...", "001000",
         [](RequestsRig& rig, const std::map<char, QString>& id) { request(rig, "RemoveEffect", id.at('B')); },
         "AC....", "010000", 1, "Remove Effect"},
        {"remove keeping the gap", "ABC...", "001000",
         [](RequestsRig& rig, const std::map<char, QString>& id) {
             // Here C stays in slot 4, so its bypass stays at the third position and only B's slot
             // becomes empty.
             request(rig, "RemoveEffectButPreserveOrder", id.at('B'));
         },
         "A.C...", "001000", 1, "Remove Effect"},
        {"remove the last slot", "ABCDEF", "000001",
         [](RequestsRig& rig, const std::map<char, QString>& id) { request(rig, "RemoveEffect", id.at('F')); },
         "ABCDE.", "000000", 1, "Remove Effect"},
        {"add into the first gap", "A.C...", "000000",
         [](RequestsRig& rig, const std::map<char, QString>&) {
             // The first empty position is index 1, which is slot 3. The new node's identifier
             // isn't known beforehand, hence the '*'.
             request(rig, "CreateEffectWithPath", effectPath("D"));
         },
         "A*C...", "000000", 1, "Add Effect"},
        {"add with every slot taken", "ABCDEF", "000000",
         [](RequestsRig& rig, const std::map<char, QString>&) {
             // With no empty slot the request must leave no undo step, not even an empty one.
             request(rig, "CreateEffectWithPath", effectPath("D"));
         },
         "ABCDEF", "000000", 0, ""},
        {"reorder (0, 2)", "ABCD..", "010000",
         [](RequestsRig& rig, const std::map<char, QString>&) { rig.effects->onReorderEffects(0, 2); }, "BCAD..",
         "100000", 1, "Reorder effects"},
        {"reorder (0, 2) then (2, 0)", "ABCD..", "010000",
         [](RequestsRig& rig, const std::map<char, QString>&) {
             // Indices count from 0 at slot 2. This call takes A from index 0 to index 2 and gives
             // BCAD, with B's bypass moving from index 1 to 0.
             rig.effects->onReorderEffects(0, 2);
             // Takes A from index 2 back to 0, so the slots end as they began, yet both moves stay
             // on the stack as separate steps.
             rig.effects->onReorderEffects(2, 0);
         },
         "ABCD..", "010000", 2, "Reorder effects"},
        {"reorder outside 0 to 5", "ABCD..", "010000",
         [](RequestsRig& rig, const std::map<char, QString>&) {
             // A negative index, a target past 5 and a source past 5: each has to be ignored
             // without a step.
             rig.effects->onReorderEffects(-1, 0);
             rig.effects->onReorderEffects(0, 6);
             rig.effects->onReorderEffects(6, 1);
         },
         "ABCD..", "010000", 0, ""},
    };
    for (const SlotRow& row : rows) {
        SCOPED_TRACE(row.name);
        RequestsRig rig;
        // The requests act on the current channel, so the row needs one before its action runs.
        const QString ch = rig.currentChannel();
        const QString instrument = rig.addTone();
        // Slot 1 holds the channel's instrument. It is filled so that the checks can tell if an
        // effect request ever shifts it.
        rig.setText(rig.slotPath(ch, "Instrument", 1), instrument);
        std::map<char, QString> id;
        for (int k = 0; k < 6; ++k) {
            const char letter = row.layout[k];
            if (letter != '.') {
                // The identifiers are kept outside the rig, so a row can still name an effect
                // after its action has removed it.
                id[letter] = rig.instruments->createInstrumentFromXml(fileFor(letter));
                rig.setText(rig.slotPath(ch, "Instrument", k + 2), id[letter]);
            }
            rig.set(rig.slotPath(ch, "Bypass", k + 2), row.bypass[k] == '1');
        }
        // The reverse lookup tells a new effect from the old ones: '*' accepts only an identifier
        // that isn't in here.
        std::map<QString, char> letterOf;
        for (const auto& entry : id)
            letterOf[entry.second] = entry.first;
        // Runs once after the action and once after the undo. A wanted letter must occur in the
        // layout, because id[want] would otherwise add an empty identifier and compare with that.
        auto expectSlots = [&](const char* wanted, const char* bypass, const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(rig.slot(ch, 1), instrument) << "slot 1 is never touched";
            for (int k = 0; k < 6; ++k) {
                const QString there = rig.slot(ch, k + 2);
                const char want = wanted[k];
                if (want == '.') {
                    EXPECT_EQ(there, "") << "slot " << k + 2;
                } else if (want == '*') {
                    EXPECT_TRUE(!there.isEmpty() && !letterOf.count(there)) << "a new effect in slot " << k + 2;
                } else {
                    EXPECT_EQ(there, id[want]) << "slot " << k + 2;
                }
                EXPECT_EQ(rig.bypassed(ch, k + 2), bypass[k] == '1') << "bypass " << k + 2;
                // The engine channel plays what the slot names.
                if (!there.isEmpty()) {
                    // The engine counts its slots from 0 and the states from 1, so slot 2 of the
                    // channel is processor 1 of the engine.
                    EXPECT_EQ(rig.channel(ch).engineChannel()->slotProcessor(unsigned(k + 1)), rig.node(there).dsp())
                        << "processor in slot " << k + 2;
                }
            }
        };
        // Filling the slots may have left steps of its own. Clearing them makes the count below
        // that of the action alone.
        rig.undo.clear();
        row.act(rig, id);
        expectSlots(row.expectedSlots, row.expectedBypass, "after the request");
        // All three states are checked in every row, also where the row wrote none of them. The
        // loop variable hides the request() helper inside the loop.
        for (const char* request : {"CreateEffectWithPath", "RemoveEffect", "RemoveEffectButPreserveOrder"})
            EXPECT_EQ(rig.text(std::string("/Client/Instruments/") + request), "") << request;
        // Stops the test on a wrong count, since the loops below read and undo exactly that many
        // steps.
        ASSERT_EQ(rig.undo.count(), row.steps);
        for (int s = 0; s < row.steps; ++s)
            EXPECT_EQ(rig.undo.text(s), row.title);
        for (int s = 0; s < row.steps; ++s)
            rig.undo.undo();
        // The letters still stand for the first identifiers, so a removed effect must return under
        // its old name and with its processor back in the engine channel.
        expectSlots(row.layout, row.bypass, "undone");
    }
}

// The window shows an effect's parameters as knobs, menus and switches:
// the states of its DSP node of those kinds, in the node's order.
TEST(EffectsController, AnEffectsParametersAreItsStatesOfTheKindsAUserSets)
{
    RequestsRig rig;
    const QString knobs = rig.instruments->createInstrumentFromXml(effectPath("K"));
    ASSERT_FALSE(knobs.isEmpty());
    // The order matters as well as the names, because the lists are compared element by element.
    EXPECT_EQ(rig.effects->parameterNames(knobs), QStringList({"Drive", "Time", "Sync", "Shape"}))
        << "not the node's cloning flag, a text, a number or a child node";
    const QString plain = rig.instruments->createInstrumentFromXml(effectPath("A"));
    // An effect without such states, an unknown identifier and an empty one all give an empty
    // list.
    EXPECT_EQ(rig.effects->parameterNames(plain), QStringList());
    EXPECT_EQ(rig.effects->parameterNames("NoSuchEffect"), QStringList());
    EXPECT_EQ(rig.effects->parameterNames(""), QStringList());
}

TEST(EffectsController, RequestsWithoutACurrentChannelDoNothingAndAreReset)
{
    // currentChannel() is not called on this rig, so the requests find no channel to work on.
    RequestsRig rig;
    // The count shows that a refused creation leaves no instrument behind that no slot names.
    const size_t before = rig.instruments->instruments().size();
    request(rig, "CreateEffectWithPath", effectPath("A"));
    request(rig, "RemoveEffect", "x");
    EXPECT_EQ(rig.text("/Client/Instruments/CreateEffectWithPath"), "");
    EXPECT_EQ(rig.text("/Client/Instruments/RemoveEffect"), "");
    EXPECT_EQ(rig.instruments->instruments().size(), before);
    EXPECT_EQ(rig.undo.count(), 0);
}

TEST(EffectsController, CopiesGiveNewEffectsWithTheSettingsBypassAndSends)
{
    RequestsRig rig;
    const QString source = rig.currentChannel();
    const QString target = rig.mixer->addChannel();
    const QString a = rig.instruments->createInstrumentFromXml(effectPath("A"));
    const QString c = rig.instruments->createInstrumentFromXml(effectPath("C"));
    rig.setText(rig.slotPath(source, "Instrument", 2), a);
    rig.setText(rig.slotPath(source, "Instrument", 4), c);
    // Slot 2 stays unbypassed and slot 4 is bypassed, so the copy is checked for both values.
    rig.set(rig.slotPath(source, "Bypass", 4), true);
    rig.setLevel(a, 0.125);
    rig.setLevel(c, 0.75);
    rig.setNormalized(rig.channelPath(source, "AUX1-1"), 0.25f);
    rig.setNormalized(rig.channelPath(source, "AUX1-2"), 0.5f);
    const QString kept = rig.instruments->createInstrumentFromXml(effectPath("B"));
    // Slot 3 is empty in the source and filled in the target, the case where a copy could wrongly
    // clear something.
    rig.setText(rig.slotPath(target, "Instrument", 3), kept);

    rig.effects->copyEffects(source, target);
    const QString a2 = rig.slot(target, 2);
    const QString c2 = rig.slot(target, 4);
    ASSERT_FALSE(a2.isEmpty());
    ASSERT_FALSE(c2.isEmpty());
    // New identifiers with equal levels show that the settings were copied into new nodes, instead
    // of both channels naming one node.
    EXPECT_NE(a2, a);
    EXPECT_NE(c2, c);
    EXPECT_EQ(rig.level(a2), 0.125);
    EXPECT_EQ(rig.level(c2), 0.75);
    EXPECT_FALSE(rig.bypassed(target, 2));
    EXPECT_TRUE(rig.bypassed(target, 4));
    EXPECT_EQ(rig.slot(target, 3), kept) << "an empty source slot leaves the target's";
    EXPECT_FLOAT_EQ(rig.channel(target).sends()[0]->level(), 0.25f);
    EXPECT_FLOAT_EQ(rig.channel(target).sends()[1]->level(), 0.5f);
    EXPECT_EQ(rig.slot(source, 2), a) << "the source keeps its effects";

    // The same between the channels of two instruments.
    const QString piano = rig.addTone();
    rig.setText(rig.slotPath(source, "Instrument", 1), piano);
    const QString third = rig.addToneChannel();
    // Takes two instruments instead of two channels. Each stands in slot 1 of its channel, which
    // ties it to the effects beside it.
    rig.effects->copyInstrumentEffects(piano, rig.slot(third, 1));
    EXPECT_EQ(rig.level(rig.slot(third, 4)), 0.75);

    // Resetting the sends; removing all effects of the current channel
    // (slot 1 stays) as one step.
    rig.effects->resetAuxSends(target);
    EXPECT_FLOAT_EQ(rig.channel(target).sends()[0]->level(), 0.0f);
    rig.undo.clear();
    // The empty name stands for the current channel, which is `source` here.
    rig.effects->removeAllEffects("", true);
    // Runs over all six effect slots, including those that were empty before.
    for (int n = 2; n <= 7; ++n) {
        EXPECT_EQ(rig.slot(source, n), "") << n;
        EXPECT_FALSE(rig.bypassed(source, n)) << n;
    }
    EXPECT_EQ(rig.slot(source, 1), piano);
    EXPECT_FALSE(rig.instruments->instrumentController(a)) << "released";
    ASSERT_EQ(rig.undo.count(), 1);
    EXPECT_EQ(rig.undo.text(0), "Remove All Effects");
    rig.undo.undo();
    EXPECT_EQ(rig.slot(source, 2), a);
    EXPECT_TRUE(rig.instruments->instrumentController(a)) << "back with the step's undo";
}

} // namespace effectsControllerTest
