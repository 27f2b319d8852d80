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

#include <climits>
#include <string>
#include <vector>

using namespace controllers;

namespace {

struct Kind
{
    const char* name;
    State initial;
    bool hasFace;
};

TEST(PropertyValues, PresentationFlagsFollowEachKindsControllerFace)
{
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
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
    std::vector<qel::refptr<Property>> properties;
    for (const Kind& kind : kinds)
        properties.push_back(map->createProperty(std::string("/Client/Test/") + kind.name, kind.initial, true));

    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < kinds.size(); ++i) {
            SCOPED_TRACE(std::string(kinds[i].name) + " round " + std::to_string(round));
            Property* property = properties[i].get();
            auto* face = qobject_cast<ExternalControllerTranslator*>(property->translator());
            ASSERT_EQ(face != nullptr, kinds[i].hasFace);
            const bool on = round % 2 == 0;
            setFlashing(property, on);
            EXPECT_EQ(isFlashing(property), face && face->flashing());
            EXPECT_EQ(isPresentationChange(property), face && face->lastChangeType() >= 5);
            setEditable(property, !on);
            EXPECT_EQ(isEditable(property), face && face->editable());
        }
    }
    // The writes reach a switch and a trigger.
    for (size_t i : {size_t(1), size_t(5)}) {
        qel::refptr<Property> fresh = map->createProperty(std::string("/Client/Test/Fresh") + kinds[i].name,
                                                          kinds[i].initial, true);
        setFlashing(fresh.get(), true);
        EXPECT_TRUE(isFlashing(fresh.get()));
        EXPECT_TRUE(isPresentationChange(fresh.get()));
    }
    // A value change after a presentation change is no presentation change.
    setOn(properties[1].get(), true);
    EXPECT_FALSE(isPresentationChange(properties[1].get()));
    EXPECT_FALSE(isPresentationChange(nullptr));
    EXPECT_FALSE(isEditable(nullptr));
}

} // namespace
