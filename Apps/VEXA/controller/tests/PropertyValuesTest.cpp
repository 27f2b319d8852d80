// The controllers' reads and writes of the presentation flags answer, for
// every kind of translator and in any order of kinds, what the translator's
// controller face itself answers: a kind without a face reads false and
// ignores writes.

#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ActionHoldTranslator.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/BiLinearTranslator.h"
#include "StateMap/StateTranslator/BufferTranslator.h"
#include "StateMap/StateTranslator/ByteArrayTranslator.h"
#include "StateMap/StateTranslator/DeltaActionTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/MeterTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TimeTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include <gtest/gtest.h>

#include <QtGlobal>
#include <climits>
#include <string>
#include <vector>

using namespace controllers;

namespace {

// One row of a test table. The name ends the property's path and labels failures, so it must be
// unique within its table; hasFace is the result the first test expects from casting the
// translator to ExternalControllerTranslator.
struct Kind
{
    const char* name;
    State initial;
    bool hasFace;
};

TEST(PropertyValues, PresentationFlagsFollowEachKindsControllerFace)
{
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    // Declared after the factory, so this reference is released first and the factory, passed as a
    // bare pointer, is still held at that point.
    qel::refptr<StateMap> map(new StateMap(translators.get()));
    // More kinds than any short list of recent kinds holds, so that every
    // kind is met again after others pushed it out.
    const std::vector<Kind> kinds = {
        {"Double", DoubleTranslator::createInitialState(1.0), false},
        {"TwoState", TwoStateTranslator::createInitialState(false, false, "Off", "On"), true},
        {"Text", StringTranslator::createInitialState("a", false), false},
        {"List", StringListTranslator::createInitialState(0, 0, {"A", "B"}), true},
        {"Integer", IntegerTranslator::createInitialState(0, INT_MIN, INT_MAX), false},
        {"Trigger", ActionTriggerTranslator::createInitialState(false, false, "", "Go"), true},
        {"Buffer", BufferTranslator::createInitialState(0, nullptr, 0), false},
        {"Hold", ActionHoldTranslator::createInitialState(false, false, "", "Hold"), true},
        {"Bytes", ByteArrayTranslator::createInitialState(), false},
        {"Normalized",
         NormalizedFloatTranslator::createInitialState(0.5f, 0.5f, 0.0f, 1.0f, 0.01f, "%.2f", NormalizedCurve::Linear),
         true},
        {"Time", TimeTranslator::createInitialState(), false},
        {"Delta", DeltaActionTranslator::createInitialState(), true},
        {"BiLinear", BiLinearTranslator::createInitialState(0.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.01f, "%.2f"), true},
        {"Meter", MeterTranslator::createInitialState(), true},
    };
    // Runs parallel to kinds: properties[i] was made from kinds[i]. The checks after the loop pick
    // rows 1 (TwoState) and 5 (Trigger) by index, so reordering the table changes what they test.
    std::vector<qel::refptr<Property>> properties;
    for (const Kind& kind : kinds)
        properties.push_back(map->createProperty(std::string("/Client/Test/") + kind.name, kind.initial, true));

    // Rounds 0 and 2 write flashing true and editable false, round 1 the opposite, so each flag is
    // written both ways and then turned back.
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < kinds.size(); ++i) {
            SCOPED_TRACE(std::string(kinds[i].name) + " round " + std::to_string(round));
            Property* property = properties[i].get();
            auto* face = qobject_cast<ExternalControllerTranslator*>(property->translator());
            // Stops the test if a row's hasFace is wrong. Below, a null face makes each "face &&
            // ..." expectation false, which is the answer required of a kind without a face.
            ASSERT_EQ(face != nullptr, kinds[i].hasFace);
            const bool on = round % 2 == 0;
            setFlashing(property, on);
            EXPECT_EQ(isFlashing(property), face && face->flashing());
            // Read between the two writes, so it sees the change type setFlashing left, before
            // setEditable can replace it. A type of 5 or more counts as a presentation change.
            EXPECT_EQ(isPresentationChange(property), face && face->lastChangeType() >= 5);
            // Editable gets the opposite of flashing, so a reader that mixed up the two flags
            // would disagree with the face.
            setEditable(property, !on);
            EXPECT_EQ(isEditable(property), face && face->editable());
        }
    }
    // The writes reach a switch and a trigger.
    for (size_t i : {size_t(1), size_t(5)}) {
        // The properties above left round 2 with flashing already written true. A new path, such
        // as "/Client/Test/FreshTwoState", gives a property these rounds never wrote to.
        qel::refptr<Property> fresh = map->createProperty(std::string("/Client/Test/Fresh") + kinds[i].name,
                                                          kinds[i].initial, true);
        setFlashing(fresh.get(), true);
        // The loop only compares reader with face, and would pass if a write changed neither; here
        // the written value itself is required.
        EXPECT_TRUE(isFlashing(fresh.get()));
        EXPECT_TRUE(isPresentationChange(fresh.get()));
    }
    // A value change after a presentation change is no presentation change.
    setOn(properties[1].get(), true);
    // The last presentation write to this property was setEditable(false) in round 2; the switch
    // started off, so setOn(true) is a real change of value.
    EXPECT_FALSE(isPresentationChange(properties[1].get()));
    EXPECT_FALSE(isPresentationChange(nullptr));
    EXPECT_FALSE(isEditable(nullptr));
}

// A Qt message handler is a plain function and cannot capture, so it finds the test's list through
// this pointer. Null means nothing is collected.
std::vector<std::string>* g_warnings = nullptr;

void keepWarning(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    // Messages of other types are dropped, and nothing is passed on to the previous handler, so
    // output is silent while this one is installed.
    if (g_warnings && type == QtWarningMsg)
        g_warnings->push_back(text.toStdString());
}

/// Everything the readers answer of one property, and the warnings given.
struct Reading
{
    QString text;
    double number;
    bool on, editable, flashing, presentation;
    std::vector<std::string> warnings;
    bool operator==(const Reading& o) const
    {
        // Numbers are compared exactly, so a NaN would never match itself. Warnings must agree in
        // text, count and order.
        return text == o.text && number == o.number && on == o.on && editable == o.editable
               && flashing == o.flashing && presentation == o.presentation && warnings == o.warnings;
    }
};

TEST(PropertyValues, ValuesAreReadWithoutMakingATranslatorAndAsTheTranslatorReadsThem)
{
    // Each state is read twice, at the same path in two maps: once through
    // the readers alone, once after its translator was made. The answers and
    // the warnings about malformed payloads are the same; the readers of
    // numbers, texts and switches make no translator.
    State shortDouble(StateType::Double, 3);
    State shortSwitch(StateType::TwoState, 10);
    State shortTrigger(StateType::ActionTrigger, 20);
    State flashingSwitch = TwoStateTranslator::createInitialState(true, false, "Off", "On");
    // Sound states stand beside emptied or shortened ones of the same type, so both the plain
    // answers and the handling of malformed payloads are compared.
    const std::vector<Kind> kinds = {
        {"Double", DoubleTranslator::createInitialState(2.5), false},
        {"EmptyDouble", State(StateType::Double, 0), false},
        {"ShortDouble", shortDouble, false},
        {"Text", StringTranslator::createInitialState("a text", false), false},
        {"EmptyText", State(StateType::String, 0), false},
        {"Switch", TwoStateTranslator::createInitialState(true, false, "Off", "On"), true},
        {"ShortSwitch", shortSwitch, true},
        {"Trigger", ActionTriggerTranslator::createInitialState(false, false, "", "Go"), true},
        {"ShortTrigger", shortTrigger, true},
        {"Hold", ActionHoldTranslator::createInitialState(true, false, "", "Hold"), true},
        {"Integer", IntegerTranslator::createInitialState(4, INT_MIN, INT_MAX), false},
        {"Untyped", State(16, 4), false},
    };
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    qel::refptr<StateMap> readersOnly(new StateMap(translators.get()));
    qel::refptr<StateMap> withTranslators(new StateMap(translators.get()));
    std::vector<std::string> warnings;
    g_warnings = &warnings;
    // The handler is process-wide and writes to a local vector. Keep ASSERT macros out of the
    // stretch up to the restore: their early return would leave it installed with a dangling
    // pointer.
    const QtMessageHandler previous = qInstallMessageHandler(keepWarning);
    bool anyWarned = false;
    auto read = [&warnings](Property* p) {
        // Drops whatever was reported before, including while the properties and the translator
        // were made, so a Reading holds only its own warnings.
        warnings.clear();
        Reading r{text(p), number(p), isOn(p), isEditable(p), isFlashing(p), isPresentationChange(p), {}};
        // Copied only now, because the calls in the braces above produce the warnings. Braces
        // evaluate left to right, so both properties are asked in the same order.
        r.warnings = warnings;
        return r;
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string path = std::string("/Client/Read/") + kind.name;
        qel::refptr<Property> bare = readersOnly->createProperty(path, kind.initial, true);
        qel::refptr<Property> made = withTranslators->createProperty(path, kind.initial, true);
        // Called only for its effect: the translator has to exist before this property is read.
        made->translator();
        const Reading byReaders = read(bare.get());
        anyWarned = anyWarned || !byReaders.warnings.empty();
        // Checked after all six readers have run on the bare property, so a translator made by any
        // of them would show.
        EXPECT_EQ(bare->madeTranslator(), nullptr);
        EXPECT_TRUE(byReaders == read(made.get()));
    }
    // Puts the earlier handler back before the list goes out of scope, so later tests report as
    // usual.
    qInstallMessageHandler(previous);
    g_warnings = nullptr;
    // Without this, a handler that caught nothing would go unnoticed: two empty warning lists
    // compare equal.
    EXPECT_TRUE(anyWarned) << "the malformed payloads were reported";
}

} // namespace
