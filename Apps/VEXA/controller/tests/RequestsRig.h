#pragma once
// The effects controller and the instrument requests on the mixer rig, with
// the arranger's and the patch browser's states they read and write, and a
// small instrument library in the content file system:
//   vfs:/Instrument/Patches/03 Keys/01 Acoustic Pianos/Grand Piano.xml
//   vfs:/Instrument/Patches/03 Keys/01 Acoustic Pianos/Upright.xml
//   vfs:/Instrument/Patches/05 Bass/Bass.xml
//   vfs:/Instrument/Patches/Audio/Loop.xml
//   vfs:/Effects/A.xml .. D.xml (TestEffect, with listed "Level" and "Mode")
//   vfs:/Effects/K.xml (TestKnobs, with listed states of every kind)
// The pianos and the bass are of type TestEffect too, so they carry
// settings a preview can hand on.

#include "MixerNodeRig.h"

#include "Effects/EffectsController.h"
#include "Requests/InstrumentManager.h"

#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"

namespace controllerstest {

inline const QString kGrand = "vfs:/Instrument/Patches/03 Keys/01 Acoustic Pianos/Grand Piano.xml";
inline const QString kUpright = "vfs:/Instrument/Patches/03 Keys/01 Acoustic Pianos/Upright.xml";
inline const QString kBass = "vfs:/Instrument/Patches/05 Bass/Bass.xml";
inline const QString kLoop = "vfs:/Instrument/Patches/Audio/Loop.xml";

inline QString effectPath(const QString& letter)
{
    return QString("vfs:/Effects/%1.xml").arg(letter);
}

class RequestsRig : public MixerNodeRig
{
public:
    RequestsRig() : MixerNodeRig(1)
    {
        mount(vfstest::ContainerBuilder()
                  .add("Instrument/Patches/03 Keys/01 Acoustic Pianos/Grand Piano.xml",
                       instrumentFile("Grand Piano", "TestEffect", "Pianos", "Grand"))
                  .add("Instrument/Patches/03 Keys/01 Acoustic Pianos/Upright.xml",
                       instrumentFile("Upright", "TestEffect", "Pianos", "Upright"))
                  .add("Instrument/Patches/05 Bass/Bass.xml", instrumentFile("Bass", "TestEffect", "Bass", "Bass"))
                  .add("Instrument/Patches/Audio/Loop.xml", instrumentFile("Loop", "TestEffect", "Audio", "Loop"))
                  .add("Effects/A.xml", effectFile("A", "TestEffect"))
                  .add("Effects/B.xml", effectFile("B", "TestEffect"))
                  .add("Effects/C.xml", effectFile("C", "TestEffect"))
                  .add("Effects/D.xml", effectFile("D", "TestEffect"))
                  .add("Effects/K.xml", effectFile("K", "TestKnobs")));
        // What the arranger node and the patch browser own in the program.
        for (const char* path : {"/Client/Arranger/EditClip", "/Client/Arranger/EditClipProxy",
                                 "/Client/Arranger/SelectedClip", "/Client/Arranger/Clips/Preview/InstrumentId",
                                 "/Client/Arranger/Clips/Clip1/InstrumentId", "/Client/GUI/Browser/SelectedPatch"})
            outside.push_back(map->createProperty(path, StringTranslator::createInitialState("", false), true));
        effects = new EffectsController(map.get(), &undo, instruments.get(), mixer.get());
        manager = new InstrumentManager(map.get(), &undo, instruments.get(), mixer.get(), effects.get());
        undo.clear();
    }
    ~RequestsRig()
    {
        EXPECT_EQ(undo.macroDepth(), 0) << "every step is closed";
        manager = nullptr;
        effects = nullptr;
    }

    /// A new listed channel, made the current standard channel.
    QString currentChannel()
    {
        const QString channel = mixer->addChannel();
        setText("/Client/Mixer/CurrentStandardMixerChannelID", channel);
        return channel;
    }
    /// The text of slot `n`'s Instrument state of `channel`.
    QString slot(const QString& channel, int n) { return text(slotPath(channel, "Instrument", n)); }
    bool bypassed(const QString& channel, int n) { return on(slotPath(channel, "Bypass", n)); }
    std::string slotPath(const QString& channel, const char* kind, int n)
    {
        return channelPath(channel, kind) + std::to_string(n);
    }
    /// An effect's (or instrument's) DSP state "Level".
    double level(const QString& id)
    {
        auto* value = qobject_cast<DoubleTranslator*>(state(id, "DSP/Level")->translator());
        EXPECT_NE(value, nullptr) << id.toStdString();
        return value ? value->value() : -1.0;
    }
    void setLevel(const QString& id, double value)
    {
        qobject_cast<DoubleTranslator*>(state(id, "DSP/Level")->translator())->setValue(value);
    }
    QString lastTitle() const { return undo.count() ? undo.text(undo.count() - 1) : QString(); }

    /// The map keeps a property only while someone holds it.
    std::vector<qel::refptr<Property>> outside;
    qel::refptr<EffectsController> effects;
    qel::refptr<InstrumentManager> manager;
};

} // namespace controllerstest
