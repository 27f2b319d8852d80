#pragma once
// A state tree holding what the client's mixer, arranger, instruments and
// MIDI processors would publish, set up state by state: the controller
// functions and the device-value rules read it as they read the program's.

#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/QvParamTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"

#include <QStringList>

#include <string>
#include <vector>

namespace tactilinkTest {

struct StateBuilder
{
    Property* text(const std::string& path, const std::string& value)
    {
        return keep(map->createProperty(path, StringTranslator::createInitialState(value, true), true));
    }
    Property* list(const std::string& path, const QStringList& entries, int current = 0)
    {
        return keep(map->createProperty(path, StringListTranslator::createInitialState(current, 0, entries), true));
    }
    Property* twoState(const std::string& path, bool on)
    {
        return keep(map->createProperty(path, TwoStateTranslator::createInitialState(on, false, "Off", "On"), true));
    }
    Property* normalized(const std::string& path, float value, float defaultValue = 0.0f)
    {
        return keep(map->createProperty(
            path, NormalizedFloatTranslator::createInitialState(value, defaultValue, 0.0f, 1.0f, 0.0f, "%.2f",
                                                                NormalizedCurve::Linear),
            true));
    }
    Property* dspParameter(const std::string& path, float value, float defaultValue)
    {
        return keep(map->createProperty(path, QvParamTranslator::createInitialState(value, defaultValue, "text"), true));
    }
    Property* integer(const std::string& path, int value)
    {
        return keep(map->createProperty(path, IntegerTranslator::createInitialState(value, 0, 1000), true));
    }

    /// The mixer's channels, each with an instrument, its display name and
    /// the five states a channel function drives.
    void channels(const QStringList& names)
    {
        list("/Client/Mixer/Channels", names);
        for (const QString& name : names) {
            const std::string channel = "/Client/Mixer/" + name.toStdString();
            const std::string instrument = "inst" + name.toStdString();
            text(channel + "/Instrument1", instrument);
            text("/Client/Instruments/" + instrument + "/DisplayName", "Name of " + name.toStdString());
            normalized(channel + "/Volume", 0.5f);
            normalized(channel + "/Pan", 0.5f);
            twoState(channel + "/GUIOpen", false);
            twoState(channel + "/Mute", false);
            twoState(channel + "/Solo", false);
        }
    }
    /// "EditClip" names `clip`, whose instrument is `instrument`.
    void editClip(const std::string& clip, const std::string& instrument)
    {
        text("/Client/Arranger/EditClip", clip);
        text("/Client/Arranger/Clips/" + clip + "/InstrumentId", instrument);
    }

    /// Held by the builder: a path nothing holds yet gets an untyped state
    /// that would otherwise die with the lookup's reference.
    Property* state(const std::string& path) { return keep(map->property(path)); }
    float value(const std::string& path)
    {
        auto* translator = qobject_cast<NormalizedFloatTranslator*>(state(path)->translator());
        return translator ? translator->value() : -1.0f;
    }

    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(translators.get())};
    std::vector<qel::refptr<Property>> held;

private:
    Property* keep(qel::refptr<Property> property)
    {
        held.push_back(property);
        return property.get();
    }
};

} // namespace tactilinkTest
